import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CalibrateScreen } from "./Calibrate";
import { newProject, patchProject, type Project, type VideoInfo } from "../project";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { PRESENT_WAIT_MS, SEEK_WAIT_MS } from "../calibrate/frameShown";

const INFO: VideoInfo = { width: 1920, height: 1080, duration: 125, fps: 60, vcodec: "h264", hasAudio: true, vfr: false };

const PROFILE = {
  binarize: true,
  edge: false,
  fingerprint: false,
  name: "Apex",
  roi: { h: 50, w: 200, x: 300, y: 10 },
  scanFps: 6,
  templatePath: "/ws/profiles/Apex.png",
  threshold: 0.5,
};

interface Harness {
  bridge: FakeBridge;
  goTo: ReturnType<typeof vi.fn>;
  onError: ReturnType<typeof vi.fn>;
  patches: Partial<Project>[];
  project: () => Project;
  unmount: () => void;
}

function setup(over: Partial<Project> = {}, prepare?: (b: FakeBridge) => void): Harness {
  const bridge = installFakeBridge();
  bridge.on("list_profiles", () => "[]");
  prepare?.(bridge);
  const goTo = vi.fn();
  const onError = vi.fn();
  const patches: Partial<Project>[] = [];
  let current: Project = { ...newProject("/ws"), proxyPath: "/ws/_proxy.mp4", videoInfo: INFO, ...over };
  function Shell() {
    const [project, setProject] = useState(current);
    current = project;
    return (
      <CalibrateScreen
        project={project}
        patch={(c) => {
          patches.push(c);
          setProject((p) => (current = patchProject(p, c)));
        }}
        goTo={goTo}
        onError={onError}
        reset={() => undefined}
      />
    );
  }
  const { unmount } = render(<Shell />);
  return { bridge, goTo, onError, patches, project: () => current, unmount };
}

function rect(left: number, top: number, width: number, height: number) {
  return () => ({ x: left, y: top, left, top, width, height, right: left + width, bottom: top + height, toJSON: () => ({}) });
}

/**
 * The fake player's seeks: they land (a "seeked") and their frame comes on
 * the screen (its frame callbacks run) on their own a moment later, or, held,
 * only when a test says so.
 */
const player = {
  hold: false,
  landings: [] as (() => void)[],
  frames: [] as ((now: number, frame?: { presentedFrames: number }) => void)[],
  /** Lands the seeks under way. */
  land() {
    this.landings.splice(0).forEach((land) => land());
  },
  /** Puts the frame of the landed seeks on the screen, the `count`th since the load when told. */
  present(count?: number) {
    this.frames.splice(0).forEach((cb) => cb(0, count === undefined ? undefined : { presentedFrames: count }));
  },
};

/** Gives the video a 640x360 frame shown at 320x180, 10 px from the left and 20 px from the top. */
function prepareVideo(time = 12.5) {
  const video = document.querySelector("video")!;
  Object.defineProperty(video, "videoWidth", { value: 640, configurable: true });
  Object.defineProperty(video, "videoHeight", { value: 360, configurable: true });
  let paused = true;
  Object.defineProperty(video, "paused", { get: () => paused, configurable: true });
  let current = time;
  let seeking = false;
  Object.defineProperty(video, "seeking", { get: () => seeking, configurable: true });
  Object.defineProperty(video, "currentTime", {
    get: () => current,
    set: (t: number) => {
      current = t;
      seeking = true;
      player.landings.push(() => {
        seeking = false;
        fireEvent.seeked(video);
      });
      if (!player.hold) {
        setTimeout(() => {
          player.land();
          player.present();
        }, 0);
      }
    },
    configurable: true,
  });
  Object.defineProperty(video, "requestVideoFrameCallback", {
    value: (cb: (typeof player.frames)[number]) => player.frames.push(cb),
    configurable: true,
  });
  video.getBoundingClientRect = rect(10, 20, 320, 180);
  video.pause = vi.fn(() => {
    paused = true;
    fireEvent.pause(video);
  });
  video.play = vi.fn(() => {
    paused = false;
    fireEvent.play(video);
    return Promise.resolve();
  });
  return video;
}

/** Gives the strip a 200x60 image shown at 400x120. */
function prepareStrip() {
  const img = screen.getByAltText("Captured kill-feed strip") as HTMLImageElement;
  Object.defineProperty(img, "naturalWidth", { value: 200, configurable: true });
  Object.defineProperty(img, "naturalHeight", { value: 60, configurable: true });
  img.getBoundingClientRect = rect(0, 0, 400, 120);
  return img;
}

function drag(canvas: HTMLElement, from: [number, number], to: [number, number]) {
  fireEvent.pointerDown(canvas, { clientX: from[0], clientY: from[1] });
  fireEvent.pointerMove(canvas, { clientX: to[0], clientY: to[1] });
  fireEvent.pointerUp(canvas, { clientX: to[0], clientY: to[1] });
}

const button = (name: string | RegExp) => screen.getByRole("button", { name });
const readout = (title: string) => {
  const box = screen.getByText(title).parentElement!;
  return within(box)
    .getAllByText(/./, { selector: ".readout-value" })
    .map((e) => e.textContent);
};
const isDisabled = (el: Element) => (el as HTMLButtonElement).disabled;
/** Not inside an element hidden with the hidden attribute. */
const isShown = (el: Element) => el.closest("[hidden]") === null;
const flush = () => act(async () => {});
/** Lets the fake player's seeks land and show their frames, and the page follow. */
const settle = () =>
  act(async () => {
    for (let i = 0; i < 6; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
  });

/** Captures the frame and lets the player land on it. */
async function clickCapture() {
  fireEvent.click(button(/Capture this frame/));
  await settle();
}

async function captureStrip(h: Harness) {
  drag(screen.getByTestId("area-canvas"), [20, 30], [70, 60]);
  await clickCapture();
  await act(async () => h.bridge.answer("extract_template", null));
}

beforeEach(() => {
  player.hold = false;
  player.landings.length = 0;
  player.frames.length = 0;
  vi.spyOn(Date, "now").mockReturnValue(1700000000000);
  // jsdom has no 2D canvas; the overlay test installs a recording one.
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("Calibrate step: main path", () => {
  it("captures the feed strip, cuts the name from the proxy frame and starts the scan", async () => {
    const h = setup();
    const video = prepareVideo(12.5);
    await flush();

    const captureBtn = button(/Capture this frame/);
    expect(captureBtn.textContent).toBe("Capture this frame  \u2192");
    expect(isDisabled(captureBtn)).toBe(true);
    expect(screen.queryByText("Pause on a kill, then draw a box on the video.")).not.toBeNull();
    expect(readout("Scan area (proxy px)")).toEqual(["\u2014", "\u2014", "\u2014", "\u2014"]);

    // Display (10,10)-(60,40) on a frame twice the shown size.
    drag(screen.getByTestId("area-canvas"), [20, 30], [70, 60]);
    expect(readout("Scan area (proxy px)")).toEqual(["20", "20", "100", "60"]);
    expect(isDisabled(captureBtn)).toBe(false);
    expect(screen.queryByText("Pause on a kill, then draw a box on the video.")).toBeNull();

    fireEvent.click(captureBtn);
    expect(video.pause).toHaveBeenCalled();
    expect(captureBtn.textContent).toBe("Capturing\u2026");
    expect(isDisabled(captureBtn)).toBe(true);
    await settle();
    // Put on the frame that 12.5 s names, the start of which is the moment cut.
    expect(Math.floor(video.currentTime * 30)).toBe(375);
    expect(h.bridge.callsOf("extract_template")).toEqual([
      {
        cmd: "extract_template",
        args: { source: "/ws/_proxy.mp4", time: 12.5, roi: { x: 20, y: 20, w: 100, h: 60 }, out: "/ws/_scancrop.png" },
      },
    ]);
    // The user may move on while the command runs; the captured moment stays.
    video.currentTime = 40;
    await act(async () => h.bridge.answer("extract_template", null));

    const strip = prepareStrip();
    expect(strip.getAttribute("src")).toBe("asset://localhost/%2Fws%2F_scancrop.png?t=1700000000000");
    expect(screen.queryByText("Step 2 of 2")).not.toBeNull();
    expect(screen.getByText("Kill-feed area").querySelector(".calib-step-bubble")?.textContent).toBe("\u2713");
    expect(screen.queryByText("Draw a box around your name to continue.")).not.toBeNull();
    expect(isDisabled(button("Use this name"))).toBe(true);
    expect(isDisabled(button("Redraw"))).toBe(true);

    // Strip display (20,40)-(180,80) on an image half the shown size.
    drag(screen.getByTestId("strip-canvas"), [20, 40], [180, 80]);
    expect(readout("Name template (proxy px)")).toEqual(["30", "40", "80", "20"]);

    fireEvent.click(button("Use this name"));
    expect(isDisabled(button("Saving\u2026"))).toBe(true);
    expect(h.bridge.callsOf("extract_template")[1].args).toEqual({
      source: "/ws/_proxy.mp4",
      time: 12.5,
      roi: { x: 30, y: 40, w: 80, h: 20 },
      out: "/ws/_template.png",
    });
    expect(h.project().templatePath).toBe("");
    await act(async () => h.bridge.answer("extract_template", null));

    expect(h.project().roi).toEqual({ x: 20, y: 20, w: 100, h: 60 });
    expect(h.project().templatePath).toBe("/ws/_template.png");
    expect(isDisabled(button("\u2713 Update name box"))).toBe(false);
    expect(screen.queryByText("\u2713 Name captured \u2014 set options at right, then Scan.")).not.toBeNull();
    expect(screen.getByAltText("Name template").getAttribute("src")).toBe(
      "asset://localhost/%2Fws%2F_template.png?t=1700000000000",
    );
    expect(screen.getByText("Your name").querySelector(".calib-step-bubble")?.textContent).toBe("\u2713");
    expect(screen.getByText("Scan").className).toContain("ready");

    const scanBtn = button(/Scan for kills/);
    expect(scanBtn.textContent).toBe("Scan for kills  \u2192");
    fireEvent.click(scanBtn);
    expect(h.patches[h.patches.length - 1]).toEqual({
      roi: { x: 20, y: 20, w: 100, h: 60 },
      threshold: 0.4,
      scanFps: 4,
      binarize: false,
      edge: true,
      fingerprint: true,
    });
    expect(h.goTo).toHaveBeenCalledWith("scan");
    expect(h.onError).not.toHaveBeenCalled();
  });

  it("draws the area on the overlay scaled to the canvas, dimming around it", async () => {
    const calls: string[] = [];
    const ctx = {
      fillStyle: "",
      strokeStyle: "",
      lineWidth: 1,
      clearRect: (...a: number[]) => calls.push(`clear ${a.join(" ")}`),
      fillRect: (...a: number[]) => calls.push(`fill ${ctx.fillStyle} ${a.join(" ")}`),
      strokeRect: (...a: number[]) => calls.push(`stroke ${ctx.strokeStyle} ${a.join(" ")}`),
    };
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(
      () => ctx as unknown as CanvasRenderingContext2D,
    );
    setup();
    const video = prepareVideo();
    fireEvent.loadedMetadata(video);
    await flush();
    const canvas = screen.getByTestId("area-canvas") as HTMLCanvasElement;
    expect([canvas.width, canvas.height]).toEqual([320, 180]);
    calls.length = 0;
    drag(canvas, [20, 30], [70, 60]);
    expect(calls.slice(-5)).toEqual([
      "clear 0 0 320 180",
      "fill rgba(8,10,15,0.5) 0 0 320 180",
      "clear 10 10 50 30",
      "stroke #22d3ee 11 11 48 28",
      "fill rgba(34,211,238,0.12) 10 10 50 30",
    ]);
  });

  it("draws the name box on the strip overlay in its own colours", async () => {
    const strokes: string[] = [];
    const ctx = {
      fillStyle: "",
      strokeStyle: "",
      lineWidth: 1,
      clearRect: () => undefined,
      fillRect: () => undefined,
      strokeRect: (...a: number[]) => strokes.push(`${ctx.strokeStyle} ${a.join(" ")}`),
    };
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(
      () => ctx as unknown as CanvasRenderingContext2D,
    );
    const h = setup();
    prepareVideo();
    await captureStrip(h);
    const strip = prepareStrip();
    fireEvent.load(strip);
    strokes.length = 0;
    // Image pixels (10,20)+80x20 drawn on a 400x120 canvas are twice as large.
    drag(screen.getByTestId("strip-canvas"), [20, 40], [180, 80]);
    expect(strokes[strokes.length - 1]).toBe("#7c5cff 21 41 158 38");
  });

  it("follows the video's displayed size while the feed area is shown", async () => {
    const observers: { cb: () => void; el: Element | null }[] = [];
    class FakeResizeObserver {
      private readonly entry: { cb: () => void; el: Element | null };
      constructor(cb: () => void) {
        this.entry = { cb, el: null };
        observers.push(this.entry);
      }
      observe(el: Element) {
        this.entry.el = el;
      }
      disconnect() {
        this.entry.el = null;
      }
    }
    vi.stubGlobal("ResizeObserver", FakeResizeObserver);
    try {
      const h = setup();
      const video = prepareVideo();
      // Observers are set up on mount, before the test gave the video a size.
      await flush();
      const resize = () => act(() => observers.filter((o) => o.el === video).forEach((o) => o.cb()));
      const canvas = screen.getByTestId("area-canvas") as HTMLCanvasElement;
      video.getBoundingClientRect = rect(0, 0, 480.4, 270.6);
      resize();
      expect([canvas.width, canvas.height]).toEqual([480, 271]);

      await captureStrip(h);
      expect(observers.some((o) => o.el === video)).toBe(false);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("goes back to the feed area without clearing the name box", async () => {
    const h = setup();
    prepareVideo();
    await captureStrip(h);
    prepareStrip();
    drag(screen.getByTestId("strip-canvas"), [20, 40], [180, 80]);
    fireEvent.click(button("\u2190 Feed area"));
    expect(isShown(screen.getByText("Step 1 of 2"))).toBe(true);
    expect(readout("Scan area (proxy px)")).toEqual(["20", "20", "100", "60"]);
    expect(screen.queryByText("Name template (proxy px)")).toBeNull();
    expect(h.bridge.callsOf("extract_template")).toHaveLength(1);
  });

  it("redraws the paused frame when the feed area comes back from the name step", async () => {
    const h = setup();
    const video = prepareVideo(12.5);
    Object.defineProperty(video, "readyState", { value: 2, configurable: true });
    await captureStrip(h);
    video.currentTime = 12.5;
    fireEvent.click(button("\u2190 Feed area"));
    // A seek within the same frame: the web view paints nothing until one.
    expect(video.currentTime).toBeCloseTo(12.499, 6);
  });

  it.each<[string, (h: Harness) => Promise<void>]>([
    [
      "a new capture",
      async (h) => {
        fireEvent.click(button("\u2190 Feed area"));
        await clickCapture();
        await act(async () => h.bridge.answer("extract_template", null));
      },
    ],
    [
      "loading a profile",
      async () => {
        fireEvent.click(screen.getByTitle("Load this profile (area, name image, fps, sensitivity)"));
      },
    ],
  ])("drops the drawn name box on %s", async (_what, act2) => {
    const h = setup({}, (b) => b.on("list_profiles", () => JSON.stringify([PROFILE])));
    prepareVideo();
    await flush();
    await captureStrip(h);
    prepareStrip();
    drag(screen.getByTestId("strip-canvas"), [20, 40], [180, 80]);
    expect(isDisabled(button("Use this name"))).toBe(false);
    await act2(h);
    expect(isShown(screen.getByText("Step 2 of 2"))).toBe(true);
    expect(isDisabled(button(/Use this name|Update name box/))).toBe(true);
    expect(screen.queryByText("Name template (proxy px)")).toBeNull();
  });

  it("still stores the name cut after the step was left", async () => {
    const h = setup();
    prepareVideo();
    await captureStrip(h);
    prepareStrip();
    drag(screen.getByTestId("strip-canvas"), [20, 40], [180, 80]);
    fireEvent.click(button("Use this name"));
    h.unmount();
    await act(async () => h.bridge.answer("extract_template", null));
    expect(h.patches[h.patches.length - 1]).toEqual({ roi: { x: 20, y: 20, w: 100, h: 60 }, templatePath: "/ws/_template.png" });
  });
});

describe("Calibrate step: boxes and the template", () => {
  const calibrated = { roi: { x: 5, y: 6, w: 70, h: 20 }, templatePath: "/ws/_template.png" };

  it("starts from the project's area, clears it on a click, and then scans with no area", async () => {
    const h = setup(calibrated);
    prepareVideo();
    await flush();
    expect(readout("Scan area (proxy px)")).toEqual(["5", "6", "70", "20"]);
    expect(isDisabled(button(/Capture this frame/))).toBe(false);

    const canvas = screen.getByTestId("area-canvas");
    fireEvent.pointerDown(canvas, { clientX: 50, clientY: 50 });
    fireEvent.pointerUp(canvas, { clientX: 50, clientY: 50 });
    expect(readout("Scan area (proxy px)")).toEqual(["\u2014", "\u2014", "\u2014", "\u2014"]);
    expect(isDisabled(button(/Capture this frame/))).toBe(true);
    // The project keeps its area until the scan is started; the scan is
    // then sent the area as drawn, none, and its step says what is missing.
    expect(h.project().roi).toEqual(calibrated.roi);
    expect(isDisabled(button(/Scan for kills/))).toBe(false);
    fireEvent.click(button(/Scan for kills/));
    expect(h.project().roi).toBeNull();
    expect(h.project().templatePath).toBe(calibrated.templatePath);
    expect(h.goTo).toHaveBeenCalledWith("scan");
  });

  it("scans a newly drawn area in place of the project's", async () => {
    const h = setup(calibrated);
    prepareVideo();
    await flush();
    drag(screen.getByTestId("area-canvas"), [20, 30], [70, 60]);
    fireEvent.click(button(/Scan for kills/));
    expect(h.project().roi).toEqual({ x: 20, y: 20, w: 100, h: 60 });
  });

  it("measures boxes on the proxy's probed frame, not on the size the player shows", async () => {
    const h = setup({}, (b) => b.on("probe_video", () => ({ ...INFO, width: 608, height: 1080 })));
    const video = document.querySelector("video")!;
    Object.defineProperty(video, "videoWidth", { value: 607, configurable: true });
    Object.defineProperty(video, "videoHeight", { value: 1080, configurable: true });
    video.getBoundingClientRect = rect(10, 20, 303.5, 540);
    await flush();
    expect(h.bridge.callsOf("probe_video")).toEqual([{ cmd: "probe_video", args: { video: "/ws/_proxy.mp4" } }]);
    drag(screen.getByTestId("area-canvas"), [10 + 151.75, 30], [600, 70]);
    expect(readout("Scan area (proxy px)")).toEqual(["304", "20", "304", "80"]);
    expect(h.onError).not.toHaveBeenCalled();
  });

  it("falls back to the player's size when the proxy cannot be probed", async () => {
    const h = setup({}, (b) =>
      b.on("probe_video", () => {
        throw "ffprobe failed";
      }),
    );
    prepareVideo();
    await flush();
    drag(screen.getByTestId("area-canvas"), [20, 30], [70, 60]);
    expect(readout("Scan area (proxy px)")).toEqual(["20", "20", "100", "60"]);
    expect(h.onError).not.toHaveBeenCalled();
  });

  it("clamps a box dragged past the frame and keeps the last box when it shrinks below a pixel", async () => {
    setup();
    prepareVideo();
    await flush();
    const canvas = screen.getByTestId("area-canvas");
    fireEvent.pointerDown(canvas, { clientX: 300, clientY: 180 });
    fireEvent.pointerMove(canvas, { clientX: 600, clientY: 400 });
    expect(readout("Scan area (proxy px)")).toEqual(["580", "320", "60", "40"]);
    fireEvent.pointerMove(canvas, { clientX: 300.1, clientY: 180 });
    expect(readout("Scan area (proxy px)")).toEqual(["580", "320", "60", "40"]);
    // After the pointer leaves, moving draws nothing.
    fireEvent.pointerLeave(canvas);
    fireEvent.pointerMove(canvas, { clientX: 100, clientY: 100 });
    expect(readout("Scan area (proxy px)")).toEqual(["580", "320", "60", "40"]);
  });

  it("draws nothing until the video's frame size is known", async () => {
    setup();
    const video = prepareVideo();
    Object.defineProperty(video, "videoWidth", { value: 0 });
    await flush();
    drag(screen.getByTestId("area-canvas"), [20, 30], [70, 60]);
    expect(readout("Scan area (proxy px)")).toEqual(["\u2014", "\u2014", "\u2014", "\u2014"]);
  });

  it("drops the saved name as soon as a new name box is begun", async () => {
    const h = setup(calibrated);
    prepareVideo();
    await captureStrip(h);
    expect(isDisabled(button("\u2713 Update name box"))).toBe(true);
    prepareStrip();
    fireEvent.pointerDown(screen.getByTestId("strip-canvas"), { clientX: 20, clientY: 40 });
    expect(h.project().templatePath).toBe("");
    expect(screen.getByText("Your name").querySelector(".calib-step-bubble")?.textContent).toBe("2");
    expect(isDisabled(button(/Scan for kills/))).toBe(true);
    expect(screen.queryByText("Finish steps 1\u20132 (capture your name) to enable scanning.")).not.toBeNull();
    expect(screen.queryByText("Your name template will appear here.")).not.toBeNull();
  });

  it.each([
    ["an area and a template", calibrated, true],
    ["a template but no area", { templatePath: "/ws/_template.png" }, false],
    ["an area but no template", { roi: calibrated.roi }, false],
  ] as [string, Partial<Project>, boolean][])("with %s the scan is ready: %s", async (_name, over, ready) => {
    setup(over);
    await flush();
    expect(isDisabled(button(/Scan for kills/))).toBe(!ready);
    expect(screen.getByText("Scan").className.includes("ready")).toBe(ready);
    expect(screen.queryByText("Finish steps 1\u20132 (capture your name) to enable scanning.") === null).toBe(ready);
  });

  it("Redraw drops the saved name, and a drawn name box", async () => {
    const h = setup(calibrated);
    prepareVideo();
    await captureStrip(h);
    // A saved name alone is enough to redraw.
    expect(isDisabled(button("Redraw"))).toBe(false);
    fireEvent.click(button("Redraw"));
    expect(h.project().templatePath).toBe("");
    expect(isDisabled(button("Redraw"))).toBe(true);

    prepareStrip();
    drag(screen.getByTestId("strip-canvas"), [20, 40], [180, 80]);
    expect(isDisabled(button("Use this name"))).toBe(false);
    fireEvent.click(button("Redraw"));
    expect(isDisabled(button("Use this name"))).toBe(true);
    expect(isDisabled(button("Redraw"))).toBe(true);
    expect(screen.queryByText("Name template (proxy px)")).toBeNull();
    expect(screen.queryByText("Draw a box around your name to continue.")).not.toBeNull();
  });
});

describe("Calibrate step: failures", () => {
  it("shows a failed capture and stays on the feed area", async () => {
    const h = setup();
    prepareVideo();
    await flush();
    drag(screen.getByTestId("area-canvas"), [20, 30], [70, 60]);
    await clickCapture();
    await act(async () => h.bridge.fail("extract_template", "ffmpeg exited with failure: boom"));
    expect(h.onError).toHaveBeenCalledWith("ffmpeg exited with failure: boom");
    expect(isShown(screen.getByText("Step 1 of 2"))).toBe(true);
    expect(screen.queryByAltText("Captured kill-feed strip")).toBeNull();
    expect(button(/Capture this frame/).textContent).toBe("Capture this frame  \u2192");
    expect(isDisabled(button(/Capture this frame/))).toBe(false);
  });

  // The moment handed on is the start of the frame shown, which ffmpeg reads
  // as that frame; the player is put in the middle of it.
  it.each([
    ["at its very end", 20, 598, 19.933333],
    ["past the last frame's start", 19.99, 598, 19.933333],
    ["well before the end", 12.5, 375, 12.5],
    ["between two frames", 6.25, 187, 6.233333],
  ])("captures the frame shown when the player stands %s", async (_what, position, frame, time) => {
    const h = setup();
    const video = prepareVideo(position);
    Object.defineProperty(video, "duration", { value: 20, configurable: true });
    await flush();
    drag(screen.getByTestId("area-canvas"), [20, 30], [70, 60]);
    await clickCapture();
    expect(Math.floor(video.currentTime * 30)).toBe(frame);
    expect(h.bridge.callsOf("extract_template")[0].args.time).toBe(time);
    await act(async () => h.bridge.answer("extract_template", null));
    // The name is cut at the same moment as the strip.
    prepareStrip();
    drag(screen.getByTestId("strip-canvas"), [20, 40], [180, 80]);
    fireEvent.click(button("Use this name"));
    expect(h.bridge.callsOf("extract_template")[1].args.time).toBe(time);
  });

  // A 60 fps source gives a proxy whose picture runs a frame past the last
  // frame a capture takes (8.067 s; its sound ends at 8 s): the End key of
  // the slider (8.05) would leave the player on a frame no capture takes.
  it.each([
    ["paused", false],
    ["after its end", true],
  ])("puts a player %s that is sent past the last frame a capture takes on that frame, and captures it", async (_what, ended) => {
    const h = setup();
    const video = prepareVideo(3);
    Object.defineProperty(video, "duration", { value: 8.067, configurable: true });
    vi.spyOn(video, "load").mockImplementation(() => undefined);
    await flush();
    if (ended) {
      Object.defineProperty(video, "ended", { value: true, configurable: true });
      fireEvent.ended(video);
    }
    fireEvent.change(screen.getByRole("slider", { name: "Seek" }), { target: { value: "8.05" } });
    if (ended) {
      Object.defineProperty(video, "ended", { value: false, configurable: true });
      fireEvent.loadedMetadata(video);
    }
    await settle();
    expect(video.currentTime).toBeCloseTo(240.5 / 30, 9);
    // The slider rounds that to its step and hands the rounding back (after the End key, as its change).
    fireEvent.change(screen.getByRole("slider", { name: "Seek" }), { target: { value: "8" } });
    await settle();
    expect(video.currentTime).toBeCloseTo(240.5 / 30, 9);
    drag(screen.getByTestId("area-canvas"), [20, 30], [70, 60]);
    await clickCapture();
    expect(Math.floor(video.currentTime * 30)).toBe(240);
    expect(h.bridge.callsOf("extract_template")[0].args.time).toBe(8);
  });

  it("loads the player again at its last frame when it ends, so that later seeks land", async () => {
    setup();
    const video = prepareVideo(20);
    Object.defineProperty(video, "duration", { value: 20, configurable: true });
    const load = vi.spyOn(video, "load").mockImplementation(() => undefined);
    await flush();
    Object.defineProperty(video, "ended", { value: true, configurable: true });
    fireEvent.ended(video);
    expect(load).toHaveBeenCalledTimes(1);
    // A seek asked for while it loads moves the target, and starts no second load.
    fireEvent.change(screen.getByRole("slider", { name: "Seek" }), { target: { value: "7.5" } });
    expect(load).toHaveBeenCalledTimes(1);
    Object.defineProperty(video, "ended", { value: false, configurable: true });
    video.currentTime = 0;
    fireEvent.loadedMetadata(video);
    expect(video.currentTime).toBe(7.5);
    // Loaded again, the player seeks as any other.
    fireEvent.change(screen.getByRole("slider", { name: "Seek" }), { target: { value: "3" } });
    expect(video.currentTime).toBe(3);
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("takes a time update that reports the end while the player says it plays, with no pause or end said, for the end", async () => {
    setup();
    const video = prepareVideo(7);
    Object.defineProperty(video, "duration", { value: 8.067, configurable: true });
    const load = vi.spyOn(video, "load").mockImplementation(() => undefined);
    await flush();
    fireEvent.click(button("\u25b6"));
    Object.defineProperty(video, "ended", { value: true, configurable: true });
    fireEvent.timeUpdate(video);
    fireEvent.timeUpdate(video);
    expect(load).toHaveBeenCalledTimes(1);
    expect(button("\u25b6")).toBeTruthy();
    Object.defineProperty(video, "ended", { value: false, configurable: true });
    fireEvent.loadedMetadata(video);
    expect(video.currentTime).toBeCloseTo(240.5 / 30, 9);
  });

  it("rests in the middle of the last frame it captures after its end when nothing else is asked for", async () => {
    setup();
    const video = prepareVideo(20);
    Object.defineProperty(video, "duration", { value: 20, configurable: true });
    vi.spyOn(video, "load").mockImplementation(() => undefined);
    await flush();
    fireEvent.ended(video);
    fireEvent.loadedMetadata(video);
    expect(video.currentTime).toBeCloseTo(598.5 / 30, 9);
  });

  // Loaded again, the player puts its own first frame (the first it counts
  // since the load) on the screen before or after its seek has begun, and
  // the seek's frame after that, before or after the seek's landing; it
  // comes back in sight with the seek's frame, never with the first one. A
  // target inside the first frame is shown by that frame.
  type Reload = "metadata" | "first frame" | "seek's frame" | "landing";
  it.each<[string, number, Reload[]]>([
    ["its seek lands before its frame is up", 20, ["metadata", "first frame", "landing", "seek's frame"]],
    ["its frame is up before its seek lands", 20, ["metadata", "first frame", "seek's frame", "landing"]],
    ["its first frame is up before it can seek", 20, ["first frame", "metadata", "seek's frame", "landing"]],
    ["it is sent to its first frame", 0.02, ["metadata", "first frame", "landing"]],
  ])("keeps the player out of sight while it is loaded again when %s, until that frame is up", async (_what, to, events) => {
    setup();
    const video = prepareVideo(20);
    Object.defineProperty(video, "duration", { value: 20, configurable: true });
    vi.spyOn(video, "load").mockImplementation(() => undefined);
    await flush();
    expect(video.classList.contains("reloading")).toBe(false);
    player.hold = true;
    Object.defineProperty(video, "ended", { value: true, configurable: true });
    fireEvent.ended(video);
    fireEvent.change(screen.getByRole("slider", { name: "Seek" }), { target: { value: String(to) } });
    await flush();
    expect(video.classList.contains("reloading")).toBe(true);
    Object.defineProperty(video, "ended", { value: false, configurable: true });
    const hidden: boolean[] = [];
    for (const event of events) {
      if (event === "metadata") fireEvent.loadedMetadata(video);
      else if (event === "landing") player.land();
      else player.present(event === "first frame" ? 1 : 2);
      await settle();
      hidden.push(video.classList.contains("reloading"));
    }
    expect(hidden).toEqual(events.map((_e, i) => i < events.length - 1));
  });

  it("captures once the player's seeks have landed and the frame is on the screen", async () => {
    const h = setup();
    const video = prepareVideo(6);
    await flush();
    player.hold = true;
    video.currentTime = 6.14; // a seek under way
    drag(screen.getByTestId("area-canvas"), [20, 30], [70, 60]);
    fireEvent.click(button(/Capture this frame/));
    await settle();
    expect(h.bridge.callsOf("extract_template")).toEqual([]);
    expect(button(/Capturing/)).toBeTruthy();
    // Landed, the player is put in the middle of the frame its time names ...
    player.land();
    await settle();
    expect(video.currentTime).toBeCloseTo(184.5 / 30, 9);
    player.land();
    await settle();
    // ... and the capture waits until that frame is shown.
    expect(h.bridge.callsOf("extract_template")).toEqual([]);
    player.present();
    await settle();
    expect(h.bridge.callsOf("extract_template")[0].args.time).toBe(6.133333);
  });

  it("goes on after a seek that never lands, rather than capturing never", async () => {
    vi.useFakeTimers();
    const h = setup();
    prepareVideo(3);
    await act(async () => vi.advanceTimersByTimeAsync(0));
    player.hold = true;
    drag(screen.getByTestId("area-canvas"), [20, 30], [70, 60]);
    fireEvent.click(button(/Capture this frame/));
    await act(async () => vi.advanceTimersByTimeAsync(1000));
    expect(h.bridge.callsOf("extract_template")).toEqual([]);
    // The pause's own seek, then the capture's, then its frame.
    await act(async () => vi.advanceTimersByTimeAsync(2 * SEEK_WAIT_MS + PRESENT_WAIT_MS));
    expect(h.bridge.callsOf("extract_template")[0].args.time).toBe(3);
  });

  it("right after the player was loaded again at its end, captures the frame it comes to rest on", async () => {
    const h = setup();
    const video = prepareVideo(20);
    Object.defineProperty(video, "duration", { value: 20, configurable: true });
    vi.spyOn(video, "load").mockImplementation(() => undefined);
    await flush();
    Object.defineProperty(video, "ended", { value: true, configurable: true });
    fireEvent.ended(video);
    drag(screen.getByTestId("area-canvas"), [20, 30], [70, 60]);
    await clickCapture();
    // It reports the end and shows the first frame until its new load can seek.
    expect(h.bridge.callsOf("extract_template")).toEqual([]);
    Object.defineProperty(video, "ended", { value: false, configurable: true });
    fireEvent.loadedMetadata(video);
    await settle();
    expect(Math.floor(video.currentTime * 30)).toBe(598);
    expect(h.bridge.callsOf("extract_template")[0].args.time).toBe(19.933333);
  });

  it.each([
    ["inside a frame", 3.71, 111.5 / 30],
    ["on a frame's start", 3.7, 111.5 / 30],
  ])("puts a player paused %s on the frame its time names", async (_what, at, middle) => {
    setup();
    const video = prepareVideo(0);
    await flush();
    fireEvent.click(button("\u25b6"));
    video.currentTime = at;
    await settle();
    fireEvent.click(button("\u275a\u275a"));
    expect(video.currentTime).toBeCloseTo(middle, 9);
  });

  it("leaves a player paused during a seek where the seek lands", async () => {
    setup();
    const video = prepareVideo(0);
    await flush();
    player.hold = true;
    fireEvent.click(button("\u25b6"));
    video.currentTime = 3.71;
    fireEvent.click(button("\u275a\u275a"));
    expect(video.currentTime).toBe(3.71);
  });

  it("shows a failed name cut and sets no template", async () => {
    const h = setup();
    prepareVideo();
    await captureStrip(h);
    prepareStrip();
    drag(screen.getByTestId("strip-canvas"), [20, 40], [180, 80]);
    fireEvent.click(button("Use this name"));
    await act(async () => h.bridge.fail("extract_template", "no such frame"));
    expect(h.onError).toHaveBeenCalledWith("no such frame");
    expect(h.project().templatePath).toBe("");
    expect(h.project().roi).toBeNull();
    expect(isDisabled(button("Use this name"))).toBe(false);
  });

  it("does nothing on capture without a workspace", async () => {
    const h = setup({ workspace: "" });
    prepareVideo();
    await flush();
    drag(screen.getByTestId("area-canvas"), [20, 30], [70, 60]);
    await clickCapture();
    expect(h.bridge.callsOf("extract_template")).toEqual([]);
    expect(h.bridge.callsOf("list_profiles")).toEqual([]);
  });
});

describe("Calibrate step: profiles", () => {
  const listOf = (...names: string[]) => JSON.stringify(names.map((name) => ({ ...PROFILE, name })), null, 2);

  it("lists the workspace's profiles with their rate and sensitivity", async () => {
    const h = setup({}, (b) =>
      b.on("list_profiles", () => JSON.stringify([PROFILE, { ...PROFILE, name: "Plain", binarize: false, threshold: 0.455 }])),
    );
    await flush();
    expect(h.bridge.callsOf("list_profiles")).toEqual([{ cmd: "list_profiles", args: { dir: "/ws" } }]);
    const entries = screen.getAllByTitle("Load this profile (area, name image, fps, sensitivity)");
    expect(entries.map((e) => e.textContent)).toEqual(["Apex6fps \u00b7 0.50 \u00b7 HC", "Plain6fps \u00b7 0.46"]);
    expect(screen.queryByText("Save a calibration below to reuse it later.")).toBeNull();
  });

  it.each([
    ["an answer that does not parse", () => "{oops"],
    [
      "a failed listing",
      () => {
        throw "cannot read";
      },
    ],
  ])("shows the empty help for %s and reports nothing", async (_name, respond) => {
    const h = setup({}, (b) => b.on("list_profiles", respond));
    await flush();
    expect(screen.queryByText("Save a calibration below to reuse it later.")).not.toBeNull();
    expect(h.onError).not.toHaveBeenCalled();
  });

  it("loads a profile's area, name and options, keeping the phase", async () => {
    const { fingerprint: _, ...withoutFingerprint } = { ...PROFILE, edge: true };
    const h = setup({ threshold: 0.4, fingerprint: false }, (b) =>
      b.on("list_profiles", () => JSON.stringify([withoutFingerprint])),
    );
    prepareVideo();
    await flush();
    fireEvent.click(screen.getByTitle("Load this profile (area, name image, fps, sensitivity)"));
    expect(h.patches[h.patches.length - 1]).toEqual({
      roi: { h: 50, w: 200, x: 300, y: 10 },
      templatePath: "/ws/profiles/Apex.png",
      threshold: 0.5,
      scanFps: 6,
      binarize: true,
      edge: true,
      fingerprint: true,
    });
    expect(isShown(screen.getByText("Step 1 of 2"))).toBe(true);
    expect(readout("Scan area (proxy px)")).toEqual(["300", "10", "200", "50"]);
    expect(screen.queryByText("0.500")).not.toBeNull();
    expect(screen.queryByText("6 fps")).not.toBeNull();
    // Both flags set shows as edge.
    expect(button(/Edge \/ outline/).getAttribute("aria-pressed")).toBe("true");
    expect(button("High contrast").getAttribute("aria-pressed")).toBe("false");
    expect((screen.getByRole("checkbox") as HTMLInputElement).checked).toBe(true);
    expect(screen.getByAltText("Name template").getAttribute("src")).toBe(
      "asset://localhost/%2Fws%2Fprofiles%2FApex.png?t=1700000000000",
    );
    expect(isDisabled(button(/Scan for kills/))).toBe(false);
  });

  it("saves under the trimmed name on Enter and empties the field", async () => {
    const h = setup({ roi: { x: 1, y: 2, w: 3, h: 4 }, templatePath: "/ws/_template.png", threshold: 0.45 });
    await flush();
    const field = screen.getByPlaceholderText("Save current as\u2026");
    fireEvent.change(field, { target: { value: "  Apex  " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(h.bridge.callsOf("save_profile")).toEqual([
      {
        cmd: "save_profile",
        args: {
          dir: "/ws",
          name: "Apex",
          json: '{"roi":{"x":1,"y":2,"w":3,"h":4},"threshold":0.45,"scanFps":4,"binarize":false,"edge":true,"fingerprint":true}',
          templateSrc: "/ws/_template.png",
        },
      },
    ]);
    await act(async () => h.bridge.answer("save_profile", listOf("Apex")));
    expect((field as HTMLInputElement).value).toBe("");
    expect(screen.getAllByTitle("Delete profile")).toHaveLength(1);
  });

  it.each([
    ["no template", { roi: { x: 1, y: 2, w: 3, h: 4 }, templatePath: "" }, "Apex", "Capture your name first"],
    ["a blank name", { roi: { x: 1, y: 2, w: 3, h: 4 }, templatePath: "/t.png" }, "   ", "Save this calibration as a profile"],
  ])("cannot save with %s", async (_name, over, typed, tip) => {
    const h = setup(over);
    await flush();
    const field = screen.getByPlaceholderText("Save current as\u2026");
    fireEvent.change(field, { target: { value: typed } });
    const save = button("Save");
    expect(isDisabled(save)).toBe(true);
    expect(save.getAttribute("title")).toBe(tip);
    fireEvent.keyDown(field, { key: "Enter" });
    expect(h.bridge.callsOf("save_profile")).toEqual([]);
  });

  it("shows a failed save and keeps the list and the typed name", async () => {
    const h = setup({ roi: { x: 1, y: 2, w: 3, h: 4 }, templatePath: "/ws/_template.png" }, (b) =>
      b.on("list_profiles", () => listOf("Old")),
    );
    await flush();
    const field = screen.getByPlaceholderText("Save current as\u2026");
    fireEvent.change(field, { target: { value: "New" } });
    fireEvent.click(button("Save"));
    await act(async () => h.bridge.fail("save_profile", "copy template: No such file or directory (os error 2)"));
    expect(h.onError).toHaveBeenCalledWith("copy template: No such file or directory (os error 2)");
    expect(screen.queryByText("Old")).not.toBeNull();
    expect((field as HTMLInputElement).value).toBe("New");
  });

  it("deletes an entry at once and shows the answered list", async () => {
    const h = setup({}, (b) => b.on("list_profiles", () => listOf("A", "B")));
    await flush();
    const rowB = screen.getByText("B").closest(".profile-row") as HTMLElement;
    fireEvent.click(within(rowB).getByTitle("Delete profile"));
    expect(h.bridge.callsOf("delete_profile")).toEqual([{ cmd: "delete_profile", args: { dir: "/ws", name: "B" } }]);
    await act(async () => h.bridge.answer("delete_profile", listOf("A")));
    expect(screen.queryByText("B")).toBeNull();
    expect(screen.queryByText("A")).not.toBeNull();
  });

  it("shows a failed delete and keeps the list", async () => {
    const h = setup({}, (b) => b.on("list_profiles", () => listOf("A")));
    await flush();
    fireEvent.click(screen.getByTitle("Delete profile"));
    await act(async () => h.bridge.fail("delete_profile", "No such file or directory (os error 2)"));
    expect(h.onError).toHaveBeenCalledWith("No such file or directory (os error 2)");
    expect(screen.queryByText("A")).not.toBeNull();
  });
});

describe("Calibrate step: options, transport and leaving", () => {
  it.each([
    ["the candidate floor", () => fireEvent.change(screen.getAllByRole("slider")[1], { target: { value: "0.655" } }), { threshold: 0.655 }, "0.655"],
    ["the frame rate", () => fireEvent.change(screen.getAllByRole("slider")[2], { target: { value: "7" } }), { scanFps: 7 }, "7 fps"],
    ["high contrast", () => fireEvent.click(button("High contrast")), { binarize: true, edge: false }, null],
    ["standard", () => fireEvent.click(button("Standard")), { binarize: false, edge: false }, null],
    ["fingerprinting", () => fireEvent.click(screen.getByRole("checkbox")), { fingerprint: false }, null],
  ] as [string, () => void, Partial<Project>, string | null][])("a change of %s is stored at once", async (_n, act_, want, shown) => {
    const h = setup();
    await flush();
    act_();
    expect(h.patches[h.patches.length - 1]).toEqual(want);
    expect(h.project()).toMatchObject(want);
    if (shown) expect(screen.queryByText(shown)).not.toBeNull();
  });

  it("shows the source's duration until the proxy's own arrives, and follows the video's time", async () => {
    setup();
    const video = prepareVideo();
    await flush();
    expect(screen.queryByText("0:00 / 2:05")).not.toBeNull();
    Object.defineProperty(video, "duration", { value: 130, configurable: true });
    fireEvent.loadedMetadata(video);
    video.currentTime = 65.4;
    fireEvent.timeUpdate(video);
    expect(screen.queryByText("1:05 / 2:10")).not.toBeNull();
    const seek = screen.getByRole("slider", { name: "Seek" });
    expect(seek.getAttribute("max")).toBe("130");
    fireEvent.change(seek, { target: { value: "20" } });
    expect(video.currentTime).toBe(20);
  });

  it("toggles play and pause from the transport button", async () => {
    setup();
    const video = prepareVideo();
    await flush();
    fireEvent.click(button("\u25b6"));
    expect(video.play).toHaveBeenCalled();
    fireEvent.click(button("\u275a\u275a"));
    expect(video.pause).toHaveBeenCalled();
    expect(button("\u25b6")).not.toBeNull();
  });

  it("arriving with focus on no control, the keyboard starts at the player's play button", async () => {
    (document.activeElement as HTMLElement | null)?.blur();
    setup();
    await flush();
    expect(document.activeElement).toBe(button("\u25b6"));
  });

  it("arriving from a control that is still there (a stepper entry), focus stays on it", async () => {
    const stepper = document.body.appendChild(document.createElement("button"));
    stepper.focus();
    setup();
    await flush();
    expect(document.activeElement).toBe(stepper);
    stepper.remove();
  });

  it("names the profile field for assistive technology", async () => {
    setup();
    await flush();
    expect(screen.getByRole("textbox", { name: "Save current as\u2026" })).toBe(document.querySelector(".profile-input"));
  });

  it("keeps this web view's Shift+Tab inside the change-video dialog", async () => {
    setup();
    await flush();
    fireEvent.click(button("Change video\u2026"));
    const dialog = screen.getByRole("dialog");
    expect(document.activeElement).toBe(button("Cancel"));
    // Reported with the key "Unidentified" and the code "Tab".
    const kept = fireEvent.keyDown(document.activeElement!, { key: "Unidentified", code: "Tab", shiftKey: true });
    expect(kept).toBe(false);
    expect(document.activeElement).toBe(within(dialog).getByRole("button", { name: "Change video" }));
  });

  it("asks before changing the video and then goes to Import without clearing anything", async () => {
    const h = setup({ roi: { x: 1, y: 2, w: 3, h: 4 }, templatePath: "/ws/_template.png" });
    await flush();
    fireEvent.click(button("Change video\u2026"));
    expect(screen.getByRole("dialog").textContent).toContain("Change video?");
    fireEvent.click(button("Cancel"));
    expect(screen.queryByRole("dialog")).toBeNull();

    fireEvent.click(button("Change video\u2026"));
    fireEvent.click(screen.getByRole("dialog"));
    expect(screen.queryByRole("dialog")).not.toBeNull();
    fireEvent.click(screen.getByTestId("dialog-overlay"));
    expect(screen.queryByRole("dialog")).toBeNull();

    // Escape closes it too, and the keyboard returns to the link.
    fireEvent.click(button("Change video\u2026"));
    expect(screen.getByRole("dialog").contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(button("Change video\u2026"));
    expect(h.goTo).not.toHaveBeenCalled();

    fireEvent.click(button("Change video\u2026"));
    fireEvent.click(button("Change video"));
    expect(h.goTo).toHaveBeenCalledWith("import");
    expect(h.patches).toEqual([]);
  });
});
