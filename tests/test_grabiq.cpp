// grabiq as a user sees it: its command line, what it writes to the emulated
// AD9361 (the emulator's event log), the sample stream on stdout, stderr
// lines and exit status.
#include "driver_texts.h"
#include "harness.h"
#include "sim_data.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Everything below the Usage line, compared byte for byte. Help expects it on stdout with status
// 0, a rejected word on stderr with status 1, so a change to any option's wording in the program
// has to be repeated here.
const std::string usage_body =
    "Capture from libiio device, write int16 I/Q to stdout.\n"
    "\nOptions:\n"
    "  -f FLOAT             RF center frequency (Hz)\n"
    "  --bw FLOAT           Filter bandwidth (Hz)\n"
    "  -s FLOAT             Sampling rate (Hz)\n"
    "  --nbufs INT          Number of buffers\n"
    "  --bufsize INT        Buffer size (samples)\n"
    "  --pmp                Output by reference to /dev/mem\n"
    "  -v                   Verbose at startup and exit\n"
    "  -d                   Verbose while running\n"
    "  --version            Display version and exit\n";

// The first line is expected to hold the full path that th::bin returns, not the bare program
// name, so the text is built on each call rather than kept as a constant.
std::string usage_text() { return "Usage: " + th::bin("grabiq") + " [options]  > IQ\n" + usage_body; }

// A loopback port that listens but never accepts: after a run, a pending
// connection on it shows that the program tried to reach a device.
struct Listener {
    // Owned by this object: opened in the constructor, closed in the destructor. A copy would
    // close the same descriptor twice, so pass it by reference if it is ever shared.
    int fd = -1;
    int port = 0;
    Listener()
    {
        // The address is zeroed, so bind asks for port 0 and the kernel picks a free one;
        // getsockname then reads back the real number. A constructor can't return an error, so a
        // failed step is recorded with ADD_FAILURE and the run goes on to a failed test.
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
            listen(fd, 8) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            ADD_FAILURE() << "listener: " << strerror(errno);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    bool contacted() const
    {
        // A listening socket polls readable once a connection is queued, even if nobody accepts
        // it. The zero timeout makes this a plain check of the present state, so it has meaning
        // only after the program under test has ended.
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
};

// Runs grabiq with libiio pointed at a listener; fails the test if it connects.
th::Result run_offline(const std::vector<std::string> &args)
{
    // Has to be open before grabiq starts and stay open until contacted() is asked. If grabiq did
    // connect, nothing would ever answer it, which is why the run also gets a short timeout.
    Listener l;
    th::Options o;
    o.env = {"IIOD_REMOTE=ip:127.0.0.1:" + std::to_string(l.port)};
    o.timeout = 20;
    th::Result r = th::run(th::cmd("grabiq", args), o);
    EXPECT_FALSE(l.contacted()) << "a connection was made";
    return r;
}

// Used only for trace labels, so it does no quoting. A first word that is empty leaves no mark:
// the case with the single argument "" gets an empty label.
std::string join(const std::vector<std::string> &words)
{
    std::string s;
    for (const std::string &w : words)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

TEST(GrabiqCommandLine, HelpAndVersionMakeNoConnection)
{
    const std::string version = "quarnel-1.2.0-17-g2456139\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Words are taken from left to right and the first one that ends the program wins: --version
    // before -h prints the version, and --bogus after --version is never reached. The rejection
    // table below holds the mirror case, where "capture" before -h is an error.
    const std::vector<Case> cases = {
        {{"-h"}, usage_text()},
        {{"-h", "capture"}, usage_text()},
        {{"-s", "1", "-v", "-h"}, usage_text()},   // the rate is never judged
        {{"--version"}, version},
        {{"--version", "-h"}, version},
        {{"-f", "1e9", "--version", "--bogus"}, version},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(join(c.args));
        th::Result r = run_offline(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST(GrabiqCommandLine, RejectedWordsMakeNoConnection)
{
    struct Case {
        std::vector<std::string> args;
        std::string word;
    };
    // Each word must match an option exactly. Short options can't be bundled (-vd), a flag takes
    // no value (--pmp=1, or the 1 after --pmp), and "--" does not end the options. In the last
    // case the first -s is complete, and it is the second one, lacking its value, that is
    // reported.
    const std::vector<Case> cases = {
        {{"-f"}, "-f"},   // a value option as the last word
        {{"--bw"}, "--bw"},
        {{"-s"}, "-s"},
        {{"--nbufs"}, "--nbufs"},
        {{"-v", "--bufsize"}, "--bufsize"},
        {{"-vd"}, "-vd"},
        {{"-V"}, "-V"},
        {{"capture"}, "capture"},
        {{"--pmp=1"}, "--pmp=1"},
        {{"--pmp", "1"}, "1"},
        {{""}, ""},
        {{"--"}, "--"},
        {{"capture", "-h"}, "capture"},
        {{"-s", "3e6", "-s"}, "-s"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(join(c.args));
        th::Result r = run_offline(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usage_text() + "Error while processing '" + c.word + "'\n");
    }
}

TEST(GrabiqCommandLine, RateLimitsRefuseBeforeConnecting)
{
    // The accepted range has two ends. Above 61440000 the rate is too high; below 520833 it would
    // need more than the FIR's division by 4. The tests that follow in the set-up group run both
    // end values themselves as accepted rates.
    const std::string high = "** grabiq: Requested sampling rate is too high\n";
    const std::string low =
        "** grabiq: Requested sampling rate needs FPGA decimation (not implemented)\n";
    const std::string fir = "Using AD936x FIR decimator /4\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Rates are judged as floats. Near 61440000 neighbouring floats are 4 apart, so 61440003
    // becomes 61440004 and is refused, while 61440001 falls back to 61440000 and is accepted in
    // the set-up table. Near 520832 the steps are fine enough that 520832.9 stays under 520833.
    // Text that is no number, and nan, must land on the low side rather than slip through both
    // checks.
    const std::vector<Case> cases = {
        {{"-s", "61440003"}, high},   // stored as the float 61440004
        {{"-s", "1e30"}, high},
        {{"-s", "inf"}, high},
        {{"-v", "-s", "7e7"}, high},   // refused before the FIR is considered
        {{"-s", "520832"}, low},
        {{"-s", "520832.9"}, low},
        {{"-s", "0"}, low},
        {{"-s", "-3e6"}, low},
        {{"-s", "-inf"}, low},
        {{"-s", "nan"}, low},
        {{"-s", "fast"}, low},
        {{"-v", "-s", "520832"}, fir + low},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(join(c.args));
        th::Result r = run_offline(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// One run of grabiq under the emulator, with the emulator's event log.
struct SimRun {
    th::Result r;
    std::string log;
};

// Builds the command line as emulator, its options, "--", then grabiq with its arguments. The log
// lives in a temporary directory that goes away on return, so it is read into the result first.
SimRun run_sim(const std::vector<std::string> &sim_opts, const std::vector<std::string> &args,
               th::Options o = {})
{
    th::TempDir d;
    std::vector<std::string> argv = {th::bin("ad9361-sim"), "--log", d / "log"};
    argv.insert(argv.end(), sim_opts.begin(), sim_opts.end());
    argv.push_back("--");
    for (const std::string &w : th::cmd("grabiq", args))
        argv.push_back(w);
    // A timeout of exactly 60 is taken as not chosen by the caller and shortened to 30; other
    // values are kept. A caller can therefore not ask for 60.
    if (o.timeout == 60)
        o.timeout = 30;
    SimRun s;
    s.r = th::run(argv, o);
    s.log = th::read_file(d / "log");
    return s;
}

// The log lines that begin with one of the given words.
std::string lines_of(const std::string &log, const std::vector<std::string> &kinds)
{
    std::string out;
    size_t at = 0;
    while (at < log.size()) {
        // Keeps the newline with the line, so the results can be compared with expected text
        // directly. A last line without a newline runs to the end of the log, and setting at to
        // end still moves the loop forward and ends it.
        size_t end = log.find('\n', at);
        end = end == std::string::npos ? log.size() : end + 1;
        std::string line = log.substr(at, end - at);
        // The blank after the word is part of the match, so "kbuf" does not also pick up
        // "kbuf-refused" lines. Lines come out in log order, whatever the order of the given
        // words.
        for (const std::string &k : kinds)
            if (line.compare(0, k.size() + 1, k + " ") == 0)
                out += line;
        at = end;
    }
    return out;
}

// Successful and refused writes stay interleaved as they happened, which lets the tests check both
// the order and that nothing follows a fatal refusal.
std::string writes_of(const std::string &log) { return lines_of(log, {"write", "refused"}); }



// A write that reached one of the phy's files.
std::string phy_write(const std::string &file, const std::string &value)
{
    // The value goes through escaped() because the log is text with one event per line, while
    // values may hold a NUL or newlines; a trailing NUL shows up as \x00.
    return "write ad9361-phy " + file + " " + escaped(value) + "\n";
}

std::string number_write(const std::string &file, long long v)
{
    // The terminating NUL is part of what is written to the attribute, so it has to be in the
    // expected value too. The FIR tables passed to phy_write below come without an added one.
    return phy_write(file, std::to_string(v) + '\0');
}

// dir is "in" or "out", the prefix of the switch's file name.
std::string fir_en_write(const std::string &dir, bool on)
{
    return phy_write(dir + "_voltage_filter_fir_en", std::string(on ? "1" : "0") + '\0');
}

// The attribute writes of a whole set-up, in order. grabiq names the rate
// and the FIR switches by their files; they reach the phy's shared files.
struct Writes {
    // Whole Hz as they reach the device, after the fraction is cut off: -s 2083332.9 is expected
    // as 2083332. Without --bw the bandwidth equals the rate.
    long long bw, rate;
    bool fir;
    bool fallback;   // the first write of the requested rate refused with EINVAL
    long long freq;
};

// Returns the exact text that writes_of must give. Each run first sets 2500000 with the FIR off.
// That rate lies above the 2083333 from which no FIR is expected, so the switch can go off before
// the requested rate, which may need the filter, is written.
std::string setup_writes(const Writes &s)
{
    const std::string rate = "in_voltage_sampling_frequency";
    std::string w = phy_write("in_voltage0_rf_port_select", std::string("A_BALANCED") + '\0') +
                    number_write("in_voltage_rf_bandwidth", s.bw) + number_write(rate, 2500000) +
                    fir_en_write("in", false);
    // The coefficients are loaded while the filter is off, and only then is it switched on; the
    // requested rate comes after both.
    if (s.fir)
        w += phy_write("filter_fir_config", rx_fir) + fir_en_write("in", true);
    // The refused attempt stays in the log with error 22 (EINVAL). The transmit side then goes
    // through the same steps as the receive side: 2500000, FIR off, and if needed its own
    // coefficients and FIR on. After that the requested rate is written to the receive file again,
    // which makes it the third write of that file.
    if (s.fallback) {
        w += "refused ad9361-phy " + rate + " " + std::to_string(s.rate) + "\\x00 22\n";
        w += number_write("out_voltage_sampling_frequency", 2500000) + fir_en_write("out", false);
        if (s.fir)
            w += phy_write("filter_fir_config", tx_zero_fir) + fir_en_write("out", true);
    }
    w += number_write(rate, s.rate);
    w += number_write("out_altvoltage0_RX_LO_frequency", s.freq);
    return w;
}

// libiio's text for an error number.
std::string iio_text(int e) { return std::string(strerror(e)) + " (" + std::to_string(e) + ")"; }

const std::string fallback_lines = "Failed to set in_voltage_sampling_frequency.\n"
                                   "Possible cause is no BBPLL for RX+TX rates.\n"
                                   "Trying again with matching TX interpolation.\n";
// The requested rate is the second write of its file, after the safe rate.
const std::vector<std::string> refuse_rate = {"--fail-write",
                                              "in_voltage_sampling_frequency@2=EINVAL"};
// Ends the capture at the first refill, right after the set-up.
const std::vector<std::string> at_once = {"--eof-after", "0"};

// Takes its left side by value, so the shared constants such as at_once and refuse_rate are copied
// and never changed.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(GrabiqSetup, WritesFollowTheTable)
{
    // The float nearest to 2449000000: floats of this size are 256 apart. The default is expected
    // with that rounding, while -f 2449e6 is expected exact, so the two differ by 64 Hz. Don't
    // merge them.
    const long long f0 = 2448999936;
    struct Case {
        std::vector<std::string> sim, args;
        Writes want;
        std::string err;
    };
    // The FIR is expected from 2083332 down and not from 2083333 up. A repeated option takes its
    // last value. A value option swallows the next word whatever it looks like, so "-f -h" tunes
    // to 0 instead of printing help, and trailing letters after a number are ignored. A bandwidth
    // of 199999 only warns and is still written.
    const std::vector<Case> cases = {
        {{}, {}, {2500000, 2500000, false, false, f0}, ""},
        {{}, {"-s", "2083332"}, {2083332, 2083332, true, false, f0}, ""},
        {{}, {"-s", "2083333"}, {2083333, 2083333, false, false, f0}, ""},
        {{}, {"-s", "2083332.9"}, {2083332, 2083332, true, false, f0}, ""},
        {{}, {"-s", "520833"}, {520833, 520833, true, false, f0}, ""},
        {{}, {"-s", "61440000"}, {61440000, 61440000, false, false, f0}, ""},
        {{}, {"-s", "61440001"}, {61440000, 61440000, false, false, f0}, ""},   // float
        {{}, {"-s", "2e6", "-s", "3e6"}, {3000000, 3000000, false, false, f0}, ""},
        {{}, {"-f", "2449e6"}, {2500000, 2500000, false, false, 2449000000}, ""},
        {{}, {"-f", "-h"}, {2500000, 2500000, false, false, 0}, ""},
        {{}, {"-f", "  433.92e6MHz"}, {2500000, 2500000, false, false, 433920000}, ""},
        {{}, {"--bw", "199999"}, {199999, 2500000, false, false, f0},
         "Warning: Minimum RF bandwidth is 200 kHz\n"},
        {{}, {"--bw", "200000", "-s", "1e6"}, {200000, 1000000, true, false, f0}, ""},
        {refuse_rate, {"-s", "3e6"}, {3000000, 3000000, false, true, f0}, fallback_lines},
        {refuse_rate, {"-s", "1e6", "--bw", "150e3"}, {150000, 1000000, true, true, f0},
         "Warning: Minimum RF bandwidth is 200 kHz\n" + fallback_lines},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(join(c.sim) + " -- " + join(c.args));
        SimRun s = run_sim(c.sim + at_once, c.args);
        EXPECT_EQ(s.r.status, 0);
        EXPECT_EQ(s.r.out, "");
        EXPECT_EQ(s.r.err, c.err);
        EXPECT_EQ(writes_of(s.log), setup_writes(c.want));
        EXPECT_EQ(lines_of(s.log, {"kbuf", "open"}), "open cf-ad9361-lpc 65536 00000003\n");
    }
}

TEST(GrabiqSetup, VerboseLinesShowTheNumbers)
{
    SimRun s = run_sim(at_once, {"-v"});
    EXPECT_EQ(s.r.status, 0);
    EXPECT_EQ(s.r.err, "No analog bandpass filtering.\n"
                       "Setting RF bandwidth 2500 kHz\n"
                       "Setting sampling rate 2500 kHz\n"
                       "Tuning to 2448.999936 MHz\n"
                       "Allocating 65536 samples per buffer\n");

    // The printed figures are rounded but the written ones are cut: 1234567.5 Hz shows as 1235 kHz
    // and reaches the device as 1234567.
    s = run_sim(at_once, {"-s", "1234567.5", "--nbufs", "4", "--bufsize", "1000", "-v", "-f", "1e9"});
    EXPECT_EQ(s.r.status, 0);
    EXPECT_EQ(s.r.err, "Using AD936x FIR decimator /4\n"
                       "No analog bandpass filtering.\n"
                       "Setting RF bandwidth 1235 kHz\n"
                       "Setting sampling rate 1235 kHz\n"
                       "Tuning to 1000.000000 MHz\n"
                       "Allocating 4 buffers\n"
                       "Allocating 1000 samples per buffer\n");
    EXPECT_EQ(writes_of(s.log), setup_writes({1234567, 1234567, true, false, 1000000000}));
}

TEST(GrabiqSetup, SecondRateFailureIsFatal)
{
    for (bool fir : {false, true}) {
        SCOPED_TRACE(fir ? "with FIR" : "without FIR");
        // The second write of the file starts the fallback and the third is the retry. Giving them
        // different error numbers proves that the final message reports the retry's error and not
        // the first one.
        SimRun s = run_sim({"--fail-write", "in_voltage_sampling_frequency@2=EINVAL",
                            "--fail-write", "in_voltage_sampling_frequency@3=EBUSY"},
                           {"-s", fir ? "1e6" : "3e6"});
        EXPECT_EQ(s.r.status, 1);
        EXPECT_EQ(s.r.err, fallback_lines + "** IIO: in_voltage_sampling_frequency failed with " +
                               iio_text(EBUSY) + "\n");
        // The transmit side was set up before the retry; nothing follows it.
        std::string w = writes_of(s.log);
        // Finds the last refusal. Comparing everything from there to the end of the text with a
        // single line also shows that no write came after it.
        size_t retry = w.rfind("refused ");
        ASSERT_NE(retry, std::string::npos);
        EXPECT_EQ(w.substr(retry), "refused ad9361-phy in_voltage_sampling_frequency " +
                                       std::string(fir ? "1000000" : "3000000") + "\\x00 16\n");
        EXPECT_NE(w.find("write ad9361-phy out_voltage_sampling_frequency 2500000"), std::string::npos);
        EXPECT_EQ(lines_of(s.log, {"open"}), "");
    }
}

TEST(GrabiqSetup, RefusedWriteNamesItsAttribute)
{
    struct Case {
        std::string attr;   // as grabiq names it
        std::string file;   // the file that refuses
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"rf_port_select", "in_voltage0_rf_port_select", {}},
        {"rf_bandwidth", "in_voltage_rf_bandwidth", {}},
        {"in_voltage_filter_fir_en", "in_voltage_filter_fir_en", {}},
        {"filter_fir_config", "filter_fir_config", {"-s", "1e6"}},
        {"out_voltage_filter_fir_en", "out_voltage_filter_fir_en", {"-s", "1e6"}},   // only in the fallback
        {"frequency", "out_altvoltage0_RX_LO_frequency", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        // No @ count is given here, so the file's first write is already refused. For the transmit
        // switch that write only happens in the fallback, hence the extra refuse_rate.
        std::vector<std::string> sim = {"--fail-write", c.file + "=EIO"};
        if (c.attr == "out_voltage_filter_fir_en")
            sim = sim + refuse_rate;
        SimRun s = run_sim(sim, c.args);
        EXPECT_EQ(s.r.status, 1);
        std::string err = "** IIO: " + c.attr + " failed with " + iio_text(EIO) + "\n";
        ASSERT_GE(s.r.err.size(), err.size());
        // Only the end of stderr is compared, because the fallback's three lines may come before
        // the error.
        EXPECT_EQ(s.r.err.substr(s.r.err.size() - err.size()), err);
        // The refused write is the last one: nothing is written after it.
        std::string w = writes_of(s.log);
        // Starts the search before the final newline, so it finds the end of the line before the
        // last. With a single line rfind gives npos, and adding 1 wraps to 0, the start of the
        // text.
        size_t last = w.rfind('\n', w.size() - 2) + 1;
        // 19 is the length of "refused ad9361-phy ", and the extra 1 is the blank after the file
        // name. The value and error number behind it are not compared.
        EXPECT_EQ(w.compare(last, 19 + c.file.size() + 1, "refused ad9361-phy " + c.file + " "), 0) << w;
        EXPECT_EQ(lines_of(s.log, {"open"}), "");
    }
}

// On such a listing an attribute that grabiq's channel lacks is refused
// there, and the set-up ends: the same short name on another channel (the
// transmit side's port, bandwidth or oscillator) is never written instead.
TEST(GrabiqSetup, AttributeMissingFromAListingWithoutFileNamesIsRefused)
{
    const std::string all = setup_writes({2500000, 2500000, false, false, 2448999936LL});
    struct Case {
        std::string omitted;   // DEV/CHAN/DIR/ATTR
        std::string attr;
        size_t writes_before;
    } cases[] = {
        {"ad9361-phy/voltage0/in/rf_port_select", "rf_port_select", 0},
        {"ad9361-phy/voltage0/in/rf_bandwidth", "rf_bandwidth", 1},
        {"ad9361-phy/altvoltage0/out/frequency", "frequency", 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.omitted);
        SimRun s = run_sim(sim_bare_listing() + std::vector<std::string>{"--omit-attr", c.omitted} + at_once, {});
        EXPECT_EQ(s.r.status, 1);
        EXPECT_EQ(s.r.err, "** IIO: " + c.attr + " failed with " + iio_text(ENOENT) + "\n");
        size_t end = 0;
        for (size_t i = 0; i < c.writes_before; i++)
            end = all.find('\n', end) + 1;
        EXPECT_EQ(writes_of(s.log), all.substr(0, end));
        EXPECT_EQ(lines_of(s.log, {"open"}), "");
    }
}

// Lookups set no error number of their own, so after "name: " comes
// whatever text is current; only the name and the single line are fixed.
TEST(GrabiqSetup, MissingDeviceOrChannelNamesIt)
{
    struct Case {
        std::vector<std::string> sim;
        std::string err;         // the line, or its beginning when it ends in ": "
        bool tuned;              // the local oscillator was written first
    };
    const std::vector<Case> cases = {
        {{"--no-devices"}, "** grabiq: No device found\n", false},
        {{"--omit-device", "ad9361-phy"}, "ad9361-phy: ", false},
        {{"--omit-channel", "ad9361-phy/voltage0/in"}, "voltage0: ", false},
        {{"--omit-channel", "ad9361-phy/altvoltage0/out"}, "** grabiq: altvoltage0\n", false},
        {{"--omit-device", "cf-ad9361-lpc"}, "cf-ad9361-lpc: ", true},
        {{"--omit-channel", "cf-ad9361-lpc/voltage0/in"}, "RX I/Q: ", true},
        {{"--omit-channel", "cf-ad9361-lpc/voltage1/in"}, "RX I/Q: ", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(join(c.sim));
        SimRun s = run_sim(c.sim, {});
        EXPECT_EQ(s.r.status, 1);
        EXPECT_EQ(s.r.out, "");
        // An entry ending in a newline is the whole of stderr. For the others the first newline
        // must also be the last character, which proves a single line without fixing its text.
        if (c.err.back() == '\n') {
            EXPECT_EQ(s.r.err, c.err);
        } else {
            EXPECT_EQ(s.r.err.compare(0, c.err.size(), c.err), 0) << s.r.err;
            EXPECT_EQ(s.r.err.find('\n'), s.r.err.size() - 1) << s.r.err;
        }
        // The phy's devices and channels are looked up before any tuning, the capture device and
        // its I/Q channels after it. A log with the oscillator write thus tells which stage the
        // run had reached.
        EXPECT_EQ(writes_of(s.log).find(" out_altvoltage0_RX_LO_frequency ") != std::string::npos,
                  c.tuned);
        EXPECT_EQ(lines_of(s.log, {"open"}), "");
    }
}

TEST(GrabiqSetup, KernelBuffersAndBufferSize)
{
    struct Case {
        std::vector<std::string> sim, args;
        std::string events;   // kbuf and open lines of the log
        std::string err;
        int status;
    };
    const std::string busy = "** IIO: iio_device_set_kernel_buffers_count failed with " + iio_text(EBUSY) + "\n";
    // Numbers follow C notation: 0x10 is 16, 010 is octal 8, and 4k stops at the k and gives 4. A
    // count of 0 means no request, even after an earlier --nbufs 4. The sample layout is judged
    // only after the buffer is open, so the --wide-samples case still logs an open line.
    const std::vector<Case> cases = {
        {{}, {"--nbufs", "0x10"}, "kbuf cf-ad9361-lpc 16\nopen cf-ad9361-lpc 65536 00000003\n", "", 0},
        {{}, {"--nbufs", "4", "--nbufs", "0"}, "open cf-ad9361-lpc 65536 00000003\n", "", 0},
        {{}, {"--bufsize", "010"}, "open cf-ad9361-lpc 8 00000003\n", "", 0},
        {{}, {"--bufsize", "4k"}, "open cf-ad9361-lpc 4 00000003\n", "", 0},
        {{}, {"--bufsize", "0X100"}, "open cf-ad9361-lpc 256 00000003\n", "", 0},
        {{}, {"--bufsize", "0"}, "", "** grabiq: iio_device_create_buffer\n", 1},
        {{"--refuse-kbuf"}, {"--nbufs", "2"}, "kbuf-refused cf-ad9361-lpc 2 16\n", busy, 1},
        {{"--wide-samples"}, {}, "open cf-ad9361-lpc 65536 00000003\n",
         "** grabiq: Unsupported buffer layout\n", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(join(c.sim) + " -- " + join(c.args));
        SimRun s = run_sim(c.sim + at_once, c.args);
        EXPECT_EQ(s.r.status, c.status);
        EXPECT_EQ(s.r.out, "");
        EXPECT_EQ(s.r.err, c.err);
        EXPECT_EQ(lines_of(s.log, {"kbuf", "kbuf-refused", "open"}), c.events);
    }
    // Counts are read as a 32-bit strtoul reads them: beyond the range is -1.
    SimRun s = run_sim(at_once, {"-v", "--nbufs", "4294967296"});
    EXPECT_NE(s.r.err.find("Allocating -1 buffers\n"), std::string::npos) << s.r.err;
}

TEST(GrabiqSetup, NoServerEndsInContextError)
{
    th::Options o;
    // The port was free a moment ago and nobody listens on it, so the connection is refused at
    // once instead of running into a timeout.
    o.env = {"IIOD_REMOTE=ip:127.0.0.1:" + std::to_string(th::free_port())};
    th::Result r = th::run(th::cmd("grabiq", {}), o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "iio_create_default_context: " + std::string(strerror(ECONNREFUSED)) + "\n");
}

// Through a server, libiio asks for 2500 ms (half its context's timeout)
// and waits for that long on a block. A block that takes longer than half
// of it at the requested rate has the timeout raised, first of all; one
// that fits twice over keeps libiio's own. A server that refuses the
// longer wait ends the program before any setting is made.
TEST(GrabiqSetup, TimeoutRaisedOnlyForBlocksTheDefaultWaitDoesNotCover)
{
    const std::string refused = "WARNING: Unable to set R/W timeout: " + iio_text(EINVAL) +
                                "\n** IIO: iio_context_set_timeout failed with " + iio_text(EINVAL) + "\n";
    struct Case {
        std::vector<std::string> args;
        bool raised;
    } cases[] = {
        {{}, false},
        {{"-s", "600000", "--bufsize", "750000"}, false},   // 1.25 s: 2500 ms covers it twice
        {{"-s", "600000", "--bufsize", "750004"}, true},
        {{"-s", "600000", "--bufsize", "2097152"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(join(c.args));
        SimRun s = run_sim(std::vector<std::string>{"--max-timeout", "2500"} + at_once, c.args);
        EXPECT_EQ(s.r.status, c.raised ? 1 : 0);
        EXPECT_EQ(s.r.err, c.raised ? refused : "");
        EXPECT_EQ(writes_of(s.log) == "", c.raised) << s.log;
    }
}

// The emulator's receive data: sample k of a buffer, I (channel 0) then Q.

TEST(GrabiqCapture, StreamIsTheDeviceDataByteForByte)
{
    struct Case {
        std::vector<std::string> args;
        uint32_t samples, blocks;
    };
    // The sizes cover the default, a mid-size buffer with the FIR in use, the smallest buffer of
    // one sample, and a large one of 1048576 samples, which is 4 MiB per refill.
    const std::vector<Case> cases = {
        {{}, 65536, 6},
        {{"--bufsize", "4096", "-s", "1e6"}, 4096, 40},
        {{"--bufsize", "1"}, 1, 20},
        {{"--bufsize", "1048576", "--nbufs", "8"}, 1048576, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(join(c.args));
        SimRun s = run_sim({"--eof-after", std::to_string(c.blocks)}, c.args);
        EXPECT_EQ(s.r.status, 0);
        EXPECT_EQ(s.r.err, "");   // libiio and grabiq stay silent
        ASSERT_EQ(s.r.out.size(), static_cast<size_t>(c.samples) * 4 * c.blocks);
        EXPECT_TRUE(s.r.out == sim_iq(0, c.samples * c.blocks)) << "stream differs";
        // Compares only the total length of the refill lines, which fixes their number when each
        // has the expected form: one per block plus a last one of 0 bytes that ends the capture.
        EXPECT_EQ(lines_of(s.log, {"refill"}).size(),
                  c.blocks * ("refill cf-ad9361-lpc " + std::to_string(c.samples * 4) + "\n").size() +
                      std::string("refill cf-ad9361-lpc 0\n").size());
    }
}

TEST(GrabiqCapture, DebugPrintsOneDotPerRefill)
{
    for (int blocks : {0, 1, 7}) {
        SCOPED_TRACE(blocks);
        // 256 samples make 1024 bytes per refill. With 7 blocks that is 7168 bytes on stdout and 8
        // dots on stderr.
        SimRun s = run_sim({"--eof-after", std::to_string(blocks)}, {"-d", "--bufsize", "256"});
        EXPECT_EQ(s.r.status, 0);
        EXPECT_EQ(s.r.err, std::string(static_cast<size_t>(blocks) + 1, '.'));   // the empty one too
        EXPECT_EQ(s.r.out.size(), static_cast<size_t>(blocks) * 1024);
    }
}

TEST(GrabiqCapture, LostConnectionIsFatal)
{
    // Unlike the end of data, which exits with 0, a dropped connection must give status 1. The
    // three buffers received before the drop still have to be on stdout in full.
    SimRun s = run_sim({"--drop-after", "3"}, {"--bufsize", "1024"});
    EXPECT_EQ(s.r.status, 1);
    EXPECT_TRUE(s.r.out == sim_iq(0, 3 * 1024));
    // libiio itself may report the broken connection first; ours is the last line.
    const std::string want = "** IIO: iio_buffer_refill failed with ";
    // Skips the final newline and looks for the one before it; if there is none, the only line
    // starts at 0.
    size_t last = s.r.err.rfind('\n', s.r.err.size() - 2);
    last = last == std::string::npos ? 0 : last + 1;
    EXPECT_EQ(s.r.err.compare(last, want.size(), want), 0) << s.r.err;
}

TEST(GrabiqCapture, FailedAndShortWritesAreFatal)
{
    th::Options full;
    // Each write to /dev/full fails with ENOSPC, so this covers a write that takes nothing, while
    // the second half covers one that takes a part.
    full.stdout_path = "/dev/full";
    SimRun s = run_sim({}, {"--bufsize", "1024"}, full);
    EXPECT_EQ(s.r.status, 1);
    EXPECT_EQ(s.r.err, "write: " + std::string(strerror(ENOSPC)) + "\n");

    // A file size limit of 40 blocks of 512 bytes takes the first 16384-byte
    // block whole and 4096 bytes of the second.
    th::TempDir d;
    th::Options to_file;
    to_file.stdout_path = d / "out";
    // The shell runs inside the emulator, so the limit is set in the process that becomes grabiq.
    // The last "sh" fills $0, which leaves "$@" as the whole grabiq command.
    std::vector<std::string> sh = {"/bin/sh", "-c", "ulimit -f 40 && exec \"$@\"", "sh"};
    std::vector<std::string> argv = {th::bin("ad9361-sim"), "--"};
    for (const std::string &w : sh + th::cmd("grabiq", {"--bufsize", "4096"}))
        argv.push_back(w);
    th::Result r = th::run(argv, to_file);
    // The short write itself must end the program. Another attempt at the limit would bring
    // SIGXFSZ or EFBIG instead of this message and status.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "** grabiq: partial write\n");
    EXPECT_EQ(th::read_file(d / "out").size(), 20480u);
}

}  // namespace
