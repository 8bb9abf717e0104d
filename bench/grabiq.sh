#!/bin/bash
# Capture throughput of grabiq against iio_readdev, both reading the same
# amount from the device emulator with the same buffer size, in one run;
# plus grabiq's peak memory. Each side's bytes are counted through a pipe,
# so both pay the same for the reader.
# Usage: bench/grabiq.sh [BIN_DIR] [MIB]   (MIB: data per measurement, default 1024)
set -eu
bin=$(cd "${1:-build/bin}" && pwd)
mib=${2:-1024}
bytes=$((mib * 1048576))
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# seconds SIM-OPTIONS -- COMMAND...: wall time of COMMAND piped into wc -c,
# run under the emulator and timed inside it (so the emulator's start and
# its wait for closing connections are left out); dies unless exactly
# $bytes arrived.
seconds() {
    local got
    "$bin/ad9361-sim" "$@" >/dev/null
    got=$(cat "$tmp/count")
    if [ "$got" != "$bytes" ]; then
        echo "bench: expected $bytes bytes, got '$got' from: $*" >&2
        exit 1
    fi
    cat "$tmp/seconds"
}
timed='t0=$(date +%s.%N); "$@" | wc -c >"$T/count"; t1=$(date +%s.%N); echo "$t1 - $t0" | bc -l >"$T/seconds"'
export T=$tmp

for samples in 65536 1048576; do
    blocks=$((bytes / (samples * 4)))
    best_g=0 best_r=0
    for _ in 1 2 3 4 5; do
        # The emulator answers refills after the last block with 0 bytes,
        # which ends grabiq; iio_readdev stops at its sample count.
        g=$(seconds --eof-after "$blocks" -- sh -c "$timed" sh "$bin/grabiq" --bufsize "$samples")
        # Without -u, iio_readdev too takes its context from IIOD_REMOTE.
        r=$(seconds -- sh -c "$timed" sh iio_readdev -b "$samples" -s "$((bytes / 4))" \
            cf-ad9361-lpc voltage0 voltage1)
        best_g=$(echo "if ($best_g == 0 || $g < $best_g) $g else $best_g" | bc -l)
        best_r=$(echo "if ($best_r == 0 || $r < $best_r) $r else $best_r" | bc -l)
    done
    printf 'bufsize %7d: grabiq %6.0f MiB/s, iio_readdev %6.0f MiB/s, ratio grabiq/iio_readdev %.2f\n' \
        "$samples" "$(echo "$mib / $best_g" | bc -l)" "$(echo "$mib / $best_r" | bc -l)" \
        "$(echo "$best_r / $best_g" | bc -l)"

    # Peak resident memory of grabiq itself (GNU time's %M, in KiB).
    "$bin/ad9361-sim" --eof-after "$blocks" -- \
        /usr/bin/time -o "$tmp/rss" -f %M "$bin/grabiq" --bufsize "$samples" >/dev/null
    printf 'bufsize %7d: grabiq peak RSS %d KiB (buffer %d KiB)\n' \
        "$samples" "$(cat "$tmp/rss")" "$((samples * 4 / 1024))"
done
