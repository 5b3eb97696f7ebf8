import { describe, expect, it } from "vitest";
import {
  AREA_OVERLAY,
  NAME_OVERLAY,
  clientToImageRect,
  clientToVideoRect,
  displayToFrameRect,
  drawBoxOverlay,
  fittedWidth,
  frameSizeFor,
  templateRect,
  type OverlayContext,
} from "./geometry";
import type { Roi } from "../project";

const pt = (x: number, y: number) => ({ x, y });
const size = (width: number, height: number) => ({ width, height });

describe("displayToFrameRect", () => {
  it.each([
    // [name, a, b, frame, display, want]
    ["scales display pixels to frame pixels", pt(10, 20), pt(60, 50), size(640, 360), size(320, 180), { x: 20, y: 40, w: 100, h: 60 }],
    ["takes the points in any order", pt(60, 50), pt(10, 20), size(640, 360), size(320, 180), { x: 20, y: 40, w: 100, h: 60 }],
    ["clamps a box dragged past the right and bottom edges", pt(300, 170), pt(400, 250), size(640, 360), size(320, 180), { x: 600, y: 340, w: 40, h: 20 }],
    ["clamps a box dragged past the left and top edges", pt(-10, -10), pt(5, 5), size(640, 360), size(640, 360), { x: 0, y: 0, w: 5, h: 5 }],
    ["rounds halves upward", pt(10.5, 0.5), pt(20.5, 10.49), size(100, 100), size(100, 100), { x: 11, y: 1, w: 10, h: 9 }],
    ["reads a shrunk display", pt(0, 0), pt(333, 187), size(1280, 720), size(333, 187), { x: 0, y: 0, w: 1280, h: 720 }],
    ["keeps one frame pixel", pt(0, 0), pt(0.5, 0.5), size(100, 100), size(100, 100), { x: 0, y: 0, w: 1, h: 1 }],
  ])("%s", (_name, a, b, frame, display, want) => {
    expect(displayToFrameRect(a, b, frame, display)).toEqual(want);
  });

  it.each([
    ["a click without dragging", pt(40, 40), pt(40, 40), size(640, 360), size(320, 180)],
    ["less than one frame pixel wide", pt(10.2, 10), pt(10.4, 30), size(100, 100), size(100, 100)],
    ["less than one frame pixel high", pt(10, 10), pt(30, 10.4), size(100, 100), size(100, 100)],
    ["wholly outside the frame", pt(-50, -50), pt(-10, -10), size(100, 100), size(100, 100)],
    ["an unknown frame size", pt(0, 0), pt(50, 50), size(0, 0), size(100, 100)],
    ["a frame size that is not a number", pt(0, 0), pt(50, 50), size(Number.NaN, 100), size(100, 100)],
    ["an element not displayed", pt(0, 0), pt(50, 50), size(100, 100), size(0, 100)],
  ])("is none for %s", (_name, a, b, frame, display) => {
    expect(displayToFrameRect(a, b, frame, display)).toBeNull();
  });

  it("never reaches outside the frame for any drag", () => {
    const frame = size(853, 480);
    const display = size(417.3, 234.7);
    for (let i = 0; i < 200; i++) {
      const a = pt(((i * 37) % 500) - 40, ((i * 53) % 300) - 30);
      const b = pt(((i * 91) % 500) - 40, ((i * 17) % 300) - 30);
      const r = displayToFrameRect(a, b, frame, display);
      if (!r) continue;
      expect(r.w).toBeGreaterThanOrEqual(1);
      expect(r.h).toBeGreaterThanOrEqual(1);
      expect(r.x + r.w).toBeLessThanOrEqual(frame.width);
      expect(r.y + r.h).toBeLessThanOrEqual(frame.height);
      expect(Number.isInteger(r.x) && Number.isInteger(r.y) && Number.isInteger(r.w) && Number.isInteger(r.h)).toBe(true);
    }
  });
});

function withBox<T extends HTMLElement>(el: T, width: number, height: number, media: Record<string, number>): T {
  for (const [k, v] of Object.entries(media)) Object.defineProperty(el, k, { value: v, configurable: true });
  el.getBoundingClientRect = () => ({ x: 5, y: 5, left: 5, top: 5, width, height, right: 5 + width, bottom: 5 + height, toJSON: () => ({}) });
  return el;
}

describe("element adapters", () => {
  it("maps over a video by its frame size, not its natural image size", () => {
    const video = withBox(document.createElement("video"), 320, 180, { videoWidth: 640, videoHeight: 360 });
    expect(clientToVideoRect(video, pt(10, 10), pt(20, 30))).toEqual({ x: 20, y: 20, w: 20, h: 40 });
  });

  it("maps over a 9:16 proxy by its probed width, so a box to the right edge ends where ffmpeg's frame does", () => {
    // The player shows 608x1080 with non-square pixels as 607x1080.
    const video = withBox(document.createElement("video"), 303.5, 540, { videoWidth: 607, videoHeight: 1080 });
    const probed = { width: 608, height: 1080 };
    expect(clientToVideoRect(video, pt(151.75, 10), pt(400, 50), probed)).toEqual({ x: 304, y: 20, w: 304, h: 80 });
    expect(clientToVideoRect(video, pt(151.75, 10), pt(400, 50))).toEqual({ x: 304, y: 20, w: 303, h: 80 });
  });

  it("maps over an image by its natural size", () => {
    const img = withBox(document.createElement("img"), 800, 200, { naturalWidth: 200, naturalHeight: 50 });
    expect(clientToImageRect(img, pt(400, 100), pt(40, 20))).toEqual({ x: 10, y: 5, w: 90, h: 20 });
  });

  it("draws nothing over a video whose metadata has not arrived", () => {
    const video = withBox(document.createElement("video"), 320, 180, { videoWidth: 0, videoHeight: 0 });
    expect(clientToVideoRect(video, pt(10, 10), pt(200, 100))).toBeNull();
  });
});

describe("templateRect", () => {
  const area: Roi = { x: 100, y: 40, w: 300, h: 120 };
  it.each([
    ["moves the box by the area's origin", area, { x: 12, y: 30, w: 80, h: 14 }, { x: 112, y: 70, w: 80, h: 14 }],
    ["is none without a box", area, null, null],
    ["is none without an area", null, { x: 1, y: 1, w: 2, h: 2 }, null],
  ] as [string, Roi | null, Roi | null, Roi | null][])("%s", (_name, a, b, want) => {
    expect(templateRect(a, b)).toEqual(want);
  });
});

/** Records the calls and the styles that were set when each call was made. */
function recordingContext() {
  const calls: string[] = [];
  const ctx = {
    fillStyle: "" as string,
    strokeStyle: "" as string,
    lineWidth: 1,
    clearRect: (x: number, y: number, w: number, h: number) => calls.push(`clear ${x} ${y} ${w} ${h}`),
    fillRect: (x: number, y: number, w: number, h: number) => calls.push(`fill ${ctx.fillStyle} ${x} ${y} ${w} ${h}`),
    strokeRect: (x: number, y: number, w: number, h: number) =>
      calls.push(`stroke ${ctx.strokeStyle} ${ctx.lineWidth} ${x} ${y} ${w} ${h}`),
  };
  return { ctx: ctx as unknown as OverlayContext, calls };
}

describe("drawBoxOverlay", () => {
  it("dims around the scaled box, outlines it inset and tints it", () => {
    const { ctx, calls } = recordingContext();
    drawBoxOverlay(ctx, { x: 10, y: 20, w: 50, h: 30 }, size(320, 180), size(640, 360), AREA_OVERLAY);
    expect(calls).toEqual([
      "clear 0 0 320 180",
      "fill rgba(8,10,15,0.5) 0 0 320 180",
      "clear 5 10 25 15",
      "stroke #22d3ee 2 6 11 23 13",
      "fill rgba(34,211,238,0.12) 5 10 25 15",
    ]);
  });

  it("keeps the outline size at 0 for a box under two drawn pixels", () => {
    const { ctx, calls } = recordingContext();
    drawBoxOverlay(ctx, { x: 0, y: 0, w: 1, h: 1 }, size(100, 100), size(100, 100), NAME_OVERLAY);
    expect(calls).toContain("stroke #7c5cff 2 1 1 0 0");
    expect(calls[calls.length - 1]).toBe("fill rgba(124,92,255,0.14) 0 0 1 1");
  });

  it.each([
    ["no box", null, size(640, 360)],
    ["an unknown media size", { x: 1, y: 1, w: 5, h: 5 }, size(0, 0)],
  ] as [string, Roi | null, { width: number; height: number }][])("only clears with %s", (_name, box, media) => {
    const { ctx, calls } = recordingContext();
    drawBoxOverlay(ctx, box, size(300, 100), media, AREA_OVERLAY);
    expect(calls).toEqual(["clear 0 0 300 100"]);
  });
});

describe("the frame size boxes are measured in", () => {
  const shown = { width: 607, height: 1080 };
  it.each([
    ["the probed size, where the player shows non-square pixels narrower", { width: 608, height: 1080 }, { width: 608, height: 1080 }],
    ["the player's own size until the probe has answered", null, shown],
    ["the player's own size for a probe without a frame", { width: 0, height: 0 }, shown],
  ])("%s", (_what, probed, want) => {
    expect(frameSizeFor(probed, shown)).toEqual(want);
  });
});

describe("the picker's width at the visible height", () => {
  it.each([
    ["landscape: the column's width, or less when the height runs out", { width: 1920, height: 1080 }, "min(100%, calc(var(--h) * 1.7778))"],
    ["9:16 as the player shows it", { width: 607, height: 1080 }, "min(100%, calc(var(--h) * 0.562))"],
    ["a wide strip", { width: 301, height: 41 }, "min(100%, calc(var(--h) * 7.3415))"],
  ])("%s", (_what, shown, want) => {
    expect(fittedWidth(shown, "var(--h)")).toBe(want);
  });

  it.each([
    { width: 0, height: 0 },
    { width: 640, height: 0 },
    { width: Number.NaN, height: 360 },
  ])("leaves the width to the column while the size is unknown: %j", (shown) => {
    expect(fittedWidth(shown, "var(--h)")).toBeUndefined();
  });
});
