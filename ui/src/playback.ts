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
/** How often a player's position is looked at. */
export const FROZEN_CHECK_MS = 500;

/** HTMLMediaElement.HAVE_FUTURE_DATA: the player has what it needs to move on. */
const HAVE_FUTURE_DATA = 3;

export interface PlayerSample {
  time: number;
  paused: boolean;
  seeking: boolean;
  ended: boolean;
  readyState: number;
}

/**
 * Tells a frozen player from one that plays, waits or rests: this web view's
 * player now and then stops moving right after a jump while it still reports
 * playing with data in hand, and stays so until it is loaded again. A player
 * counts as frozen once it has reported exactly that, at one position, for
 * FROZEN_AFTER_MS; paused, seeking, ended or still loading (a slow disk or
 * network) is not frozen.
 */
export class FrozenPlayerWatch {
  private position = Number.NaN;
  private stillSince: number | null = null;

  /** Takes one look at the player at `now` (ms); true when it is frozen. */
  observe(now: number, s: PlayerSample): boolean {
    const playing = !s.paused && !s.seeking && !s.ended && s.readyState >= HAVE_FUTURE_DATA;
    if (!playing || s.time !== this.position) {
      this.position = s.time;
      this.stillSince = playing ? now : null;
      return false;
    }
    if (this.stillSince === null) this.stillSince = now;
    return now - this.stillSince >= FROZEN_AFTER_MS;
  }

  reset(): void {
    this.position = Number.NaN;
    this.stillSince = null;
  }
}

function sampleOf(video: HTMLVideoElement): PlayerSample {
  return {
    time: video.currentTime,
    paused: video.paused,
    seeking: video.seeking,
    ended: video.ended,
    readyState: video.readyState,
  };
}

/**
 * Loads the media again and goes on playing where it stood. A seek or a play
 * does not move a frozen player; a new load does. The element's own
 * loadedmetadata handlers run first, so this position wins.
 */
export function reloadAndResume(video: HTMLVideoElement): void {
  const at = video.currentTime;
  console.warn(`the player stood still at ${at.toFixed(3)} s while playing; loading it again`);
  video.addEventListener(
    "loadedmetadata",
    () => {
      video.currentTime = at;
      playIgnoringRefusal(video);
    },
    { once: true },
  );
  video.load();
}

/** Watches the player in `video` while the component lives, and loads it again when it freezes. */
export function useFrozenPlayerRecovery(video: RefObject<HTMLVideoElement | null>): void {
  useEffect(() => {
    const watch = new FrozenPlayerWatch();
    const timer = setInterval(() => {
      const v = video.current;
      if (!v) return;
      if (watch.observe(performance.now(), sampleOf(v))) {
        watch.reset();
        reloadAndResume(v);
      }
    }, FROZEN_CHECK_MS);
    return () => clearInterval(timer);
  }, [video]);
}
