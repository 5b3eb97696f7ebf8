import { act, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it } from "vitest";
import { type KillEvent, type Project, type VideoInfo, newProject, patchProject } from "../project";
import { type FakeBridge, installFakeBridge } from "../test/fakeBridge";
import { renderStep, settle } from "../test/stepHarness";
import { ImportScreen } from "./Import";
import { proxyPercent, proxyProgressLabel, videoKeyChip } from "./importLogic";

const INFO: VideoInfo = { width: 1920, height: 1080, duration: 750, fps: 59.94, vcodec: "h264", hasAudio: true, vfr: true };
const EVENT: KillEvent = { t: 1, tEnd: 2, confidence: 0.9, frameHits: 2, x: 0, y: 0, x0: 0, y0: 0 };

describe("Import texts", () => {
  it.each([
    [INFO, "1920x1080 · 12.5 min · 60fps"],
    [{ ...INFO, duration: 0, fps: 29.97 }, "1920x1080 · 0 s · 30fps"],
    [{ ...INFO, width: 1280, height: 720, duration: 59.5, fps: 0 }, "1280x720 · 60 s · 0fps"],
    [{ ...INFO, fps: 23.5 }, "1920x1080 · 12.5 min · 24fps"],
  ])("key chip %#", (info, text) => {
    expect(videoKeyChip(info)).toBe(text);
  });

  it.each([
    [{ seconds: 0 }, 60, 0],
    [{ seconds: 30 }, 60, 50],
    [{ seconds: 90 }, 60, 100],
    [{}, 60, 0],
    [{ seconds: null }, 60, 0],
    [{ seconds: -0.5 }, 60, 0],
    [null, 60, 0],
    [{ seconds: 1 }, 8, 12.5],
  ])("percent of %j over %s s", (payload, base, percent) => {
    expect(proxyPercent(payload, base)).toBe(percent);
  });

  it.each([
    [0, "", "0%"],
    [0, "libx264", "0% - libx264"],
    [12.5, "h264_nvenc", "13% - h264_nvenc"],
    [99.4, "", "99%"],
    [100, "", "100%"],
  ])("label %s %j", (percent, encoder, text) => {
    expect(proxyProgressLabel(percent, encoder)).toBe(text);
  });
});

describe("ImportScreen", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeBridge();
  });

  const calibrated: Project = patchProject(newProject("/ws"), {
    sourcePath: "/old/first.mp4",
    proxyPath: "/ws/_proxy.mp4",
    videoInfo: INFO,
    roi: { x: 1, y: 2, w: 3, h: 4 },
    templatePath: "/ws/_template.png",
    events: [EVENT],
    threshold: 0.6,
    scanFps: 7,
    binarize: true,
    edge: false,
    fingerprint: false,
    rules: { ...newProject().rules, pre: 2 },
    preset: "shorts-1080x1920",
    encoder: "libx264",
    transition: "crossfade",
    transitionDur: 0.8,
  });

  it("picks a video, clears the old probe and proxy, keeps the calibration and shows the probe", async () => {
    const user = userEvent.setup();
    const view = renderStep(ImportScreen, "import", calibrated);
    expect(screen.getByRole("button", { name: "Choose a different video" })).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "Choose a different video" }));
    expect(bridge.calls).toEqual([
      {
        cmd: "plugin:dialog|open",
        args: {
          filters: [{ name: "Video", extensions: ["mp4", "mkv", "mov", "avi", "webm"] }],
          multiple: false,
          directory: false,
        },
      },
    ]);
    bridge.answer("plugin:dialog|open", "C:\\Videos\\match two.mkv");
    await settle();
    const p = view.state.project;
    expect([p.sourcePath, p.videoInfo, p.proxyPath]).toEqual(["C:\\Videos\\match two.mkv", null, ""]);
    // Another file: its kills are not the old one's, but the calibration
    // (area, template, options, recipe, export settings) carries over.
    expect(p.events).toEqual([]);
    const { sourcePath: _s, videoInfo: _v, proxyPath: _p, events: _e, ...kept } = calibrated;
    expect(p).toMatchObject(kept);
    expect(screen.getByText("Reading video metadata...")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Choose a different video" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByRole("button", { name: "Prepare for editing" })).toBeNull();
    expect(bridge.callsOf("probe_video")).toEqual([{ cmd: "probe_video", args: { video: "C:\\Videos\\match two.mkv" } }]);

    bridge.answer("probe_video", { ...INFO, hasAudio: false });
    await settle();
    expect(view.state.project.videoInfo).toEqual({ ...INFO, hasAudio: false });
    expect(screen.queryByText("Reading video metadata...")).toBeNull();
    const chips = [...document.querySelectorAll(".chip")].map((c) => c.textContent);
    expect(chips).toEqual(["1920x1080 · 12.5 min · 60fps", "h264", "no audio", "VFR"]);
    expect(screen.getByText("match two.mkv").getAttribute("title")).toBe("C:\\Videos\\match two.mkv");
    expect((screen.getByRole("button", { name: "Choose a different video" }) as HTMLButtonElement).disabled).toBe(false);
    expect(screen.getByRole("button", { name: "Prepare for editing" })).toBeTruthy();
    expect(view.state.errors).toEqual([]);
  });

  it.each([
    ["the same file again keeps the kills", "/old/first.mp4", [EVENT]],
    ["another file drops the kills", "/old/second.mp4", []],
    ["a path that differs only in case is another file", "/old/First.mp4", []],
  ])("picking %s; the probe and the proxy are cleared either way", async (_what, picked, events) => {
    const user = userEvent.setup();
    const view = renderStep(ImportScreen, "import", calibrated);
    bridge.on("plugin:dialog|open", () => picked);
    bridge.on("probe_video", () => INFO);
    await user.click(screen.getByRole("button", { name: "Choose a different video" }));
    await settle();
    expect(view.state.patches[0]).toMatchObject({ sourcePath: picked, videoInfo: null, proxyPath: "" });
    const p = view.state.project;
    expect([p.sourcePath, p.proxyPath, p.videoInfo]).toEqual([picked, "", INFO]);
    expect(p.events).toEqual(events);
    expect([p.roi, p.templatePath, p.threshold, p.scanFps, p.binarize, p.edge, p.fingerprint]).toEqual([
      calibrated.roi,
      calibrated.templatePath,
      0.6,
      7,
      true,
      false,
      false,
    ]);
    expect(p.rules).toEqual(calibrated.rules);
  });

  it("after the probe the keyboard goes on at Prepare for editing, unless the user has put it elsewhere", async () => {
    const user = userEvent.setup();
    renderStep(ImportScreen, "import", newProject("/ws"));
    await user.click(screen.getByRole("button", { name: "Open gameplay video" }));
    bridge.answer("plugin:dialog|open", "/v/match.mp4");
    await settle();
    bridge.answer("probe_video", INFO);
    await settle();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Prepare for editing" }));

    // Picked again, while the probe runs the user tabs to a control outside.
    const elsewhere = document.body.appendChild(document.createElement("button"));
    await user.click(screen.getByRole("button", { name: "Choose a different video" }));
    bridge.answer("plugin:dialog|open", "/v/other.mp4");
    await settle();
    elsewhere.focus();
    bridge.answer("probe_video", INFO);
    await settle();
    expect(document.activeElement).toBe(elsewhere);
    elsewhere.remove();
  });

  it.each([
    ["cancelled", (b: FakeBridge) => b.answer("plugin:dialog|open", null), []],
    ["failed", (b: FakeBridge) => b.fail("plugin:dialog|open", "portal unavailable"), ["portal unavailable"]],
  ])("a %s dialog changes nothing", async (_what, finish, errors) => {
    const user = userEvent.setup();
    const view = renderStep(ImportScreen, "import", newProject("/ws"));
    await user.click(screen.getByRole("button", { name: "Open gameplay video" }));
    finish(bridge);
    await settle();
    expect(view.state.patches).toEqual([]);
    expect(view.state.errors).toEqual(errors);
    expect(bridge.callsOf("probe_video")).toEqual([]);
    expect(screen.getByRole("button", { name: "Open gameplay video" })).toBeTruthy();
  });

  it("shows a failed probe and keeps the chosen file without chips", async () => {
    const user = userEvent.setup();
    const view = renderStep(ImportScreen, "import", newProject("/ws"));
    bridge.on("plugin:dialog|open", () => "/v/broken.mp4");
    bridge.on("probe_video", () => {
      throw "ffprobe failed: Invalid data found when processing input";
    });
    await user.click(screen.getByRole("button", { name: "Open gameplay video" }));
    await settle();
    expect(view.state.errors).toEqual(["ffprobe failed: Invalid data found when processing input"]);
    expect(view.state.project.sourcePath).toBe("/v/broken.mp4");
    expect(view.state.project.videoInfo).toBeNull();
    expect(document.querySelectorAll(".chip")).toHaveLength(0);
    expect(screen.queryByRole("button", { name: "Prepare for editing" })).toBeNull();
    expect(screen.getByRole("button", { name: "Choose a different video" })).toBeTruthy();
    expect(screen.queryByText("Reading video metadata...")).toBeNull();
  });

  const ready = (duration = 60) =>
    patchProject(newProject("/ws"), { sourcePath: "/v/match.mp4", videoInfo: { ...INFO, duration } });

  it("registers for progress before building, shows the encoder and moves on to Calibrate", async () => {
    const user = userEvent.setup();
    bridge.holdListens = true;
    const view = renderStep(ImportScreen, "import", ready(60));
    await user.click(screen.getByRole("button", { name: "Prepare for editing" }));
    expect(bridge.callsOf("make_proxy")).toEqual([]);
    const building = screen.getByRole("button", { name: "Preparing proxy..." }) as HTMLButtonElement;
    expect(building.disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Choose a different video" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("0%")).toBeTruthy();

    await act(async () => bridge.releaseListen());
    await settle();
    expect(bridge.log).toEqual(["listen proxy-progress", "invoke make_proxy"]);
    expect(bridge.callsOf("make_proxy")[0].args).toEqual({ source: "/v/match.mp4", out: "/ws/_proxy.mp4", height: 1080 });

    act(() => bridge.emit("proxy-progress", { encoder: "libx264", seconds: 0 }));
    expect(screen.getByText("0% - libx264")).toBeTruthy();
    act(() => bridge.emit("proxy-progress", { encoder: "", seconds: 30 }));
    expect(screen.getByText("50% - libx264")).toBeTruthy();
    expect((document.querySelector(".progress-bar") as HTMLElement).style.width).toBe("50%");

    bridge.answer("make_proxy", null);
    await settle();
    expect(view.state.project.proxyPath).toBe("/ws/_proxy.mp4");
    expect(view.state.goTos).toEqual(["calibrate"]);
    // The encoder that made the proxy, as last reported, goes to the shell.
    expect(view.state.proxiesMade).toEqual(["libx264"]);
    expect(bridge.listenerCount("proxy-progress")).toBe(0);
    expect(bridge.callsOf("cancel_proxy")).toEqual([]);
    expect(view.state.errors).toEqual([]);
  });

  it("measures a video of no length against one second", async () => {
    const user = userEvent.setup();
    renderStep(ImportScreen, "import", ready(0));
    expect(document.querySelector(".chip-key")?.textContent).toBe("1920x1080 · 0 s · 60fps");
    await user.click(screen.getByRole("button", { name: "Prepare for editing" }));
    await settle();
    // Against one second: the first payload is 0 %, never NaN %, and a quarter second is 25 %.
    act(() => bridge.emit("proxy-progress", { encoder: "h264_nvenc", seconds: 0 }));
    expect(screen.getByText("0% - h264_nvenc")).toBeTruthy();
    act(() => bridge.emit("proxy-progress", { encoder: "h264_nvenc", seconds: 0.25 }));
    expect(screen.getByText("25% - h264_nvenc")).toBeTruthy();
    expect((document.querySelector(".progress-bar") as HTMLElement).style.width).toBe("25%");
    act(() => bridge.emit("proxy-progress", { encoder: "h264_nvenc", seconds: 1 }));
    expect(screen.getByText("100% - h264_nvenc")).toBeTruthy();
  });

  it("shows a failed build, leaves the proxy unset and lets the user try again", async () => {
    const user = userEvent.setup();
    const view = renderStep(ImportScreen, "import", ready());
    await user.click(screen.getByRole("button", { name: "Prepare for editing" }));
    await settle();
    bridge.fail("make_proxy", "ffmpeg proxy failed: Conversion failed!");
    await settle();
    expect(view.state.errors).toEqual(["ffmpeg proxy failed: Conversion failed!"]);
    expect(view.state.project.proxyPath).toBe("");
    expect(view.state.proxiesMade).toEqual([]);
    expect(view.state.goTos).toEqual([]);
    expect(bridge.listenerCount("proxy-progress")).toBe(0);
    const again = screen.getByRole("button", { name: "Prepare for editing" }) as HTMLButtonElement;
    expect(again.disabled).toBe(false);
    expect(document.querySelector(".progress")).toBeNull();
  });

  it("leaving during a build cancels it once and never shows the cancellation", async () => {
    const user = userEvent.setup();
    const view = renderStep(ImportScreen, "import", ready());
    await user.click(screen.getByRole("button", { name: "Prepare for editing" }));
    await settle();
    view.leave("calibrate");
    expect(bridge.callsOf("cancel_proxy")).toEqual([{ cmd: "cancel_proxy", args: {} }]);
    bridge.fail("make_proxy", "proxy cancelled");
    await settle();
    expect(view.state.errors).toEqual([]);
    expect(view.state.project.proxyPath).toBe("");
    expect(bridge.listenerCount("proxy-progress")).toBe(0);
    expect(bridge.callsOf("cancel_proxy")).toHaveLength(1);
  });

  it("keeps the working proxy of a re-proxy that is left or fails: the project still names it", async () => {
    const user = userEvent.setup();
    const withProxy = patchProject(ready(), { proxyPath: "/ws/_proxy.mp4", roi: { x: 1, y: 2, w: 3, h: 4 } });
    const view = renderStep(ImportScreen, "import", withProxy);
    await user.click(screen.getByRole("button", { name: "Prepare for editing" }));
    await settle();
    view.leave("review");
    bridge.fail("make_proxy", "proxy cancelled");
    await settle();
    expect(view.state.project.proxyPath).toBe("/ws/_proxy.mp4");
    expect(view.state.project.roi).toEqual({ x: 1, y: 2, w: 3, h: 4 });
    // Nothing but the build and its cancel reached the native side.
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["make_proxy", "cancel_proxy"]);

    view.enter();
    await user.click(screen.getByRole("button", { name: "Prepare for editing" }));
    await settle();
    bridge.fail("make_proxy", "ffmpeg proxy failed: No space left on device");
    await settle();
    expect(view.state.project.proxyPath).toBe("/ws/_proxy.mp4");
  });

  it("does not send the build when the step was left before the listener was registered", async () => {
    const user = userEvent.setup();
    bridge.holdListens = true;
    const view = renderStep(ImportScreen, "import", ready());
    await user.click(screen.getByRole("button", { name: "Prepare for editing" }));
    view.leave();
    await act(async () => bridge.releaseListen());
    await settle();
    expect(bridge.callsOf("make_proxy")).toEqual([]);
    expect(bridge.callsOf("cancel_proxy")).toHaveLength(1);
    expect(bridge.log).toEqual(["invoke cancel_proxy", "listen proxy-progress", "unlisten proxy-progress"]);
  });

  it("drops a build answer that arrives after the step was left", async () => {
    const user = userEvent.setup();
    const view = renderStep(ImportScreen, "import", ready());
    await user.click(screen.getByRole("button", { name: "Prepare for editing" }));
    await settle();
    view.leave();
    bridge.answer("make_proxy", null);
    await settle();
    expect(view.state.project.proxyPath).toBe("");
    expect(view.state.goTos).toEqual([]);
  });

  it("drops a probe answer that arrives after the step was left", async () => {
    const user = userEvent.setup();
    bridge.on("plugin:dialog|open", () => "/v/a.mp4");
    const view = renderStep(ImportScreen, "import", newProject("/ws"));
    await user.click(screen.getByRole("button", { name: "Open gameplay video" }));
    await settle();
    view.leave();
    bridge.answer("probe_video", INFO);
    await settle();
    expect(view.state.project.videoInfo).toBeNull();
    expect(view.state.errors).toEqual([]);
  });

  it("does nothing on Prepare without a workspace", async () => {
    const user = userEvent.setup();
    renderStep(ImportScreen, "import", patchProject(ready(), { workspace: "" }));
    await user.click(screen.getByRole("button", { name: "Prepare for editing" }));
    await settle();
    expect(bridge.calls).toEqual([]);
    expect(screen.getByRole("button", { name: "Prepare for editing" })).toBeTruthy();
  });

  it("starts afresh on re-entry: the chips again, no build running", async () => {
    const user = userEvent.setup();
    const view = renderStep(ImportScreen, "import", ready());
    await user.click(screen.getByRole("button", { name: "Prepare for editing" }));
    await settle();
    view.leave();
    view.enter();
    expect(screen.getByRole("button", { name: "Prepare for editing" })).toBeTruthy();
    expect(document.querySelector(".progress")).toBeNull();
    expect(document.querySelector(".chip-key")?.textContent).toBe("1920x1080 · 1.0 min · 60fps");
    // Progress of the cancelled build shows nowhere.
    act(() => bridge.emit("proxy-progress", { encoder: "x", seconds: 30 }));
    expect(document.querySelector(".progress")).toBeNull();
  });
});
