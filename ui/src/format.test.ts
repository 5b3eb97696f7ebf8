import { describe, expect, it } from "vitest";
import {
  baseName,
  errorText,
  formatClock,
  formatClockPadded,
  formatDurationShort,
  formatFixed,
  formatGrouped,
  formatNumber,
  roundHalfUp,
} from "./format";

describe("formatClock and formatClockPadded", () => {
  it.each([
    [0, "0:00", "00:00"],
    [7, "0:07", "00:07"],
    [7.999, "0:07", "00:07"],
    [59, "0:59", "00:59"],
    [60, "1:00", "01:00"],
    [615.5, "10:15", "10:15"],
    [4500, "75:00", "75:00"],
    [6000, "100:00", "100:00"],
    [-3, "0:00", "00:00"],
    [Number.NaN, "0:00", "00:00"],
  ])("%s s -> %s / %s", (seconds, clock, padded) => {
    expect(formatClock(seconds)).toBe(clock);
    expect(formatClockPadded(seconds)).toBe(padded);
  });
});

describe("formatDurationShort", () => {
  it.each([
    [0, "0 s"],
    [-5, "0 s"],
    [Number.NaN, "0 s"],
    [Number.POSITIVE_INFINITY, "0 s"],
    [0.4, "0 s"],
    [0.5, "1 s"],
    [42.49, "42 s"],
    [59.5, "60 s"],
    [60, "1.0 min"],
    [750, "12.5 min"],
    [63, "1.1 min"], // 1.05 min: the double just above the half still rounds up
    [3600, "60.0 min"],
  ])("%s s -> %s", (seconds, text) => {
    expect(formatDurationShort(seconds)).toBe(text);
  });
});

describe("rounding with exact halves upward", () => {
  it.each([
    // value, decimals, text
    [12.5, 0, "13"],
    [0.5, 0, "1"],
    [1.5, 0, "2"],
    [2.5, 0, "3"], // banker's rounding would give 2
    [-2.5, 0, "-2"],
    [-0.5, 0, "0"],
    [-0.4, 0, "0"],
    [0.125, 2, "0.13"], // exact binary half: upward
    [-0.125, 2, "-0.12"],
    [1.005, 2, "1.00"], // 1.005 is stored below the half, so it is not a tie
    [0.045, 2, "0.04"], // stored below the half as well
    [99.95, 1, "100.0"], // stored above the half
    [2.675, 2, "2.67"],
    [0.375, 1, "0.4"],
    [12.25, 1, "12.3"],
    [-12.25, 1, "-12.2"],
    [1234.5, 0, "1235"],
    [3, 2, "3.00"],
  ])("%s at %s decimals -> %s", (value, decimals, text) => {
    expect(formatFixed(value, decimals)).toBe(text);
    expect(roundHalfUp(value, decimals)).toBe(Number(text));
  });

  it("rounds whole numbers halves up and never answers -0", () => {
    expect(roundHalfUp(12.5)).toBe(13);
    expect(roundHalfUp(-12.5)).toBe(-12);
    expect(Object.is(roundHalfUp(-0.2), 0)).toBe(true);
    expect(Object.is(roundHalfUp(-0.04, 1), 0)).toBe(true);
  });
});

describe("formatNumber (shortest exact form)", () => {
  it.each([
    [0.1 + 0.2, "0.30000000000000004"],
    [0.4, "0.4"],
    [4, "4"],
    [-0, "0"],
    [1234567.125, "1234567.125"],
  ])("%s -> %s", (value, text) => {
    expect(formatNumber(value)).toBe(text);
  });
});

describe("formatGrouped", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [12345, "12,345"],
    [1234567, "1,234,567"],
  ])("%s -> %s in English", (value, text) => {
    expect(formatGrouped(value, "en-US")).toBe(text);
  });
});

describe("baseName", () => {
  it.each([
    ["/home/u/videos/match.mp4", "match.mp4"],
    ["C:\\Users\\u\\Videos\\match.mkv", "match.mkv"],
    ["C:\\Users/u\\mixed/seps.mov", "seps.mov"],
    ["match.mp4", "match.mp4"],
    ["/home/u/videos/", "/home/u/videos/"],
    ["C:\\", "C:\\"],
    ["", ""],
  ])("%j -> %j", (path, name) => {
    expect(baseName(path)).toBe(name);
  });
});

describe("errorText", () => {
  class DomainError extends Error {}
  it.each([
    ["a plain text", "ffprobe failed: no such file", "ffprobe failed: no such file"],
    ["an Error", new Error("proxy cancelled"), "proxy cancelled"],
    ["an Error subclass", new DomainError("boom"), "boom"],
    ["an object with a message", { message: "bad roi", code: 3 }, "bad roi"],
    ["an object whose message is not text", { message: 42 }, "[object Object]"],
    ["a number", 404, "404"],
    ["null", null, "null"],
    ["undefined", undefined, "undefined"],
    ["an empty text", "", ""],
  ])("%s", (_what, value, text) => {
    expect(errorText(value)).toBe(text);
  });
});
