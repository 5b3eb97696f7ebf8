// The Calibrate player's own transport: its time, its length and whether it plays.
import { useRef, useState, type RefObject } from "react";
import { reloadAt } from "../playback";
import { captureMoment } from "./capture";

export interface Transport {
  currentTime: number;
  duration: number;
  playing: boolean;
  toggle: () => void;
  seek: (t: number) => void;
  /**
   * Null when the player shows the moment it reports; else a promise that
   * resolves once its seek (or its new load) has landed there.
   */
  whenSettled: () => Promise<void> | null;
  /** Handlers for the video element. */
  media: {
    onLoadedMetadata: (video: HTMLVideoElement) => void;
    onTimeUpdate: (video: HTMLVideoElement) => void;
    onPlay: () => void;
    onPause: () => void;
    onEnded: (video: HTMLVideoElement) => void;
  };
}

/** `initialDuration` (the source's probed length) is shown until the video knows its own. */
export function useTransport(video: RefObject<HTMLVideoElement | null>, initialDuration: number): Transport {
  const [currentTime, setCurrentTime] = useState(0);
  const [duration, setDuration] = useState(initialDuration);
  const [playing, setPlaying] = useState(false);
  // Where a player that is being loaded again goes once it can seek; null
  // while no load runs.
  const reopening = useRef<number | null>(null);

  // This web view's player never finishes a seek once it has reached its end:
  // it stays "seeking" and keeps the old picture while it reports the new
  // time, so the frame shown and the moment captured part. Loaded again, it
  // seeks as before; a seek asked for meanwhile moves the target.
  const reopen = (v: HTMLVideoElement, t: number) => {
    const running = reopening.current !== null;
    reopening.current = t;
    if (running) return;
    reloadAt(
      v,
      () => reopening.current ?? t,
      () => {
        reopening.current = null;
      },
    );
  };

  const toggle = () => {
    const v = video.current;
    if (!v) return;
    if (v.paused) {
      v.play()?.catch(() => undefined);
    } else {
      v.pause();
    }
  };
  const seek = (t: number) => {
    const v = video.current;
    if (v) {
      if (v.ended || reopening.current !== null) reopen(v, t);
      else v.currentTime = t;
    }
    setCurrentTime(t);
  };

  const whenSettled = (): Promise<void> | null => {
    const v = video.current;
    const settled = () => !v || (!v.seeking && reopening.current === null);
    if (settled()) return null;
    return new Promise((resolve) => {
      const check = () => {
        if (!settled()) return;
        v?.removeEventListener("seeked", check);
        resolve();
      };
      v?.addEventListener("seeked", check);
    });
  };

  return {
    currentTime,
    duration,
    playing,
    toggle,
    seek,
    whenSettled,
    media: {
      onLoadedMetadata: (v) => {
        const d = v.duration;
        if (typeof d === "number" && Number.isFinite(d) && d > 0) setDuration(d);
      },
      onTimeUpdate: (v) => setCurrentTime(v.currentTime),
      onPlay: () => setPlaying(true),
      onPause: () => setPlaying(false),
      // At rest on its last frame, ready for the next seek.
      onEnded: (v) => reopen(v, captureMoment(v.duration, v.duration)),
    },
  };
}
