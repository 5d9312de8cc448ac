# Guest payload for the rig's own test: reports what the rig set up for it
# (environment, staged files, video nodes) and then fails with status 3.
echo "$RIG_GREETING" >"$RESULTS/greeting.txt"
ls /dev/video* >"$RESULTS/video-nodes.txt"
for f in $RIG_FILES; do
  md5sum "$f"
done >"$RESULTS/staged.md5"
exit 3
