# Guest payload for the rig's own test: leaves a note, starts a straggler,
# ignores SIGTERM and then runs far beyond any payload time limit.
trap '' TERM
echo started >"$RESULTS/before-limit.txt"
sleep 600 &
sleep 600
echo "not reached" >"$RESULTS/after-limit.txt"
