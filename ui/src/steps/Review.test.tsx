import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useCallback, useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { newProject, type KillEvent, type Project, type WorkflowStepId } from "../project";
import { useRenderJob } from "../useRenderJob";
import { ReviewScreen, REGENERATE_QUESTION } from "./Review";

const bridge = vi.hoisted(() => ({
  invoke: vi.fn(),
  listenEvent: vi.fn(),
  saveFileDialog: vi.fn(),
  confirmDialog: vi.fn(),
  revealFile: vi.fn(),
}));

vi.mock("../bridge", () => ({
  ...bridge,
  streamUrl: (path: string) => `stream://localhost/${encodeURIComponent(path)}`,
  assetUrl: (path: string) => `asset://localhost/${encodeURIComponent(path)}`,
}));

function ev(t: number, confidence: number, frameHits = 3): KillEvent {
  return { t, tEnd: t + 0.5, confidence, frameHits, x: 10, y: 20, x0: 5, y0: 6 };
}

const WS = "/home/u/.vls/ws";
const PROXY = `${WS}/_proxy.mp4`;

function baseProject(changes: Partial<Project> = {}): Project {
  return {
    ...newProject(WS),
    sourcePath: "/videos/match.mkv",
    proxyPath: PROXY,
    videoInfo: { width: 1920, height: 1080, duration: 600, fps: 60, vcodec: "h264", hasAudio: true, vfr: false },
    templatePath: `${WS}/_template.png`,
    // two kills close together (one clip 4–15) and one alone (194–203)
    events: [ev(10, 0.8), ev(12, 0.7, 5), ev(200, 0.95, 8)],
    rules: { ...newProject().rules, aggressiveness: 0 },
    ...changes,
  };
}

interface Calls {
  patches: Partial<Project>[];
  goTo: WorkflowStepId[];
  errors: unknown[];
  resets: number;
}

function Harness({ initial, calls }: { initial: Project; calls: Calls }) {
  const [project, setProject] = useState(initial);
  const onError = useCallback((e: unknown) => calls.errors.push(e), [calls]);
  const renderJob = useRenderJob(onError);
  return (
    <ReviewScreen
      project={project}
      patch={(changes) => {
        calls.patches.push(changes);
        setProject((p) => ({ ...p, ...changes }));
      }}
      goTo={(s) => calls.goTo.push(s)}
      onError={onError}
      reset={() => calls.resets++}
      render={renderJob.status}
      exportMontage={(clips, onSuccess) => renderJob.start(project, clips, onSuccess)}
    />
  );
}

function setup(initial: Project = baseProject()) {
  const calls: Calls = { patches: [], goTo: [], errors: [], resets: 0 };
  const utils = render(<Harness initial={initial} calls={calls} />);
  return { calls, ...utils };
}

const title = () => screen.getByRole("heading", { level: 2 }).textContent;
const eventRows = () => within(screen.getByRole("list", { name: "Detected events" })).queryAllByRole("button");
const clipRows = () => screen.queryAllByTestId("clip-row");
const summary = () => screen.getByTestId("clip-summary").textContent;
const slider = (name: string) => screen.getByRole("slider", { name }) as HTMLInputElement;
const exportButton = () => screen.getByRole("button", { name: /Export montage|Rendering…/ }) as HTMLButtonElement;

beforeEach(() => {
  for (const f of Object.values(bridge)) f.mockReset();
  vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
  vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => undefined);
});

describe("events and sensitivity", () => {
  it("shows every event above the stored threshold, numbered in order", () => {
    setup();
    expect(title()).toBe("Found 3 kills");
    expect(eventRows().map((r) => r.textContent)).toEqual([
      "#10:1080%3 hits▶",
      "#20:1270%5 hits▶",
      "#33:2095%8 hits▶",
    ]);
    expect(eventRows()[0].getAttribute("title")).toBe("Preview kill at 0:10 (\u22124s / +4s)");
    expect(screen.getByText(/instant, no re-scan\. 3 of 3 shown\./)).toBeTruthy();
    expect(summary()).toBe("2 clips · 0:20");
  });

  it("raising the sensitivity hides weak kills, adds the total to the title and drops their clips", () => {
    const { calls } = setup();
    fireEvent.change(slider("Match sensitivity"), { target: { value: "0.75" } });
    expect(title()).toBe("Found 2 kills of 3");
    expect(eventRows()).toHaveLength(2);
    expect(screen.getByText("0.750")).toBeTruthy();
    expect(screen.getByText(/2 of 3 shown\./)).toBeTruthy();
    // the 4–15 clip lost the kill at 12 s: it is now 4–13
    expect(summary()).toBe("2 clips · 0:18");
    expect(screen.getByTestId("recipe-text").textContent).toContain("#1  00:04–00:13  1k  0.8");
    // the sensitivity is never written to the project
    expect(calls.patches).toEqual([]);
  });

  it("a stored threshold above every kill gives the empty-list text, the thumb at the right end", () => {
    setup(baseProject({ threshold: 0.97 }));
    expect(title()).toBe("Found 0 kills of 3");
    expect(screen.getByText("No kills above this sensitivity.")).toBeTruthy();
    expect(slider("Match sensitivity").value).toBe("0.95");
    expect(screen.getByText("0.970")).toBeTruthy();
  });

  it("a threshold below every kill shows them all; the thumb rests at the left end while the label shows the value", () => {
    setup(baseProject({ threshold: 0.1 }));
    expect(eventRows()).toHaveLength(3);
    expect(slider("Match sensitivity").min).toBe("0.7");
    expect(slider("Match sensitivity").value).toBe("0.7");
    expect(screen.getByText("0.100")).toBeTruthy();
  });

  it("with no events: zero kills, the empty text, the default range and no clips", () => {
    setup(baseProject({ events: [] }));
    expect(title()).toBe("Found 0 kills");
    expect(screen.getByText("No events detected.")).toBeTruthy();
    expect([slider("Match sensitivity").min, slider("Match sensitivity").max]).toEqual(["0.4", "0.9"]);
    expect(summary()).toBe("0 clips · 0:00");
    expect(screen.getByText("No clips.")).toBeTruthy();
    expect(screen.getByText("No clips — loosen the recipe or lower match sensitivity.")).toBeTruthy();
    expect(slider("Montage position").disabled).toBe(true);
    expect(exportButton().disabled).toBe(true);
  });

  it("leaving and coming back resets the sensitivity to the stored threshold", () => {
    const project = baseProject();
    const first = setup(project);
    fireEvent.change(slider("Match sensitivity"), { target: { value: "0.9" } });
    expect(eventRows()).toHaveLength(1);
    first.unmount();
    setup(project);
    expect(eventRows()).toHaveLength(3);
    expect(screen.getByText("0.400")).toBeTruthy();
  });
});

describe("recipe controls", () => {
  it("one slider move stores all eight rule keys", () => {
    const { calls } = setup(baseProject({ rules: { pre: 6 } as Project["rules"] }));
    fireEvent.change(slider("Lead-out"), { target: { value: "5.5" } });
    expect(calls.patches).toHaveLength(1);
    expect(calls.patches[0].rules).toEqual({
      pre: 6, post: 5.5, mergeGap: 4, minClip: 2, absorbGap: 1.5, densityWindow: 10, aggressiveness: 25, confGate: 0.55,
    });
    expect(screen.getByText("5.5s")).toBeTruthy();
  });

  it.each([
    ["Aggressiveness", "100", "aggressiveness", 100],
    ["Lead-in", "2", "pre", 2],
    ["Minimum clip", "4.5", "minClip", 4.5],
  ])("%s to %s sets %s", (name, value, key, want) => {
    const { calls } = setup();
    fireEvent.change(slider(name), { target: { value } });
    expect(calls.patches.at(-1)?.rules).toMatchObject({ [key]: want });
  });

  it("aggressiveness 100 keeps only the best clip and the summary follows", () => {
    setup();
    fireEvent.change(slider("Aggressiveness"), { target: { value: "100" } });
    expect(summary()).toBe("1 clips · 0:11");
    expect(clipRows()).toHaveLength(1);
  });

  it.each([
    ["Format", "Vertical 9:16 (Shorts)", { preset: "shorts-1080x1920" }],
    ["Format", "Landscape 16:9 (YouTube)", { preset: "youtube-1080p" }],
    ["Encoder", "CPU (compatible)", { encoder: "libx264" }],
    ["Transition", "Crossfade", { transition: "crossfade" }],
  ])("the %s pill %j patches %j and is marked", (group, label, want) => {
    const { calls } = setup(baseProject({ preset: "other" }));
    const button = within(screen.getByRole("group", { name: group })).getByRole("button", { name: label });
    fireEvent.click(button);
    expect(calls.patches.at(-1)).toEqual(want);
    expect(button.getAttribute("aria-pressed")).toBe("true");
  });

  it("the transition length shows only for a transition, with two decimals", () => {
    const { calls } = setup();
    expect(screen.queryByRole("slider", { name: "Transition length" })).toBeNull();
    expect(
      within(screen.getByRole("group", { name: "Transition" })).getAllByRole("button").map((b) => b.textContent),
    ).toEqual(["None (hard cut)", "Fade", "Crossfade"]);
    fireEvent.click(screen.getByRole("button", { name: "Fade" }));
    expect(screen.getByText("0.40s")).toBeTruthy();
    fireEvent.change(slider("Transition length"), { target: { value: "1.25" } });
    expect(calls.patches.at(-1)).toEqual({ transitionDur: 1.25 });
    expect(screen.getByText("1.25s")).toBeTruthy();
  });

  it("fills each slider's track up to its thumb", () => {
    setup();
    const fill = (name: string) => slider(name).style.getPropertyValue("--fill");
    // A sensitivity below every kill: the thumb, and so the fill, rests at the left end.
    expect(fill("Match sensitivity")).toBe("0%");
    // The second clip starts 11 s into a montage of 20 s.
    expect(fill("Montage position")).toBe("0%");
    fireEvent.click(within(clipRows()[1]).getByRole("button", { name: "Play from here" }));
    expect(fill("Montage position")).toBe("55%");
    expect(fill("Lead-out")).toBe("20%");
    fireEvent.change(slider("Lead-out"), { target: { value: "7.5" } });
    expect(fill("Lead-out")).toBe("50%");
  });

  it("Re-calibrate goes to calibrate", () => {
    const { calls } = setup();
    fireEvent.click(screen.getByRole("button", { name: "Re-calibrate" }));
    expect(calls.goTo).toEqual(["calibrate"]);
  });
});

describe("kill preview", () => {
  const dialog = () => screen.queryByRole("dialog");

  it("opens on a row with the proxy stream, starts 4 s before and loops 4 s after the kill", () => {
    setup(baseProject({ events: [ev(2, 0.8, 4)] }));
    fireEvent.click(eventRows()[0]);
    expect(eventRows()[0].className).toContain("selected");
    const box = dialog()!;
    expect(box.textContent).toContain("Kill #1 · 0:02 · 80% · 4 hits");
    expect(box.textContent).toContain("Showing \u22124s \u2192 +4s around the kill · loops · click outside or Esc to close");
    const video = box.querySelector("video")!;
    expect(video.getAttribute("src")).toBe(`stream://localhost/${encodeURIComponent(PROXY)}`);
    expect(video.controls).toBe(true);

    video.currentTime = 77;
    fireEvent.loadedMetadata(video);
    expect(video.currentTime).toBe(0);
    // It plays once the jump has landed, not while it is under way.
    expect(HTMLMediaElement.prototype.play).not.toHaveBeenCalled();
    fireEvent.seeked(video);
    expect(HTMLMediaElement.prototype.play).toHaveBeenCalledTimes(1);
    // A seek of the user's own leaves the player as it is.
    video.currentTime = 3;
    fireEvent.seeked(video);
    expect(HTMLMediaElement.prototype.play).toHaveBeenCalledTimes(1);

    video.currentTime = 5.9;
    fireEvent.timeUpdate(video);
    expect(video.currentTime).toBe(5.9);
    video.currentTime = 6;
    fireEvent.timeUpdate(video);
    expect(video.currentTime).toBe(0);
  });

  // [what, probed source duration, the video's own duration, kill time, where the player stops]
  it.each<[string, number, number, number, "ended" | "loop point"]>([
    ["a kill within 4 s of the end", 600, 600, 598, "ended"],
    ["a source of unknown length (probed 0)", 0, 300, 298, "ended"],
    ["a source probed longer than the proxy", 600, 599.9, 598, "ended"],
    ["a kill in the middle, at its loop point", 600, 600, 300, "loop point"],
  ])("keeps looping %s: seeks back and plays again", (_what, d, own, t, stop) => {
    setup(baseProject({ events: [ev(t, 0.8)], videoInfo: { ...baseProject().videoInfo!, duration: d } }));
    fireEvent.click(eventRows()[0]);
    const video = dialog()!.querySelector("video")!;
    Object.defineProperty(video, "duration", { value: own, configurable: true });
    fireEvent.loadedMetadata(video);
    const play = vi.mocked(HTMLMediaElement.prototype.play);
    for (let round = 0; round < 2; round++) {
      play.mockClear();
      if (stop === "ended") {
        video.currentTime = own;
        fireEvent.timeUpdate(video);
        fireEvent.pause(video);
        fireEvent.ended(video);
      } else {
        video.currentTime = t + 4;
        fireEvent.timeUpdate(video);
      }
      expect(video.currentTime).toBe(t - 4);
      expect(play).not.toHaveBeenCalled();
      fireEvent.seeked(video);
      expect(play).toHaveBeenCalled();
    }
  });

  it.each<[string, () => void]>([
    ["Escape", () => fireEvent.keyDown(document.body, { key: "Escape" })],
    ["its close button", () => fireEvent.click(screen.getByRole("button", { name: "Close preview" }))],
    ["a click outside", () => fireEvent.click(screen.getByTestId("preview-overlay"))],
  ])("closes on %s and clears the selection", (_name, close) => {
    setup();
    fireEvent.click(eventRows()[1]);
    expect(dialog()).not.toBeNull();
    close();
    expect(dialog()).toBeNull();
    expect(eventRows()[1].className).not.toContain("selected");
    // The keyboard is back where the user opened the preview.
    expect(document.activeElement).toBe(eventRows()[1]);
  });

  it("keeps Tab inside the open preview", () => {
    setup();
    fireEvent.click(eventRows()[1]);
    const box = dialog()!;
    expect(box.contains(document.activeElement)).toBe(true);
    for (const shiftKey of [false, false, true, true, true]) {
      fireEvent.keyDown(document.activeElement ?? document.body, { key: "Tab", shiftKey });
      expect(box.contains(document.activeElement)).toBe(true);
    }
    // This web view reports Shift+Tab with the key "Unidentified": from the
    // first control the trap takes it (wrapping to the player, which jsdom
    // cannot focus) instead of leaving the browser to move into the page behind.
    const first = within(box).getByRole("button", { name: "Close preview" });
    first.focus();
    expect(fireEvent.keyDown(first, { key: "Unidentified", code: "Tab", shiftKey: true })).toBe(false);
    expect(box.contains(document.activeElement)).toBe(true);
    // Focus that got outside somehow is pulled back in on the next Tab.
    eventRows()[0].focus();
    fireEvent.keyDown(document.activeElement!, { key: "Tab" });
    expect(box.contains(document.activeElement)).toBe(true);
  });

  it("stays open on a click inside and on other keys", () => {
    setup();
    fireEvent.click(eventRows()[1]);
    fireEvent.click(dialog()!);
    fireEvent.keyDown(document.body, { key: "Enter" });
    expect(dialog()).not.toBeNull();
  });

  it("a new selection makes a new video element", () => {
    setup();
    fireEvent.click(eventRows()[0]);
    const first = dialog()!.querySelector("video");
    fireEvent.click(screen.getByTestId("preview-overlay"));
    fireEvent.click(eventRows()[2]);
    const second = dialog()!.querySelector("video");
    expect(second).not.toBe(first);
    expect(dialog()!.textContent).toContain("Kill #3 · 3:20 · 95% · 8 hits");
  });

  it("gives each selected event its own player, also when a sensitivity change moves another event to the selected row", () => {
    setup();
    fireEvent.click(eventRows()[0]);
    const first = dialog()!.querySelector("video")!;
    fireEvent.click(eventRows()[1]);
    const second = dialog()!.querySelector("video")!;
    expect(second).not.toBe(first);
    expect(dialog()!.textContent).toContain("Kill #2 · 0:12");

    fireEvent.click(eventRows()[0]);
    const third = dialog()!.querySelector("video")!;
    // Still the kill at 10 s in row 1: the same player goes on.
    fireEvent.change(slider("Match sensitivity"), { target: { value: "0.75" } });
    expect(dialog()!.querySelector("video")).toBe(third);
    // Now row 1 holds the kill at 200 s: a new player, started at its own lead-in.
    fireEvent.change(slider("Match sensitivity"), { target: { value: "0.9" } });
    const fourth = dialog()!.querySelector("video")!;
    expect(fourth).not.toBe(third);
    expect(dialog()!.textContent).toContain("Kill #1 · 3:20 · 95% · 8 hits");
    fireEvent.loadedMetadata(fourth);
    expect(fourth.currentTime).toBe(196);
  });

  it("without a proxy the row is selected but nothing opens", () => {
    setup(baseProject({ proxyPath: "" }));
    fireEvent.click(eventRows()[0]);
    expect(eventRows()[0].className).toContain("selected");
    expect(dialog()).toBeNull();
    expect(screen.getByText("No proxy video available for preview.")).toBeTruthy();
  });
});

describe("timeline editor", () => {
  const rowText = (i: number) => clipRows()[i].textContent ?? "";
  const click = (row: number, name: string) =>
    fireEvent.click(within(clipRows()[row]).getByRole("button", { name }));

  it("lists the recipe clips with their lengths and kills", () => {
    setup();
    expect(screen.getByTestId("timeline-head").textContent).toBe("2 clips · 0:20");
    expect(clipRows().map((r) => r.textContent?.slice(0, r.textContent.indexOf("Start")))).toEqual([
      "#10:04–0:150:112k",
      "#23:14–3:230:091k",
    ]);
  });

  it("the head says clip in the singular for one clip while the summary keeps clips", () => {
    setup(baseProject({ events: [ev(200, 0.95)] }));
    expect(screen.getByTestId("timeline-head").textContent).toBe("1 clip · 0:09");
    expect(summary()).toBe("1 clips · 0:09");
  });

  it("nudges move the bounds in half seconds and the summary follows", () => {
    setup();
    click(0, "Extend clip earlier");
    click(0, "Extend clip earlier");
    expect(rowText(0)).toContain("0:03–0:15");
    click(0, "Extend clip later");
    click(0, "Extend clip later");
    expect(rowText(0)).toContain("0:03–0:16");
    expect(summary()).toBe("2 clips · 0:22");
    click(0, "Reset to detected bounds");
    expect(rowText(0)).toContain("0:04–0:15");
  });

  it("an end nudge stops at the source's end", () => {
    setup(baseProject({ events: [ev(598, 0.9)] }));
    // the recipe clip already ends at 600 s
    click(0, "Extend clip later");
    expect(rowText(0)).toContain("9:52–10:00");
  });

  it("after an edit a recipe change shows the drift button and keeps the list; no keeps it, yes rebuilds", async () => {
    setup();
    click(1, "Remove clip");
    expect(clipRows()).toHaveLength(1);
    expect(screen.queryByRole("button", { name: /Regenerate timeline/ })).toBeNull();

    fireEvent.change(slider("Lead-in"), { target: { value: "2" } });
    const regen = screen.getByRole("button", { name: "Recipe changed — Regenerate timeline" });
    expect(clipRows()).toHaveLength(1);
    expect(rowText(0)).toContain("0:04–0:15");

    bridge.confirmDialog.mockResolvedValueOnce(false);
    await act(async () => fireEvent.click(regen));
    expect(bridge.confirmDialog).toHaveBeenCalledWith(REGENERATE_QUESTION);
    expect(clipRows()).toHaveLength(1);
    expect(screen.getByRole("button", { name: /Regenerate timeline/ })).toBeTruthy();

    bridge.confirmDialog.mockResolvedValueOnce(true);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Regenerate timeline/ })));
    expect(clipRows()).toHaveLength(2);
    expect(rowText(0)).toContain("0:08–0:15");
    expect(screen.queryByRole("button", { name: /Regenerate timeline/ })).toBeNull();
  });

  it("an unedited list follows the recipe without asking", () => {
    setup();
    fireEvent.change(slider("Lead-in"), { target: { value: "2" } });
    expect(rowText(0)).toContain("0:08–0:15");
    expect(bridge.confirmDialog).not.toHaveBeenCalled();
  });

  it("removing every clip empties the filmstrip, disables the scrub slider and the export", () => {
    setup();
    click(1, "Remove clip");
    click(0, "Remove clip");
    expect(screen.getByText("No clips.")).toBeTruthy();
    expect(slider("Montage position").disabled).toBe(true);
    expect(exportButton().disabled).toBe(true);
    expect(summary()).toBe("0 clips · 0:00");
  });

  it("removing the current last clip moves the highlight to the new last clip", () => {
    setup(baseProject({ events: [ev(10, 0.9), ev(100, 0.9), ev(200, 0.9)] }));
    click(2, "Play from here");
    expect(clipRows()[2].className).toContain("current");
    click(2, "Remove clip");
    expect(clipRows()).toHaveLength(2);
    expect(clipRows()[1].className).toContain("current");
  });

  it("plays the montage clip after clip and pauses after the last", () => {
    setup();
    const video = screen.getByTestId("timeline-player") as HTMLVideoElement;
    click(0, "Play from here");
    expect(video.currentTime).toBe(4);
    expect(HTMLMediaElement.prototype.play).toHaveBeenCalledTimes(1);
    expect(screen.getByText(/^▶ 0:00 \/ 0:20$/)).toBeTruthy();

    // the player has not arrived yet: its stale position past the clip's end does not jump
    video.currentTime = 15;
    fireEvent.timeUpdate(video);
    expect(video.currentTime).toBe(15);
    expect(clipRows()[0].className).toContain("current");

    video.currentTime = 4.1;
    fireEvent.timeUpdate(video);
    video.currentTime = 10;
    fireEvent.timeUpdate(video);
    expect(screen.getByText(/^▶ 0:06 \/ 0:20$/)).toBeTruthy();

    video.currentTime = 15;
    fireEvent.timeUpdate(video);
    expect(video.currentTime).toBe(194);
    expect(HTMLMediaElement.prototype.play).toHaveBeenCalledTimes(2);
    expect(clipRows()[1].className).toContain("current");

    video.currentTime = 194.2;
    fireEvent.timeUpdate(video);
    video.currentTime = 203;
    fireEvent.timeUpdate(video);
    expect(HTMLMediaElement.prototype.pause).toHaveBeenCalledTimes(1);
    expect(screen.getByText(/^❚❚ 0:20 \/ 0:20$/)).toBeTruthy();
  });

  it("keeps every block of a long montage in a strip wide enough for all of them", () => {
    setup(
      baseProject({
        events: Array.from({ length: 150 }, (_, i) => ev(10 + i * 20, 0.9)),
        videoInfo: { ...baseProject().videoInfo!, duration: 3600 },
      }),
    );
    const strip = screen.getByTestId("filmstrip");
    expect(strip.querySelectorAll("button")).toHaveLength(150);
    // 150 blocks of at least 6 px with 2 px between them; the strip scrolls inside its frame.
    expect(strip.style.minWidth).toBe("1198px");
    expect(strip.parentElement!.className).toBe("filmstrip-scroll");
  });

  it("puts the playhead inside the current clip's block, where the player is in that clip", () => {
    setup();
    const blocks = screen.getByTestId("filmstrip").querySelectorAll("button");
    // The second clip's block held at its least width: its place is no share of the montage time.
    const place = (el: Element, left: number, width: number) => {
      Object.defineProperty(el, "offsetLeft", { value: left, configurable: true });
      Object.defineProperty(el, "offsetWidth", { value: width, configurable: true });
    };
    place(blocks[0], 0, 300);
    place(blocks[1], 302, 6);
    const playhead = () => (document.querySelector(".playhead") as HTMLElement).style.left;
    const video = screen.getByTestId("timeline-player") as HTMLVideoElement;
    click(1, "Play from here");
    expect(playhead()).toBe("302px");
    video.currentTime = 198.5;
    fireEvent.timeUpdate(video);
    expect(playhead()).toBe("305px");
    click(0, "Play from here");
    video.currentTime = 9.5;
    fireEvent.timeUpdate(video);
    expect(playhead()).toBe("150px");
  });

  it("a click at the right edge of a block seeks just before that clip's end", () => {
    setup();
    const blocks = screen.getByTestId("filmstrip").querySelectorAll("button");
    vi.spyOn(blocks[0], "getBoundingClientRect").mockReturnValue({ left: 100, width: 200 } as DOMRect);
    fireEvent.click(blocks[0], { clientX: 300 });
    const video = screen.getByTestId("timeline-player") as HTMLVideoElement;
    expect(video.currentTime).toBeCloseTo(14.99, 10);
    expect(blocks[0].getAttribute("title")).toBe("#1  0:04–0:15 · click within segment to seek");
  });

  it("the scrub slider seeks into the clip under the montage time, playing only if it was", () => {
    setup();
    const video = screen.getByTestId("timeline-player") as HTMLVideoElement;
    fireEvent.change(slider("Montage position"), { target: { value: "13" } });
    expect(video.currentTime).toBe(196);
    expect(HTMLMediaElement.prototype.play).not.toHaveBeenCalled();
    expect(clipRows()[1].className).toContain("current");
  });

  it("scrubbing a playing player keeps it playing", () => {
    setup();
    const video = screen.getByTestId("timeline-player") as HTMLVideoElement;
    click(0, "Play from here");
    const play = vi.mocked(HTMLMediaElement.prototype.play);
    play.mockClear();
    fireEvent.change(slider("Montage position"), { target: { value: "13" } });
    expect(video.currentTime).toBe(196);
    expect(play).toHaveBeenCalledTimes(1);
    expect(screen.getByText(/^▶ 0:13 \/ 0:20$/)).toBeTruthy();
  });

  it("follows the player's own play and pause in the ▶/❚❚ label", () => {
    setup();
    const video = screen.getByTestId("timeline-player") as HTMLVideoElement;
    const label = () => screen.getByText(/\/ 0:20$/).textContent;
    expect(label()).toBe("❚❚ 0:00 / 0:20");
    fireEvent.play(video);
    expect(label()).toBe("▶ 0:00 / 0:20");
    fireEvent.pause(video);
    expect(label()).toBe("❚❚ 0:00 / 0:20");
    // After its own pause a scrub no longer starts it.
    fireEvent.change(slider("Montage position"), { target: { value: "3" } });
    expect(HTMLMediaElement.prototype.play).not.toHaveBeenCalled();
  });

  it("a player that refuses to play is ignored", () => {
    vi.mocked(HTMLMediaElement.prototype.play).mockRejectedValue(new Error("NotAllowedError"));
    setup();
    click(0, "Play from here");
    expect((screen.getByTestId("timeline-player") as HTMLVideoElement).currentTime).toBe(4);
  });
});

describe("export", () => {
  function controlledRender() {
    let resolve!: (v: unknown) => void;
    let reject!: (e: unknown) => void;
    const progress: ((p: unknown) => void)[] = [];
    const unlisten = vi.fn();
    const order: string[] = [];
    bridge.saveFileDialog.mockResolvedValue("/out/final.mp4");
    bridge.listenEvent.mockImplementation(async (name: string, handler: (p: unknown) => void) => {
      order.push(`listen ${name}`);
      progress.push(handler);
      return unlisten;
    });
    bridge.invoke.mockImplementation(
      (cmd: string) =>
        new Promise((res, rej) => {
          order.push(cmd);
          resolve = res;
          reject = rej;
        }),
    );
    return {
      emit: (p: unknown) => act(() => progress.forEach((h) => h(p))),
      resolve: (v: unknown) => act(async () => resolve(v)),
      reject: (e: unknown) => act(async () => reject(e)),
      unlisten,
      order,
    };
  }

  it("exports the edited timeline with progress, then shows the success view", async () => {
    const r = controlledRender();
    const { calls } = setup();
    fireEvent.click(within(clipRows()[1]).getByRole("button", { name: "Trim clip start later" }));
    await act(async () => fireEvent.click(exportButton()));

    expect(bridge.saveFileDialog).toHaveBeenCalledWith({
      defaultPath: `${WS}/montage.mp4`,
      filters: [{ name: "Video", extensions: ["mp4"] }],
    });
    expect(r.order).toEqual(["listen render-progress", "render_montage"]);
    expect(bridge.invoke).toHaveBeenCalledWith("render_montage", {
      source: "/videos/match.mkv",
      clips: [{ start: 4, end: 15 }, { start: 194.5, end: 203 }],
      out: "/out/final.mp4",
      preset: "youtube-1080p",
      encoder: "libx264",
      transition: "none",
      transitionDur: 0.4,
      tmpDir: `${WS}/_segs`,
    });
    expect(exportButton().textContent).toBe("Rendering…");
    expect(exportButton().disabled).toBe(true);
    expect(screen.getByText("Rendering clip 0/2")).toBeTruthy();

    r.emit({ done: 1, total: 2 });
    expect(screen.getByText("Rendering clip 1/2")).toBeTruthy();
    expect(screen.getByTestId("render-bar").style.width).toBe("50%");
    // Every segment is written while the render still joins them: the label
    // keeps counting clips.
    r.emit({ done: 2, total: 2 });
    expect(screen.getByText("Rendering clip 2/2")).toBeTruthy();
    expect(screen.getByTestId("render-bar").style.width).toBe("100%");
    expect(exportButton().textContent).toBe("Rendering…");

    await r.resolve(null);
    expect(r.unlisten).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("heading", { name: "Montage exported" })).toBeTruthy();
    // The export button went with its screen: the keyboard goes on at the success view.
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Reveal file" }));
    expect(screen.getByTitle("/out/final.mp4").textContent).toBe("/out/final.mp4");
    // the success view takes the card's place
    expect(screen.queryByRole("heading", { name: /^Found/ })).toBeNull();
    expect(calls.errors).toEqual([]);

    bridge.revealFile.mockResolvedValue(undefined);
    fireEvent.click(screen.getByRole("button", { name: "Reveal file" }));
    expect(bridge.revealFile).toHaveBeenCalledWith("/out/final.mp4");

    // back to the screen as it was: the edit and the sensitivity are kept
    fireEvent.click(screen.getByRole("button", { name: "← Adjust & re-export" }));
    expect(screen.queryByRole("heading", { name: "Montage exported" })).toBeNull();
    expect(screen.getByRole("heading", { name: /^Found/ })).toBeTruthy();
    expect(clipRows()[1].textContent).toContain("3:14–3:23");
    expect(exportButton().textContent).toBe("Export montage");
    expect(screen.queryByText(/Rendering clip/)).toBeNull();
  });

  it("takes the totals from the payloads, which count only clips of positive length", async () => {
    const r = controlledRender();
    setup();
    await act(async () => fireEvent.click(exportButton()));
    expect(screen.getByText("Rendering clip 0/2")).toBeTruthy();
    r.emit({ done: 1, total: 1 });
    expect(screen.getByText("Rendering clip 1/1")).toBeTruthy();
    expect(screen.getByTestId("render-bar").style.width).toBe("100%");
    await r.resolve(null);
  });

  it("bounds clip ends by the source's length in the recipe, the end nudge and the export", async () => {
    const r = controlledRender();
    setup(baseProject({ events: [ev(598.7, 0.9)] }));
    fireEvent.click(within(clipRows()[0]).getByRole("button", { name: "Extend clip later" }));
    await act(async () => fireEvent.click(exportButton()));
    expect(bridge.invoke.mock.calls[0][1]).toMatchObject({ clips: [{ start: 592.7, end: 600 }] });
    await r.resolve(null);
  });

  it("Start over after an export resets the project", async () => {
    const r = controlledRender();
    const { calls } = setup();
    await act(async () => fireEvent.click(exportButton()));
    await r.resolve(null);
    fireEvent.click(screen.getByRole("button", { name: "Start over" }));
    expect(calls.resets).toBe(1);
  });

  it("a failed reveal goes to the error banner", async () => {
    const r = controlledRender();
    const { calls } = setup();
    await act(async () => fireEvent.click(exportButton()));
    await r.resolve(null);
    bridge.revealFile.mockRejectedValue("no file manager");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Reveal file" })));
    expect(calls.errors).toEqual(["no file manager"]);
  });

  it("a render failure goes to the error banner and keeps the screen and its timeline", async () => {
    const r = controlledRender();
    const { calls } = setup();
    fireEvent.click(within(clipRows()[0]).getByRole("button", { name: "Remove clip" }));
    await act(async () => fireEvent.click(exportButton()));
    await r.reject("ffmpeg segment 0 failed: Unknown encoder 'h264_nvenc'");
    expect(calls.errors).toEqual(["ffmpeg segment 0 failed: Unknown encoder 'h264_nvenc'"]);
    expect(r.unlisten).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("heading", { name: "Montage exported" })).toBeNull();
    expect(screen.queryByText(/Rendering clip/)).toBeNull();
    expect(exportButton().disabled).toBe(false);
    expect(clipRows()).toHaveLength(1);
  });

  it("a failed render with the GPU encoder shows the render's own text", async () => {
    const r = controlledRender();
    const { calls } = setup(baseProject({ encoder: "h264_nvenc" }));
    await act(async () => fireEvent.click(exportButton()));
    await r.reject("ffmpeg segment 0 failed: [h264_nvenc @ 0x5581] Cannot load libcuda.so.1");
    expect(calls.errors).toEqual(["ffmpeg segment 0 failed: [h264_nvenc @ 0x5581] Cannot load libcuda.so.1"]);
  });

  it("cancelling the save dialog starts nothing and leaves no progress bar", async () => {
    bridge.saveFileDialog.mockResolvedValue(null);
    setup();
    await act(async () => fireEvent.click(exportButton()));
    expect(bridge.listenEvent).not.toHaveBeenCalled();
    expect(bridge.invoke).not.toHaveBeenCalled();
    expect(screen.queryByText(/Rendering clip/)).toBeNull();
    expect(exportButton().textContent).toBe("Export montage");
  });

  it("a failing save dialog goes to the error banner", async () => {
    bridge.saveFileDialog.mockRejectedValue("portal gone");
    const { calls } = setup();
    await act(async () => fireEvent.click(exportButton()));
    expect(calls.errors).toEqual(["portal gone"]);
    expect(bridge.invoke).not.toHaveBeenCalled();
  });

  it("sends the recipe's format, encoder and transition choices", async () => {
    const r = controlledRender();
    setup();
    fireEvent.click(screen.getByRole("button", { name: "Vertical 9:16 (Shorts)" }));
    fireEvent.click(screen.getByRole("button", { name: "CPU (compatible)" }));
    fireEvent.click(screen.getByRole("button", { name: "Fade" }));
    fireEvent.change(slider("Transition length"), { target: { value: "0.75" } });
    await act(async () => fireEvent.click(exportButton()));
    expect(bridge.invoke.mock.calls[0][1]).toMatchObject({
      preset: "shorts-1080x1920",
      encoder: "libx264",
      transition: "fade",
      transitionDur: 0.75,
    });
    await r.resolve(null);
  });
});
