import { describe, expect, it } from "vitest";
import { parseProfileList, profileDetail, profilePatch, saveProfileArgs, type CalibrationProfile } from "./profiles";
import { matchingMode, modeFlags, type MatchingMode } from "./options";

const stored = {
  binarize: false,
  edge: true,
  fingerprint: false,
  name: "Apex 1080p",
  roi: { h: 120, w: 300, x: 100, y: 40 },
  scanFps: 4,
  templatePath: "/ws/profiles/Apex_1080p.png",
  threshold: 0.4,
};

const profile = (over: Partial<CalibrationProfile> = {}): CalibrationProfile => ({
  name: "p",
  roi: { x: 1, y: 2, w: 3, h: 4 },
  threshold: 0.4,
  scanFps: 4,
  binarize: false,
  edge: true,
  fingerprint: true,
  templatePath: "/ws/profiles/p.png",
  complete: true,
  ...over,
});

describe("parseProfileList", () => {
  it.each([
    ["text that is not JSON", "not json"],
    ["an empty answer", ""],
    ["an object instead of a list", JSON.stringify(stored)],
    ["null", "null"],
    ["an empty list", "[]"],
    ["a value that is not text", 42],
  ])("gives an empty list for %s", (_name, text) => {
    expect(parseProfileList(text)).toEqual([]);
  });

  it("reads the pretty and the compact forms alike, in the order answered", () => {
    const list = [stored, { ...stored, name: "second", binarize: true }];
    const pretty = JSON.stringify(list, null, 2);
    const compact = JSON.stringify(list);
    for (const text of [pretty, compact]) {
      const got = parseProfileList(text);
      expect(got.map((p) => p.name)).toEqual(["Apex 1080p", "second"]);
      expect(got[0]).toEqual({
        name: "Apex 1080p",
        roi: { h: 120, w: 300, x: 100, y: 40 },
        threshold: 0.4,
        scanFps: 4,
        binarize: false,
        edge: true,
        fingerprint: false,
        templatePath: "/ws/profiles/Apex_1080p.png",
        complete: true,
      });
      expect(got[1].binarize).toBe(true);
    }
  });

  it("keeps the area's keys in the order of the index", () => {
    const [p] = parseProfileList(JSON.stringify([stored]));
    expect(Object.keys(p.roi ?? {})).toEqual(["h", "w", "x", "y"]);
  });

  it("turns fingerprinting on for a profile that does not say", () => {
    const { fingerprint: _, ...old } = stored;
    expect(parseProfileList(JSON.stringify([old]))[0].fingerprint).toBe(true);
  });

  it("skips elements that are not named profile objects", () => {
    const text = JSON.stringify([1, "x", null, [stored], { ...stored, name: 7 }, { roi: stored.roi }, stored]);
    expect(parseProfileList(text).map((p) => p.name)).toEqual(["Apex 1080p"]);
  });

  it.each([
    ["no area", { roi: undefined }],
    ["an area with a fraction", { roi: { x: 1.5, y: 0, w: 10, h: 10 } }],
    ["an area given as a list", { roi: [1, 2, 3, 4] }],
    ["a sensitivity that is text", { threshold: "0.4" }],
    ["no frame rate", { scanFps: undefined }],
    ["no template copy", { templatePath: undefined }],
  ])("lists a profile with %s but marks it incomplete", (_name, over) => {
    const [p] = parseProfileList(JSON.stringify([{ ...stored, ...over }]));
    expect(p.name).toBe("Apex 1080p");
    expect(p.complete).toBe(false);
    expect(profilePatch(p)).toBeNull();
  });
});

describe("profileDetail", () => {
  it.each([
    [profile(), "4fps \u00b7 0.40"],
    [profile({ binarize: true }), "4fps \u00b7 0.40 \u00b7 HC"],
    [profile({ threshold: 0.125, scanFps: 8 }), "8fps \u00b7 0.13"],
    [profile({ threshold: 0.5549, scanFps: 2.5 }), "2.5fps \u00b7 0.55"],
    [profile({ scanFps: null, complete: false }), ""],
  ])("%j reads %s", (p, want) => {
    expect(profileDetail(p)).toBe(want);
  });
});

describe("saveProfileArgs", () => {
  const project = { workspace: "/ws", templatePath: "/ws/_template.png", roi: { x: 1, y: 2, w: 3, h: 4 } };
  const opts = { threshold: 0.455, scanFps: 6, binarize: true, edge: false, fingerprint: true };

  it("sends the trimmed name and the calibration as compact JSON in a fixed key order", () => {
    expect(saveProfileArgs(project, "  Apex  ", opts)).toEqual({
      dir: "/ws",
      name: "Apex",
      json: '{"roi":{"x":1,"y":2,"w":3,"h":4},"threshold":0.455,"scanFps":6,"binarize":true,"edge":false,"fingerprint":true}',
      templateSrc: "/ws/_template.png",
    });
  });

  it.each([
    ["a blank name", "   ", project],
    ["no workspace", "Apex", { ...project, workspace: "" }],
    ["no template", "Apex", { ...project, templatePath: "" }],
    ["no area", "Apex", { ...project, roi: null }],
  ])("is none with %s", (_name, typed, proj) => {
    expect(saveProfileArgs(proj, typed, opts)).toBeNull();
  });
});

describe("profilePatch", () => {
  it("writes the area, template copy and every option", () => {
    const p = profile({ binarize: true, edge: true, fingerprint: false, threshold: 0.6, scanFps: 3 });
    expect(profilePatch(p)).toEqual({
      roi: { x: 1, y: 2, w: 3, h: 4 },
      templatePath: "/ws/profiles/p.png",
      threshold: 0.6,
      scanFps: 3,
      binarize: true,
      edge: true,
      fingerprint: false,
    });
  });
});

describe("matching mode", () => {
  it.each([
    [false, false, "standard"],
    [true, false, "contrast"],
    [false, true, "edge"],
    [true, true, "edge"],
  ])("binarize %s, edge %s shows %s", (binarize, edge, want) => {
    expect(matchingMode({ binarize, edge })).toBe(want);
  });

  it.each([
    ["edge", { binarize: false, edge: true }],
    ["contrast", { binarize: true, edge: false }],
    ["standard", { binarize: false, edge: false }],
  ] as [MatchingMode, { binarize: boolean; edge: boolean }][])("choosing %s sets %j", (mode, want) => {
    expect(modeFlags(mode)).toEqual(want);
    expect(matchingMode(modeFlags(mode))).toBe(mode);
  });
});
