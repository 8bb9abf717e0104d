// fdrelay under load, sized for the test run (bench/fdrelay-load.sh runs the
// full sizes): many info requests while descriptor 3 keeps changing, a long
// raw stream checked byte for byte across a takeover, and connections that
// close at once on every port.
#include "test_fdrelay_common.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace {

using fr::relay;

// Scaled down where the programs run slower (under emulation).
int scaled(int n) { return std::max(1, static_cast<int>(n / th::seconds(1))); }

// The packets tscount writes, numbered from 0.
std::string packets(uint32_t n)
{
    std::string s(188u * n, '\0');
    for (uint32_t i = 0; i < n; i++) {
        char *p = &s[188u * i];
        for (size_t k = 0; k < 188; k += 4) {
            p[k] = static_cast<char>(k == 0 ? 0x47 : k);
            p[k + 1] = static_cast<char>(i >> 16);
            p[k + 2] = static_cast<char>(i >> 8);
            p[k + 3] = static_cast<char>(i);
        }
    }
    return s;
}

// Runs python3's json parser over every file; prints the names of those
// that do not parse.
std::string invalid_json_files(const std::vector<std::string> &files)
{
    std::vector<std::string> argv = {"python3", "-c",
                                     "import json, sys\n"
                                     "for name in sys.argv[1:]:\n"
                                     "    try:\n"
                                     "        v = json.load(open(name, encoding='utf-8'))\n"
                                     "        assert isinstance(v, dict) and len(v) > 0\n"
                                     "    except Exception as e:\n"
                                     "        print(name, e)\n"};
    argv.insert(argv.end(), files.begin(), files.end());
    th::Options o;
    o.timeout = 60;
    th::Result r = th::run(argv, o);
    return r.status == 0 ? r.out : "python3 failed: " + r.err;
}

TEST(FdrelayLoad, InfoRequestsWhileTagsChange)
{
    th::TempDir dir;
    int info = th::free_port();
    th::Process p(relay({"--info3-httpd", std::to_string(info), "sh", "-c",
                         "i=0; while :; do echo \"k$((i % 20)) $i\" >&3; i=$((i + 1)); done"}));
    ASSERT_TRUE(fr::wait_listen(info));
    // Every body below must hold some tag: wait for the command's first line.
    double deadline = th::now() + th::seconds(10);
    while (fr::http_exchange(info).find("\"k0\"") == std::string::npos && th::now() < deadline)
        usleep(10000);
    std::vector<std::string> files;
    const int sequential = scaled(300);
    for (int i = 0; i < sequential; i++) {
        std::string r = fr::http_exchange(info);
        ASSERT_EQ(r.compare(0, 83, fr::json_head), 0) << r;
        files.push_back(dir / ("seq" + std::to_string(i)));
        th::write_file(files.back(), r.substr(83));
    }
    // Concurrent clients, each with a few requests in a row.
    const int concurrent = 20, each = 5;
    std::vector<std::unique_ptr<th::Process>> clients;
    for (int c = 0; c < concurrent; c++) {
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", std::to_string(th::seconds(60))};
        for (int k = 0; k < each; k++) {
            files.push_back(dir / ("c" + std::to_string(c) + "-" + std::to_string(k)));
            argv.insert(argv.end(), {"-o", files.back(), fr::url(info, "/" + std::to_string(k))});
        }
        clients.emplace_back(new th::Process(argv));
    }
    for (auto &c : clients) {
        th::Result r = c->wait(90);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(invalid_json_files(files), "");
    EXPECT_TRUE(p.running());
}

TEST(FdrelayLoad, LongRawStreamAcrossATakeover)
{
    // A reads slowly, so the stream is still flowing when B takes over; A
    // and B together must hold every byte, in order.
    const uint32_t n = static_cast<uint32_t>(scaled(64 << 20) / 188);
    th::TempDir dir;
    std::string go = dir / "go", a = dir / "a", b = dir / "b";
    int data = th::free_port();
    std::vector<std::string> args = {"--data1-httpd", std::to_string(data), "sh", "-c",
                                     "while [ ! -e " + go + " ]; do sleep 0.01; done; exec \"$@\"", "sh"};
    for (const std::string &w : th::cmd("tscount", {"-c", std::to_string(n)}))
        args.push_back(w);
    th::Process p(relay(args));
    ASSERT_TRUE(fr::wait_listen(data));
    th::Process ca({"curl", "-sS", "-v", "--limit-rate", "4M", "--max-time",
                    std::to_string(th::seconds(120)), "-o", a, fr::url(data)});
    ASSERT_TRUE(ca.wait_err("< Access-Control-Allow-Origin: *\r\n< \r\n"));
    th::write_file(go, "");
    double deadline = th::now() + th::seconds(30);
    while (th::read_file(a).size() < (1u << 20) && th::now() < deadline)
        usleep(10000);
    th::Process cb({"curl", "-sS", "--max-time", std::to_string(th::seconds(120)), "-o", b, fr::url(data)});
    th::Result ra = ca.wait(60), rb = cb.wait(120), rr = p.wait(30);
    EXPECT_EQ(ra.status, 0) << ra.err;
    EXPECT_EQ(rb.status, 0) << rb.err;
    EXPECT_EQ(rr.status, 0) << rr.err;
    EXPECT_EQ(rr.out, "");
    std::string got_a = th::read_file(a), got_b = th::read_file(b);
    EXPECT_GE(got_a.size(), 1u << 20);
    EXPECT_GT(got_b.size(), 0u);
    std::string all = packets(n);
    EXPECT_EQ(got_a.size() + got_b.size(), all.size());
    EXPECT_TRUE(got_a + got_b == all);
}

TEST(FdrelayLoad, ConnectAndCloseOnEveryPortLeavesTheRelayServing)
{
    int data = th::free_port(), info = th::free_port(), control = th::free_port();
    th::Process p(relay({"--data1-httpd", std::to_string(data), "--info3-httpd", std::to_string(info),
                         "--control4-httpd", std::to_string(control), "sh", "-c",
                         "echo 'k 1' >&3; while read -r l <&4; do echo \"$l\"; done"}));
    for (int port : {data, info, control})
        ASSERT_TRUE(fr::wait_listen(port));
    for (int i = 0; i < 20; i++)
        for (int port : {data, info, control}) {
            int fd = th::connect_local(port);
            ASSERT_GE(fd, 0);
            close(fd);
        }
    EXPECT_EQ(fr::wait_info(info, "{\n\"k\":[1]\n}"), "{\n\"k\":[1]\n}");
    int raw = th::connect_local(data);
    EXPECT_EQ(th::recv_n(raw, 83), fr::json_head);
    th::Result r = fr::curl({fr::url(control, "/still")});
    EXPECT_EQ(r.out, "ECHO: GET /still HTTP/1.1\r\n");
    EXPECT_EQ(th::recv_n(raw, 21), "GET /still HTTP/1.1\r\n");
    close(raw);
    EXPECT_TRUE(p.running());
}

}  // namespace
