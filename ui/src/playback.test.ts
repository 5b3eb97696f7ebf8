import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  FROZEN_AFTER_MS,
  FROZEN_CHECK_MS,
  FrozenPlayerWatch,
  type PlayerRecovery,
  type PlayerSample,
  STALLED_AFTER_MS,
  useFrozenPlayerRecovery,
} from "./playback";

const DURATION = 240.07;
const playing = (time: number): PlayerSample => ({
  time,
  paused: false,
  seeking: false,
  ended: false,
  readyState: 4,
  duration: DURATION,
});
const still = (n: number, s: PlayerSample) => Array.from({ length: n }, () => s);
const ended: PlayerSample = { ...playing(DURATION), paused: true, ended: true };
const FROZEN_LOOKS = FROZEN_AFTER_MS / FROZEN_CHECK_MS;
const STALLED_LOOKS = STALLED_AFTER_MS / FROZEN_CHECK_MS;

describe("FrozenPlayerWatch", () => {
  // [what, the looks taken every 500 ms ("seek": a seek was asked for there),
  //  the first look (0-based, seeks counted) that needs a recovery and what it is, or null]
  it.each<[string, (PlayerSample | "seek")[], [number, PlayerRecovery] | null]>([
    ["a player that moves", [0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4].map(playing), null],
    [
      "a player that stands still while playing",
      still(9, playing(18.5)),
      [FROZEN_LOOKS, { reason: "frozen", at: 18.5 }],
    ],
    ["paused", still(9, { ...playing(5), paused: true }), null],
    // This web view's players report readyState 2 most of the time while they play.
    ["moving with readyState 2", [0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4].map((t) => ({ ...playing(t), readyState: 2 })), null],
    [
      "stuck with readyState 2",
      still(9, { ...playing(229.3), readyState: 2 }),
      [FROZEN_LOOKS, { reason: "frozen", at: 229.3 }],
    ],
    // Seeking or without even the current frame: it may be waiting, so it is given longer.
    ["seeking for a while", still(STALLED_LOOKS, { ...playing(5), seeking: true }), null],
    [
      "seeking for good",
      still(STALLED_LOOKS + 2, { ...playing(5), seeking: true }),
      [STALLED_LOOKS, { reason: "frozen", at: 5 }],
    ],
    [
      "without its current frame for good",
      still(STALLED_LOOKS + 2, { ...playing(7), readyState: 1 }),
      [STALLED_LOOKS, { reason: "frozen", at: 7 }],
    ],
    // The stand-still is counted from the last move, and afresh after a pause.
    [
      "still after moving",
      [playing(1), playing(1.5), ...still(8, playing(2))],
      [FROZEN_LOOKS + 2, { reason: "frozen", at: 2 }],
    ],
    [
      "still, paused, then still again",
      [...still(5, playing(7)), { ...playing(7), paused: true }, ...still(7, playing(7))],
      [FROZEN_LOOKS + 6, { reason: "frozen", at: 7 }],
    ],
    // Ends: a jump to the end in the middle of playing is not one.
    [
      "an end far before playing could reach it",
      [playing(228.3), playing(228.8), playing(229.3), ended, ...still(5, ended)],
      [3, { reason: "false-end", at: 229.3 }],
    ],
    ["the real end", [playing(238.8), playing(239.3), playing(239.8), ended, ...still(8, ended)], null],
    ["the end after a seek to it", [playing(100), playing(100.5), "seek", ended, ...still(8, ended)], null],
    ["the end of a player that was paused", [{ ...playing(100), paused: true }, ended], null],
    ["the end where a seek was seen under way", [playing(100), { ...playing(239), seeking: true }, ended], null],
    [
      "a false end after a real one and a replay",
      [playing(239.8), ended, "seek", playing(10), playing(10.5), ended],
      [5, { reason: "false-end", at: 10.5 }],
    ],
  ])("%s", (_what, looks, want) => {
    const watch = new FrozenPlayerWatch();
    let found: [number, PlayerRecovery] | null = null;
    looks.forEach((look, i) => {
      if (look === "seek") {
        watch.seeked();
        return;
      }
      const recovery = watch.observe(i * FROZEN_CHECK_MS, look);
      if (recovery && !found) found = [i, recovery];
    });
    expect(found).toEqual(want);
  });

  it("takes a faster playback rate into account", () => {
    const watch = new FrozenPlayerWatch();
    const fast = (t: number): PlayerSample => ({ ...playing(t), duration: 20, rate: 4 });
    expect(watch.observe(0, fast(17.5))).toBeNull();
    expect(watch.observe(FROZEN_CHECK_MS, { ...fast(20), paused: true, ended: true })).toBeNull();
  });
});

describe("useFrozenPlayerRecovery", () => {
  let video: HTMLVideoElement;
  let load: ReturnType<typeof vi.spyOn>;
  let play: ReturnType<typeof vi.spyOn>;

  beforeEach(() => {
    vi.useFakeTimers();
    video = document.createElement("video");
    Object.defineProperty(video, "paused", { value: false, configurable: true });
    Object.defineProperty(video, "readyState", { value: 4, configurable: true });
    video.currentTime = 18.52;
    load = vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => undefined);
    play = vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("loads a frozen player again and plays on from where it stood", () => {
    const { unmount } = renderHook(() => useFrozenPlayerRecovery({ current: video }));
    act(() => void vi.advanceTimersByTime(FROZEN_AFTER_MS - FROZEN_CHECK_MS));
    expect(load).not.toHaveBeenCalled();
    act(() => void vi.advanceTimersByTime(2 * FROZEN_CHECK_MS));
    expect(load).toHaveBeenCalledTimes(1);

    // The reload's metadata: the element's own handlers put it elsewhere first.
    video.currentTime = 0;
    video.dispatchEvent(new Event("loadedmetadata"));
    expect(video.currentTime).toBe(18.52);
    expect(play).toHaveBeenCalledTimes(1);
    // A later load of the element's own is not taken for the recovery's.
    video.currentTime = 3;
    video.dispatchEvent(new Event("loadedmetadata"));
    expect(video.currentTime).toBe(3);

    unmount();
    act(() => void vi.advanceTimersByTime(10 * FROZEN_AFTER_MS));
    expect(load).toHaveBeenCalledTimes(1);
  });

  const set = (props: Partial<Record<"paused" | "ended" | "readyState" | "duration", number | boolean>>) => {
    for (const [name, value] of Object.entries(props)) {
      Object.defineProperty(video, name, { value, configurable: true });
    }
  };
  /** Plays from `from` for `looks` looks, half a second of media per look. */
  const playFor = (from: number, looks: number) => {
    video.currentTime = from;
    for (let i = 0; i < looks; i++) {
      act(() => void vi.advanceTimersByTime(FROZEN_CHECK_MS));
      video.currentTime += FROZEN_CHECK_MS / 1000;
    }
  };

  it("loads a player again that stands still with readyState 2, as the timeline's does", () => {
    set({ readyState: 2, duration: DURATION });
    renderHook(() => useFrozenPlayerRecovery({ current: video }));
    playFor(100, 4);
    expect(load).not.toHaveBeenCalled();
    act(() => void vi.advanceTimersByTime(FROZEN_AFTER_MS + FROZEN_CHECK_MS));
    expect(load).toHaveBeenCalledTimes(1);
    video.dispatchEvent(new Event("loadedmetadata"));
    expect(video.currentTime).toBe(102);
  });

  it.each<[string, boolean, number]>([
    ["a jump to the end while it plays is undone where it played", false, 1],
    ["an end reached by a seek stays", true, 0],
  ])("%s", (_what, seekFirst, reloads) => {
    set({ readyState: 2, duration: DURATION });
    renderHook(() => useFrozenPlayerRecovery({ current: video }));
    playFor(228, 4); // the last look saw 229.5
    if (seekFirst) video.dispatchEvent(new Event("seeking"));
    video.currentTime = DURATION;
    set({ paused: true, ended: true });
    // Seen at once, not at the next look.
    video.dispatchEvent(new Event("ended"));
    expect(load).toHaveBeenCalledTimes(reloads);
    act(() => void vi.advanceTimersByTime(4 * FROZEN_AFTER_MS));
    expect(load).toHaveBeenCalledTimes(reloads);
    if (reloads) {
      video.dispatchEvent(new Event("loadedmetadata"));
      expect(video.currentTime).toBe(229.5);
      expect(play).toHaveBeenCalledTimes(1);
    }
  });

  it("leaves a player alone that plays to its real end", () => {
    set({ readyState: 2, duration: 26.03 });
    renderHook(() => useFrozenPlayerRecovery({ current: video }));
    playFor(24, 4);
    video.currentTime = 26.03;
    set({ paused: true, ended: true });
    video.dispatchEvent(new Event("ended"));
    act(() => void vi.advanceTimersByTime(4 * FROZEN_AFTER_MS));
    expect(load).not.toHaveBeenCalled();
  });

  it("leaves a player alone that moves or rests", () => {
    renderHook(() => useFrozenPlayerRecovery({ current: video }));
    for (let i = 0; i < 10; i++) {
      video.currentTime += 0.5;
      act(() => void vi.advanceTimersByTime(FROZEN_CHECK_MS));
    }
    Object.defineProperty(video, "paused", { value: true, configurable: true });
    act(() => void vi.advanceTimersByTime(4 * FROZEN_AFTER_MS));
    expect(load).not.toHaveBeenCalled();
  });
});
