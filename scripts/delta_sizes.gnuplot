# The bytes an update of one file costs, per pair of releases, from delta_bench's data file: the whole
# new file by gzip -9 and by zstd -19, bsdiff's patch and ours, side by side, on a logarithmic scale.
# scripts/bench.sh runs it:
#   gnuplot -e "data='delta_sizes.dat'; output='delta_sizes.svg'" scripts/delta_sizes.gnuplot
# Columns of the data: pair kind new_bytes gzip9 zstd19 bsdiff ours.
set terminal svg size 1200,640 dynamic font "sans,12" background "white"
set output output
set title "Bytes to update one file from the release before (minor releases marked *)"
set ylabel "bytes"
set logscale y
set yrange [10:*]
set format y "10^{%L}"
set grid ytics
set key top center horizontal
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set xtics rotate by 35 right font ",10" nomirror
set bmargin 8
set lmargin 10
label(pair, kind) = kind eq "minor" ? pair . " *" : pair
plot data using 4:xtic(label(strcol(1), strcol(2))) lc rgb "#9e9e9e" title "gzip -9, whole file", \
     data using 5 lc rgb "#ff7f0e" title "zstd -19, whole file", \
     data using 6 lc rgb "#d62728" title "bsdiff patch", \
     data using 7 lc rgb "#1f77b4" title "our patch (zstd, previous file as prefix)"
