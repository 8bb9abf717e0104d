// sendiq's command line and rate limits, where no device is ever reached:
// libiio is pointed at a port where nothing listens, so any attempt to
// connect would show as "iio_create_default_context" instead.
#include "harness.h"

#include <gtest/gtest.h>

namespace {

// The help after its first line. The tests compare it byte for byte, so a change to an option or
// to the column spacing in sendiq's help has to be made here too.
const std::string usage_body =
    "Read int16 I/Q from stdin, transmit via libiio device.\n"
    "\nOptions:\n"
    "  --nbufs INT          Number of buffers\n"
    "  --bufsize INT        Buffer size (samples)\n"
    "  -s FLOAT             Sampling rate (Hz)\n"
    "  --bw FLOAT           Filter bandwidth (Hz)\n"
    "  -f FLOAT             RF center frequency (Hz)\n"
    "  -v                   Verbose at startup and exit\n"
    "  -d                   Verbose while running\n"
    "  --version            Display version and exit\n";

// The first line holds the path that th::bin gives for sendiq, so it is put together at run time
// instead of being part of usage_body.
std::string usage_text() { return "Usage: " + th::bin("sendiq") + " [options]  < IQ\n" + usage_body; }

th::Result run_offline(const std::vector<std::string> &args)
{
    th::Options o;
    // The port is asked for anew on each call, and the variable is what steers libiio's default
    // context to it.
    o.env = {"IIOD_REMOTE=ip:127.0.0.1:" + std::to_string(th::free_port())};
    o.timeout = 20;
    return th::run(th::cmd("sendiq", args), o);
}

TEST(SendiqCommandLine, HelpAndVersionAnswerWithoutDevice)
{
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The word that answers also ends the parsing: "--bogus" after "-h" draws no error, and
    // "--version -h" prints the version alone.
    const std::vector<Case> cases = {
        {{"-h"}, usage_text()},
        {{"-h", "--bogus"}, usage_text()},
        {{"-s", "1", "-h"}, usage_text()},   // the rate is never judged
        {{"--version"}, "quarnel-1.2.0-17-g2456139\n"},
        {{"--version", "-h"}, "quarnel-1.2.0-17-g2456139\n"},
    };
    for (const Case &c : cases) {
        th::Result r = run_offline(c.args);
        SCOPED_TRACE(c.args[0] + " ...");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST(SendiqCommandLine, RejectedWordsGiveUsageOnStderr)
{
    struct Case {
        std::vector<std::string> args;
        std::string word;
    };
    // Words are taken from left to right and the first that does not fit is named, so "--bogus -h"
    // is an error while "-h --bogus" is not. "--bufsize=4096" and "-vd" are refused as whole
    // words: values and switches cannot be joined.
    const std::vector<Case> cases = {
        {{"--nbufs"}, "--nbufs"},   // a value option as the last word
        {{"--bufsize"}, "--bufsize"},
        {{"-s"}, "-s"},
        {{"-v", "--bw"}, "--bw"},
        {{"-f"}, "-f"},
        {{"--pmp"}, "--pmp"},
        {{"-F", "1e9"}, "-F"},
        {{""}, ""},
        {{"--bufsize=4096"}, "--bufsize=4096"},
        {{"-vd"}, "-vd"},
        {{"--bogus", "-h"}, "--bogus"},
        {{"-s", "3e6", "tx"}, "tx"},
    };
    for (const Case &c : cases) {
        th::Result r = run_offline(c.args);
        SCOPED_TRACE("word '" + c.word + "'");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usage_text() + "Error while processing '" + c.word + "'\n");
    }
}

TEST(SendiqRateLimits, RefuseBeforeAnyConnection)
{
    const std::string high = "** sendiq: Requested sample rate is too high\n";
    const std::string low =
        "** sendiq: Requested sample rate needs FPGA interpolation (not implemented)\n";
    const std::string fir_line = "Using AD936x FIR interpolator x4\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The lowest whole rate that passes is 520833, so 520832.9 is still too low. With -v the FIR
    // line comes before the low refusal, but the high refusal comes before any verbose line. Text
    // that is no number ends up like "0".
    const std::vector<Case> cases = {
        {{"-s", "61440004"}, high},   // the float above 61440000
        {{"-v", "-s", "1e30"}, high},
        {{"-s", "520832"}, low},
        {{"-s", "520832.9"}, low},
        {{"-v", "-s", "520832"}, fir_line + low},
        {{"-s", "0"}, low},
        {{"-v", "-s", "-3e6"}, fir_line + low},
        {{"-s", "abc"}, low},
    };
    for (const Case &c : cases) {
        th::Result r = run_offline(c.args);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(SendiqRateLimits, NoContextIsAFailure)
{
    // Floats are 4 apart in this range, so 61440001 rounds down to the highest rate allowed.
    // Getting as far as the context error is what shows that the rate passed.
    th::Result r = run_offline({"-s", "61440001"});   // stored as 61440000: accepted
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "** sendiq: iio_create_default_context\n");
}

}  // namespace
