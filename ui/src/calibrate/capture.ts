// When a capture is taken on the proxy, and which frame it is.

/** make_proxy writes every proxy at this frame rate. */
export const PROXY_FPS = 30;

/**
 * How far before the player's end a capture lies at the latest. A player at
 * its end reports the container's length, which lies a frame after the last
 * frame begins (more when the audio runs a little longer), and ffmpeg writes
 * no image at all for a time past the last frame's start. Two frames before
 * the end still shows the last frame, or the one just before it.
 */
export const CAPTURE_END_MARGIN = 2 / PROXY_FPS;

/** The moment to capture for a player at `position` of a proxy `duration` long (0 or NaN: unknown). */
export function captureMoment(position: number, duration: number): number {
  if (!Number.isFinite(duration) || duration <= 0) return position;
  return Math.max(0, Math.min(position, duration - CAPTURE_END_MARGIN));
}

/**
 * How close below a frame's start a position may lie and still count as
 * that frame, in frames. A player reports a frame's start as its time
 * stamp cut to whole nanoseconds, and a time read back from a decimal may
 * lie a hair under the product of index and rate; either is far less than
 * this, while a position this close to the next frame is one the user
 * cannot tell from it.
 */
const BOUNDARY_SLACK_FRAMES = 1e-3;

/** The frame a player at `position` seconds shows: the one whose interval holds it. */
export function frameIndexAt(position: number, fps: number): number {
  if (!Number.isFinite(position) || position <= 0 || !(fps > 0)) return 0;
  return Math.floor(position * fps + BOUNDARY_SLACK_FRAMES);
}

/**
 * The moment that names frame `index`: its start, cut down to whole
 * microseconds. ffmpeg's "-ss" takes the first frame at or after the time
 * it is given, so the start itself is the one moment that both the player
 * and ffmpeg read as this frame; the start written in full (1.0333333333333334
 * for frame 31 at 30 fps) can lie above the frame's own time stamp, and a
 * time a hair above it gives the next frame. Cut to microseconds it is never
 * above it, never near the frame before, and is written back exactly.
 */
export function frameStart(index: number, fps: number): number {
  if (index <= 0 || !(fps > 0)) return 0;
  return Math.floor((index / fps) * 1e6) / 1e6;
}

/**
 * Where to put the player so that it shows frame `index` whatever the
 * rounding of its time stamps: the middle of the frame's interval.
 */
export function frameMiddle(index: number, fps: number): number {
  return (Math.max(0, index) + 0.5) / fps;
}

/** The frame that a capture takes, where the player is put to show it, and the moment handed to the frame commands. */
export interface CaptureFrame {
  index: number;
  /** Where the player is put to show the frame. */
  show: number;
  /** The moment of the frame commands ("-ss"): the frame's start. */
  time: number;
}

/**
 * The frame to capture for a player at `position` of a proxy `duration`
 * long: the frame the player shows there, kept clear of the end by
 * CAPTURE_END_MARGIN.
 */
export function captureFrame(position: number, duration: number, fps: number = PROXY_FPS): CaptureFrame {
  const index = frameIndexAt(captureMoment(position, duration), fps);
  return { index, show: frameMiddle(index, fps), time: frameStart(index, fps) };
}

/**
 * Where a seek to `position` of a proxy `duration` long puts the player: the
 * position itself, or, in or past the last frame a capture takes, the middle
 * of that frame. The end margin is there for a sound that runs on past the
 * picture; where the picture runs on past the sound instead, the end the
 * player reports is the picture's own, and its last picture lies past the
 * last frame a capture takes: a player left there would show a frame that
 * no capture takes. Inside that frame too: the seek slider rounds the
 * middle to its own steps and hands the rounding back as a seek of its own,
 * which can be the frame's very start.
 */
export function seekLanding(position: number, duration: number, fps: number = PROXY_FPS): number {
  if (!Number.isFinite(duration) || duration <= 0) return position;
  const last = captureFrame(duration, duration, fps);
  return frameIndexAt(position, fps) >= last.index ? last.show : position;
}
