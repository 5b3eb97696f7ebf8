import { describe, expect, it } from "vitest";
import { sliderFill } from "./slider";

describe("sliderFill", () => {
  it.each([
    ["at the start", 0, 0, 15, "0%"],
    ["a fifth of the way", 3, 0, 15, "20%"],
    ["at the end", 15, 0, 15, "100%"],
    ["an offset range", 5, 2, 8, "50%"],
    ["a share that binary fractions miss", 0.525, 0.3, 0.75, "50%"],
    ["a third", 1, 0, 3, "33.333%"],
    ["below the range, as a sensitivity under every kill", 0.1, 0.7, 0.95, "0%"],
    ["above the range", 20, 0, 15, "100%"],
    ["an empty range", 0, 0, 0, "0%"],
    ["an unknown value", Number.NaN, 0, 10, "0%"],
  ])("%s", (_what, value, min, max, fill) => {
    expect(sliderFill(value, min, max)).toBe(fill);
  });
});
