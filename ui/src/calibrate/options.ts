// The detector settings as the Calibrate step shows and edits them.

import type { Project } from "../project";

export type MatchingMode = "edge" | "contrast" | "standard";

/** Edge wins over contrast, so a record with both flags shows as edge. */
export function matchingMode(opts: { binarize: boolean; edge: boolean }): MatchingMode {
  if (opts.edge) return "edge";
  if (opts.binarize) return "contrast";
  return "standard";
}

export function modeFlags(mode: MatchingMode): { binarize: boolean; edge: boolean } {
  return { binarize: mode === "contrast", edge: mode === "edge" };
}

export interface DetectorOptions {
  threshold: number;
  scanFps: number;
  binarize: boolean;
  edge: boolean;
  fingerprint: boolean;
}

export function optionsOf(project: Project): DetectorOptions {
  return {
    threshold: project.threshold,
    scanFps: project.scanFps,
    binarize: project.binarize,
    edge: project.edge,
    fingerprint: project.fingerprint,
  };
}
