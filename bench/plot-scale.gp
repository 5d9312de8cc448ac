# The second plot of docs/performance.md: per-instance CPU against the number
# of instances in one process (scale.tsv), and each capture program's CPU per
# frame against v4l2-ctl's on the simulated camera (consumers.tsv).
# gnuplot -e "results='DIR'; output='FILE.png'" bench/plot-scale.gp
set terminal pngcairo size 1200,480 font "sans,10"
set output output
set datafile separator "\t"
set grid ytics
set multiplot layout 1,2

# Left: scale.tsv: instances, frames each, CPU ns/frame, CPU / 1 instance, ...
set title "Per-instance CPU per frame, N instances in one process"
set xlabel "instances (one simulated node each)"
set ylabel "CPU us per frame (process / all frames)"
set logscale x 2
set xrange [0.8:10]
set yrange [0:*]
set key top right
plot results."/scale.tsv" using 1:($3/1000) skip 1 with linespoints lw 2 pt 7 lc rgb "#4477aa" title "plugin, N instances", \
     "" using 1:($3/1000):(sprintf("%.2f x N=1", $4)) skip 1 with labels offset 0,1 notitle

# Right: consumers.tsv: format, consumer, CPU us/frame, CPU / v4l2-ctl, ...
unset logscale x
unset xlabel
set xrange [*:*]
set title "CPU per frame against v4l2-ctl's, simulated camera, paced"
set ylabel "CPU / v4l2-ctl (median of the rounds)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.8
set yrange [0:*]
set key top left
set xtics rotate by -30 font ",8"
plot results."/consumers.tsv" using ($4):xtic(sprintf("%s: %s", strcol(1), strcol(2))) skip 1 notitle lc rgb "#4477aa", \
     1.1 with lines dt 2 lc rgb "#cc3311" title "1.1"
unset multiplot
