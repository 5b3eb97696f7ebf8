// Texts and numbers of the Import screen.
import { formatDurationShort, formatFixed, roundHalfUp } from "../format";
import type { Project, VideoInfo } from "../project";

export const VIDEO_FILTERS = [{ name: "Video", extensions: ["mp4", "mkv", "mov", "avi", "webm"] }];

export const PROXY_HEIGHT = 1080;

/** The payload of "proxy-progress". */
export interface ProxyProgress {
  encoder?: string;
  seconds?: number | null;
}

/** "{width}x{height} · {duration} · {fps}fps" */
export function videoKeyChip(info: VideoInfo): string {
  return `${roundHalfUp(info.width)}x${roundHalfUp(info.height)} · ${formatDurationShort(info.duration)} · ${roundHalfUp(info.fps)}fps`;
}

/** The length that progress is measured against; a video of no length counts as one second. */
export function progressBase(duration: number): number {
  return duration > 0 ? duration : 1;
}

/**
 * Percent done for a progress payload. A missing or null time counts as 0;
 * ffmpeg can report a negative time before its first packet, which must not
 * show as a negative percentage.
 */
export function proxyPercent(payload: ProxyProgress | null | undefined, base: number): number {
  const seconds = typeof payload?.seconds === "number" && Number.isFinite(payload.seconds) ? payload.seconds : 0;
  return Math.max(0, Math.min(100, (seconds / base) * 100));
}

/** "{percent}%" or "{percent}% - {encoder}", the percent without decimals. */
export function proxyProgressLabel(percent: number, encoder: string): string {
  const p = `${formatFixed(percent, 0)}%`;
  return encoder === "" ? p : `${p} - ${encoder}`;
}

/**
 * What picking a video writes into the project, given the path it names now.
 * The area, the name template, the recipe and the options stay, so that a
 * calibration carries over to the next recording of the same game. The kill
 * events are times on the video they were found on: kept for another file,
 * the export would cut the wrong moments of it, so they go unless the same
 * file is picked again.
 */
export function pickedVideoPatch(currentSource: string, path: string): Partial<Project> {
  const changes: Partial<Project> = { sourcePath: path, videoInfo: null, proxyPath: "" };
  if (path !== currentSource) changes.events = [];
  return changes;
}
