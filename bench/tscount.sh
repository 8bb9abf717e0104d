#!/bin/bash
# Packets per second of tscount against dd writing 188-byte blocks, in one
# run; both are bound by one write per packet. Usage: bench/tscount.sh [BIN_DIR] [N]
set -eu
bin=$(cd "${1:-$(dirname "$0")/../build/bin}" && pwd)
n=${2:-2000000}
rate() {  # command... -> packets per second
    local t0 t1
    t0=$(date +%s.%N)
    # A command that fails at once would show as a huge rate.
    "$@" >/dev/null 2>&1 || { echo "bench: failed: $*" >&2; exit 1; }
    t1=$(date +%s.%N)
    echo "$n / ($t1 - $t0)" | bc -l
}
best_ts=0 best_dd=0
for _ in 1 2 3; do
    ts=$(rate "$bin/tscount" -c "$n")
    dd=$(rate dd if=/dev/zero of=/dev/null bs=188 count="$n")
    best_ts=$(echo "if ($ts > $best_ts) $ts else $best_ts" | bc -l)
    best_dd=$(echo "if ($dd > $best_dd) $dd else $best_dd" | bc -l)
done
printf 'tscount: %.0f packets/s\n' "$best_ts"
printf 'dd bs=188: %.0f packets/s\n' "$best_dd"
printf 'ratio tscount/dd: %.2f\n' "$(echo "$best_ts / $best_dd" | bc -l)"
