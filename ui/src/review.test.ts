import { describe, expect, it } from "vitest";
import { RECIPE_DEFAULTS, type KillEvent, type VideoInfo, rulesWithDefaults } from "./project";
import {
  PREVIEW_FOOT,
  confidencePercent,
  eventList,
  eventTooltip,
  previewEnd,
  previewHead,
  previewLoopTarget,
  previewStart,
  recipeClipsFor,
  rulesWith,
  sensitivityRange,
  shownEvents,
  sourceDuration,
  thumbValue,
} from "./review";

function ev(t: number, confidence: number, frameHits = 3): KillEvent {
  return { t, tEnd: t + 0.5, confidence, frameHits, x: 0, y: 0, x0: 0, y0: 0 };
}

function info(duration: number): VideoInfo {
  return { width: 1920, height: 1080, duration, fps: 60, vcodec: "h264", hasAudio: true, vfr: false };
}

describe("source duration", () => {
  it.each<[string, VideoInfo | null, number]>([
    ["a probed length", info(612.5), 612.5],
    ["no probe", null, Infinity],
    ["a probed 0 (unknown)", info(0), Infinity],
  ])("for %s is %s", (_name, vi, want) => {
    expect(sourceDuration(vi)).toBe(want);
  });

  it("a probed 0 builds clips as for an unbounded video", () => {
    const events = [ev(200, 0.9)];
    const rules = rulesWithDefaults(undefined);
    const unknown = recipeClipsFor(events, rules, 0.5, sourceDuration(info(0)));
    const short = recipeClipsFor(events, rules, 0.5, sourceDuration(info(201)));
    expect(unknown.map((c) => [c.start, c.end])).toEqual([[194, 203]]);
    expect(short.map((c) => [c.start, c.end])).toEqual([[194, 201]]);
  });
});

describe("rules", () => {
  it("lays the record's keys over the defaults; a key of the record wins", () => {
    const r = rulesWithDefaults({ pre: 2, aggressiveness: 0 });
    expect(r).toEqual({ ...RECIPE_DEFAULTS, pre: 2, aggressiveness: 0 });
  });

  it("a slider move stores all eight keys with the one changed", () => {
    const r = rulesWith(rulesWithDefaults({ pre: 2 }), "post", 7.5);
    expect(Object.keys(r)).toEqual([
      "pre", "post", "mergeGap", "minClip", "absorbGap", "densityWindow", "aggressiveness", "confGate",
    ]);
    expect(r).toMatchObject({ pre: 2, post: 7.5, densityWindow: 10, confGate: 0.55 });
  });

  it("the recipe gates with the sensitivity, not the stored gate", () => {
    const events = [ev(10, 0.45), ev(100, 0.9)];
    const rules = { ...rulesWithDefaults(undefined), confGate: 0.99 };
    expect(recipeClipsFor(events, rules, 0.4, Infinity)).toHaveLength(2);
    expect(recipeClipsFor(events, rules, 0.5, Infinity)).toHaveLength(1);
  });
});

describe("sensitivity", () => {
  it.each<[string, KillEvent[], number, number]>([
    ["no events", [], 0.4, 0.9],
    ["a spread of confidences", [ev(1, 0.62), ev(2, 0.91), ev(3, 0.47)], 0.47, 0.91],
    ["all at 0.8", [ev(1, 0.8), ev(2, 0.8)], 0.8, 0.82],
    ["two just under 0.02 apart", [ev(1, 0.7), ev(2, 0.715)], 0.7, 0.72],
  ])("range for %s is %s to %s", (_name, events, min, max) => {
    const r = sensitivityRange(events);
    expect(r.min).toBeCloseTo(min, 12);
    expect(r.max).toBeCloseTo(max, 12);
  });

  it("keeps a range exactly 0.02 wide or wider as it is", () => {
    expect(sensitivityRange([ev(1, 0.5), ev(2, 0.75)])).toEqual({ min: 0.5, max: 0.75 });
  });

  it.each([
    [0.3, 0.47],
    [0.6, 0.6],
    [0.95, 0.91],
  ])("thumb for sensitivity %s rests at %s", (s, want) => {
    expect(thumbValue(s, { min: 0.47, max: 0.91 })).toBe(want);
  });

  const events = [ev(5, 0.62), ev(9, 0.91), ev(1, 0.47), ev(12, 0.62)];
  it.each([
    [0.3, [5, 9, 1, 12]],
    [0.62, [5, 9, 12]],
    [0.6201, [9]],
    [0.95, []],
  ])("at %s the shown events are those at or above it, in the order given", (s, times) => {
    expect(shownEvents(events, s).map((e) => e.t)).toEqual(times);
  });

  it("reads a stored event list only when it is a list", () => {
    expect(eventList([ev(1, 0.5)])).toHaveLength(1);
    expect(eventList(null)).toEqual([]);
    expect(eventList({ t: 1 })).toEqual([]);
  });
});

describe("texts", () => {
  it.each([
    [0.853, "85"],
    [0.855, "86"],
    [1, "100"],
    [0.4, "40"],
  ])("confidence %s shows as %s %%", (c, want) => {
    expect(confidencePercent(c)).toBe(want);
  });

  it("row tooltip, preview head and foot", () => {
    expect(eventTooltip(72.9)).toBe("Preview kill at 1:12 (\u22124s / +4s)");
    expect(previewHead(3, ev(72.9, 0.853, 7))).toBe("Kill #3 · 1:12 · 85% · 7 hits");
    expect(PREVIEW_FOOT).toBe(
      "Showing \u22124s \u2192 +4s around the kill · loops · click outside or Esc to close",
    );
  });
});

describe("kill preview loop", () => {
  it.each([
    [2, 0],
    [4, 0],
    [30, 26],
  ])("a kill at %s s starts at %s s", (t, want) => {
    expect(previewStart(t)).toBe(want);
  });

  it.each([
    // t, source duration, video's own duration, end
    [2, Infinity, NaN, 6],
    [30, 32, 100, 32],
    [30, Infinity, 31.5, 31.5],
    [30, Infinity, NaN, 34],
    [30, Infinity, Infinity, 34],
    [30, 100, 31, 34],
  ])("a kill at %s s with D %s and video length %s loops at %s s", (t, d, vd, want) => {
    expect(previewEnd(t, d, vd)).toBe(want);
  });

  it.each([
    [5.9, null],
    [6, 0],
    [7.2, 0],
  ])("a kill at 2 s played to %s s jumps to %s", (pos, want) => {
    expect(previewLoopTarget(pos, 2, Infinity, NaN)).toBe(want);
  });
});
