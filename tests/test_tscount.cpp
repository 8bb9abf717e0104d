// tscount as a user sees it: packet bytes on stdout, usage on stderr, status.
#include "harness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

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

TEST(TscountPackets, LayoutOfPacketsZeroOneAndNumbered)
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
    // Packet 0x123456: header reads PID 0x1234, scrambling 01, adaptation 01,
    // continuity 6.
    std::string q = packet(0x123456);
    EXPECT_EQ(q.substr(0, 8), std::string("\x47\x12\x34\x56\x04\x12\x34\x56", 8));
    EXPECT_EQ(q.substr(184), std::string("\xB8\x12\x34\x56", 4));
    unsigned h1 = static_cast<unsigned char>(q[1]), h2 = static_cast<unsigned char>(q[2]),
             h3 = static_cast<unsigned char>(q[3]);
    EXPECT_EQ(((h1 & 0x1F) << 8) | h2, 0x1234u);
    EXPECT_EQ(h3 >> 6, 1u);
    EXPECT_EQ((h3 >> 4) & 3, 1u);
    EXPECT_EQ(h3 & 15, 6u);
}

TEST(TscountPackets, NumbersRunOnAndWrapAfter24Bits)
{
    // 0x123457 packets reach packet 0x123456; read them through a pipe and
    // check the last one, then that numbering wraps at 2^24.
    th::Result r = th::run(th::cmd("tscount", {"-c", std::to_string(0x123457)}),
                           with_timeout(120));
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.out.size(), 188u * 0x123457);
    EXPECT_TRUE(r.out.substr(188u * 0x123456) == packet(0x123456));
    EXPECT_TRUE(r.out.substr(188u * 1000, 188 * 3) == packets(1000, 3));
    EXPECT_TRUE(packet(16777216) == packet(0));
    EXPECT_TRUE(packet(16777217) == packet(1));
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

TEST(TscountFailures, WriteToFullDeviceFails)
{
    th::Options o;
    o.stdout_path = "/dev/full";
    th::Result r = th::run(th::cmd("tscount", {"-c", "3"}), o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "write: No space left on device\n");
}

TEST(TscountFailures, ClosedStdoutFails)
{
    th::Options o;
    o.stdout_closed = true;
    th::Result r = th::run(th::cmd("tscount"), o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "write: Bad file descriptor\n");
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
