/*
 * Runs programs under test as child processes and gives the tests what they need around them:
 * paths, scratch folders, free ports and socket calls with time limits. run() takes a program from
 * start to end in one call, while Process leaves it running so that a test can write to it and
 * watch its output. Both go through spawn(), which puts the child in its own process group, and
 * both report through decode_status(). Time limits pass through seconds(), so one environment
 * variable stretches them together, and become absolute deadlines on the clock of now(). Setup
 * failures mostly throw; waits that run out return a value instead.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef KIT_BIN_DIR
#error KIT_BIN_DIR must name the directory of the built programs
#endif

namespace th {

// Monotonic, so a change of the wall clock during a test can neither cut a deadline short nor
// stretch it.
double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Unset, zero, negative or unreadable values all give 1.0, since atof turns text that is no number
// into 0.
static double time_factor()
{
    const char *f = getenv("KIT_TIME_FACTOR");
    double v = f ? atof(f) : 1.0;
    return v > 0 ? v : 1.0;
}

double seconds(double s) { return s * time_factor(); }

// An environment variable can point a single program elsewhere. Dashes become underscores because
// a shell cannot set a name with a dash; case is kept, so "a-b" is looked up as KIT_BIN_a_b.
std::string bin(const std::string &name)
{
    std::string env = "KIT_BIN_" + name;
    for (char &c : env)
        if (c == '-')
            c = '_';
    if (const char *p = getenv(env.c_str()))
        return p;
    return std::string(KIT_BIN_DIR) + "/" + name;
}

// Words to put before the program, for instance a checking tool with its flags. They are split at
// white space only, so quotes do not hold a word together. Unset gives an empty list, and cmd()
// then starts with the program itself.
std::vector<std::string> launcher()
{
    std::vector<std::string> words;
    if (const char *l = getenv("KIT_LAUNCHER")) {
        std::istringstream in(l);
        std::string w;
        while (in >> w)
            words.push_back(w);
    }
    return words;
}

std::vector<std::string> cmd(const std::string &name, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = launcher();
    argv.push_back(bin(name));
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Empty PATH entries, which a shell would take as the current folder, are skipped.
bool have_program(const std::string &name)
{
    const char *path = getenv("PATH");
    if (!path)
        return false;
    std::istringstream in(path);
    std::string dir;
    while (std::getline(in, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

// A file that is missing or cannot be opened reads as "", the same as an empty one; use
// file_exists() where the difference matters.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kit-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer that ends in a
    // null byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path = buf.data();
}

TempDir::~TempDir()
{
    // The folder goes with all that the test put in it. A failure is only printed, as a destructor
    // must not throw.
    std::string rm = "rm -rf '" + path + "'";
    if (system(rm.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", path.c_str());
}

// Builds the child's environment: ours, with the changes applied.
static std::vector<std::string> child_env(const std::vector<std::string> &changes)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        env.push_back(*e);
    // A change "NAME=value" replaces or adds the variable; a bare "NAME" removes it. Changes apply
    // in order, so a later one for the same name wins.
    for (const std::string &c : changes) {
        std::string name = c.substr(0, c.find('='));
        // The "=" is part of the comparison, so a change to TZ leaves TZDIR alone.
        for (size_t i = 0; i < env.size(); i++)
            if (env[i].compare(0, name.size() + 1, name + "=") == 0) {
                env.erase(env.begin() + static_cast<long>(i));
                break;
            }
        if (c.find('=') != std::string::npos)
            env.push_back(c);
    }
    return env;
}

// Forks and execs argv with the given descriptors as 0, 1 and 2 (-1 = close).
// The child gets its own process group so that a timeout kills everything it
// started. Returns the pid; exec failure shows as status 127.
static pid_t spawn(const std::vector<std::string> &argv, const Options &opt, int in, int out,
                   int err)
{
    // All that allocates is done before the fork: if another thread holds the allocator's lock at
    // that moment, the child would wait for it forever. The pointer arrays refer into argv and
    // env, which must both stay alive until the exec.
    std::vector<std::string> env = child_env(opt.env);
    std::vector<char *> cargv, cenv;
    for (const std::string &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const std::string &e : env)
        cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Parent and child both set the group, since either may run first. Whichever wins, the
        // group exists before the parent can try to kill it.
        setpgid(0, 0);
        // An ignored signal stays ignored across exec, so without this a program could inherit the
        // SIG_IGN that write_stdin() sets for a while.
        signal(SIGPIPE, SIG_DFL);
        int fds[3] = {in, out, err};
        // Move them above 2 first so that dup2 cannot clobber one another.
        for (int &fd : fds)
            if (fd >= 0)
                fd = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        // dup2 leaves close-on-exec off on the new descriptor, so 0, 1 and 2 survive the exec
        // while the copies at 10 and above do not. A -1 makes the program start with that
        // descriptor really closed.
        for (int i = 0; i < 3; i++) {
            if (fds[i] >= 0)
                dup2(fds[i], i);
            else
                close(i);
        }
        // Nothing else of ours goes along: ctest, for one, leaves its log
        // open on descriptor 3, and a program under test must start with
        // only what the test gave it.
        if (close_range(3, ~0U, 0) != 0)
            for (int fd = 3; fd < 65536; fd++)
                close(fd);
        // _exit, not exit: the child must not run the test program's exit handlers or flush its
        // copy of buffered output a second time.
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
            _exit(126);
        execvpe(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

// A death by signal gives status -1 and the signal's number, so it cannot be mistaken for an exit
// status, which is 0 to 255.
static void decode_status(int st, Result &r)
{
    if (WIFEXITED(st)) {
        r.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        r.status = -1;
        r.signal = WTERMSIG(st);
    }
}

// Returns the child's end, which the caller closes after the spawn. *writer is the end to feed, or
// -1 when stdin comes from a file; run() and Process then leave opt.input unused.
static int open_stdin(const Options &opt, int *writer)
{
    *writer = -1;
    if (!opt.stdin_path.empty()) {
        int fd = open(opt.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error("cannot open " + opt.stdin_path);
        return fd;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    *writer = p[1];
    return p[0];
}

// A file to take the program's stdout: created or truncated, or, for a
// device such as /dev/full, opened as it is.
static int open_stdout_path(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    return fd;
}

Result run(const std::vector<std::string> &argv, const Options &opt)
{
    Result r;
    int in_w;
    int in_r = open_stdin(opt, &in_w);
    int out_p[2] = {-1, -1}, err_p[2];
    int out_fd = -1;
    // A stdout path comes first, then a closed stdout, then a pipe. In the first two cases out_p
    // stays -1, the loop below polls only stderr for output, and r.out is empty.
    if (!opt.stdout_path.empty()) {
        out_fd = open_stdout_path(opt.stdout_path);
    } else if (!opt.stdout_closed) {
        if (pipe2(out_p, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        out_fd = out_p[1];
    }
    if (pipe2(err_p, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    double start = now();
    pid_t pid = spawn(argv, opt, in_r, out_fd, err_p[1]);
    // Our copies of the child's ends must go: while we hold a write end open, reading the other
    // end would never report end of file and the loop would run into its deadline.
    close(in_r);
    if (out_fd >= 0)
        close(out_fd);
    close(err_p[1]);

    // Feed stdin and drain both outputs in one poll loop so that no pipe can
    // fill up and stall either side.
    size_t fed = 0;
    if (in_w >= 0) {
        // poll only promises room for some bytes. A blocking write of a large input would stop
        // here with the outputs undrained, while the program might itself be stuck on a full
        // stdout.
        fcntl(in_w, F_SETFL, O_NONBLOCK);
        // With nothing to send, the program sees end of file on stdin at once.
        if (opt.input.empty()) {
            close(in_w);
            in_w = -1;
        }
    }
    int out_r = out_p[0], err_r = err_p[0];
    double deadline = start + seconds(opt.timeout);
    char buf[65536];
    // The loop ends when both outputs are closed, whether or not all the input was taken.
    while (out_r >= 0 || err_r >= 0) {
        double left = deadline - now();
        if (left <= 0) {
            r.timed_out = true;
            // The negative pid reaches the whole group, helpers included; the plain pid reaches
            // the program even if it has moved to another group.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            break;
        }
        pollfd pf[3];
        int n = 0, io = -1, ie = -1, iw = -1;
        if (out_r >= 0) {
            pf[n] = {out_r, POLLIN, 0};
            io = n++;
        }
        if (err_r >= 0) {
            pf[n] = {err_r, POLLIN, 0};
            ie = n++;
        }
        if (in_w >= 0) {
            pf[n] = {in_w, POLLOUT, 0};
            iw = n++;
        }
        // Rounded up, since 0.4 ms left would otherwise become a timeout of 0 and the loop would
        // spin until the deadline.
        int ms = static_cast<int>(left * 1000) + 1;
        if (poll(pf, static_cast<nfds_t>(n), ms) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Any event leads to a read, a hang-up too: what is still in the pipe comes out first, and
        // only then does read return 0 and the descriptor get closed.
        if (io >= 0 && pf[io].revents) {
            ssize_t k = read(out_r, buf, sizeof buf);
            if (k > 0)
                r.out.append(buf, static_cast<size_t>(k));
            else {
                close(out_r);
                out_r = -1;
            }
        }
        if (ie >= 0 && pf[ie].revents) {
            ssize_t k = read(err_r, buf, sizeof buf);
            if (k > 0)
                r.err.append(buf, static_cast<size_t>(k));
            else {
                close(err_r);
                err_r = -1;
            }
        }
        if (iw >= 0 && pf[iw].revents) {
            ssize_t k = write(in_w, opt.input.data() + fed, opt.input.size() - fed);
            if (k > 0)
                fed += static_cast<size_t>(k);
            // Closing after the last byte gives the program its end of file, without which one
            // that reads all of stdin would not finish.
            if (k < 0 || fed == opt.input.size()) {
                close(in_w);
                in_w = -1;
            }
        }
    }
    // Descriptors are still open here after a timeout or a poll error, or when the program closed
    // its outputs before it took all its input.
    for (int fd : {out_r, err_r, in_w})
        if (fd >= 0)
            close(fd);

    // Outputs are closed; the process may still linger (a grandchild holding
    // them would have kept the loop above going). Wait, bounded.
    int st = 0;
    // The deadline is the one from the loop above, so both phases share one time limit. After a
    // timeout there, the kill may not have taken effect at the first look; the next branch then
    // waits for it.
    while (true) {
        pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid)
            break;
        if (now() > deadline) {
            r.timed_out = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        usleep(2000);
    }
    // Whatever the program left behind in its group goes too.
    kill(-pid, SIGKILL);
    decode_status(st, r);
    r.elapsed = now() - start;
    return r;
}

// Output goes to files, not pipes, so the program cannot stall on a full pipe and the test can
// read what there is at any moment. Unlike in run(), stdin stays open after opt.input, even an
// empty one, until close_stdin() or the destructor.
Process::Process(const std::vector<std::string> &argv, const Options &opt)
{
    char tmpl[] = "/tmp/kit-proc-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    err_path_ = dir_ + "/stderr";
    int out_fd = -1;
    if (!opt.stdout_path.empty()) {
        out_fd = open_stdout_path(opt.stdout_path);
    } else if (!opt.stdout_closed) {
        // Set only when stdout is captured here; an empty out_path_ makes out() return "".
        out_path_ = dir_ + "/stdout";
        out_fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in_r = open_stdin(opt, &in_fd_);
    started_ = now();
    pid_ = spawn(argv, opt, in_r, out_fd, err_fd);
    close(in_r);
    if (out_fd >= 0)
        close(out_fd);
    close(err_fd);
    // This write blocks, so input larger than the pipe holds needs a program that reads while the
    // constructor runs.
    if (in_fd_ >= 0 && !opt.input.empty())
        write_stdin(opt.input);
}

Process::~Process()
{
    // A child not yet collected is killed and waited for, so that no zombie stays. Once it is
    // collected its pid is no longer ours, so only the group is signalled, for helpers left
    // behind.
    if (!reaped_) {
        kill_group(SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    } else {
        kill(-pid_, SIGKILL);
    }
    if (in_fd_ >= 0)
        close(in_fd_);
    std::string rm = "rm -rf '" + dir_ + "'";
    if (system(rm.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", dir_.c_str());
}

void Process::kill_group(int sig)
{
    // The check matters: kill with 0 reaches our own group, and with -1 every process we may
    // signal.
    if (pid_ > 0) {
        kill(-pid_, sig);
        kill(pid_, sig);
    }
}

// False when stdin is closed or the program no longer reads it; part of the bytes may have gone in
// by then. The signal's handling is process-wide, so the old one is put back before returning.
bool Process::write_stdin(const std::string &bytes)
{
    if (in_fd_ < 0)
        return false;
    // SIGPIPE would end the test binary; take the error instead.
    struct sigaction ign = {}, old;
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);
    size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        ssize_t k = write(in_fd_, bytes.data() + done, bytes.size() - done);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(k);
    }
    sigaction(SIGPIPE, &old, nullptr);
    return ok;
}

void Process::close_stdin()
{
    if (in_fd_ >= 0)
        close(in_fd_);
    // The -1 makes a second call, and the destructor, leave the number alone, which may by then
    // belong to another file.
    in_fd_ = -1;
}

std::string Process::out() const { return out_path_.empty() ? "" : read_file(out_path_); }
std::string Process::err() const { return read_file(err_path_); }

// Looks through all of stderr so far, so text printed before the call counts too. The last look
// after the loop catches text that came during the final sleep, and gives a timeout of 0 one
// check. The end of the program does not cut the wait short.
bool Process::wait_err(const std::string &text, double timeout)
{
    double deadline = now() + seconds(timeout);
    while (now() < deadline) {
        if (err().find(text) != std::string::npos)
            return true;
        usleep(5000);
    }
    return err().find(text) != std::string::npos;
}

bool Process::wait_out(const std::string &text, double timeout)
{
    double deadline = now() + seconds(timeout);
    while (now() < deadline) {
        if (out().find(text) != std::string::npos)
            return true;
        usleep(5000);
    }
    return out().find(text) != std::string::npos;
}

// Asks for the file's size instead of reading it, so the wait stays cheap when the output is
// large. If stdout is not captured there is no file, and the wait runs to its deadline.
bool Process::wait_out_size(size_t n, double timeout)
{
    double deadline = now() + seconds(timeout);
    struct stat st;
    while (now() < deadline) {
        if (stat(out_path_.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= n)
            return true;
        usleep(5000);
    }
    return false;
}

// This also collects the child, which the kernel allows only once; reaped_ records it, and later
// calls answer from that. The elapsed time runs to the moment the end is noticed.
bool Process::running()
{
    if (reaped_)
        return false;
    int st;
    pid_t w = waitpid(pid_, &st, WNOHANG);
    if (w == pid_) {
        reaped_ = true;
        decode_status(st, result_);
        result_.elapsed = now() - started_;
        return false;
    }
    return true;
}

// Leaves stdin open, so call close_stdin() first for a program that reads to end of file. On
// timeout the group is killed and the result marked timed_out. A second call returns the stored
// status at once and reads the output files again.
Result Process::wait(double timeout)
{
    double deadline = now() + seconds(timeout);
    while (running()) {
        if (now() > deadline) {
            result_.timed_out = true;
            kill_group(SIGKILL);
            int st;
            waitpid(pid_, &st, 0);
            reaped_ = true;
            decode_status(st, result_);
            break;
        }
        usleep(2000);
    }
    Result r = result_;
    r.out = out();
    r.err = err();
    return r;
}

// The low end of the kernel's range for the local ports of outgoing
// connections.
static unsigned ephemeral_low()
{
    unsigned low = 32768, high = 60999;
    FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (f) {
        // A half-read line may already have changed low, so the default is put back.
        if (fscanf(f, "%u %u", &low, &high) != 2)
            low = 32768;
        fclose(f);
    }
    return low;
}

// A trial bind on loopback, released at once; it says nothing about the moment after, which is why
// free_port() also reserves.
static bool bindable(unsigned port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Holds a lock on a per-port file for the rest of this test program, so
// that no other test program running at the same time is given the port;
// the kernel drops the lock when the program ends.
static bool reserve(unsigned port)
{
    std::string dir = "/tmp/kit-test-ports";
    // The result is not looked at: the folder usually exists already, and if it cannot be made the
    // open below fails and is dealt with there.
    mkdir(dir.c_str(), 01777);
    std::string path = dir + "/" + std::to_string(port);
    // Close-on-exec keeps a program started later from holding the lock after this test program
    // has ended.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return true;   // no lock to be had: the bind check alone decides
    // flock ties the lock to this one open of the file, so a second request for the port is
    // refused even within the same test program.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    return true;   // fd stays open, and the lock with it
}

// Reads the kernel's socket tables instead of connecting, so the server sees no extra client.
// Ports stand there in hex, 8080 as ":1F90", and state 0A is LISTEN. The address is not compared.
// The tcp6 table is needed because an IPv6 socket that also takes IPv4 is listed only there.
bool is_listening(int port)
{
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream f(table);
        std::string line;
        // The first line holds the column titles.
        std::getline(f, line);
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string sl, local, remote, st;
            in >> sl >> local >> remote >> st;
            if (st == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want)
                return true;
        }
    }
    return false;
}

bool wait_listen(int port, double timeout)
{
    double deadline = now() + seconds(timeout);
    while (now() < deadline) {
        if (is_listening(port))
            return true;
        usleep(5000);
    }
    return false;
}

int free_port()
{
    // Below the ephemeral range, so that no client socket (curl's, libiio's,
    // another test's) can take the port between this check and the server's
    // bind; spread by process id, and reserved, so that test programs
    // running side by side never get the same port.
    static unsigned next = 0;
    unsigned low = ephemeral_low();
    // Taken only if all 10000 ports below the ephemeral range lie above 1024. With low at 32768
    // they are 22768 to 32767.
    unsigned span = low > 11024 ? 10000 : 0;
    for (int tries = 0; span && tries < 4000; tries++) {
        // For process 1234 the first try is 124634 % 10000 = 4634, so port 22768 + 4634 = 27402,
        // and the next is 27403. Process 1235 starts 101 ports further on, at 27503.
        unsigned port = low - span + (static_cast<unsigned>(getpid()) * 101 + next++) % span;
        // The bind check comes first, so no lock is kept on a port that some other program is
        // using.
        if (bindable(port) && reserve(port))
            return static_cast<int>(port);
    }
    // Fallback when there is no room below the range or 4000 tries failed: port 0 lets the kernel
    // choose, and getsockname tells which it took. Such a port is not reserved.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        throw std::runtime_error("no free port");
    close(fd);
    return ntohs(a.sin_port);
}

// The deadline is a point in time, not a duration, so a retry after an interrupted poll adds
// nothing to the wait. True also covers an error or hang-up on fd; the send or recv that follows
// shows which.
static bool wait_fd(int fd, short events, double deadline)
{
    while (true) {
        double left = deadline - now();
        if (left <= 0)
            return false;
        pollfd pf = {fd, events, 0};
        int r = poll(&pf, 1, static_cast<int>(left * 1000) + 1);
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

int connect_local(int port, double timeout)
{
    double deadline = now() + seconds(timeout);
    while (now() < deadline) {
        // Each try takes a new socket, as one whose connect has failed cannot be reused portably.
        // The caller owns the descriptor returned.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            return fd;
        close(fd);
        usleep(10000);
    }
    return -1;
}

bool send_all(int fd, const std::string &bytes, double timeout)
{
    double deadline = now() + seconds(timeout);
    size_t done = 0;
    while (done < bytes.size()) {
        if (!wait_fd(fd, POLLOUT, deadline))
            return false;
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the
        // test program.
        ssize_t k = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

// Returns what has come when the peer closes, an error occurs, the deadline passes or max is
// reached, and does not say which.
std::string recv_all(int fd, double timeout, size_t max)
{
    double deadline = now() + seconds(timeout);
    std::string got;
    char buf[65536];
    while (got.size() < max && wait_fd(fd, POLLIN, deadline)) {
        // Never asks for more than max allows, so later bytes stay in the socket for the next
        // call. With max 70000 and a first read of 65536, the second asks for 4464.
        size_t want = std::min(sizeof buf, max - got.size());
        ssize_t k = recv(fd, buf, want, 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        got.append(buf, static_cast<size_t>(k));
    }
    return got;
}

// Fewer than n bytes come back if the peer closes or time runs out, so the caller must check the
// size.
std::string recv_n(int fd, size_t n, double timeout) { return recv_all(fd, timeout, n); }

}  // namespace th
