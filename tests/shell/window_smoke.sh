#!/usr/bin/env bash
# Starts the window with the embedded check page (under a virtual display,
# see CMakeLists.txt) and waits for the page's verdict: the bridge, commands,
# the not-found answers, the stream and asset schemes, playback and seeking
# in a video many times the size of one old stream answer, the
# content-security policy and navigations away from the interface, seen from
# inside the web view. Then closes the window the way a termination request
# does and expects exit code 0. It runs twice: with a home folder, and with
# HOME set but empty, where the workspace is the relative folder that
# prepare_workspace answers below the current folder.
#   window_smoke.sh PATH/TO/vorlanestudio
set -uo pipefail
app=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch/tmp  # so that $HOME lies outside the temporary-files scope entry
export VLS_WEBVIEW_CONSOLE=1  # the page's console, where its verdict goes (standard error)
mkdir -p "$TMPDIR" "$scratch/media"
# About 20 MB for 12 s: playback and seeks must go far past one 4 MiB answer.
ffmpeg -v error -f lavfi -i testsrc2=size=640x360:rate=30:duration=12 -vf noise=alls=12:allf=t \
  -c:v libx264 -preset ultrafast -crf 22 -g 30 -pix_fmt yuv420p -movflags +faststart "$scratch/media/_proxy.mp4" || exit 1
ffmpeg -v error -f lavfi -i color=c=orange:size=64x36 -frames:v 1 "$scratch/media/frame.png" || exit 1
ffmpeg -v error -f lavfi -i color=c=red:size=64x36 -frames:v 1 "$scratch/media/outside.png" || exit 1

# run_window LABEL HOME_VALUE FOLDER: runs the window from FOLDER with HOME
# set to HOME_VALUE; the workspace is FOLDER-relative when HOME is empty.
run_window() {
  local label=$1 home=$2 folder=$3
  local workspace=${home:+$home/}Desktop/VorlaneStudio
  local out=$scratch/$label.out err=$scratch/$label.err
  mkdir -p "$folder" && cd "$folder" || return 1
  mkdir -p "$workspace"
  cp "$scratch/media/_proxy.mp4" "$scratch/media/frame.png" "$workspace/"
  [ -n "$home" ] && cp "$scratch/media/outside.png" "$home/"
  HOME=$home "$app" > "$out" 2> "$err" &
  local pid=$! verdict=""
  for _ in $(seq 1 400); do
    # Console messages go to standard error, and only there.
    verdict=$(grep -o 'VLS-CHECK.*' "$err" | head -1)
    [ -n "$verdict" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  local code=$?
  echo "$label: page: ${verdict:-no verdict on standard error within 40 s}"
  echo "$label: exit code: $code"
  local failed=0
  if [ "$verdict" != "VLS-CHECK PASS" ] || [ "$code" -ne 0 ]; then failed=1; fi
  # The page stayed because the window refused to leave, not by chance.
  for refused in "refused a navigation to https://example.com/" "refused a navigation to http://127.0.0.1:"; do
    grep -qF "$refused" "$err" || { echo "$label: standard error lacks: $refused"; failed=1; }
  done
  [ -f "$workspace/shot.png" ] || { echo "$label: extract_frame wrote no image"; failed=1; }
  if [ "$failed" -ne 0 ]; then
    echo "--- stdout"; cat "$out"; echo "--- stderr"; cat "$err"
    return 1
  fi
}

status=0
run_window home "$scratch/home" "$scratch" || status=1
run_window empty-home "" "$scratch/cwd" || status=1
exit $status
