// grabiq and sendiq on the real IIO stack: libiio's local backend on the
// driver's sysfs files and the cores' device nodes, as on the board, and the
// real iiod serving that same tree to the programs through libiio's network
// backend. Root only: each run has a private mount namespace (see
// ad9361_tree.h); the tests skip where that is refused or iiod is missing.
#include "ad9361_tree.h"
#include "driver_texts.h"
#include "harness.h"
#include "sim_data.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <functional>

namespace {

enum class Via { local, iiod };

std::string via_name(const testing::TestParamInfo<Via> &i)
{
    return i.param == Via::local ? "LocalBackend" : "ThroughIiod";
}

#define NEED_STACK(via)                                                  \
    do {                                                                 \
        if (!th::stack_usable())                                         \
            GTEST_SKIP() << "needs root, unshare and mount";             \
        if ((via) == Via::iiod && th::iiod_path().empty())               \
            GTEST_SKIP() << "needs iiod";                                \
    } while (0)

// One run of a program on the stack. Locally the program runs inside the
// namespace; through iiod, iiod runs there and the program outside it.
struct Job {
    Via via = Via::local;
    th::StackOptions stack;                               // exec follows from via
    std::function<void(const th::Ad9361Stack &)> prepare; // changes the tree before the run
    std::string prog;
    std::vector<std::string> args;
    std::string input;                                    // the program's stdin
    std::string closing;                                  // e.g. ">&-": the program starts with it closed
    // Through iiod: called once iiod serves the tree, before the program
    // starts, with iiod's pid (inside the namespace).
    std::function<void(pid_t ns_pid)> served;
    // Called while the program runs, with a process inside the namespace.
    std::function<void(pid_t ns_pid, th::Process &prog)> during;
    double timeout = 30;
};

struct StackRun {
    th::Result r;
    th::Tree before, after;
    bool set_up = false;   // the namespace (and iiod) came up
};

// The program's words, started through a shell that closes a standard
// descriptor first when asked.
std::vector<std::string> program(const Job &j)
{
    std::vector<std::string> argv;
    if (!j.closing.empty())
        argv = {"sh", "-c", "exec \"$@\" " + j.closing, "sh"};
    for (const std::string &w : th::cmd(j.prog, j.args))
        argv.push_back(w);
    return argv;
}

StackRun run_job(const Job &j)
{
    StackRun s;
    th::StackOptions so = j.stack;
    so.exec = j.via == Via::iiod;
    th::Ad9361Stack stack(so);
    if (j.prepare)
        j.prepare(stack);
    s.before = th::read_tree(stack.tree());
    th::TempDir d;
    th::write_file(d / "input", j.input);
    th::Options o;
    o.stdin_path = d / "input";
    if (j.via == Via::local) {
        th::Process p(stack.argv(program(j)), o);
        if (j.during)
            j.during(p.pid(), p);
        s.r = p.wait(j.timeout);
        s.after = th::read_tree(stack.after());
        s.set_up = s.r.status != th::stack_setup_failed;
        // A mount refused here (a read-only bind, say) is the machine's
        // limit, as is a refused namespace.
        if (!s.set_up)
            [&s] { GTEST_SKIP() << s.r.err; }();
        return s;
    }
    th::Iiod iiod(stack);
    EXPECT_TRUE(iiod.ok) << iiod.why;
    if (!iiod.ok)
        return s;
    s.set_up = true;
    if (j.served)
        j.served(iiod.proc->pid());
    o.env = {"IIOD_REMOTE=" + iiod.uri()};
    th::Process p(program(j), o);
    if (j.during)
        j.during(iiod.proc->pid(), p);
    s.r = p.wait(j.timeout);
    s.after = th::read_tree(iiod.tree());
    return s;
}

// A file's new bytes, shown with escapes.
std::string shown(const std::string &bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes)
        if (c >= 32 && c < 127 && c != '\\')
            s += static_cast<char>(c);
        else if (c == '\n')
            s += "\\n";
        else
            s += std::string("\\x") + hex[c >> 4] + hex[c & 15];
    return s;
}

bool libiio_own(const std::string &path)
{
    // The cores' buffer settings are libiio's to make.
    return path.find("/buffer/") != std::string::npos;
}

// The files that differ from `before` or are new, one "path: bytes" line each.
std::string changes(const th::Tree &before, const th::Tree &after)
{
    std::string s;
    for (const auto &f : after) {
        auto b = before.find(f.first);
        if (libiio_own(f.first) || (b != before.end() && b->second == f.second))
            continue;
        s += f.first + (b == before.end() ? " (new): " : ": ") + shown(f.second) + "\n";
    }
    for (const auto &f : before)
        if (!after.count(f.first))
            s += f.first + " (gone)\n";
    return s;
}

using Writes = std::vector<std::pair<std::string, std::string>>;

// What `before` becomes when the writes land, as changes() shows it.
std::string written(const th::Tree &before, const Writes &w)
{
    th::Tree t = before;
    for (const auto &e : w)
        t[e.first] = e.second;
    return changes(before, t);
}

// A string attribute as libiio writes it: the text and its NUL.
std::string z(const std::string &text) { return text + '\0'; }


const std::string phy = "iio:device0/";

// The writes of each bridge's set-up, in order, as the files receive them.
Writes rx_setup(const std::string &bw, const std::string &rate, bool fir, const std::string &freq)
{
    Writes w = {{phy + "in_voltage0_rf_port_select", z("A_BALANCED")},
                {phy + "in_voltage_rf_bandwidth", z(bw)},
                {phy + "in_voltage_sampling_frequency", z("2500000")},
                {phy + "in_voltage_filter_fir_en", z("0")}};
    if (fir)
        w.insert(w.end(), {{phy + "filter_fir_config", rx_fir}, {phy + "in_voltage_filter_fir_en", z("1")}});
    w.insert(w.end(), {{phy + "in_voltage_sampling_frequency", z(rate)},
                       {phy + "out_altvoltage0_RX_LO_frequency", z(freq)}});
    return w;
}

Writes tx_setup(const std::string &bw, const std::string &rate, bool fir, const std::string &freq)
{
    Writes w = {{phy + "out_voltage0_rf_port_select", z("A")},
                {phy + "out_voltage_rf_bandwidth", z(bw)},
                {phy + "out_voltage_sampling_frequency", z("2500000")},
                {phy + "out_voltage_filter_fir_en", z("0")}};
    if (fir)
        w.insert(w.end(), {{phy + "filter_fir_config", tx_fir}, {phy + "out_voltage_filter_fir_en", z("1")}});
    w.insert(w.end(), {{phy + "out_voltage_sampling_frequency", z(rate)},
                       {phy + "out_altvoltage1_TX_LO_frequency", z(freq)}});
    return w;
}

std::string last_line(const std::string &s)
{
    size_t at = s.size() < 2 ? std::string::npos : s.rfind('\n', s.size() - 2);
    return s.substr(at == std::string::npos ? 0 : at + 1);
}

// Polls until the file holds exactly `bytes`, while the program runs.
bool wait_contents(const std::string &path, const std::string &bytes, th::Process &prog, double timeout = 10)
{
    double deadline = th::now() + th::seconds(timeout);
    while (th::now() < deadline && prog.running()) {
        if (th::read_file(path) == bytes)
            return true;
        usleep(2000);
    }
    return false;
}

// What a FIFO holds right now (its reader opened without blocking).
std::string drain_now(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t k;
    while (fd >= 0 && (k = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(k));
    return s;
}

class RealStack : public testing::TestWithParam<Via> {};
INSTANTIATE_TEST_SUITE_P(, RealStack, testing::Values(Via::local, Via::iiod), via_name);

// Without the cores' nodes the set-up runs to the buffer and ends there, so
// the files show the whole set-up and nothing of streaming.
TEST_P(RealStack, SetupLeavesTheWriteTablesValuesInTheDriversFiles)
{
    NEED_STACK(GetParam());
    struct Case {
        std::string prog;
        std::vector<std::string> args;
        Writes want;
    } cases[] = {
        {"grabiq", {"-s", "3e6", "--bw", "2e6", "-f", "1e9"}, rx_setup("2000000", "3000000", false, "1000000000")},
        {"grabiq", {"-s", "1e6"}, rx_setup("1000000", "1000000", true, "2448999936")},
        {"sendiq", {"-s", "3e6", "--bw", "2e6", "-f", "1e9"}, tx_setup("2000000", "3000000", false, "1000000000")},
        {"sendiq", {"-s", "1e6"}, tx_setup("1000000", "1000000", true, "2448999936")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prog + " " + c.args[1]);
        Job j;
        j.via = GetParam();
        j.prog = c.prog;
        j.args = c.args;
        StackRun s = run_job(j);
        if (!s.set_up)
            continue;
        EXPECT_EQ(s.r.status, 1);
        // Through iiod, libiio's network client reports the failed open too.
        EXPECT_EQ(last_line(s.r.err), "** " + c.prog + ": iio_device_create_buffer\n") << s.r.err;
        EXPECT_EQ(changes(s.before, s.after), written(s.before, c.want));
    }
}

// A driver file that refuses its write (here a read-only bind mount over
// itself: EROFS) ends the set-up at that write, named as the program writes
// it; the writes before it stand and none after it is made.
TEST_P(RealStack, RefusedWriteEndsTheSetupNamingTheAttribute)
{
    NEED_STACK(GetParam());
    const Writes rx = rx_setup("1000000", "1000000", true, "2448999936");
    const Writes tx = tx_setup("1000000", "1000000", true, "2448999936");
    struct Case {
        std::string prog;
        std::string file;      // in the phy's folder
        std::string attr;      // as the message names it
        Writes before;         // the writes that land first
    } cases[] = {
        {"grabiq", "in_voltage0_rf_port_select", "rf_port_select", {}},
        {"grabiq", "in_voltage_rf_bandwidth", "rf_bandwidth", {rx.begin(), rx.begin() + 1}},
        {"grabiq", "in_voltage_sampling_frequency", "in_voltage_sampling_frequency", {rx.begin(), rx.begin() + 2}},
        {"grabiq", "in_voltage_filter_fir_en", "in_voltage_filter_fir_en", {rx.begin(), rx.begin() + 3}},
        {"grabiq", "filter_fir_config", "filter_fir_config", {rx.begin(), rx.begin() + 4}},
        {"grabiq", "out_altvoltage0_RX_LO_frequency", "frequency", {rx.begin(), rx.begin() + 7}},
        {"sendiq", "out_voltage_sampling_frequency", "out_voltage_sampling_frequency", {tx.begin(), tx.begin() + 2}},
        {"sendiq", "out_voltage_filter_fir_en", "out_voltage_filter_fir_en", {tx.begin(), tx.begin() + 3}},
        {"sendiq", "out_altvoltage1_TX_LO_frequency", "frequency", {tx.begin(), tx.begin() + 7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prog + " " + c.file);
        Job j;
        j.via = GetParam();
        j.stack.read_only = {phy + c.file};
        j.prog = c.prog;
        j.args = {"-s", "1e6"};
        StackRun s = run_job(j);
        if (!s.set_up)
            continue;
        EXPECT_EQ(s.r.status, 1);
        EXPECT_EQ(last_line(s.r.err), "** IIO: " + c.attr + " failed with Read-only file system (30)\n") << s.r.err;
        EXPECT_EQ(changes(s.before, s.after), written(s.before, c.before));
    }
}

// The rate fallback, driven on a tmpfs: the requested rate goes to the
// same file as the safe rate before it, so that file is made read-only
// between the two writes. Two FIR enables, made FIFOs, hold the program at
// the right moments (a FIFO's writer waits for a reader): the one before the
// requested rate, and the first write of the fallback, after which the file
// may be made writable again for the retry. libiio lists no attribute for a
// FIFO, so for iiod they are bound over the files once it has listed them.
TEST_P(RealStack, RateFallbackWritesTheOtherSideAndRetries)
{
    NEED_STACK(GetParam());
    struct Case {
        std::string prog;
        std::string rate;           // -s
        bool retry_ok;              // the file is writable again for the retry
    } cases[] = {
        {"grabiq", "1e6", true},
        {"grabiq", "3e6", false},
        {"sendiq", "1e6", true},
        {"sendiq", "3e6", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prog + " " + c.rate + (c.retry_ok ? "" : " refused twice"));
        const bool rx = c.prog == "grabiq";
        const bool fir = c.rate == "1e6";
        const std::string r = fir ? "1000000" : "3000000";
        const std::string mine = rx ? "in" : "out", other = rx ? "out" : "in";
        const std::string rate_file = mine + "_voltage_sampling_frequency";
        const std::string other_rate = other + "_voltage_sampling_frequency";
        const std::string gate_a = mine + "_voltage_filter_fir_en", gate_b = other + "_voltage_filter_fir_en";
        int fd_a = -1, fd_b = -1;
        Job j;
        j.via = GetParam();
        j.prog = c.prog;
        j.args = {"-s", c.rate};
        th::TempDir fifos;
        j.prepare = [&](const th::Ad9361Stack &stack) {
            for (const std::string &g : {gate_a, gate_b}) {
                std::string f = j.via == Via::local ? stack.tree() + "/" + phy + g : fifos / g;
                unlink(f.c_str());
                ASSERT_EQ(mkfifo(f.c_str(), 0644), 0);
            }
        };
        j.served = [&](pid_t ns) {
            for (const std::string &g : {gate_a, gate_b})
                ASSERT_TRUE(th::in_namespace(ns, "mount --bind " + fifos / g + " /sys/bus/iio/devices/" + phy + g));
        };
        j.during = [&](pid_t ns, th::Process &p) {
            const std::string live = th::live_tree(ns) + "/" + phy;
            const std::string f = "/sys/bus/iio/devices/" + phy + rate_file;
            // The safe rate has landed; the program now waits at gate a.
            ASSERT_TRUE(wait_contents(live + rate_file, z("2500000"), p));
            ASSERT_TRUE(th::in_namespace(ns, "mount --bind " + f + " " + f + " && mount -o remount,ro,bind " + f));
            fd_a = open((live + gate_a).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (c.retry_ok) {
                // The fallback's first write; then it waits at gate b.
                ASSERT_TRUE(wait_contents(live + other_rate, z("2500000"), p));
                ASSERT_TRUE(th::in_namespace(ns, "umount " + f));
            }
            fd_b = open((live + gate_b).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        };
        StackRun s = run_job(j);
        std::string got_a = drain_now(fd_a), got_b = drain_now(fd_b);
        close(fd_a);
        close(fd_b);
        if (!s.set_up)
            continue;
        EXPECT_EQ(s.r.status, 1);
        const std::string lines = "Failed to set " + rate_file + ".\nPossible cause is no BBPLL for RX+TX rates.\n" +
                                  (rx ? "Trying again with matching TX interpolation.\n"
                                      : "Trying again with matching RX decimation.\n");
        EXPECT_NE(s.r.err.find(lines), std::string::npos) << s.r.err;
        EXPECT_EQ(last_line(s.r.err), c.retry_ok ? "** " + c.prog + ": iio_device_create_buffer\n"
                                                 : "** IIO: " + rate_file + " failed with Read-only file system (30)\n")
            << s.r.err;
        // Each FIR enable wrote false, then true when the FIR is in use.
        const std::string enables = z("0") + (fir ? z("1") : "");
        EXPECT_EQ(got_a, enables);
        EXPECT_EQ(got_b, enables);
        Writes w = rx ? rx_setup(r, r, fir, "2448999936") : tx_setup(r, r, fir, "2448999936");
        w.pop_back();   // the oscillator, after the retry
        w.pop_back();   // the refused requested rate
        w.push_back({phy + other_rate, z("2500000")});
        if (fir)
            w.push_back({phy + "filter_fir_config", rx ? tx_zero_fir : rx_zero_fir});
        if (c.retry_ok) {
            w.push_back({phy + rate_file, z(r)});
            w.push_back({phy + (rx ? "out_altvoltage0_RX_LO_frequency" : "out_altvoltage1_TX_LO_frequency"),
                         z("2448999936")});
        }
        Writes files;
        for (const auto &e : w)
            if (e.first != phy + gate_a && e.first != phy + gate_b)
                files.push_back(e);
        for (const std::string &g : {gate_a, gate_b}) {
            s.before.erase(phy + g);
            s.after.erase(phy + g);
        }
        EXPECT_EQ(changes(s.before, s.after), written(s.before, files));
    }
}

// Samples fed into the receive core's node come out on stdout as they
// were, over several blocks. On a FIFO libiio reads with plain reads (the
// mmap interface is refused, which it reports) and hands over only whole
// blocks: the half block at the end never comes out, and once the feeder
// has closed the node the refill waiting for its rest times out.
TEST_P(RealStack, CaptureIsTheNodesBytesInWholeBlocks)
{
    NEED_STACK(GetParam());
    const uint32_t bufsize = 4096;
    const uint32_t blocks = 8;
    const std::string data = sim_iq(0, bufsize * blocks + bufsize / 2);
    Job j;
    j.via = GetParam();
    j.stack.dev_nodes = true;
    j.prog = "grabiq";
    j.args = {"-s", "1e6", "--bufsize", std::to_string(bufsize)};
    std::unique_ptr<th::FifoFeeder> feed;
    std::string node;
    j.prepare = [&](const th::Ad9361Stack &stack) { node = stack.rx_node(); };
    j.during = [&](pid_t, th::Process &) { feed = std::make_unique<th::FifoFeeder>(node, data, 20); };
    StackRun s = run_job(j);
    size_t fed = feed ? feed->join() : 0;
    if (!s.set_up)
        return;
    EXPECT_EQ(fed, data.size());
    const std::string whole = data.substr(0, bufsize * blocks * 4);
    EXPECT_EQ(s.r.out.size(), whole.size());
    EXPECT_TRUE(s.r.out == whole) << "the capture differs from the bytes fed";
    EXPECT_EQ(s.r.status, 1);
    EXPECT_EQ(last_line(s.r.err), "** IIO: iio_buffer_refill failed with Connection timed out (110)\n") << s.r.err;
    if (GetParam() == Via::local) {
        EXPECT_EQ(s.r.err.substr(0, 37), "WARNING: High-speed mode not enabled\n");
        // I and Q of the receive core took part; iiod disables them again
        // when its client goes.
        const std::string scan = "iio:device2/scan_elements/in_voltage";
        EXPECT_EQ(s.after[scan + "0_en"] + s.after[scan + "1_en"] + s.after[scan + "2_en"] + s.after[scan + "3_en"],
                  z("1") + z("1") + z("0") + z("0"));
    }
}

// What sendiq reads reaches the transmit core's node byte for byte: after
// one silent block (the first push goes out before any input is read), and
// with the last, part-filled block completed with zeros.
TEST_P(RealStack, TransmissionReachesTheNodeAfterASilentBlock)
{
    NEED_STACK(GetParam());
    const uint32_t bufsize = 4096;
    const size_t block = bufsize * 4;
    Job j;
    j.via = GetParam();
    j.stack.dev_nodes = true;
    j.prog = "sendiq";
    j.args = {"-v", "-s", "1e6", "--bufsize", std::to_string(bufsize)};
    j.input = sim_iq(7, bufsize * 5 / 2);
    std::unique_ptr<th::FifoDrain> drain;
    j.prepare = [&](const th::Ad9361Stack &stack) { drain = std::make_unique<th::FifoDrain>(stack.tx_node(), 20); };
    StackRun s = run_job(j);
    std::string sent = drain ? drain->join() : "";
    if (!s.set_up)
        return;
    const std::string want = std::string(block, '\0') + j.input + std::string(3 * block - j.input.size(), '\0');
    EXPECT_EQ(sent.size(), want.size());
    EXPECT_TRUE(sent == want) << "the transmission differs";
    EXPECT_EQ(s.r.status, 0);
    EXPECT_EQ(last_line(s.r.err), "Shutting down TX channels\n") << s.r.err;
    if (GetParam() == Via::local) {
        EXPECT_NE(s.r.err.find("Allocating 4096 samples per buffer\nWARNING: High-speed mode not enabled\n"),
                  std::string::npos)
            << s.r.err;
    }
}

// Blocks that take longer to come than libiio waits by default are waited
// for: the receive node is fed, and the transmit node emptied, one block
// every bufsize/rate seconds, in real time, as the cores do. Locally the
// blocks take 1.75 s, beyond the backend's 1 s; through iiod 3.5 s, beyond
// the 2.5 s that iiod is asked to wait (1.75 s would fit there).
TEST_P(RealStack, SlowBlocksAreWaitedFor)
{
    NEED_STACK(GetParam());
    const uint32_t bufsize = GetParam() == Via::local ? 1048576 : 2097152;
    const std::vector<std::string> args = {"-s", "600000", "--bufsize", std::to_string(bufsize)};
    const size_t block = bufsize * 4;
    const double pace = bufsize / 600000.0;
    {
        SCOPED_TRACE("grabiq");
        const uint32_t blocks = 2;
        const std::string data = sim_iq(0, bufsize * blocks);
        Job j;
        j.via = GetParam();
        j.stack.dev_nodes = true;
        j.prog = "grabiq";
        j.args = args;
        j.timeout = 60;
        std::unique_ptr<th::FifoFeeder> feed;
        std::string node;
        bool all_out = false;
        j.prepare = [&](const th::Ad9361Stack &stack) { node = stack.rx_node(); };
        j.during = [&](pid_t, th::Process &p) {
            feed = std::make_unique<th::FifoFeeder>(node, data, 30 + blocks * pace, block, pace);
            // The next refill waits for a block that never comes: the test
            // ends the run once the last block has had time to be written.
            double deadline = th::now() + th::seconds(30) + blocks * pace;
            while (!all_out && p.running() && th::now() < deadline)
                all_out = p.wait_out_size(data.size(), 0.1);
            usleep(300000);
            p.kill_group(SIGKILL);
        };
        StackRun s = run_job(j);
        size_t fed = feed ? feed->join() : 0;
        if (s.set_up) {
            EXPECT_EQ(fed, data.size());
            EXPECT_TRUE(all_out) << s.r.err;
            EXPECT_EQ(s.r.out.size(), data.size());
            EXPECT_TRUE(s.r.out == data) << "the capture differs from the bytes fed";
            EXPECT_EQ(s.r.err.find("** "), std::string::npos) << s.r.err;
        }
    }
    {
        SCOPED_TRACE("sendiq");
        Job j;
        j.via = GetParam();
        j.stack.dev_nodes = true;
        j.prog = "sendiq";
        j.args = args;
        j.input = sim_iq(7, bufsize * 2);
        j.timeout = 60;
        std::unique_ptr<th::FifoDrain> drain;
        j.prepare = [&](const th::Ad9361Stack &stack) {
            drain = std::make_unique<th::FifoDrain>(stack.tx_node(), 60, SIZE_MAX, block, pace);
        };
        StackRun s = run_job(j);
        std::string sent = drain ? drain->join() : "";
        if (s.set_up) {
            const std::string want = std::string(block, '\0') + j.input;
            EXPECT_EQ(sent.size(), want.size());
            EXPECT_TRUE(sent == want) << "the transmission differs";
            EXPECT_EQ(s.r.status, 0) << s.r.err;
            EXPECT_EQ(s.r.err.find("** "), std::string::npos) << s.r.err;
            // The third block was taken two paces after the first.
            EXPECT_GE(s.r.elapsed, 2 * pace);
        }
    }
}

// Where a block comes well within libiio's default wait, that wait stays:
// with nothing arriving, the refill fails about as soon as the default
// allows (1 s locally, 2.5 s through iiod), as a dead device should be
// noticed.
TEST_P(RealStack, NothingArrivingFailsWithinTheDefaultWait)
{
    NEED_STACK(GetParam());
    const double wait = GetParam() == Via::local ? 1.0 : 2.5;
    Job j;
    j.via = GetParam();
    j.stack.dev_nodes = true;
    j.prog = "grabiq";
    j.args = {"-v", "-s", "2.5e6", "--bufsize", "1048576"};   // 0.42 s a block
    double waited = -1;
    j.during = [&](pid_t, th::Process &p) {
        if (!p.wait_err("Allocating 1048576 samples per buffer\n", 20))
            return;
        double from = th::now();
        p.wait(20);
        waited = th::now() - from;
    };
    StackRun s = run_job(j);
    if (!s.set_up)
        return;
    EXPECT_EQ(s.r.status, 1);
    EXPECT_EQ(last_line(s.r.err), "** IIO: iio_buffer_refill failed with Connection timed out (110)\n") << s.r.err;
    EXPECT_GE(waited, wait * 0.9);
    EXPECT_LT(waited, wait + th::seconds(0.5));
}

// On the 32-bit board the byte size of a block (bufsize samples of 4 bytes)
// may not fit in size_t; libiio would let it wrap to a few bytes or none and
// the program would run on that, or end as if all were well. Such a size is
// refused before the buffer is made, as a buffer too big for memory is.
// Where size_t is wider, a size that fits is a real (huge) buffer and is
// left out; the negative counts, taken as huge sizes, never fit.
TEST(RealStackLocal, BlockTooBigForTheSizeTypeIsRefused)
{
    NEED_STACK(Via::local);
    struct Case {
        std::string prog;
        std::string bufsize;
    } cases[] = {
        {"grabiq", "0x40000000"}, {"grabiq", "0x40000001"}, {"grabiq", "0x80000000"},
        {"grabiq", "0xC0000000"}, {"sendiq", "0x40000000"}, {"sendiq", "0x40000001"},
    };
    for (const Case &c : cases) {
        const int32_t count = static_cast<int32_t>(std::stoul(c.bufsize, nullptr, 16));
        if (static_cast<size_t>(count) <= SIZE_MAX / 4)
            continue;
        SCOPED_TRACE(c.prog + " --bufsize " + c.bufsize);
        Job j;
        j.stack.dev_nodes = true;
        j.prog = c.prog;
        j.args = {"-v", "--bufsize", c.bufsize};
        j.input = sim_iq(7, 256);
        j.timeout = 20;
        StackRun s = run_job(j);
        if (!s.set_up)
            continue;
        EXPECT_EQ(s.r.status, 1);
        EXPECT_EQ(s.r.out, "");
        // libiio made no buffer: it would have warned that the node has no
        // high-speed interface.
        const std::string end = "Allocating " + std::to_string(count) + " samples per buffer\n** " + c.prog +
                                ": iio_device_create_buffer\n";
        EXPECT_TRUE(s.r.err.size() >= end.size() && s.r.err.compare(s.r.err.size() - end.size(), end.size(), end) == 0)
            << s.r.err;
    }
}

// A standard descriptor closed at the start stays the program's own: libiio
// takes no connection or device node under its number, so the samples, the
// input and the messages never mix with the IIO traffic. Through iiod the
// socket would take it; locally the core's node (stdin, stdout) or a
// descriptor of libiio's that nothing reads (stderr).
TEST_P(RealStack, ClosedStandardDescriptorsStayClosedToTheProgram)
{
    NEED_STACK(GetParam());
    const uint32_t bufsize = 4096;
    const size_t block = bufsize * 4;
    const std::string samples = sim_iq(0, bufsize * 2);
    struct Case {
        std::string what;
        std::string prog;
        std::vector<std::string> args;
        std::string closing;
        int status;
        std::string last;   // stderr's last line, when stderr is open
        std::string sent;   // what reaches the transmit node (sendiq)
    } cases[] = {
        {"stdout", "grabiq", {}, ">&-", 1, "write: Bad file descriptor\n", ""},
        {"stdin", "sendiq", {}, "<&-", 1, "read: Bad file descriptor\n", std::string(block, '\0')},
        // The bandwidth warning and the verbose lines go nowhere.
        {"stderr", "sendiq", {"-v", "--bw", "1e5"}, "2>&-", 0, "",
         std::string(block, '\0') + samples.substr(0, block)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prog + " with " + c.what + " closed");
        Job j;
        j.via = GetParam();
        j.stack.dev_nodes = true;
        j.prog = c.prog;
        j.args = {"-s", "1e6", "--bufsize", std::to_string(bufsize)};
        j.args.insert(j.args.end(), c.args.begin(), c.args.end());
        j.closing = c.closing;
        j.timeout = 20;
        if (c.prog == "sendiq")
            j.input = samples.substr(0, block);
        std::unique_ptr<th::FifoDrain> drain;
        std::unique_ptr<th::FifoFeeder> feed;
        std::string rx;
        j.prepare = [&](const th::Ad9361Stack &stack) {
            rx = stack.rx_node();
            if (c.prog == "sendiq")
                drain = std::make_unique<th::FifoDrain>(stack.tx_node(), 10);
        };
        j.during = [&](pid_t, th::Process &) {
            if (c.prog == "grabiq")
                feed = std::make_unique<th::FifoFeeder>(rx, samples, 10);
        };
        StackRun s = run_job(j);
        std::string sent = drain ? drain->join() : "";
        if (feed)
            feed->join();
        if (!s.set_up)
            continue;
        EXPECT_EQ(s.r.status, c.status) << s.r.err;
        EXPECT_EQ(last_line(s.r.err), c.last) << s.r.err;
        if (c.prog == "sendiq") {
            EXPECT_TRUE(sent == c.sent) << "sent " << sent.size() << " bytes: " << shown(sent.substr(0, 200));
        }
    }
}

}  // namespace
