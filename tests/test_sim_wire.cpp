// ad9361-sim on the wire: requests over a raw socket, checks libiio's tools
// cannot show (buffer checks, zero-byte refills, kernel buffer counts), and
// input that is not the protocol.
#include "harness.h"
#include "sim_server.h"
#include "sim_data.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <memory>

namespace {

// One client connection, closed at the end of the scope.
struct Client {
    explicit Client(const Sim &s) : fd(th::connect_local(s.port)) {}
    ~Client()
    {
        if (fd >= 0)
            close(fd);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool send(const std::string &bytes) { return th::send_all(fd, bytes); }
    // One reply line, its "\n" included; shorter at the deadline or end of file.
    std::string line()
    {
        std::string l;
        double deadline = th::now() + th::seconds(5);
        while (l.empty() || l.back() != '\n') {
            std::string c = th::recv_n(fd, 1, deadline - th::now());
            if (c.empty())
                break;
            l += c;
        }
        return l;
    }
    std::string ask(const std::string &request)
    {
        send(request);
        return line();
    }
    std::string bytes(size_t n) { return th::recv_n(fd, n, th::seconds(5)); }
    // True when the emulator has closed this connection.
    bool closed() { return th::recv_all(fd, th::seconds(5)).empty(); }
    int fd;
};


TEST(SimWire, RequestsAndErrorsKeepTheConnectionInStep)
{
    Sim sim;
    Client c(sim);
    ASSERT_GE(c.fd, 0);
    std::string n = c.ask("PRINT\r\n");
    std::string xml = c.bytes(std::stoul(n) + 1);
    EXPECT_EQ(xml.compare(0, 5, "<?xml"), 0);
    EXPECT_NE(xml.find("<!DOCTYPE context ["), std::string::npos);
    EXPECT_EQ(xml.substr(xml.size() - 11), "</context>\n");

    // An empty line gets no reply, so the next line answers TIMEOUT.
    EXPECT_EQ(c.ask("\r\nTIMEOUT 2500\r\n"), "0\n");
    EXPECT_EQ(c.ask("BOGUS 1 2\r\n"), "-22\n");
    EXPECT_EQ(c.ask("read iio:device0 input voltage1 filter_fir_en\r\n"), "2\n");
    EXPECT_EQ(c.bytes(3), std::string("0\0\n", 3));
    // The FIR switch is a channel attribute, as the real listing has it.
    EXPECT_EQ(c.ask("READ iio:device0 in_voltage_filter_fir_en\r\n"), "-2\n");
    EXPECT_EQ(c.ask("READ iio:device9 frequency\r\n"), "-19\n");
    EXPECT_EQ(c.ask("READ ad9361-phy OUTPUT altvoltage7 frequency\r\n"), "-2\n");
    EXPECT_EQ(c.ask("READ iio:device0 DEBUG direct_reg_access\r\n"), "-2\n");
    // A refused write still takes its payload.
    EXPECT_EQ(c.ask("WRITE iio:device0 nosuch 5\r\nABCDETIMEOUT 1\r\n"), "-2\n");
    EXPECT_EQ(c.line(), "0\n");
    // Lines and payloads may come in any pieces.
    for (const char *piece : {"WRITE iio:device0 INP", "UT voltage0 rf_bandwidth 8\r", "\n200",
                              "0000"})
        ASSERT_TRUE(c.send(piece));
    EXPECT_EQ(c.ask(std::string("\0", 1)), "8\n");
    // One file for both channels' bandwidth.
    EXPECT_EQ(c.ask("READ iio:device0 INPUT voltage1 rf_bandwidth\r\n"), "8\n");
    EXPECT_EQ(c.bytes(9), std::string("2000000\0\n", 9));
    EXPECT_EQ(c.ask("GETTRIG iio:device1\r\n"), "-2\n");
    EXPECT_EQ(c.ask("READBUF iio:device1 16\r\n"), "-9\n");
    EXPECT_EQ(c.ask("CLOSE iio:device1\r\n"), "-9\n");
    c.send("\r\nEXIT\r\n");
    EXPECT_TRUE(c.closed());
}

TEST(SimWire, BufferRequestsAreCheckedAndRefillsExact)
{
    th::TempDir d;
    Sim sim({"--eof-after", "2", "--log", d / "log", "--tx-file", d / "tx"});
    Client c(sim), other(sim), tx(sim);
    EXPECT_EQ(c.ask("SET iio:device2 BUFFERS_COUNT 4\r\n"), "0\n");
    EXPECT_EQ(c.ask("SET iio:device2 BUFFERS_COUNT 0\r\n"), "-22\n");
    EXPECT_EQ(c.ask("OPEN iio:device2 0 00000003\r\n"), "-22\n");     // as a driver does
    EXPECT_EQ(c.ask("OPEN iio:device2 8 0000003\r\n"), "-22\n");      // one word is 8 digits
    EXPECT_EQ(c.ask("OPEN iio:device2 8 00000010\r\n"), "-22\n");     // there is no channel 4
    EXPECT_EQ(c.ask("OPEN iio:device1 8 00000010\r\n"), "-22\n");     // a tone, not streaming
    EXPECT_EQ(c.ask("OPEN iio:device0 8 00000001\r\n"), "-22\n");     // not a streaming channel
    EXPECT_EQ(c.ask("OPEN iio:device2 99999999999 00000003\r\n"), "-22\n");
    EXPECT_EQ(c.ask("OPEN iio:device2 8 00000005\r\n"), "0\n");
    EXPECT_EQ(other.ask("OPEN iio:device2 8 00000003\r\n"), "-16\n");
    EXPECT_EQ(other.ask("SET iio:device2 BUFFERS_COUNT 2\r\n"), "-16\n");

    EXPECT_EQ(c.ask("READBUF iio:device2 33\r\n"), "-22\n");   // more than the buffer
    EXPECT_EQ(c.ask("READBUF iio:device2 6\r\n"), "-22\n");    // not whole samples
    EXPECT_EQ(c.ask("READBUF iio:device1 16\r\n"), "-9\n");    // not this connection's
    EXPECT_EQ(c.ask("WRITEBUF iio:device2 16\r\n"), "-22\n");  // a receive buffer
    EXPECT_EQ(c.ask("READBUF iio:device2 16\r\n"), "16\n");
    EXPECT_EQ(c.line(), "00000005\n");
    EXPECT_TRUE(c.bytes(16) == sim_samples({0, 2}, 0, 4));
    EXPECT_EQ(c.ask("READBUF iio:device2 32\r\n"), "32\n");
    EXPECT_EQ(c.line(), "00000005\n");
    EXPECT_TRUE(c.bytes(32) == sim_samples({0, 2}, 4, 8));
    EXPECT_EQ(c.ask("READBUF iio:device2 32\r\n"), "0\n");
    EXPECT_EQ(c.ask("READBUF iio:device2 32\r\n"), "0\n");
    EXPECT_EQ(c.ask("CLOSE iio:device2\r\n"), "0\n");
    EXPECT_EQ(other.ask("OPEN iio:device2 8 00000003\r\n"), "0\n");

    EXPECT_EQ(tx.ask("OPEN cf-ad9361-dds-core-lpc 4 00000003 CYCLIC\r\n"), "0\n");
    EXPECT_EQ(tx.ask("WRITEBUF iio:device1 17\r\n"), "-22\n");
    EXPECT_EQ(tx.ask("WRITEBUF iio:device1 16\r\n"), "0\n");
    EXPECT_EQ(tx.ask("0123456789abcdef"), "16\n");
    EXPECT_EQ(th::read_file(d / "tx"), "0123456789abcdef");
    tx.send("\r\nEXIT\r\n");
    EXPECT_TRUE(tx.closed());
    // The other connection's end is its buffer's close.
    close(other.fd);
    other.fd = -1;
    double deadline = th::now() + th::seconds(5);
    std::string want =
        "kbuf cf-ad9361-lpc 4\n"
        "open-refused cf-ad9361-lpc 0 00000003 22\n"
        "open-refused cf-ad9361-lpc 8 0000003 22\n"
        "open-refused cf-ad9361-lpc 8 00000010 22\n"
        "open-refused cf-ad9361-dds-core-lpc 8 00000010 22\n"
        "open-refused ad9361-phy 8 00000001 22\n"
        "open-refused cf-ad9361-lpc 99999999999 00000003 22\n"
        "open cf-ad9361-lpc 8 00000005\n"
        "open-refused cf-ad9361-lpc 8 00000003 16\n"
        "kbuf-refused cf-ad9361-lpc 2 16\n"
        "refill cf-ad9361-lpc 16\n"
        "refill cf-ad9361-lpc 32\n"
        "refill cf-ad9361-lpc 0\n"
        "refill cf-ad9361-lpc 0\n"
        "close cf-ad9361-lpc\n"
        "open cf-ad9361-lpc 8 00000003\n"
        "open cf-ad9361-dds-core-lpc 4 00000003\n"
        "push cf-ad9361-dds-core-lpc 16\n"
        "close cf-ad9361-dds-core-lpc\n"
        "close cf-ad9361-lpc\n";
    while (th::read_file(d / "log") != want && th::now() < deadline)
        usleep(10000);
    EXPECT_EQ(th::read_file(d / "log"), want);
}

TEST(SimWire, RefuseKbufAnswersEveryCount)
{
    for (const auto &c : std::vector<std::pair<std::string, std::string>>{
             {"--refuse-kbuf", "16"}, {"--refuse-kbuf=EIO", "5"}, {"--refuse-kbuf=110", "110"}}) {
        th::TempDir d;
        Sim sim({c.first, "--log", d / "log"});
        Client cl(sim);
        EXPECT_EQ(cl.ask("SET iio:device1 BUFFERS_COUNT 8\r\n"), "-" + c.second + "\n");
        EXPECT_EQ(cl.ask("TIMEOUT 0\r\n"), "0\n");   // logged before the reply
        EXPECT_EQ(th::read_file(d / "log"),
                  "kbuf-refused cf-ad9361-dds-core-lpc 8 " + c.second + "\n");
    }
}

TEST(SimWire, InputThatIsNotTheProtocolEndsAtMostTheConnection)
{
    Sim sim;
    {
        Client c(sim);   // an endless line
        c.send(std::string(5000, 'A'));
        EXPECT_EQ(c.line(), "-22\n");
        EXPECT_TRUE(c.closed());
    }
    for (const char *bad : {"WRITE iio:device0 filter_fir_config 99999999999\r\n",
                            "WRITE iio:device0 filter_fir_config -1\r\n",
                            "WRITE iio:device0 filter_fir_config 0x10\r\n"}) {
        Client c(sim);   // a write length that cannot be trusted
        EXPECT_EQ(c.ask(bad), "-22\n") << bad;
        EXPECT_TRUE(c.closed()) << bad;
    }
    {
        // Garbage of every byte value on several connections at once.
        std::vector<std::unique_ptr<Client>> cs;
        uint32_t x = 12345;
        for (int i = 0; i < 8; i++) {
            cs.emplace_back(new Client(sim));
            std::string junk;
            for (int k = 0; k < 20000; k++) {
                x = x * 1103515245u + 12345u;
                junk += static_cast<char>(x >> 24);
            }
            cs.back()->send(junk);
        }
        for (auto &c : cs)
            th::recv_all(c->fd, 0.2);
    }
    {
        // More connections than it serves: the extra ones are closed.
        std::vector<std::unique_ptr<Client>> cs;
        for (int i = 0; i < 70; i++)
            cs.emplace_back(new Client(sim));
        EXPECT_EQ(cs.front()->ask("TIMEOUT 1\r\n"), "0\n");
        EXPECT_TRUE(cs.back()->closed());
    }
    EXPECT_TRUE(sim.proc->running());
    double deadline = th::now() + th::seconds(5);
    std::string reply;
    while (th::now() < deadline) {   // closed connections are counted off
        Client c(sim);
        reply = c.ask("TIMEOUT 1\r\n");
        if (reply == "0\n")
            break;
        usleep(20000);
    }
    EXPECT_EQ(reply, "0\n");
}

}  // namespace
