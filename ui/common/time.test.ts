import { expect, it } from "vitest";
import { formatTime } from "./time";

it.each([
  [0, "0:00"],
  [59.9, "0:59"],
  [61, "1:01"],
  [3599, "59:59"],
  [3600, "1:00:00"],
  [3725.4, "1:02:05"],
  [Number.NaN, "0:00"],
  [-3, "0:00"],
])("%s s reads %s", (seconds, text) => {
  expect(formatTime(seconds)).toBe(text);
});
