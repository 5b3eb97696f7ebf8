// When a capture is taken on the proxy.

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
