import { type RefObject, useEffect } from "react";

/** A player that refuses to start (no media, autoplay policy) is left as it is. */
export function playIgnoringRefusal(video: HTMLVideoElement): void {
  try {
    const started = video.play();
    if (started && typeof started.catch === "function") started.catch(() => undefined);
  } catch {
    // refused synchronously: same as a rejected start
  }
}

/** How long a player that says it plays may keep its position before it counts as frozen. */
export const FROZEN_AFTER_MS = 3000;
/**
 * The same for a player that is seeking or has not even the current frame:
 * it may be waiting on a loaded machine, and a reload would only start its
 * wait again.
 */
export const STALLED_AFTER_MS = 8000;
/** How often a player's position is looked at. */
export const FROZEN_CHECK_MS = 500;
/**
 * How much sooner than playing could have got there a player may report its
 * end: it reports the container's length, a little past the last frame.
 */
export const FALSE_END_MARGIN_S = 1.5;

/** HTMLMediaElement.HAVE_CURRENT_DATA: the player holds the frame it shows. */
const HAVE_CURRENT_DATA = 2;

export interface PlayerSample {
  time: number;
  paused: boolean;
  seeking: boolean;
  ended: boolean;
  readyState: number;
  /** The media's length in seconds; NaN while unknown. */
  duration: number;
  /** The playback rate; 1 when not given. */
  rate?: number;
}

/** What a player needs: loading again, and playing on from `at` seconds. */
export interface PlayerRecovery {
  reason: "frozen" | "false-end";
  at: number;
}

/**
 * Tells a dead player from one that plays, waits or rests, by what the user
 * sees. This web view's players now and then stop moving while they still
 * report playing (readyState 2 is their usual state while playing, so it
 * says nothing), or jump to their end in the middle of playing; either way
 * they stay so until they are loaded again. A player counts as frozen once
 * it has said it plays at one position for FROZEN_AFTER_MS (STALLED_AFTER_MS
 * while it seeks or lacks even its current frame), and as falsely ended when
 * it reports its end far before playing could have got there since its last
 * look. Paused, a real end, or an end reached by a seek (`seeked` is told of
 * every seek) is neither.
 */
export class FrozenPlayerWatch {
  private position = Number.NaN;
  private stillSince: number | null = null;
  /** The last look at a player that played: where and when. */
  private lastPlaying: { time: number; at: number } | null = null;

  /** Takes one look at the player at `now` (ms); what it needs, or null when it is fine. */
  observe(now: number, s: PlayerSample): PlayerRecovery | null {
    if (s.ended) {
      const falseEnd = this.lastPlaying !== null && this.endedTooSoon(now, s, this.lastPlaying);
      const at = this.lastPlaying?.time ?? s.time;
      this.reset();
      return falseEnd ? { reason: "false-end", at } : null;
    }
    const playing = !s.paused;
    // A seek under way may land at the end: the next end is not measured against playing.
    this.lastPlaying = playing && !s.seeking ? { time: s.time, at: now } : null;
    if (!playing || s.time !== this.position) {
      this.position = s.time;
      this.stillSince = playing ? now : null;
      return null;
    }
    if (this.stillSince === null) this.stillSince = now;
    const limit = s.seeking || s.readyState < HAVE_CURRENT_DATA ? STALLED_AFTER_MS : FROZEN_AFTER_MS;
    return now - this.stillSince >= limit ? { reason: "frozen", at: s.time } : null;
  }

  /** A seek was asked for: the next end or stand-still is measured from it. */
  seeked(): void {
    this.reset();
  }

  reset(): void {
    this.position = Number.NaN;
    this.stillSince = null;
    this.lastPlaying = null;
  }

  private endedTooSoon(now: number, s: PlayerSample, last: { time: number; at: number }): boolean {
    if (!Number.isFinite(s.duration)) return false;
    const reachable = last.time + ((now - last.at) / 1000) * (s.rate ?? 1);
    return s.duration - reachable > FALSE_END_MARGIN_S;
  }
}

function sampleOf(video: HTMLVideoElement): PlayerSample {
  return {
    time: video.currentTime,
    paused: video.paused,
    seeking: video.seeking,
    ended: video.ended,
    readyState: video.readyState,
    duration: video.duration,
    rate: video.playbackRate,
  };
}

/**
 * Loads the media again and, once it can seek, puts it at `at()` seconds
 * (asked then, so a caller may move the target while the load runs) and
 * calls `then`. The element's own loadedmetadata handlers run first, so this
 * position wins.
 */
export function reloadAt(video: HTMLVideoElement, at: () => number, then?: () => void): void {
  video.addEventListener(
    "loadedmetadata",
    () => {
      video.currentTime = at();
      then?.();
    },
    { once: true },
  );
  video.load();
}

/**
 * Loads the media again and goes on playing at `at` seconds. A seek or a
 * play does not move a dead player; a new load does.
 */
export function reloadAndResume(video: HTMLVideoElement, recovery: PlayerRecovery): void {
  const { at } = recovery;
  console.warn(
    recovery.reason === "frozen"
      ? `the player stood still at ${at.toFixed(3)} s while playing; loading it again`
      : `the player jumped to its end at ${video.currentTime.toFixed(3)} s while playing at ${at.toFixed(3)} s; loading it again`,
  );
  reloadAt(video, () => at, () => playIgnoringRefusal(video));
}

/** Watches the player in `video` while the component lives, and loads it again when it is dead. */
export function useFrozenPlayerRecovery(video: RefObject<HTMLVideoElement | null>): void {
  useEffect(() => {
    const watch = new FrozenPlayerWatch();
    // Every seek, the page's or the user's, is seen as it starts (a look
    // every half second could miss a short one and take its landing at the
    // end for a jump); an end is looked at as soon as it is reported.
    const onSeeking = () => watch.seeked();
    let watched: HTMLVideoElement | null = null;
    const follow = (v: HTMLVideoElement | null) => {
      if (v === watched) return;
      watched?.removeEventListener("seeking", onSeeking);
      watched?.removeEventListener("ended", look);
      v?.addEventListener("seeking", onSeeking);
      v?.addEventListener("ended", look);
      watched = v;
      watch.reset();
    };
    function look() {
      const v = video.current;
      follow(v);
      if (!v) return;
      const recovery = watch.observe(performance.now(), sampleOf(v));
      if (recovery) reloadAndResume(v, recovery);
    }
    follow(video.current);
    const timer = setInterval(look, FROZEN_CHECK_MS);
    return () => {
      clearInterval(timer);
      follow(null);
    };
  }, [video]);
}
