// The clip recipe: turns detected kills into montage clips. Pure and
// synchronous, because the Review screen reruns it on every slider step.

import { RECIPE_DEFAULTS } from "./project";
import type { RecipeClip, RecipeRules } from "./project";
import { formatClockPadded, formatNumber } from "./format";

/** One kill as the recipe carries it: its time, confidence and own window. */
interface WindowKill {
  t: number;
  conf: number;
  start: number;
  end: number;
}

/** A working window or group of windows; times unrounded. */
interface Span {
  start: number;
  end: number;
  kills: WindowKill[];
}

interface ScoredPart extends Span {
  meanConf: number;
  score: number;
}

/** The rule values the recipe reads, completed from the defaults. */
interface FullRules {
  pre: number;
  post: number;
  mergeGap: number;
  minClip: number;
  absorbGap: number;
  aggressiveness: number;
  confGate: number;
}

function completeRules(rules: Partial<RecipeRules> | null | undefined): FullRules {
  const r: Partial<RecipeRules> = rules ?? {};
  return {
    pre: r.pre ?? RECIPE_DEFAULTS.pre,
    post: r.post ?? RECIPE_DEFAULTS.post,
    mergeGap: r.mergeGap ?? RECIPE_DEFAULTS.mergeGap,
    minClip: r.minClip ?? RECIPE_DEFAULTS.minClip,
    absorbGap: r.absorbGap ?? RECIPE_DEFAULTS.absorbGap,
    aggressiveness: r.aggressiveness ?? RECIPE_DEFAULTS.aggressiveness,
    confGate: r.confGate ?? RECIPE_DEFAULTS.confGate,
  };
}

/** Seconds rounded to three decimals. The epsilon nudge keeps values such as
 * 1.0005, stored a hair below the half, rounding up as written. */
export function roundMs(x: number): number {
  return Math.round((x + Number.EPSILON) * 1000) / 1000;
}

/** Widens [start, end] to at least minClip around the kill at t, kept inside
 * [0, duration]. */
export function padToMinClip(
  start: number,
  end: number,
  t: number,
  minClip: number,
  duration: number = Number.POSITIVE_INFINITY,
): { start: number; end: number } {
  const c = Math.max(0, minClip);
  if (end - start >= c) return { start, end };
  const w = Number.isFinite(duration) ? Math.max(0, duration) : Number.POSITIVE_INFINITY;
  let s = Math.min(start, t - c / 2);
  let e = Math.max(end, t + c / 2);
  if (s < 0) {
    e -= s;
    s = 0;
  }
  if (e > w) {
    s -= e - w;
    e = w;
  }
  s = Math.max(0, s);
  if (e - s < c && Number.isFinite(w)) {
    // The video is shorter than one clip: take as much of it as there is.
    s = Math.max(0, Math.min(t - c / 2, w - c));
    e = Math.min(w, s + c);
  }
  return { start: s, end: e };
}

/** Keeps the best clips: all of them, in the given order, at 0; otherwise the
 * rounded share (at least one), best score first, ties to the earlier start. */
export function cullByAggressiveness<T extends { score: number; start: number }>(
  clips: readonly T[],
  aggressiveness: number,
): T[] {
  if (clips.length === 0) return clips as T[];
  const a = Math.min(100, Math.max(0, aggressiveness));
  if (a <= 0) return clips.slice();
  const n = clips.length;
  const keep = Math.max(1, Math.round(n * (1 - a / 100)));
  return clips
    .slice()
    .sort((p, q) => q.score - p.score || p.start - q.start)
    .slice(0, keep);
}

/** Events that can be placed on the timeline; anything else in the list (a
 * hand-edited or damaged project file) is left out rather than producing
 * clips at NaN. */
function readEvents(events: unknown): { t: number; conf: number }[] {
  if (!Array.isArray(events)) return [];
  const out: { t: number; conf: number }[] = [];
  for (const e of events) {
    if (typeof e !== "object" || e === null) continue;
    const { t, confidence } = e as { t?: unknown; confidence?: unknown };
    if (typeof t !== "number" || !Number.isFinite(t)) continue;
    if (typeof confidence !== "number" || Number.isNaN(confidence)) continue;
    out.push({ t, conf: confidence });
  }
  return out;
}

/** One walk over spans in start order: a span starting less than `gap` after
 * the current group's end joins it. */
function mergeSpans(spans: readonly Span[], gap: number): Span[] {
  const groups: Span[] = [];
  for (const s of spans) {
    const cur = groups[groups.length - 1];
    if (cur !== undefined && s.start - cur.end < gap) {
      cur.end = Math.max(cur.end, s.end);
      cur.kills.push(...s.kills);
    } else {
      groups.push({ start: s.start, end: s.end, kills: s.kills.slice() });
    }
  }
  return groups;
}

/** Splits a group where two consecutive kills' own windows lie at least
 * `gap` apart, which merging through a wide neighbour can hide. */
function splitGroup(group: Span, gap: number): Span[] {
  const kills = group.kills.slice().sort((a, b) => a.t - b.t);
  const parts: Span[] = [];
  let part: Span = { start: group.start, end: group.end, kills: [kills[0]] };
  for (let i = 1; i < kills.length; i++) {
    const prev = kills[i - 1];
    const k = kills[i];
    if (k.start - prev.end >= gap) {
      part.end = Math.min(group.end, prev.end);
      parts.push(part);
      part = { start: Math.max(group.start, k.start), end: group.end, kills: [k] };
    } else {
      part.kills.push(k);
    }
  }
  part.end = group.end;
  parts.push(part);
  return parts;
}

function score(part: Span): ScoredPart {
  const kills = part.kills.length;
  let sum = 0;
  for (const k of part.kills) sum += k.conf;
  const meanConf = sum / kills;
  return { ...part, meanConf, score: ((kills * (kills + 1)) / 2) * meanConf };
}

function toClip(p: ScoredPart): RecipeClip {
  return {
    start: roundMs(p.start),
    end: roundMs(p.end),
    dur: roundMs(p.end - p.start),
    kills: p.kills.length,
    meanConf: roundMs(p.meanConf),
    score: roundMs(p.score),
    events: p.kills.map((k) => ({ t: roundMs(k.t), conf: roundMs(k.conf) })),
  };
}

/** The montage clips for the given kills, ordered by start. */
export function buildClips(
  events: unknown,
  rules?: Partial<RecipeRules> | null,
  duration: number = Number.POSITIVE_INFINITY,
): RecipeClip[] {
  const r = completeRules(rules);
  const d = typeof duration === "number" && !Number.isNaN(duration) ? duration : Number.POSITIVE_INFINITY;
  const windows: Span[] = [];
  for (const ev of readEvents(events)) {
    if (!(ev.conf >= r.confGate)) continue;
    const raw = { start: Math.max(0, ev.t - r.pre), end: Math.min(d, ev.t + r.post) };
    const w = padToMinClip(raw.start, raw.end, ev.t, r.minClip, d);
    windows.push({
      start: w.start,
      end: w.end,
      kills: [{ t: ev.t, conf: ev.conf, start: w.start, end: w.end }],
    });
  }
  windows.sort((a, b) => a.start - b.start);

  const merged = mergeSpans(windows, r.mergeGap).filter((g) => g.end > g.start);
  const absorbed = mergeSpans(merged, r.absorbGap);

  const g = Math.max(r.mergeGap, r.absorbGap);
  const parts: ScoredPart[] = [];
  for (const group of absorbed) {
    for (const p of splitGroup(group, g)) parts.push(score(p));
  }

  return cullByAggressiveness(parts, r.aggressiveness)
    .sort((a, b) => a.start - b.start)
    .map(toClip);
}

/** The plain-text summary shown under the recipe. */
export function clipSummaryText(clips: readonly RecipeClip[]): string {
  let kills = 0;
  let seconds = 0;
  for (const c of clips) {
    kills += c.kills;
    seconds += c.dur;
  }
  const lines = [
    `Clips: ${clips.length}`,
    `Kills: ${kills}`,
    `Montage duration: ${formatNumber(roundMs(seconds))}s`,
  ];
  clips.forEach((c, i) => {
    lines.push(
      `#${i + 1}  ${formatClockPadded(c.start)}\u2013${formatClockPadded(c.end)}  ${c.kills}k  ${formatNumber(c.score)}`,
    );
  });
  return lines.join("\n");
}
