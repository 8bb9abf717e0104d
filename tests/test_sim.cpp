// ad9361-sim against the real libiio clients (iio_info, iio_attr,
// iio_readdev, iio_writedev), its fault options, and its command mode.
#include "harness.h"
#include "sim_data.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>

namespace {

// Builds the emulator's command line. "--" keeps options of the command, such as iio_readdev's
// "-b", from being taken as the emulator's own.
std::vector<std::string> sim(const std::vector<std::string> &opts,
                             const std::vector<std::string> &command)
{
    std::vector<std::string> argv = {th::bin("ad9361-sim")};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

th::Result run_sim(const std::vector<std::string> &opts, const std::vector<std::string> &command,
                   const std::string &input = "")
{
    th::Options o;
    o.input = input;
    o.timeout = 30;
    return th::run(sim(opts, command), o);
}



// Splits text at newlines without an empty entry for the final one, so a log can be compared with
// a list of expected lines.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        v.push_back(l);
    return v;
}

// Stands for a run of equal log lines, one for each refill or push.
std::vector<std::string> repeat(const std::string &line, int n)
{
    return std::vector<std::string>(static_cast<size_t>(n), line);
}

// Joins two lists, taking the first by value so that calls can be nested: opening line, repeated
// lines, closing line.
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

// The whole listing is compared with the real iiod's in test_sim_listing;
// here the parts that the bridges and these tests rely on.
TEST(SimClients, InfoListsTheThreeDevicesSilently)
{
    th::Result r = run_sim({}, {"iio_info"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Most pieces include their tabs, and some run over several lines. They thus check how deep an
    // entry is nested and what it stands under, not just that the words occur somewhere. Adjacent
    // literals without a comma form a single piece.
    for (const char *want : {
             "IIO context has 3 devices:",
             "\tiio:device0: ad9361-phy\n\t\t9 channels found:\n",
             "\t\t\tvoltage0:  (input)\n\t\t\t8 channel-specific attributes found:\n"
             "\t\t\t\tattr  0: filter_fir_en value: 0\n",
             "\t\t\t\tattr  5: rf_port_select value: A_BALANCED\n",
             "\t\t\t\tattr  7: sampling_frequency value: 30719999\n",
             "\t\t\tvoltage0:  (output)\n\t\t\t6 channel-specific attributes found:\n",
             "\t\t\t\tattr  3: rf_port_select value: A\n",
             "\t\t\taltvoltage0: RX_LO (output)\n\t\t\t5 channel-specific attributes found:\n",
             "\t\t\t\tattr  3: frequency value: 2400000000\n",
             "\t\t\taltvoltage1: TX_LO (output)\n",
             "\t\t5 device-specific attributes found:\n",
             "attr  2: filter_fir_config value: FIR Rx: 0,0 Tx: 0,0\n",
             "\tiio:device1: cf-ad9361-dds-core-lpc (buffer capable)\n\t\t5 channels found:\n"
             "\t\t\tvoltage0:  (output, index: 0, format: le:S16/16>>0)\n",
             "\t\t\tvoltage3:  (output, index: 3, format: le:S16/16>>0)\n",
             "\tiio:device2: cf-ad9361-lpc (buffer capable)\n\t\t4 channels found:\n"
             "\t\t\tvoltage0:  (input, index: 0, format: le:S12/16>>0)\n",
             "\t\t\tvoltage3:  (input, index: 3, format: le:S12/16>>0)\n",
             "No trigger on this device"})
        EXPECT_TRUE(contains(r.out, want)) << want << "\n--- in:\n" << r.out;
}

TEST(SimClients, WritesNameTheirFileAndReadBackThroughEveryAttributeOfIt)
{
    th::TempDir d;
    // The commands are joined by &&, so status 0 means that all of them succeeded. Each iio_attr
    // is a process with a connection of its own, and the later reads show that the values are kept
    // in the emulator and not in the client.
    th::Result r = run_sim(
        {"--log", d / "log"},
        {"sh", "-c",
         "iio_attr -c ad9361-phy -i voltage0 rf_port_select 'B BAL\\1' && "
         "iio_attr -c ad9361-phy -o altvoltage0 frequency 2448999936 && "
         "iio_attr -c ad9361-phy -i voltage0 filter_fir_en 1 && "
         "iio_attr -d ad9361-phy ensm_mode tdd && "
         "iio_attr -c ad9361-phy -i voltage0 rf_port_select && "
         "iio_attr -c ad9361-phy -o voltage0 rf_port_select && "
         "iio_attr -c ad9361-phy -o altvoltage0 frequency && "
         "iio_attr -c ad9361-phy -i voltage2 filter_fir_en && "
         "iio_attr -c ad9361-phy -o voltage0 filter_fir_en && "
         "iio_attr -d ad9361-phy ensm_mode"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Each write echoes the value read back, then the reads follow, on later
    // connections. The output channel's port is a file of its own; the input
    // FIR switch is one file for every input voltage channel.
    EXPECT_EQ(r.out, "B BAL\\1\n2448999936\n1\ntdd\nB BAL\\1\nA\n2448999936\n1\n0\ntdd\n");
    // The shell's single quotes pass the backslash on as it is, and the log doubles it, so that it
    // cannot be confused with the start of an escape such as \x00. The reads leave no lines in the
    // log.
    EXPECT_EQ(th::read_file(d / "log"),
              "write ad9361-phy in_voltage0_rf_port_select B BAL\\\\1\\x00\n"
              "write ad9361-phy out_altvoltage0_RX_LO_frequency 2448999936\\x00\n"
              "write ad9361-phy in_voltage_filter_fir_en 1\\x00\n"
              "write ad9361-phy ensm_mode tdd\\x00\n");
}

TEST(SimClients, ReaddevGetsTheDocumentedSamples)
{
    struct Case {
        std::vector<std::string> chans;
        std::vector<uint32_t> indexes;
        std::string mask;
    };
    // The mask has bit n set for voltage n: channels 1 and 3 give 2 + 8, which is 0000000a. The
    // second case names its channels in reverse, yet the samples are expected in order of index,
    // since the order on the command line does not affect the buffer's layout.
    for (const Case &c : std::vector<Case>{{{"voltage0", "voltage1"}, {0, 1}, "00000003"},
                                           {{"voltage3", "voltage1"}, {1, 3}, "0000000a"},
                                           {{"voltage2"}, {2}, "00000004"}}) {
        th::TempDir d;
        std::vector<std::string> cmd = {"iio_readdev", "-b", "256", "-s", "4096", "cf-ad9361-lpc"};
        cmd.insert(cmd.end(), c.chans.begin(), c.chans.end());
        th::Result r = run_sim({"--log", d / "log"}, cmd);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out == sim_samples(c.indexes, 0, 4096)) << "mask " << c.mask;
        // Each channel takes 2 bytes a sample, so a refill of 256 samples is 1024 bytes for two
        // channels and 512 for one.
        std::string refill = "refill cf-ad9361-lpc " + std::to_string(256 * 2 * c.indexes.size());
        // 4096 samples in buffers of 256 make exactly 16 refills. The log is compared whole, so a
        // refill too many would show as well.
        EXPECT_EQ(lines(th::read_file(d / "log")),
                  cat(cat({"open cf-ad9361-lpc 256 " + c.mask}, repeat(refill, 16)),
                      {"close cf-ad9361-lpc"}));
    }
}

TEST(SimClients, WritedevBytesAreAppendedToTheTxFile)
{
    th::TempDir d;
    // Starting with a file that already has contents shows that the emulator adds to it and does
    // not truncate it.
    th::write_file(d / "tx", "kept");
    std::string in;
    for (int i = 0; i < 8192; i++)
        in += static_cast<char>((i * 7 + i / 256) & 0xff);
    th::Result r = run_sim({"--log", d / "log", "--tx-file", d / "tx"},
                           {"iio_writedev", "-b", "512", "cf-ad9361-dds-core-lpc", "voltage0",
                            "voltage1"},
                           in);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(th::read_file(d / "tx") == "kept" + in);
    // 512 samples of two 2-byte channels are 2048 bytes, so the 8192 bytes of input fill 4 buffers
    // with nothing left over.
    EXPECT_EQ(lines(th::read_file(d / "log")),
              cat(cat({"open cf-ad9361-dds-core-lpc 512 00000003"},
                      repeat("push cf-ad9361-dds-core-lpc 2048", 4)),
                  {"close cf-ad9361-dds-core-lpc"}));
}

TEST(SimFaults, FailWriteRefusesEveryOrTheNthWriteOfAFile)
{
    // Writes are counted per device and file: the receive core's rate file
    // is not the phy's, while the phy's is one for all its input channels.
    th::TempDir d;
    // The second write of the phy's input rate is the one with 1001: it goes through voltage1 but
    // to the same file as 1000 did, and the 7 for the other device is not counted. The rule has
    // then been used up and 1002 passes. The port rule has no "@" and gives its errno as a number;
    // voltage1's port is a different file, so B is accepted there. The shell function w prints the
    // status after each command's output.
    th::Result r = run_sim(
        {"--log", d / "log", "--fail-write", "in_voltage_sampling_frequency@2=EBUSY",
         "--fail-write", "out_voltage0_rf_port_select=5"},
        {"sh", "-c",
         "w() { iio_attr -c \"$@\"; echo $?; }; "
         "w ad9361-phy -i voltage0 sampling_frequency 1000; "
         "w cf-ad9361-lpc -i voltage0 sampling_frequency 7; "
         "w ad9361-phy -i voltage1 sampling_frequency 1001; "
         "w ad9361-phy -i voltage2 sampling_frequency 1002; "
         "w ad9361-phy -o voltage0 rf_port_select B; "
         "w ad9361-phy -o voltage1 rf_port_select B"});
    EXPECT_EQ(r.status, 0);
    // iio_attr reports a refused write on stdout.
    EXPECT_EQ(r.out,
              "1000\n0\n7\n0\n"
              "error Device or resource busy (16) while writing 'sampling_frequency' with '1001'\n1\n"
              "1002\n0\n"
              "error Input/output error (5) while writing 'rf_port_select' with 'B'\n1\n"
              "B\n0\n");
    EXPECT_EQ(r.err, "");
    // Refused writes are logged in their place among the others, with the errno at the end. This
    // is how a test can see which attempt failed and what followed it.
    EXPECT_EQ(th::read_file(d / "log"),
              "write ad9361-phy in_voltage_sampling_frequency 1000\\x00\n"
              "write cf-ad9361-lpc in_voltage_sampling_frequency 7\\x00\n"
              "refused ad9361-phy in_voltage_sampling_frequency 1001\\x00 16\n"
              "write ad9361-phy in_voltage_sampling_frequency 1002\\x00\n"
              "refused ad9361-phy out_voltage0_rf_port_select B\\x00 5\n"
              "write ad9361-phy out_voltage1_rf_port_select B\\x00\n");

    // An attribute's name is not a file: such a rule would never refuse.
    r = th::run({th::bin("ad9361-sim"), "--fail-write", "rf_port_select=EIO", "--", "true"});
    // 125 is the status for errors of the emulator itself, before any command is run: "true" would
    // have given 0.
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.err, "ad9361-sim: no file 'rf_port_select' to refuse writes of\n");
}

TEST(SimFaults, OmittedDevicesAndChannelsAreNotInTheContext)
{
    // The channel is given as device/channel/direction. The direction is needed because an input
    // and an output channel can share one name, as voltage0 does on the phy.
    th::Result r = run_sim({"--omit-device", "cf-ad9361-dds-core-lpc", "--omit-channel",
                            "cf-ad9361-lpc/voltage1/in", "--omit-channel",
                            "ad9361-phy/altvoltage1/out"},
                           {"iio_info"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "IIO context has 2 devices:"));
    EXPECT_FALSE(contains(r.out, "cf-ad9361-dds-core-lpc"));
    EXPECT_FALSE(contains(r.out, "TX_LO"));
    // The others keep their ids.
    EXPECT_TRUE(contains(r.out, "\tiio:device2: cf-ad9361-lpc (buffer capable)\n"
                                "\t\t3 channels found:\n"
                                "\t\t\tvoltage0:  (input, index: 0, format: le:S12/16>>0)\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\t\t\tvoltage2:  (input, index: 2, format: le:S12/16>>0)\n"));
    EXPECT_FALSE(contains(r.out, "voltage1:  (input, index: 1"));

    // A context without devices is still a valid one: iio_info connects and succeeds. The
    // emptiness is for the client to notice.
    r = run_sim({"--no-devices"}, {"iio_info"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "IIO context has 0 devices:")) << r.out;
}

TEST(SimFaults, WideSamplesTakeEightBytesForTwoChannels)
{
    th::Result r = run_sim({"--wide-samples"},
                           {"iio_readdev", "-b", "64", "-s", "256", "cf-ad9361-lpc", "voltage0",
                            "voltage1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The last argument is the storage size of one value in bytes. Two channels of 4 bytes make
    // the 8 in the test's name.
    EXPECT_TRUE(r.out == sim_samples({0, 1}, 0, 256, 4));
    r = run_sim({"--wide-samples"}, {"iio_info"});
    // The output device is widened too. Its values still have 16 bits, but each now takes up 32,
    // which is the layout that sendiq is expected to refuse.
    EXPECT_TRUE(contains(r.out, "voltage1:  (output, index: 1, format: le:S16/32>>0)"));
}

TEST(SimFaults, DropAfterClosesTheBufferConnection)
{
    th::TempDir d;
    th::Result r = run_sim({"--drop-after", "2", "--log", d / "log"},
                           {"iio_readdev", "-b", "16", "-s", "100", "cf-ad9361-lpc", "voltage0",
                            "voltage1"});
    // Two refills of 16 samples arrive out of the 100 samples asked for. What was delivered before
    // the drop must still reach the client's output.
    EXPECT_TRUE(r.out == sim_samples({0, 1}, 0, 32));
    EXPECT_TRUE(contains(r.err, "Unable to refill buffer: Broken pipe (32)")) << r.err;
    // 16 samples of two channels are 64 bytes. The drop is logged before the close, so a cut
    // connection can be told from one that the client ended itself.
    EXPECT_EQ(lines(th::read_file(d / "log")),
              std::vector<std::string>({"open cf-ad9361-lpc 16 00000003",
                                        "refill cf-ad9361-lpc 64", "refill cf-ad9361-lpc 64",
                                        "drop cf-ad9361-lpc", "close cf-ad9361-lpc"}));

    // This run uses the same log path as the one before. The comparison below lists the new run's
    // lines alone, so the log is expected to start afresh each time, unlike the TX file.
    r = run_sim({"--drop-after", "1", "--log", d / "log", "--tx-file", d / "tx"},
                {"iio_writedev", "-b", "16", "cf-ad9361-dds-core-lpc", "voltage0", "voltage1"},
                std::string(256, 'x'));
    EXPECT_TRUE(contains(r.err, "Unable to push buffer: Broken pipe (32)")) << r.err;
    // The input would fill four buffers of 64 bytes, but only the one pushed before the drop may
    // be in the file.
    EXPECT_EQ(th::read_file(d / "tx"), std::string(64, 'x'));
    EXPECT_EQ(lines(th::read_file(d / "log")),
              std::vector<std::string>({"open cf-ad9361-dds-core-lpc 16 00000003",
                                        "push cf-ad9361-dds-core-lpc 64",
                                        "drop cf-ad9361-dds-core-lpc",
                                        "close cf-ad9361-dds-core-lpc"}));
}

TEST(SimCommand, PassesStatusStreamsAndEnvironment)
{
    th::Result r = run_sim({}, {"sh", "-c", "echo \"$IIOD_REMOTE\"; cat; echo err >&2; exit 7"},
                           "in\n");
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.err, "err\n");
    ASSERT_EQ(r.out.compare(0, 13, "ip:127.0.0.1:"), 0) << r.out;
    // The port differs from run to run, so the comparison starts at the newline after it. What
    // follows is the input as passed through by cat.
    EXPECT_EQ(r.out.substr(r.out.find('\n')), "\nin\n");

    r = run_sim({}, {"sh", "-c", "kill -TERM $$"});
    // A command killed by a signal is reported the way a shell does it: 128 plus the signal's
    // number, here 143.
    EXPECT_EQ(r.status, 128 + SIGTERM);

    // The command starts with default SIGPIPE and nothing blocked, though
    // the emulator ignores the one and blocks others for itself.
    r = run_sim({}, {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
    std::istringstream in(r.out);
    std::string name;
    // Both start with all bits set, so if grep prints nothing they keep that value and the checks
    // below fail instead of passing by accident.
    unsigned long long blk = ~0ull, ign = ~0ull;
    in >> name >> std::hex >> blk >> name >> ign;
    EXPECT_EQ(blk, 0u) << r.out;
    // Signal n has bit n - 1 in these masks, which for SIGPIPE, number 13, is 0x1000. The other
    // bits are left unjudged.
    EXPECT_EQ(ign & (1ull << (SIGPIPE - 1)), 0u) << r.out;

    r = run_sim({}, {"no-such-command-here"});
    // As in a shell, 127 means that the command was not found, which sets it apart from the
    // emulator's own 125.
    EXPECT_EQ(r.status, 127);
    EXPECT_TRUE(contains(r.err, "no-such-command-here")) << r.err;
}

TEST(SimCommand, ExitsPromptlyThoughAConnectionStaysOpen)
{
    th::TempDir d;
    th::Process p(sim({}, {"sh", "-c", "echo \"$IIOD_REMOTE\" >" + d / "uri" + "; sleep 1"}));
    double deadline = th::now() + th::seconds(10);
    // The shell creates the file before echo has written to it, so the loop waits for the newline
    // and not just for the file. The deadline keeps it from waiting forever.
    while (th::read_file(d / "uri").find('\n') == std::string::npos && th::now() < deadline)
        usleep(10000);
    std::string uri = th::read_file(d / "uri");
    ASSERT_FALSE(uri.empty());
    // The port is what follows the last colon; stoi stops at the newline behind it.
    int fd = th::connect_local(std::stoi(uri.substr(uri.rfind(':') + 1)));
    ASSERT_GE(fd, 0);
    // The command's sleep of one second is partly over by now, so the limit of 3 leaves room for
    // the rest of it, but not for an emulator that waits until the open connection is closed.
    double t0 = th::now();
    th::Result r = p.wait(th::seconds(10));
    // The connection must be closed only after the wait, or the test would no longer show that an
    // open one does not hold up the exit.
    close(fd);
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(th::now() - t0, th::seconds(3));
}

TEST(SimCommand, CommandDoesNotOutliveTheEmulator)
{
    // SIGTERM can be handled by the emulator but SIGKILL cannot, so in the second round the
    // command has to end without any help from it.
    for (int sig : {SIGTERM, SIGKILL}) {
        th::TempDir d;
        // exec replaces the shell by sleep under the same process id, so the number written to the
        // file is that of the process that must disappear.
        th::Process p(sim({}, {"sh", "-c", "echo $$ >" + d / "pid" + "; exec sleep 60"}));
        double deadline = th::now() + th::seconds(10);
        while (th::read_file(d / "pid").find('\n') == std::string::npos && th::now() < deadline)
            usleep(10000);
        pid_t child = std::stoi(th::read_file(d / "pid"));
        kill(p.pid(), sig);   // the emulator alone, not its group
        th::Result r = p.wait(th::seconds(10));
        if (sig == SIGTERM) {
            EXPECT_EQ(r.status, 128 + SIGTERM);
        }
        // Gone, or a zombie waiting for whoever inherited it.
        bool gone = false;
        while (!gone && th::now() < deadline + th::seconds(10)) {
            // The state letter follows the program's name, which stands in parentheses and may
            // itself contain some. The last closing one is therefore the right place to look. An
            // empty text means that the process has no entry any more.
            std::string stat = th::read_file("/proc/" + std::to_string(child) + "/stat");
            size_t paren = stat.rfind(')');
            gone = stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0);
            usleep(10000);
        }
        EXPECT_TRUE(gone) << "signal " << sig;
    }
}

TEST(SimCommand, WithoutCommandPrintsThePortAndServesUntilTerminated)
{
    int port = th::free_port();
    th::Process p({th::bin("ad9361-sim"), "--port", std::to_string(port)});
    // The line with the port is also the sign that the emulator is ready, so the client must not
    // be started before it has been seen.
    ASSERT_TRUE(p.wait_out("\n", th::seconds(10)));
    EXPECT_EQ(p.out(), std::to_string(port) + "\n");
    th::Result info = th::run({"iio_info", "-u", "ip:127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(info.status, 0);
    EXPECT_TRUE(contains(info.out, "IIO context has 3 devices:"));
    p.kill_group(SIGTERM);
    th::Result r = p.wait(th::seconds(10));
    // Without a command, SIGTERM is the normal way to end, hence 0. With a command running, the
    // same signal gave 128 + SIGTERM in the test above.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    // An unknown option is an error of the emulator itself, so it gives 125 again, this time with
    // the usage on stderr.
    r = th::run({th::bin("ad9361-sim"), "--bogus"});
    EXPECT_EQ(r.status, 125);
    EXPECT_TRUE(contains(r.err, "Usage: ad9361-sim")) << r.err;
}

}  // namespace
