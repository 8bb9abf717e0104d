// Helpers shared by the fdrelay tests: real HTTP clients (curl and plain
// sockets, paced readers among them), a JSON parser (python3), and waiting
// for the relay's listeners.
#ifndef TEST_FDRELAY_COMMON_H
#define TEST_FDRELAY_COMMON_H

#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fr {

const std::string json_head =
    "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
const std::string control_head =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n\r\n";

inline std::vector<std::string> relay(const std::vector<std::string> &args)
{
    return th::cmd("fdrelay", args);
}

// The relay's argv run by /bin/sh after `prefix` (a few shell commands that
// set up the starting state), with "$@" so that a launcher comes along.
inline std::vector<std::string> relay_in_shell(const std::string &prefix,
                                               const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"/bin/sh", "-c", prefix + " exec \"$@\"", "sh"};
    for (const std::string &w : relay(args))
        argv.push_back(w);
    return argv;
}

using th::is_listening;
using th::wait_listen;

// One request on a plain socket; everything the server sends until it closes.
inline std::string http_exchange(int port, const std::string &request = "GET / HTTP/1.0\r\n\r\n",
                                 double timeout = 10)
{
    int fd = th::connect_local(port, timeout);
    if (fd < 0)
        return "(no connection)";
    th::send_all(fd, request, timeout);
    std::string got = th::recv_all(fd, timeout);
    close(fd);
    return got;
}

// The info body, after checking the head.
inline std::string info_body(int port)
{
    std::string r = http_exchange(port);
    if (r.compare(0, json_head.size(), json_head) != 0)
        return "(bad head) " + r;
    return r.substr(json_head.size());
}

// Asks the info service until it shows `expected` or the deadline passes;
// returns the last body seen.
inline std::string wait_info(int port, const std::string &expected, double timeout = 10)
{
    double deadline = th::now() + th::seconds(timeout);
    std::string body;
    do {
        body = info_body(port);
        if (body == expected)
            break;
        usleep(5000);
    } while (th::now() < deadline);
    return body;
}

// curl with a bound on its run time; -sS so that only real errors show.
inline th::Result curl(const std::vector<std::string> &args, double max_time = 10)
{
    std::vector<std::string> argv = {"curl", "-sS", "--max-time",
                                     std::to_string(th::seconds(max_time))};
    argv.insert(argv.end(), args.begin(), args.end());
    th::Options o;
    o.timeout = max_time + 5;
    return th::run(argv, o);
}

inline std::string url(int port, const std::string &path = "/")
{
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Parses a JSON text with python3's json module and prints it back in a
// canonical form (keys in document order); "INVALID" when it does not parse.
inline std::string parse_json(const std::string &text)
{
    th::Options o;
    o.input = text;
    o.timeout = 20;
    th::Result r = th::run({"python3", "-c",
                            "import json,sys\n"
                            "try:\n"
                            "    v = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
                            "except Exception:\n"
                            "    print('INVALID'); sys.exit(0)\n"
                            "print(json.dumps(v, ensure_ascii=True))\n"},
                           o);
    return r.out;
}

inline std::string script(const th::TempDir &dir, const std::string &name, const std::string &text)
{
    std::string path = dir / name;
    th::write_file(path, text);
    return path;
}

// A loopback connection with a receive buffer of rcvbuf bytes, set before
// connecting so that the window it offers stays small; -1 on failure.
inline int connect_small(int port, int rcvbuf)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// How a connection ended for its reader: what arrived, and 0 for an orderly
// end, the error number of a failed read (ECONNRESET for a reset), or
// ETIMEDOUT when the deadline came first.
struct Ending {
    std::string data;
    int error = ETIMEDOUT;
};

// Reads into `end` at most `rate` bytes per second for `duration` seconds
// (unscaled: the pace is the point), or to the end of the connection when
// rate is 0. Returns true while the connection is still open.
inline bool paced_read(int fd, double rate, double duration, Ending &end)
{
    double start = th::now(), deadline = start + duration;
    size_t taken = 0;
    char buf[65536];
    while (th::now() < deadline) {
        size_t want = sizeof buf;
        if (rate > 0) {
            double allowed = rate * (th::now() - start) - static_cast<double>(taken);
            if (allowed < 1024) {
                usleep(10000);
                continue;
            }
            want = std::min(want, static_cast<size_t>(allowed));
        }
        pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, 50) <= 0)
            continue;
        ssize_t n = recv(fd, buf, want, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            end.error = n == 0 ? 0 : errno;
            return false;
        }
        end.data.append(buf, static_cast<size_t>(n));
        taken += static_cast<size_t>(n);
    }
    return true;
}

// Everything until the connection ends, or the deadline (scaled) passes.
inline Ending read_to_end(int fd, double timeout = 10)
{
    Ending end;
    paced_read(fd, 0, th::seconds(timeout), end);
    return end;
}

}  // namespace fr

#endif
