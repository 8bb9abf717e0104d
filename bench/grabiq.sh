#!/bin/bash
# Capture throughput of grabiq against iio_readdev, both reading the same
# amount from the device emulator with the same buffer size, in one run;
# plus each reader's own CPU time (the emulator is the slower end, so this
# is the steadier figure on a busy machine) and grabiq's peak memory. Each
# reader's output is counted through a pipe, so both pay the same for it.
# Usage: bench/grabiq.sh [BIN_DIR] [MIB] [RUNS]
#   MIB: data per measurement (default 1024); RUNS: best of (default 7)
set -eu
bin=$(cd "${1:-$(dirname "$0")/../build/bin}" && pwd)
mib=${2:-1024}
runs=${3:-7}
bytes=$((mib * 1048576))
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export T=$tmp

# measure SIM-OPTIONS -- COMMAND...: runs COMMAND under the emulator, timed
# by GNU time inside it (leaving out the emulator's start and its wait for
# closing connections); prints "WALL CPU" in seconds and dies unless
# exactly $bytes arrived.
timed='/usr/bin/time -o "$T/time" -f "%e %U %S" "$@" | wc -c >"$T/count"'
measure() {
    local got wall user sys
    "$bin/ad9361-sim" "$@" >/dev/null
    got=$(cat "$tmp/count")
    if [ "$got" != "$bytes" ]; then
        echo "bench: expected $bytes bytes, got '$got' from: $*" >&2
        exit 1
    fi
    read -r wall user sys <"$tmp/time"
    echo "$wall $(echo "$user + $sys" | bc -l)"
}
min() { echo "if ($1 == 0 || $2 < $1) $2 else $1" | bc -l; }

for samples in 65536 1048576; do
    blocks=$((bytes / (samples * 4)))
    gw=0 gc=0 rw=0 rc=0
    for _ in $(seq "$runs"); do
        # The emulator answers refills after the last block with 0 bytes,
        # which ends grabiq; iio_readdev stops at its sample count and, like
        # grabiq, takes its context from IIOD_REMOTE.
        read -r w c < <(measure --eof-after "$blocks" -- sh -c "$timed" sh \
            "$bin/grabiq" --bufsize "$samples")
        gw=$(min "$gw" "$w") gc=$(min "$gc" "$c")
        read -r w c < <(measure -- sh -c "$timed" sh \
            iio_readdev -b "$samples" -s "$((bytes / 4))" cf-ad9361-lpc voltage0 voltage1)
        rw=$(min "$rw" "$w") rc=$(min "$rc" "$c")
    done
    printf 'bufsize %7d: grabiq %5.0f MiB/s, iio_readdev %5.0f MiB/s: ratio %.2f\n' "$samples" \
        "$(echo "$mib / $gw" | bc -l)" "$(echo "$mib / $rw" | bc -l)" "$(echo "$rw / $gw" | bc -l)"
    printf 'bufsize %7d: CPU per GiB: grabiq %.0f ms, iio_readdev %.0f ms: ratio %.2f\n' "$samples" \
        "$(echo "$gc * 1024000 / $mib" | bc -l)" "$(echo "$rc * 1024000 / $mib" | bc -l)" \
        "$(echo "if ($gc == 0) 0 else $rc / $gc" | bc -l)"

    # Peak resident memory of grabiq itself (GNU time's %M, in KiB).
    "$bin/ad9361-sim" --eof-after "$blocks" -- \
        /usr/bin/time -o "$tmp/rss" -f %M "$bin/grabiq" --bufsize "$samples" >/dev/null
    printf 'bufsize %7d: grabiq peak RSS %d KiB (buffer %d KiB)\n' \
        "$samples" "$(cat "$tmp/rss")" "$((samples * 4 / 1024))"
done
