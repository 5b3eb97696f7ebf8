// Numbers and arguments of the Scan screen.
import { formatFixed, roundHalfUp } from "../format";
import type { Project } from "../project";

export const MISSING_CALIBRATION_MESSAGE = "Missing calibration data - go back and capture a sample.";

/** The payload of "detect-progress"; only the frame count is read. */
export interface DetectProgress {
  frame?: number;
  t?: number | null;
}

/** Frames the scan is expected to read: at least one, so the bar can fill. */
export function expectedFrames(project: Project): number {
  const duration = project.videoInfo?.duration ?? 0;
  return Math.max(1, roundHalfUp(duration * project.scanFps));
}

export function scanPercent(framesDone: number, total: number): number {
  return Math.min(100, (framesDone / total) * 100);
}

export function scanPercentLabel(percent: number): string {
  return `${formatFixed(percent, 0)}%`;
}

/** The detect_kills arguments, or null when calibration is incomplete. */
export function detectArgs(project: Project): Record<string, unknown> | null {
  if (!project.proxyPath || !project.roi || !project.templatePath) return null;
  return {
    video: project.proxyPath,
    roi: project.roi,
    template: project.templatePath,
    opts: {
      threshold: project.threshold,
      fps: project.scanFps,
      binarize: project.binarize,
      edge: project.edge,
      fingerprint: project.fingerprint,
    },
  };
}
