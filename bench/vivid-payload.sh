# Guest payload of bench/run's vivid comparison (run by tests/vivid/vivid-rig):
# for each case, every capture program on the same vivid node of this boot:
# the bare select/DQBUF/QBUF loop and the plugin's own loop (krobench loop
# bare, krobench node), v4l2-ctl --stream-mmap, gst-launch v4l2src ! fakesink
# (when GStreamer was brought in), krocap with its defaults and krocap with
# two cameras at once (the case's node and a second one). Each runs once with
# SHORT and once with LONG frames under krobench-cputime, which appends
# "cpu_us wall_us status voluntary involuntary" to a .cost file per program;
# the host takes the differences, so start-up and negotiation cancel out.
# With strace brought in, each runs that pair again under strace -f -c for
# its system calls. Last, krobench scale runs 1, 2 and 4 plugin instances in
# one process on four single-planar nodes, and as many bare loops, in rounds
# (SCALE_ROUNDS, default 3); SCALE_FRAMES is the frames each of the four
# take, fewer instances take as many more.
#
# Environment: KROCAP, KROBENCH, CPUTIME (program paths), GST (gst-launch-1.0
# or empty), STRACE (strace or empty), SCALE_NODES (comma list), SCALE_FRAMES,
# SCALE_ROUNDS,
# CASES: lines of "name node node2 width height format fps interval
# plugin_format mplane gst_caps short long" (interval: seconds per frame N/D
# as the plugin takes it; the plugin's format and plane count for the driver
# format; gst_caps without the rate).
set -u
echo 0 >"$RESULTS/failed"
fail() { echo "$*" >&2; echo 1 >"$RESULTS/failed"; }

# The webcam input: the one that offers 640x480 and 1280x720 (at up to 25
# and 12.5 frames/s), with its 100% colour bars and no text overlay.
prepare() {
  v4l2-ctl -d "$1" --set-input=0 &&
  v4l2-ctl -d "$1" -c test_pattern=1 -c osd_text_mode=2
}

echo "$CASES" | while read -r name node node2 width height format fps interval plugin_format mplane gst_caps short long; do
  [ -n "$name" ] || continue
  for n in "$node" "$node2"; do prepare "$n" || fail "$name: cannot prepare $n"; done
  node_args="--device $node --width $width --height $height --format $plugin_format --interval $interval --mplane $mplane --buffers 6"
  gst_rate=$(echo "$interval" | awk -F/ '{ print $2 "/" $1 }')
  # "run PROGRAM FRAMES LAUNCHER...": the program for that many frames (per
  # camera) under the launcher. The simulator linked into krobench serves
  # nothing here.
  run() {
    p=$1 frames=$2
    shift 2
    case $p in
      bare) "$@" env V4L2SIM_CONFIG="paths=;ion=off" "$KROBENCH" loop bare $node_args --frames "$frames" ;;
      plugin) "$@" env V4L2SIM_CONFIG="paths=;ion=off" "$KROBENCH" node $node_args --frames "$frames" ;;
      v4l2ctl)
        # v4l2-ctl's S_PARM uses the single-planar type, which a multi-planar
        # node refuses; the interval set by the programs before stays then.
        v4l2-ctl -d "$node" --set-fmt-video=width="$width",height="$height",pixelformat="$format" \
          --set-parm="$fps" >/dev/null 2>&1
        "$@" v4l2-ctl -d "$node" --set-fmt-video=width="$width",height="$height",pixelformat="$format" \
          --stream-mmap=6 --stream-count="$frames" ;;
      gst) "$@" "$GST" -q v4l2src device="$node" num-buffers="$frames" ! "$gst_caps,framerate=$gst_rate" ! fakesink ;;
      krocap) "$@" "$KROCAP" --device "$node" --width "$width" --height "$height" --format "$format" --fps "$fps" \
          --frames "$frames" --json ;;
      krocap2) "$@" "$KROCAP" --device "$node" --device "$node2" --width "$width" --height "$height" \
          --format "$format" --fps "$fps" --frames "$frames" --json ;;
    esac
  }
  programs="bare plugin v4l2ctl krocap krocap2"
  [ -n "$GST" ] && programs="bare plugin v4l2ctl gst krocap krocap2"
  # Untimed first runs: loading each program from the initramfs the first
  # time would otherwise count against the short run.
  for p in $programs; do run "$p" 2 >/dev/null 2>&1; done
  for frames in "$short" "$long"; do
    for p in $programs; do
      run "$p" "$frames" "$CPUTIME" "$RESULTS/$p-$name.cost" \
        >"$RESULTS/$p-$name-$frames.out" 2>"$RESULTS/$p-$name-$frames.log" || fail "$name: $p $frames failed"
    done
  done
  if [ -n "$STRACE" ]; then
    for frames in "$short" "$long"; do
      for p in $programs; do
        run "$p" "$frames" "$STRACE" -f -c -o "$RESULTS/$p-$name-$frames.strace" >/dev/null 2>&1 || true
      done
    done
  fi
done

if [ -n "${SCALE_NODES:-}" ]; then
  for n in $(echo "$SCALE_NODES" | tr ',' ' '); do prepare "$n" || fail "scale: cannot prepare $n"; done
  mkdir -p "$RESULTS/scale"
  V4L2SIM_CONFIG="paths=;ion=off" "$KROBENCH" scale --devices "$SCALE_NODES" --width 640 --height 480 --format YUYV \
    --interval 1/25 --buffers 6 --frames "$SCALE_FRAMES" --rounds "${SCALE_ROUNDS:-3}" --out "$RESULTS/scale" \
    >"$RESULTS/scale.log" 2>&1 || true
fi
exit "$(cat "$RESULTS/failed" 2>/dev/null || echo 1)"
