import { Suspense } from "react";
import type { ComponentType } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { later } from "./lazyScreen";

function Chunk() {
  return <p>tela</p>;
}

const shown = (Screen: ComponentType) =>
  renderToStaticMarkup(
    <Suspense fallback={<i>esperando</i>}>
      <Screen />
    </Suspense>,
  );

describe("a screen of its own chunk", () => {
  it("waits for its chunk at a first visit that comes before it arrived", () => {
    const { Screen } = later(() => Promise.resolve({ Chunk }), "Chunk");
    expect(shown(Screen)).toBe("<i>esperando</i>");
  });

  it("renders in the first render of a visit once fetched ahead", async () => {
    const { Screen, preload } = later(() => Promise.resolve({ Chunk }), "Chunk");
    await preload();
    expect(shown(Screen)).toBe("<p>tela</p>");
  });

  it("a failed fetch ahead leaves the visit to fetch again", async () => {
    let calls = 0;
    const { Screen, preload } = later(() => (++calls === 1 ? Promise.reject(new Error("rede")) : Promise.resolve({ Chunk })), "Chunk");
    await expect(preload()).rejects.toThrow("rede");
    expect(shown(Screen)).toBe("<i>esperando</i>");
    expect(calls).toBe(2);
  });
});
