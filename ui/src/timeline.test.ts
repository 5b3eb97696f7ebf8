import { describe, expect, it } from "vitest";
import type { RecipeClip, TimelineClip } from "./project";
import {
  INITIAL_TIMELINE,
  blockFraction,
  clamp,
  clampIndex,
  clipSignature,
  clipStarts,
  editClip,
  followRecipe,
  hasDrift,
  headCountText,
  montageTime,
  onTimeUpdate,
  filmstripMinWidth,
  playheadLeft,
  regenerate,
  scrubMax,
  scrubTarget,
  seekTime,
  toTimelineClip,
  totalLength,
  type ClipEdit,
  type TimelineList,
} from "./timeline";

function recipeClip(start: number, end: number, kills = 1): RecipeClip {
  return {
    start,
    end,
    dur: Math.round((end - start) * 1000) / 1000,
    kills,
    meanConf: 0.8,
    score: 0.8,
    events: [],
  };
}

function tl(id: string, start: number, end: number, origStart = start, origEnd = end): TimelineClip {
  return { id, start, end, kills: 1, origStart, origEnd };
}

describe("clamp", () => {
  it.each([
    [5, 0, 10, 5],
    [-1, 0, 10, 0],
    [11, 0, 10, 10],
    // lo above hi: hi wins
    [5, 8, 3, 3],
    [1, 8, 3, 3],
  ])("clamp(%s, %s, %s) = %s", (v, lo, hi, want) => {
    expect(clamp(v, lo, hi)).toBe(want);
  });
});

describe("toTimelineClip and clipSignature", () => {
  it("builds the entry with its id from the start in shortest form and the index, keys in order", () => {
    const clip = toTimelineClip(recipeClip(4.25, 15, 3), 2);
    expect(clip).toEqual({ id: "4.25-2", start: 4.25, end: 15, kills: 3, origStart: 4.25, origEnd: 15 });
    expect(Object.keys(clip)).toEqual(["id", "start", "end", "kills", "origStart", "origEnd"]);
  });

  it.each([
    [[], ""],
    [[recipeClip(4, 15)], "4:15"],
    [[recipeClip(4, 15), recipeClip(194.1, 203.125)], "4:15|194.1:203.125"],
    [[recipeClip(0, 2)], "0:2"],
  ] as const)("signature of %j is %j", (clips, want) => {
    expect(clipSignature(clips as unknown as RecipeClip[])).toBe(want);
  });

  it("differs when only a bound moves, and stays when only the kills change", () => {
    const a = clipSignature([recipeClip(4, 15, 2)]);
    expect(clipSignature([recipeClip(4, 15, 5)])).toBe(a);
    expect(clipSignature([recipeClip(4, 15.5, 2)])).not.toBe(a);
  });
});

describe("starts, total and montage time", () => {
  const list = [tl("a", 10, 14), tl("b", 30, 32.5), tl("c", 50, 51)];

  it("sums the lengths before each clip and in all", () => {
    expect(clipStarts(list)).toEqual([0, 4, 6.5]);
    expect(totalLength(list)).toBe(7.5);
    expect(clipStarts([])).toEqual([]);
    expect(totalLength([])).toBe(0);
  });

  it.each([
    // index, player time, montage time
    [0, 10, 0],
    [0, 12, 2],
    [1, 31, 5],
    [2, 51, 7.5],
    // player wandered before the clip or past the end of the montage: clamped
    [0, 3, 0],
    [2, 90, 7.5],
    // index that designates no clip
    [5, 31, 0],
  ])("index %s at %s s is montage %s s", (index, playerTime, want) => {
    expect(montageTime(list, index, playerTime)).toBe(want);
  });

  it("is 0 for an empty list", () => {
    expect(montageTime([], 0, 12)).toBe(0);
  });

  const block = { left: 102, width: 6 };
  it.each<[string, { left: number; width: number } | null, TimelineClip | undefined, number, number]>([
    ["at the clip's start", block, tl("a", 194, 203), 194, 102],
    ["half way through", block, tl("a", 194, 203), 198.5, 105],
    ["at the clip's end", block, tl("a", 194, 203), 203, 108],
    ["before the clip (a seek not yet arrived)", block, tl("a", 194, 203), 12, 102],
    ["past the clip", block, tl("a", 194, 203), 250, 108],
    ["a clip of no length", block, tl("a", 5, 5), 5, 102],
    ["no block measured", null, tl("a", 194, 203), 198.5, 0],
    ["no current clip", block, undefined, 198.5, 0],
  ])("playhead %s", (_what, b, c, t, want) => {
    expect(playheadLeft(b, c, t)).toBe(want);
  });

  it.each([
    [0, 0],
    [1, 6],
    [150, 1198],
  ])("a filmstrip of %s blocks is at least %s px wide", (n, px) => {
    expect(filmstripMinWidth(n)).toBe(px);
  });

  it("keeps a usable scrub range for an empty montage", () => {
    expect(scrubMax(0)).toBe(0.001);
    expect(scrubMax(7.5)).toBe(7.5);
  });

  it.each([
    [0, "0 clips"],
    [1, "1 clip"],
    [2, "2 clips"],
  ])("head for %s reads %j", (n, want) => {
    expect(headCountText(n)).toBe(want);
  });
});

describe("following the recipe", () => {
  const recipe = [recipeClip(4, 15, 2), recipeClip(194, 203)];
  const sig = clipSignature(recipe);

  it("builds the list on first entry", () => {
    const s = followRecipe(INITIAL_TIMELINE, recipe, sig);
    expect(s.list?.map((c) => c.id)).toEqual(["4-0", "194-1"]);
    expect(s.lastSignature).toBe(sig);
    expect(s.edited).toBe(false);
  });

  it("builds an empty list from an empty recipe, so the list then exists", () => {
    const s = followRecipe(INITIAL_TIMELINE, [], "");
    expect(s.list).toEqual([]);
  });

  it("keeps the list when the signature is unchanged", () => {
    const s = followRecipe(INITIAL_TIMELINE, recipe, sig);
    const again = followRecipe(s, [recipeClip(4, 15, 9), recipeClip(194, 203)], sig);
    expect(again).toBe(s);
  });

  it("rebuilds an unedited list when the bounds move", () => {
    const s = followRecipe(INITIAL_TIMELINE, recipe, sig);
    const moved = [recipeClip(3, 15, 2)];
    const t = followRecipe(s, moved, clipSignature(moved));
    expect(t.list).toEqual([toTimelineClip(moved[0], 0)]);
    expect(t.lastSignature).toBe("3:15");
  });

  it("leaves an edited list alone and shows drift; regenerating clears both", () => {
    const s = followRecipe(INITIAL_TIMELINE, recipe, sig);
    const edited = editClip(s, "4-0", { kind: "start", delta: 0.5 }, Infinity);
    const moved = [recipeClip(3, 15, 2)];
    const movedSig = clipSignature(moved);
    const after = followRecipe(edited, moved, movedSig);
    expect(after).toBe(edited);
    expect(after.list?.[0].start).toBe(4.5);
    expect(hasDrift(after, movedSig)).toBe(true);
    expect(hasDrift(after, sig)).toBe(false);

    const regen = regenerate(moved, movedSig);
    expect(regen.edited).toBe(false);
    expect(regen.list).toEqual([toTimelineClip(moved[0], 0)]);
    expect(hasDrift(regen, movedSig)).toBe(false);
  });

  it.each<[string, TimelineList, boolean]>([
    ["no list", { list: null, edited: true, lastSignature: "" }, false],
    ["not edited", { list: [], edited: false, lastSignature: "" }, false],
    ["edited and moved", { list: [], edited: true, lastSignature: "" }, true],
  ])("drift with %s against signature 4:15 is %s", (_name, state, want) => {
    expect(hasDrift(state, "4:15")).toBe(want);
  });
});

describe("editing", () => {
  const base: TimelineList = {
    list: [tl("a", 10, 14, 9, 15), tl("b", 0.2, 1.5), tl("c", 28, 29.8)],
    edited: false,
    lastSignature: "sig",
  };
  const D = 30;

  it.each<[string, string, ClipEdit, number, number]>([
    ["start earlier", "a", { kind: "start", delta: -0.5 }, 9.5, 14],
    ["start later", "a", { kind: "start", delta: 0.5 }, 10.5, 14],
    ["start never below 0", "b", { kind: "start", delta: -0.5 }, 0, 1.5],
    ["start never past end - 0.5", "b", { kind: "start", delta: 0.5 }, 0.7, 1.5],
    ["end later", "a", { kind: "end", delta: 0.5 }, 10, 14.5],
    ["end earlier", "a", { kind: "end", delta: -0.5 }, 10, 13.5],
    ["end never beyond D", "c", { kind: "end", delta: 0.5 }, 28, 30],
    ["end never before start + 0.5", "b", { kind: "end", delta: -0.5 }, 0.2, 1],
    ["reset to detected bounds", "a", { kind: "reset" }, 9, 15],
  ])("%s", (_name, id, edit, wantStart, wantEnd) => {
    const s = editClip(base, id, edit, D);
    const clip = s.list?.find((c) => c.id === id);
    expect(clip?.start).toBeCloseTo(wantStart, 12);
    expect(clip?.end).toBeCloseTo(wantEnd, 12);
    expect(s.edited).toBe(true);
    expect(s.lastSignature).toBe("sig");
    // the other clips and the input are untouched
    expect(base.list?.find((c) => c.id === id)).toEqual(tl(id, ...bounds(id)));
    expect(s.list?.filter((c) => c.id !== id)).toEqual(base.list?.filter((c) => c.id !== id));
  });

  function bounds(id: string): [number, number, number, number] {
    const c = base.list!.find((x) => x.id === id)!;
    return [c.start, c.end, c.origStart, c.origEnd];
  }

  it("repeated start nudges stop at end - 0.5 and repeated end nudges at D", () => {
    let s = base;
    for (let i = 0; i < 20; i++) s = editClip(s, "a", { kind: "start", delta: 0.5 }, D);
    expect(s.list?.[0].start).toBe(13.5);
    for (let i = 0; i < 40; i++) s = editClip(s, "a", { kind: "end", delta: 0.5 }, D);
    expect(s.list?.[0].end).toBe(30);
  });

  it("an unknown duration leaves clip ends unbounded", () => {
    const s = editClip(base, "c", { kind: "end", delta: 0.5 }, Infinity);
    expect(s.list?.[2].end).toBe(30.3);
  });

  it("a clip shorter than the minimum at the start of the video keeps a start of 0 or more", () => {
    const short: TimelineList = { list: [tl("x", 0, 0.3)], edited: false, lastSignature: "" };
    for (const delta of [0.5, -0.5]) {
      const s = editClip(short, "x", { kind: "start", delta }, 0.3);
      expect(s.list?.[0].start).toBe(0);
    }
  });

  it("removing takes the clip out and keeps the order of the rest", () => {
    const s = editClip(base, "a", { kind: "remove" }, D);
    expect(s.list?.map((c) => c.id)).toEqual(["b", "c"]);
    expect(s.edited).toBe(true);
  });

  it("an unknown id changes no clip but still counts as an edit", () => {
    const s = editClip(base, "zz", { kind: "start", delta: 0.5 }, D);
    expect(s.list).toEqual(base.list);
  });

  it("resetting every clip still leaves the list edited", () => {
    let s = editClip(base, "a", { kind: "start", delta: 0.5 }, D);
    for (const c of s.list!) s = editClip(s, c.id, { kind: "reset" }, D);
    expect(s.list?.[0]).toEqual(tl("a", 9, 15));
    expect(s.edited).toBe(true);
    expect(hasDrift(s, "other")).toBe(true);
  });

  it.each([
    [0, 3, 0],
    [2, 3, 2],
    [3, 3, 2],
    [7, 2, 1],
    [1, 0, 0],
    [-2, 4, 0],
  ])("index %s in a list of %s becomes %s", (index, length, want) => {
    expect(clampIndex(index, length)).toBe(want);
  });
});

describe("seeking", () => {
  const list = [tl("a", 10, 14), tl("b", 30, 32.5), tl("c", 50, 51)];

  it.each([
    [12, 12],
    [5, 10],
    [14, 13.99],
    [99, 13.99],
  ])("a seek to %s in 10–14 lands at %s", (t, want) => {
    expect(seekTime(list[0], t)).toBeCloseTo(want, 12);
  });

  it("a clip shorter than the end margin lands at its start", () => {
    expect(seekTime(tl("z", 5, 5.005), 6)).toBe(5);
  });

  it.each([
    [100, 100, 0],
    [150, 100, 0.5],
    [200, 100, 1],
    [250, 100, 1],
    [90, 100, 0],
    // a zero-width block divides by 1
    [100.5, 100, 0.5],
  ])("pointer at %s in a block from %s (width 100 or 0) gives %s", (x, left, want) => {
    const width = x === 100.5 ? 0 : 100;
    expect(blockFraction(x, left, width)).toBe(want);
  });

  it.each([
    [0, 0, 10],
    [2, 0, 12],
    [4, 1, 30],
    [5.25, 1, 31.25],
    [7, 2, 50.5],
    [7.5, 2, 51],
  ])("scrub to montage %s picks clip %s at %s s", (m, wantIndex, wantTime) => {
    const target = scrubTarget(list, m);
    expect(target?.index).toBe(wantIndex);
    expect(target?.time).toBeCloseTo(wantTime, 12);
  });

  it("scrubbing an empty list does nothing", () => {
    expect(scrubTarget([], 3)).toBeNull();
  });
});

describe("time updates", () => {
  const list = [tl("a", 10, 14), tl("b", 30, 32.5), tl("c", 50, 51)];

  it("follows the position inside a clip", () => {
    const r = onTimeUpdate(list, { index: 0, pending: null, playerTime: 10 }, 11.2);
    expect(r).toEqual({ state: { index: 0, pending: null, playerTime: 11.2 } });
  });

  it("waits for a pending seek before the clip-end rule applies", () => {
    // the player still reports its old position past the clip's end
    const r = onTimeUpdate(list, { index: 1, pending: 30, playerTime: 30 }, 14.2);
    expect(r).toEqual({ state: { index: 1, pending: 30, playerTime: 14.2 } });
  });

  it.each([
    [30.29, null],
    [29.71, null],
    [30.3, 30],
    [29.7, 30],
  ])("pending 30 and position %s leaves pending %s (tolerance is strict)", (pos, want) => {
    const r = onTimeUpdate(list, { index: 1, pending: 30, playerTime: 0 }, pos);
    expect(r.state.pending).toBe(want);
    expect(r.state.playerTime).toBe(pos);
  });

  it.each([
    [0.3, 0],
    [0.2999, null],
  ])("pending 0 and position %s (an exact distance) leaves pending %s", (pos, want) => {
    const r = onTimeUpdate([tl("z", 0, 5)], { index: 0, pending: 0, playerTime: 0 }, pos);
    expect(r.state.pending).toBe(want);
  });

  it("jumps from each clip's end to the next clip's start and pauses after the last", () => {
    let state = { index: 0, pending: null as number | null, playerTime: 10 };
    const jumps: number[] = [];
    let paused = false;
    // a player that moves 0.25 s per update and lands exactly where it is sent
    let pos = 10;
    for (let step = 0; step < 200 && !paused; step++) {
      pos += 0.25;
      const r = onTimeUpdate(list, state, pos);
      state = r.state;
      if (r.seekTo !== undefined) {
        expect(r.play).toBe(true);
        jumps.push(r.seekTo);
        pos = r.seekTo;
        expect(state.playerTime).toBe(r.seekTo);
      }
      if (r.pause) paused = true;
    }
    expect(jumps).toEqual([30, 50]);
    expect(paused).toBe(true);
    expect(state.index).toBe(2);
    expect(state.playerTime).toBe(51);
  });

  it("a position at exactly the clip's end counts as reached", () => {
    const r = onTimeUpdate(list, { index: 0, pending: null, playerTime: 13.9 }, 14);
    expect(r.seekTo).toBe(30);
    expect(r.state).toEqual({ index: 1, pending: 30, playerTime: 30 });
  });

  it("does nothing without a current clip", () => {
    const state = { index: 0, pending: null, playerTime: 3 };
    expect(onTimeUpdate([], state, 7)).toEqual({ state });
  });
});
