import { afterEach, describe, expect, it } from "vitest";

import { convertFileSrc } from "./media";

afterEach(() => {
  delete window.__HARMONELA__;
});

describe("convertFileSrc", () => {
  it("appends the percent-encoded path to the injected base", () => {
    window.__HARMONELA__ = { mediaBase: "http://127.0.0.1:40123/0123abcd/" };
    expect(convertFileSrc("/home/ana/.local/share/com.harmonela.app/audio/x_1-2~.m4a")).toBe(
      "http://127.0.0.1:40123/0123abcd/home/ana/.local/share/com.harmonela.app/audio/x_1-2~.m4a",
    );
    expect(convertFileSrc("/a b/Canção #1?&%.mp3")).toBe(
      "http://127.0.0.1:40123/0123abcd/a%20b/Can%C3%A7%C3%A3o%20%231%3F%26%25.mp3",
    );
  });

  it("refuses relative paths and a missing base", () => {
    window.__HARMONELA__ = { mediaBase: "http://127.0.0.1:1/t/" };
    expect(() => convertFileSrc("audio/x.m4a")).toThrow();
    delete window.__HARMONELA__;
    expect(() => convertFileSrc("/x.m4a")).toThrow("local-media address unavailable");
  });
});
