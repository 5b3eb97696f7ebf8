// Values of the Review screen: the live sensitivity filter over the detected
// kills, the recipe rules as the sliders see them, and the looping kill preview.
import { buildClips } from "./recipe";
import { formatClock, formatFixed } from "./format";
import type { KillEvent, Range, RecipeClip, RecipeRules, VideoInfo } from "./project";

/** Seconds shown before and after a kill in its preview. */
export const PREVIEW_PAD = 4;

export const SENSITIVITY_STEP = 0.005;
const EMPTY_RANGE = { min: 0.4, max: 0.9 } as const;
const MIN_RANGE_WIDTH = 0.02;

/** The events of a record as stored; a resumed file may hold anything there. */
export function eventList(events: unknown): KillEvent[] {
  return Array.isArray(events) ? (events as KillEvent[]) : [];
}

/** The source length, or Infinity when it is unknown (no probe, or a probed 0). */
export function sourceDuration(info: VideoInfo | null | undefined): number {
  const d = info?.duration;
  return typeof d === "number" && d > 0 ? d : Number.POSITIVE_INFINITY;
}

/** All rule keys, with one changed: what a slider move stores in the record. */
export function rulesWith<K extends keyof RecipeRules>(
  rules: RecipeRules,
  key: K,
  value: RecipeRules[K],
): RecipeRules {
  return { ...rules, [key]: value };
}

/** From the weakest to the strongest kill, never narrower than 0.02. */
export function sensitivityRange(events: readonly KillEvent[]): Range {
  if (events.length === 0) return { ...EMPTY_RANGE };
  let min = Number.POSITIVE_INFINITY;
  let max = Number.NEGATIVE_INFINITY;
  for (const e of events) {
    min = Math.min(min, e.confidence);
    max = Math.max(max, e.confidence);
  }
  if (max - min < MIN_RANGE_WIDTH) max = min + MIN_RANGE_WIDTH;
  return { min, max };
}

/** Where the slider's thumb rests: the sensitivity kept inside the range. */
export function thumbValue(sensitivity: number, range: Range): number {
  return Math.min(range.max, Math.max(range.min, sensitivity));
}

export function shownEvents(events: readonly KillEvent[], sensitivity: number): KillEvent[] {
  return events.filter((e) => e.confidence >= sensitivity);
}

/** The recipe gated by the screen's sensitivity instead of the stored gate. */
export function recipeClipsFor(
  events: readonly KillEvent[],
  rules: RecipeRules,
  sensitivity: number,
  duration: number,
): RecipeClip[] {
  return buildClips(events, { ...rules, confGate: sensitivity }, duration);
}

export function confidencePercent(confidence: number): string {
  return formatFixed(confidence * 100, 0);
}

export function eventTooltip(t: number): string {
  return `Preview kill at ${formatClock(t)} (\u2212${PREVIEW_PAD}s / +${PREVIEW_PAD}s)`;
}

export function previewHead(number: number, event: KillEvent): string {
  return `Kill #${number} · ${formatClock(event.t)} · ${confidencePercent(event.confidence)}% · ${event.frameHits} hits`;
}

export const PREVIEW_FOOT = `Showing \u2212${PREVIEW_PAD}s \u2192 +${PREVIEW_PAD}s around the kill · loops · click outside or Esc to close`;

export function previewStart(t: number): number {
  return Math.max(0, t - PREVIEW_PAD);
}

/**
 * Where the preview of a kill at t loops: PREVIEW_PAD after it, no later than
 * the source's end, else the video's own end, else nowhere.
 */
export function previewEnd(t: number, duration: number, videoDuration: number): number {
  let limit = Number.POSITIVE_INFINITY;
  if (Number.isFinite(duration)) limit = duration;
  else if (Number.isFinite(videoDuration) && videoDuration > 0) limit = videoDuration;
  return Math.min(limit, t + PREVIEW_PAD);
}

/** The position to jump back to when the preview has reached its end, else null. */
export function previewLoopTarget(
  currentTime: number,
  t: number,
  duration: number,
  videoDuration: number,
): number | null {
  return currentTime >= previewEnd(t, duration, videoDuration) ? previewStart(t) : null;
}
