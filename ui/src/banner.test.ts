import { describe, expect, it } from "vitest";
import { type ActionKind, type Banner, bannerAfterSuccess, failureBanner } from "./banner";

describe("the error banner after a success", () => {
  const probe = failureBanner("ffprobe failed: Invalid data found when processing input", "open-video");
  const startup = failureBanner(new Error("could not determine home directory"));
  const lock = failureBanner("Import a video first, then calibration will be available.");

  it.each<[string, Banner | null, ActionKind, Banner | null]>([
    ["a failed probe, then a good probe: cleared", probe, "open-video", null],
    ["a failed probe, then a good capture: kept", probe, "capture", probe],
    ["a failed export, then a good export: cleared", failureBanner("disk full", "export"), "export", null],
    ["a failed export, then a revealed file: kept", failureBanner("disk full", "export"), "reveal", failureBanner("disk full", "export")],
    ["a start-up failure is answered by no later success", startup, "open-video", startup],
    ["a lock message is answered by no later success", lock, "scan", lock],
    ["no banner stays none", null, "export", null],
  ])("%s", (_what, before, kind, after) => {
    expect(bannerAfterSuccess(before, kind)).toEqual(after);
  });

  it("words the failure once, as errorText does", () => {
    expect(failureBanner({ message: "no such frame" }, "name")).toEqual({ text: "no such frame", kind: "name" });
    expect(startup).toEqual({ text: "could not determine home directory", kind: null });
  });
});
