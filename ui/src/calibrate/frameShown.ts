// Waiting for what a player shows, not for what it reports.

/** How long a seek may take before the capture goes on without its landing. */
export const SEEK_WAIT_MS = 8000;
/** How long a landed seek may take to put its frame on the screen. */
export const PRESENT_WAIT_MS = 1500;

/** What the player tells of a frame it has put on the screen (absent where it cannot tell). */
export interface PresentedFrame {
  /** Frames put on the screen since the media was loaded, this one among them. */
  presentedFrames?: number;
}

type FrameCallbackVideo = HTMLVideoElement & {
  requestVideoFrameCallback?: (callback: (now: number, frame?: PresentedFrame) => void) => number;
  cancelVideoFrameCallback?: (handle: number) => void;
};

/**
 * Resolves once `video` has put a new frame on the screen that `wanted`
 * accepts (any, when not given), or after `timeoutMs`. Where the player
 * cannot tell (no requestVideoFrameCallback), the next frame the page paints
 * stands in for it. Ask before the seek whose frame is awaited: a frame
 * presented before the question is not seen.
 */
export function nextPresentedFrame(
  video: HTMLVideoElement,
  timeoutMs = PRESENT_WAIT_MS,
  wanted: (frame: PresentedFrame | undefined) => boolean = () => true,
): Promise<void> {
  const v = video as FrameCallbackVideo;
  return new Promise((resolve) => {
    let done = false;
    let handle: number | null = null;
    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (handle !== null) v.cancelVideoFrameCallback?.(handle);
      resolve();
    };
    const timer = setTimeout(finish, timeoutMs);
    if (typeof v.requestVideoFrameCallback === "function") {
      const request = v.requestVideoFrameCallback.bind(v);
      const presented = (_now: number, frame?: PresentedFrame) => {
        handle = null;
        if (wanted(frame)) finish();
        else if (!done) handle = request(presented);
      };
      handle = request(presented);
    } else if (typeof requestAnimationFrame === "function") {
      requestAnimationFrame(() => requestAnimationFrame(finish));
    } else {
      setTimeout(finish, 0);
    }
  });
}

/**
 * Resolves once `ready()` holds at a "seeked" of `video` (at once when it
 * holds now), or after `timeoutMs`: a seek that never lands must not hold a
 * capture for ever.
 */
export function seekLanded(video: HTMLVideoElement, ready: () => boolean, timeoutMs = SEEK_WAIT_MS): Promise<void> {
  if (ready()) return Promise.resolve();
  return new Promise((resolve) => {
    const finish = () => {
      clearTimeout(timer);
      video.removeEventListener("seeked", check);
      resolve();
    };
    const check = () => {
      if (ready()) finish();
    };
    const timer = setTimeout(finish, timeoutMs);
    video.addEventListener("seeked", check);
  });
}
