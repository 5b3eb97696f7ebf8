import { describe, expect, it } from "vitest";
import { newProject, type Project, type RecipeClip, type TimelineClip } from "./project";
import {
  clipsToExport,
  defaultExportPath,
  progressLabel,
  progressPercent,
  readRenderProgress,
  renderMontageArgs,
  runExport,
  segmentsDir,
  type ExportBridge,
  type RenderProgress,
} from "./export";

function recipeClip(start: number, end: number): RecipeClip {
  return { start, end, dur: end - start, kills: 1, meanConf: 0.9, score: 0.9, events: [{ t: start + 1, conf: 0.9 }] };
}

function project(changes: Partial<Project> = {}): Project {
  return {
    ...newProject("/home/u/.vls/ws"),
    sourcePath: "/videos/match 1.mkv",
    proxyPath: "/home/u/.vls/ws/_proxy.mp4",
    ...changes,
  };
}

describe("paths in the workspace", () => {
  it.each([
    ["/home/u/ws", "/home/u/ws/montage.mp4", "/home/u/ws/_segs"],
    ["C:\\Users\\u\\ws", "C:\\Users\\u\\ws/montage.mp4", "C:\\Users\\u\\ws/_segs"],
  ])("workspace %j", (ws, montage, segs) => {
    expect(defaultExportPath(ws)).toBe(montage);
    expect(segmentsDir(ws)).toBe(segs);
  });
});

describe("clips to export", () => {
  const recipe = [recipeClip(4, 15), recipeClip(194, 203)];
  const timeline: TimelineClip[] = [
    { id: "194-1", start: 194.5, end: 203, kills: 1, origStart: 194, origEnd: 203 },
  ];

  it.each<[string, TimelineClip[] | null, { start: number; end: number }[]]>([
    ["the recipe before a timeline exists", null, [{ start: 4, end: 15 }, { start: 194, end: 203 }]],
    ["the timeline once it exists, with its edits", timeline, [{ start: 194.5, end: 203 }]],
    ["an emptied timeline rather than the recipe", [], []],
  ])("are %s", (_name, tl, want) => {
    const clips = clipsToExport(tl, recipe);
    expect(clips).toEqual(want);
    for (const c of clips) expect(Object.keys(c)).toEqual(["start", "end"]);
  });
});

describe("render_montage arguments", () => {
  it("are taken from the project in their key order, times unchanged", () => {
    const p = project({ preset: "shorts-1080x1920", encoder: "libx264", transition: "crossfade", transitionDur: 0.75 });
    const args = renderMontageArgs(p, [{ start: 12.345, end: 20.5 }], "/out/my montage.mp4");
    expect(args).toEqual({
      source: "/videos/match 1.mkv",
      clips: [{ start: 12.345, end: 20.5 }],
      out: "/out/my montage.mp4",
      preset: "shorts-1080x1920",
      encoder: "libx264",
      transition: "crossfade",
      transitionDur: 0.75,
      tmpDir: "/home/u/.vls/ws/_segs",
    });
    expect(Object.keys(args)).toEqual([
      "source", "clips", "out", "preset", "encoder", "transition", "transitionDur", "tmpDir",
    ]);
  });

  it("carry the defaults of a fresh project", () => {
    const args = renderMontageArgs(project(), [], "/o.mp4");
    expect([args.preset, args.encoder, args.transition, args.transitionDur]).toEqual([
      "youtube-1080p", "libx264", "none", 0.4,
    ]);
  });
});

describe("progress", () => {
  it.each([
    [0, 0, 0],
    [3, 0, 0],
    [0, 4, 0],
    [1, 4, 25],
    [4, 4, 100],
    // the native side counts only clips of positive length; never past full
    [5, 4, 100],
  ])("%s of %s is %s %%", (done, total, want) => {
    expect(progressPercent(done, total)).toBe(want);
  });

  it.each([
    [0, 7, "Rendering clip 0/7"],
    [2, 7, "Rendering clip 2/7"],
    [6, 7, "Rendering clip 6/7"],
    // every segment written while the render joins them: still the counts
    [7, 7, "Rendering clip 7/7"],
    [1, 1, "Rendering clip 1/1"],
    [0, 0, "Rendering clip 0/0"],
  ])("labels %s of %s clips as %j", (done, total, want) => {
    expect(progressLabel(done, total)).toBe(want);
  });

  it.each<[unknown, RenderProgress | null]>([
    [{ done: 2, total: 5 }, { done: 2, total: 5 }],
    [{ done: 0, total: 3, extra: true }, { done: 0, total: 3 }],
    [{ done: "2", total: 5 }, null],
    [{ done: 2 }, null],
    [null, null],
    ["2/5", null],
  ])("payload %j reads as %j", (payload, want) => {
    expect(readRenderProgress(payload)).toEqual(want);
  });
});

/** A bridge that records every call in order and lets each test decide the answers. */
function fakeBridge(opts: {
  save?: () => Promise<string | null>;
  render?: (emit: (p: unknown) => void) => Promise<unknown>;
  listen?: () => Promise<void>;
} = {}) {
  const log: string[] = [];
  const handlers: ((p: unknown) => void)[] = [];
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  const saveOptions: unknown[] = [];
  const bridge: ExportBridge = {
    async saveFileDialog(options) {
      log.push("dialog");
      saveOptions.push(options);
      return opts.save ? opts.save() : "/chosen/out.mp4";
    },
    async listenEvent(event, handler) {
      log.push(`listen ${event}`);
      if (opts.listen) await opts.listen();
      handlers.push(handler);
      log.push("listening");
      return () => {
        log.push("unlisten");
        handlers.splice(handlers.indexOf(handler), 1);
      };
    },
    async invoke(cmd, args) {
      log.push(`invoke ${cmd} (listeners ${handlers.length})`);
      calls.push({ cmd, args });
      const emit = (p: unknown) => handlers.forEach((h) => h(p));
      return opts.render ? opts.render(emit) : null;
    },
  };
  return { bridge, log, calls, saveOptions, handlers };
}

function recordingHandlers() {
  const events: string[] = [];
  return {
    events,
    handlers: {
      onStart: (total: number) => events.push(`start ${total}`),
      onProgress: (p: RenderProgress) => events.push(`progress ${p.done}/${p.total}`),
      onSuccess: (path: string) => events.push(`success ${path}`),
      onEnd: () => events.push("end"),
      onError: (e: unknown) => events.push(`error ${String(e)}`),
    },
  };
}

describe("running an export", () => {
  const clips = [{ start: 4, end: 15 }, { start: 194, end: 203 }, { start: 300, end: 300 }];

  it("asks for the path, listens before rendering, reports progress and success, then cleans up", async () => {
    const fake = fakeBridge({
      render: async (emit) => {
        emit({ done: 0, total: 2 });
        emit({ done: 1, total: 2 });
        emit({ done: 2, total: 2 });
        return null;
      },
    });
    const rec = recordingHandlers();
    await runExport(fake.bridge, project(), clips, rec.handlers);

    expect(fake.saveOptions).toEqual([
      { defaultPath: "/home/u/.vls/ws/montage.mp4", filters: [{ name: "Video", extensions: ["mp4"] }] },
    ]);
    expect(fake.log).toEqual([
      "dialog",
      "listen render-progress",
      "listening",
      "invoke render_montage (listeners 1)",
      "unlisten",
    ]);
    expect(fake.calls[0].args).toEqual(renderMontageArgs(project(), clips, "/chosen/out.mp4"));
    // the initial total is the list's count; the native payloads then replace it
    expect(rec.events).toEqual([
      "start 3",
      "progress 0/2",
      "progress 1/2",
      "progress 2/2",
      "success /chosen/out.mp4",
      "end",
    ]);
    expect(fake.handlers).toHaveLength(0);
  });

  it("waits for the registration to complete before the render is sent", async () => {
    let release!: () => void;
    const fake = fakeBridge({ listen: () => new Promise<void>((r) => (release = r)) });
    const rec = recordingHandlers();
    const running = runExport(fake.bridge, project(), clips, rec.handlers);
    await new Promise((r) => setTimeout(r, 0));
    expect(fake.calls).toHaveLength(0);
    release();
    await running;
    expect(fake.calls.map((c) => c.cmd)).toEqual(["render_montage"]);
  });

  it.each<[string, () => Promise<string | null>]>([
    ["cancelled", async () => null],
    ["answered with an empty path", async () => ""],
  ])("starts nothing when the dialog is %s", async (_name, save) => {
    const fake = fakeBridge({ save });
    const rec = recordingHandlers();
    await runExport(fake.bridge, project(), clips, rec.handlers);
    expect(fake.log).toEqual(["dialog"]);
    expect(rec.events).toEqual([]);
  });

  it.each<[string, Project, { start: number; end: number }[]]>([
    ["there are no clips", project(), []],
    ["there is no workspace", project({ workspace: "" }), clips],
  ])("does nothing at all when %s", async (_name, p, c) => {
    const fake = fakeBridge();
    const rec = recordingHandlers();
    await runExport(fake.bridge, p, c, rec.handlers);
    expect(fake.log).toEqual([]);
    expect(rec.events).toEqual([]);
  });

  const NO_SPACE = "ffmpeg segment 0 failed: No space left on device";
  const NO_DRIVER = "render_montage: failed to render clip 0:\n[h264_nvenc @ 0x5] Cannot load libcuda.so.1";
  const NO_DRIVER_ERROR = new Error(NO_DRIVER);
  // The banner shows what the render said, whichever encoder it ran and
  // whatever it names: nothing is added to it or worded over it here.
  it.each<[string, string, unknown]>([
    ["the CPU encoder, a full disk", "libx264", NO_SPACE],
    ["the GPU encoder, a full disk", "h264_nvenc", NO_SPACE],
    ["the GPU encoder, no driver", "h264_nvenc", NO_DRIVER],
    ["the GPU encoder, a CUDA failure", "h264_nvenc", "CUDA_ERROR_NO_DEVICE"],
    ["the CPU encoder, a text naming cuda", "libx264", NO_DRIVER],
    ["the GPU encoder, an error object", "h264_nvenc", NO_DRIVER_ERROR],
  ])("hands a render failure on as it came, with %s", async (_what, encoder, failure) => {
    const fake = fakeBridge({
      render: async () => {
        throw failure;
      },
    });
    const failures: unknown[] = [];
    const rec = recordingHandlers();
    await runExport(fake.bridge, project({ encoder }), clips, {
      ...rec.handlers,
      onError: (e) => {
        failures.push(e);
        rec.handlers.onError(e);
      },
    });
    expect(failures).toEqual([failure]);
    expect(failures[0]).toBe(failure);
    expect(rec.events).toEqual(["start 3", `error ${String(failure)}`, "end"]);
  });

  it("hands a render failure to the error handler and still cleans up", async () => {
    const fake = fakeBridge({
      render: async (emit) => {
        emit({ done: 1, total: 2 });
        throw "ffmpeg segment 1 failed: Unknown encoder 'h264_nvenc'";
      },
    });
    const rec = recordingHandlers();
    await runExport(fake.bridge, project(), clips, rec.handlers);
    expect(rec.events).toEqual([
      "start 3",
      "progress 1/2",
      "error ffmpeg segment 1 failed: Unknown encoder 'h264_nvenc'",
      "end",
    ]);
    expect(fake.log.at(-1)).toBe("unlisten");
    expect(fake.handlers).toHaveLength(0);
  });

  it("hands a dialog failure to the error handler without starting", async () => {
    const fake = fakeBridge({ save: async () => Promise.reject("dialog broke") });
    const rec = recordingHandlers();
    await runExport(fake.bridge, project(), clips, rec.handlers);
    expect(rec.events).toEqual(["error dialog broke"]);
    expect(fake.calls).toHaveLength(0);
  });

  it("a listener that cannot be registered sends no render and removes nothing", async () => {
    const fake = fakeBridge({ listen: async () => Promise.reject("no listen") });
    const rec = recordingHandlers();
    await runExport(fake.bridge, project(), clips, rec.handlers);
    expect(rec.events).toEqual(["start 3", "error no listen", "end"]);
    expect(fake.calls).toHaveLength(0);
    expect(fake.log).not.toContain("unlisten");
  });

  it("ignores progress payloads of another shape", async () => {
    const fake = fakeBridge({
      render: async (emit) => {
        emit("bogus");
        emit({ done: 1, total: 1 });
        return null;
      },
    });
    const rec = recordingHandlers();
    await runExport(fake.bridge, project(), [clips[0]], rec.handlers);
    expect(rec.events).toEqual(["start 1", "progress 1/1", "success /chosen/out.mp4", "end"]);
  });
});
