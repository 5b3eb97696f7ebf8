import { describe, expect, it } from "vitest";
import { CAPTURE_END_MARGIN, captureMoment } from "./capture";

describe("captureMoment", () => {
  const last = 20 - CAPTURE_END_MARGIN;
  it.each([
    ["inside the video", 12.5, 20, 12.5],
    ["at the start", 0, 20, 0],
    ["exactly at the margin", last, 20, last],
    ["at the end", 20, 20, last],
    ["beyond the end", 25, 20, last],
    ["a proxy shorter than the margin", 0.05, 0.05, 0],
    ["an unknown length (0)", 20, 0, 20],
    ["an unknown length (NaN)", 20, Number.NaN, 20],
    ["a live stream (Infinity)", 20, Number.POSITIVE_INFINITY, 20],
  ])("%s", (_what, position, duration, time) => {
    expect(captureMoment(position, duration)).toBe(time);
  });
});
