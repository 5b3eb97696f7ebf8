// Rules of the timeline editor: the editable clip list under the Review
// screen, its following of the recipe, the nudges, and the player that plays
// the montage clip after clip. Everything here is pure; the component keeps the
// state and applies what these functions answer.
import type { RecipeClip, TimelineClip } from "./project";
import { formatNumber } from "./format";

/** Shortest clip the nudges allow, and the nudge step, in seconds. */
export const MANUAL_MIN_CLIP = 0.5;
/** How near the player must come to a requested position before the clip-end rule applies again. */
export const SEEK_TOLERANCE = 0.3;
/** A seek lands this far before a clip's end so it does not skip to the next clip at once. */
export const SEEK_END_MARGIN = 0.01;

/** min(hi, max(lo, v)): when lo exceeds hi, hi wins. */
export function clamp(v: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, v));
}

export function toTimelineClip(clip: RecipeClip, index: number): TimelineClip {
  return {
    id: `${formatNumber(clip.start)}-${index}`,
    start: clip.start,
    end: clip.end,
    kills: clip.kills,
    origStart: clip.start,
    origEnd: clip.end,
  };
}

/** Identifies a recipe result by its clip bounds alone. */
export function clipSignature(clips: readonly RecipeClip[]): string {
  return clips.map((c) => `${formatNumber(c.start)}:${formatNumber(c.end)}`).join("|");
}

export function clipLength(clip: TimelineClip): number {
  return clip.end - clip.start;
}

/** For each clip, the summed lengths of the clips before it. */
export function clipStarts(list: readonly TimelineClip[]): number[] {
  const starts: number[] = [];
  let acc = 0;
  for (const c of list) {
    starts.push(acc);
    acc += clipLength(c);
  }
  return starts;
}

export function totalLength(list: readonly TimelineClip[]): number {
  let acc = 0;
  for (const c of list) acc += clipLength(c);
  return acc;
}

/** Where the player stands within the montage, in montage seconds. */
export function montageTime(
  list: readonly TimelineClip[],
  index: number,
  playerTime: number,
): number {
  const clip = list[index];
  if (clip === undefined) return 0;
  const starts = clipStarts(list);
  return clamp(starts[index] + (playerTime - clip.start), 0, totalLength(list));
}

/** A filmstrip block's least width and the gap between blocks, in CSS pixels (as the stylesheet draws them). */
export const FILM_BLOCK_MIN_PX = 6;
export const FILM_BLOCK_GAP_PX = 2;

/**
 * The filmstrip's least width: every block at its least width with its gap.
 * Narrower, the blocks past the edge could neither be seen nor clicked; the
 * strip scrolls instead.
 */
export function filmstripMinWidth(count: number): number {
  return count <= 0 ? 0 : count * FILM_BLOCK_MIN_PX + (count - 1) * FILM_BLOCK_GAP_PX;
}

/**
 * The playhead's offset in the filmstrip: as far into the current clip's
 * block as the player is into the clip. Measured on the block itself, since
 * blocks held at their least width no longer stand in proportion to time.
 */
export function playheadLeft(
  block: { left: number; width: number } | null,
  clip: TimelineClip | undefined,
  playerTime: number,
): number {
  if (block === null || clip === undefined) return 0;
  const length = clipLength(clip);
  const f = length > 0 ? clamp((playerTime - clip.start) / length, 0, 1) : 0;
  return block.left + f * block.width;
}

/** The upper end of the scrub slider: a range of zero width would not be usable. */
export function scrubMax(total: number): number {
  return total === 0 ? 0.001 : total;
}

export function headCountText(count: number): string {
  return count === 1 ? "1 clip" : `${count} clips`;
}

// ---------------------------------------------------------------------------
// The list and its following of the recipe

export interface TimelineList {
  /** None before the list is first built. */
  list: TimelineClip[] | null;
  edited: boolean;
  /** The signature from which the list was last built. */
  lastSignature: string;
}

export const INITIAL_TIMELINE: TimelineList = { list: null, edited: false, lastSignature: "" };

/**
 * The list after a change of the recipe or of the edited flag: an unedited
 * list is rebuilt when none exists or the recipe's bounds moved; otherwise the
 * same object comes back, so callers can tell that nothing changed.
 */
export function followRecipe(
  state: TimelineList,
  recipe: readonly RecipeClip[],
  signature: string,
): TimelineList {
  if (state.edited) return state;
  if (state.list !== null && signature === state.lastSignature) return state;
  return { list: recipe.map(toTimelineClip), edited: state.edited, lastSignature: signature };
}

/** Rebuilds from the recipe and drops the edits (the caller asks the user first when edited). */
export function regenerate(recipe: readonly RecipeClip[], signature: string): TimelineList {
  return { list: recipe.map(toTimelineClip), edited: false, lastSignature: signature };
}

/** The recipe moved on while the list holds manual edits. */
export function hasDrift(state: TimelineList, signature: string): boolean {
  return state.edited && state.list !== null && signature !== state.lastSignature;
}

export type ClipEdit =
  | { kind: "start"; delta: number }
  | { kind: "end"; delta: number }
  | { kind: "reset" }
  | { kind: "remove" };

/**
 * Applies one edit to the clip with the given id and marks the list edited.
 * `duration` bounds clip ends (Infinity when the source length is unknown).
 */
export function editClip(
  state: TimelineList,
  id: string,
  edit: ClipEdit,
  duration: number,
): TimelineList {
  const list = state.list ?? [];
  let next: TimelineClip[];
  if (edit.kind === "remove") {
    next = list.filter((c) => c.id !== id);
  } else {
    next = list.map((c) => (c.id === id ? applyEdit(c, edit, duration) : c));
  }
  return { list: next, edited: true, lastSignature: state.lastSignature };
}

function applyEdit(
  clip: TimelineClip,
  edit: Exclude<ClipEdit, { kind: "remove" }>,
  duration: number,
): TimelineClip {
  switch (edit.kind) {
    case "start":
      // A clip already shorter than the minimum near 0 would put the upper
      // bound below 0; a start before the video's beginning is never valid.
      return {
        ...clip,
        start: Math.max(0, clamp(clip.start + edit.delta, 0, clip.end - MANUAL_MIN_CLIP)),
      };
    case "end":
      return { ...clip, end: clamp(clip.end + edit.delta, clip.start + MANUAL_MIN_CLIP, duration) };
    case "reset":
      return { ...clip, start: clip.origStart, end: clip.origEnd };
  }
}

/** Keeps the current clip index inside a list of the given length. */
export function clampIndex(index: number, length: number): number {
  return clamp(index, 0, Math.max(0, length - 1));
}

// ---------------------------------------------------------------------------
// The player

/** Where a seek into a clip lands: inside the clip, just before its end at the latest. */
export function seekTime(clip: TimelineClip, t: number): number {
  return clamp(t, clip.start, Math.max(clip.start, clip.end - SEEK_END_MARGIN));
}

/** The share of a filmstrip block left of the pointer, 0 to 1. */
export function blockFraction(pointerX: number, blockLeft: number, blockWidth: number): number {
  return clamp((pointerX - blockLeft) / Math.max(1, blockWidth), 0, 1);
}

/** The clip and video time that a montage time on the scrub slider designates; null for no clips. */
export function scrubTarget(
  list: readonly TimelineClip[],
  montage: number,
): { index: number; time: number } | null {
  if (list.length === 0) return null;
  const starts = clipStarts(list);
  let b = 0;
  for (let i = 0; i < starts.length; i++) {
    if (starts[i] <= montage) b = i;
  }
  return { index: b, time: list[b].start + (montage - starts[b]) };
}

export interface PlayerState {
  index: number;
  /** A requested position the player has not reached yet. */
  pending: number | null;
  playerTime: number;
}

export interface TimeUpdateResult {
  state: PlayerState;
  /** Move the player to this position. */
  seekTo?: number;
  /** Tell the player to play. */
  play?: boolean;
  /** Pause the player (after the last clip); playing becomes false. */
  pause?: boolean;
}

/**
 * One time update of the player at `position`. While a requested seek has not
 * arrived, only the shown time follows; at a clip's end the player jumps to the
 * next clip's start, and pauses after the last clip.
 */
export function onTimeUpdate(
  list: readonly TimelineClip[],
  state: PlayerState,
  position: number,
): TimeUpdateResult {
  const clip = list[state.index];
  if (clip === undefined) return { state };
  let pending = state.pending;
  if (pending !== null) {
    if (Math.abs(position - pending) < SEEK_TOLERANCE) {
      pending = null;
    } else {
      return { state: { ...state, playerTime: position } };
    }
  }
  if (position >= clip.end) {
    const next = list[state.index + 1];
    if (next !== undefined) {
      return {
        state: { index: state.index + 1, pending: next.start, playerTime: next.start },
        seekTo: next.start,
        play: true,
      };
    }
    return { state: { index: state.index, pending, playerTime: position }, pause: true };
  }
  return { state: { index: state.index, pending, playerTime: position } };
}
