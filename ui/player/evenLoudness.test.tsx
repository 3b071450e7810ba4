import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";

const KEY = "harmonela_even_loudness";
const LABEL = "Volume igual entre as músicas";

describe("the switch Volume igual entre as músicas", () => {
  beforeEach(() => {
    localStorage.clear();
    vi.resetModules();
  });

  it.each([
    ["nothing stored: on", null, true],
    ["stored off", "false", false],
    ["stored on", "true", true],
    ["anything else: on", "talvez", true],
  ])("%s", async (_name, stored, on) => {
    if (stored !== null) localStorage.setItem(KEY, stored);
    const { useEvenLoudness } = await import("./evenLoudness");
    expect(useEvenLoudness.getState().enabled).toBe(on);
  });

  it("turns off and on, remembered on this computer under its own key", async () => {
    const { EvenLoudnessSwitch } = await import("./EvenLoudnessSwitch");
    render(<EvenLoudnessSwitch />);
    const toggle = screen.getByRole("switch", { name: LABEL });
    expect(toggle).toBeChecked();
    await userEvent.click(toggle);
    expect(toggle).not.toBeChecked();
    expect(localStorage.getItem(KEY)).toBe("false");
    await userEvent.click(toggle);
    expect(localStorage.getItem(KEY)).toBe("true");
    expect(Object.keys(localStorage)).toEqual([KEY]);
  });
});
