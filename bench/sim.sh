#!/bin/bash
# Receive throughput of ad9361-sim: iio_readdev captures voltage0+voltage1
# (4 bytes a sample) over loopback into /dev/null, best of three runs for
# each buffer size, in MB/s (10^6 bytes). The AD9361's top stream rate is
# 61.44 Msps x 4 bytes, about 246 MB/s.
# Usage: bench/sim.sh [BIN_DIR] [MIB]
set -eu
bin=$(cd "${1:-$(dirname "$0")/../build/bin}" && pwd)
mib=${2:-1024}
bytes=$((mib * 1048576))
samples=$((bytes / 4))
for bufsize in 16384 65536 262144 1048576; do
    best=0
    for _ in 1 2 3; do
        t0=$(date +%s.%N)
        "$bin/ad9361-sim" -- iio_readdev -b "$bufsize" -s "$samples" \
            cf-ad9361-lpc voltage0 voltage1 >/dev/null
        t1=$(date +%s.%N)
        rate=$(echo "$bytes / ($t1 - $t0) / 1000000" | bc -l)
        best=$(echo "if ($rate > $best) $rate else $best" | bc -l)
    done
    printf 'buffer %7d samples (%4d KiB a refill): %6.0f MB/s\n' \
        "$bufsize" $((bufsize * 4 / 1024)) "$best"
done
