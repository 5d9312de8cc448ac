# Guest payload needing nothing but busybox: notes the machine and the
# names the video nodes registered under.
uname -m >"$RESULTS/machine.txt"
for node in /sys/class/video4linux/video*; do
  echo "${node##*/} $(cat "$node/name")"
done >"$RESULTS/nodes.txt"
