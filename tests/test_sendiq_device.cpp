// sendiq against the device emulator: the settings it writes, in order, how
// it fails, and the bytes it pushes.
#include "driver_texts.h"
#include "harness.h"
#include "sim_data.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace {

const std::string phy = "ad9361-phy";
const std::string tx_core = "cf-ad9361-dds-core-lpc";



// A write that reached one of the phy's files: sendiq names the rate and the
// FIR switches by their files, the rest by attribute.
std::string file_write(const std::string &file, const std::string &value)
{
    // The log shows the NUL that ends a written string as the four characters \x00, hence the
    // doubled backslash here.
    return "write " + phy + " " + file + " " + value + "\\x00";
}
std::string refused(const std::string &file, const std::string &value, int err)
{
    // A refused write has the same form with the errno after it, for example "refused ad9361-phy
    // out_voltage_sampling_frequency 3000000\x00 22" for EINVAL.
    return "refused " + phy + " " + file + " " + value + "\\x00 " + std::to_string(err);
}
std::string dev_write(const std::string &file, const std::string &raw)
{
    // Unlike file_write, this takes the raw bytes and leaves the log's notation to escaped(). It
    // adds no NUL, so a caller whose write includes one must pass it.
    return "write " + phy + " " + file + " " + escaped(raw);
}
std::string fir_en(const char *dir, bool on)
{
    // The NUL is appended as a char to a std::string, since inside a literal it would end the
    // conversion and be lost.
    return dev_write(std::string(dir) + "_voltage_filter_fir_en", std::string(on ? "1" : "0") + '\0');
}
std::string open_line(const std::string &samples)
{
    return "open " + tx_core + " " + samples + " 00000003";
}

using Lines = std::vector<std::string>;

// The left list is taken by value, so it can be extended and handed back while the caller's own
// list stays as it was. This lets expected logs be chained from pieces.
Lines operator+(Lines a, const Lines &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The run without a fallback: port, bandwidth, safe rate, FIR, rate, LO, buffer.
Lines plain_setup(const std::string &bw, const std::string &rate, bool fir,
                  const std::string &freq = "2448999936", const std::string &samples = "65536")
{
    // The rate is written twice: first 2500000 with the FIR switched off, and the wanted one only
    // at the end. That is why the fault rules below count the wanted rate as write number 2 of its
    // file. The default frequency, 2448999936, is the float nearest to 2449000000, as floats of
    // that size are 256 apart.
    Lines l = {file_write("out_voltage0_rf_port_select", "A"), file_write("out_voltage_rf_bandwidth", bw),
               file_write("out_voltage_sampling_frequency", "2500000"), fir_en("out", false)};
    // The coefficients are loaded before the filter is switched on, and both come before the
    // wanted rate is written.
    if (fir)
        l = l + Lines{dev_write("filter_fir_config", tx_fir), fir_en("out", true)};
    // The buffer's opening has to stay the last line: the end of the Failures test removes it with
    // pop_back.
    return l + Lines{file_write("out_voltage_sampling_frequency", rate),
                     file_write("out_altvoltage1_TX_LO_frequency", freq), open_line(samples)};
}

// What one run leaves behind: the program's own result, the emulator's log cut into lines, and the
// contents of its TX file.
struct SimRun {
    th::Result r;
    Lines log;
    std::string tx;   // every pushed byte, in order
};

// The newline that ends the last line gives no extra empty entry, and empty text gives an empty
// list, so the size is the number of lines.
Lines split_lines(const std::string &text)
{
    Lines lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::vector<std::string> sim_argv(const th::TempDir &dir, const std::vector<std::string> &sim_opts,
                                  const std::vector<std::string> &args)
{
    // Everything before "--" is for the emulator and everything after it is the command it runs.
    // The log and TX file are placed in the caller's directory, which therefore has to exist until
    // they have been read.
    std::vector<std::string> argv = {th::bin("ad9361-sim"), "--log", dir / "log", "--tx-file",
                                     dir / "tx"};
    argv.insert(argv.end(), sim_opts.begin(), sim_opts.end());
    argv.push_back("--");
    std::vector<std::string> prog = th::cmd("sendiq", args);
    argv.insert(argv.end(), prog.begin(), prog.end());
    return argv;
}

// A new buffer's memory is filled with a non-zero byte, so a first push of
// whatever memory happened to hold shows as such.
const std::string perturb = "MALLOC_PERTURB_=165";

SimRun run_sim(const std::vector<std::string> &sim_opts, const std::vector<std::string> &args,
               const std::string &input = "", const std::string &stdin_path = "")
{
    // Each run has a directory of its own, so neither the log nor the TX file can carry over from
    // one case to the next.
    th::TempDir dir;
    th::Options o;
    o.input = input;
    o.stdin_path = stdin_path;
    o.env = {perturb};
    o.timeout = 60;
    SimRun s;
    s.r = th::run(sim_argv(dir, sim_opts, args), o);
    // Both files are read only after th::run has returned, when the log is complete, and while dir
    // still exists.
    s.log = split_lines(th::read_file(dir / "log"));
    s.tx = th::read_file(dir / "tx");
    return s;
}

// The log up to and including the buffer's opening: the whole set-up.
Lines setup_part(const Lines &log)
{
    Lines l;
    for (const std::string &line : log) {
        // The log is cut at the first push, or at the close if nothing was pushed. When the set-up
        // fails before the buffer is opened neither line occurs, and the whole log is returned.
        if (line.compare(0, 5, "push ") == 0 || line.compare(0, 6, "close ") == 0)
            break;
        l.push_back(line);
    }
    return l;
}

// Counts the pushes and at the same time checks that each went to the transmit core with the given
// size. With an empty size no push line can match, so a caller that expects none gets the
// offending line printed as well.
size_t count_pushes(const Lines &log, const std::string &bytes)
{
    size_t n = 0;
    for (const std::string &line : log)
        if (line.compare(0, 5, "push ") == 0) {
            EXPECT_EQ(line, "push " + tx_core + " " + bytes);
            n++;
        }
    return n;
}

// Repeatable test data from a linear congruential generator: the same length and seed give the
// same bytes, and the unsigned arithmetic wraps around without harm.
std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        // The remainder is 0 to 254, so the byte is 1 to 255. Silence and padding are zeros, and
        // input without zeros cannot be mistaken for either.
        s[i] = static_cast<char>(1 + (seed >> 16) % 255);   // never zero
    }
    return s;
}

// fatal_iio's line; libiio's error text ends with the number.
std::string iio_failed(const std::string &what, const std::string &text, int err)
{
    // With "rf_bandwidth", "Invalid argument" and 22 this gives "** IIO: rf_bandwidth failed with
    // Invalid argument (22)".
    return "** IIO: " + what + " failed with " + text + " (" + std::to_string(err) + ")\n";
}

// Printed once, when the wanted rate is refused and before the second attempt. It needs no -v, and
// it stays on stderr even if the run then succeeds.
const std::string fallback_lines = "Failed to set out_voltage_sampling_frequency.\n"
                                   "Possible cause is no BBPLL for RX+TX rates.\n"
                                   "Trying again with matching RX decimation.\n";

TEST(SendiqSetup, WritesInOrder)
{
    struct Case {
        const char *name;
        std::vector<std::string> sim_opts, args;
        Lines log;
        std::string err;
        int status;
    };
    const std::string tail_3e6 = "3000000";
    // In a rule, "@2" picks the second write of that file, which is the wanted rate after the
    // initial 2500000. The fallback then sets the input rate to 2500000 and switches the input FIR
    // off; if the interpolator is in use it also loads rx_zero_fir and switches the input FIR on.
    // Only then is the output rate tried again. Refused writes count too, so that retry is number
    // 3.
    const std::vector<Case> cases = {
        {"defaults", {}, {}, plain_setup("2500000", "2500000", false), "", 0},
        {"interpolator", {}, {"-s", "1e6"}, plain_setup("1000000", "1000000", true), "", 0},
        {"fallback without FIR",
         {"--fail-write", "out_voltage_sampling_frequency@2=EINVAL"},
         {"-s", "3e6"},
         {file_write("out_voltage0_rf_port_select", "A"), file_write("out_voltage_rf_bandwidth", "3000000"),
          file_write("out_voltage_sampling_frequency", "2500000"), fir_en("out", false),
          refused("out_voltage_sampling_frequency", "3000000", 22),
          file_write("in_voltage_sampling_frequency", "2500000"), fir_en("in", false),
          file_write("out_voltage_sampling_frequency", "3000000"),
          file_write("out_altvoltage1_TX_LO_frequency", "2448999936"), open_line("65536")},
         fallback_lines, 0},
        {"fallback with FIR",
         {"--fail-write", "out_voltage_sampling_frequency@2=EBUSY"},
         {"-s", "1e6", "--bw", "250000"},
         {file_write("out_voltage0_rf_port_select", "A"), file_write("out_voltage_rf_bandwidth", "250000"),
          file_write("out_voltage_sampling_frequency", "2500000"), fir_en("out", false),
          dev_write("filter_fir_config", tx_fir), fir_en("out", true),
          refused("out_voltage_sampling_frequency", "1000000", 16),
          file_write("in_voltage_sampling_frequency", "2500000"), fir_en("in", false),
          dev_write("filter_fir_config", rx_zero_fir), fir_en("in", true),
          file_write("out_voltage_sampling_frequency", "1000000"),
          file_write("out_altvoltage1_TX_LO_frequency", "2448999936"), open_line("65536")},
         fallback_lines, 0},
        {"second failure ends it",
         {"--fail-write", "out_voltage_sampling_frequency@2=EINVAL", "--fail-write",
          "out_voltage_sampling_frequency@3=EINVAL"},
         {"-s", "3e6"},
         {file_write("out_voltage0_rf_port_select", "A"), file_write("out_voltage_rf_bandwidth", "3000000"),
          file_write("out_voltage_sampling_frequency", "2500000"), fir_en("out", false),
          refused("out_voltage_sampling_frequency", "3000000", 22),
          file_write("in_voltage_sampling_frequency", "2500000"), fir_en("in", false),
          refused("out_voltage_sampling_frequency", "3000000", 22)},
         fallback_lines + iio_failed("out_voltage_sampling_frequency", "Invalid argument", 22), 1},
        // The command line, as seen in the values written.
        {"-f takes -v as its value", {}, {"-f", "-v"},
         plain_setup("2500000", "2500000", false, "0"), "", 0},
        {"hexadecimal buffer size", {}, {"--bufsize", "0x1000"},
         plain_setup("2500000", "2500000", false, "2448999936", "4096"), "", 0},
        {"octal buffer size", {}, {"--bufsize", "010"},
         plain_setup("2500000", "2500000", false, "2448999936", "8"), "", 0},
        {"rate rounded to a float", {}, {"-s", "61440001"},
         plain_setup("61440000", "61440000", false), "", 0},
        {"last value wins, frequency in double precision", {},
         {"-s", "2e6", "-f", "433.92e6", "-s", "3e6", "--bw", "199999"},
         plain_setup("199999", "3000000", false, "433920000"),
         "Warning: Minimum RF bandwidth is 200 kHz\n", 0},
        {"bandwidth at the minimum", {}, {"--bw", "200000"},
         plain_setup("200000", "2500000", false), "", 0},
        {"kernel buffers", {}, {"--nbufs", "4"},
         Lines{file_write("out_voltage0_rf_port_select", "A"), file_write("out_voltage_rf_bandwidth", "2500000"),
               file_write("out_voltage_sampling_frequency", "2500000"), fir_en("out", false),
               file_write("out_voltage_sampling_frequency", "2500000"),
               file_write("out_altvoltage1_TX_LO_frequency", "2448999936"), "kbuf " + tx_core + " 4",
               open_line("65536")},
         "", 0},
        // The FIR range, at its edges.
        {"top of FIR range", {}, {"-s", "2083332.9"}, plain_setup("2083332", "2083332", true), "", 0},
        {"above FIR range", {}, {"-s", "2083333"}, plain_setup("2083333", "2083333", false), "", 0},
        {"bottom of FIR range", {}, {"-s", "520833"}, plain_setup("520833", "520833", true), "", 0},
        {"highest rate", {}, {"-s", "61440000"}, plain_setup("61440000", "61440000", false), "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // No input is given, so standard input ends at once and a successful run finishes by
        // itself.
        SimRun s = run_sim(c.sim_opts, c.args);
        EXPECT_EQ(s.r.status, c.status);
        EXPECT_EQ(s.r.err, c.err);
        // Only the set-up is compared here; the pushes are the subject of the SendiqLoop tests.
        EXPECT_EQ(setup_part(s.log), c.log);
    }
}

TEST(SendiqSetup, VerboseLinesWithExactNumbers)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // In the second case -v stands after other options and yet the FIR line is printed, so the
    // messages start only once the whole command line has been read. The rate is shown rounded,
    // 1234.5675 as 1235 kHz, and the bandwidth warning follows directly on the line it concerns.
    const std::vector<Case> cases = {
        {{"-v"},
         "No analog bandpass filtering.\n"
         "Setting RF bandwidth 2500 kHz\n"
         "Setting sample rate 2500 kHz\n"
         "Upconverting to 2448.999936 MHz\n"
         "Allocating 65536 samples per buffer\n"
         "Shutting down TX channels\n"},
        {{"-s", "1234567.5", "--nbufs", "2", "--bufsize", "1024", "-v", "--bw", "150000"},
         "Using AD936x FIR interpolator x4\n"
         "Setting RF bandwidth 150 kHz\n"
         "Warning: Minimum RF bandwidth is 200 kHz\n"
         "Setting sample rate 1235 kHz\n"
         "Upconverting to 2448.999936 MHz\n"
         "Allocating 2 buffers\n"
         "Allocating 1024 samples per buffer\n"
         "Shutting down TX channels\n"},
    };
    for (const Case &c : cases) {
        SimRun s = run_sim({}, c.args);
        EXPECT_EQ(s.r.status, 0);
        EXPECT_EQ(s.r.err, c.err);
    }
    // The truncated rate is what reaches the driver.
    SimRun s = run_sim({}, {"-s", "1234567.5"});
    EXPECT_EQ(setup_part(s.log), plain_setup("1234567", "1234567", true));
    // Counts are 32-bit: one beyond the range is stored as -1, as on the board.
    s = run_sim({}, {"-v", "--nbufs", "4294967296"});
    // 4294967296 is 2 to the power of 32. Only this line is looked for, as the rest of the output
    // is covered by the cases above.
    EXPECT_NE(s.r.err.find("Allocating -1 buffers\n"), std::string::npos) << s.r.err;
}

TEST(SendiqSetup, Failures)
{
    struct Case {
        std::vector<std::string> sim_opts, args;
        std::string err;   // whole stderr, or its start when `prefix`
        bool prefix;
    };
    const std::vector<Case> cases = {
        {{"--no-devices"}, {}, "** sendiq: No device found\n", false},
        {{"--omit-device", "ad9361-phy"}, {}, "ad9361-phy: ", true},
        {{"--omit-channel", "ad9361-phy/voltage0/out"}, {}, "voltage0: ", true},
        {{"--omit-channel", "ad9361-phy/altvoltage1/out"}, {}, "** sendiq: altvoltage1\n", false},
        {{"--omit-device", "cf-ad9361-dds-core-lpc"}, {}, "cf-ad9361-dds-core-lpc: ", true},
        {{"--omit-channel", "cf-ad9361-dds-core-lpc/voltage0/out"}, {}, "TX I/Q: ", true},
        {{"--omit-channel", "cf-ad9361-dds-core-lpc/voltage1/out"}, {}, "TX I/Q: ", true},
        {{"--refuse-kbuf"}, {"--nbufs", "3"},
         "** sendiq: iio_device_set_kernel_buffers_count\n", false},
        {{}, {"--bufsize", "0"}, "** sendiq: iio_device_create_buffer\n", false},
        // A block of 1.75 s asks the server for a longer wait than libiio's.
        {{"--max-timeout", "2500"}, {"-s", "600000", "--bufsize", "1048576"},
         "WARNING: Unable to set R/W timeout: Invalid argument (22)\n" +
             iio_failed("iio_context_set_timeout", "Invalid argument", 22),
         false},
        {{"--wide-samples"}, {}, "** sendiq: Unsupported buffer layout\n", false},
        {{"--fail-write", "out_voltage0_rf_port_select=EIO"}, {},
         iio_failed("rf_port_select", "Input/output error", 5), false},
        {{"--fail-write", "out_voltage_rf_bandwidth=EINVAL"}, {},
         iio_failed("rf_bandwidth", "Invalid argument", 22), false},
        {{"--fail-write", "out_voltage_sampling_frequency@1=EINVAL"}, {},
         iio_failed("out_voltage_sampling_frequency", "Invalid argument", 22), false},
        {{"--fail-write", "filter_fir_config=EINVAL"}, {"-s", "1e6"},
         iio_failed("filter_fir_config", "Invalid argument", 22), false},
        {{"--fail-write", "out_voltage_filter_fir_en@2=EIO"}, {"-s", "1e6"},
         iio_failed("out_voltage_filter_fir_en", "Input/output error", 5), false},
        {{"--fail-write", "out_altvoltage1_TX_LO_frequency=ERANGE"}, {},
         iio_failed("frequency", "Numerical result out of range", 34), false},
        {{"--fail-write", "out_voltage_sampling_frequency@2=EINVAL", "--fail-write",
          "in_voltage_filter_fir_en@2=EIO"},
         {"-s", "1e6"},
         fallback_lines + iio_failed("in_voltage_filter_fir_en", "Input/output error", 5), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        SimRun s = run_sim(c.sim_opts, c.args);
        EXPECT_EQ(s.r.status, 1);
        EXPECT_EQ(s.r.out, "");
        if (c.prefix) {
            EXPECT_EQ(s.r.err.compare(0, c.err.size(), c.err), 0) << s.r.err;
            EXPECT_EQ(split_lines(s.r.err).size(), 1u) << s.r.err;
        } else {
            EXPECT_EQ(s.r.err, c.err);
        }
        EXPECT_EQ(count_pushes(s.log, ""), 0u);
    }
    // A missing Q channel is found only after the oscillator is tuned.
    SimRun s = run_sim({"--omit-channel", "cf-ad9361-dds-core-lpc/voltage1/out"}, {});
    Lines full = plain_setup("2500000", "2500000", false);
    full.pop_back();
    EXPECT_EQ(s.log, full);
}

// On a listing without file names for the channels sendiq writes (libiio
// then takes each attribute's name for its file), an attribute that its
// channel lacks is refused there and the set-up ends: the receive side's
// port, bandwidth or oscillator, under the same short name, is never
// written instead.
TEST(SendiqSetup, AttributeMissingFromAListingWithoutFileNamesIsRefused)
{
    const Lines all = plain_setup("2500000", "2500000", false);
    struct Case {
        std::string omitted;   // DEV/CHAN/DIR/ATTR
        std::string attr;
        size_t writes_before;
    } cases[] = {
        {"ad9361-phy/voltage0/out/rf_port_select", "rf_port_select", 0},
        {"ad9361-phy/voltage0/out/rf_bandwidth", "rf_bandwidth", 1},
        {"ad9361-phy/altvoltage1/out/frequency", "frequency", 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.omitted);
        std::vector<std::string> opts = sim_bare_listing();
        opts.insert(opts.end(), {"--omit-attr", c.omitted});
        SimRun s = run_sim(opts, {});
        EXPECT_EQ(s.r.status, 1);
        EXPECT_EQ(s.r.err, iio_failed(c.attr, "No such file or directory", ENOENT));
        EXPECT_EQ(s.log, Lines(all.begin(), all.begin() + static_cast<long>(c.writes_before)));
    }
}

// Buffers of 256 samples, 1024 bytes.
const std::string block = "1024";
// 256 samples of two channels at 2 bytes each. The string above is the same number as the log
// prints it, and the two have to change together.
const size_t block_bytes = 1024;

TEST(SendiqLoop, PushesEveryInputByteAfterOneSilentBlock)
{
    struct Case {
        size_t input;
        size_t pushes;
    };
    // One silent block goes out first and a partly filled last block counts as a whole one, so the
    // number is 1 plus the input divided by 1024, rounded up: 3077 bytes fill 3 blocks and start a
    // fourth, which makes 5 pushes.
    const std::vector<Case> cases = {
        {0, 1},
        {block_bytes, 2},
        {block_bytes + block_bytes / 2, 3},
        {3 * block_bytes + 5, 5},   // ends in the middle of a sample
        {1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.input) + " bytes in");
        std::string in = pattern(c.input, static_cast<unsigned>(c.input));
        SimRun s = run_sim({}, {"--bufsize", "256", "-d"}, in);
        EXPECT_EQ(s.r.status, 0);
        // With -d there is one dot for each push and nothing else, not even a final newline.
        EXPECT_EQ(s.r.err, std::string(c.pushes, '.'));
        EXPECT_EQ(count_pushes(s.log, block), c.pushes);
        std::string expected = std::string(block_bytes, '\0') + in;
        // Growing the string to whole blocks fills up the last one with zeros. As perturb makes
        // fresh memory non-zero, zeros in the output must have been written by sendiq.
        expected.resize(c.pushes * block_bytes, '\0');
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing kilobytes of binary data;
        // the size is reported instead.
        EXPECT_TRUE(s.tx == expected) << "pushed " << s.tx.size() << " bytes";
    }
}

TEST(SendiqLoop, TrickledInputArrivesWholeAndInOrder)
{
    th::TempDir dir;
    th::Options o;
    o.env = {perturb};
    // th::Process is used in place of run_sim because the input has to be fed piece by piece while
    // sendiq is running.
    th::Process p(sim_argv(dir, {}, {"--bufsize", "64"}), o);
    // Blocks are 64 samples, 256 bytes. The 1283 bytes of input need 6 of them, which together
    // with the silent one makes the 7 expected below.
    std::string in = pattern(5 * 256 + 3, 7);
    for (size_t at = 0, k = 0; at < in.size(); k++) {
        // The pieces run through 1 to 7 bytes, so many end inside a 4-byte sample and none fills a
        // block. Should a short read be pushed as if it were a full block, padding would turn up
        // in the middle of the data. The minimum trims the last piece.
        size_t n = std::min<size_t>(1 + k % 7, in.size() - at);
        ASSERT_TRUE(p.write_stdin(in.substr(at, n)));
        at += n;
        usleep(300);
    }
    // Only the end of input makes sendiq pad and push the last, partial block and then exit.
    p.close_stdin();
    th::Result r = p.wait(60);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string expected = std::string(256, '\0') + in;
    expected.resize(7 * 256, '\0');
    std::string tx = th::read_file(dir / "tx");
    EXPECT_TRUE(tx == expected) << "pushed " << tx.size() << " bytes";
}

TEST(SendiqLoop, UnreadableInputEndsWithReadError)
{
    th::TempDir dir;
    // A directory can be opened for reading, but read() on it fails with EISDIR, which tells an
    // error apart from an ordinary end of input. -v is given so that the shutdown message would
    // appear if that path were taken.
    SimRun s = run_sim({}, {"--bufsize", "256", "-v"}, "", dir.path);
    EXPECT_EQ(s.r.status, 1);
    std::string err = s.r.err;
    const std::string last = "read: Is a directory\n";
    // Without this check the subtraction below would wrap around for a shorter text, and substr
    // would throw.
    ASSERT_GE(err.size(), last.size());
    EXPECT_EQ(err.substr(err.size() - last.size()), last);
    EXPECT_EQ(err.find("Shutting down"), std::string::npos);
    // The silent block goes out before standard input is first read, so it is pushed even though
    // the read fails.
    EXPECT_EQ(count_pushes(s.log, block), 1u);
}


std::string shell_quote(const std::string &word)
{
    // Inside single quotes the shell leaves everything as it is except the quote itself. That one
    // is written by closing, adding an escaped quote and opening again: it's becomes 'it'\''s'. An
    // empty word becomes '' and so remains an argument.
    std::string q = "'";
    for (char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string shell_command(const std::vector<std::string> &argv)
{
    std::string s;
    // Each word is quoted by itself and only the spaces between them are left bare, so the shell
    // splits the line back into the same words.
    for (const std::string &w : argv)
        s += (s.empty() ? "" : " ") + shell_quote(w);
    return s;
}

TEST(SendiqChain, TransmitsWhatGrabiqCaptured)
{
    if (access(th::bin("grabiq").c_str(), X_OK) != 0)
        GTEST_SKIP() << "grabiq is not built";
    th::TempDir dir;
    // Ten blocks and a quarter of 1000 samples, so the tail is padded too.
    const size_t captured = 41000, block4 = 4000;
    // Both programs run under one emulator and so share its context. head ends the endless capture
    // after a fixed number of bytes, and tee keeps a copy of exactly what sendiq is given.
    std::string pipeline = shell_command(th::cmd("grabiq", {"--bufsize", "1000"})) +
                           " | head -c " + std::to_string(captured) + " | tee " +
                           shell_quote(dir / "cap") + " | " +
                           shell_command(th::cmd("sendiq", {"--bufsize", "1000"}));
    std::vector<std::string> argv = {th::bin("ad9361-sim"), "--log", dir / "log", "--tx-file",
                                     dir / "tx", "--", "sh", "-c", pipeline};
    th::Options o;
    o.env = {perturb};
    o.timeout = 60;
    th::Result r = th::run(argv, o);
    // The shell reports the status of the last command in a pipeline, which is sendiq's. How
    // grabiq ends once head has closed the pipe plays no part.
    EXPECT_EQ(r.status, 0) << r.err;
    std::string cap = th::read_file(dir / "cap");
    // If the capture were short, the comparison below would say nothing about sendiq, so the test
    // stops here.
    ASSERT_EQ(cap.size(), captured);
    std::string expected = std::string(block4, '\0') + cap;
    expected.resize(12 * block4, '\0');
    std::string tx = th::read_file(dir / "tx");
    EXPECT_TRUE(tx == expected) << "pushed " << tx.size() << " bytes";
}

}  // namespace
