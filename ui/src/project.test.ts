import { describe, expect, it } from "vitest";
import {
  type KillEvent,
  type Project,
  RECIPE_DEFAULTS,
  newProject,
  patchProject,
  projectToJson,
  resumePathsToCheck,
  rulesWithDefaults,
  shouldSaveProject,
  stepLockMessage,
  workspaceFile,
  WORK_FILES,
} from "./project";

const EVENT: KillEvent = { t: 12.5, tEnd: 13, confidence: 0.8123, frameHits: 3, x: 4, y: 5, x0: 4, y0: 5 };

const KEY_ORDER = [
  "workspace",
  "sourcePath",
  "proxyPath",
  "videoInfo",
  "roi",
  "templatePath",
  "threshold",
  "scanFps",
  "binarize",
  "edge",
  "fingerprint",
  "events",
  "rules",
  "preset",
  "encoder",
  "transition",
  "transitionDur",
];

describe("newProject", () => {
  it("holds every key in the stored order with its default", () => {
    const p = newProject("/ws");
    expect(Object.keys(p)).toEqual(KEY_ORDER);
    expect(projectToJson(p)).toBe(
      '{"workspace":"/ws","sourcePath":"","proxyPath":"","videoInfo":null,"roi":null,"templatePath":"",' +
        '"threshold":0.4,"scanFps":4,"binarize":false,"edge":true,"fingerprint":true,"events":[],' +
        '"rules":{"pre":6,"post":3,"mergeGap":4,"minClip":2,"absorbGap":1.5,"densityWindow":10,"aggressiveness":25,"confGate":0.55},' +
        '"preset":"youtube-1080p","encoder":"h264_nvenc","transition":"none","transitionDur":0.4}',
    );
    expect(newProject().workspace).toBe("");
  });

  it("gives each project its own recipe settings", () => {
    const a = newProject();
    a.rules.pre = 99;
    expect(newProject().rules.pre).toBe(6);
    expect(RECIPE_DEFAULTS.pre).toBe(6);
  });
});

describe("patchProject", () => {
  it("merges shallowly, keeps key places and appends unknown keys", () => {
    const base = newProject("/ws");
    const next = patchProject(base, {
      roi: { x: 1, y: 2, w: 3, h: 4 },
      threshold: 0.5,
      ...({ extra: 7 } as Partial<Project>),
    });
    expect(Object.keys(next)).toEqual([...KEY_ORDER, "extra"]);
    expect(next.roi).toEqual({ x: 1, y: 2, w: 3, h: 4 });
    expect(next.threshold).toBe(0.5);
    expect(base.threshold).toBe(0.4); // the old value is untouched
  });

  it("replaces a nested record whole", () => {
    const next = patchProject(newProject(), { rules: { ...RECIPE_DEFAULTS, pre: 1 } });
    const again = patchProject(next, { rules: { pre: 2 } as Project["rules"] });
    expect(again.rules).toEqual({ pre: 2 });
  });
});

describe("projectToJson", () => {
  it("writes compact text in the record's key order, nested records as received", () => {
    const resumed = JSON.parse(
      '{"sourcePath":"/v.mp4","workspace":"/ws","roi":{"w":10,"h":20,"x":1,"y":2},"events":[],"mystery":true}',
    );
    expect(projectToJson(resumed)).toBe(
      '{"sourcePath":"/v.mp4","workspace":"/ws","roi":{"w":10,"h":20,"x":1,"y":2},"events":[],"mystery":true}',
    );
  });

  it("writes numbers in their shortest exact form and reads back the same record", () => {
    const p = patchProject(newProject("C:\\ws"), { threshold: 0.1 + 0.2, events: [EVENT], transitionDur: 1e-3 });
    const text = projectToJson(p);
    expect(text).toContain('"threshold":0.30000000000000004');
    expect(text).toContain('"transitionDur":0.001');
    expect(text).toContain('"workspace":"C:\\\\ws"');
    expect(text).not.toMatch(/\s/);
    expect(JSON.parse(text)).toEqual(p);
  });
});

describe("shouldSaveProject", () => {
  it.each([
    ["events and a workspace", { workspace: "/ws", events: [EVENT] }, true],
    ["no events", { workspace: "/ws", events: [] }, false],
    ["no workspace yet", { workspace: "", events: [EVENT] }, false],
    ["events that are not a list", { workspace: "/ws", events: "x" as unknown as KillEvent[] }, false],
  ])("%s -> %s", (_what, changes, save) => {
    expect(shouldSaveProject(patchProject(newProject(), changes))).toBe(save);
  });
});

describe("resumePathsToCheck", () => {
  const stored = { proxyPath: "/ws/_proxy.mp4", templatePath: "/ws/_template.png", events: [EVENT] };
  it.each([
    ["a complete record", stored, { proxyPath: "/ws/_proxy.mp4", templatePath: "/ws/_template.png" }],
    ["no events", { ...stored, events: [] }, null],
    ["events missing", { proxyPath: "/p", templatePath: "/t" }, null],
    ["events not a list", { ...stored, events: { length: 2 } }, null],
    ["empty proxy", { ...stored, proxyPath: "" }, null],
    ["empty template", { ...stored, templatePath: "" }, null],
    ["template not text", { ...stored, templatePath: 5 }, null],
    ["without a source (not checked)", { ...stored, sourcePath: "" }, { proxyPath: "/ws/_proxy.mp4", templatePath: "/ws/_template.png" }],
    ["a list", [stored], null],
    ["null", null, null],
    ["a number", 3, null],
  ])("%s", (_what, record, paths) => {
    expect(resumePathsToCheck(record)).toEqual(paths);
  });
});

describe("stepLockMessage", () => {
  const info = { width: 1920, height: 1080, duration: 60, fps: 60, vcodec: "h264", hasAudio: true, vfr: false };
  const roi = { x: 0, y: 0, w: 10, h: 10 };
  const CAL = "Import a video first, then calibration will be available.";
  const SCAN = "Capture the kill-feed area and your name before scanning.";
  const REV = "Run a scan first, then Review & Export will be available.";
  it.each([
    ["import", {}, null],
    ["calibrate", {}, CAL],
    ["calibrate", { proxyPath: "/p" }, CAL],
    ["calibrate", { videoInfo: info }, CAL],
    ["calibrate", { proxyPath: "/p", videoInfo: info }, null],
    ["scan", { proxyPath: "/p", roi }, SCAN],
    ["scan", { proxyPath: "/p", templatePath: "/t" }, SCAN],
    ["scan", { roi, templatePath: "/t" }, SCAN],
    ["scan", { proxyPath: "/p", roi, templatePath: "/t" }, null],
    ["review", {}, REV],
    ["review", { events: [EVENT] }, null],
  ] as const)("%s with %j", (step, changes, message) => {
    expect(stepLockMessage(step, patchProject(newProject("/ws"), changes as Partial<Project>))).toBe(message);
  });
});

describe("working files", () => {
  it.each([
    ["/home/u/.vls", WORK_FILES.proxy, "/home/u/.vls/_proxy.mp4"],
    ["C:\\Users\\u\\ws", WORK_FILES.template, "C:\\Users\\u\\ws/_template.png"],
    ["/ws", WORK_FILES.scanCrop, "/ws/_scancrop.png"],
    ["/ws", WORK_FILES.segments, "/ws/_segs"],
    ["/ws", WORK_FILES.montage, "/ws/montage.mp4"],
  ])("%s + %s", (ws, name, path) => {
    expect(workspaceFile(ws, name)).toBe(path);
  });
});

describe("rulesWithDefaults", () => {
  it.each([
    ["nothing stored", undefined, { ...RECIPE_DEFAULTS }],
    ["not a record", "fast", { ...RECIPE_DEFAULTS }],
    ["some keys", { pre: 1, post: 2 }, { ...RECIPE_DEFAULTS, pre: 1, post: 2 }],
    ["wrong types", { pre: "1", post: null, minClip: Number.NaN }, { ...RECIPE_DEFAULTS }],
    ["unknown keys are dropped", { pre: 1, bogus: 9 }, { ...RECIPE_DEFAULTS, pre: 1 }],
  ])("%s", (_what, rules, expected) => {
    const out = rulesWithDefaults(rules);
    expect(out).toEqual(expected);
    expect(Object.keys(out)).toEqual(Object.keys(RECIPE_DEFAULTS));
  });
});
