# The cold start against the bundle's size, from process_bench --plot: both axes logarithmic, the
# tiny bundle (a few bytes) drawn at 1 KiB. scripts/bench.sh runs it:
#   gnuplot -e "data='start_times.dat'; output='start_times.svg'" scripts/start_times.gnuplot
set terminal svg size 960,600 dynamic font "sans,12" background "white"
set output output
set title "Cold start of the process to its root component mounted (median wall time)"
set xlabel "bundle size (MiB)"
set ylabel "milliseconds"
set logscale xy
set xrange [0.0007:*]
set grid
set key top left
set datafile missing "NaN"
mib(bytes) = (bytes < 1024 ? 1024 : bytes) / 1048576.0
generated(c) = strcol(3) eq "generated" ? column(c) : NaN
shipped(c) = strcol(3) eq "real" ? column(c) : NaN
plot data using (mib($2)):(generated(4)) with linespoints pt 7 lc rgb "#1f77b4" title "Tavrel, generated", \
     data using (mib($2)):(generated(5)) with linespoints pt 5 lc rgb "#2ca02c" title "bare engine, generated", \
     data using (mib($2)):(generated(6)) with linespoints pt 9 lc rgb "#d62728" title "node, generated", \
     data using (mib($2)):(shipped(4)) with points pt 6 ps 1.6 lc rgb "#1f77b4" title "Tavrel, real bundle", \
     data using (mib($2)):(shipped(5)) with points pt 4 ps 1.6 lc rgb "#2ca02c" title "bare engine, real bundle", \
     data using (mib($2)):(shipped(6)) with points pt 8 ps 1.6 lc rgb "#d62728" title "node, real bundle", \
     data using (mib($2)):(shipped(4)):1 with labels offset 0,-1.2 font ",9" notitle
