#!/bin/bash
# Throughput of one fast producer (dd from /dev/zero in 64 KiB blocks) through
# fdrelay's raw stream to curl, against socat serving the same producer over
# TCP to curl, and against a plain pipe into cat, in one run; best of three
# each, then the ratios. fdrelay should be at least as fast as socat.
# Usage: bench/fdrelay.sh [BIN_DIR] [MIB]
set -eu
bin=$(cd "${1:-$(dirname "$0")/../build/bin}" && pwd)
mib=${2:-8192}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

producer="dd if=/dev/zero bs=64K count=$((mib * 16)) status=none"
bytes=$((mib * 1048576))

# For socat: the producer behind the same head as fdrelay's, so that curl
# reads both the same way.
cat >"$work/with-head.sh" <<END
#!/bin/sh
printf 'HTTP/1.0 200 OK\\r\\nContent-Type: application/json\\r\\nAccess-Control-Allow-Origin: *\\r\\n\\r\\n'
exec $producer
END
# For fdrelay: the producer waits until curl has the head, so that no output
# goes to the relay's own standard output first.
cat >"$work/after-go.sh" <<END
#!/bin/sh
while [ ! -e '$work/go' ]; do sleep 0.002; done
exec $producer
END
chmod +x "$work/with-head.sh" "$work/after-go.sh"

. "$(dirname "$0")/ports.sh"
# MB/s of a curl download: received bytes over the time after the first byte.
curl_rate() {  # curl -w output: size time_total time_starttransfer
    local size total start
    read -r size total start <<<"$1"
    if [ "$size" != "$bytes" ]; then
        echo "got $size bytes, not $bytes" >&2
        exit 1
    fi
    echo "$size / ($total - $start) / 1000000" | bc -l
}

pipe_rate() {
    local t0 t1
    t0=$(date +%s.%N)
    $producer | cat >/dev/null
    t1=$(date +%s.%N)
    echo "$bytes / ($t1 - $t0) / 1000000" | bc -l
}

socat_rate() {
    local port out
    port=$(free_port)
    socat -u EXEC:"$work/with-head.sh" TCP-LISTEN:"$port",bind=127.0.0.1,reuseaddr &
    wait_listen "$port"
    out=$(curl -sS --max-time 600 -o /dev/null \
        -w '%{size_download} %{time_total} %{time_starttransfer}' "http://127.0.0.1:$port/")
    wait
    curl_rate "$out"
}

fdrelay_rate() {
    local port c
    port=$(free_port)
    rm -f "$work/go" "$work/curl.err"
    "$bin/fdrelay" --data1-httpd "$port" "$work/after-go.sh" >/dev/null 2>&1 &
    wait_listen "$port"
    curl -sS -v --max-time 600 -o /dev/null \
        -w '%{size_download} %{time_total} %{time_starttransfer}' "http://127.0.0.1:$port/" \
        >"$work/curl.out" 2>"$work/curl.err" &
    c=$!
    until grep -q 'Access-Control-Allow-Origin' "$work/curl.err" 2>/dev/null; do sleep 0.002; done
    touch "$work/go"
    wait $c
    wait
    curl_rate "$(cat "$work/curl.out")"
}

max() { echo "if ($1 > $2) $1 else $2" | bc -l; }
best_pipe=0 best_socat=0 best_relay=0
for _ in 1 2 3; do
    best_pipe=$(max "$(pipe_rate)" "$best_pipe")
    best_socat=$(max "$(socat_rate)" "$best_socat")
    best_relay=$(max "$(fdrelay_rate)" "$best_relay")
done
printf 'volume: %d MiB per run, best of 3\n' "$mib"
printf 'plain pipe:        %8.0f MB/s\n' "$best_pipe"
printf 'socat over TCP:    %8.0f MB/s\n' "$best_socat"
printf 'fdrelay raw:       %8.0f MB/s\n' "$best_relay"
printf 'ratio fdrelay/socat: %.2f\n' "$(echo "$best_relay / $best_socat" | bc -l)"
printf 'ratio fdrelay/pipe:  %.2f\n' "$(echo "$best_relay / $best_pipe" | bc -l)"
