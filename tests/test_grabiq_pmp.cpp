// grabiq --pmp: one 32-byte record per block, giving where the block lies in
// the 256 MiB window of /dev/mem at 0x0E400000. The window is a sparse file
// bound over /dev/mem in a private mount namespace (root only), with the
// emulator's data copied to chosen offsets.
#include "harness.h"
#include "sim_data.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr uint64_t window_base = 0x0E400000;
constexpr uint64_t window_size = 0x10000000;


std::string le64(uint64_t v)
{
    std::string s;
    for (int i = 0; i < 8; i++)
        s += static_cast<char>(v >> (8 * i));
    return s;
}

std::string record(uint64_t phys, uint64_t bytes, const std::string &lead)
{
    return std::string("1PMP\0\0\0\0", 8) + le64(phys) + le64(bytes) + lead +
           std::string(8 - lead.size(), '\0');
}

// Root may still be denied namespaces or mounts (a restricted container).
bool namespaces_usable()
{
    static const bool usable = [] {
        if (geteuid() != 0)
            return false;
        th::Options o;
        o.timeout = 10;
        return th::run({"unshare", "--mount", "mount", "-t", "tmpfs", "tmpfs", "/dev"}, o).status == 0;
    }();
    return usable;
}

struct Window {
    uint64_t offset;
    std::string bytes;
};

// Runs grabiq under the emulator inside a mount namespace whose /dev is a
// tmpfs holding /dev/null and, when `windows` is given, a /dev/mem with those
// bytes at those window offsets. `start` is the shell text that starts grabiq
// ("$@"); what it writes to "$d/out" stands in for stdout.
th::Result run_ns(const std::vector<std::string> &sim_opts, const std::vector<std::string> &args,
                  const std::vector<Window> *windows, const std::string &start = "exec \"$@\"",
                  th::Options o = {})
{
    th::TempDir d;
    mkdir((d / "olddev").c_str(), 0700);
    if (windows) {
        int fd = open((d / "mem").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(window_base + window_size)), 0);
        for (const Window &w : *windows)
            EXPECT_EQ(pwrite(fd, w.bytes.data(), w.bytes.size(), static_cast<off_t>(window_base + w.offset)),
                      static_cast<ssize_t>(w.bytes.size()));
        close(fd);
    }
    const std::string script =
        "d=$1; shift\n"
        "mount --bind /dev \"$d/olddev\" && mount -t tmpfs tmpfs /dev &&\n"
        "touch /dev/null && mount --bind \"$d/olddev/null\" /dev/null || exit 97\n"
        "if [ -e \"$d/mem\" ]; then touch /dev/mem && mount --bind \"$d/mem\" /dev/mem || exit 97; fi\n" +
        start + "\n";
    std::vector<std::string> argv = {th::bin("ad9361-sim")};
    argv.insert(argv.end(), sim_opts.begin(), sim_opts.end());
    for (const std::string &w : std::vector<std::string>{"--", "unshare", "--mount", "sh", "-c", script, "sh", d.path})
        argv.push_back(w);
    for (const std::string &w : th::cmd("grabiq", args))
        argv.push_back(w);
    if (o.timeout == 60)
        o.timeout = 30;
    th::Result r = th::run(argv, o);
    EXPECT_NE(r.status, 97) << "namespace set-up failed: " << r.err;
    if (th::file_exists(d / "out"))
        r.out = th::read_file(d / "out");
    return r;
}

// The last line of a text (libiio may report a lost connection before us).
std::string last_line(const std::string &s)
{
    size_t at = s.size() < 2 ? std::string::npos : s.rfind('\n', s.size() - 2);
    return s.substr(at == std::string::npos ? 0 : at + 1);
}

// stderr with the block address of each "Found buffer" line, which varies
// from run to run, replaced by ADDR.
std::string unaddressed(std::string err)
{
    const std::string key = "Found buffer 0x";
    for (size_t at = err.find(key); at != std::string::npos; at = err.find(key, at + 1)) {
        size_t end = err.find_first_not_of("0123456789abcdef", at + key.size());
        if (end != std::string::npos && end > at + key.size())
            err.replace(at + key.size() - 2, end - (at + key.size() - 2), "ADDR");
    }
    return err;
}

const std::string refill_failed = "** IIO: iio_buffer_refill failed with ";

TEST(GrabiqPmp, RecordsGiveTheBlockAddressAndArrivePaced)
{
    if (!namespaces_usable())
        GTEST_SKIP() << "needs root and unshare --mount";
    // 65536 samples at 520833 a second last 125829 us: a pause of 62914 us.
    const uint32_t n = 65536;
    const int blocks = 16;
    const double pause = 0.062914;
    std::vector<Window> w = {{0x10000, sim_iq(0, n)}};
    th::Result r = run_ns({"--drop-after", std::to_string(blocks)}, {"--pmp", "-s", "520833"}, &w);
    EXPECT_EQ(r.status, 1);
    std::string want;
    for (uint32_t b = 0; b < blocks; b++)
        want += record(window_base + 0x10000, n * 4, sim_iq(b * n, 2));
    EXPECT_TRUE(r.out == want) << "records differ";
    EXPECT_EQ(r.out.substr(8, 16), std::string("\x00\x00\x41\x0e\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00\x00", 16));
    // Mapped and searched once; then only what reports the lost connection.
    const std::string head = "Mapping CMA...\nFound buffer ADDR[262144] at 0x0e410000 (cma+0x00010000)\n";
    std::string err = unaddressed(r.err);
    EXPECT_EQ(err.substr(0, head.size()), head) << r.err;
    EXPECT_EQ(err.find("Mapping", 1), std::string::npos) << r.err;
    EXPECT_EQ(err.find("Found", head.size()), std::string::npos) << r.err;
    EXPECT_EQ(last_line(r.err).compare(0, refill_failed.size(), refill_failed), 0) << r.err;
    // One pause follows each record; pausing a whole block's duration would
    // add another second, beyond what set-up and refills take.
    EXPECT_GE(r.elapsed, blocks * pause);
    EXPECT_LT(r.elapsed, blocks * pause + th::seconds(0.8));
}

TEST(GrabiqPmp, SearchFindsTheLowestCopyInsideTheWindow)
{
    if (!namespaces_usable())
        GTEST_SKIP() << "needs root and unshare --mount";
    const std::string block = sim_iq(0, 65536);
    struct Case {
        std::vector<Window> windows;
        uint64_t found;   // window offset, or 0 for none
    };
    const std::vector<Case> cases = {
        {{}, 0},
        {{{0x20000, block}, {0x10000, block}}, 0x10000},
        {{{0x12345, block}}, 0},   // between two candidate offsets
        {{{window_size - 0x40000, block}}, 0},   // would end at the window's end
        {{{window_size - 0x50000, block}}, window_size - 0x50000},
        {{{0x30000, block.substr(0, 1024)}}, 0x30000},   // only the first 1024 bytes are compared
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.found);
        th::Result r = run_ns({"--drop-after", "1"}, {"--pmp"}, &c.windows);
        EXPECT_EQ(r.status, 1);
        if (!c.found) {
            EXPECT_EQ(r.out.size(), 0u);
            const std::string want = "Mapping CMA...\nPMP: Buffer not found: ";
            EXPECT_EQ(r.err.compare(0, want.size(), want), 0) << r.err;
            EXPECT_EQ(r.err.find('\n', want.size()), r.err.size() - 1) << r.err;
            continue;
        }
        EXPECT_TRUE(r.out == record(window_base + c.found, 262144, block.substr(0, 8)));
        char line[80];
        snprintf(line, sizeof(line), "[262144] at 0x%08llx (cma+0x%08llx)\n",
                 static_cast<unsigned long long>(window_base + c.found),
                 static_cast<unsigned long long>(c.found));
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    }
}

TEST(GrabiqPmp, EmptyAndShortBlocks)
{
    if (!namespaces_usable())
        GTEST_SKIP() << "needs root and unshare --mount";
    // One-sample blocks: two of 4 bytes, then three empty ones.
    std::vector<Window> w = {{0x10000, sim_iq(0, 1)}};
    th::Result r = run_ns({"--eof-after", "2", "--drop-after", "5"}, {"--pmp", "--bufsize", "1", "-d"}, &w);
    EXPECT_EQ(r.status, 1);
    std::string want = record(window_base + 0x10000, 4, sim_iq(0, 1)) +
                       record(window_base + 0x10000, 4, sim_iq(1, 1));
    for (int i = 0; i < 3; i++)
        want += record(0, 0, "");
    EXPECT_TRUE(r.out == want);
    // A dot for each of the five refills, before its record; none for the
    // refill that fails.
    const std::string head = ".Mapping CMA...\nFound buffer ADDR[4] at 0x0e410000 (cma+0x00010000)\n....";
    std::string err = unaddressed(r.err);
    EXPECT_EQ(err.substr(0, head.size()), head) << r.err;
    EXPECT_NE(err[head.size()], '.') << r.err;
}

TEST(GrabiqPmp, EmptyBlocksNeedNoWindow)
{
    // Without a non-empty block the window is never mapped, so this runs
    // with or without /dev/mem.
    std::vector<std::string> argv = {th::bin("ad9361-sim"), "--eof-after", "0", "--drop-after", "3", "--"};
    for (const std::string &w : th::cmd("grabiq", {"--pmp"}))
        argv.push_back(w);
    th::Options o;
    o.timeout = 30;
    th::Result r = th::run(argv, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out == record(0, 0, "") + record(0, 0, "") + record(0, 0, ""));
    EXPECT_EQ(r.err.find("Mapping"), std::string::npos) << r.err;
    EXPECT_EQ(last_line(r.err).compare(0, refill_failed.size(), refill_failed), 0) << r.err;
}

TEST(GrabiqPmp, WithoutDevMem)
{
    std::vector<std::string> argv = {th::bin("ad9361-sim"), "--"};
    for (const std::string &w : th::cmd("grabiq", {"--pmp"}))
        argv.push_back(w);
    const std::string want = "Mapping CMA...\n/dev/mem: " + std::string(strerror(ENOENT)) + "\n";
    th::Result r;
    if (namespaces_usable()) {
        r = run_ns({}, {"--pmp"}, nullptr);
    } else if (access("/dev/mem", F_OK) != 0) {
        th::Options o;
        o.timeout = 30;
        r = th::run(argv, o);
    } else {
        GTEST_SKIP() << "/dev/mem exists and no namespace can hide it";
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, want);
}

TEST(GrabiqPmp, FailedAndShortRecordWrites)
{
    if (!namespaces_usable())
        GTEST_SKIP() << "needs root and unshare --mount";
    std::vector<Window> w = {{0, sim_iq(0, 256)}};
    const std::vector<std::string> args = {"--pmp", "--bufsize", "256", "-s", "61.44e6"};

    th::Options full;
    full.stdout_path = "/dev/full";
    th::Result r = run_ns({}, args, &w, "exec \"$@\"", full);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_line(r.err), "write(pmp): " + std::string(strerror(ENOSPC)) + "\n");

    // A limit of 512 bytes on a file that holds 16 already: 15 records fit
    // whole, the 16th only in part.
    r = run_ns({}, args, &w,
               "ulimit -f 1; printf 0123456789abcdef >\"$d/out\"; exec \"$@\" >>\"$d/out\"");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_line(r.err), "** grabiq: partial write(pmp)\n");
    EXPECT_EQ(r.out.size(), 512u);
}

}  // namespace
