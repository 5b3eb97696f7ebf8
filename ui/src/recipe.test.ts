import { describe, expect, it } from "vitest";
import { buildClips, clipSummaryText, cullByAggressiveness, padToMinClip, roundMs } from "./recipe";
import type { RecipeClip, RecipeRules } from "./project";

const kill = (t: number, confidence: number) => ({ t, confidence });

/** The clip spans only, for compact expectations. */
const spans = (clips: RecipeClip[]) => clips.map((c) => [c.start, c.end]);

describe("roundMs", () => {
  it.each([
    [1.2344, 1.234],
    [1.2345, 1.235],
    // 0.5005 is stored just below the half; the nudge still rounds it up.
    [0.5005, 0.501],
    [0.1 + 0.2, 0.3],
    [2.0004999, 2],
    [42, 42],
    [0, 0],
  ])("%s -> %s", (x, want) => {
    expect(roundMs(x)).toBe(want);
  });
});

describe("padToMinClip", () => {
  const inf = Number.POSITIVE_INFINITY;
  it.each([
    // [start, end, t, minClip, duration, want]
    ["long enough stays", 4, 13, 10, 2, inf, [4, 13]],
    ["exactly minClip stays", 9, 11, 10, 2, inf, [9, 11]],
    ["point window widened around the kill", 10, 10, 10, 2, inf, [9, 11]],
    ["near the end moved left", 9.8, 9.8, 9.8, 2, 10, [8, 10]],
    ["near the start moved right", 0.2, 0.2, 0.2, 2, 10, [0, 2]],
    ["video shorter than minClip", 0.5, 0.5, 0.5, 2, 1, [0, 1]],
    ["kill after the end of the video", 44, 30, 50, 2, 30, [23, 30]],
    ["negative minClip counts as 0", 5, 5, 5, -3, inf, [5, 5]],
    ["negative duration counts as 0", 0, 0, 3, 2, -5, [0, 0]],
    ["one side already wider than half", 7, 10.5, 10, 4, inf, [7, 12]],
    // Unbounded, so nothing later can hide a missing or wrong shift to the right.
    ["near the start of an unbounded video moved right", 0.2, 0.2, 0.2, 2, inf, [0, 2]],
    ["overshoot before 0 carried to the end", 0, 1.5, 0.5, 4, inf, [0, 4]],
  ])("%s", (_name, s, e, t, c, d, want) => {
    const got = padToMinClip(s as number, e as number, t as number, c as number, d as number);
    expect([roundMs(got.start), roundMs(got.end)]).toEqual(want);
  });

  it("is unbounded when no duration is given", () => {
    expect(padToMinClip(1000, 1000, 1000, 4)).toEqual({ start: 998, end: 1002 });
  });
});

describe("cullByAggressiveness", () => {
  const clips = [
    { start: 0, score: 4.5 },
    { start: 10, score: 2.25 },
    { start: 20, score: 0.95 },
  ];
  it.each([
    [0, [4.5, 2.25, 0.95]],
    [-10, [4.5, 2.25, 0.95]],
    [25, [4.5, 2.25]], // 3 x 0.75 = 2.25 rounds to 2
    [50, [4.5, 2.25]], // 1.5 rounds up to 2
    [67, [4.5]],
    [100, [4.5]],
    [150, [4.5]],
  ])("aggressiveness %s keeps %j", (a, want) => {
    expect(cullByAggressiveness(clips, a).map((c) => c.score)).toEqual(want);
  });

  it.each([
    [4, 25, 3],
    [2, 25, 2],
    [10, 99, 1],
    [7, 50, 4], // 3.5 rounds up
  ])("%s clips at %s keep %s", (n, a, want) => {
    const list = Array.from({ length: n }, (_, i) => ({ start: i, score: i }));
    expect(cullByAggressiveness(list, a)).toHaveLength(want);
  });

  it("keeps all in the given order at 0 and the best first otherwise", () => {
    const list = [
      { start: 5, score: 1 },
      { start: 1, score: 3 },
      { start: 3, score: 2 },
    ];
    expect(cullByAggressiveness(list, 0).map((c) => c.start)).toEqual([5, 1, 3]);
    expect(cullByAggressiveness(list, 1).map((c) => c.start)).toEqual([1, 3, 5]);
  });

  it("breaks equal scores by the earlier start, whatever the given order", () => {
    const list = [
      { start: 30, score: 0.8 },
      { start: 10, score: 0.8 },
    ];
    expect(cullByAggressiveness(list, 50)).toEqual([{ start: 10, score: 0.8 }]);
  });

  it("changes neither its input nor the empty list", () => {
    const list = [
      { start: 5, score: 1 },
      { start: 1, score: 3 },
    ];
    const before = JSON.stringify(list);
    cullByAggressiveness(list, 60);
    expect(JSON.stringify(list)).toBe(before);
    const empty: { start: number; score: number }[] = [];
    expect(cullByAggressiveness(empty, 50)).toBe(empty);
  });
});

describe("buildClips", () => {
  it("merges close kills and scores them with the defaults", () => {
    const clips = buildClips([kill(10, 0.8), kill(12, 0.7), kill(200, 0.95)], {});
    expect(clips).toEqual([
      {
        start: 4,
        end: 15,
        dur: 11,
        kills: 2,
        meanConf: 0.75,
        score: 2.25,
        events: [
          { t: 10, conf: 0.8 },
          { t: 12, conf: 0.7 },
        ],
      },
      { start: 194, end: 203, dur: 9, kills: 1, meanConf: 0.95, score: 0.95, events: [{ t: 200, conf: 0.95 }] },
    ]);
    expect(Object.keys(clips[0])).toEqual(["start", "end", "dur", "kills", "meanConf", "score", "events"]);
  });

  it.each([
    ["gap exactly mergeGap stays apart", [10, 23], {}, [[4, 13], [17, 26]]],
    ["gap just under mergeGap merges", [10, 22.9], {}, [[4, 25.9]]],
    ["overlapping windows merge", [10, 11, 12], {}, [[4, 15]]],
    // mergeGap 1 leaves a gap of 1.2; the absorb pass at 1.5 closes it.
    ["absorb pass joins what merging left", [10, 20.2], { mergeGap: 1, aggressiveness: 0 }, [[4, 23.2]]],
    ["absorb gap equal to the gap keeps apart", [10, 20.5], { mergeGap: 1, aggressiveness: 0 }, [[4, 13], [14.5, 23.5]]],
    ["lead-in and lead-out 0 pad to minClip", [5, 50], { pre: 0, post: 0, aggressiveness: 0 }, [[4, 6], [49, 51]]],
  ] as [string, number[], Partial<RecipeRules>, number[][]][])("%s", (_name, times, rules, want) => {
    expect(spans(buildClips(times.map((t) => kill(t, 0.8)), rules))).toEqual(want);
  });

  it.each([
    ["kill near the end", [9.8], 10, [[8, 10]]],
    ["kill near the start", [0.2], 10, [[0, 2]]],
    ["video of one second", [0.3, 0.8], 1, [[0, 1]]],
  ])("minClip padding with lead-in and lead-out 0: %s", (_name, times, d, want) => {
    const clips = buildClips(
      times.map((t) => kill(t, 0.8)),
      { pre: 0, post: 0, minClip: 2, aggressiveness: 0 },
      d,
    );
    expect(spans(clips)).toEqual(want);
  });

  it.each([
    ["at the gate is kept", 0.55, 1],
    ["just below the gate is dropped", 0.5499999, 0],
    ["above the gate is kept", 0.9, 1],
  ])("an event %s", (_name, conf, n) => {
    expect(buildClips([kill(30, conf)], { confGate: 0.55 })).toHaveLength(n);
  });

  it("gates with the given confGate, not the default", () => {
    const events = [kill(10, 0.3), kill(100, 0.6)];
    expect(spans(buildClips(events, { confGate: 0.2, aggressiveness: 0 }))).toEqual([[4, 13], [94, 103]]);
    expect(spans(buildClips(events, { confGate: 0.7 }))).toEqual([]);
  });

  it("keeps the best clips by score: more kills outweigh stronger single kills", () => {
    const events = [
      kill(10, 0.7), kill(11, 0.8), kill(12, 0.75), // 3 kills, mean 0.75 -> 4.5
      kill(100, 0.7), kill(101, 0.8), // 2 kills, mean 0.75 -> 2.25
      kill(300, 0.95), // 1 kill -> 0.95
    ];
    const scores = (a: number) => buildClips(events, { aggressiveness: a }).map((c) => c.score);
    expect(scores(0)).toEqual([4.5, 2.25, 0.95]);
    expect(scores(25)).toEqual([4.5, 2.25]);
    expect(scores(100)).toEqual([4.5]);
  });

  it("orders the kept clips by start even when a later clip scores higher", () => {
    const events = [kill(10, 0.6), kill(100, 0.9), kill(101, 0.9), kill(300, 0.7)];
    const clips = buildClips(events, { aggressiveness: 34 }); // keeps 2 of 3
    expect(clips.map((c) => c.start)).toEqual([94, 294]);
  });

  it("writes the kept clips by start when the cull keeps them all in score order", () => {
    // Two clips at 25 keep both (1.5 rounds to 2), ranked best first: the later one.
    const clips = buildClips([kill(10, 0.8), kill(100, 0.9), kill(101, 0.9)], { aggressiveness: 25 });
    expect(clips.map((c) => [c.start, c.score])).toEqual([[4, 0.8], [94, 2.7]]);
  });

  it("orders the windows by start before merging, whatever the order of the events", () => {
    const inOrder = buildClips([kill(10, 0.8), kill(12, 0.7), kill(200, 0.95)], {});
    expect(buildClips([kill(200, 0.95), kill(12, 0.7), kill(10, 0.8)], {})).toEqual(inOrder);
  });

  it("keeps the larger end when a merged window ends before its group", () => {
    // Both windows start at 0; the second, a kill nearer the start, ends first.
    const clips = buildClips([kill(1, 0.8), kill(0.5, 0.8)], { aggressiveness: 0 });
    expect(spans(clips)).toEqual([[0, 4]]);
    expect(clips[0].events).toEqual([{ t: 0.5, conf: 0.8 }, { t: 1, conf: 0.8 }]);
  });

  it("keeps the earlier of two equally scored clips when only one survives", () => {
    const clips = buildClips([kill(300, 0.8), kill(100, 0.8)], { aggressiveness: 100 });
    expect(spans(clips)).toEqual([[94, 103]]);
  });

  it("splits a group where two kills' own windows lie apart and another window bridged them", () => {
    // The kill at 100 lies after the end (30), so its window is pushed back to
    // 22-30 and bridges the windows of the kills at 22 (16-22) and 30 (24-30).
    const events = [kill(22, 0.9), kill(30, 0.6), kill(100, 0.8)];
    const rules = { pre: 6, post: 0, minClip: 4, mergeGap: 2, absorbGap: 1, aggressiveness: 0 };
    const clips = buildClips(events, rules, 30);
    expect(clips).toEqual([
      { start: 16, end: 22, dur: 6, kills: 1, meanConf: 0.9, score: 0.9, events: [{ t: 22, conf: 0.9 }] },
      {
        start: 24,
        end: 30,
        dur: 6,
        kills: 2,
        meanConf: 0.7,
        score: 2.1,
        events: [
          { t: 30, conf: 0.6 },
          { t: 100, conf: 0.8 },
        ],
      },
    ]);
    // The split threshold is the larger of the two gaps: at 3 the 2 s gap holds.
    expect(spans(buildClips(events, { ...rules, absorbGap: 3 }, 30))).toEqual([[16, 30]]);
  });

  it("keeps every clip inside a known duration, also for kills after it", () => {
    const d = 30;
    const clips = buildClips([kill(1, 0.9), kill(28, 0.9), kill(45, 0.9), kill(80, 0.9)], { aggressiveness: 0 }, d);
    expect(clips.length).toBeGreaterThan(0);
    for (const c of clips) {
      expect(c.start).toBeGreaterThanOrEqual(0);
      expect(c.end).toBeLessThanOrEqual(d);
      expect(c.end).toBeGreaterThan(c.start);
    }
    expect(spans(clips)).toEqual([[0, 4], [22, 30]]);
  });

  it.each([
    ["no events", [], {}, undefined],
    ["not a list", { t: 10, confidence: 0.9 }, {}, undefined],
    ["null", null, {}, undefined],
    ["none at the gate", [kill(10, 0.2), kill(40, 0.5)], {}, undefined],
    ["a video of length 0", [kill(5, 0.9)], {}, 0],
    ["windows of no length", [kill(5, 0.9)], { pre: 0, post: 0, minClip: 0 }, undefined],
  ] as [string, unknown, Partial<RecipeRules>, number | undefined][])("gives no clips for %s", (_n, events, rules, d) => {
    expect(buildClips(events, rules, d)).toEqual([]);
  });

  it("leaves out entries that are no kill events instead of making NaN clips", () => {
    const clips = buildClips([null, 7, { t: "x", confidence: 0.9 }, { t: 10 }, kill(50, 0.9)], {});
    expect(spans(clips)).toEqual([[44, 53]]);
  });

  it("takes every missing rule from the defaults", () => {
    expect(buildClips([kill(50, 0.9)])).toEqual(buildClips([kill(50, 0.9)], { pre: 6, post: 3 }));
    expect(spans(buildClips([kill(50, 0.9)], { pre: 1 }))).toEqual([[49, 53]]);
  });

  it("rounds times, confidences and scores to milliseconds, the duration from unrounded ends", () => {
    // Unrounded 1.0004-1.0016: the ends round to 1 and 1.002, the length 0.0012 to 0.001.
    const clips = buildClips([kill(1.001, 0.123456)], { pre: 0.0006, post: 0.0006, minClip: 0, confGate: 0 });
    expect(clips).toEqual([
      {
        start: 1,
        end: 1.002,
        dur: 0.001,
        kills: 1,
        meanConf: 0.123,
        score: 0.123,
        events: [{ t: 1.001, conf: 0.123 }],
      },
    ]);
  });

  it("changes neither the events nor the rules", () => {
    const events = [kill(30, 0.9), kill(10, 0.8), kill(12, 0.7)];
    const rules = { pre: 6, post: 3 };
    const before = JSON.stringify([events, rules]);
    buildClips(events, rules, 100);
    expect(JSON.stringify([events, rules])).toBe(before);
  });
});

describe("clipSummaryText", () => {
  it("lists the clips after the totals", () => {
    const clips = buildClips([kill(10, 0.8), kill(12, 0.7), kill(200, 0.95)], {});
    expect(clipSummaryText(clips)).toBe(
      [
        "Clips: 2",
        "Kills: 3",
        "Montage duration: 20s",
        "#1  00:04\u201300:15  2k  2.25",
        "#2  03:14\u201303:23  1k  0.95",
      ].join("\n"),
    );
  });

  it("writes fractional durations in the shortest form", () => {
    const clips = buildClips([kill(10, 0.8), kill(22.9, 0.8)], {});
    expect(clipSummaryText(clips).split("\n")[2]).toBe("Montage duration: 21.9s");
  });

  it("rounds the summed durations to milliseconds", () => {
    const clip = (start: number, dur: number): RecipeClip => ({
      start,
      end: start + dur,
      dur,
      kills: 1,
      meanConf: 1,
      score: 1,
      events: [],
    });
    expect(clipSummaryText([clip(0, 0.1), clip(5, 0.2)]).split("\n")[2]).toBe("Montage duration: 0.3s");
  });

  it("writes scores in their shortest form: no padding zeros, every decimal kept", () => {
    const clip = (start: number, score: number): RecipeClip => ({
      start,
      end: start + 5,
      dur: 5,
      kills: 2,
      meanConf: 1,
      score,
      events: [],
    });
    const lines = clipSummaryText([clip(0, 3), clip(10, 0.123), clip(20, 1.5), clip(30, 10.25)]).split("\n").slice(3);
    expect(lines).toEqual([
      "#1  00:00\u201300:05  2k  3",
      "#2  00:10\u201300:15  2k  0.123",
      "#3  00:20\u201300:25  2k  1.5",
      "#4  00:30\u201300:35  2k  10.25",
    ]);
  });

  it("carries zeros and no clip lines for an empty list", () => {
    expect(clipSummaryText([])).toBe("Clips: 0\nKills: 0\nMontage duration: 0s");
  });
});
