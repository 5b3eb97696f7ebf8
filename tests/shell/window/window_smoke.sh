#!/usr/bin/env bash
# Starts the window with the embedded check page (under a virtual display,
# see CMakeLists.txt) and waits for the page's verdict: the bridge, commands,
# the not-found answers, the stream and asset schemes, playback and seeking
# in a video many times the size of one old stream answer, the
# content-security policy and navigations away from the interface, seen from
# inside the web view. Then closes the window the way a termination request
# does and expects exit code 0. It runs twice: with a home folder, and with
# HOME set but empty, where the workspace is the relative folder that
# prepare_workspace answers below the current folder. With a drag source
# program and xdotool, the first run also drops a video file onto the window
# from another program: the drop must be refused and the page must stay; then
# its web process is killed: the window must load the page again.
#   window_smoke.sh PATH/TO/vorlanestudio [PATH/TO/vls-drop-source]
set -uo pipefail
app=$1
drop_source=${2:-}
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

# drop_file ERR FILE: drags FILE from another window onto the application's
# (at the screen's top left, where a window lands without a window manager)
# and checks that the drop is refused and the page keeps beating in ERR.
drop_file() {
  local err=$1 file=$2 out=$scratch/drop.out
  "$drop_source" "file://$file" 1150 20 > "$out" 2>&1 &
  local source_pid=$!
  for _ in $(seq 1 50); do grep -q ready "$out" && break; sleep 0.1; done
  local beats_before
  beats_before=$(grep -c 'VLS-ALIVE' "$err")
  xdotool mousemove 1210 80 mousedown 1
  for x in 1200 1180 1150 1100 1000 800 600 500; do sleep 0.1; xdotool mousemove "$x" 300; done
  sleep 0.5
  xdotool mouseup 1
  for _ in $(seq 1 50); do grep -q -E 'drop (taken|refused)' "$out" && break; sleep 0.1; done
  sleep 1.5
  kill "$source_pid" 2>/dev/null
  wait "$source_pid" 2>/dev/null
  local result beats_after
  result=$(grep -E 'drag started|drop taken|drop refused|no drag' "$out" | tr '\n' ' ')
  beats_after=$(grep -c 'VLS-ALIVE' "$err")
  echo "drop: ${result:-no answer from the drag source}; page beats ${beats_before} -> ${beats_after}"
  [[ "$result" == *"drag started"* && "$result" == *"drop refused"* ]] || return 1
  [ "$beats_after" -ge $((beats_before + 4)) ] || { echo "drop: the page stopped after the drop"; return 1; }
}

# crash_page ERR PID: kills the web process of the window PID; the window
# must say why in ERR and load the page again, which passes its checks again.
crash_page() {
  local err=$1 pid=$2 pages
  pages=$(pgrep -P "$pid" -f WebKitWebProcess)
  [ -n "$pages" ] || { echo "crash: the window runs no web process"; return 1; }
  kill -KILL $pages
  for _ in $(seq 1 400); do
    [ "$(grep -c 'VLS-CHECK PASS' "$err")" -ge 2 ] && break
    sleep 0.1
  done
  grep -qF "the interface's web process crashed; reloading the interface" "$err" ||
    { echo "crash: standard error does not say why the page went"; return 1; }
  [ "$(grep -c 'VLS-CHECK PASS' "$err")" -ge 2 ] || { echo "crash: the reloaded page gave no passing verdict"; return 1; }
  echo "crash: the page came back and passed its checks again"
}

# run_window LABEL HOME_VALUE FOLDER [drop]: runs the window from FOLDER with
# HOME set to HOME_VALUE; the workspace is FOLDER-relative when HOME is empty.
run_window() {
  local label=$1 home=$2 folder=$3 drop=${4:-}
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
  local failed=0
  if [ -n "$drop" ] && [ "$verdict" = "VLS-CHECK PASS" ]; then
    drop_file "$err" "$(cd "$workspace" && pwd)/_proxy.mp4" || failed=1
  fi
  if [ "$label" = home ] && [ "$verdict" = "VLS-CHECK PASS" ]; then
    crash_page "$err" "$pid" || failed=1
  fi
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  local code=$?
  echo "$label: page: ${verdict:-no verdict on standard error within 40 s}"
  echo "$label: exit code: $code"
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
drop=""
if [ -n "$drop_source" ] && command -v xdotool >/dev/null; then drop=drop; else echo "drop: not tried (no drag source or xdotool)"; fi
run_window home "$scratch/home" "$scratch" "$drop" || status=1
run_window empty-home "" "$scratch/cwd" || status=1
exit $status
