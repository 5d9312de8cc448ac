# Guest payload: the plugin, through krocap and vivid-cycles, against vivid's
# two capture nodes (/dev/video0 single-planar, /dev/video1 multi-planar).
# Every case gets $RESULTS/cases/NAME/ with:
#   command   the command line;  rc  its exit status (137: killed at the limit)
#   out       its standard output (krocap: the JSON summary);  err  its errors
#   frames.raw  the frames it wrote;  ioctl.log  the requests vivid logged
#   seconds   how long it ran;  and the files a case adds (crop, parm, ...)
# The host side judges them (vivid_matrix_test). The payload itself fails
# only when the guest lacks something it needs.
#
# Environment: KROCAP, PLUGIN, VIVID_CTL, VIVID_CYCLES (programs), FRAMES
# (frames per capture), RATE (frames per second of the rate case),
# CASE_TIMEOUT (seconds any one program may run).

for program in "$KROCAP" "$PLUGIN" "$VIVID_CTL" "$VIVID_CYCLES"; do
  [ -e "$program" ] || { echo "missing $program"; exit 1; }
done
# Where the loader takes krocap's libraries from (the host checks it when
# krocap comes from a package).
LD_TRACE_LOADED_OBJECTS=1 "$KROCAP" >"$RESULTS/krocap-libraries" 2>&1
: "${FRAMES:=30}" "${RATE:=10}" "${CASE_TIMEOUT:=60}"
single=/dev/video0
multi=/dev/video1

# The request log of vivid: every non-streaming ioctl with its arguments and
# result (dev_debug 3), kept out of the console.
dmesg -n 1
for node in video0 video1; do
  echo 3 >/sys/class/video4linux/$node/dev_debug || exit 1
done
{
  echo "frames=$FRAMES"
  echo "rate=$RATE"
  echo "arch=$(uname -m)"
} >"$RESULTS/settings"
mkdir -p "$RESULTS/cases"

now() { cut -d' ' -f1 /proc/uptime; }

# The state every case starts from: 100% colour bars without text, no flips,
# input 0. vivid keeps controls across opens, and the plugin only ever
# switches flips on.
reset_nodes() {
  "$VIVID_CTL" -d $single --input 0 --set test_pattern=1 --set osd_text_mode=2 \
    --set horizontal_flip=0 --set vertical_flip=0 --set gain_automatic=1 >/dev/null
  "$VIVID_CTL" -d $multi --set test_pattern=1 --set osd_text_mode=2 \
    --set horizontal_flip=0 --set vertical_flip=0 --set gain_automatic=1 >/dev/null
}

# case_begin NAME: resets the nodes, makes the case directory the current one.
case_begin() {
  dir=$RESULTS/cases/$1
  mkdir -p "$dir"
  cd "$dir" || exit 1
  reset_nodes
  echo "== $1 at $(now) s"
}

# run [--as NAME] PROGRAM ARGS...: runs one program for at most CASE_TIMEOUT
# seconds; NAME (default: the case's own files) prefixes its files, so a
# case can run several programs. Controls set for the case before it come
# first; the request log starts here.
run() {
  prefix=
  if [ "$1" = --as ]; then prefix=$2-; shift 2; fi
  echo "$*" >"${prefix}command"
  dmesg -c >/dev/null
  started=$(now)
  timeout -s KILL "$CASE_TIMEOUT" "$@" >"${prefix}out" 2>"${prefix}err"
  echo $? >"${prefix}rc"
  awk -v a="$started" -v b="$(now)" 'BEGIN { printf "%.2f\n", b - a }' >"${prefix}seconds"
  dmesg -c >"${prefix}ioctl.log"
  echo "   rc $(cat "${prefix}rc") after $(cat "${prefix}seconds") s"
}

# after_frames FILE BYTES SECONDS CONTROL: in the background, waits until FILE
# holds BYTES (frames that reached downstream), then presses CONTROL of
# /dev/video0 and notes the file's size then.
after_frames() {
  (
    deadline=$(($(cut -d. -f1 /proc/uptime) + $3))
    while [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -lt "$2" ]; do
      [ "$(cut -d. -f1 /proc/uptime)" -lt "$deadline" ] || { echo "never reached $2 bytes" >injected; exit 0; }
      sleep 0.05
    done
    "$VIVID_CTL" -d $single --set "$4" 2>>injected
    echo "$4 at $(stat -c %s "$1") bytes" >>injected
  ) &
  injector=$!
}

yuyv_bytes=$((640 * 480 * 2))
# The cases show vivid's bars without its text overlay, so every frame is the
# same picture: the picture checks would call it frozen. --allow-still
# keeps them counting without failing the case; the picture cases below
# judge it with the overlay on.
still=--allow-still
capture="$KROCAP --plugin $PLUGIN --json $still --width 640 --height 480"
grab="$capture --frames $FRAMES --out frames.raw"

# ---- formats, plane layouts and I/O methods --------------------------------
case_begin yuyv_mmap;      run $grab --device $single --format YUYV --io mmap
case_begin yuyv_userptr;   run $grab --device $single --format YUYV --io userptr
case_begin nv12_mmap;      run $grab --device $single --format NV12 --io mmap
case_begin nv12_userptr;   run $grab --device $single --format NV12 --io userptr
case_begin yuyv_read;      run $grab --device $single --format YUYV --io read
case_begin nm12_mplane2;   run $grab --device $multi --format NV12 --mplane 2 --io mmap
case_begin ym12_mplane3;   run $grab --device $multi --format YU12 --mplane 3 --io mmap

# ---- flips: the colour squares tell all four orientations apart -------------
for rotate in 1 2 3; do
  case_begin rotate$rotate
  "$VIVID_CTL" -d $single --set test_pattern=4
  run $grab --device $single --format YUYV --rotate $rotate
done

# ---- a frame interval the webcam input offers at 640x480 ---------------------
case_begin rate
run $KROCAP --plugin $PLUGIN --json $still --device $single --width 640 --height 480 --format YUYV \
  --fps "$RATE" --frames $((RATE * 2 + 1)) --out frames.raw
"$VIVID_CTL" -d $single --print-parm >parm-after

# ---- what krocap tells a bring-up engineer ------------------------------------
# Its format list beside vivid's own ENUM_FMT, for both nodes.
case_begin list_formats
for node in $single $multi; do
  name=$(basename $node)
  run --as $name $KROCAP --list-formats -d $node
  "$VIVID_CTL" -d $node --list-formats >$name-vivid-formats
done

# A size and a rate the webcam input does not offer: krocap names what the
# driver granted instead (and --strict fails); vivid's format and interval
# afterwards are what it granted.
case_begin adjusted
run $KROCAP --plugin $PLUGIN --json $still --device $single --format YUYV --width 641 --height 479 --fps 7 \
  --frames 3 --out frames.raw
"$VIVID_CTL" -d $single --print-fmt --print-parm >granted-after
run --as strict $KROCAP --plugin $PLUGIN --json --device $single --format YUYV --width 641 --height 479 \
  --fps 7 --frames 3 --strict

# vivid drops half the buffers it could fill; its log of every dequeue
# (dev_debug with the streaming requests) shows the sequence numbers it
# skipped, which krocap's count of drops must match.
case_begin drops
echo 11 >/sys/class/video4linux/video0/dev_debug
"$VIVID_CTL" -d $single --set percentage_of_dropped_buffers=50
run $KROCAP --plugin $PLUGIN --json $still --device $single --format YUYV --width 640 --height 480 \
  --fps "$RATE" --frames 16 --out frames.raw
"$VIVID_CTL" -d $single --set percentage_of_dropped_buffers=0
echo 3 >/sys/class/video4linux/video0/dev_debug

# ---- inputs 1 (TV) and 2 (S-Video); both crop, so the plugin resets the crop -
# The crop is left at the top-left quarter first: frames show all eight bars
# only when the plugin set the default rectangle again.
for input in 1 2; do
  case_begin input$input
  "$VIVID_CTL" -d $single --input $input --crop 0,0,360,288 --print-crop >crop-before
  run $grab --device $single --format YUYV --input $input
  "$VIVID_CTL" -d $single --print-input --print-crop >crop-after
done

# ---- a control the driver rejects: vivid has no exposure control -------------
case_begin ae_off_rejected_control
run $grab --device $single --format YUYV --ae 0
"$VIVID_CTL" -d $single --print-ctrl gain_automatic >autogain-after

# ---- downstream keeps buffers ------------------------------------------------
# All but one of four: the driver streams on the single buffer left to it.
case_begin hold_all_but_one
run $grab --device $single --format YUYV --buffers 4 --release-threads 1 --hold 3
# Every one of three: create waits for a free buffer until downstream gives
# one back (krocap's stall rule), and the stream still goes on.
case_begin hold_every_buffer
run $capture --device $single --format YUYV --buffers 3 --release-threads 1 --hold 3 --out frames.raw --frames 12

# ---- several start/stop cycles of one instance in one process ---------------
case_begin start_stop_cycles
run "$VIVID_CYCLES" --plugin "$PLUGIN" --device $single --out frames --frames 8 \
  --cycle YUYV:mmap --cycle NV12:userptr --cycle YUYV:read --cycle NV12:mmap

# served_port: the port krocap --serve printed on its standard error (err),
# waited for up to 20 s.
served_port() {
  for i in $(seq 1 200); do
    p=$(sed -n 's|.*live view on http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' err)
    [ -n "$p" ] && { echo "$p"; return; }
    sleep 0.1
  done
}

# ---- the live view: krocap --serve while it captures, one JPEG fetched here ----
# The guest has no network but its loopback, which comes up here. krocap runs
# until it is told to stop, after the picture came (or did not).
case_begin serve
ifconfig lo 127.0.0.1 up 2>/dev/null || ip link set lo up
echo "$capture --device $single --format YUYV --frames 0 --serve 127.0.0.1:0" >command
dmesg -c >/dev/null
timeout -s KILL "$CASE_TIMEOUT" $capture --device $single --format YUYV --frames 0 --serve 127.0.0.1:0 >out 2>err &
served=$!
port=$(served_port)
# (busybox 1.35 wget crashes with -q or -T: a time limit around it instead)
timeout 20 wget -O snapshot.jpg "http://127.0.0.1:$port/snapshot" 2>wget-err
echo $? >wget-rc
kill -TERM $served
wait $served
echo $? >rc
echo "   rc $(cat rc), wget $(cat wget-rc), $(stat -c %s snapshot.jpg 2>/dev/null || echo 0) bytes of JPEG"

# Both nodes served at once: each camera's picture from its own route, and
# the figures for machines.
case_begin serve_two
echo "$capture --device $single --device $multi,format=NM12 --frames 0 --serve 127.0.0.1:0" >command
timeout -s KILL "$CASE_TIMEOUT" $capture --device $single --device $multi,format=NM12 --frames 0 \
  --serve 127.0.0.1:0 >out 2>err &
served=$!
port=$(served_port)
for n in 0 1; do
  timeout 20 wget -O snapshot-$n.jpg "http://127.0.0.1:$port/camera/$n/snapshot" 2>>wget-err
  echo $? >wget-rc-$n
done
timeout 20 wget -O metrics.txt "http://127.0.0.1:$port/metrics" 2>>wget-err
echo $? >wget-rc-metrics
kill -TERM $served
wait $served
echo $? >rc
echo "   rc $(cat rc), wget $(cat wget-rc-0) $(cat wget-rc-1) $(cat wget-rc-metrics)"

# ---- runs the framework could not use fail, saying why -----------------------
# vivid's HDMI input (3) at its 1280x720p60 timings, asked 1080p: the timings
# are named and nothing streams; --timings then makes the source fill the
# buffer. The timings go back to 720p for what follows.
case_begin hdmi_timings
run $KROCAP --plugin $PLUGIN --json --device $single --input 3 --format YUYV --width 1920 --height 1080 --frames 3
run --as fixed $KROCAP --plugin $PLUGIN --json --device $single --input 3 --format YUYV --width 1920 --height 1080 \
  --timings 1920x1080p60 --fps 60 --frames 3 --out frames.raw
run --as back $KROCAP --plugin $PLUGIN --json --device $single --input 3 --format YUYV --width 1280 --height 720 \
  --timings 1280x720p60 --fps 60 --frames 1
# No signal on the HDMI input (vivid's control; QUERY_DV_TIMINGS: ENOLINK).
case_begin hdmi_no_signal
"$VIVID_CTL" -d $single --input 3 --set dv_timings_signal_mode=1 >/dev/null
run $KROCAP --plugin $PLUGIN --json --device $single --input 3 --format YUYV --width 1280 --height 720 --frames 3
"$VIVID_CTL" -d $single --input 3 --set dv_timings_signal_mode=0 >/dev/null
# A format vivid does not offer: it gives YUYV instead, which is no success.
case_begin mjpg_substituted
run $KROCAP --plugin $PLUGIN --json --device $single --format MJPG --width 640 --height 480 --frames 3

# ---- vivid's error injection -------------------------------------------------
# One-shot failures of set-up requests: start fails at once, and the next
# capture on the node works, since the failed start left nothing behind.
for request in streamon reqbufs; do
  case_begin ${request}_error
  "$VIVID_CTL" -d $single --set inject_vidioc_${request}_error
  run $grab --device $single --format YUYV
  run --as again $capture --device $single --format YUYV --frames 5 --out again-frames.raw
done

# A requeue refused mid-stream: reported, and the stream goes on. The
# capture runs long enough for the injection to land while it streams; a
# pending one would fail the next case's set-up instead.
case_begin qbuf_error
: >frames.raw
after_frames frames.raw $((yuyv_bytes * 5)) "$CASE_TIMEOUT" inject_vidioc_qbuf_error
run $capture --device $single --format YUYV --out frames.raw --frames $((FRAMES * 5))
wait $injector

# A fatal streaming error mid-stream: dequeue fails, create gives no frame,
# krocap stops; the node streams again afterwards.
case_begin fatal_streaming_error
: >frames.raw
after_frames frames.raw $((yuyv_bytes * 5)) "$CASE_TIMEOUT" inject_fatal_streaming_error
run $capture --device $single --format YUYV --out frames.raw --frames $((FRAMES * 5))
wait $injector
run --as again $capture --device $single --format YUYV --frames 5 --out again-frames.raw

# Last: the device disappears mid-stream (vivid's node is gone after this).
case_begin disconnect
: >frames.raw
after_frames frames.raw $((yuyv_bytes * 5)) "$CASE_TIMEOUT" disconnect
run $capture --device $single --format YUYV --out frames.raw --frames $((FRAMES * 5))
wait $injector

# ---- the picture itself: --expect bars, the checks, the request trace ----
# Bars switched on by krocap itself from another pattern: vivid's control.
for fmt in yuyv:YUYV:$single nm12:NM12:$multi yu12:YU12:$single; do
  name=${fmt%%:*}; rest=${fmt#*:}; format=${rest%%:*}; node=${rest#*:}
  case_begin expect_bars_$name
  "$VIVID_CTL" -d $node --set test_pattern=2 >/dev/null
  run $KROCAP --plugin $PLUGIN --json --device $node --width 640 --height 480 --format $format \
    --frames $FRAMES --expect bars
done
# Bars that come out wrong: vivid's horizontal flip mirrors them, so the
# first bar is black where white belongs.
case_begin expect_bars_mirrored
"$VIVID_CTL" -d $single --set horizontal_flip=1 >/dev/null
run $KROCAP --plugin $PLUGIN --json --device $single --width 640 --height 480 --format YUYV \
  --frames $FRAMES --expect bars
# The checks over a long run with vivid's text overlay on (its clock changes
# every frame): nothing raised, no --allow-still.
case_begin picture_long
"$VIVID_CTL" -d $single --set osd_text_mode=0 >/dev/null
run $KROCAP --plugin $PLUGIN --json --device $single --width 640 --height 480 --format YUYV \
  --frames $((FRAMES * 20)) --fps 0 --hold 0
case_begin trace_requests
run $KROCAP --plugin $PLUGIN --json $still --device $single --width 640 --height 480 --format YUYV \
  --frames $FRAMES --trace-requests requests.txt

exit 0
