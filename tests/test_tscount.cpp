// tscount as a user sees it: packet bytes on stdout, usage on stderr, status.
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

namespace {

const std::string version = "quarnel-1.2.0-17-g2456139\n";

std::string usage_error(const std::string &prog, const std::string &word)
{
    return "Usage: " + prog + " [options]\n"
           "Output numbered MPEG TS packets on stdout.\n"
           "\nOptions:\n"
           "  --version         Display version and exit\n"
           "  -c INT            Number of packets to output\n"
           "Error while processing '" + word + "'\n";
}

// The packet the program must write for a given number.
std::string packet(uint32_t number)
{
    std::string p(188, '\0');
    for (size_t k = 0; k < 188; k += 4) {
        p[k] = static_cast<char>(k == 0 ? 0x47 : k);
        p[k + 1] = static_cast<char>(number >> 16);
        p[k + 2] = static_cast<char>(number >> 8);
        p[k + 3] = static_cast<char>(number);
    }
    return p;
}

std::string packets(uint32_t from, uint32_t n)
{
    std::string s;
    for (uint32_t i = 0; i < n; i++)
        s += packet(from + i);
    return s;
}

th::Options with_timeout(double s)
{
    th::Options o;
    o.timeout = s;
    return o;
}

struct Case {
    std::vector<std::string> args;
    std::string out;       // exact stdout
    std::string err_word;  // offending word for the usage error, or empty
    int status;
};

TEST(TscountCommandLine, TableOfCases)
{
    const std::vector<Case> cases = {
        {{"-c", "3"}, packets(0, 3), "", 0},
        {{"-c", "0"}, "", "", 0},
        {{"-c", "abc"}, "", "", 0},
        {{"-c", "--version"}, "", "", 0},
        {{"-c", "5", "-c", "2"}, packets(0, 2), "", 0},
        {{"-c", " +2xyz"}, packets(0, 2), "", 0},
        {{"--version"}, version, "", 0},
        {{"--version", "-c", "5"}, version, "", 0},
        {{"-c", "5", "--version"}, version, "", 0},
        {{"--version", "-h"}, version, "", 0},
        {{"-c"}, "", "-c", 1},
        {{"-c", "5", "-c"}, "", "-c", 1},
        {{"-c", "5", "7"}, "", "7", 1},
        {{"-h"}, "", "-h", 1},
        {{"5"}, "", "5", 1},
        {{"-c5"}, "", "-c5", 1},
        {{""}, "", "", 1},
        {{"-h", "--version"}, "", "-h", 1},
    };
    for (const Case &c : cases) {
        std::string words;
        for (const std::string &a : c.args)
            words += "[" + a + "] ";
        SCOPED_TRACE(words);
        th::Result r = th::run(th::cmd("tscount", c.args), with_timeout(10));
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.out == c.out) << "stdout of " << r.out.size() << " bytes";
        if (c.status == 1)
            EXPECT_EQ(r.err, usage_error(th::bin("tscount"), c.err_word));
        else
            EXPECT_EQ(r.err, "");
    }
}

TEST(TscountPackets, LayoutOfPacketsZeroAndOne)
{
    th::Result r = th::run(th::cmd("tscount", {"-c", "2"}));
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.out.size(), 376u);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(r.out.data());
    for (size_t k = 0; k < 188; k += 4) {
        EXPECT_EQ(p[k], k == 0 ? 0x47 : k) << k;
        EXPECT_EQ(p[k + 1] | p[k + 2], 0) << k;
        EXPECT_EQ(p[k + 3], 0) << k;
        EXPECT_EQ(p[188 + k + 3], 1) << k;
    }
}

// What a long run wrote: its exit, the number of bytes, and the packets
// asked for, by number.
struct Stream {
    int status = -1;
    bool timed_out = false;
    uint64_t size = 0;
    std::map<uint32_t, std::string> packets;
};

// Runs tscount with its standard output on a pipe and keeps only the packets
// `wanted`; the rest passes by unstored. The pipe is enlarged and read in
// large blocks, with a short sleep whenever a read finds it less than half
// full: a reader woken by every 188-byte write makes the run twice as long.
Stream read_stream(const std::vector<std::string> &args, const std::vector<uint32_t> &wanted,
                   double timeout)
{
    Stream s;
    std::vector<std::string> argv = th::cmd("tscount", args);
    std::vector<char *> cargv;
    for (const std::string &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return s;
    fcntl(p[0], F_SETPIPE_SZ, 1 << 20);
    int pipe_size = fcntl(p[0], F_GETPIPE_SZ);
    const size_t block = pipe_size > 0 ? static_cast<size_t>(pipe_size) : 65536;
    // Well under the time the program takes to fill the pipe.
    const useconds_t nap = static_cast<useconds_t>(std::max<size_t>(50, block / 1000));
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return s;
    }
    if (pid == 0) {
        setpgid(0, 0);
        signal(SIGPIPE, SIG_DFL);
        dup2(p[1], 1);
        close_range(3, ~0U, 0);
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    setpgid(pid, pid);
    close(p[1]);
    std::vector<char> buf(block);
    double deadline = th::now() + th::seconds(timeout);
    while (true) {
        double left = deadline - th::now();
        pollfd pf = {p[0], POLLIN, 0};
        int ready = left > 0 ? poll(&pf, 1, static_cast<int>(left * 1000) + 1) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            s.timed_out = true;
            kill(-pid, SIGKILL);
            break;
        }
        ssize_t n = read(p[0], buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        uint64_t from = s.size, to = s.size + static_cast<uint64_t>(n);
        for (uint32_t w : wanted) {
            uint64_t start = 188ull * w, end = start + 188;
            if (start < to && end > from) {
                uint64_t a = std::max(start, from), b = std::min(end, to);
                s.packets[w].append(buf.data() + (a - from), static_cast<size_t>(b - a));
            }
        }
        s.size = to;
        if (static_cast<size_t>(n) < block / 2)
            usleep(nap);
    }
    close(p[0]);
    int st = 0;
    if (waitpid(pid, &st, 0) == pid && WIFEXITED(st))
        s.status = WEXITSTATUS(st);
    return s;
}

TEST(TscountPackets, NumbersRunOnAndWrapAfter24Bits)
{
    // Up to packet 2^24 + 1: 3 GB through a pipe.
    const uint32_t wrap = 1u << 24;
    Stream s = read_stream({"-c", std::to_string(wrap + 2)}, {0, 1, 0x123456, wrap - 1, wrap, wrap + 1},
                           120);
    ASSERT_FALSE(s.timed_out);
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.size, 188ull * (wrap + 2));
    ASSERT_EQ(s.packets.size(), 6u);
    for (auto &kv : s.packets)
        ASSERT_EQ(kv.second.size(), 188u) << kv.first;

    // Packet 0x123456 reads as a header with PID 0x1234, scrambling control
    // 01, adaptation field control 01 and continuity counter 6.
    const std::string &q = s.packets[0x123456];
    EXPECT_EQ(q.substr(0, 8), std::string("\x47\x12\x34\x56\x04\x12\x34\x56", 8));
    EXPECT_EQ(q.substr(184), std::string("\xB8\x12\x34\x56", 4));
    unsigned h1 = static_cast<unsigned char>(q[1]), h2 = static_cast<unsigned char>(q[2]),
             h3 = static_cast<unsigned char>(q[3]);
    EXPECT_EQ(((h1 & 0x1F) << 8) | h2, 0x1234u);
    EXPECT_EQ(h3 >> 6, 1u);
    EXPECT_EQ((h3 >> 4) & 3, 1u);
    EXPECT_EQ(h3 & 15, 6u);
    EXPECT_TRUE(q == packet(0x123456));

    // The last number before the wrap, then packets 0 and 1 again.
    EXPECT_EQ(s.packets[wrap - 1].substr(0, 8), std::string("\x47\xFF\xFF\xFF\x04\xFF\xFF\xFF", 8));
    EXPECT_TRUE(s.packets[wrap - 1] == packet(wrap - 1));
    EXPECT_TRUE(s.packets[0] == packet(0));
    EXPECT_TRUE(s.packets[wrap] == s.packets[0]);
    EXPECT_TRUE(s.packets[wrap + 1] == s.packets[1]);
}

TEST(TscountPackets, NegativeAndClampedCountsRunWithoutEnd)
{
    for (const char *count : {"-1", "-7", "-99999999999"}) {
        SCOPED_TRACE(count);
        th::Process p(th::cmd("tscount", {"-c", count}));
        ASSERT_TRUE(p.wait_out_size(188 * 2000));
        EXPECT_TRUE(p.running());
        p.kill_group(SIGKILL);
        th::Result r = p.wait();
        EXPECT_EQ(r.signal, SIGKILL);
        EXPECT_TRUE(r.out.substr(0, 188 * 1000) == packets(0, 1000));
    }
    // No argument at all is the same endless stream.
    th::Process p(th::cmd("tscount"));
    ASSERT_TRUE(p.wait_out_size(188 * 100));
    EXPECT_TRUE(p.running());
}

TEST(TscountPackets, OverLargeCountIsClampedNotWrapped)
{
    // 2147483648 clamps to 2147483647 (not to a negative, endless count):
    // the program keeps writing, so only check it runs and numbers right.
    th::Process p(th::cmd("tscount", {"-c", "2147483648"}));
    ASSERT_TRUE(p.wait_out_size(188 * 50));
    EXPECT_TRUE(p.out().substr(0, 188 * 50) == packets(0, 50));
}

TEST(TscountFailures, FailedAndShortWritesEndWithOne)
{
    // The file-size limit of one 512-byte block takes packets 0 and 1 whole
    // and 136 bytes of packet 2. SIGXFSZ is ignored, so the write falls short
    // rather than the signal ending the program; the count of 3 would be
    // used up right after that short write.
    th::TempDir dir;
    struct Case {
        std::string what, prefix, stdout_path;
        std::vector<std::string> args;
        std::string err;    // whole, or only its start when it ends in "..."
        std::string file;   // what stdout_path holds afterwards, when it is a file
    };
    const std::vector<Case> cases = {
        {"full device", "", "/dev/full", {"-c", "3"}, "write: No space left on device\n", ""},
        {"closed stdout", "exec >&-;", "", {}, "write: Bad file descriptor\n", ""},
        {"short write", "trap '' XFSZ; ulimit -f 1;", dir / "out", {"-c", "3"}, "write: ...",
         packets(0, 2) + packet(2).substr(0, 136)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {"/bin/sh", "-c", c.prefix + " exec \"$@\"", "sh"};
        for (const std::string &w : th::cmd("tscount", c.args))
            argv.push_back(w);
        th::Options o = with_timeout(20);
        o.stdout_path = c.stdout_path;
        th::Result r = th::run(argv, o);
        EXPECT_EQ(r.status, 1);
        if (c.err.size() > 3 && c.err.compare(c.err.size() - 3, 3, "...") == 0) {
            std::string start = c.err.substr(0, c.err.size() - 3);
            EXPECT_EQ(r.err.compare(0, start.size(), start), 0) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        if (!c.file.empty()) {
            EXPECT_TRUE(th::read_file(c.stdout_path) == c.file) << th::read_file(c.stdout_path).size();
        }
    }
}

TEST(TscountFailures, ReaderThatGoesAwayEndsTheProgram)
{
    // With the default disposition the broken pipe is SIGPIPE; with SIGPIPE
    // ignored by the parent it is the failed write.
    // The program goes in as "$@" so that a launcher (qemu-arm) comes along.
    auto in_shell = [](const std::string &script) {
        std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
        for (const std::string &w : th::cmd("tscount"))
            argv.push_back(w);
        return argv;
    };
    th::Result r = th::run(in_shell("\"$@\" | head -c 1880 >/dev/null"), with_timeout(20));
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "");
    th::Result ign = th::run(in_shell("trap '' PIPE; \"$@\" | head -c 1880 >/dev/null; exit 0"),
                             with_timeout(20));
    EXPECT_FALSE(ign.timed_out);
    EXPECT_EQ(ign.err, "write: Broken pipe\n");
}

}  // namespace
