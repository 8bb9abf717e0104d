#!/bin/bash
# Transmit throughput of sendiq into the device emulator against iio_writedev
# pushing the same input into the same emulator with the same buffer size, in
# one run, best of five each. Input comes from a file, so both read the page
# cache rather than a producer.
# Usage: bench/sendiq.sh [BIN_DIR] [MIB] [SAMPLES_PER_BUFFER]
set -eu
bin=$(cd "${1:-$(dirname "$0")/../build/bin}" && pwd)
mib=${2:-512}
samples=${3:-65536}
command -v iio_writedev >/dev/null || { echo "iio_writedev not found (libiio-utils)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
head -c $((mib << 20)) /dev/urandom >"$tmp/in"

seconds() {  # command... -> wall seconds of the emulator running it, input from the file
    local t0 t1
    t0=$(date +%s.%N)
    # A transmission that fails early would show as a fast one.
    "$bin/ad9361-sim" -- "$@" <"$tmp/in" >/dev/null || { echo "bench: failed: $*" >&2; exit 1; }
    t1=$(date +%s.%N)
    echo "$t1 - $t0" | bc -l
}
best() {  # the smaller of two numbers
    echo "if ($1 < $2) $1 else $2" | bc -l
}

# iio_writedev takes its context from -u only; the emulator names it in IIOD_REMOTE.
writedev='exec iio_writedev -u "$IIOD_REMOTE" -b "$0" cf-ad9361-dds-core-lpc voltage0 voltage1'
best_sq=1000000 best_wd=1000000
for _ in 1 2 3 4 5; do
    # One assignment each, so that a failed run ends the script.
    t=$(seconds "$bin/sendiq" --bufsize "$samples")
    best_sq=$(best "$t" "$best_sq")
    t=$(seconds sh -c "$writedev" "$samples")
    best_wd=$(best "$t" "$best_wd")
done
printf 'sendiq:       %.0f MiB/s\n' "$(echo "$mib / $best_sq" | bc -l)"
printf 'iio_writedev: %.0f MiB/s\n' "$(echo "$mib / $best_wd" | bc -l)"
printf 'ratio sendiq/iio_writedev: %.2f (buffer of %d samples, %d MiB)\n' \
    "$(echo "$best_wd / $best_sq" | bc -l)" "$samples" "$mib"
