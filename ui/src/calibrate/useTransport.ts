// The Calibrate player's own transport: its time, its length and whether it plays.
import { useRef, useState, type RefObject } from "react";
import { reloadAt } from "../playback";
import { type CaptureFrame, PROXY_FPS, captureFrame, frameIndexAt, seekLanding } from "./capture";
import { PRESENT_WAIT_MS, nextPresentedFrame, seekLanded } from "./frameShown";

export interface Transport {
  currentTime: number;
  duration: number;
  playing: boolean;
  /** While the player is loaded again: what it shows then is not what it reports. */
  reloading: boolean;
  toggle: () => void;
  seek: (t: number) => void;
  /**
   * Puts the paused player on the frame its time names, waits until that
   * frame is on the screen, and answers it: the frame a capture takes.
   */
  holdFrame: () => Promise<CaptureFrame>;
  /** Handlers for the video element. */
  media: {
    onLoadedMetadata: (video: HTMLVideoElement) => void;
    onTimeUpdate: (video: HTMLVideoElement) => void;
    onPlay: () => void;
    onPause: (video: HTMLVideoElement) => void;
    onEnded: (video: HTMLVideoElement) => void;
  };
}

/** `initialDuration` (the source's probed length) is shown until the video knows its own. */
export function useTransport(video: RefObject<HTMLVideoElement | null>, initialDuration: number): Transport {
  const [currentTime, setCurrentTime] = useState(0);
  const [duration, setDuration] = useState(initialDuration);
  const [playing, setPlaying] = useState(false);
  const [reloading, setReloading] = useState(false);
  const reloads = useRef(0);
  // Where a player that is being loaded again goes once it can seek; null
  // while no load runs.
  const reopening = useRef<number | null>(null);

  // This web view's player never finishes a seek once it has reached its end:
  // it stays "seeking" and keeps the old picture while it reports the new
  // time, so the frame shown and the moment captured part. Loaded again, it
  // seeks as before; a seek asked for meanwhile moves the target.
  // Loaded again, it shows its first frame while it reports the target
  // until its seek has landed and the frame is up (about a second on a busy
  // machine): it is kept out of sight meanwhile. That first frame can itself
  // come on the screen after the seek has begun, and would then bring the
  // player back in sight at its landing, a moment before the seek's frame is
  // up, showing frame 0: the frame awaited is one after it (the player counts
  // the frames it presents from each load), unless the target lies in it.
  const reopen = (v: HTMLVideoElement, t: number) => {
    const running = reopening.current !== null;
    reopening.current = t;
    if (running) return;
    const reload = ++reloads.current;
    setReloading(true);
    reloadAt(
      v,
      () => reopening.current ?? t,
      () => {
        reopening.current = null;
        const inFirst = frameIndexAt(v.currentTime, PROXY_FPS) === 0;
        const presented = nextPresentedFrame(v, PRESENT_WAIT_MS, (frame) => inFirst || frame?.presentedFrames !== 1);
        void seekLanded(v, () => !v.seeking)
          .then(() => presented)
          .then(() => {
            if (reload === reloads.current) setReloading(false);
          });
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
  // The player's own length once known; until then the one shown.
  const lengthOf = (v: HTMLVideoElement) => (Number.isFinite(v.duration) && v.duration > 0 ? v.duration : duration);

  const seek = (t: number) => {
    const v = video.current;
    const to = v ? seekLanding(t, lengthOf(v)) : t;
    if (v) {
      if (v.ended || reopening.current !== null) reopen(v, to);
      else v.currentTime = to;
    }
    setCurrentTime(to);
  };
  const settled = (v: HTMLVideoElement) => () => !v.seeking && reopening.current === null;

  // After a pause this web view may go on showing a frame some frames away
  // from the one its time names (seen up to 7 at 30 fps), and it keeps
  // showing it: a seek into the middle of the named frame puts that frame on
  // the screen, whatever the rounding of the frames' time stamps. A seek to
  // the very time the player stands at is skipped by this web view, so one
  // that would be is moved within the frame.
  const seekIntoFrame = async (v: HTMLVideoElement, frame: CaptureFrame) => {
    if (v.ended || reopening.current !== null) {
      reopen(v, frame.show);
      await seekLanded(v, settled(v));
    }
    const target = Math.abs(v.currentTime - frame.show) < 1e-6 ? frame.show - 0.25 / PROXY_FPS : frame.show;
    const presented = nextPresentedFrame(v);
    v.currentTime = target;
    await seekLanded(v, settled(v));
    await presented;
  };

  const holdFrame = async (): Promise<CaptureFrame> => {
    const v = video.current;
    if (!v) return captureFrame(currentTime, duration);
    // A seek or a new load under way reports its target before the picture
    // is there: the frame is taken from where it lands.
    await seekLanded(v, settled(v));
    const frame = captureFrame(v.currentTime, lengthOf(v));
    await seekIntoFrame(v, frame);
    return frame;
  };

  // A player paused by the user is put on the frame its time names, so that
  // the frame the user looks at is the one a capture takes.
  const alignAfterPause = (v: HTMLVideoElement) => {
    if (v.ended || v.seeking || reopening.current !== null) return;
    const frame = captureFrame(v.currentTime, lengthOf(v));
    if (Math.abs(v.currentTime - frame.show) >= 1e-6) v.currentTime = frame.show;
  };

  // At rest on the last frame a capture takes, ready for the next seek.
  const atEnd = (v: HTMLVideoElement) => {
    setPlaying(false);
    reopen(v, seekLanding(lengthOf(v), lengthOf(v)));
  };

  return {
    currentTime,
    duration,
    playing,
    reloading,
    toggle,
    seek,
    holdFrame,
    media: {
      onLoadedMetadata: (v) => {
        const d = v.duration;
        if (typeof d === "number" && Number.isFinite(d) && d > 0) setDuration(d);
      },
      // After a seek that lands while it plays, this web view now and then
      // comes to its end without saying so: a time update reports the end
      // while the player still says it plays (a real end pauses it first),
      // and neither "pause" nor "ended" follows; it shows its last picture.
      onTimeUpdate: (v) => {
        setCurrentTime(v.currentTime);
        if (v.ended && !v.paused && reopening.current === null) atEnd(v);
      },
      onPlay: () => setPlaying(true),
      onPause: (v) => {
        setPlaying(false);
        alignAfterPause(v);
      },
      onEnded: atEnd,
    },
  };
}
