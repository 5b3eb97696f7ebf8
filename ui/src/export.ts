// The montage export: which clips go to the render, the render_montage
// arguments, the progress read-out, and the sequence dialog -> listener ->
// render -> clean-up. The sequence takes the bridge calls as arguments so it
// can be exercised without a window.
import { WORK_FILES, workspaceFile } from "./project";
import type { Project, RecipeClip, TimelineClip } from "./project";

/** One clip range of the source video, as render_montage reads it. */
export interface ClipArg {
  start: number;
  end: number;
}

export interface RenderProgress {
  done: number;
  total: number;
}

export interface RenderMontageArgs {
  source: string;
  clips: ClipArg[];
  out: string;
  preset: string;
  encoder: string;
  transition: string;
  transitionDur: number;
  tmpDir: string;
}

/** The application's one render: whether it runs, and its last counts. */
export interface RenderStatus {
  running: boolean;
  done: number;
  total: number;
}

export const IDLE_RENDER: RenderStatus = Object.freeze({ running: false, done: 0, total: 0 });

export const RENDER_PROGRESS_EVENT = "render-progress";
export const VIDEO_FILTERS = [{ name: "Video", extensions: ["mp4"] }];

export function defaultExportPath(workspace: string): string {
  return workspaceFile(workspace, WORK_FILES.montage);
}

export function segmentsDir(workspace: string): string {
  return workspaceFile(workspace, WORK_FILES.segments);
}

/** The timeline's list once it exists, else the recipe's clips; bounds only, in list order. */
export function clipsToExport(
  timeline: readonly TimelineClip[] | null,
  recipe: readonly RecipeClip[],
): ClipArg[] {
  const source: readonly { start: number; end: number }[] = timeline ?? recipe;
  return source.map((c) => ({ start: c.start, end: c.end }));
}

export function renderMontageArgs(project: Project, clips: ClipArg[], out: string): RenderMontageArgs {
  return {
    source: project.sourcePath,
    clips,
    out,
    preset: project.preset,
    encoder: project.encoder,
    transition: project.transition,
    transitionDur: project.transitionDur,
    tmpDir: segmentsDir(project.workspace),
  };
}

export function progressPercent(done: number, total: number): number {
  return total > 0 ? Math.min(100, (done / total) * 100) : 0;
}

export function progressLabel(done: number, total: number): string {
  return `Rendering clip ${done}/${total}`;
}

/** The counts of a "render-progress" payload, or null for a payload of another shape. */
export function readRenderProgress(payload: unknown): RenderProgress | null {
  if (typeof payload !== "object" || payload === null) return null;
  const { done, total } = payload as { done?: unknown; total?: unknown };
  if (typeof done !== "number" || typeof total !== "number") return null;
  return { done, total };
}

export interface ExportBridge {
  saveFileDialog(options: {
    defaultPath?: string;
    filters?: { name: string; extensions: string[] }[];
  }): Promise<string | null>;
  listenEvent(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
}

export interface ExportHandlers {
  /** A path was chosen and the render is about to start with this many clips. */
  onStart(total: number): void;
  onProgress(progress: RenderProgress): void;
  onSuccess(path: string): void;
  /** The render has ended, whatever its outcome. */
  onEnd(): void;
  onError(error: unknown): void;
}

/**
 * Runs one export. Nothing happens without clips, without a workspace (the
 * default path and the work folder would otherwise land at the file system's
 * root) or when the dialog is cancelled. The progress listener is registered
 * and confirmed before the render starts, and removed whatever the outcome.
 */
export async function runExport(
  bridge: ExportBridge,
  project: Project,
  clips: ClipArg[],
  handlers: ExportHandlers,
): Promise<void> {
  if (clips.length === 0 || project.workspace === "") return;
  let out: string | null;
  try {
    out = await bridge.saveFileDialog({
      defaultPath: defaultExportPath(project.workspace),
      filters: VIDEO_FILTERS,
    });
  } catch (error) {
    handlers.onError(error);
    return;
  }
  if (out === null || out === undefined || out === "") return;

  handlers.onStart(clips.length);
  const args = renderMontageArgs(project, clips, out);
  let unlisten: (() => void) | null = null;
  try {
    unlisten = await bridge.listenEvent(RENDER_PROGRESS_EVENT, (payload) => {
      const progress = readRenderProgress(payload);
      if (progress !== null) handlers.onProgress(progress);
    });
    await bridge.invoke("render_montage", { ...args });
    handlers.onSuccess(out);
  } catch (error) {
    handlers.onError(error);
  } finally {
    if (unlisten !== null) unlisten();
    handlers.onEnd();
  }
}
