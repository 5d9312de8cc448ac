# Guest payload of bench/run's twin-node measurement (run by
# tests/vivid/vivid-rig): two capture programs stream at the same time, each
# on one of two twin vivid nodes (identical nodes of this boot, prepared the
# same way), so that whatever makes one program's CPU per frame shift from
# run to run in the emulated guest (up to 3x between runs, steady within
# one) shifts both alike, and their ratio is judged per round.
#
# For each round, each case, each pair "P1:P2": both nodes are prepared
# (input, vivid's controls, DV timings, format), then P1 starts on node A
# and P2 on node B at the same moment (odd rounds; even rounds swap them:
# P1 on node B), each for the case's frames under krobench-cputime in a
# cgroup of its own, which samples the cgroup's CPU twice, WINDOW ("FROM
# TO", seconds after its start) apart, while the program streams; then both
# are waited for. Each run leaves twin-CASE-K-S-rR.cost (K the pair's place
# in TWIN_PAIRS, S 1 or 2 the program's place in the pair, R the round; one
# line of krobench-cputime's), .out and .log (the program's standard output
# and error), and twin-CASE-K-S-rR.node (the node it ran on); the host
# divides the window's CPU by the frames the case's rate gives in it.
#
# Programs: bare (krobench loop bare: select, DQBUF, QBUF; prints "lost N",
# the gaps in the driver's sequence), v4l2ctl (v4l2-ctl --stream-mmap=6,
# format and rate set first; its fps report on stderr says "dropped
# buffers: N" once any were), krocap (its defaults and its picture checks,
# --allow-still since vivid's bars without their text overlay are the same
# picture every frame; --json, whose "drops" are the sequence gaps),
# krocap_nochecks (the same with --no-picture-checks) and plugin (krobench
# node: the plugin's create and release on one thread, no downstream).
#
# Environment: KROCAP, KROBENCH, CPUTIME (program paths), ROUNDS (default 5),
# WINDOW, TWIN_PAIRS (words "P1:P2"), TWIN_CASES: lines of "name nodeA nodeB
# width height format fps interval plugin_format mplane input timings
# frames" (interval: seconds per frame N/D as the plugin takes it; the
# plugin's format and plane count for the driver format; input: vivid's
# input index, 0 webcam, 3 HDMI; timings: "-" or WxHpRATE, the DV timings
# set on both nodes before every run, so every program streams that size).
set -u
echo 0 >"$RESULTS/failed"
fail() { echo "$*" >&2; echo 1 >"$RESULTS/failed"; }
ROUNDS=${ROUNDS:-5}
WINDOW=${WINDOW:-2.5 8.5}
TWIN_PAIRS=${TWIN_PAIRS:-krocap:bare krocap:v4l2ctl krocap:krocap_nochecks}

cgroups=/sys/fs/cgroup
grep -q "^[^ ]* $cgroups cgroup2 " /proc/mounts || mount -t cgroup2 none "$cgroups" ||
  echo "no cgroup2 at $cgroups: CPU from wait4 and the threads' schedstat" >&2

# "timings_index NODE WxHpRATE": the index of those DV timings among the
# node's (v4l2-ctl --list-dv-timings), progressive, at the whole rate.
timings_index() {
  w=${2%%x*} rest=${2#*x}
  h=${rest%%p*} r=${rest#*p}
  v4l2-ctl -d "$1" --list-dv-timings | awk -v w="$w" -v h="$h" -v r="($r.00 frames per second)" '
    /Index:/ { i = $2 } /Active width:/ { aw = $3 } /Active height:/ { ah = $3 }
    /Frame format:/ { p = ($3 == "progressive") }
    index($0, r) && aw == w && ah == h && p { print i; exit }'
}

# "load_case LINE": the case's fields as variables.
load_case() {
  read -r name node_a node_b width height format fps interval plugin_format mplane input timings frames <<EOF
$1
EOF
}

# "prepare NODE": the case's input, the bars without text, its DV timings
# (by their index among the input's, which the node lists only once it is
# on that input) and its format (and rate, on a single-planar node).
prepare() {
  v4l2-ctl -d "$1" --set-input="$input" >/dev/null &&
  v4l2-ctl -d "$1" -c test_pattern=1 -c osd_text_mode=2 || return 1
  if [ "$timings" != - ]; then
    idx=$(timings_index "$1" "$timings")
    [ -n "$idx" ] || { echo "$name: no DV timings $timings on $1" >&2; return 1; }
    v4l2-ctl -d "$1" --set-dv-bt-timings index="$idx" >/dev/null || return 1
  fi
  v4l2-ctl -d "$1" --set-fmt-video=width="$width",height="$height",pixelformat="$format" &&
  if [ "$mplane" = 0 ]; then v4l2-ctl -d "$1" --set-parm="$fps" >/dev/null; fi
}

# "run PROGRAM NODE FRAMES LAUNCHER...": the program on the node for that
# many frames under the launcher. The simulator linked into krobench serves
# nothing here.
run() {
  p=$1 d=$2 n=$3
  shift 3
  case $p in
    bare) "$@" env V4L2SIM_CONFIG="paths=;ion=off" "$KROBENCH" loop bare --device "$d" --width "$width" \
        --height "$height" --format "$plugin_format" --interval "$interval" --mplane "$mplane" --buffers 6 --frames "$n" ;;
    plugin) "$@" env V4L2SIM_CONFIG="paths=;ion=off" "$KROBENCH" node --device "$d" --input "$input" --width "$width" \
        --height "$height" --format "$plugin_format" --interval "$interval" --mplane "$mplane" --buffers 6 --frames "$n" ;;
    v4l2ctl) "$@" v4l2-ctl -d "$d" --set-fmt-video=width="$width",height="$height",pixelformat="$format" \
        --stream-mmap=6 --stream-count="$n" ;;
    krocap) "$@" "$KROCAP" --device "$d" --width "$width" --height "$height" --format "$format" --fps "$fps" \
        --frames "$n" --json --allow-still ;;
    krocap_nochecks) "$@" "$KROCAP" --device "$d" --width "$width" --height "$height" --format "$format" \
        --fps "$fps" --frames "$n" --json --allow-still --no-picture-checks ;;
    *) echo "unknown program $p" >&2; return 64 ;;
  esac
}

programs=$(for pair in $TWIN_PAIRS; do echo "${pair%%:*}"; echo "${pair#*:}"; done | sort -u)

# Untimed first runs of every program on both nodes: loading each from the
# initramfs the first time would otherwise count against its first round.
echo "$TWIN_CASES" | while read -r line; do
  [ -n "$line" ] || continue
  load_case "$line"
  for d in "$node_a" "$node_b"; do
    prepare "$d" || fail "$name: cannot prepare $d"
    for p in $programs; do run "$p" "$d" 2 >/dev/null 2>&1; done
  done
  v4l2-ctl -d "$node_a" --get-dv-timings >"$RESULTS/twin-$name.timings" 2>&1
  v4l2-ctl -d "$node_a" --get-fmt-video >"$RESULTS/twin-$name.format" 2>&1
done

round=1
while [ "$round" -le "$ROUNDS" ]; do
  echo "$TWIN_CASES" | while read -r line; do
    [ -n "$line" ] || continue
    load_case "$line"
    k=1
    for pair in $TWIN_PAIRS; do
      p1=${pair%%:*} p2=${pair#*:}
      if [ $((round % 2)) = 1 ]; then d1=$node_a d2=$node_b; else d1=$node_b d2=$node_a; fi
      for d in "$node_a" "$node_b"; do prepare "$d" >/dev/null || fail "$name: cannot prepare $d"; done
      base=$RESULTS/twin-$name-$k
      echo "$d1" >"$base-1-r$round.node"
      echo "$d2" >"$base-2-r$round.node"
      # shellcheck disable=SC2086  # the window is two words
      run "$p1" "$d1" "$frames" "$CPUTIME" --cgroup "$cgroups/twin-1" --window $WINDOW "$base-1-r$round.cost" \
        >"$base-1-r$round.out" 2>"$base-1-r$round.log" &
      pid1=$!
      # shellcheck disable=SC2086
      run "$p2" "$d2" "$frames" "$CPUTIME" --cgroup "$cgroups/twin-2" --window $WINDOW "$base-2-r$round.cost" \
        >"$base-2-r$round.out" 2>"$base-2-r$round.log" &
      pid2=$!
      wait "$pid1" || fail "$name: $p1 on $d1 round $round failed"
      wait "$pid2" || fail "$name: $p2 on $d2 round $round failed"
      k=$((k + 1))
    done
  done
  round=$((round + 1))
done
exit "$(cat "$RESULTS/failed" 2>/dev/null || echo 1)"
