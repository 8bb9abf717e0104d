// Process-level test helpers: run a built program with arguments, environment
// and standard input, and see what a user sees: stdout bytes, stderr text,
// exit status or signal. Every wait has a deadline; whatever is started is
// killed (with its process group) and reaped.
#ifndef HARNESS_H
#define HARNESS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace th {

// Path of a program built by this tree ("tscount", "ad9361-sim", ...).
std::string bin(const std::string &name);

// Argument vector that runs one of the kit's programs: the launcher from
// KIT_LAUNCHER (blank-separated words, e.g. "qemu-arm" for a cross build),
// the program's path, then args.
std::vector<std::string> cmd(const std::string &name, const std::vector<std::string> &args = {});

// The launcher words alone (empty for a native build).
std::vector<std::string> launcher();

// How long a test may wait for an ordinary step; multiplied by
// KIT_TIME_FACTOR (e.g. 3 under emulation).
double seconds(double s);

struct Options {
    std::string input;              // bytes fed to stdin, which is then closed
    std::string stdin_path;         // instead of input: this file opened as stdin
    std::string stdout_path;        // instead of capturing: this file opened for writing
    bool stdout_closed = false;     // start with descriptor 1 closed
    std::vector<std::string> env;   // "NAME=value" set, "NAME" alone unset
    std::string cwd;                // working directory, if set
    double timeout = 60;            // seconds (before KIT_TIME_FACTOR), then SIGKILL
};

struct Result {
    std::string out;       // stdout bytes
    std::string err;       // stderr bytes
    int status = -1;       // exit status, or -1 when ended by a signal
    int signal = 0;        // terminating signal, or 0
    bool timed_out = false;
    double elapsed = 0;    // seconds
};

// Run to the end (or to the timeout, when the process group is killed).
Result run(const std::vector<std::string> &argv, const Options &opt = {});

// A program left running while the test talks to it. stdout and stderr go to
// files that can be read at any time; stdin stays a pipe until closed.
class Process {
public:
    explicit Process(const std::vector<std::string> &argv, const Options &opt = {});
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    bool write_stdin(const std::string &bytes);   // false once the reader is gone
    void close_stdin();
    std::string out() const;   // stdout so far (empty when redirected elsewhere)
    std::string err() const;   // stderr so far
    // Poll until stderr (or stdout) contains text; false at the deadline.
    bool wait_err(const std::string &text, double timeout = 10);
    bool wait_out(const std::string &text, double timeout = 10);
    bool wait_out_size(size_t n, double timeout = 10);
    bool running();
    // Wait for the end; kill the group at the deadline.
    Result wait(double timeout = 30);
    void kill_group(int sig = 9);

private:
    pid_t pid_ = -1;
    int in_fd_ = -1;
    std::string dir_, out_path_, err_path_;
    bool reaped_ = false;
    Result result_;
    double started_ = 0;
};

// A temporary directory, removed with everything in it.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);

// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_port();

// True once something listens on TCP port (any local address, IPv4 or
// IPv6), seen in /proc/net so that no connection has to be made to find out.
bool is_listening(int port);
// Polls is_listening until the deadline (seconds, scaled); false then.
bool wait_listen(int port, double timeout = 10);

// Loopback TCP client helpers, each with a deadline in seconds.
int connect_local(int port, double timeout = 5);     // -1 on failure
bool send_all(int fd, const std::string &bytes, double timeout = 5);
// Read until end of file or the deadline (or max bytes).
std::string recv_all(int fd, double timeout = 5, size_t max = SIZE_MAX);
// Read until `n` bytes have arrived, end of file or the deadline.
std::string recv_n(int fd, size_t n, double timeout = 5);

double now();   // monotonic seconds
bool have_program(const std::string &name);   // on PATH

}  // namespace th

#endif
