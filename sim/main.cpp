// ad9361-sim: an AD9361 with its receive and transmit cores, as libiio 0.24's
// network backend sees it through the real iiod. A loopback TCP server
// speaking the iiod protocol: it describes the context, keeps the values of
// the driver's files, logs every write and buffer event, serves
// deterministic receive samples and records transmitted bytes. Faults are
// chosen on the command line. See sim/README.md.
//
// This file: the options and the command mode. The devices are in
// model.cpp, the protocol server in server.cpp.
#include "model.h"
#include "server.h"
#include "sim.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

Options opt;

[[noreturn]] void die(const char *fmt, const char *arg)
{
    fprintf(stderr, "ad9361-sim: ");
    fprintf(stderr, fmt, arg);
    fputc('\n', stderr);
    exit(status_failed);
}

// Parses a decimal number without sign, blanks or excess; false if the text
// is anything else or above max.
bool parse_count(const std::string &s, uint64_t max, uint64_t *out)
{
    if (s.empty() || s.size() > 19)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max)
        return false;
    *out = v;
    return true;
}

namespace {

// has ended, so that their last log lines are written.
constexpr int exit_grace_ms = 300;

struct ErrnoName {
    const char *name;
    int value;
};

const ErrnoName errno_names[] = {
    {"EPERM", EPERM},         {"ENOENT", ENOENT},       {"EINTR", EINTR},
    {"EIO", EIO},             {"ENXIO", ENXIO},         {"E2BIG", E2BIG},
    {"EBADF", EBADF},         {"EAGAIN", EAGAIN},       {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},       {"EFAULT", EFAULT},       {"EBUSY", EBUSY},
    {"EEXIST", EEXIST},       {"ENODEV", ENODEV},       {"EINVAL", EINVAL},
    {"ENOSPC", ENOSPC},       {"EPIPE", EPIPE},         {"EDOM", EDOM},
    {"ERANGE", ERANGE},       {"ENOSYS", ENOSYS},       {"ENODATA", ENODATA},
    {"ETIME", ETIME},         {"EPROTO", EPROTO},       {"EOVERFLOW", EOVERFLOW},
    {"EOPNOTSUPP", EOPNOTSUPP}, {"ENOTSUP", ENOTSUP},   {"ECONNRESET", ECONNRESET},
    {"ENOBUFS", ENOBUFS},     {"ETIMEDOUT", ETIMEDOUT}, {"ECONNREFUSED", ECONNREFUSED},
    {"EHOSTUNREACH", EHOSTUNREACH}, {"EALREADY", EALREADY}, {"ECANCELED", ECANCELED},
};

void usage(FILE *f)
{
    fputs("Usage: ad9361-sim [options] [-- COMMAND ARGS...]\n"
          "Emulate an AD9361 behind libiio's network protocol on 127.0.0.1.\n"
          "\nOptions:\n"
          "  --port N                    listen on port N (default: a free port)\n"
          "  --log FILE                  write one line per event to FILE\n"
          "  --tx-file FILE              append every transmitted byte to FILE\n"
          "  --fail-write FILE[@N]=ERRNO refuse every (or the N-th) write of FILE\n"
          "  --omit-device NAME          leave device NAME out of the context\n"
          "  --omit-channel DEV/CHAN/DIR leave a channel out (DIR: in or out)\n"
          "  --omit-attr DEV/CHAN/DIR/ATTR  leave a channel's attribute out\n"
          "  --no-filenames DEV/CHAN/DIR list a channel's attributes without file names\n"
          "  --wide-samples              32-bit sample storage on the streaming cores\n"
          "  --refuse-kbuf[=ERRNO]       refuse kernel buffer counts (default EBUSY)\n"
          "  --eof-after K               answer refills after the K-th with 0 bytes\n"
          "  --drop-after K              close a buffer connection after K refills or pushes\n"
          "  --max-timeout MS            refuse a TIMEOUT above MS milliseconds (-EINVAL)\n"
          "  --no-devices                a context without any device\n"
          "Without COMMAND the port is printed on stdout and the emulator serves until\n"
          "SIGTERM or SIGINT; with COMMAND it runs it with IIOD_REMOTE set and exits\n"
          "with its status.\n",
          f);
}

// An errno given as a number or as a name; dies on anything else.
int parse_errno(const std::string &s)
{
    uint64_t v;
    if (parse_count(s, 4095, &v) && v > 0)
        return static_cast<int>(v);
    for (const ErrnoName &e : errno_names)
        if (s == e.name)
            return e.value;
    die("unknown errno '%s'", s.c_str());
}

long parse_k(const char *s, const char *what)
{
    uint64_t v;
    if (!parse_count(s, 0x7fffffff, &v))
        die(what, s);
    return static_cast<long>(v);
}

void parse_fail_write(const std::string &s)
{
    size_t eq = s.rfind('=');
    if (eq == std::string::npos || eq == 0)
        die("bad --fail-write '%s' (FILE[@N]=ERRNO)", s.c_str());
    FailRule r;
    r.file = s.substr(0, eq);
    r.nth = 0;
    r.err = parse_errno(s.substr(eq + 1));
    size_t at = r.file.find('@');
    if (at != std::string::npos) {
        uint64_t n;
        if (!parse_count(r.file.substr(at + 1), 0xffffffffu, &n) || n == 0 || at == 0)
            die("bad --fail-write '%s' (N counts from 1)", s.c_str());
        r.nth = static_cast<unsigned>(n);
        r.file.resize(at);
    }
    opt.fail_writes.push_back(r);
}

// A rule for a file that no device has would never refuse anything: most
// likely an attribute's name given for its file.
void check_fail_writes()
{
    for (const FailRule &r : opt.fail_writes) {
        bool found = false;
        for (const Device &d : devices)
            found = found || d.files.count(r.file);
        if (!found)
            die("no file '%s' to refuse writes of", r.file.c_str());
    }
}

void parse_options(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> const char * {
            if (++i >= argc) {
                usage(stderr);
                die("missing value after %s", a.c_str());
            }
            return argv[i];
        };
        if (a == "--") {
            for (int j = i + 1; j < argc; j++)
                opt.command.push_back(argv[j]);
            if (opt.command.empty())
                die("%s", "no command after --");
            opt.command.push_back(nullptr);
            return;
        } else if (a == "--port") {
            const char *v = value();
            uint64_t p;
            if (!parse_count(v, 65535, &p))
                die("bad port '%s'", v);
            opt.port = static_cast<int>(p);
        } else if (a == "--log") {
            opt.log_path = value();
        } else if (a == "--tx-file") {
            opt.tx_path = value();
        } else if (a == "--fail-write") {
            parse_fail_write(value());
        } else if (a == "--omit-device") {
            opt.omit_devices.push_back(value());
        } else if (a == "--omit-channel") {
            opt.omit_channels.push_back(value());
        } else if (a == "--omit-attr") {
            opt.omit_attrs.push_back(value());
        } else if (a == "--no-filenames") {
            opt.no_filenames.push_back(value());
        } else if (a == "--wide-samples") {
            opt.wide = true;
        } else if (a == "--refuse-kbuf") {
            opt.refuse_kbuf = EBUSY;
        } else if (a.compare(0, 14, "--refuse-kbuf=") == 0) {
            opt.refuse_kbuf = parse_errno(a.substr(14));
        } else if (a == "--eof-after") {
            opt.eof_after = parse_k(value(), "bad count '%s' after --eof-after");
        } else if (a == "--drop-after") {
            opt.drop_after = parse_k(value(), "bad count '%s' after --drop-after");
        } else if (a == "--max-timeout") {
            opt.max_timeout = parse_k(value(), "bad count '%s' after --max-timeout");
        } else if (a == "--no-devices") {
            opt.no_devices = true;
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            exit(0);
        } else {
            usage(stderr);
            die("unknown option '%s'", a.c_str());
        }
    }
}

// Starts the command with IIOD_REMOTE pointing here. It stays in our process
// group (so a group kill takes both) and is sent SIGTERM should the emulator
// die first. It gets the signal state the emulator was started with.
pid_t start_command(int port, const sigset_t &old_mask, const struct sigaction &old_chld,
                    pid_t parent)
{
    pid_t pid = fork();
    if (pid < 0)
        die("fork: %s", strerror(errno));
    if (pid > 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        _exit(status_failed);
    signal(SIGPIPE, SIG_DFL);
    sigaction(SIGCHLD, &old_chld, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    std::string remote = "ip:127.0.0.1:" + std::to_string(port);
    setenv("IIOD_REMOTE", remote.c_str(), 1);
    execvp(opt.command[0], opt.command.data());
    int e = errno;
    fprintf(stderr, "ad9361-sim: cannot run %s: %s\n", opt.command[0], strerror(e));
    _exit(e == ENOENT ? status_no_exec : 126);
}

// After the command has ended: give its connections a moment to see their
// end of file, then exit with the log complete.
[[noreturn]] void finish(int status)
{
    std::unique_lock<std::mutex> g(lock);
    conn_changed.wait_for(g, std::chrono::milliseconds(exit_grace_ms),
                          [] { return connections == 0; });
    _exit(status);
}

}  // namespace

}  // namespace sim

using namespace sim;

int main(int argc, char **argv)
{
    parse_options(argc, argv);
    build_devices();
    check_fail_writes();
    build_print_reply();
    if (!opt.log_path.empty()) {
        log_fd = open(opt.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC,
                      0644);
        if (log_fd < 0)
            die("cannot open log: %s", strerror(errno));
    }
    if (!opt.tx_path.empty()) {
        tx_fd = open(opt.tx_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (tx_fd < 0)
            die("cannot open tx file: %s", strerror(errno));
    }
    // A client that goes away shows up as a failed send on its connection.
    signal(SIGPIPE, SIG_IGN);
    int lfd = listen_local(opt.port);
    int port = bound_port(lfd);

    // Signals are taken by sigwait in this thread alone. One that we were
    // started with ignored (nohup, a background job) stays ignored; the
    // command's end must be seen whatever we inherited for SIGCHLD.
    sigset_t waited, old_mask;
    sigemptyset(&waited);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN)
            sigaddset(&waited, sig);
    }
    sigaddset(&waited, SIGCHLD);
    struct sigaction dfl = {}, old_chld;
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dfl, &old_chld);
    sigprocmask(SIG_BLOCK, &waited, &old_mask);

    pid_t child = -1;
    if (!opt.command.empty()) {
        child = start_command(port, old_mask, old_chld, getpid());
    } else {
        printf("%d\n", port);
        fflush(stdout);
    }
    std::thread(accept_loop, lfd).detach();

    while (true) {
        int sig;
        if (sigwait(&waited, &sig) != 0)
            continue;
        if (sig == SIGCHLD) {
            int st;
            if (child > 0 && waitpid(child, &st, WNOHANG) == child) {
                if (WIFEXITED(st))
                    finish(WEXITSTATUS(st));
                if (WIFSIGNALED(st))
                    finish(128 + WTERMSIG(st));
            }
            continue;
        }
        if (child > 0) {
            kill(child, SIGTERM);
            std::lock_guard<std::mutex> g(lock);
            _exit(128 + sig);
        }
        std::lock_guard<std::mutex> g(lock);
        _exit(0);
    }
}

