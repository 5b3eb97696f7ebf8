#!/usr/bin/env bash
# Starts the window with the embedded check page (under a virtual display,
# see CMakeLists.txt) and waits for the page's verdict: the bridge, commands,
# the not-found answers, the stream and asset schemes and the content-security
# policy, seen from inside the web view. Then closes the window the way a
# termination request does and expects exit code 0.
#   window_smoke.sh PATH/TO/vorlanestudio
set -uo pipefail
app=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME=$scratch/home
export TMPDIR=$scratch/tmp  # so that $HOME lies outside the temporary-files scope entry
export VLS_WEBVIEW_CONSOLE=1  # the page's console, where its verdict goes (standard error)
workspace=$HOME/Desktop/VorlaneStudio
mkdir -p "$workspace" "$TMPDIR"
ffmpeg -v error -f lavfi -i testsrc=size=320x180:rate=30:duration=3 -c:v libx264 -pix_fmt yuv420p \
  -movflags +faststart "$workspace/_proxy.mp4" || exit 1
ffmpeg -v error -f lavfi -i color=c=orange:size=64x36 -frames:v 1 "$workspace/frame.png" || exit 1
ffmpeg -v error -f lavfi -i color=c=red:size=64x36 -frames:v 1 "$HOME/outside.png" || exit 1

"$app" > "$scratch/out" 2> "$scratch/err" &
pid=$!
verdict=""
for _ in $(seq 1 300); do
  verdict=$(cat "$scratch/out" "$scratch/err" | grep -o 'VLS-CHECK.*' | head -1)
  [ -n "$verdict" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -TERM "$pid" 2>/dev/null
wait "$pid"
code=$?
echo "page: ${verdict:-no verdict within 30 s}"
echo "exit code: $code"
if [ "$verdict" != "VLS-CHECK PASS" ] || [ "$code" -ne 0 ]; then
  echo "--- stdout"; cat "$scratch/out"; echo "--- stderr"; cat "$scratch/err"
  exit 1
fi
[ -f "$workspace/shot.png" ] || { echo "extract_frame wrote no image"; exit 1; }
