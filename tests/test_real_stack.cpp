// grabiq and sendiq on the real IIO stack: libiio's local backend on the
// driver's sysfs files and the cores' device nodes, as on the board, and the
// real iiod serving that same tree to the programs through libiio's network
// backend. Root only: each run has a private mount namespace (see
// ad9361_tree.h); the tests skip where that is refused or iiod is missing.
#include "ad9361_tree.h"
#include "harness.h"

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
    std::function<void(const std::string &tree)> prepare; // changes the tree before the run
    std::string prog;
    std::vector<std::string> args;
    std::string input;                                    // the program's stdin
    // Called while the program runs, with a process inside the namespace.
    std::function<void(pid_t ns_pid, th::Process &prog)> during;
    double timeout = 30;
};

struct StackRun {
    th::Result r;
    th::Tree before, after;
    bool set_up = false;   // the namespace (and iiod) came up
};

StackRun run_job(const Job &j)
{
    StackRun s;
    th::StackOptions so = j.stack;
    so.exec = j.via == Via::iiod;
    th::Ad9361Stack stack(so);
    if (j.prepare)
        j.prepare(stack.tree());
    s.before = th::read_tree(stack.tree());
    th::TempDir d;
    th::write_file(d / "input", j.input);
    th::Options o;
    o.stdin_path = d / "input";
    if (j.via == Via::local) {
        th::Process p(stack.argv(th::cmd(j.prog, j.args)), o);
        if (j.during)
            j.during(p.pid(), p);
        s.r = p.wait(j.timeout);
        s.after = th::read_tree(stack.after());
        s.set_up = s.r.status != th::stack_setup_failed;
        EXPECT_TRUE(s.set_up) << s.r.err;
        return s;
    }
    th::Iiod iiod(stack);
    EXPECT_TRUE(iiod.ok) << iiod.why;
    if (!iiod.ok)
        return s;
    s.set_up = true;
    o.env = {"IIOD_REMOTE=" + iiod.uri()};
    th::Process p(th::cmd(j.prog, j.args), o);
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

std::string fir_text(const std::string &header, int zeros, bool taps)
{
    static const int tap[32] = {-334, -335, -52,   565,   1293,  1610,  938,   -929,
                                -3436, -5221, -4569, -231,  7774,  17826, 27121, 32709,
                                32709, 27121, 17826, 7774,  -231,  -4569, -5221, -3436,
                                -929,  938,   1610,  1293,  565,   -52,   -335,  -334};
    std::string s = header;
    auto put = [&s](int v, size_t width) {
        std::string t = std::to_string(v);
        s += t + std::string(t.size() < width ? width - t.size() : 0, ' ') + "\n ";
    };
    for (int i = 0; i < zeros; i++)
        put(0, 2);
    if (taps)
        for (int v : tap)
            put(v, 6);
    for (int i = 0; taps && i < zeros; i++)
        put(0, 2);
    return s;
}

const std::string rx_fir = fir_text("RX 3 GAIN 0 DEC 4\n", 0, true);
const std::string tx_fir = fir_text("TX 3 GAIN 0 INT 4\n", 16, true);
const std::string rx_zero_fir = fir_text("RX 3 GAIN 0 DEC 4\n", 16, false);
const std::string tx_zero_fir = fir_text("TX 3 GAIN 0 INT 4\n", 16, false);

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

}  // namespace
