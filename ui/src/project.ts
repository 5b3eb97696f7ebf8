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

export function newProject(workspace = ""): Project {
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
    encoder: "h264_nvenc",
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

/**
 * The recipe settings of a record as stored, completed from the defaults: a
 * resumed project.json is taken as it stands, so any key may be missing or
 * hold something that is not a number.
 */
export function rulesWithDefaults(rules: unknown): RecipeRules {
  const out: RecipeRules = { ...RECIPE_DEFAULTS };
  if (typeof rules !== "object" || rules === null) return out;
  const given = rules as Record<string, unknown>;
  for (const key of Object.keys(out) as (keyof RecipeRules)[]) {
    const v = given[key];
    if (typeof v === "number" && Number.isFinite(v)) out[key] = v;
  }
  return out;
}
