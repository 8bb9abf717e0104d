#!/bin/bash
# fdrelay at full load: 1000 sequential and 50 concurrent info requests (curl,
# every body parsed as JSON) while descriptor 3 keeps changing; 1 GiB of
# numbered packets through the raw stream with a takeover in the middle,
# checked byte for byte; how long a stalled raw client and an idle control
# client hold the relay; connect-and-close on all three ports.
# Usage: bench/fdrelay-load.sh [BIN_DIR]
set -eu
bin=$(cd "${1:-build/bin}" && pwd)
work=$(mktemp -d)
relay_pid=
cleanup() {
    [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/ports.sh"
stop_relay() {
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    relay_pid=
}
# Starts fdrelay with all three services on fresh ports around a shell
# command, in the background; sets data, info, control and relay_pid.
start_three_port_relay() {  # shell-command
    data=$(free_port) info=$(free_port) control=$(free_port)
    "$bin/fdrelay" --data1-httpd "$data" --info3-httpd "$info" --control4-httpd "$control" \
        sh -c "$1" 2>"$work/relay.err" >/dev/null &
    relay_pid=$!
    wait_listen "$data"
    wait_listen "$info"
    wait_listen "$control"
}
elapsed() { echo "$(date +%s.%N) - $1" | bc -l; }

echo "== info requests while tags change"
info=$(free_port)
"$bin/fdrelay" --info3-httpd "$info" sh -c \
    'i=0; while :; do echo "k$((i % 20)) $i" >&3; i=$((i + 1)); done' 2>"$work/relay.err" &
relay_pid=$!
wait_listen "$info"
mkdir "$work/seq" "$work/conc"
args=()
for i in $(seq 1000); do args+=(-o "$work/seq/$i" "http://127.0.0.1:$info/$i"); done
t0=$(date +%s.%N)
curl -sS --max-time 300 "${args[@]}"
printf '1000 sequential requests (one curl): %.2f s\n' "$(elapsed "$t0")"
t0=$(date +%s.%N)
pids=()
for c in $(seq 50); do
    curl -sS --max-time 300 -o "$work/conc/$c" "http://127.0.0.1:$info/c$c" &
    pids+=($!)
done
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=$((failed + 1)); done
printf '50 concurrent requests: %.2f s, %d curl failures\n' "$(elapsed "$t0")" "$failed"
python3 - "$work"/seq/* "$work"/conc/* <<'END'
import json, sys
bad = 0
for name in sys.argv[1:]:
    try:
        v = json.load(open(name, encoding='utf-8'))
        assert isinstance(v, dict) and len(v) > 0
    except Exception:
        bad += 1
print('%d bodies, %d valid JSON' % (len(sys.argv) - 1, len(sys.argv) - 1 - bad))
END
stop_relay

echo "== 1 GiB through the raw stream with a takeover"
n=5711342   # packets of 188 bytes: 1073732296 bytes
data=$(free_port)
"$bin/fdrelay" --data1-httpd "$data" sh -c \
    "while [ ! -e '$work/go' ]; do sleep 0.01; done; exec '$bin/tscount' -c $n" \
    >"$work/stdout" 2>"$work/relay.err" &
relay_pid=$!
wait_listen "$data"
curl -sS -v --limit-rate 100M --max-time 600 -o "$work/a" "http://127.0.0.1:$data/" 2>"$work/a.err" &
ca=$!
until grep -q 'Access-Control-Allow-Origin' "$work/a.err" 2>/dev/null; do sleep 0.01; done
t0=$(date +%s.%N)
touch "$work/go"
while [ "$(stat -c %s "$work/a" 2>/dev/null || echo 0)" -lt 200000000 ]; do sleep 0.05; done
curl -sS --max-time 600 -o "$work/b" "http://127.0.0.1:$data/" &
cb=$!
wait "$ca" && wait "$cb" && wait "$relay_pid" && status=0 || status=$?
relay_pid=
printf 'stream done in %.2f s, exit status %d\n' "$(elapsed "$t0")" "$status"
sa=$(stat -c %s "$work/a") sb=$(stat -c %s "$work/b") so=$(stat -c %s "$work/stdout")
echo "client A $sa bytes, client B $sb bytes, stdout $so bytes, sum $((sa + sb + so)) of $((n * 188))"
if cat "$work/a" "$work/b" | cmp - <("$bin/tscount" -c "$n"); then
    echo "A then B equal tscount -c $n byte for byte"
else
    echo "MISMATCH"
fi
rm -f "$work/a" "$work/b"

echo "== stall bounds"
start_three_port_relay 'exec cat /dev/zero 4</dev/null'
python3 - "$data" "$info" "$control" <<'END'
import socket, sys, time
data, info, control = (int(a) for a in sys.argv[1:])
def get(port):
    s = socket.create_connection(('127.0.0.1', port), timeout=30)
    s.sendall(b'GET / HTTP/1.0\r\n\r\n')
    got = b''
    while True:
        b = s.recv(65536)
        if not b:
            return got
        got += b
for name, port in (('stalled raw client', data), ('idle control client', control)):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(('127.0.0.1', port))
    t0 = time.monotonic()
    time.sleep(0.2)
    body = get(info)
    print('%s held the relay %.2f s (info reply %d bytes)' % (name, time.monotonic() - t0, len(body)))
    s.close()
END
grep -E 'timed out' "$work/relay.err" | sort | uniq -c
stop_relay

echo "== connect-and-close on all three ports"
start_three_port_relay 'echo "k 1" >&3; while read -r l <&4; do echo "$l"; done'
python3 - "$data" "$info" "$control" <<'END'
import socket, sys
ports = [int(a) for a in sys.argv[1:]]
for i in range(1000):
    for p in ports:
        socket.create_connection(('127.0.0.1', p), timeout=10).close()
print('3000 connections opened and closed')
END
curl -sS --max-time 10 "http://127.0.0.1:$info/"
echo
curl -sS --max-time 10 "http://127.0.0.1:$control/still-serving"
echo "relay stderr: $(grep -c 'fgets(4)' "$work/relay.err") fgets(4) lines"
stop_relay
