"""A capture whose every frame tells its own number, and the reading of that
number from a screenshot of a player or from a captured strip.

The number is written in binary as two rows of large blocks over a busy
picture: the top row holds the bits (a white block for a 1, least
significant bit on the left), the row below it their complements. A bit is
read as which of its two blocks is brighter, so the overlay that dims the
picture around a drawn box, the box's tint and the scaling of a player
change nothing; a picture that shows no clear pair of blocks everywhere
(two frames blended, a frame not painted yet) reads as no number at all.

    frame_marker.py OUT.mp4 [SECONDS] [FFMPEG] [FPS]
"""
import os
import subprocess
import sys

from PIL import Image

WIDTH = 1280
HEIGHT = 720
FPS = 30  # the capture's rate unless told otherwise; the proxy's always
BITS = 9  # frames 0 to 511
BLOCK = 64
# The code's top-left corner, in frame pixels.
CODE_X = 320
CODE_Y = 192
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
# The least brightness difference between a bit's two blocks that counts as clear.
CLEAR = 40


def code_box(pad=16):
    """The code with `pad` pixels around it, as (x, y, w, h) frame pixels:
    a feed area that holds the whole number. Odd sides, as a hand draws them."""
    return (CODE_X - pad + 1, CODE_Y - pad + 1, BITS * BLOCK + 2 * pad - 1, 2 * BLOCK + 2 * pad - 1)


def write(out, seconds=6, ffmpeg="ffmpeg", fps=FPS):
    bit = f"mod(floor(N/pow(2\\,floor(X/{BLOCK})))\\,2)"
    code = f"255*if(lt(Y\\,{BLOCK})\\,{bit}\\,1-{bit})"
    graph = (
        f"[1:v]geq=lum='{code}':cb=128:cr=128,format=yuv420p[code];"
        f"[0:v][code]overlay=x={CODE_X}:y={CODE_Y}:shortest=1,"
        f"drawtext=fontfile={FONT}:fontsize=40:x={CODE_X}:y={CODE_Y + 2 * BLOCK + 24}:fontcolor=white"
        f":box=1:boxcolor=black@0.8:text='frame %{{frame_num}}',format=yuv420p[v]"
    )
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    # Written last, through a temporary file: an interrupted run never
    # leaves a file that a later build would take as done.
    partial = out + ".partial.mp4"
    subprocess.run(
        [ffmpeg, "-hide_banner", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", f"testsrc2=size={WIDTH}x{HEIGHT}:rate={fps}:duration={seconds}",
         "-f", "lavfi", "-i", f"color=c=black:size={BITS * BLOCK}x{2 * BLOCK}:rate={fps}:duration={seconds}",
         "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={seconds}",
         "-filter_complex", graph, "-map", "[v]", "-map", "2:a",
         "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-g", str(fps), "-c:a", "aac", "-shortest",
         partial],
        check=True, timeout=120)
    os.replace(partial, out)


def numbers_in(path, ffmpeg="ffmpeg"):
    """The number each picture of the video at `path` shows (None where it
    shows none clearly), in order: which frame of its source each picture
    of a proxy is. Only the code is decoded into memory."""
    width, height = BITS * BLOCK, 2 * BLOCK
    raw = subprocess.run(
        [ffmpeg, "-hide_banner", "-loglevel", "error", "-i", path, "-an",
         "-vf", f"crop={width}:{height}:{CODE_X}:{CODE_Y}", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
        capture_output=True, check=True, timeout=120).stdout
    size = width * height
    return [frame_number(Image.frombytes("L", (width, height), raw[i:i + size]), -CODE_X, -CODE_Y)
            for i in range(0, len(raw) - size + 1, size)]


def frame_number(image, left=0.0, top=0.0, scale_x=1.0, scale_y=1.0):
    """The number `image` shows, where frame pixel (x, y) lies at image pixel
    (left + x * scale_x, top + y * scale_y); None when it shows none clearly."""
    grey = image.convert("L")
    number = 0
    for k in range(BITS):
        means = []
        for row in (0, 1):
            # The middle half of the block: clear of its blurred edges.
            x0 = left + (CODE_X + k * BLOCK + BLOCK / 4) * scale_x
            y0 = top + (CODE_Y + row * BLOCK + BLOCK / 4) * scale_y
            x1 = left + (CODE_X + k * BLOCK + 3 * BLOCK / 4) * scale_x
            y1 = top + (CODE_Y + row * BLOCK + 3 * BLOCK / 4) * scale_y
            box = (round(x0), round(y0), max(round(x1), round(x0) + 1), max(round(y1), round(y0) + 1))
            if box[0] < 0 or box[1] < 0 or box[2] > grey.size[0] or box[3] > grey.size[1]:
                return None
            pixels = list(grey.crop(box).getdata())
            means.append(sum(pixels) / len(pixels))
        if abs(means[0] - means[1]) < CLEAR:
            return None
        if means[0] > means[1]:
            number |= 1 << k
    return number


def shown_frame(png_image, rect):
    """The number a player shows in a screenshot of the window, `rect` being
    the player's box in it, showing the whole frame scaled."""
    return frame_number(png_image, rect["left"], rect["top"], rect["width"] / WIDTH, rect["height"] / HEIGHT)


def strip_frame(path, area):
    """The number in a strip captured from `area` (x, y, w, h frame pixels)."""
    with Image.open(path) as image:
        return frame_number(image, -area[0], -area[1])


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    write(argv[1], float(argv[2]) if len(argv) > 2 else 6, argv[3] if len(argv) > 3 else "ffmpeg",
          int(argv[4]) if len(argv) > 4 else FPS)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
