// fdrelay under faults: readers that go away, the signal dispositions the
// command inherits, stray, stalled, slow and hostile clients, a command that
// never reads descriptor 4, descriptors beyond 1023, memory that runs out,
// and requests that are never read.
#include "test_fdrelay_common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

using fr::relay;

const std::string not_stdout = "Not intercepting stdout\n";
const std::string not_fd3 = "Not intercepting fd 3\n";
const std::string not_fd4 = "Not controlling fd 4\n";

// n tags k0..k{n-1}, each a string of `size` letters: the descriptor-3
// lines that set them and the JSON body that lists them, newest first.
void many_tags(int n, size_t size, std::string &lines, std::string &body)
{
    lines.clear();
    body = "{\n";
    for (int i = n - 1; i >= 0; i--) {
        std::string value = "\"" + std::string(size, static_cast<char>('a' + i % 26)) + "\"";
        lines = "k" + std::to_string(i) + " " + value + "\n" + lines;
        body += "\"k" + std::to_string(i) + "\":[" + value + "]" + (i ? "," : "") + "\n";
    }
    body += "}";
}

TEST(FdrelayFaults, StdoutReaderGoneIsAFailedWriteNotASignal)
{
    // The reader of the relay's standard output is gone before the first
    // output arrives; the relay runs with the default SIGPIPE.
    std::vector<std::string> argv = {"/bin/sh", "-c", "{ \"$@\"; echo \"status $?\" >&2; } | true", "sh"};
    for (const std::string &w : relay({"--data1-httpd", "0", "sh", "-c", "sleep 0.5; echo late"}))
        argv.push_back(w);
    th::Options o;
    o.timeout = 20;
    th::Result r = th::run(argv, o);
    EXPECT_EQ(r.err, not_fd3 + not_fd4 + "error or partial write on stdout: Broken pipe\nstatus 1\n");
}

TEST(FdrelayFaults, ControlPipeReaderGoneEndsAtWrite4)
{
    int port = th::free_port();
    th::Process p(relay({"--control4-httpd", std::to_string(port), "true"}));
    ASSERT_TRUE(fr::wait_listen(port));
    fr::curl({fr::url(port)});
    th::Result r = p.wait(10);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, not_stdout + not_fd3 + "write(4): Broken pipe\n");
}

TEST(FdrelayFaults, CommandStartsWithTheRelaysSignalDispositions)
{
    // SigIgn of the command, with SIGPIPE (bit 12) the one the relay ignores.
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "started ignoring SIGPIPE" : "started with default SIGPIPE");
        // qemu-user catches SIGPIPE on the host even when its guest ignores
        // it, so a host program the guest runs starts with the default.
        if (ignored && !th::launcher().empty())
            continue;
        std::vector<std::string> argv = fr::relay_in_shell(
            ignored ? "trap '' PIPE;" : "", {"--info3-httpd", "0", "grep", "^SigIgn", "/proc/self/status"});
        th::Options o;
        o.timeout = 20;
        th::Result r = th::run(argv, o);
        EXPECT_EQ(r.status, 0);
        ASSERT_EQ(r.out.compare(0, 7, "SigIgn:"), 0) << r.out;
        unsigned long long mask = std::stoull(r.out.substr(7), nullptr, 16);
        EXPECT_EQ((mask >> (SIGPIPE - 1)) & 1, ignored ? 1u : 0u) << r.out;
    }
}

TEST(FdrelayFaults, StrayControlConnectionsDoNotEndTheService)
{
    int port = th::free_port();
    th::Process p(relay({"--control4-httpd", std::to_string(port), "sh", "-c", "cat <&4 >/dev/null"}));
    ASSERT_TRUE(fr::wait_listen(port));
    // Closed before a byte, and reset before a byte.
    int fd = th::connect_local(port);
    close(fd);
    ASSERT_TRUE(p.wait_err("fgets(4): No data available\n"));
    fd = th::connect_local(port);
    linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
    th::Result r = fr::curl({fr::url(port, "/after")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ECHO: GET /after HTTP/1.1\r\n");
    EXPECT_TRUE(p.running());
}

TEST(FdrelayFaults, IdleControlClientHoldsTheRelayNoLongerThanTheBound)
{
    int control = th::free_port(), info = th::free_port();
    th::Process p(relay({"--info3-httpd", std::to_string(info), "--control4-httpd",
                         std::to_string(control), "sh", "-c", "cat <&4 >/dev/null"}));
    ASSERT_TRUE(fr::wait_listen(control));
    ASSERT_TRUE(fr::wait_listen(info));
    double start = th::now();
    int idle = th::connect_local(control);
    ASSERT_GE(idle, 0);
    usleep(200000);
    // Served once the relay has given up on the idle client.
    EXPECT_EQ(fr::info_body(info), "{\n}");
    double held = th::now() - start;
    EXPECT_GT(held, 4.5);
    EXPECT_LT(held, 5 + th::seconds(3));
    EXPECT_EQ(th::recv_all(idle, 5), "");
    close(idle);
    EXPECT_NE(p.err().find("fgets(4): Connection timed out\n"), std::string::npos) << p.err();
}

TEST(FdrelayFaults, StalledRawClientIsDroppedAfterTheBound)
{
    int data = th::free_port(), info = th::free_port();
    th::Process p(relay({"--data1-httpd", std::to_string(data), "--info3-httpd", std::to_string(info),
                         "sh", "-c", "exec cat /dev/zero"}));
    ASSERT_TRUE(fr::wait_listen(data));
    ASSERT_TRUE(fr::wait_listen(info));
    const std::string dropped = "error or partial write on client socket: Connection timed out\n";
    int stalled = fr::connect_small(data, 4096);
    ASSERT_GE(stalled, 0);
    // Info requests one after another until the relay gives the client up:
    // the longest wait among them is the stall, once the buffers are full.
    double start = th::now(), last = start, longest = 0;
    while (th::now() < start + 5 + th::seconds(10)) {
        ASSERT_EQ(fr::info_body(info), "{\n}");
        longest = std::max(longest, th::now() - last);
        last = th::now();
        if (p.err().find(dropped) != std::string::npos)
            break;
    }
    EXPECT_NE(p.err().find(dropped), std::string::npos) << p.err();
    EXPECT_GT(longest, 4.5);
    EXPECT_LT(longest, 5 + th::seconds(3));
    // The relay goes on: a new client gets the stream.
    int next = th::connect_local(data);
    std::string got = th::recv_n(next, 83 + 100000, 10);
    EXPECT_TRUE(got == fr::json_head + std::string(100000, '\0'));
    close(next);
    // The dropped client can tell its stream was cut: what had reached it,
    // then a reset, not an end as when the command ends.
    fr::Ending end = fr::read_to_end(stalled, 10);
    EXPECT_EQ(end.error, ECONNRESET);
    close(stalled);
}

TEST(FdrelayFaults, PacedReadersOfTheRawStreamAreKeptByteForByte)
{
    // Far more than the socket buffers hold, so that the relay waits on the
    // reader's pace for the whole paced phase, longer than the bound; then
    // the reader takes the rest at full speed.
    const std::string n = "50000";
    th::Options big;
    big.timeout = 60;
    const std::string all = th::run(th::cmd("tscount", {"-c", n}), big).out;
    ASSERT_EQ(all.size(), 50000u * 188);
    th::TempDir dir;
    struct Reader {
        double rate = 0;
        int port = -1;
        std::string go;
        std::unique_ptr<th::Process> relay;
        fr::Ending got;
        std::string head;
    };
    const double rates[] = {40000, 100000, 200000};
    std::vector<Reader> readers(3);
    for (size_t i = 0; i < readers.size(); i++) {
        Reader &r = readers[i];
        r.rate = rates[i];
        r.port = th::free_port();
        r.go = dir / ("go" + std::to_string(i));
        std::vector<std::string> args = {"--data1-httpd", std::to_string(r.port), "sh", "-c",
                                         "while [ ! -e " + r.go + " ]; do sleep 0.01; done; exec \"$@\"",
                                         "sh"};
        for (const std::string &w : th::cmd("tscount", {"-c", n}))
            args.push_back(w);
        r.relay.reset(new th::Process(relay(args)));
    }
    for (Reader &r : readers)
        ASSERT_TRUE(fr::wait_listen(r.port));
    std::vector<std::thread> threads;
    for (Reader &r : readers)
        threads.emplace_back([&r] {
            int fd = th::connect_local(r.port);
            r.head = th::recv_n(fd, 83);
            th::write_file(r.go, "");
            if (fr::paced_read(fd, r.rate, 8, r.got)) {
                fr::Ending rest = fr::read_to_end(fd, 60);
                r.got.data += rest.data;
                r.got.error = rest.error;
            }
            close(fd);
        });
    for (std::thread &t : threads)
        t.join();
    for (Reader &r : readers) {
        SCOPED_TRACE(std::to_string(static_cast<int>(r.rate / 1000)) + " KB/s");
        EXPECT_EQ(r.head, fr::json_head);
        EXPECT_EQ(r.got.error, 0);
        EXPECT_EQ(r.got.data.size(), all.size());
        EXPECT_TRUE(r.got.data == all);
        th::Result end = r.relay->wait(30);
        EXPECT_EQ(end.status, 0);
        EXPECT_EQ(end.err, "Not intercepting fd 3\nNot controlling fd 4\n");
    }
}

TEST(FdrelayFaults, CommandThatNeverReadsDescriptor4EndsTheRelayAtTheBound)
{
    // Requests until the control pipe is full: the one it cannot take ends
    // the relay after the bound, and nothing waits longer.
    int control = th::free_port();
    th::Process p(relay({"--control4-httpd", std::to_string(control), "sh", "-c", "exec sleep 600"}));
    ASSERT_TRUE(fr::wait_listen(control));
    const std::string line = "GET /" + std::string(230, 'f') + " HTTP/1.0\r\n";
    int answered = 0;
    double last_start = 0;
    std::string last;
    for (int i = 0; i < 1000; i++) {
        last_start = th::now();
        last = fr::http_exchange(control, line + "\r\n", 5 + th::seconds(5));
        if (last != fr::control_head + "ECHO: " + line)
            break;
        answered++;
    }
    double held = th::now() - last_start;
    // 64 KiB of pipe in 4 KiB pages, 16 request lines to a page.
    EXPECT_EQ(answered, 256);
    EXPECT_GT(held, 4.5);
    EXPECT_LT(held, 5 + th::seconds(3));
    EXPECT_EQ(last.find("ECHO"), std::string::npos);
    th::Result r = p.wait(10);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, not_stdout + not_fd3 + "write(4): Connection timed out\n");
}

TEST(FdrelayFaults, CommandThatReadsDescriptor4SlowlyKeepsTheRelay)
{
    // The pipe is filled before the command starts reading, a line every
    // half second. A full pipe takes the next line only once a whole page of
    // it has been read, 16 lines: longer than the bound, while the command
    // takes bytes all the time.
    th::TempDir dir;
    const std::string go = dir / "go";
    int control = th::free_port();
    th::Process p(relay({"--control4-httpd", std::to_string(control), "sh", "-c",
                         "while [ ! -e " + go + " ]; do sleep 0.01; done; exec python3 -c \"import os, time\n"
                         "while os.read(4, 246):\n"
                         "    time.sleep(0.5)\""}));
    ASSERT_TRUE(fr::wait_listen(control));
    const std::string line = "GET /" + std::string(230, 's') + " HTTP/1.0\r\n";
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(fr::http_exchange(control, line + "\r\n"), fr::control_head + "ECHO: " + line) << i;
    th::write_file(go, "");
    double start = th::now();
    // A page's worth more: the first waits for the page, the rest fit.
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(fr::http_exchange(control, line + "\r\n", 10 + th::seconds(10)),
                  fr::control_head + "ECHO: " + line)
            << i;
    EXPECT_GT(th::now() - start, 5);
    EXPECT_TRUE(p.running());
    // The wait was the command's: no client is reported as timed out.
    EXPECT_EQ(p.err(), not_stdout + not_fd3);
}

// One relay with a tag list larger than the socket buffers hold, and info
// and control services, for clients that try to hold it.
struct BigInfo {
    int info = th::free_port(), control = th::free_port();
    std::string body;
    std::unique_ptr<th::Process> p;
    BigInfo()
    {
        std::string lines;
        many_tags(150, 60000, lines, body);
        th::Options o;
        o.input = lines;
        p.reset(new th::Process(relay({"--info3-httpd", std::to_string(info), "--control4-httpd",
                                       std::to_string(control), "sh", "-c",
                                       "cat >&3; exec cat <&4 >/dev/null"}),
                                o));
    }
    // How long the relay takes to answer a control request.
    double probe()
    {
        double start = th::now();
        EXPECT_EQ(fr::http_exchange(control, "GET /probe HTTP/1.0\r\n\r\n", 5 + th::seconds(10)),
                  fr::control_head + "ECHO: GET /probe HTTP/1.0\r\n");
        return th::now() - start;
    }
};

TEST(FdrelayFaults, HostileInfoAndControlClientsHoldTheRelayOneBudgetAtMost)
{
    BigInfo b;
    ASSERT_TRUE(fr::wait_listen(b.info));
    ASSERT_TRUE(fr::wait_listen(b.control));
    ASSERT_TRUE(fr::wait_info(b.info, b.body, 30) == b.body);
    th::TempDir dir;
    const off_t flood_size = 16 << 20;
    const std::string flood_path = dir / "flood";
    th::write_file(flood_path, std::string(flood_size, 'A'));
    struct Case {
        const char *name;
        const char *request;   // sent at once, then what the name says
        const char *report;    // what the relay says when it gives the client up
        const char *or_report; // or this, where timing decides; null for none
        const char *reply;     // what the client then has: "whole", "echo" (whole,
                               // perhaps reset after it by what it goes on
                               // sending) or "cut"
    };
    const Case cases[] = {
        {"control client dripping headers", "GET /drip HTTP/1.0\r\n", "control client: Connection timed out\n",
         nullptr, "echo"},
        {"control client flooding headers", "GET /flood HTTP/1.0\r\n", "control client: Message too long\n",
         // Over the cap when the flood outruns the relay's discarding, as
         // it does unless the machine is slow; else just given up.
         "control client: Connection timed out\n", "echo"},
        {"control client sending its request line alone", "GET /one HTTP/1.0\r\n",
         "control client: Connection timed out\n", nullptr, "whole"},
        {"control client that never closes", "GET /quiet HTTP/1.0\r\n\r\n",
         "control client: Connection timed out\n", nullptr, "whole"},
        {"info client that reads nothing", "GET / HTTP/1.0\r\n\r\n", "info reply: Connection timed out\n",
         nullptr, "cut"},
        {"info client reading 100 KB/s", "GET / HTTP/1.0\r\n\r\n", "info reply: Connection timed out\n",
         nullptr, "cut"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        size_t err_before = b.p->err().size();
        bool info = name.compare(0, 4, "info") == 0;
        double start = th::now();
        int fd = name == "info client that reads nothing" ? fr::connect_small(b.info, 4096)
                                                           : th::connect_local(info ? b.info : b.control);
        ASSERT_GE(fd, 0);
        th::send_all(fd, c.request);
        // What the client does meanwhile, until the relay is done with it. A
        // flood would keep the relay reading past the budget if it were not
        // stopped there; it stops by itself well after the bound below.
        fr::Ending got;
        std::atomic<bool> done(false);
        std::thread client([&] {
            if (name == "control client dripping headers") {
                while (!done && th::send_all(fd, "X-Drip: 1\r\n"))
                    usleep(200000);
            } else if (name == "control client flooding headers") {
                // From the page cache, faster than the relay can read.
                sigset_t pipe_only;
                sigemptyset(&pipe_only);
                sigaddset(&pipe_only, SIGPIPE);
                pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
                int file = open(flood_path.c_str(), O_RDONLY | O_CLOEXEC);
                off_t offset = 0;
                while (!done && th::now() < start + 5 + th::seconds(5)) {
                    if (offset == flood_size)
                        offset = 0;
                    if (sendfile(fd, file, &offset, flood_size - offset) <= 0)
                        break;
                }
                close(file);
            } else if (name == "info client reading 100 KB/s") {
                fr::paced_read(fd, 100000, 5 + th::seconds(10), got);
            }
        });
        usleep(200000);
        double held = b.probe() + 0.2;
        EXPECT_GT(th::now() - start, 4.5);
        EXPECT_LT(held, 5 + th::seconds(3));
        done = true;
        client.join();
        std::string said = b.p->err().substr(err_before);
        if (!c.or_report || said != c.or_report) {
            EXPECT_EQ(said, c.report);
        }
        // The client then finds its reply cut by a reset, never ending as if
        // whole; or whole, when it was, and its end already there.
        fr::Ending rest = fr::read_to_end(fd, 10);
        if (got.error == ETIMEDOUT) {
            got.data += rest.data;
            got.error = rest.error;
        }
        double ended = th::now() - start;
        close(fd);
        std::string reply = c.reply;
        if (reply == "whole" || reply == "echo") {
            std::string line = c.request;
            line = line.substr(0, line.find('\n') + 1);
            EXPECT_EQ(got.data, fr::control_head + "ECHO: " + line);
            if (reply == "whole")
                EXPECT_EQ(got.error, 0);
            else
                EXPECT_TRUE(got.error == 0 || got.error == ECONNRESET) << got.error;
            EXPECT_LT(ended, 5 + th::seconds(3));
        } else {
            EXPECT_EQ(got.error, ECONNRESET);
            EXPECT_LT(got.data.size(), 83 + b.body.size());
            EXPECT_EQ((fr::json_head + b.body).compare(0, got.data.size(), got.data), 0);
        }
    }
    EXPECT_TRUE(fr::info_body(b.info) == b.body);
}

TEST(FdrelayFaults, InfoClientThatResetsMidReplyIsReported)
{
    BigInfo b;
    ASSERT_TRUE(fr::wait_listen(b.info));
    ASSERT_TRUE(fr::wait_listen(b.control));
    ASSERT_TRUE(fr::wait_info(b.info, b.body, 30) == b.body);
    size_t err_before = b.p->err().size();
    int fd = th::connect_local(b.info);
    ASSERT_GE(fd, 0);
    th::send_all(fd, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(th::recv_n(fd, 100000).size(), 100000u);
    linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
    // At once, not at the end of the budget.
    EXPECT_LT(b.probe(), th::seconds(2));
    std::string said = b.p->err().substr(err_before);
    EXPECT_TRUE(said == "info reply: Connection reset by peer\n" || said == "info reply: Broken pipe\n") << said;
    EXPECT_TRUE(fr::info_body(b.info) == b.body);
}

TEST(FdrelayFaults, InfoReplyUnderAnAddressSpaceLimitIsWhole)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit does not work with the sanitizer's shadow memory";
#endif
    if (!th::launcher().empty())
        GTEST_SKIP() << "an address-space limit would bind the launcher, not the relay";
    // 36 MB of tags fit in the relay's 60 MB; a second copy of them would not.
    int info = th::free_port();
    std::string body = "{\n";
    for (int i = 599; i >= 0; i--)
        body += "\"k" + std::to_string(i) + "\":[\"" + std::string(60000, 'v') + "\"]" + (i ? "," : "") + "\n";
    body += "}";
    std::vector<std::string> argv = fr::relay_in_shell(
        "ulimit -S -v 60000;",
        {"--info3-httpd", std::to_string(info), "sh", "-c",
         "ulimit -S -v unlimited; exec python3 -c \"import os, time\n"
         "v = '\\\"' + 'v' * 60000 + '\\\"'\n"
         "for i in range(600):\n"
         "    os.write(3, ('k%d %s\\n' % (i, v)).encode())\n"
         "time.sleep(600)\""});
    th::Process p(argv);
    ASSERT_TRUE(fr::wait_listen(info));
    EXPECT_TRUE(fr::wait_info(info, body, 30) == body);
    th::Result r = fr::curl({"-o", "/dev/null", "-w", "%{size_download}", fr::url(info)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(body.size()));
    EXPECT_TRUE(p.running());
    EXPECT_EQ(p.err(), not_stdout + not_fd4);
}

TEST(FdrelayFaults, DescriptorsBeyond1023AreServed)
{
    // 1100 descriptors already open: every pipe and socket of the relay is
    // numbered above 1023.
    std::vector<std::string> argv = {
        "python3", "-c",
        "import os, resource, sys\n"
        "soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))\n"
        "for _ in range(1100):\n"
        "    os.set_inheritable(os.open('/dev/null', os.O_RDONLY), True)\n"
        "os.execvp(sys.argv[1], sys.argv[1:])\n"};
    int data = th::free_port(), info = th::free_port(), control = th::free_port();
    for (const std::string &w :
         relay({"--data1-httpd", std::to_string(data), "--info3-httpd", std::to_string(info),
                "--control4-httpd", std::to_string(control), "sh", "-c",
                "echo 'k 1' >&3; while read -r l <&4; do echo \"$l\"; done"}))
        argv.push_back(w);
    th::Process p(argv);
    ASSERT_TRUE(fr::wait_listen(control));
    ASSERT_TRUE(fr::wait_listen(data));
    ASSERT_TRUE(fr::wait_listen(info));
    EXPECT_EQ(fr::wait_info(info, "{\n\"k\":[1]\n}"), "{\n\"k\":[1]\n}");
    int raw = th::connect_local(data);
    EXPECT_EQ(th::recv_n(raw, 83), fr::json_head);
    EXPECT_EQ(fr::http_exchange(control, "GET /x HTTP/1.0\n\n"), fr::control_head + "ECHO: GET /x HTTP/1.0\n");
    EXPECT_EQ(th::recv_n(raw, 15), "GET /x HTTP/1.0");
    close(raw);
}

TEST(FdrelayFaults, MemoryForTheTagListRunsOut)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit does not work with the sanitizer's shadow memory";
#endif
    if (!th::launcher().empty())
        GTEST_SKIP() << "an address-space limit would bind the launcher, not the relay";
    // The relay's soft limit is low; the command lifts its own again.
    std::vector<std::string> argv = fr::relay_in_shell(
        "ulimit -S -v 60000;",
        {"--info3-httpd", "0", "sh", "-c",
         "ulimit -S -v unlimited; exec python3 -c \"import os\n"
         "v = '\\\"' + 'x' * 60000 + '\\\"'\n"
         "for i in range(100000):\n"
         "    os.write(3, ('k%d %s\\n' % (i, v)).encode())\n\""});
    th::Options o;
    o.timeout = 60;
    th::Result r = th::run(argv, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tag list: Cannot allocate memory\n"), std::string::npos) << r.err;
}

TEST(FdrelayFaults, UnreadRequestsDoNotDestroyReplies)
{
    // curl sends a body that no service reads; every reply still arrives
    // whole, and no connection is reset.
    int info = th::free_port(), control = th::free_port();
    th::Process p(relay({"--info3-httpd", std::to_string(info), "--control4-httpd",
                         std::to_string(control), "sh", "-c", "echo 'k 1' >&3; cat <&4 >/dev/null"}));
    ASSERT_TRUE(fr::wait_listen(info));
    ASSERT_TRUE(fr::wait_listen(control));
    ASSERT_EQ(fr::wait_info(info, "{\n\"k\":[1]\n}"), "{\n\"k\":[1]\n}");
    std::string body(30000, 'b');
    for (int i = 0; i < 10; i++) {
        th::Result r = fr::curl({"--data-binary", body, fr::url(info)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "{\n\"k\":[1]\n}");
        r = fr::curl({"--data-binary", body, fr::url(control, "/c")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "ECHO: POST /c HTTP/1.1\r\n");
    }
}

TEST(FdrelayFaults, LargeReplyToASlowReaderWithUnreadInputArrivesWhole)
{
    // The reply is still queued in the relay when it is done with the
    // client; closing with the request unread would reset the connection and
    // throw that queue away.
    int info = th::free_port();
    std::string lines, body;
    many_tags(30, 30000, lines, body);
    th::Options o;
    o.input = lines;
    th::Process p(relay({"--info3-httpd", std::to_string(info), "sh", "-c", "cat >&3; sleep 60"}), o);
    ASSERT_TRUE(fr::wait_listen(info));
    ASSERT_TRUE(fr::wait_info(info, body) == body);
    for (int i = 0; i < 3; i++) {
        int fd = fr::connect_small(info, 4096);
        ASSERT_GE(fd, 0);
        th::send_all(fd, "POST / HTTP/1.0\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'x'));
        usleep(300000);
        std::string got = th::recv_all(fd, 10);
        close(fd);
        EXPECT_EQ(got.size(), 83 + body.size());
        EXPECT_TRUE(got == fr::json_head + body);
    }
}

TEST(FdrelayFaults, InfoRepliesHandedOverWholeReachReadersThatTakeThemLate)
{
    // Each reply fits the relay's socket buffer but not the client's
    // window, so it is still unacknowledged when the relay is done with the
    // client; the client reads only then. A request that came whole is not
    // a cut; one that comes late or in parts is waited for, since request
    // bytes arriving after the close would reset the connection and destroy
    // the reply in flight.
    int info = th::free_port();
    std::string lines, body;
    many_tags(20, 10000, lines, body);
    th::Options o;
    o.input = lines;
    th::Process p(relay({"--info3-httpd", std::to_string(info), "sh", "-c", "cat >&3; exec sleep 600"}), o);
    ASSERT_TRUE(fr::wait_listen(info));
    ASSERT_TRUE(fr::wait_info(info, body) == body);
    struct Case {
        const char *name;
        std::string first;   // sent at once
        std::string later;   // sent 0.1 s later, when not empty
    };
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    const Case cases[] = {
        {"whole request at once", request, ""},
        {"request 0.1 s after connecting", "", request},
        {"body 0.1 s after the headers", "POST / HTTP/1.0\r\nContent-Length: 20000\r\n\r\n",
         std::string(20000, 'b')},
        {"chunked body 0.1 s after the headers", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "5\r\nhello\r\n0\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = fr::connect_small(info, 4096);
        ASSERT_GE(fd, 0);
        th::send_all(fd, c.first);
        if (!c.later.empty()) {
            usleep(100000);
            th::send_all(fd, c.later);
        }
        // Served once the relay is done with the client.
        ASSERT_TRUE(fr::info_body(info) == body);
        fr::Ending got = fr::read_to_end(fd, 10);
        close(fd);
        EXPECT_EQ(got.error, 0);
        EXPECT_EQ(got.data.size(), 83 + body.size());
        EXPECT_TRUE(got.data == fr::json_head + body);
    }
    EXPECT_EQ(p.err(), not_stdout + not_fd4);
}

TEST(FdrelayFaults, IdleInfoConnectionsAreLetGoAfterAShortGrace)
{
    // One peer's three connections that send nothing and never close: each
    // gets its reply and is let go, and an ordinary request behind them
    // waits for no budget.
    int info = th::free_port();
    th::Process p(relay({"--info3-httpd", std::to_string(info), "sh", "-c", "echo 'k 1' >&3; exec sleep 600"}));
    ASSERT_TRUE(fr::wait_listen(info));
    const std::string body = "{\n\"k\":[1]\n}";
    ASSERT_EQ(fr::wait_info(info, body), body);
    int idle[3];
    for (int &fd : idle) {
        fd = th::connect_local(info);
        ASSERT_GE(fd, 0);
    }
    double start = th::now();
    EXPECT_EQ(fr::info_body(info), body);
    EXPECT_LT(th::now() - start, th::seconds(3));
    for (int fd : idle) {
        fr::Ending got = fr::read_to_end(fd, 5);
        close(fd);
        EXPECT_EQ(got.error, 0);
        EXPECT_EQ(got.data, fr::json_head + body);
    }
    EXPECT_EQ(p.err(), not_stdout + not_fd4);
}

TEST(FdrelayFaults, InputPastTheDiscardCapIsReportedWithTheReset)
{
    // 70,000 bytes of request, past what the relay reads and throws away:
    // closing then resets the connection, which the relay says.
    const std::string input = "POST / HTTP/1.0\r\nContent-Length: 69950\r\n\r\n";
    const std::string sent = input + std::string(70000 - input.size(), 'x');
    {
        SCOPED_TRACE("info client reading a 2 MB reply");
        int info = th::free_port();
        std::string lines, body;
        many_tags(40, 50000, lines, body);
        th::Options o;
        o.input = lines;
        th::Process p(relay({"--info3-httpd", std::to_string(info), "sh", "-c", "cat >&3; exec sleep 600"}), o);
        ASSERT_TRUE(fr::wait_listen(info));
        ASSERT_TRUE(fr::wait_info(info, body, 30) == body);
        int fd = th::connect_local(info);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(th::send_all(fd, sent));
        fr::Ending got = fr::read_to_end(fd, 10);
        close(fd);
        // Cut by the reset, or whole if all of it arrived before.
        const std::string whole = fr::json_head + body;
        EXPECT_EQ(whole.compare(0, got.data.size(), got.data), 0);
        EXPECT_TRUE(got.error == ECONNRESET || (got.error == 0 && got.data.size() == whole.size())) << got.error;
        EXPECT_TRUE(p.wait_err("info client: Message too long\n"));
        EXPECT_EQ(p.err(), not_stdout + not_fd4 + "info client: Message too long\n");
    }
    {
        SCOPED_TRACE("raw-stream client at a takeover");
        int data = th::free_port();
        th::Options o;
        o.stdout_path = "/dev/null";
        th::Process p(relay({"--data1-httpd", std::to_string(data), "sh", "-c", "exec cat /dev/zero"}), o);
        ASSERT_TRUE(fr::wait_listen(data));
        int first = th::connect_local(data);
        ASSERT_GE(first, 0);
        ASSERT_TRUE(th::send_all(first, sent));
        EXPECT_EQ(th::recv_n(first, 100000).size(), 100000u);
        int next = th::connect_local(data);
        ASSERT_GE(next, 0);
        EXPECT_EQ(th::recv_n(next, 83), fr::json_head);
        fr::Ending got = fr::read_to_end(first, 10);
        EXPECT_EQ(got.error, ECONNRESET);
        close(first);
        EXPECT_TRUE(p.wait_err("raw-stream client: Message too long\n"));
        EXPECT_EQ(p.err(), not_fd3 + not_fd4 + "raw-stream client: Message too long\n");
        close(next);
    }
}

}  // namespace
