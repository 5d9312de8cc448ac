# Guest payload, run by hand (not in CTest: about 14 minutes): 10000 frames
# from each of vivid's two nodes, single-planar YUYV and multi-planar NM12,
# with vivid's text overlay on (its clock changes every frame) and krocap's
# picture checks on; a false alarm ends a run with exit status 1.
#
#   tests/vivid/vivid-rig --work WORK --cache build/vivid-cache \
#     --payload tests/vivid/payloads/picture-long.sh \
#     --file build/tools/krocap/krocap --file build/plugin/libkrov5x6vcapsrc.so \
#     --env KROCAP=$PWD/build/tools/krocap/krocap --env PLUGIN=$PWD/build/plugin/libkrov5x6vcapsrc.so \
#     --payload-timeout 1200 --timeout 1300
#
# WORK/results/{yuyv,nm12}.{json,err,rc} hold each run's summary, messages
# and exit status.
cd "$RESULTS" || exit 1
status=0
for run in yuyv:/dev/video0:YUYV nm12:/dev/video1:NM12; do
  name=${run%%:*}; rest=${run#*:}; node=${rest%%:*}; format=${rest#*:}
  "$KROCAP" --plugin "$PLUGIN" --json --device "$node" --width 640 --height 480 --format "$format" \
    --frames 10000 --fps 0 --hold 0 >"$name.json" 2>"$name.err"
  rc=$?
  echo $rc >"$name.rc"
  [ $rc = 0 ] || status=1
done
exit $status
