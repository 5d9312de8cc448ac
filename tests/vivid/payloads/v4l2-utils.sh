# Guest payload proving the rig with v4l-utils: 10 frames of 640x480 YUYV
# 100% colour bars from the webcam input of /dev/video0, then v4l2-compliance
# with streaming on both vivid nodes. Each program's exit status goes into
# $RESULTS/status.txt. The payload fails only when the capture steps fail;
# the host side judges the compliance logs.
capture_failed=0
run() {  # run NAME COMMAND...: runs COMMAND and notes its status under NAME
  name=$1
  shift
  "$@"
  rc=$?
  echo "$name $rc" >>"$RESULTS/status.txt"
  return $rc
}

dev=/dev/video0
run input v4l2-ctl -d $dev --set-input=0 || capture_failed=1
# 100% colour bars without the text overlay, so every frame is the same.
run controls v4l2-ctl -d $dev -c test_pattern=1 -c osd_text_mode=2 || capture_failed=1
run format v4l2-ctl -d $dev --set-fmt-video=width=640,height=480,pixelformat=YUYV || capture_failed=1
v4l2-ctl -d $dev --get-fmt-video >"$RESULTS/format.txt"
run stream v4l2-ctl -d $dev --stream-mmap --stream-count=10 \
  --stream-to="$RESULTS/bars-640x480.yuyv" || capture_failed=1

for dev in /dev/video0 /dev/video1; do
  log="$RESULTS/compliance-${dev##*/}.log"
  run "compliance-${dev##*/}" v4l2-compliance -d $dev -s >"$log" 2>&1
  grep -E '^Total for' "$log"
done
exit $capture_failed
