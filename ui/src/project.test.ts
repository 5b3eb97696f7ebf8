import { describe, expect, it } from "vitest";
import {
  type KillEvent,
  type Project,
  RECIPE_DEFAULTS,
  defaultExportEncoder,
  newProject,
  normaliseProject,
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
        '"preset":"youtube-1080p","encoder":"libx264","transition":"none","transitionDur":0.4}',
    );
    expect(newProject().workspace).toBe("");
  });

  it.each([
    ["no proxy made yet", null, "libx264"],
    ["a proxy made with the NVIDIA encoder", "h264_nvenc", "h264_nvenc"],
    // The export's only GPU encoder is NVIDIA's; another hardware encoder says nothing about it.
    ["a proxy made with Quick Sync", "h264_qsv", "libx264"],
    ["a proxy made in software", "libx264", "libx264"],
  ])("starts the export encoder from the proxy's: %s", (_what, proxyEncoder, encoder) => {
    expect(defaultExportEncoder(proxyEncoder)).toBe(encoder);
    expect(newProject("/ws", proxyEncoder).encoder).toBe(encoder);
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
    ["a list", [1, 2], { ...RECIPE_DEFAULTS }],
    ["some keys", { pre: 1, post: 2 }, { ...RECIPE_DEFAULTS, pre: 1, post: 2 }],
    ["wrong types", { pre: "1", post: null, minClip: Number.NaN }, { ...RECIPE_DEFAULTS }],
    ["unknown keys are dropped", { pre: 1, bogus: 9 }, { ...RECIPE_DEFAULTS, pre: 1 }],
    ["the ends of the slider ranges", { pre: 0, post: 15, minClip: 0.5, aggressiveness: 100 }, { ...RECIPE_DEFAULTS, pre: 0, post: 15, minClip: 0.5, aggressiveness: 100 }],
    ["outside the slider ranges", { pre: -1, post: 15.5, minClip: 0.4, aggressiveness: 101 }, { ...RECIPE_DEFAULTS }],
    ["keys without a slider take any finite number", { mergeGap: 0, absorbGap: 7, confGate: Infinity }, { ...RECIPE_DEFAULTS, mergeGap: 0, absorbGap: 7 }],
  ])("%s", (_what, rules, expected) => {
    const out = rulesWithDefaults(rules);
    expect(out).toEqual(expected);
    expect(Object.keys(out)).toEqual(Object.keys(RECIPE_DEFAULTS));
  });
});

describe("normaliseProject", () => {
  const fresh = newProject("/prepared");
  const INFO = { width: 1920, height: 1080, duration: 600, fps: 60, vcodec: "h264", hasAudio: true, vfr: false };
  const read = (record: Record<string, unknown>) => normaliseProject(record, fresh)!;

  it("keeps a complete record as it is", () => {
    const stored = patchProject(newProject("/ws", "h264_nvenc"), {
      sourcePath: "/v.mp4",
      videoInfo: INFO,
      roi: { x: 1, y: 2, w: 3, h: 4 },
      events: [EVENT],
      threshold: 0.55,
      transition: "fade",
    });
    const out = read(JSON.parse(projectToJson(stored)));
    expect(projectToJson(out)).toBe(projectToJson(stored));
  });

  it("keeps the file's keys in their order, unknown ones too, and appends the missing ones", () => {
    const out = read({ events: [EVENT], note: "kept", workspace: "/stored-ws" });
    expect(Object.keys(out)).toEqual(["events", "note", "workspace", ...KEY_ORDER.filter((k) => k !== "events" && k !== "workspace")]);
    expect(out.workspace).toBe("/stored-ws");
    expect((out as unknown as Record<string, unknown>).note).toBe("kept");
    expect(out.sourcePath).toBe("");
    expect(out.rules).toEqual(RECIPE_DEFAULTS);
  });

  it.each<[string, Record<string, unknown>, Partial<Project>]>([
    ["a missing source reads as empty", {}, { sourcePath: "", proxyPath: "", templatePath: "" }],
    ["texts of another type read as empty", { sourcePath: 7, proxyPath: null, templatePath: ["/t"] }, { sourcePath: "", proxyPath: "", templatePath: "" }],
    ["a missing or mistyped workspace is the prepared one", { workspace: 3 }, { workspace: "/prepared" }],
    ["a stored lead-out text takes the default", { rules: { post: "5", pre: 2 } }, { rules: { ...RECIPE_DEFAULTS, pre: 2 } }],
    ["null rules take the defaults", { rules: null }, { rules: { ...RECIPE_DEFAULTS } }],
    ["a threshold text takes the default", { threshold: "0.5" }, { threshold: 0.4 }],
    ["a threshold outside its slider takes the default", { threshold: 0.9 }, { threshold: 0.4 }],
    ["a threshold at its slider's end is kept", { threshold: 0.75 }, { threshold: 0.75 }],
    ["a scan rate outside its slider takes the default", { scanFps: 30 }, { scanFps: 4 }],
    ["a transition length outside its slider takes the default", { transitionDur: 0 }, { transitionDur: 0.4 }],
    ["flags of another type take their defaults", { binarize: "yes", edge: 0, fingerprint: null }, { binarize: false, edge: true, fingerprint: true }],
    ["unknown choices take their defaults", { preset: "4k", encoder: "nvenc", transition: "wipe" }, { preset: "youtube-1080p", encoder: "libx264", transition: "none" }],
    ["known choices are kept", { preset: "shorts-1080x1920", encoder: "h264_nvenc", transition: "crossfade" }, { preset: "shorts-1080x1920", encoder: "h264_nvenc", transition: "crossfade" }],
    ["an area with a text side is dropped", { roi: { x: 1, y: 2, w: "3", h: 4 } }, { roi: null }],
    ["an area with a negative or fractional side is dropped", { roi: { x: -1, y: 2, w: 3.5, h: 4 } }, { roi: null }],
    ["a probe without its codec is dropped", { videoInfo: { ...INFO, vcodec: undefined } }, { videoInfo: null }],
    ["events that are not a list read as none", { events: { length: 1 } }, { events: [] }],
  ])("%s", (_what, record, expected) => {
    expect(read(record)).toMatchObject(expected);
  });

  it("keeps an area and a probe in their stored key order", () => {
    const out = read({ roi: { w: 10, h: 20, x: 1, y: 2 }, videoInfo: INFO });
    expect(JSON.stringify(out.roi)).toBe('{"w":10,"h":20,"x":1,"y":2}');
    expect(out.videoInfo).toEqual(INFO);
  });

  it("drops kills without a time or confidence and reads other missing fields as 0", () => {
    const out = read({ events: [null, 7, { t: "1", confidence: 0.9 }, { t: 5 }, { confidence: 0.8, t: 5, frameHits: "2" }] });
    expect(out.events).toEqual([{ confidence: 0.8, t: 5, frameHits: 0, tEnd: 0, x: 0, y: 0, x0: 0, y0: 0 }]);
    expect(Object.keys(out.events[0]).slice(0, 3)).toEqual(["confidence", "t", "frameHits"]);
  });

  it.each([null, 3, "x", [], [{ events: [EVENT] }]])("is null for %j, which is no record", (record) => {
    expect(normaliseProject(record, fresh)).toBeNull();
  });

  it("changes nothing it was given", () => {
    const record = { rules: { post: "5" }, events: [{ t: 5, confidence: 0.8 }] };
    const before = JSON.stringify(record);
    read(record);
    expect(JSON.stringify(record)).toBe(before);
    expect(fresh).toEqual(newProject("/prepared"));
  });
});
