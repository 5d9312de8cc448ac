# Guest payload: scripts/acceptance's vivid cases with the krocap named by
# KROCAP, its report in acceptance.log.
sh "$ACCEPTANCE" --vivid --krocap "$KROCAP" >"$RESULTS/acceptance.log" 2>&1
status=$?
cat "$RESULTS/acceptance.log"
exit $status
