"""What the journey reads outside the page: ffprobe answers, the time marker
in a screenshot of a player, processes that are still running."""
import io
import json
import os
import subprocess

from PIL import Image

import capture_plan as plan


def probe(path, ffprobe="ffprobe"):
    """Codecs, frame size and duration of a media file, as ffprobe reads them."""
    out = subprocess.run(
        [ffprobe, "-v", "error", "-show_entries", "stream=codec_type,codec_name,width,height:format=duration",
         "-of", "json", path],
        check=True, capture_output=True, text=True).stdout
    info = json.loads(out)
    streams = info.get("streams", [])
    video = next((s for s in streams if s.get("codec_type") == "video"), {})
    audio = next((s for s in streams if s.get("codec_type") == "audio"), {})
    return {
        "vcodec": video.get("codec_name"),
        "acodec": audio.get("codec_name"),
        "width": video.get("width"),
        "height": video.get("height"),
        "duration": float(info.get("format", {}).get("duration", "nan")),
    }


def marker_second(png, rect, frame_width=plan.WIDTH, frame_height=plan.HEIGHT):
    """The moment a player shows, read from the marker square in a screenshot
    of the window, `rect` being the player's box in it (showing the whole
    frame, scaled); None when no marker is visible on its bar (a black or
    broken frame). The window's own screenshot is read because a player
    element's snapshot may not show the frame that is on screen."""
    window = Image.open(io.BytesIO(png)).convert("L")
    box = (round(rect["left"]), round(rect["top"]),
           round(rect["left"] + rect["width"]), round(rect["top"] + rect["height"]))
    image = window.crop(box)
    w, h = image.size
    row = round((plan.MARKER_BAR_TOP + 24) * h / frame_height)
    lit = [x for x in range(w) if image.getpixel((x, row)) > 200]
    if not lit:
        return None
    # The longest run of lit pixels is the square.
    runs, start = [], lit[0]
    for a, b in zip(lit, lit[1:] + [None]):
        if b != a + 1:
            runs.append((start, a))
            start = b
    left, right = max(runs, key=lambda r: r[1] - r[0])
    scale = frame_width / w
    centre = (left + right + 1) / 2 * scale
    return plan.marker_time(centre - plan.MARKER_SIZE / 2)


def processes_naming(text):
    """(pid, command line) of every process whose arguments contain `text`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        line = " ".join(a.decode("utf-8", "replace") for a in args if a)
        if text in line:
            found.append((int(entry), line))
    return found


def mean_difference(a_path, b_path):
    """Mean absolute difference per channel of two images of the same size."""
    a = Image.open(a_path).convert("RGB")
    b = Image.open(b_path).convert("RGB")
    if a.size != b.size:
        return float("inf")
    total = 0
    for pa, pb in zip(a.getdata(), b.getdata()):
        total += abs(pa[0] - pb[0]) + abs(pa[1] - pb[1]) + abs(pa[2] - pb[2])
    return total / (a.size[0] * a.size[1] * 3)


def exact_crop(video, t, roi, out, ffmpeg="ffmpeg"):
    """The frame at `t` of `video` cut to `roi` (x, y, w, h) pixel for pixel."""
    x, y, w, h = roi
    subprocess.run(
        [ffmpeg, "-v", "error", "-y", "-ss", repr(t), "-i", video, "-frames:v", "1",
         "-vf", f"crop={w}:{h}:{x}:{y}:exact=1", out],
        check=True)
