// Saved calibrations as the native profile commands answer them.

import type { Project, Roi } from "../project";
import { formatFixed, formatNumber } from "../format";
import type { DetectorOptions } from "./options";

/**
 * One entry of the profile list. `complete` is false for an entry that lacks
 * a usable area, sensitivity, frame rate or template copy (index.json keeps
 * whatever was put in it); such an entry is listed and can be deleted, but
 * loading it would leave the calibration half replaced, so it is not loaded.
 */
export interface CalibrationProfile {
  name: string;
  roi: Roi | null;
  threshold: number | null;
  scanFps: number | null;
  binarize: boolean;
  edge: boolean;
  fingerprint: boolean;
  templatePath: string;
  complete: boolean;
}

function isU32(v: unknown): v is number {
  return typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= 0xffffffff;
}

function readRoi(v: unknown): Roi | null {
  if (typeof v !== "object" || v === null || Array.isArray(v)) return null;
  const r = v as Record<string, unknown>;
  // The object is kept as parsed, so its keys stay in the index's order.
  return isU32(r.x) && isU32(r.y) && isU32(r.w) && isU32(r.h) ? (v as Roi) : null;
}

function finiteOrNull(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

function readProfile(v: unknown): CalibrationProfile | null {
  if (typeof v !== "object" || v === null || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if (typeof o.name !== "string") return null;
  const roi = readRoi(o.roi);
  const threshold = finiteOrNull(o.threshold);
  const scanFps = finiteOrNull(o.scanFps);
  const templatePath = typeof o.templatePath === "string" ? o.templatePath : "";
  return {
    name: o.name,
    roi,
    threshold,
    scanFps,
    binarize: o.binarize === true,
    edge: o.edge === true,
    // Profiles saved before fingerprinting existed had it on.
    fingerprint: typeof o.fingerprint === "boolean" ? o.fingerprint : true,
    templatePath,
    complete: roi !== null && threshold !== null && scanFps !== null && templatePath !== "",
  };
}

/**
 * The profiles of an answer, in the order answered. Text that is not JSON, or
 * JSON that is not a list, is an empty list; elements that are not named
 * profile objects are skipped.
 */
export function parseProfileList(text: unknown): CalibrationProfile[] {
  if (typeof text !== "string") return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const out: CalibrationProfile[] = [];
  for (const v of parsed) {
    const p = readProfile(v);
    if (p) out.push(p);
  }
  return out;
}

/** "{fps}fps · {threshold}" with " · HC" for high contrast; "" when incomplete. */
export function profileDetail(p: CalibrationProfile): string {
  if (p.scanFps === null || p.threshold === null) return "";
  const base = `${formatNumber(p.scanFps)}fps \u00b7 ${formatFixed(p.threshold, 2)}`;
  return p.binarize ? `${base} \u00b7 HC` : base;
}

/** The arguments of save_profile, or null when there is nothing to save. */
export function saveProfileArgs(
  project: Pick<Project, "workspace" | "templatePath" | "roi">,
  typedName: string,
  opts: DetectorOptions,
): { dir: string; name: string; json: string; templateSrc: string } | null {
  const name = typedName.trim();
  if (name === "" || !project.workspace || !project.templatePath || !project.roi) return null;
  const json = JSON.stringify({
    roi: project.roi,
    threshold: opts.threshold,
    scanFps: opts.scanFps,
    binarize: opts.binarize,
    edge: opts.edge,
    fingerprint: opts.fingerprint,
  });
  return { dir: project.workspace, name, json, templateSrc: project.templatePath };
}

/** What loading a complete profile writes into the project. */
export function profilePatch(p: CalibrationProfile): Partial<Project> | null {
  if (!p.complete || p.roi === null || p.threshold === null || p.scanFps === null) return null;
  return {
    roi: p.roi,
    templatePath: p.templatePath,
    threshold: p.threshold,
    scanFps: p.scanFps,
    binarize: p.binarize,
    edge: p.edge,
    fingerprint: p.fingerprint,
  };
}
