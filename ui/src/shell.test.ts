import { beforeEach, describe, expect, it, vi } from "vitest";
import { invoke } from "./bridge";
import { type KillEvent, type Project, newProject, patchProject, projectToJson } from "./project";
import {
  UNREADABLE_PROJECT_MESSAGE,
  resumeText,
  runStartup,
  saveInBackground,
  stepClick,
  stepperEntries,
} from "./shell";
import { type FakeBridge, installFakeBridge } from "./test/fakeBridge";

const EVENT: KillEvent = { t: 1, tEnd: 2, confidence: 0.9, frameHits: 2, x: 0, y: 0, x0: 0, y0: 0 };
const STORED =
  '{"workspace":"/old-ws","events":[{"t":1,"tEnd":2,"confidence":0.9,"frameHits":2,"x":0,"y":0,"x0":0,"y0":0}],' +
  '"proxyPath":"/ws/_proxy.mp4","templatePath":"/ws/_template.png","sourcePath":"/gone.mp4"}';

const flush = () => new Promise((r) => setTimeout(r, 0));

function hooks() {
  return { patch: vi.fn(), offerResume: vi.fn(), onError: vi.fn() };
}

describe("runStartup", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeBridge();
  });

  it("prepares the workspace, loads the project and checks both files at once before offering it", async () => {
    const h = hooks();
    const done = runStartup(invoke, h);
    await flush();
    expect(bridge.calls).toEqual([{ cmd: "prepare_workspace", args: {} }]);
    bridge.answer("prepare_workspace", "/ws");
    await flush();
    expect(h.patch).toHaveBeenCalledWith({ workspace: "/ws" });
    expect(bridge.callsOf("load_project")).toEqual([{ cmd: "load_project", args: { dir: "/ws" } }]);
    bridge.answer("load_project", STORED);
    await flush();
    // Both checks are under way before either answers.
    expect(bridge.callsOf("path_exists").map((c) => c.args)).toEqual([
      { path: "/ws/_proxy.mp4" },
      { path: "/ws/_template.png" },
    ]);
    bridge.answer("path_exists", true);
    await flush();
    expect(h.offerResume).not.toHaveBeenCalled();
    bridge.answer("path_exists", true);
    await done;
    expect(h.offerResume).toHaveBeenCalledTimes(1);
    const candidate = h.offerResume.mock.calls[0][0] as Project;
    // The stored keys first, in their order, with the stored workspace; the missing ones after them.
    const json = projectToJson(candidate);
    expect(json.startsWith(STORED.slice(0, -1) + ",")).toBe(true);
    expect(candidate).toEqual({ ...newProject("/ws"), ...JSON.parse(STORED) });
    expect(h.onError).not.toHaveBeenCalled();
  });

  type Setup = (b: FakeBridge) => void;
  const answers =
    (load: unknown, proxy: unknown = true, template: unknown = true): Setup =>
    (b) => {
      b.on("prepare_workspace", () => "/ws");
      b.on("load_project", () => load);
      b.on("path_exists", (a) => (a.path === "/ws/_proxy.mp4" ? proxy : template));
    };

  it.each<[string, Setup, { offer: boolean; error: string | null; checks: number; patched: boolean }]>([
    ["no project.json", answers(null), { offer: false, error: null, checks: 0, patched: true }],
    ["an empty project.json", answers(""), { offer: false, error: null, checks: 0, patched: true }],
    ["the proxy is gone", answers(STORED, false, true), { offer: false, error: null, checks: 2, patched: true }],
    ["the template is gone", answers(STORED, true, false), { offer: false, error: null, checks: 2, patched: true }],
    ["a non-boolean answer", answers(STORED, "yes", true), { offer: false, error: null, checks: 2, patched: true }],
    [
      "a record without events",
      answers('{"events":[],"proxyPath":"/p","templatePath":"/t"}'),
      { offer: false, error: null, checks: 0, patched: true },
    ],
    ["text that is not JSON", answers("{oops"), { offer: false, error: UNREADABLE_PROJECT_MESSAGE, checks: 0, patched: true }],
    [
      "prepare_workspace fails",
      (b) => b.on("prepare_workspace", () => {
        throw "cannot create workspace";
      }),
      { offer: false, error: "cannot create workspace", checks: 0, patched: false },
    ],
    [
      "load_project fails",
      (b) => {
        b.on("prepare_workspace", () => "/ws");
        b.on("load_project", () => {
          throw "read failed";
        });
      },
      { offer: false, error: "read failed", checks: 0, patched: true },
    ],
    [
      "a path check fails",
      (b) => {
        answers(STORED)(b);
        b.on("path_exists", () => {
          throw new Error("denied");
        });
      },
      { offer: false, error: "denied", checks: 2, patched: true },
    ],
  ])("%s", async (_what, setup, expected) => {
    setup(bridge);
    const h = hooks();
    await runStartup(invoke, h);
    expect(h.offerResume).toHaveBeenCalledTimes(expected.offer ? 1 : 0);
    expect(bridge.callsOf("path_exists")).toHaveLength(expected.checks);
    if (expected.patched) expect(h.patch).toHaveBeenCalledWith({ workspace: "/ws" });
    else expect(h.patch).not.toHaveBeenCalled();
    if (expected.error === null) expect(h.onError).not.toHaveBeenCalled();
    else expect(h.onError.mock.calls.map(([e]) => (e instanceof Error ? e.message : e))).toEqual([expected.error]);
  });
});

describe("saveInBackground", () => {
  it("sends the compact record for a project with events and a workspace", () => {
    const bridge = installFakeBridge();
    const p = patchProject(newProject("/ws"), { events: [EVENT] });
    saveInBackground(invoke, p);
    expect(bridge.calls).toEqual([{ cmd: "save_project", args: { dir: "/ws", json: projectToJson(p) } }]);
  });

  it.each([
    ["no events", patchProject(newProject("/ws"), {})],
    ["no workspace", patchProject(newProject(""), { events: [EVENT] })],
  ])("writes nothing with %s", (_what, p) => {
    const bridge = installFakeBridge();
    saveInBackground(invoke, p);
    expect(bridge.calls).toEqual([]);
  });

  it("ignores a failed save and a missing bridge without an unhandled rejection", async () => {
    const bridge = installFakeBridge().on("save_project", () => {
      throw "disk full";
    });
    const p = patchProject(newProject("/ws"), { events: [EVENT] });
    saveInBackground(invoke, p);
    delete window.__VLS_BRIDGE__;
    saveInBackground(invoke, p);
    await flush();
    expect(bridge.callsOf("save_project")).toHaveLength(1);
  });
});

describe("stepper", () => {
  const info = { width: 1, height: 1, duration: 1, fps: 1, vcodec: "h264", hasAudio: false, vfr: false };
  const calibrated = patchProject(newProject("/ws"), {
    proxyPath: "/p",
    videoInfo: info,
    roi: { x: 0, y: 0, w: 1, h: 1 },
    templatePath: "/t",
  });

  it("marks done by position, active by current step and locked only off the current step", () => {
    const entries = stepperEntries("review", newProject("/ws"));
    expect(entries.map((e) => [e.id, e.bubble, e.active, e.done, e.locked, e.tooltip])).toEqual([
      ["import", "✓", false, true, false, "Go to Import"],
      ["calibrate", "✓", false, true, true, "Import a video first, then calibration will be available."],
      ["scan", "✓", false, true, true, "Capture the kill-feed area and your name before scanning."],
      // The current step is never shown locked, yet keeps its lock message as tooltip.
      ["review", "4", true, false, false, "Run a scan first, then Review & Export will be available."],
    ]);
  });

  it("numbers the steps from the current one on", () => {
    const entries = stepperEntries("calibrate", calibrated);
    expect(entries.map((e) => [e.bubble, e.active, e.done, e.locked, e.tooltip])).toEqual([
      ["✓", false, true, false, "Go to Import"],
      ["2", true, false, false, "Go to Calibrate"],
      ["3", false, false, false, "Go to Scan"],
      ["4", false, false, true, "Run a scan first, then Review & Export will be available."],
    ]);
  });

  it.each([
    ["review", "review", newProject(), { kind: "stay" }],
    ["import", "import", newProject(), { kind: "stay" }],
    ["review", "import", newProject(), { kind: "refuse", message: "Run a scan first, then Review & Export will be available." }],
    ["scan", "import", calibrated, { kind: "enter" }],
    ["import", "scan", newProject(), { kind: "enter" }],
    ["calibrate", "review", newProject(), { kind: "refuse", message: "Import a video first, then calibration will be available." }],
  ] as const)("click on %s while on %s", (target, current, project, action) => {
    expect(stepClick(target, current, project)).toEqual(action);
  });
});

describe("resumeText", () => {
  it.each([
    [1, "Resume last session — 1 kills detected."],
    [2, "Resume last session — 2 kills detected."],
    [1234, "Resume last session — 1234 kills detected."],
  ])("%s events", (count, text) => {
    const events = Array.from({ length: count }, () => EVENT);
    expect(resumeText(patchProject(newProject("/ws"), { events }))).toBe(text);
  });
});
