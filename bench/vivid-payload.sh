# Guest payload of bench/run's vivid comparison (run by tests/vivid/vivid-rig):
# for each case, every capture program on the same vivid node of this boot:
# the bare select/DQBUF/QBUF loop and the plugin's own loop (krobench loop
# bare, krobench node), v4l2-ctl --stream-mmap, gst-launch v4l2src ! fakesink
# (when GStreamer was brought in), krocap with its defaults and krocap with
# two cameras at once (the case's node and a second one).
#
# Each program runs for FRAMES frames (per camera) under krobench-cputime,
# in a fresh cgroup of its own, which samples the cgroup's CPU (the
# scheduler's runtime in nanoseconds, every thread) and the threads' context
# switches twice while the program streams, WINDOW ("FROM TO", seconds after
# its start) apart, and appends one line per run to PROGRAM-CASE.cost; the
# host divides by the frames the driver delivered in that time. The window
# leaves start-up, negotiation and teardown out altogether: under emulation
# a program's start-up alone costs 60 to 600 ms of CPU, varying from run to
# run by more than a whole run's frames cost, so the difference of a short
# and a long run was mostly that noise. There are ROUNDS such rounds (every
# case, every program), the programs' order rotated by one between rounds so
# none always runs first or after the same one. With strace brought in, each
# program then runs a pair of STRACE_SHORT and STRACE_LONG frames under
# strace -f -c for its system calls (counts, so one pair is enough). Last,
# krobench scale runs 1, 2 and 4 plugin instances in one process on four
# single-planar nodes, and as many bare loops, in rounds (SCALE_ROUNDS,
# default 3); SCALE_FRAMES is the frames each of the four take, fewer
# instances take as many more.
#
# Environment: KROCAP, KROBENCH, CPUTIME (program paths), GST (gst-launch-1.0
# or empty), STRACE (strace or empty), ROUNDS, WINDOW, SCALE_NODES (comma
# list), SCALE_FRAMES, SCALE_ROUNDS,
# CASES: lines of "name node node2 width height format fps interval
# plugin_format mplane gst_caps frames strace_short strace_long" (interval:
# seconds per frame N/D as the plugin takes it; the plugin's format and
# plane count for the driver format; gst_caps without the rate).
set -u
echo 0 >"$RESULTS/failed"
fail() { echo "$*" >&2; echo 1 >"$RESULTS/failed"; }
ROUNDS=${ROUNDS:-5}
WINDOW=${WINDOW:-2.5 8.5}

# The webcam input: the one that offers 640x480 and 1280x720 (at up to 25
# and 12.5 frames/s), with its 100% colour bars and no text overlay.
prepare() {
  v4l2-ctl -d "$1" --set-input=0 &&
  v4l2-ctl -d "$1" -c test_pattern=1 -c osd_text_mode=2
}

# A cgroup v2 hierarchy for the per-run cgroups; without one,
# krobench-cputime falls back to wait4 and the threads' schedstat, and its
# lines say so.
cgroups=/sys/fs/cgroup
grep -q "^[^ ]* $cgroups cgroup2 " /proc/mounts || mount -t cgroup2 none "$cgroups" ||
  echo "no cgroup2 at $cgroups: CPU from wait4 and the threads' schedstat" >&2

# "load_case LINE": the case's fields as variables, for run.
load_case() {
  read -r name node node2 width height format fps interval plugin_format mplane gst_caps frames strace_short strace_long <<EOF
$1
EOF
  node_args="--device $node --width $width --height $height --format $plugin_format --interval $interval --mplane $mplane --buffers 6"
  gst_rate=$(echo "$interval" | awk -F/ '{ print $2 "/" $1 }')
}

# "run PROGRAM FRAMES LAUNCHER...": the program of the loaded case for that
# many frames (per camera) under the launcher. The simulator linked into
# krobench serves nothing here.
run() {
  p=$1 n=$2
  shift 2
  case $p in
    bare) "$@" env V4L2SIM_CONFIG="paths=;ion=off" "$KROBENCH" loop bare $node_args --frames "$n" ;;
    plugin) "$@" env V4L2SIM_CONFIG="paths=;ion=off" "$KROBENCH" node $node_args --frames "$n" ;;
    v4l2ctl)
      # v4l2-ctl's S_PARM uses the single-planar type, which a multi-planar
      # node refuses; the interval set by the programs before stays then.
      v4l2-ctl -d "$node" --set-fmt-video=width="$width",height="$height",pixelformat="$format" \
        --set-parm="$fps" >/dev/null 2>&1
      "$@" v4l2-ctl -d "$node" --set-fmt-video=width="$width",height="$height",pixelformat="$format" \
        --stream-mmap=6 --stream-count="$n" ;;
    gst) "$@" "$GST" -q v4l2src device="$node" num-buffers="$n" ! "$gst_caps,framerate=$gst_rate" ! fakesink ;;
    # krocap with its picture checks on, as a user runs it; the bars without
    # their text overlay are the same picture every frame, which the checks
    # would otherwise call frozen.
    krocap) "$@" "$KROCAP" --device "$node" --width "$width" --height "$height" --format "$format" --fps "$fps" \
        --frames "$n" --json --allow-still ;;
    krocap2) "$@" "$KROCAP" --device "$node" --device "$node2" --width "$width" --height "$height" \
        --format "$format" --fps "$fps" --frames "$n" --json --allow-still ;;
  esac
}

# "rotate K WORD...": the words from the K-th on, then the ones before it.
rotate() {
  k=$1
  shift
  i=0 head= tail=
  for w in "$@"; do
    if [ "$i" -lt "$k" ]; then head="$head $w"; else tail="$tail $w"; fi
    i=$((i + 1))
  done
  echo $tail $head
}

programs="bare plugin v4l2ctl krocap krocap2"
[ -n "$GST" ] && programs="bare plugin v4l2ctl gst krocap krocap2"
count=$(echo $programs | wc -w)

echo "$CASES" | while read -r line; do
  [ -n "$line" ] || continue
  load_case "$line"
  for d in "$node" "$node2"; do prepare "$d" || fail "$name: cannot prepare $d"; done
  # Untimed first runs: loading each program from the initramfs the first
  # time would otherwise count against its first round.
  for p in $programs; do run "$p" 2 >/dev/null 2>&1; done
done

round=1
while [ "$round" -le "$ROUNDS" ]; do
  echo "$CASES" | while read -r line; do
    [ -n "$line" ] || continue
    load_case "$line"
    for p in $(rotate $(( (round - 1) % count )) $programs); do
      # shellcheck disable=SC2086  # the window is two words
      run "$p" "$frames" "$CPUTIME" --cgroup "$cgroups/krobench-run" --window $WINDOW "$RESULTS/$p-$name.cost" \
        >"$RESULTS/$p-$name-r$round.out" 2>"$RESULTS/$p-$name-r$round.log" || fail "$name: $p round $round failed"
    done
  done
  round=$((round + 1))
done

if [ -n "$STRACE" ]; then
  echo "$CASES" | while read -r line; do
    [ -n "$line" ] || continue
    load_case "$line"
    for n in "$strace_short" "$strace_long"; do
      for p in $programs; do
        run "$p" "$n" "$STRACE" -f -c -o "$RESULTS/$p-$name-$n.strace" >/dev/null 2>&1 || true
      done
    done
  done
fi

if [ -n "${SCALE_NODES:-}" ]; then
  for n in $(echo "$SCALE_NODES" | tr ',' ' '); do prepare "$n" || fail "scale: cannot prepare $n"; done
  mkdir -p "$RESULTS/scale"
  V4L2SIM_CONFIG="paths=;ion=off" "$KROBENCH" scale --devices "$SCALE_NODES" --width 640 --height 480 --format YUYV \
    --interval 1/25 --buffers 6 --frames "$SCALE_FRAMES" --rounds "${SCALE_ROUNDS:-3}" --out "$RESULTS/scale" \
    >"$RESULTS/scale.log" 2>&1 || true
fi
exit "$(cat "$RESULTS/failed" 2>/dev/null || echo 1)"
