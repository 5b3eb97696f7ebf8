#!/usr/bin/python3
"""Peak memory and wall time of montage renders, crossfade against fade:
renders CLIPS clips of SECONDS each from a generated 1080p60 source with
sound through the headless runner, one render at a time, and prints for each
the peak resident memory of the largest process of the render (the runner or
any ffmpeg or ffprobe it waited for), the peak of the whole process tree (the
runner and every descendant together, sampled every 20 ms) and the wall time.

    /usr/bin/python3 bench/render_memory.py --invoke build/vorlanestudio-invoke \\
        [--clips 10,20,40] [--seconds 4] [--transitions fade,crossfade] [--work DIR]

The source (--source-seconds of testsrc2 at 1920x1080 and 60 frames per
second, with a tone) is made once in the work folder and kept there; clip k
starts at 5k seconds modulo the source's length.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time


def make_source(path, seconds):
    if os.path.exists(path):
        return
    subprocess.run(
        ["ffmpeg", "-v", "error", "-nostdin", "-y",
         "-f", "lavfi", "-i", f"testsrc2=size=1920x1080:rate=60:d={seconds}",
         "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:d={seconds}",
         "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "23", "-pix_fmt", "yuv420p",
         "-g", "120", "-c:a", "aac", path + ".part.mp4"],
        check=True)
    os.replace(path + ".part.mp4", path)


PAGE_BYTES = os.sysconf("SC_PAGE_SIZE")


def tree_resident_bytes(root):
    """The resident memory of `root` and all its descendants, now."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses; the fields after
        # its closing parenthesis are plain.
        fields = stat[stat.rindex(b")") + 2:].split()
        parents[int(entry)] = int(fields[1])
    tree = {root}
    grew = True
    while grew:
        grew = False
        for pid, parent in parents.items():
            if parent in tree and pid not in tree:
                tree.add(pid)
                grew = True
    total = 0
    for pid in tree:
        try:
            with open(f"/proc/{pid}/statm") as f:
                total += int(f.read().split()[1]) * PAGE_BYTES
        except OSError:
            pass
    return total


class TreePeak:
    """Samples the process tree under a pid until stopped; keeps the peak."""

    def __init__(self, root):
        self.root = root
        self.peak = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.done.wait(0.02):
            self.peak = max(self.peak, tree_resident_bytes(self.root))

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak


def render(invoke, source, clips, seconds, source_seconds, transition, work):
    spans = []
    for k in range(clips):
        start = (5 * k) % max(1, int(source_seconds - seconds - 1))
        spans.append([start, start + seconds])
    out = os.path.join(work, f"montage-{transition}-{clips}.mp4")
    args = {"source": source, "clips": spans, "out": out, "preset": "youtube-1080p", "encoder": "libx264",
            "tmpDir": os.path.join(work, f"_segs-{transition}-{clips}"), "transition": transition,
            "transitionDur": 0.4}
    started = time.monotonic()
    child = subprocess.Popen([invoke, "render_montage", json.dumps(args)], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    sampler = TreePeak(child.pid)
    output = child.stdout.read().decode("utf-8", "replace")
    tree_peak = sampler.stop()
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - started
    answer = [line for line in output.splitlines() if line.startswith(("ok ", "err "))]
    ok = os.waitstatus_to_exitcode(status) == 0 and answer and answer[-1].startswith("ok ")
    # ru_maxrss of a waited-for child is the largest of its own and of every
    # descendant it waited for, in KiB.
    return ok, usage.ru_maxrss / 1024, tree_peak / 2**20, wall, (answer[-1] if answer else output[-500:])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--invoke", required=True)
    parser.add_argument("--clips", default="10,20,40")
    parser.add_argument("--seconds", type=float, default=4)
    parser.add_argument("--source-seconds", type=int, default=60)
    parser.add_argument("--transitions", default="fade,crossfade")
    parser.add_argument("--work", default=None, help="work folder (default: a new temporary one)")
    opts = parser.parse_args()
    work = opts.work or tempfile.mkdtemp(prefix="vls-render-bench-")
    os.makedirs(work, exist_ok=True)
    source = os.path.join(work, f"source-1080p60-{opts.source_seconds}s.mp4")
    make_source(source, opts.source_seconds)
    env_tools = {k: os.environ.get(k) for k in ("FFMPEG_PATH", "FFPROBE_PATH")}
    print(f"work folder {work}; tools {env_tools}", flush=True)
    print(f"{'clips':>5} {'transition':>10} {'peak MB':>8} {'tree MB':>8} {'wall s':>7}  answer", flush=True)
    results = {}
    for clips in [int(c) for c in opts.clips.split(",")]:
        for transition in opts.transitions.split(","):
            ok, peak, tree, wall, answer = render(opts.invoke, source, clips, opts.seconds, opts.source_seconds,
                                                  transition, work)
            results[(clips, transition)] = (peak, tree, wall)
            print(f"{clips:>5} {transition:>10} {peak:>8.0f} {tree:>8.0f} {wall:>7.1f}  {answer[:120]}", flush=True)
            if not ok:
                return 1
        fade = results.get((clips, "fade"))
        cross = results.get((clips, "crossfade"))
        if fade and cross:
            print(f"{clips:>5} crossfade/fade wall {cross[2] / fade[2]:.2f}", flush=True)
    counts = sorted({c for c, t in results if t == "crossfade"})
    for a, b in zip(counts, counts[1:]):
        low, high = results[(a, "crossfade")], results[(b, "crossfade")]
        print(f"crossfade peak growth {a}->{b} clips: {(high[0] - low[0]) / (b - a):.1f} MB per clip "
              f"(tree: {(high[1] - low[1]) / (b - a):.1f})", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
