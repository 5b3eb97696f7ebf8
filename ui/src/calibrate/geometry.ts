// Rectangles between what the user sees and the pixels the detector reads.
// Every box the step keeps is in media pixels (the proxy frame, or the strip
// image cut from it); the overlay canvases only ever draw scaled copies.

import type { Roi } from "../project";

export interface Point {
  x: number;
  y: number;
}

export interface Size {
  width: number;
  height: number;
}

function clamp(v: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, v));
}

/**
 * The box between two points given in the element's display pixels, mapped
 * onto a frame of `frame` pixels shown at `display` size. None while either
 * size is unknown or 0, or when the box is less than one pixel either way.
 */
export function displayToFrameRect(a: Point, b: Point, frame: Size, display: Size): Roi | null {
  const fw = frame.width;
  const fh = frame.height;
  if (!(fw > 0) || !(fh > 0) || !(display.width > 0) || !(display.height > 0)) return null;
  const sx = fw / display.width;
  const sy = fh / display.height;
  const x0 = clamp(Math.min(a.x, b.x) * sx, 0, fw);
  const y0 = clamp(Math.min(a.y, b.y) * sy, 0, fh);
  const x1 = clamp(Math.max(a.x, b.x) * sx, 0, fw);
  const y1 = clamp(Math.max(a.y, b.y) * sy, 0, fh);
  // Math.round takes halves upward, as every whole-pixel rounding here does.
  const x = Math.round(x0);
  const y = Math.round(y0);
  const w = Math.round(x1) - x;
  const h = Math.round(y1) - y;
  if (w < 1 || h < 1) return null;
  return { x, y, w: Math.min(w, fw - x), h: Math.min(h, fh - y) };
}

/** The element's displayed size in CSS pixels. */
function displayedSize(el: Element): Size {
  const r = el.getBoundingClientRect();
  return { width: r.width, height: r.height };
}

/**
 * The frame size boxes over the proxy are measured in: its probed size, the
 * pixels ffmpeg crops. A player reports the size it displays, which for a
 * frame with non-square pixels differs (a 608x1080 frame of pixel aspect
 * 1215:1216 plays as 607x1080), so its own size serves only until the probe
 * has answered, or when it could not.
 */
export function frameSizeFor(probed: Size | null, shown: Size): Size {
  return probed !== null && probed.width > 0 && probed.height > 0 ? probed : shown;
}

/** The size a video element reports for its frame. */
export function videoShownSize(video: HTMLVideoElement | null): Size {
  return { width: video?.videoWidth ?? 0, height: video?.videoHeight ?? 0 };
}

/** A dragged box over the video, in the frame's pixels (`probed`, else the player's own size). */
export function clientToVideoRect(video: HTMLVideoElement, a: Point, b: Point, probed: Size | null = null): Roi | null {
  return displayToFrameRect(a, b, frameSizeFor(probed, videoShownSize(video)), displayedSize(video));
}

/** A dragged box over an image, in the image's natural pixels. */
export function clientToImageRect(image: HTMLImageElement, a: Point, b: Point): Roi | null {
  return displayToFrameRect(a, b, { width: image.naturalWidth, height: image.naturalHeight }, displayedSize(image));
}

/**
 * The CSS width that shows media of the `shown` size at the column's width
 * but no taller than the height `maxHeight` (a CSS length) allows: a tall
 * (9:16) video then fits beside its transport and buttons instead of running
 * below the window. The width, not the height, is limited, so the element
 * keeps the media's own proportions and its overlay covers the picture
 * exactly. None while the size is unknown: the column's width then.
 */
export function fittedWidth(shown: Size, maxHeight: string): string | undefined {
  if (!(shown.width > 0) || !(shown.height > 0)) return undefined;
  const ratio = Math.round((shown.width / shown.height) * 10000) / 10000;
  return `min(100%, calc(${maxHeight} * ${ratio}))`;
}

/** A pointer event's position relative to the element's top-left corner. */
export function pointInElement(el: Element, clientX: number, clientY: number): Point {
  const r = el.getBoundingClientRect();
  return { x: clientX - r.left, y: clientY - r.top };
}

/**
 * The name box drawn on the strip moved into proxy-frame coordinates: the
 * strip was cut at the area's origin, so only the origin shifts.
 */
export function templateRect(area: Roi | null, box: Roi | null): Roi | null {
  if (!area || !box) return null;
  return { x: area.x + box.x, y: area.y + box.y, w: box.w, h: box.h };
}

/** True for an area the capture can use: at least one pixel each way. */
export function isUsableArea(area: Roi | null | undefined): area is Roi {
  return !!area && area.w >= 1 && area.h >= 1;
}

export interface OverlayStyle {
  outline: string;
  tint: string;
}

export const AREA_OVERLAY: OverlayStyle = { outline: "#22d3ee", tint: "rgba(34,211,238,0.12)" };
export const NAME_OVERLAY: OverlayStyle = { outline: "#7c5cff", tint: "rgba(124,92,255,0.14)" };
const DIM = "rgba(8,10,15,0.5)";

/** The part of a 2D context the overlay uses, so tests can record it. */
export type OverlayContext = Pick<
  CanvasRenderingContext2D,
  "clearRect" | "fillRect" | "strokeRect" | "fillStyle" | "strokeStyle" | "lineWidth"
>;

/**
 * Redraws an overlay: the page outside the box dimmed, the box itself clear
 * with a 2-pixel outline kept inside it and a light tint. `draw` is the
 * canvas's drawing size, `media` the size the box is measured in.
 */
export function drawBoxOverlay(
  ctx: OverlayContext,
  box: Roi | null,
  draw: Size,
  media: Size,
  style: OverlayStyle,
): void {
  ctx.clearRect(0, 0, draw.width, draw.height);
  if (!box || !(media.width > 0) || !(media.height > 0)) return;
  const sx = draw.width / media.width;
  const sy = draw.height / media.height;
  const x = box.x * sx;
  const y = box.y * sy;
  const w = box.w * sx;
  const h = box.h * sy;
  ctx.fillStyle = DIM;
  ctx.fillRect(0, 0, draw.width, draw.height);
  ctx.clearRect(x, y, w, h);
  ctx.strokeStyle = style.outline;
  ctx.lineWidth = 2;
  ctx.strokeRect(x + 1, y + 1, Math.max(0, w - 2), Math.max(0, h - 2));
  ctx.fillStyle = style.tint;
  ctx.fillRect(x, y, w, h);
}
