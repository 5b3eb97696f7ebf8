// The record of the work on one video, as every step reads and changes it and
// as project.json holds it. Key order matters: the record is written in the
// order of its keys, so every constructor below lists them in that order.

/** One probed media file, as probe_video answers it. */
export interface VideoInfo {
  width: number;
  height: number;
  duration: number;
  fps: number;
  vcodec: string;
  hasAudio: boolean;
  vfr: boolean;
}

/** A rectangle in proxy pixels. */
export interface Roi {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** One detected kill, as detect_kills answers it. */
export interface KillEvent {
  t: number;
  tEnd: number;
  confidence: number;
  frameHits: number;
  x: number;
  y: number;
  x0: number;
  y0: number;
}

/** The clip recipe's settings (seconds unless said otherwise). */
export interface RecipeRules {
  pre: number;
  post: number;
  mergeGap: number;
  minClip: number;
  absorbGap: number;
  densityWindow: number;
  /** 0 to 100: how many of the best clips are kept. */
  aggressiveness: number;
  confGate: number;
}

export const RECIPE_DEFAULTS: Readonly<RecipeRules> = Object.freeze({
  pre: 6,
  post: 3,
  mergeGap: 4,
  minClip: 2,
  absorbGap: 1.5,
  densityWindow: 10,
  aggressiveness: 25,
  confGate: 0.55,
});

/** A clip built by the recipe. */
export interface RecipeClip {
  start: number;
  end: number;
  dur: number;
  kills: number;
  meanConf: number;
  score: number;
  events: { t: number; conf: number }[];
}

/** An entry of the editable clip list of the timeline. */
export interface TimelineClip {
  id: string;
  start: number;
  end: number;
  kills: number;
  origStart: number;
  origEnd: number;
}

export type ExportPreset = "youtube-1080p" | "shorts-1080x1920";
export type ExportEncoder = "h264_nvenc" | "libx264";
export type Transition = "none" | "fade" | "crossfade";

export const TRANSITIONS: readonly Transition[] = ["none", "fade", "crossfade"];
export const PRESETS: readonly ExportPreset[] = ["youtube-1080p", "shorts-1080x1920"];
export const ENCODERS: readonly ExportEncoder[] = ["h264_nvenc", "libx264"];

/** The export's GPU encoder; render_montage encodes every other name in software. */
export const GPU_ENCODER: ExportEncoder = "h264_nvenc";
export const CPU_ENCODER: ExportEncoder = "libx264";

/**
 * The export encoder a new project starts with. The proxy step finds out
 * which encoder this machine's ffmpeg can use; only when that was the GPU
 * encoder is the GPU export worth offering by default, since anywhere else
 * it fails outright (no NVIDIA driver to load).
 */
export function defaultExportEncoder(proxyEncoder: string | null): ExportEncoder {
  return proxyEncoder === GPU_ENCODER ? GPU_ENCODER : CPU_ENCODER;
}

/** Inclusive bounds of a number the interface edits with a slider. */
export interface Range {
  min: number;
  max: number;
}

/** The slider bounds of the project's own numbers. */
export const OPTION_RANGES = {
  threshold: { min: 0.3, max: 0.75 },
  scanFps: { min: 2, max: 8 },
  transitionDur: { min: 0.1, max: 1.5 },
} as const satisfies Record<string, Range>;

/** The slider bounds of the recipe rules that have a slider. */
export const RULE_RANGES = {
  pre: { min: 0, max: 15 },
  post: { min: 0, max: 15 },
  minClip: { min: 0.5, max: 10 },
  aggressiveness: { min: 0, max: 100 },
} as const satisfies Partial<Record<keyof RecipeRules, Range>>;

export interface Project {
  workspace: string;
  sourcePath: string;
  proxyPath: string;
  videoInfo: VideoInfo | null;
  roi: Roi | null;
  templatePath: string;
  threshold: number;
  scanFps: number;
  binarize: boolean;
  edge: boolean;
  fingerprint: boolean;
  events: KillEvent[];
  rules: RecipeRules;
  preset: ExportPreset | string;
  encoder: ExportEncoder | string;
  transition: Transition | string;
  transitionDur: number;
}

/** A fresh record; `proxyEncoder` is the encoder the proxy step last used, if any. */
export function newProject(workspace = "", proxyEncoder: string | null = null): Project {
  return {
    workspace,
    sourcePath: "",
    proxyPath: "",
    videoInfo: null,
    roi: null,
    templatePath: "",
    threshold: 0.4,
    scanFps: 4,
    binarize: false,
    edge: true,
    fingerprint: true,
    events: [],
    rules: { ...RECIPE_DEFAULTS },
    preset: "youtube-1080p",
    encoder: defaultExportEncoder(proxyEncoder),
    transition: "none",
    transitionDur: 0.4,
  };
}

/**
 * Shallow merge: a nested record is replaced whole; keys already present keep
 * their place, new keys are appended (object spread keeps insertion order).
 */
export function patchProject(project: Project, changes: Partial<Project>): Project {
  return { ...project, ...changes };
}

/** The compact text that project.json holds. */
export function projectToJson(project: Project): string {
  return JSON.stringify(project);
}

/** Only a project with detected events is worth keeping across runs. */
export function shouldSaveProject(project: Project): boolean {
  return nonEmptyText(project.workspace) && Array.isArray(project.events) && project.events.length > 0;
}

function nonEmptyText(value: unknown): boolean {
  return typeof value === "string" && value !== "";
}

/**
 * The paths a stored record must still find on disk before it is offered for
 * resuming, or null when the record is not resumable at all. The record is
 * taken as parsed; nothing is filled in.
 */
export function resumePathsToCheck(record: unknown): { proxyPath: string; templatePath: string } | null {
  if (typeof record !== "object" || record === null || Array.isArray(record)) return null;
  const r = record as Record<string, unknown>;
  if (!Array.isArray(r.events) || r.events.length === 0) return null;
  if (!nonEmptyText(r.proxyPath) || !nonEmptyText(r.templatePath)) return null;
  return { proxyPath: r.proxyPath as string, templatePath: r.templatePath as string };
}

/** Working files the interface names inside the workspace. */
export const WORK_FILES = {
  proxy: "_proxy.mp4",
  scanCrop: "_scancrop.png",
  template: "_template.png",
  segments: "_segs",
  montage: "montage.mp4",
} as const;

/** Always joined with "/", whatever separator the workspace text itself uses. */
export function workspaceFile(workspace: string, name: string): string {
  return `${workspace}/${name}`;
}

export type WorkflowStepId = "import" | "calibrate" | "scan" | "review";

export interface WorkflowStep {
  id: WorkflowStepId;
  label: string;
}

export const WORKFLOW_STEPS: readonly WorkflowStep[] = [
  { id: "import", label: "Import" },
  { id: "calibrate", label: "Calibrate" },
  { id: "scan", label: "Scan" },
  { id: "review", label: "Review & Export" },
];

/** The message of a step that cannot be entered yet, or null when it is open. */
export function stepLockMessage(step: WorkflowStepId, project: Project): string | null {
  switch (step) {
    case "import":
      return null;
    case "calibrate":
      return nonEmptyText(project.proxyPath) && project.videoInfo != null
        ? null
        : "Import a video first, then calibration will be available.";
    case "scan":
      return nonEmptyText(project.proxyPath) && project.roi != null && nonEmptyText(project.templatePath)
        ? null
        : "Capture the kill-feed area and your name before scanning.";
    case "review":
      return Array.isArray(project.events) && project.events.length > 0
        ? null
        : "Run a scan first, then Review & Export will be available.";
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

function inRange(value: unknown, range: Range | undefined): value is number {
  return isFiniteNumber(value) && (range === undefined || (value >= range.min && value <= range.max));
}

/**
 * The recipe settings of a record as stored, completed from the defaults: a
 * resumed project.json may lack any key or hold anything there. A value of
 * another type, or outside its slider's range, takes the default too.
 */
export function rulesWithDefaults(rules: unknown): RecipeRules {
  const out: RecipeRules = { ...RECIPE_DEFAULTS };
  if (!isRecord(rules)) return out;
  const ranges: Partial<Record<keyof RecipeRules, Range>> = RULE_RANGES;
  for (const key of Object.keys(out) as (keyof RecipeRules)[]) {
    const v = rules[key];
    if (inRange(v, ranges[key])) out[key] = v;
  }
  return out;
}

/**
 * A record laid over a template: the record's keys keep their place and
 * order (unknown ones too), each known key is read by `read`, and the keys it
 * lacks are appended with the template's values.
 */
function overTemplate<T extends object>(given: Record<string, unknown>, template: T, read: (key: keyof T, value: unknown) => unknown): T {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(given)) {
    out[key] = Object.hasOwn(template, key) ? read(key as keyof T, value) : value;
  }
  for (const [key, value] of Object.entries(template)) {
    if (!Object.hasOwn(out, key)) out[key] = value;
  }
  return out as T;
}

const EVENT_TEMPLATE: KillEvent = { t: 0, tEnd: 0, confidence: 0, frameHits: 0, x: 0, y: 0, x0: 0, y0: 0 };

/** Stored kills that can be placed on the timeline; any other field that is no number reads as 0. */
function readEvents(value: unknown): KillEvent[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((e): e is Record<string, unknown> => isRecord(e) && isFiniteNumber(e.t) && isFiniteNumber(e.confidence))
    .map((e) => overTemplate(e, EVENT_TEMPLATE, (_key, v) => (isFiniteNumber(v) ? v : 0)));
}

function readVideoInfo(value: unknown): VideoInfo | null {
  if (!isRecord(value)) return null;
  const { width, height, duration, fps, vcodec, hasAudio, vfr } = value;
  const numbers = [width, height, duration, fps].every(isFiniteNumber);
  return numbers && typeof vcodec === "string" && typeof hasAudio === "boolean" && typeof vfr === "boolean"
    ? (value as unknown as VideoInfo)
    : null;
}

function readRoi(value: unknown): Roi | null {
  if (!isRecord(value)) return null;
  const pixel = (v: unknown) => Number.isInteger(v) && (v as number) >= 0;
  return [value.x, value.y, value.w, value.h].every(pixel) ? (value as unknown as Roi) : null;
}

function oneOf<T extends string>(value: unknown, allowed: readonly T[], fallback: T | string): T | string {
  return typeof value === "string" && (allowed as readonly string[]).includes(value) ? value : fallback;
}

/**
 * A record read from project.json, made safe for every screen: texts that
 * are missing or of another type read as the fresh record's (empty, or the
 * prepared workspace), numbers and flags of the wrong type or outside their
 * sliders' ranges take their defaults, a choice outside its list takes its
 * default, and a malformed area, probe or kill is dropped. Keys keep their
 * place in the file. Null for anything that is no record at all.
 */
export function normaliseProject(record: unknown, fresh: Project): Project | null {
  if (!isRecord(record)) return null;
  const text = (v: unknown, fallback: string) => (typeof v === "string" ? v : fallback);
  const flag = (v: unknown, fallback: boolean) => (typeof v === "boolean" ? v : fallback);
  const number = (v: unknown, range: Range, fallback: number) => (inRange(v, range) ? v : fallback);
  return overTemplate(record, fresh, (key, v) => {
    switch (key) {
      case "workspace":
      case "sourcePath":
      case "proxyPath":
      case "templatePath":
        return text(v, fresh[key]);
      case "videoInfo":
        return readVideoInfo(v);
      case "roi":
        return readRoi(v);
      case "threshold":
      case "scanFps":
      case "transitionDur":
        return number(v, OPTION_RANGES[key], fresh[key]);
      case "binarize":
      case "edge":
      case "fingerprint":
        return flag(v, fresh[key]);
      case "events":
        return readEvents(v);
      case "rules":
        return rulesWithDefaults(v);
      case "preset":
        return oneOf(v, PRESETS, fresh.preset);
      case "encoder":
        return oneOf(v, ENCODERS, fresh.encoder);
      case "transition":
        return oneOf(v, TRANSITIONS, fresh.transition);
    }
  });
}
