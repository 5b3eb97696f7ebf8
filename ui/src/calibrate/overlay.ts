// The box overlay canvas laid over a video or an image: its pointer drag,
// its drawing size kept equal to the media's displayed size, and its redraw,
// so the drawing always lines up with what the user sees.
import { type PointerEvent, type RefObject, useCallback, useEffect, useRef, useState } from "react";
import type { Roi } from "../project";
import { type OverlayStyle, type Point, type Size, drawBoxOverlay, pointInElement } from "./geometry";

const NO_SIZE: Size = { width: 0, height: 0 };

function wholeSize(el: Element): Size {
  const r = el.getBoundingClientRect();
  return { width: Math.round(r.width), height: Math.round(r.height) };
}

function sameSize(a: Size, b: Size): boolean {
  return a.width === b.width && a.height === b.height;
}

/**
 * Keeps a canvas's drawing size equal to its media element's displayed size:
 * measured when the media has loaded (through the returned callback) and again
 * on every resize while `active`.
 */
export function useDrawingSize(media: RefObject<HTMLElement | null>, active: boolean): [Size, () => void] {
  const [size, setSize] = useState<Size>(NO_SIZE);
  const measure = useCallback(() => {
    const el = media.current;
    if (!el) return;
    const next = wholeSize(el);
    setSize((prev) => (sameSize(prev, next) ? prev : next));
  }, [media]);
  useEffect(() => {
    const el = media.current;
    if (!active || !el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => measure());
    observer.observe(el);
    return () => observer.disconnect();
  }, [active, media, measure]);
  return [size, measure];
}

/** Redraws a box overlay whenever the box, the drawing size or the phase changes. */
export function useOverlay(
  canvas: RefObject<HTMLCanvasElement | null>,
  box: Roi | null,
  draw: Size,
  mediaSize: () => Size,
  shown: boolean,
  style: OverlayStyle,
) {
  useEffect(() => {
    const el = canvas.current;
    if (!el) return;
    const ctx = el.getContext("2d");
    if (!ctx) return;
    // The media size is read at draw time: it is known once the media loaded.
    drawBoxOverlay(ctx, shown ? box : null, draw, mediaSize(), style);
  }, [canvas, box, draw, mediaSize, shown, style]);
}

export interface BoxDragHandlers {
  onPointerDown: (e: PointerEvent<HTMLCanvasElement>) => void;
  onPointerMove: (e: PointerEvent<HTMLCanvasElement>) => void;
  onPointerUp: () => void;
  onPointerLeave: () => void;
}

/**
 * A box dragged over `media`, mapped by `toRect` from display points to media
 * pixels. Pointer down always reports the box from the origin to itself,
 * which is none, so a click clears the box; a move that maps to no box keeps
 * the last one. `onBegin` runs on every pointer down.
 */
export function useBoxDrag<E extends Element>(
  media: RefObject<E | null>,
  toRect: (el: E, a: Point, b: Point) => Roi | null,
  onBox: (box: Roi | null) => void,
  onBegin?: () => void,
): BoxDragHandlers {
  const origin = useRef<Point | null>(null);
  const end = () => {
    origin.current = null;
  };
  return {
    onPointerDown: (e) => {
      const el = media.current;
      if (!el) return;
      const p = pointInElement(el, e.clientX, e.clientY);
      origin.current = p;
      onBox(toRect(el, p, p));
      onBegin?.();
    },
    onPointerMove: (e) => {
      const el = media.current;
      const from = origin.current;
      if (!el || !from) return;
      const box = toRect(el, from, pointInElement(el, e.clientX, e.clientY));
      if (box) onBox(box);
    },
    onPointerUp: end,
    onPointerLeave: end,
  };
}
