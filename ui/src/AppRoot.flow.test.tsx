// The frame with its real step screens: what holds across steps (a running
// render, a resumed record) can only be seen with the screens coming and going.
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { AppRoot } from "./AppRoot";
import { type FakeBridge, installFakeBridge } from "./test/fakeBridge";

const settle = () => act(() => new Promise<void>((r) => setTimeout(r, 0)));

const INFO = { width: 1920, height: 1080, duration: 600, fps: 60, vcodec: "h264", hasAudio: true, vfr: false };
const kill = (t: number, confidence = 0.9) => ({ t, tEnd: t + 0.5, confidence, frameHits: 3, x: 0, y: 0, x0: 0, y0: 0 });

function stored(changes: Record<string, unknown> = {}): string {
  return JSON.stringify({
    workspace: "/ws",
    sourcePath: "/videos/match.mkv",
    proxyPath: "/ws/_proxy.mp4",
    videoInfo: INFO,
    roi: { x: 1, y: 2, w: 300, h: 40 },
    templatePath: "/ws/_template.png",
    events: [kill(10), kill(100)],
    encoder: "libx264",
    ...changes,
  });
}

function startWith(bridge: FakeBridge, record: string) {
  bridge.on("prepare_workspace", () => "/ws");
  bridge.on("load_project", () => record);
  bridge.on("path_exists", () => true);
  bridge.on("save_project", () => null);
  bridge.on("list_profiles", () => "[]");
  bridge.on("plugin:dialog|save", () => "/out/montage.mp4");
}

async function resume() {
  render(<AppRoot />);
  await settle();
  fireEvent.click(screen.getByRole("button", { name: "Resume →" }));
  await settle();
}

const stepButton = (label: string) =>
  within(screen.getByRole("list", { name: "Workflow steps" })).getByRole("button", { name: new RegExp(label) });
const exportButton = () => screen.getByRole("button", { name: /Export montage|Rendering…/ }) as HTMLButtonElement;
const clipTexts = () => screen.queryAllByTestId("clip-row").map((r) => r.textContent?.slice(0, r.textContent.indexOf("Start")));

beforeEach(() => {
  vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
  vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => undefined);
});

describe("a render across steps", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeBridge();
    startWith(bridge, stored());
  });

  it("keeps export disabled after leaving Review and coming back, with the running render's progress", async () => {
    await resume();
    await act(async () => fireEvent.click(exportButton()));
    await settle();
    expect(bridge.callsOf("render_montage")).toHaveLength(1);
    act(() => bridge.emit("render-progress", { done: 1, total: 2 }));

    fireEvent.click(stepButton("Calibrate"));
    expect(screen.getByText("Calibrate the kill detector")).toBeTruthy();
    act(() => bridge.emit("render-progress", { done: 2, total: 2 }));
    fireEvent.click(stepButton("Review & Export"));

    expect(exportButton().disabled).toBe(true);
    expect(exportButton().textContent).toBe("Rendering…");
    expect(screen.getByText("Rendering clip 2/2")).toBeTruthy();
    fireEvent.click(exportButton());
    await settle();
    expect(bridge.callsOf("render_montage")).toHaveLength(1);

    await act(async () => bridge.answer("render_montage", null));
    await settle();
    expect(exportButton().disabled).toBe(false);
    expect(screen.queryByText(/Rendering clip/)).toBeNull();
    // The step was left while it ran: its success view is not shown.
    expect(screen.queryByRole("heading", { name: "Montage exported" })).toBeNull();
    expect(bridge.listenerCount("render-progress")).toBe(0);

    await act(async () => fireEvent.click(exportButton()));
    await settle();
    expect(bridge.callsOf("render_montage")).toHaveLength(2);
  });

  it("shows a render's failure in the banner of whichever step is current", async () => {
    await resume();
    await act(async () => fireEvent.click(exportButton()));
    await settle();
    fireEvent.click(stepButton("Import"));
    await act(async () => bridge.fail("render_montage", "ffmpeg segment 1 failed: disk full"));
    await settle();
    expect(screen.getByRole("alert").textContent).toContain("ffmpeg segment 1 failed: disk full");
    expect(screen.getByText("Import gameplay")).toBeTruthy();
  });
});

describe("the error banner over a later success", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeBridge();
    startWith(bridge, stored());
  });

  // Each case fails an action, then runs the same action again with success;
  // the banner stays, since only the "×", goTo, a resume or a reset clear it.
  it.each<[string, string, () => Promise<void>]>([
    [
      "a good export after a failed one",
      "ffmpeg segment 1 failed: disk full",
      async () => {
        await act(async () => fireEvent.click(exportButton()));
        await settle();
        await act(async () => bridge.fail("render_montage", "ffmpeg segment 1 failed: disk full"));
        await settle();
        await act(async () => fireEvent.click(exportButton()));
        await settle();
        await act(async () => bridge.answer("render_montage", null));
        await settle();
        expect(screen.getByRole("heading", { name: "Montage exported" })).toBeTruthy();
      },
    ],
    [
      "a good probe after a failed one",
      "ffprobe failed: Invalid data found when processing input",
      async () => {
        fireEvent.click(stepButton("Import"));
        bridge.on("plugin:dialog|open", () => "/videos/next.mkv");
        bridge.on("probe_video", () => {
          throw "ffprobe failed: Invalid data found when processing input";
        });
        await act(async () => fireEvent.click(screen.getByRole("button", { name: "Choose a different video" })));
        await settle();
        bridge.on("probe_video", () => INFO);
        await act(async () => fireEvent.click(screen.getByRole("button", { name: "Choose a different video" })));
        await settle();
        expect(screen.getByRole("button", { name: "Prepare for editing" })).toBeTruthy();
      },
    ],
  ])("keeps the banner after %s", async (_what, failure, failThenSucceed) => {
    await resume();
    await failThenSucceed();
    expect(screen.getByRole("alert").textContent).toContain(failure);
  });
});

describe("a resumed record the app did not write", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeBridge();
  });

  it("opens Import for a record without a source, showing the pick button", async () => {
    const { sourcePath: _, ...withoutSource } = JSON.parse(stored());
    startWith(bridge, JSON.stringify(withoutSource));
    await resume();
    fireEvent.click(stepButton("Import"));
    expect(screen.getByRole("button", { name: "Open gameplay video" })).toBeTruthy();
  });

  it("builds clips from the default lead-out when the stored one is a text", async () => {
    startWith(bridge, stored({ events: [kill(100)], rules: { post: "5", pre: 6, aggressiveness: 0 } }));
    await resume();
    expect(clipTexts()).toEqual(["#11:34–1:430:091k"]);
  });
});
