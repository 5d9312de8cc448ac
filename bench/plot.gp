# The plot of docs/performance.md, from krobench's tab-separated tables.
# gnuplot -e "results='DIR'; output='FILE.png'" bench/plot.gp
set terminal pngcairo size 1200,480 font "sans,10"
set output output
set datafile separator "\t"
set style data histograms
set style fill solid 0.8 border -1
set boxwidth 0.8
set grid ytics
set key top left
set multiplot layout 1,2

# Left: per-frame CPU of the three consumers (cycle.tsv: consumer, frames/s,
# CPU ns/frame, ...), with the ratio to the bare loop over each bar.
set title "Per-frame CPU, simulated camera, unpaced (medians of the rounds)"
set ylabel "CPU ns per frame (process)"
set yrange [0:*]
set offsets 0, 0, graph 0.12, 0
unset key
set style histogram clustered gap 1
set xtics ("bare loop" 0, "plugin" 1, "v4l2-ctl" 2)
plot results."/cycle.tsv" using 3 skip 1 notitle lc rgb "#4477aa", \
     "" using 0:3:(sprintf("%.3f x bare", $5)) skip 1 with labels offset 0,0.8 notitle

# Right: delivery latency, plugin against the bare loop (latency.tsv: rate,
# buffers, held, frames, median, p99, max, frames/s, bare median, bare p99).
set title "Frame completion to delivery (rate/buffers/held)"
set ylabel "microseconds"
set logscale y
set yrange [1:*]
set offsets 0, 0, 0, 0
set key outside bottom center horizontal
set xtics rotate by -45 font ",9"
set style histogram clustered gap 1
plot results."/latency.tsv" using 5:xtic(sprintf("%s/%s/%s", strcol(1), strcol(2), strcol(3))) skip 1 \
         title "plugin median" lc rgb "#4477aa", \
     "" using 6 skip 1 title "plugin p99" lc rgb "#88aadd", \
     "" using 9 skip 1 title "bare median" lc rgb "#cc6677", \
     "" using 10 skip 1 title "bare p99" lc rgb "#eeaabb"
unset multiplot
