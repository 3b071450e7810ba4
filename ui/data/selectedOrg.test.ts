import { afterEach, describe, expect, it, vi } from "vitest";
import { selectedOrgId, setSelectedOrgId } from "./selectedOrg";

afterEach(() => {
  vi.restoreAllMocks();
  localStorage.clear();
});

describe("selected organisation", () => {
  it("is kept under the key other installs and the tests of the window read", () => {
    setSelectedOrgId("o-1");
    expect(localStorage.getItem("harmonela_org_id")).toBe("o-1");
    expect(selectedOrgId()).toBe("o-1");
  });

  it.each([
    ["absent", () => {}],
    ["empty", () => localStorage.setItem("harmonela_org_id", "")],
    [
      "unreadable",
      () =>
        vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
          throw new DOMException("denied", "SecurityError");
        }),
    ],
  ])("is none when the stored value is %s", (_name, arrange) => {
    arrange();
    expect(selectedOrgId()).toBeNull();
  });
});
