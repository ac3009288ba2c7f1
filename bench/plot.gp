# Plots one run of vekbench: round-trip latency distribution and throughput
# against pairs. Called by run.sh as: gnuplot -e "data='DIR'; out='FILE.png'" plot.gp
set terminal pngcairo size 1200,480 font ",10"
set output out
set multiplot layout 1,2 title "vek: sendrec through vekkernel against the transport's own limit"

set title "round-trip latency distribution (one pair)"
set xlabel "round-trip time, microseconds (log scale)"
set ylabel "share of round trips at or below, %"
set logscale x
set grid
set key bottom right
plot data."/rtt_udp.dat" using 2:1 with lines lw 2 title "direct UDP (2 datagrams)", \
     data."/rtt_fwd.dat" using 2:1 with lines lw 2 title "forwarder (6 datagrams)", \
     data."/rtt_kernel.dat" using 2:1 with lines lw 2 title "sendrec via vekkernel"

unset logscale x
set title "throughput with N client/server pairs at once"
set xlabel "pairs"
set ylabel "round trips per second"
set xtics (1, 2, 4, 8)
set yrange [0:*]
set key top left
plot data."/tput.dat" using 1:2 with linespoints lw 2 pt 7 title "vekkernel", \
     data."/tput.dat" using 1:3 with linespoints lw 2 pt 5 title "forwarder"
unset multiplot
