import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FROZEN_AFTER_MS, FROZEN_CHECK_MS, FrozenPlayerWatch, type PlayerSample, useFrozenPlayerRecovery } from "./playback";

const playing = (time: number): PlayerSample => ({ time, paused: false, seeking: false, ended: false, readyState: 4 });

describe("FrozenPlayerWatch", () => {
  // [what, the looks taken every 500 ms, the first look (0-based) that says frozen, or null]
  it.each<[string, PlayerSample[], number | null]>([
    ["a player that moves", [0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4].map(playing), null],
    ["a player that stands still while playing", Array.from({ length: 9 }, () => playing(18.5)), 6],
    ["paused", Array.from({ length: 9 }, () => ({ ...playing(5), paused: true })), null],
    ["at its end", Array.from({ length: 9 }, () => ({ ...playing(26), ended: true })), null],
    ["seeking", Array.from({ length: 9 }, () => ({ ...playing(5), seeking: true })), null],
    ["waiting for data", Array.from({ length: 9 }, () => ({ ...playing(5), readyState: 2 })), null],
    // The stand-still is counted from the last move, and afresh after a pause.
    ["still after moving", [playing(1), playing(1.5), ...Array.from({ length: 8 }, () => playing(2))], 8],
    [
      "still, paused, then still again",
      [
        ...Array.from({ length: 5 }, () => playing(7)),
        { ...playing(7), paused: true },
        ...Array.from({ length: 7 }, () => playing(7)),
      ],
      12,
    ],
  ])("%s", (_what, looks, frozenAt) => {
    const watch = new FrozenPlayerWatch();
    const verdicts = looks.map((s, i) => watch.observe(i * FROZEN_CHECK_MS, s));
    expect(verdicts.indexOf(true) === -1 ? null : verdicts.indexOf(true)).toBe(frozenAt);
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
