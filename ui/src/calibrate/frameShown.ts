// Waiting for what a player shows, not for what it reports.

/** How long a seek may take before the capture goes on without its landing. */
export const SEEK_WAIT_MS = 8000;
/** How long a landed seek may take to put its frame on the screen. */
export const PRESENT_WAIT_MS = 1500;

type FrameCallbackVideo = HTMLVideoElement & {
  requestVideoFrameCallback?: (callback: () => void) => number;
  cancelVideoFrameCallback?: (handle: number) => void;
};

/**
 * Resolves once `video` has put `frames` new frames on the screen, or after
 * `timeoutMs`. Where the player cannot tell (no requestVideoFrameCallback),
 * the next frame the page paints stands in for each. Ask before the seek
 * whose frame is awaited: a frame presented before the question is not seen.
 */
export function nextPresentedFrame(video: HTMLVideoElement, timeoutMs = PRESENT_WAIT_MS, frames = 1): Promise<void> {
  const v = video as FrameCallbackVideo;
  return new Promise((resolve) => {
    let done = false;
    let handle: number | null = null;
    let left = frames;
    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (handle !== null) v.cancelVideoFrameCallback?.(handle);
      resolve();
    };
    const presented = () => {
      handle = null;
      left -= 1;
      if (left <= 0) finish();
      else if (!done) wait();
    };
    const wait = () => {
      if (typeof v.requestVideoFrameCallback === "function") {
        handle = v.requestVideoFrameCallback(presented);
      } else if (typeof requestAnimationFrame === "function") {
        requestAnimationFrame(() => requestAnimationFrame(presented));
      } else {
        setTimeout(presented, 0);
      }
    };
    const timer = setTimeout(finish, timeoutMs);
    wait();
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
