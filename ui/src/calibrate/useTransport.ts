// The Calibrate player's own transport: its time, its length and whether it plays.
import { useState, type RefObject } from "react";

export interface Transport {
  currentTime: number;
  duration: number;
  playing: boolean;
  toggle: () => void;
  seek: (t: number) => void;
  /** Handlers for the video element. */
  media: {
    onLoadedMetadata: (video: HTMLVideoElement) => void;
    onTimeUpdate: (video: HTMLVideoElement) => void;
    onPlay: () => void;
    onPause: () => void;
  };
}

/** `initialDuration` (the source's probed length) is shown until the video knows its own. */
export function useTransport(video: RefObject<HTMLVideoElement | null>, initialDuration: number): Transport {
  const [currentTime, setCurrentTime] = useState(0);
  const [duration, setDuration] = useState(initialDuration);
  const [playing, setPlaying] = useState(false);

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
    if (v) v.currentTime = t;
    setCurrentTime(t);
  };

  return {
    currentTime,
    duration,
    playing,
    toggle,
    seek,
    media: {
      onLoadedMetadata: (v) => {
        const d = v.duration;
        if (typeof d === "number" && Number.isFinite(d) && d > 0) setDuration(d);
      },
      onTimeUpdate: (v) => setCurrentTime(v.currentTime),
      onPlay: () => setPlaying(true),
      onPause: () => setPlaying(false),
    },
  };
}
