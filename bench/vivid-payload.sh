# Guest payload of bench/run's vivid comparison (run by tests/vivid/vivid-rig):
# for each case, krocap (the plugin through the framework's loader, frames
# released on a downstream thread), krobench node (the plugin's create and
# release on one thread) and v4l2-ctl --stream-mmap capture from the same
# vivid node in this boot, each once with SHORT and once with LONG frames,
# under krobench-cputime, which appends "cpu_us wall_us status" to a .cost
# file per run. The host takes the difference of the two runs, so start-up
# and negotiation cancel out.
#
# Environment: KROCAP, KROBENCH, CPUTIME (program paths), CASES: lines of
# "name node width height format fps interval plugin_format mplane short long"
# (interval: seconds per frame N/D as the plugin takes it; the plugin's
# format and plane count for the driver format).
set -u
failed=0

# The webcam input: the one that offers 640x480 and 1280x720 (at up to 25
# and 12.5 frames/s), with its 100% colour bars and no text overlay.
prepare() {
  v4l2-ctl -d "$1" --set-input=0 &&
  v4l2-ctl -d "$1" -c test_pattern=1 -c osd_text_mode=2
}

echo "$CASES" | while read -r name node width height format fps interval plugin_format mplane short long; do
  [ -n "$name" ] || continue
  prepare "$node" || { echo "$name: cannot prepare $node" >&2; failed=1; }
  # Untimed first runs: loading each program from the initramfs the first
  # time would otherwise count against the short run.
  "$KROCAP" --device "$node" --width "$width" --height "$height" --format "$format" --fps "$fps" \
    --frames 2 >/dev/null 2>&1
  v4l2-ctl -d "$node" --set-fmt-video=width="$width",height="$height",pixelformat="$format" \
    --stream-mmap=6 --stream-count=2 >/dev/null 2>&1
  node_args="--device $node --width $width --height $height --format $plugin_format --interval $interval --mplane $mplane --buffers 6"
  # The simulator linked into krobench serves nothing here.
  V4L2SIM_CONFIG="paths=;ion=off" "$KROBENCH" node $node_args --frames 2 >/dev/null 2>&1
  for frames in "$short" "$long"; do
    "$CPUTIME" "$RESULTS/krocap-$name.cost" "$KROCAP" --device "$node" --width "$width" --height "$height" \
      --format "$format" --fps "$fps" --buffers 6 --hold 0 --release-threads 1 --frames "$frames" --json \
      >"$RESULTS/krocap-$name-$frames.json" 2>"$RESULTS/krocap-$name-$frames.log" || failed=1
    V4L2SIM_CONFIG="paths=;ion=off" "$CPUTIME" "$RESULTS/plugin-$name.cost" "$KROBENCH" node $node_args \
      --frames "$frames" >"$RESULTS/plugin-$name-$frames.txt" 2>&1 || failed=1
    # v4l2-ctl's S_PARM uses the single-planar type, which a multi-planar
    # node refuses; the interval krocap just set stays on the node then.
    v4l2-ctl -d "$node" --set-fmt-video=width="$width",height="$height",pixelformat="$format" \
      --set-parm="$fps" >/dev/null 2>&1
    "$CPUTIME" "$RESULTS/v4l2ctl-$name.cost" v4l2-ctl -d "$node" \
      --set-fmt-video=width="$width",height="$height",pixelformat="$format" \
      --stream-mmap=6 --stream-count="$frames" >"$RESULTS/v4l2ctl-$name-$frames.log" 2>&1 || failed=1
  done
  echo "$failed" >"$RESULTS/failed"
done
exit "$(cat "$RESULTS/failed" 2>/dev/null || echo 1)"
