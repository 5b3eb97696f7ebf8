#!/usr/bin/env python3
"""Writes the journey's gameplay capture: ffmpeg's lavfi sources, a busy
picture with grain (so the file is as heavy as real gameplay and a player must
stream it for real), tone audio, the kill feed of capture_plan.py drawn with
drawtext at its times, and a time marker along the bottom.

    make_capture.py OUT.mp4 [FFMPEG]

Beside it, OUT.json holds the player's name's ink box as ffmpeg draws it
(relative to a line's origin), so the test draws its name box around the
glyphs that are really there. OUT.mp4 is written last, through a temporary
file, so an interrupted run never leaves a capture that a later build would
take as done.
"""
import json
import os
import subprocess
import sys
import tempfile

from PIL import Image

# The test runs from the source tree, which its runs leave as they found it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import capture_plan as plan  # noqa: E402


def text_escape(text: str) -> str:
    # drawtext's own escaping inside a filter graph option value.
    return text.replace("\\", "\\\\").replace(":", "\\:").replace("'", "\\'").replace("%", "\\%")


def feed_filters():
    parts = []
    for start, end, slot, killer, victim in plan.FEED_LINES:
        enable = f"between(t\\,{start}\\,{end})"
        # The player's own name shows in the game's highlight colour, every
        # other name in white, as kill feeds usually do.
        colour = "0xffd23f" if killer == plan.PLAYER else "white"
        common = (
            f"fontfile={plan.FONT}:fontsize={plan.FONT_SIZE}:y={plan.SLOT_TOP[slot]}:enable='{enable}'"
        )
        parts.append(
            f"drawtext={common}:x={plan.FEED_X}:text='{text_escape(killer)}':fontcolor={colour}"
            f":box=1:boxcolor=black@0.8:boxborderw={plan.BOX_BORDER}"
        )
        # The rest of the line follows the killer's name at a fixed place.
        parts.append(
            f"drawtext={common}:x={plan.FEED_X + 150}:text='{text_escape(plan.FEED_GAP.strip() + ' ' + victim)}'"
            f":fontcolor=white:box=1:boxcolor=black@0.8:boxborderw={plan.BOX_BORDER}"
        )
    return ",".join(parts)


def filter_graph():
    d = plan.DURATION
    return (
        f"[0:v]noise=alls=4:allf=t,"
        f"drawbox=x=0:y={plan.MARKER_BAR_TOP}:w=iw:h=48:color=black:t=fill,"
        f"drawbox=x={plan.PANEL[0]}:y={plan.PANEL[1]}:w={plan.PANEL[2]}:h={plan.PANEL[3]}:color=black@0.85:t=fill,"
        f"{feed_filters()}[scene];"
        f"[1:v]format=yuv420p[marker];"
        f"[scene][marker]overlay=x='{plan.MARKER_X0}+t*{plan.MARKER_SPEED}':"
        f"y={plan.MARKER_BAR_TOP + (48 - plan.MARKER_SIZE) // 2}:shortest=1,"
        f"trim=duration={d},format=yuv420p[v]"
    )


def name_ink(ffmpeg: str):
    """Draws the player's name alone, white on black, and answers the box of
    its lit pixels as (dx, dy, w, h) from the drawtext origin."""
    origin = 20
    with tempfile.TemporaryDirectory() as scratch:
        png = os.path.join(scratch, "name.png")
        subprocess.run(
            [ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=black:size=320x80",
             "-frames:v", "1", "-vf",
             f"drawtext=fontfile={plan.FONT}:fontsize={plan.FONT_SIZE}:x={origin}:y={origin}"
             f":text='{text_escape(plan.PLAYER)}':fontcolor=white", png],
            check=True)
        left, top, right, bottom = Image.open(png).convert("L").point(lambda v: 255 if v > 96 else 0).getbbox()
    return (left - origin, top - origin, right - left, bottom - top)


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = argv[1]
    ffmpeg = argv[2] if len(argv) > 2 else "ffmpeg"
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    partial = out + ".partial.mp4"
    d = plan.DURATION
    args = [
        ffmpeg, "-hide_banner", "-loglevel", "error", "-y",
        "-f", "lavfi", "-i", f"testsrc2=size={plan.WIDTH}x{plan.HEIGHT}:rate={plan.FPS}:duration={d}",
        "-f", "lavfi", "-i", f"color=c=white:size={plan.MARKER_SIZE}x{plan.MARKER_SIZE}:rate={plan.FPS}:duration={d}",
        "-f", "lavfi", "-i", f"sine=frequency=330:sample_rate=48000:duration={d}",
        "-filter_complex", filter_graph(),
        "-map", "[v]", "-map", "2:a",
        "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-g", "60",
        "-c:a", "aac", "-b:a", "128k",
        "-movflags", "+faststart",
        partial,
    ]
    result = subprocess.run(args)
    if result.returncode != 0:
        if os.path.exists(partial):
            os.remove(partial)
        return result.returncode
    with open(os.path.splitext(out)[0] + ".json", "w", encoding="utf-8") as f:
        json.dump({"name_ink": name_ink(ffmpeg)}, f)
    os.replace(partial, out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
