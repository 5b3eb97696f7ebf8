import { describe, expect, it } from "vitest";
import { nextInTrap } from "./focusTrap";

describe("Tab inside a trap", () => {
  it.each([
    ["forward to the next", 3, 0, false, 1],
    ["forward from the last wraps to the first", 3, 2, false, 0],
    ["backward to the previous", 3, 2, true, 1],
    ["backward from the first wraps to the last", 3, 0, true, 2],
    ["forward from outside the box enters at the first", 3, -1, false, 0],
    ["backward from outside the box enters at the last", 3, -1, true, 2],
    ["a lone element keeps focus", 1, 0, false, 0],
    ["nothing to focus", 0, -1, false, -1],
  ])("%s", (_what, count, current, backwards, want) => {
    expect(nextInTrap(count, current, backwards)).toBe(want);
  });
});
