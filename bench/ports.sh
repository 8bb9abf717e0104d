# Port helpers for the benchmarks; sourced.

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits until something listens on the port, seen in /proc/net/tcp so that
# no connection is made (a connection would count as a client).
wait_listen() {  # port
    local hex
    hex=$(printf ':%04X' "$1")
    for _ in $(seq 1000); do
        if awk -v p="$hex" 'NR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p {f=1} END {exit !f}' \
            /proc/net/tcp; then
            return 0
        fi
        sleep 0.01
    done
    echo "nothing listens on $1" >&2
    exit 1
}
