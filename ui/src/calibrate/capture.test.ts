import { describe, expect, it } from "vitest";
import {
  CAPTURE_END_MARGIN,
  captureFrame,
  captureMoment,
  frameIndexAt,
  frameMiddle,
  frameStart,
  seekLanding,
} from "./capture";

const NTSC = 30000 / 1001;

describe("captureMoment", () => {
  const last = 20 - CAPTURE_END_MARGIN;
  it.each([
    ["inside the video", 12.5, 20, 12.5],
    ["at the start", 0, 20, 0],
    ["exactly at the margin", last, 20, last],
    ["at the end", 20, 20, last],
    ["beyond the end", 25, 20, last],
    ["a proxy shorter than the margin", 0.05, 0.05, 0],
    ["an unknown length (0)", 20, 0, 20],
    ["an unknown length (NaN)", 20, Number.NaN, 20],
    ["a live stream (Infinity)", 20, Number.POSITIVE_INFINITY, 20],
  ])("%s", (_what, position, duration, time) => {
    expect(captureMoment(position, duration)).toBe(time);
  });
});

describe("frameIndexAt: the frame whose interval holds the position", () => {
  it.each([
    ["between two frames", 1.01, 30, 30],
    ["just before the next frame", 1.033, 30, 30],
    ["on a boundary", 31 / 30, 30, 31],
    ["a boundary cut to whole nanoseconds, as a player reports it", 1.033333333, 30, 31],
    ["a boundary read back from its microseconds", 1.033333, 30, 31],
    ["the first frame", 0, 30, 0],
    ["inside the first frame", 0.02, 30, 0],
    ["a negative position", -0.5, 30, 0],
    ["an unknown position", Number.NaN, 30, 0],
    ["an unknown rate", 1.5, 0, 0],
    ["between two frames at 30000/1001", 1.0, NTSC, 29],
    ["on a boundary at 30000/1001", 1.001, NTSC, 30],
    ["the last frame of a 2 s clip", 1.98, 30, 59],
  ])("%s", (_what, position, fps, index) => {
    expect(frameIndexAt(position, fps)).toBe(index);
  });
});

describe("frameStart: the moment that names a frame", () => {
  it.each([
    ["the first frame", 0, 30, 0],
    ["a frame on a whole second", 30, 30, 1],
    ["a frame whose start has no short decimal", 31, 30, 1.033333],
    ["one whose full decimal lies above its start", 2, 30, 0.066666],
    ["at 30000/1001", 30, NTSC, 1.001],
    ["the second frame at 30000/1001", 1, NTSC, 0.033366],
  ])("%s", (_what, index, fps, time) => {
    expect(frameStart(index, fps)).toBe(time);
  });

  // ffmpeg's "-ss t" takes the first frame at or after t, the player the
  // frame whose interval holds t: the start must be read as its own frame
  // by both, and be written back exactly.
  it.each([
    ["30", 30],
    ["30000/1001", NTSC],
    ["25", 25],
    ["60", 60],
  ])("is read as its own frame by the player and by ffmpeg, for every frame of an hour at %s fps", (_what, fps) => {
    const wrong: string[] = [];
    for (let index = 0; index < fps * 3600; index += 1) {
      const t = frameStart(index, fps);
      const micros = Math.round(t * 1e6);
      const startMicros = (index * 1e6) / fps;
      const previousMicros = ((index - 1) * 1e6) / fps;
      const ffmpegFrame = micros <= startMicros + 1e-6 && micros > previousMicros;
      const decimals = (String(t).split(".")[1] ?? "").length;
      if (frameIndexAt(t, fps) !== index || !ffmpegFrame || decimals > 6) wrong.push(`${index}: ${t}`);
      if (frameIndexAt(frameMiddle(index, fps), fps) !== index) wrong.push(`${index} middle`);
      if (wrong.length > 5) break;
    }
    expect(wrong).toEqual([]);
  });
});

describe("captureFrame", () => {
  it.each([
    ["a position inside a frame", 6.25, 20, 187, 6.233333],
    ["a position on a frame's start", 12.5, 20, 375, 12.5],
    ["the player at its end", 20, 20, 598, 19.933333],
    ["past the last frame's start", 19.99, 20, 598, 19.933333],
    // Loaded again at its end, a 2 s proxy reports 1.939 s.
    ["a 2 s proxy reloaded at its end", 1.939, 2, 58, 1.933333],
    ["the first frame", 0, 20, 0, 0],
    ["an unknown length", 7.01, Number.NaN, 210, 7],
  ])("%s", (_what, position, duration, index, time) => {
    const frame = captureFrame(position, duration);
    expect(frame).toEqual({ index, show: (index + 0.5) / 30, time });
  });

  it("counts frames at the rate it is given", () => {
    expect(captureFrame(1.0, 20, NTSC)).toEqual({ index: 29, show: 29.5 / NTSC, time: 0.967633 });
  });
});

describe("seekLanding: a seek into or past the last frame a capture takes lands in its middle", () => {
  it.each([
    ["inside the video", 12.5, 20, 12.5],
    ["just before the last frame a capture takes", 19.93, 20, 19.93],
    ["on the start of the last frame a capture takes", 598 / 30, 20, 598.5 / 30],
    ["inside it", 19.94, 20, 598.5 / 30],
    ["on the start of the frame after it", 599 / 30, 20, 598.5 / 30],
    ["at the end", 20, 20, 598.5 / 30],
    // A 60 fps source gives a proxy of 242 pictures whose sound ends at 8 s:
    // the container says 8.067 s and the End key of the slider gives 8.05.
    ["the End key inside a proxy's last picture", 8.05, 8.067, 240.5 / 30],
    // The slider rounds that landing (8.0167) to its own step, 8.0, and hands it back.
    ["the slider's rounding of the landing", 8, 8.067, 240.5 / 30],
    ["the end of the proxy whose picture ends after its sound", 8.067, 8.067, 240.5 / 30],
    // A 30 fps source's proxy holds 240 pictures for 8 s; the End key gives 7.95.
    ["the End key of a proxy that ends with its sound", 7.95, 8, 7.95],
    ["the end of the proxy that ends with its sound", 8, 8, 238.5 / 30],
    ["a proxy shorter than the margin", 0.05, 0.05, 0.5 / 30],
    ["the start", 0, 20, 0],
    ["an unknown length (0)", 25, 0, 25],
    ["an unknown length (NaN)", 25, Number.NaN, 25],
  ])("%s", (_what, position, duration, landing) => {
    expect(seekLanding(position, duration)).toBeCloseTo(landing, 12);
  });

  it.each([[20], [8.067], [8], [7.979], [2], [0.05]])(
    "wherever the slider of a %s s proxy is put, the frame the player shows there is the frame a capture takes",
    (duration) => {
      const wrong: string[] = [];
      for (let step = 0; step * 0.05 <= duration + 0.05; step += 1) {
        const landing = seekLanding(Math.min(step * 0.05, duration), duration);
        if (frameIndexAt(landing, 30) !== captureFrame(landing, duration).index) wrong.push(`${step * 0.05}: ${landing}`);
      }
      expect(wrong).toEqual([]);
    },
  );
});
