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
 * What picking a video writes into the project. The area, the name template
 * and the kill events belong to the video they were made on: kept, they
 * would scan the new video for a name cut from the old one and export it
 * cut at the old kill times. The detector options and the export settings
 * are the user's choices and stay.
 */
export function pickedVideoPatch(path: string): Partial<Project> {
  return { sourcePath: path, videoInfo: null, proxyPath: "", roi: null, templatePath: "", events: [] };
}
