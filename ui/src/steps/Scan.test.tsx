import { act, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it } from "vitest";
import { type KillEvent, type Project, newProject, patchProject } from "../project";
import { type FakeBridge, installFakeBridge } from "../test/fakeBridge";
import { renderStep, settle } from "../test/stepHarness";
import { ScanScreen } from "./Scan";
import { MISSING_CALIBRATION_MESSAGE, detectArgs, expectedFrames, scanPercent, scanPercentLabel } from "./scanLogic";

const EVENT: KillEvent = { t: 1, tEnd: 2, confidence: 0.9, frameHits: 2, x: 0, y: 0, x0: 0, y0: 0 };
const OLD_EVENT: KillEvent = { ...EVENT, t: 99 };
const INFO = { width: 1920, height: 1080, duration: 100, fps: 60, vcodec: "h264", hasAudio: true, vfr: false };

const calibrated = (changes: Partial<Project> = {}) =>
  patchProject(
    patchProject(newProject("/ws"), {
      proxyPath: "/ws/_proxy.mp4",
      videoInfo: INFO,
      roi: { x: 10, y: 20, w: 300, h: 120 },
      templatePath: "/ws/_template.png",
      threshold: 0.45,
      scanFps: 4,
      binarize: true,
      edge: false,
      fingerprint: true,
      events: [OLD_EVENT],
    }),
    changes,
  );

describe("Scan numbers", () => {
  it.each([
    [100, 4, 400],
    [0, 4, 1],
    [0.1, 4, 1],
    [10.125, 4, 41], // 40.5 frames: halves up
    [10.1, 3, 30],
  ])("%s s at %s fps -> %s frames", (duration, fps, total) => {
    expect(expectedFrames(calibrated({ videoInfo: { ...INFO, duration }, scanFps: fps }))).toBe(total);
  });

  it("expects one frame without a probe", () => {
    expect(expectedFrames(calibrated({ videoInfo: null }))).toBe(1);
  });

  it.each([
    [0, 400, "0%"],
    [2, 400, "1%"], // 0.5 %: halves up
    [399, 400, "100%"],
    [450, 400, "100%"],
    [1, 1, "100%"],
  ])("%s of %s frames -> %s", (done, total, label) => {
    expect(scanPercentLabel(scanPercent(done, total))).toBe(label);
  });

  it.each([
    ["no proxy", { proxyPath: "" }],
    ["no area", { roi: null }],
    ["no template", { templatePath: "" }],
  ])("has no arguments with %s", (_what, changes) => {
    expect(detectArgs(calibrated(changes))).toBeNull();
  });
});

describe("ScanScreen", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeBridge();
  });

  it("registers for progress, then scans with the project's calibration, counts frames and opens Review", async () => {
    bridge.holdListens = true;
    const view = renderStep(ScanScreen, "scan", calibrated());
    await settle();
    expect(bridge.calls).toEqual([]);
    await act(async () => bridge.releaseListen());
    await settle();
    expect(bridge.log).toEqual(["listen detect-progress", "invoke detect_kills"]);
    const call = bridge.callsOf("detect_kills")[0];
    expect(JSON.stringify(call.args)).toBe(
      '{"video":"/ws/_proxy.mp4","roi":{"x":10,"y":20,"w":300,"h":120},"template":"/ws/_template.png",' +
        '"opts":{"threshold":0.45,"fps":4,"binarize":true,"edge":false,"fingerprint":true}}',
    );
    expect(screen.getByText("0%")).toBeTruthy();
    act(() => bridge.emit("detect-progress", { frame: 100, t: 25 }));
    expect(document.querySelector(".scan-count")?.textContent).toBe("100 frames scanned");
    expect(screen.getByText("25%")).toBeTruthy();
    act(() => bridge.emit("detect-progress", { t: 26 }));
    expect(document.querySelector(".scan-count")?.textContent).toBe("100 frames scanned");

    bridge.answer("detect_kills", [EVENT]);
    await settle();
    expect(view.state.project.events).toEqual([EVENT]);
    expect(view.state.goTos).toEqual(["review"]);
    expect(bridge.listenerCount("detect-progress")).toBe(0);
    expect(view.state.errors).toEqual([]);
  });

  it("writes the frame count with digit grouping and fills the bar for a video of no length", async () => {
    renderStep(ScanScreen, "scan", calibrated({ videoInfo: { ...INFO, duration: 0 } }));
    await settle();
    act(() => bridge.emit("detect-progress", { frame: 12345, t: 3086.25 }));
    expect(document.querySelector(".scan-count")?.textContent).toBe("12,345 frames scanned");
    expect(screen.getByText("100%")).toBeTruthy();
  });

  it("shows the no-kills view, stores the empty list and offers both ways on", async () => {
    const user = userEvent.setup();
    const view = renderStep(ScanScreen, "scan", calibrated());
    await settle();
    bridge.answer("detect_kills", []);
    await settle();
    expect(view.state.project.events).toEqual([]);
    expect(view.state.goTos).toEqual([]);
    expect(screen.getByRole("heading", { name: "No kills detected" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull();
    await user.click(screen.getByRole("button", { name: "Review anyway" }));
    expect(view.state.goTos).toEqual(["review"]);
    view.enter();
    await settle();
    bridge.answer("detect_kills", []);
    await settle();
    await user.click(screen.getByRole("button", { name: "Back to calibrate" }));
    expect(view.state.goTos).toEqual(["review", "calibrate"]);
  });

  // A scan that cannot go on keeps the progress view with its "Cancel" and
  // its count; only the spinner, which would say work is still running, goes.
  async function expectStoppedView(view: ReturnType<typeof renderStep>, frames: string, percent: string) {
    expect(document.querySelector(".spinner")).toBeNull();
    expect(document.querySelector(".scan-count")?.textContent).toBe(`${frames} frames scanned`);
    expect(document.querySelector(".progress-label")?.textContent).toBe(percent);
    expect(screen.getByText("Cancelling returns you to calibration; the running scan is discarded.")).toBeTruthy();
    expect(screen.queryByText(/failed/i)).toBeNull();
    expect(screen.queryByRole("button", { name: "Back to calibrate" })).toBeNull();
    await userEvent.setup().click(screen.getByRole("button", { name: "Cancel" }));
    expect(view.state.goTos).toEqual(["calibrate"]);
  }

  it.each([
    ["no area", { roi: null }],
    ["no template", { templatePath: "" }],
    ["no proxy", { proxyPath: "" }],
  ])("with %s reports the missing calibration and sends nothing", async (_what, changes) => {
    const view = renderStep(ScanScreen, "scan", calibrated(changes));
    await settle();
    expect(view.state.errors).toEqual([MISSING_CALIBRATION_MESSAGE]);
    expect(bridge.callsOf("detect_kills")).toEqual([]);
    expect(bridge.callsOf("cancel_scan")).toEqual([]);
    await expectStoppedView(view, "0", "0%");
  });

  it("shows a failed scan and keeps the count, the calibration and the events", async () => {
    const view = renderStep(ScanScreen, "scan", calibrated());
    await settle();
    act(() => bridge.emit("detect-progress", { frame: 40, t: 10 }));
    bridge.fail("detect_kills", "ROI 10,20,300,120 is outside the 200x100 video");
    await settle();
    expect(view.state.errors).toEqual(["ROI 10,20,300,120 is outside the 200x100 video"]);
    expect(view.state.project.events).toEqual([OLD_EVENT]);
    expect(view.state.project.roi).toEqual({ x: 10, y: 20, w: 300, h: 120 });
    expect(view.state.project.templatePath).toBe("/ws/_template.png");
    expect(bridge.listenerCount("detect-progress")).toBe(0);
    await expectStoppedView(view, "40", "10%");
  });

  it("keeps the spinner and the count while the scan runs", async () => {
    renderStep(ScanScreen, "scan", calibrated());
    await settle();
    act(() => bridge.emit("detect-progress", { frame: 40, t: 10 }));
    expect(document.querySelector(".spinner")).not.toBeNull();
    expect(document.querySelector(".scan-count")?.textContent).toBe("40 frames scanned");
    expect(document.querySelector(".progress-label")?.textContent).toBe("10%");
  });

  it("Cancel stops the scan once, returns to Calibrate and drops the late answer", async () => {
    const user = userEvent.setup();
    const view = renderStep(ScanScreen, "scan", calibrated());
    await settle();
    await user.click(screen.getByRole("button", { name: "Cancel" }));
    expect(view.state.goTos).toEqual(["calibrate"]);
    expect(bridge.callsOf("cancel_scan")).toEqual([{ cmd: "cancel_scan", args: {} }]);
    expect(bridge.listenerCount("detect-progress")).toBe(0);
    bridge.answer("detect_kills", []);
    await settle();
    expect(view.state.patches).toEqual([]);
    expect(view.state.errors).toEqual([]);
  });

  it("leaving by the stepper cancels, and a failure after leaving is not shown", async () => {
    const view = renderStep(ScanScreen, "scan", calibrated());
    await settle();
    view.leave("review");
    expect(bridge.callsOf("cancel_scan")).toHaveLength(1);
    bridge.fail("detect_kills", "ffmpeg exited with failure: ");
    await settle();
    expect(view.state.errors).toEqual([]);
    expect(view.state.project.events).toEqual([OLD_EVENT]);
  });

  it("does not send the scan when the step was left before the listener was registered", async () => {
    bridge.holdListens = true;
    const view = renderStep(ScanScreen, "scan", calibrated());
    await settle();
    view.leave();
    await act(async () => bridge.releaseListen());
    await settle();
    expect(bridge.log).toEqual(["invoke cancel_scan", "listen detect-progress", "unlisten detect-progress"]);
    expect(view.state.errors).toEqual([]);
  });

  it("starts a fresh scan on every entry; only the current one reaches the project", async () => {
    const user = userEvent.setup();
    const view = renderStep(ScanScreen, "scan", calibrated());
    await settle();
    await user.click(screen.getByRole("button", { name: "Cancel" }));
    view.enter();
    await settle();
    expect(bridge.callsOf("detect_kills")).toHaveLength(2);
    expect(document.querySelector(".scan-count")?.textContent).toBe("0 frames scanned");
    bridge.answer("detect_kills", [OLD_EVENT, OLD_EVENT]); // the cancelled scan, late
    await settle();
    expect(view.state.patches).toEqual([]);
    bridge.answer("detect_kills", [EVENT]);
    await settle();
    expect(view.state.patches).toEqual([{ events: [EVENT] }]);
    expect(view.state.goTos).toEqual(["calibrate", "review"]);
  });
});
