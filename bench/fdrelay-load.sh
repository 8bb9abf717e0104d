#!/bin/bash
# fdrelay at full load: 1000 sequential and 50 concurrent info requests (curl,
# every body parsed as JSON) while descriptor 3 keeps changing; 1 GiB of
# numbered packets through the raw stream with a takeover in the middle,
# checked byte for byte; how long one hostile client of each kind holds the
# relay; which paced readers of the raw stream are kept; the memory one info
# reply takes; connect-and-close on all three ports.
# Usage: bench/fdrelay-load.sh [BIN_DIR]
set -eu
bin=$(cd "${1:-$(dirname "$0")/../build/bin}" && pwd)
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

echo "== hostile clients: how long one holds the relay"
# A tag list larger than the socket buffers hold, a command that takes what
# descriptor 4 gets, and an endless raw stream; each kind of client in turn,
# timed by a control request sent just after it.
start_three_port_relay "python3 -c \"import os
for i in range(150):
    os.write(3, ('k%d \\\"%s\\\"\\n' % (i, 'v' * 60000)).encode())\"; cat <&4 >/dev/null & exec cat /dev/zero"
python3 - "$data" "$info" "$control" <<'END'
import socket, sys, threading, time
data, info, control = (int(a) for a in sys.argv[1:])
def connect(port, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(('127.0.0.1', port))
    return s
def probe():
    s = connect(control)
    s.settimeout(60)
    s.sendall(b'GET /probe HTTP/1.0\r\n\r\n')
    while s.recv(65536):
        pass
    s.close()
# The tag list is complete once a reply is long enough.
while True:
    s = connect(info)
    s.sendall(b'GET / HTTP/1.0\r\n\r\n')
    n = 0
    while True:
        b = s.recv(1 << 20)
        if not b:
            break
        n += len(b)
    s.close()
    if n > 150 * 60000:
        break
    time.sleep(0.1)
def drip(s, stop):
    try:
        while not stop.is_set():
            s.sendall(b'X-Drip: 1\r\n')
            time.sleep(0.2)
    except OSError:
        pass
def paced(s, stop, rate=100000):
    t0, got = time.monotonic(), 0
    try:
        while not stop.is_set():
            if got < rate * (time.monotonic() - t0):
                b = s.recv(4096)
                if not b:
                    return
                got += len(b)
            else:
                time.sleep(0.01)
    except OSError:
        pass
kinds = [
    ('raw-stream client that reads nothing', data, 4096, None, None),
    ('control client that sends nothing', control, None, None, None),
    ('control client dripping headers', control, None, b'GET /drip HTTP/1.0\r\n', drip),
    ('control client that never closes', control, None, b'GET /quiet HTTP/1.0\r\n\r\n', None),
    ('info client that reads nothing', info, 4096, b'GET / HTTP/1.0\r\n\r\n', None),
    ('info client reading 100 KB/s', info, None, b'GET / HTTP/1.0\r\n\r\n', paced),
]
longest = 0
for name, port, rcvbuf, request, behaviour in kinds:
    s = connect(port, rcvbuf)
    t0 = time.monotonic()
    if request:
        s.sendall(request)
    stop = threading.Event()
    t = threading.Thread(target=behaviour, args=(s, stop)) if behaviour else None
    if t:
        t.start()
    # The raw-stream client holds the relay once the buffers are full: the
    # longest wait of back-to-back probes is its stall.
    held, last = 0, time.monotonic()
    time.sleep(0.2)
    while True:
        probe()
        now = time.monotonic()
        held = max(held, now - (t0 if port != data else last))
        last = now
        if port != data or now - t0 > 12:
            break
    stop.set()
    if t:
        t.join()
    s.close()
    longest = max(longest, held)
    print('%-40s held the relay %5.2f s' % (name, held))
print('longest stall one hostile client causes: %.2f s' % longest)
END
grep -vE '^Not (intercepting|controlling)' "$work/relay.err" | sort | uniq -c
stop_relay

echo "== paced raw-stream readers"
# Each rate on its own relay, at once: 18.8 MB of numbered packets, far more
# than the socket buffers hold, read at the rate for 12 s, then at full speed.
rates="10 20 25 30 40 60 100 150 200 250 400"
pids=()
for r in $rates; do
    port=$(free_port)
    "$bin/fdrelay" --data1-httpd "$port" sh -c \
        "while [ ! -e '$work/go$r' ]; do sleep 0.01; done; exec '$bin/tscount' -c 100000" \
        >/dev/null 2>"$work/paced$r.err" &
    pids+=($!)
    echo "$r $port" >>"$work/paced"
done
while read -r r port; do wait_listen "$port"; done <"$work/paced"
python3 - "$work" <<'END'
import socket, sys, threading, time
work = sys.argv[1]
rows = [line.split() for line in open(work + '/paced')]
results = {}
def reader(rate, port):
    rate *= 1000
    s = socket.create_connection(('127.0.0.1', port))
    head = b''
    while len(head) < 83:
        head += s.recv(83 - len(head))
    open('%s/go%d' % (work, rate // 1000), 'w').close()
    t0, got, dropped = time.monotonic(), 0, None
    while time.monotonic() - t0 < 12:
        if dropped is None and 'client socket' in open('%s/paced%d.err' % (work, rate // 1000)).read():
            dropped = time.monotonic() - t0
        if got < rate * (time.monotonic() - t0):
            try:
                b = s.recv(4096)
            except OSError:   # a reader dropped at the bound is reset
                if dropped is None:
                    dropped = time.monotonic() - t0
                break
            if not b:
                break
            got += len(b)
        else:
            time.sleep(0.01)
    while True:
        try:
            b = s.recv(1 << 20)
        except OSError:
            break
        if not b:
            break
        got += len(b)
    results[rate // 1000] = (got, dropped)
threads = [threading.Thread(target=reader, args=(int(r), int(p))) for r, p in rows]
for t in threads:
    t.start()
for t in threads:
    t.join()
kept = []
for rate in sorted(results):
    got, dropped = results[rate]
    whole = got == 100000 * 188
    if whole and dropped is None:
        kept.append(rate)
    print('%4d KB/s: %s, %d of %d bytes' % (rate, 'kept' if dropped is None else
          'dropped at %.1f s' % dropped, got, 100000 * 188))
print('slowest paced reader kept: %s' % ('%d KB/s' % min(kept) if kept else 'none of these'))
END
for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done

echo "== peak memory per info reply"
# 1000 tags of 65 KB; the relay's resident size once they are in, and its
# high-water mark after one reply.
info=$(free_port)
"$bin/fdrelay" --info3-httpd "$info" python3 -c "import os, time
for i in range(1000):
    os.write(3, ('k%d \"%s\"\n' % (i, 'v' * 65000)).encode())
os.write(3, b'last true\n')
time.sleep(600)" 2>"$work/relay.err" &
relay_pid=$!
wait_listen "$info"
# The newest key comes first: "last" at the front means all are in.
until curl -s --max-time 60 -o "$work/reply" "http://127.0.0.1:$info/" &&
    head -c 20 "$work/reply" | grep -q last; do sleep 0.2; done
rss=$(awk '/VmRSS/ {print $2}' "/proc/$relay_pid/status")
size=$(curl -sS --max-time 60 -o "$work/reply" -w '%{size_download}' "http://127.0.0.1:$info/")
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$relay_pid/status")
tail -c 1 "$work/reply" | grep -q '}' && ending="ends in }" || ending="CUT SHORT"
echo "tag list resident: $((rss / 1024)) MB; reply $size bytes, $ending"
echo "peak memory per info reply: $((hwm - rss)) kB above the tag list (VmHWM $((hwm / 1024)) MB)"
rm -f "$work/reply"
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

echo "== header flood: how long one control request holds the relay"
# A control request line, then header bytes without end, sent from the page
# cache for 20 s (faster than the relay reads); info requests back to back
# meanwhile. The longest wait among them is the stall.
start_three_port_relay 'echo "k 1" >&3; cat <&4 >/dev/null & exec sleep 600'
head -c $((64 << 20)) /dev/zero | tr '\0' A >"$work/flood"
python3 - "$info" "$control" "$work/flood" <<'END'
import os, socket, sys, threading, time
info, control, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
s = socket.create_connection(('127.0.0.1', control))
t0 = time.monotonic()
s.sendall(b'GET /flood HTTP/1.0\r\n')
def flood():
    f = os.open(path, os.O_RDONLY)
    size = os.fstat(f).st_size
    try:
        while time.monotonic() - t0 < 20:
            os.sendfile(s.fileno(), f, 0, size)
    except OSError:
        pass
t = threading.Thread(target=flood)
t.start()
longest, last = 0, time.monotonic()
while time.monotonic() - t0 < 22:
    q = socket.create_connection(('127.0.0.1', info))
    q.sendall(b'GET / HTTP/1.0\r\n\r\n')
    while q.recv(65536):
        pass
    q.close()
    now = time.monotonic()
    longest = max(longest, now - last)
    last = now
t.join()
print('longest stall under a header flood: %.2f s' % longest)
END
grep -vE '^Not (intercepting|controlling)' "$work/relay.err" | sort | uniq -c
rm -f "$work/flood"
stop_relay

echo "== idle info connections: the ordinary request's wait"
# Four rounds: one peer opens 3 info connections that send nothing and never
# close, then an ordinary info request follows them; meanwhile a reader of
# the raw stream takes all it gets.
start_three_port_relay 'echo "k 1" >&3; exec cat /dev/zero'
python3 - "$data" "$info" <<'END'
import socket, sys, threading, time
data, info = int(sys.argv[1]), int(sys.argv[2])
stop = threading.Event()
raw = [0]
def reader():
    s = socket.create_connection(('127.0.0.1', data))
    while not stop.is_set():
        b = s.recv(1 << 20)
        if not b:
            break
        raw[0] += len(b)
t = threading.Thread(target=reader)
t.start()
time.sleep(1)
t0, raw0, waits, idle = time.monotonic(), raw[0], [], []
for _ in range(4):
    idle += [socket.create_connection(('127.0.0.1', info)) for _ in range(3)]
    w0 = time.monotonic()
    q = socket.create_connection(('127.0.0.1', info), timeout=60)
    q.sendall(b'GET / HTTP/1.0\r\n\r\n')
    while q.recv(65536):
        pass
    q.close()
    waits.append(time.monotonic() - w0)
moved, took = raw[0] - raw0, time.monotonic() - t0
stop.set()
t.join()
for s in idle:
    s.close()
print('ordinary info request behind 3 idle connections: waits %s s'
      % ', '.join('%.2f' % w for w in waits))
print('raw stream meanwhile: %.1f MB in %.1f s' % (moved / 1e6, took))
END
stop_relay

echo "== a command that reads one control line every 2 s"
# 300 control requests of 255-byte lines, each sent as soon as the one
# before is answered; the pipe holds 256 such lines.
control=$(free_port)
"$bin/fdrelay" --control4-httpd "$control" sh -c 'while read -r l <&4; do sleep 2; done' \
    2>"$work/relay.err" &
relay_pid=$!
wait_listen "$control"
python3 - "$control" "$relay_pid" <<'END'
import os, socket, sys, time
control, pid = int(sys.argv[1]), int(sys.argv[2])
line = b'GET /' + b's' * 239 + b' HTTP/1.0\r\n'
assert len(line) == 255
t0, answered, longest = time.monotonic(), 0, 0
for i in range(300):
    r0 = time.monotonic()
    try:
        s = socket.create_connection(('127.0.0.1', control), timeout=120)
        s.sendall(line + b'\r\n')
        got = b''
        while True:
            b = s.recv(65536)
            if not b:
                break
            got += b
        s.close()
    except OSError:
        got = b''
    if not got.endswith(b'ECHO: ' + line):
        break
    answered += 1
    longest = max(longest, time.monotonic() - r0)
try:
    alive = open('/proc/%d/stat' % pid).read().split(')')[-1].split()[0] != 'Z'
except OSError:
    alive = False
print('%d of 300 requests answered in %.0f s, longest wait %.1f s; relay %s'
      % (answered, time.monotonic() - t0, longest, 'still running' if alive else 'ended'))
END
grep -vE '^Not (intercepting|controlling)' "$work/relay.err" | sort | uniq -c
stop_relay

echo "== how a dropped raw-stream client's stream ends"
# A reader of 15 KB/s, dropped at the bound; then it reads what is left at
# full speed and says how its stream ended.
data=$(free_port)
"$bin/fdrelay" --data1-httpd "$data" sh -c 'exec cat /dev/zero' >/dev/null 2>"$work/relay.err" &
relay_pid=$!
wait_listen "$data"
python3 - "$data" "$work/relay.err" <<'END'
import socket, sys, time
data, err = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(('127.0.0.1', data))
t0, got, dropped = time.monotonic(), 0, None
while time.monotonic() - t0 < 30 and dropped is None:
    if 'client socket' in open(err).read():
        dropped = time.monotonic() - t0
    elif got < 15000 * (time.monotonic() - t0):
        got += len(s.recv(4096))
    else:
        time.sleep(0.01)
after, ending = 0, 'still open after 30 s'
s.settimeout(30)
try:
    while True:
        b = s.recv(1 << 20)
        if not b:
            ending = 'an ordinary end of stream'
            break
        after += len(b)
except ConnectionResetError:
    ending = 'a reset'
except socket.timeout:
    pass
print('15 KB/s reader dropped at %s; then %.1f MB more, then %s'
      % ('%.1f s' % dropped if dropped is not None else 'no time', after / 1e6, ending))
END
stop_relay
