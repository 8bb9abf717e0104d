// fdrelay as its users see it: the command line, the command's descriptors,
// the raw stream with takeover, the JSON of descriptor 3, the control echo and
// the listeners, driven by curl, plain sockets and python3's json module.
#include "test_fdrelay_common.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>

namespace {

using fr::relay;

const std::string usage_tail =
    "Run <program>, redirecting file descriptors as specified.\n"
    "\nOptions:\n"
    "  -h                     Print this message\n"
    "  -v                     Verbose\n"
    "  --data1-httpd PORT     Forward raw stream from FD 1 to HTTP\n"
    "  --info3-httpd PORT     Forward tagged data from FD 3 to HTTP\n"
    "  --control4-httpd PORT  Forward control from HTTP to FD 4\n";

std::string usage() { return "Usage: " + th::bin("fdrelay") + " [options] <command> ...\n" + usage_tail; }

const std::string not_stdout = "Not intercepting stdout\n";
const std::string not_fd3 = "Not intercepting fd 3\n";
const std::string not_fd4 = "Not controlling fd 4\n";

th::Options timeout(double s)
{
    th::Options o;
    o.timeout = s;
    return o;
}

// The longest an ordinary request may take to be answered. It takes a few
// milliseconds; a client the relay waits on holds it for 5 seconds.
double prompt() { return th::seconds(0.75); }

std::string words(const std::vector<std::string> &args)
{
    std::string s;
    for (const std::string &a : args)
        s += "[" + a + "] ";
    return s;
}

TEST(FdrelayCommandLine, HelpTextIsExact)
{
    th::Result r = th::run(relay({"-h"}), timeout(10));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage());
    EXPECT_EQ(r.err, "");
    // The sizes of what the program wrote after its usage line: a 58-byte
    // description line, then 271 bytes of options.
    size_t description = r.out.find('\n') + 1;
    EXPECT_EQ(r.out.find('\n', description) + 1 - description, 58u);
    EXPECT_EQ(r.out.size() - description - 58, 271u);
}

TEST(FdrelayCommandLine, TableOfWords)
{
    enum Outcome { help, reject, runs };
    struct Case {
        std::vector<std::string> args;
        Outcome outcome;
        std::string out, err;  // for runs: the command's output and the relay's stderr
    };
    const std::string echo_args = "echo \"$*\"";
    const std::vector<Case> cases = {
        {{"-h"}, help, "", ""},
        {{"-v", "-h"}, help, "", ""},
        {{"--data1-httpd", "5", "-h", "true"}, help, "", ""},
        {{"-h", "-x"}, help, "", ""},
        {{"-h", "--raw1-httpd"}, help, "", ""},
        {{}, reject, "", ""},
        {{"-v"}, reject, "", ""},
        {{"--info3-httpd", "5"}, reject, "", ""},
        {{"--data1-httpd"}, reject, "", ""},
        {{"-v", "--control4-httpd"}, reject, "", ""},
        {{"-x", "true"}, reject, "", ""},
        {{"-", "true"}, reject, "", ""},
        {{"--raw1-httpd", "80", "true"}, reject, "", ""},
        {{"--info3-httpd=5", "true"}, reject, "", ""},
        {{"-vh", "true"}, reject, "", ""},
        {{"-x", "-h"}, reject, "", ""},
        // Everything after the command word is the command's.
        {{"--info3-httpd", "0", "sh", "-c", echo_args, "sh", "-h", "--data1-httpd", "5", "-x"},
         runs, "-h --data1-httpd 5 -x\n", not_stdout + not_fd4},
        // "-h" as a port value is port 0: the service is on.
        {{"--info3-httpd", "-h", "sh", "-c", "echo on"}, runs, "on\n", not_stdout + not_fd4},
        {{"--data1-httpd", "x", "sh", "-c", "echo x"}, runs, "x\n", not_fd3 + not_fd4},
        {{"--data1-httpd", "-1", "--info3-httpd", " +0", "sh", "-c", "echo off"}, runs, "off\n",
         not_stdout + not_fd4},
        {{"--data1-httpd", "-2147483649", "--info3-httpd", "0", "sh", "-c", "echo min"}, runs,
         "min\n", not_stdout + not_fd4},
        // The last of a repeated option wins.
        {{"--info3-httpd", "0", "--info3-httpd", "-1", "-v", "-v", "--data1-httpd", "0", "sh", "-c",
          "echo twice"},
         runs, "twice\n", not_fd3 + not_fd4},
        // An empty word is a command word that cannot be run.
        {{"--info3-httpd", "0", ""}, runs, "", not_stdout + not_fd4 + "execvp: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(words(c.args));
        th::Result r = th::run(relay(c.args), timeout(20));
        EXPECT_FALSE(r.timed_out);
        switch (c.outcome) {
        case help:
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, usage());
            EXPECT_EQ(r.err, "");
            break;
        case reject:
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, usage());
            break;
        case runs:
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
            break;
        }
    }
}

// A command that writes what each of its descriptors refers to ("3
// pipe:[1234]" lines) into the file named by its argument, by path, so that
// none of its descriptors is touched; the file appears whole.
const std::string list_fds =
    "import os, sys\n"
    "fds = sorted(int(n) for n in os.listdir('/proc/self/fd'))\n"
    "lines = []\n"
    "for fd in fds:\n"
    "    try:\n"
    "        lines.append('%d %s' % (fd, os.readlink('/proc/self/fd/%d' % fd)))\n"
    "    except OSError:\n"
    "        pass\n"
    "open(sys.argv[1] + '.tmp', 'w').write('\\n'.join(lines) + '\\n')\n"
    "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n";

std::map<int, std::string> descriptors_of(const std::string &listing)
{
    std::map<int, std::string> fds;
    std::istringstream in(listing);
    int fd;
    std::string target;
    while (in >> fd >> target)
        fds[fd] = target;
    return fds;
}

TEST(FdrelayPlumbing, CommandSeesItsPipesFromEveryStartingState)
{
    // Per descriptor 0..4 of the command: "pipe" (one of the relay's, each a
    // different one), "-" (not open), "null", "out" or "err" (the relay's own
    // /dev/null, standard output file, standard error file).
    struct Case {
        std::string prefix;   // shell commands run before the relay starts
        bool data, info, control;
        std::vector<std::string> expect;
        std::string err;      // the child's messages
    };
    const std::vector<Case> cases = {
        {"", true, true, true, {"null", "pipe", "err", "pipe", "pipe"}, ""},
        {"exec 0<&-;", true, true, true, {"-", "pipe", "err", "pipe", "pipe"}, ""},
        {"exec 3</dev/null 4</dev/null;", true, true, true, {"null", "pipe", "err", "pipe", "pipe"}, ""},
        {"exec 0<&- 1>&-;", true, true, true, {"-", "pipe", "err", "pipe", "pipe"}, ""},
        {"exec 0<&- 2>&-;", true, true, true, {"-", "pipe", "-", "pipe", "pipe"}, "(closed)"},
        {"exec 0<&- 3</dev/null;", false, false, true, {"-", "out", "err", "null", "pipe"},
         not_stdout + not_fd3},
        {"exec 4</dev/null;", false, true, false, {"null", "out", "err", "pipe", "null"},
         not_stdout + not_fd4},
        {"exec 3</dev/null 4>&-;", false, false, false, {"null", "out", "err", "null", "-"},
         not_stdout + not_fd3 + not_fd4},
        {"exec 1>&- 3>&- 4</dev/null;", true, false, true, {"null", "pipe", "err", "-", "pipe"}, not_fd3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prefix + (c.data ? " data" : "") + (c.info ? " info" : "") +
                     (c.control ? " control" : ""));
        th::TempDir dir;
        std::string listing = dir / "fds";
        std::vector<std::string> args;
        if (c.data)
            args.insert(args.end(), {"--data1-httpd", "0"});
        if (c.info)
            args.insert(args.end(), {"--info3-httpd", "0"});
        if (c.control)
            args.insert(args.end(), {"--control4-httpd", "0"});
        args.insert(args.end(), {"python3", "-c", list_fds, listing});
        th::Options o;
        o.stdin_path = "/dev/null";
        th::Process p(fr::relay_in_shell(c.prefix, args), o);
        double deadline = th::now() + th::seconds(10);
        while (!th::file_exists(listing) && th::now() < deadline)
            usleep(5000);
        std::map<int, std::string> fds = descriptors_of(th::read_file(listing));
        std::set<std::string> pipes;
        for (int fd = 0; fd < 5; fd++) {
            SCOPED_TRACE("descriptor " + std::to_string(fd));
            const std::string &want = c.expect[static_cast<size_t>(fd)];
            if (want == "-") {
                EXPECT_EQ(fds.count(fd), 0u);
                continue;
            }
            ASSERT_EQ(fds.count(fd), 1u);
            const std::string &got = fds[fd];
            if (want == "pipe") {
                EXPECT_EQ(got.compare(0, 5, "pipe:"), 0) << got;
                pipes.insert(got);
            } else if (want == "null") {
                EXPECT_EQ(got, "/dev/null");
            } else {
                std::string file = want == "out" ? "/stdout" : "/stderr";
                EXPECT_TRUE(got.size() > file.size() &&
                            got.compare(got.size() - file.size(), file.size(), file) == 0)
                    << got;
            }
        }
        // Each pipe descriptor is its own pipe, and no other end of one is
        // open in the command (descriptors above 4 come from outside).
        EXPECT_EQ(pipes.size(), static_cast<size_t>(std::count(c.expect.begin(), c.expect.end(), "pipe")));
        for (const auto &kv : fds) {
            if (kv.first > 4) {
                EXPECT_EQ(pipes.count(kv.second), 0u) << th::read_file(listing);
            }
        }
        if (c.err != "(closed)") {
            if (!(c.data || c.info))
                p.wait_err(c.err, 2);
            else
                p.wait(10);
            EXPECT_EQ(p.err(), c.err);
        }
    }
}

TEST(FdrelayPlumbing, CommandThatCannotRun)
{
    th::Result r = th::run(relay({"--data1-httpd", "0", "no-such-program-here", "x"}), timeout(20));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, not_fd3 + not_fd4 + "execvp: No such file or directory\n");
}

// A relay whose command copies the relay's standard input to descriptor
// `target`, so that a test feeds the command through write_stdin().
struct Feeder {
    int data_port = th::free_port();
    int info_port = th::free_port();
    std::unique_ptr<th::Process> p;
    explicit Feeder(const std::string &copy, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--data1-httpd", std::to_string(data_port), "--info3-httpd",
                                         std::to_string(info_port)};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"sh", "-c", copy});
        p.reset(new th::Process(relay(args)));
        EXPECT_TRUE(fr::wait_listen(data_port));
        EXPECT_TRUE(fr::wait_listen(info_port));
    }
};

TEST(FdrelayRelay, StdoutFirstThenNewestClientTakesOver)
{
    Feeder f("cat");
    th::Process &p = *f.p;
    ASSERT_TRUE(p.write_stdin("before any client\n"));
    ASSERT_TRUE(p.wait_out("before any client\n"));

    int a = th::connect_local(f.data_port);
    ASSERT_GE(a, 0);
    th::send_all(a, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(th::recv_n(a, 83), fr::json_head);
    ASSERT_TRUE(p.write_stdin("to a\n"));
    EXPECT_EQ(th::recv_n(a, 5), "to a\n");

    int b = th::connect_local(f.data_port);
    double took_over = th::now();
    ASSERT_GE(b, 0);
    EXPECT_EQ(th::recv_n(b, 83), fr::json_head);
    // The old client sees the end of its stream as soon as B is served.
    EXPECT_EQ(th::recv_all(a, 5), "");
    EXPECT_LT(th::now() - took_over, prompt());
    ASSERT_TRUE(p.write_stdin("to b\n"));
    EXPECT_EQ(th::recv_n(b, 5), "to b\n");

    p.close_stdin();
    EXPECT_EQ(th::recv_all(b, 5), "");
    th::Result r = p.wait(10);
    EXPECT_EQ(r.status, 0);
    // Standard output was closed at the first client and got nothing more.
    EXPECT_EQ(r.out, "before any client\n");
    EXPECT_EQ(r.err, not_fd4);
    close(a);
    close(b);
}

TEST(FdrelayRelay, CurlReceivesHeadAndStream)
{
    Feeder f("cat");
    th::TempDir dir;
    std::string got = dir / "got";
    // curl -v shows the head on stderr as it arrives.
    th::Process c({"curl", "-sS", "-v", "-i", "--max-time", std::to_string(th::seconds(20)), "-o", got,
                   fr::url(f.data_port)});
    ASSERT_TRUE(c.wait_err("< Access-Control-Allow-Origin: *\r\n< \r\n"));
    std::string data;
    for (int i = 0; i < 2000; i++)
        data += "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(f.p->write_stdin(data));
    f.p->close_stdin();
    EXPECT_EQ(f.p->wait(20).status, 0);
    EXPECT_EQ(c.wait(20).status, 0);
    EXPECT_TRUE(th::read_file(got) == fr::json_head + data);
}

TEST(FdrelayRelay, EndOfFileOnOneOrThreeEndsWithZero)
{
    // The other descriptor stays open in a long sleep; the relay ends at once.
    for (const char *script : {"exec >&-; sleep 30", "exec 3>&-; sleep 30"}) {
        SCOPED_TRACE(script);
        th::Process p(relay({"--data1-httpd", "0", "--info3-httpd", "0", "sh", "-c", script}));
        th::Result r = p.wait(20);
        EXPECT_EQ(r.status, 0);
        EXPECT_LT(r.elapsed, th::seconds(10));
    }
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// A raw-stream client that has read its head; -1 when there is none.
int raw_client(int port)
{
    int fd = th::connect_local(port);
    if (fd >= 0 && th::recv_n(fd, 83) != fr::json_head) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Reads until `marker` has arrived, end of stream or the deadline; what
// came before the marker must be lines of "x", output written while no
// client took it.
void expect_stream_ends_with(int fd, const std::string &marker)
{
    std::string got;
    double deadline = th::now() + th::seconds(10);
    while (got.find(marker) == std::string::npos) {
        double left = deadline - th::now();
        std::string more = left > 0 ? th::recv_all(fd, left / th::seconds(1), 1) : "";
        if (more.empty())
            break;
        got += more;
    }
    size_t at = got.find(marker);
    ASSERT_NE(at, std::string::npos) << "got " << got.size() << " bytes";
    EXPECT_EQ(at + marker.size(), got.size());
    EXPECT_EQ(got.find_first_not_of("x\n"), at);
}

TEST(FdrelayRelay, ClientThatWentAwayIsDroppedAndTheNextGetsTheStream)
{
    // The relay numbers each client with the lowest free descriptor: A gets
    // a new number and frees that of standard output, B takes over on that
    // number, and C, after B went away, gets B's number again; D takes over
    // on A's old number, and E, after D went away, gets C's. So the next
    // client comes once on the number of the client that was dropped, once
    // on another.
    Feeder f("cat");
    th::Process &p = *f.p;
    const std::string dropped = "error or partial write on client socket: ";
    int a = raw_client(f.data_port);
    ASSERT_GE(a, 0);
    int gone = raw_client(f.data_port);
    ASSERT_GE(gone, 0);
    close(a);
    for (const char *next : {"C", "E"}) {
        SCOPED_TRACE(next);
        // The client goes away; the next write to it fails.
        close(gone);
        size_t before = count_of(p.err(), dropped);
        double deadline = th::now() + th::seconds(10);
        while (count_of(p.err(), dropped) == before && th::now() < deadline) {
            ASSERT_TRUE(p.write_stdin("x\n"));
            usleep(20000);
        }
        ASSERT_EQ(count_of(p.err(), dropped), before + 1) << p.err();
        EXPECT_TRUE(p.running());
        int c = raw_client(f.data_port);
        ASSERT_GE(c, 0);
        std::string marker = std::string("to ") + next + "\n";
        ASSERT_TRUE(p.write_stdin(marker));
        expect_stream_ends_with(c, marker);
        if (std::string(next) == "C") {
            gone = raw_client(f.data_port);
            ASSERT_GE(gone, 0);
        }
        close(c);
    }
    // One message for each client that went away, and no other.
    EXPECT_EQ(count_of(p.err(), dropped), 2u);
    EXPECT_EQ(count_of(p.err(), "\n"), 3u) << p.err();
}

// Stops a process and waits until it is stopped, so that everything made
// ready meanwhile is seen by one and the same pass once it goes on.
bool stop(pid_t pid)
{
    kill(pid, SIGSTOP);
    double deadline = th::now() + th::seconds(10);
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    do {
        std::string stat = th::read_file(path);
        size_t paren = stat.rfind(')');
        if (paren != std::string::npos && stat.compare(paren, 3, ") T") == 0)
            return true;
        usleep(1000);
    } while (th::now() < deadline);
    return false;
}

TEST(FdrelayRelay, OnePassServesThePipesBeforeTheListeners)
{
    // With the relay stopped, a line is written to one of the command's
    // descriptors and a client connects to that service: both are ready in
    // the first pass after SIGCONT. The command writes each input line
    // "FD TEXT" to descriptor FD, then marks it done.
    th::TempDir dir;
    std::string marks = dir / "marks";
    Feeder f("while read -r fd text; do echo \"$text\" >&$fd; echo >>" + marks + "; done");
    th::Process &p = *f.p;
    auto written = [&](size_t lines) {
        double deadline = th::now() + th::seconds(10);
        while (th::read_file(marks).size() < lines && th::now() < deadline)
            usleep(2000);
        return th::read_file(marks).size() == lines;
    };
    ASSERT_TRUE(p.write_stdin("3 k 1\n"));
    ASSERT_EQ(fr::wait_info(f.info_port, "{\n\"k\":[1]\n}"), "{\n\"k\":[1]\n}");

    // Descriptor 3 first: the reply holds the line read in its pass.
    ASSERT_TRUE(stop(p.pid()));
    ASSERT_TRUE(p.write_stdin("3 k 2\n"));
    ASSERT_TRUE(written(2));
    int info = th::connect_local(f.info_port);
    ASSERT_GE(info, 0);
    kill(p.pid(), SIGCONT);
    EXPECT_EQ(th::recv_all(info, 10), fr::json_head + "{\n\"k\":[2]\n}");
    close(info);

    // Descriptor 1 first: what is read in the pass goes to the destination
    // before it (standard output); the new client gets only later output.
    ASSERT_TRUE(stop(p.pid()));
    ASSERT_TRUE(p.write_stdin("1 in the pass\n"));
    ASSERT_TRUE(written(3));
    int raw = th::connect_local(f.data_port);
    ASSERT_GE(raw, 0);
    kill(p.pid(), SIGCONT);
    EXPECT_EQ(th::recv_n(raw, 83), fr::json_head);
    ASSERT_TRUE(p.write_stdin("1 later\n"));
    EXPECT_EQ(th::recv_n(raw, 6), "later\n");
    EXPECT_TRUE(p.wait_out("in the pass\n"));
    EXPECT_EQ(p.out(), "in the pass\n");
    close(raw);
}

TEST(FdrelayInfo, BodiesForTheCases)
{
    struct Case {
        std::string lines, body;
    };
    const std::vector<Case> cases = {
        {"", "{\n}"},
        {"a 1\n", "{\n\"a\":[1]\n}"},
        // A new key goes in front; a known key changes in place.
        {"A 1\nB \"b\"\nA 2\n", "{\n\"B\":[\"b\"],\n\"A\":[2]\n}"},
        {"k  two  blanks \n", "{\n\"k\":[ two  blanks ]\n}"},
        {" v\n", "{\n\"\":[v]\n}"},
        {"k \n", "{\n\"k\":[]\n}"},
        {"k 1\r\n", "{\n\"k\":[1\r]\n}"},
        {"k\tv x\n", "{\n\"k\\u0009v\":[x]\n}"},
        {"Key 1\nkey 2\n", "{\n\"key\":[2],\n\"Key\":[1]\n}"},
        // An unfinished last line is not shown.
        {"a 1\nb 2", "{\n\"a\":[1]\n}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        Feeder f("cat >&3");
        f.p->write_stdin(c.lines);
        EXPECT_EQ(fr::wait_info(f.info_port, c.body), c.body);
    }
}

TEST(FdrelayInfo, CurlAndJsonParserAgree)
{
    Feeder f("cat >&3");
    f.p->write_stdin("rate 2500000\nname \"rx one\"\non true\nlist [1,2]\nrate 3e6\n");
    std::string body = "{\n\"list\":[[1,2]],\n\"on\":[true],\n\"name\":[\"rx one\"],\n\"rate\":[3e6]\n}";
    ASSERT_EQ(fr::wait_info(f.info_port, body), body);
    th::Result r = fr::curl({"-i", fr::url(f.info_port, "/anything?x=1")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fr::json_head + body);
    EXPECT_EQ(fr::parse_json(r.out.substr(83)),
              "{\"list\": [[1, 2]], \"on\": [true], \"name\": [\"rx one\"], \"rate\": [3000000.0]}\n");
}

TEST(FdrelayInfo, LineSplitOverReadsIsAppliedWhenComplete)
{
    Feeder f("cat >&3");
    f.p->write_stdin("k 1\n");
    ASSERT_EQ(fr::wait_info(f.info_port, "{\n\"k\":[1]\n}"), "{\n\"k\":[1]\n}");
    f.p->write_stdin("k 2");
    usleep(100000);
    EXPECT_EQ(fr::info_body(f.info_port), "{\n\"k\":[1]\n}");
    f.p->write_stdin("22");
    usleep(100000);
    EXPECT_EQ(fr::info_body(f.info_port), "{\n\"k\":[1]\n}");
    f.p->write_stdin("\nj 0\n");
    EXPECT_EQ(fr::wait_info(f.info_port, "{\n\"j\":[0],\n\"k\":[222]\n}"), "{\n\"j\":[0],\n\"k\":[222]\n}");
}

TEST(FdrelayInfo, InvalidLinesEndTheRelay)
{
    for (const std::string &bad : {std::string("\n"), std::string("\r\n"), std::string("key\tvalue\n")}) {
        SCOPED_TRACE(bad);
        th::Options o = timeout(20);
        o.input = "good 1\n" + bad;
        th::Result r = th::run(relay({"--info3-httpd", "0", "sh", "-c", "cat >&3"}), o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.compare(0, not_stdout.size() + not_fd4.size(), not_stdout + not_fd4), 0);
        EXPECT_NE(r.err.find("Invalid format on fd 3: "), std::string::npos) << r.err;
    }
}

TEST(FdrelayInfo, LineLengthLimit)
{
    // 65535 bytes and the line end fit, also in pieces.
    std::string value = "\"" + std::string(65531, 'v') + "\"";
    std::string line = "k " + value;
    ASSERT_EQ(line.size(), 65535u);
    Feeder f("cat >&3");
    f.p->write_stdin(line.substr(0, 30000));
    usleep(50000);
    f.p->write_stdin(line.substr(30000) + "\n");
    std::string body = "{\n\"k\":[" + value + "]\n}";
    EXPECT_TRUE(fr::wait_info(f.info_port, body) == body);

    // One byte more without a line end is a failure.
    th::Options o = timeout(20);
    o.input = line + "x";
    th::Result r = th::run(relay({"--info3-httpd", "0", "sh", "-c", "cat >&3"}), o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, not_stdout + not_fd4 + "fdrelay: line on fd 3 longer than 65535 bytes\n");
}

TEST(FdrelayInfo, EndOfInputWithUnfinishedLineEndsWithZero)
{
    th::Options o = timeout(20);
    o.input = "a 1\nb 2";
    th::Result r = th::run(relay({"--info3-httpd", "0", "sh", "-c", "cat >&3"}), o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, not_stdout + not_fd4);
}

TEST(FdrelayInfo, KeysAreEscapedIntoValidJson)
{
    Feeder f("cat >&3");
    f.p->write_stdin("q\"uote 1\nback\\slash 2\nctl\x01\x1f 3\n");
    std::string body = "{\n\"ctl\\u0001\\u001f\":[3],\n\"back\\\\slash\":[2],\n\"q\\\"uote\":[1]\n}";
    ASSERT_EQ(fr::wait_info(f.info_port, body), body);
    EXPECT_EQ(fr::parse_json(body), "{\"ctl\\u0001\\u001f\": [3], \"back\\\\slash\": [2], \"q\\\"uote\": [1]}\n");
}

// Newest-first list of keys with their last values: the body the relay must
// show for the complete lines of a text.
std::string model_body(const std::string &text)
{
    std::vector<std::pair<std::string, std::string>> list;
    size_t start = 0, eol;
    while ((eol = text.find('\n', start)) != std::string::npos) {
        std::string line = text.substr(start, eol - start);
        size_t blank = line.find(' ');
        std::string key = line.substr(0, blank), value = line.substr(blank + 1);
        bool known = false;
        for (auto &kv : list)
            if (kv.first == key) {
                kv.second = value;
                known = true;
            }
        if (!known)
            list.insert(list.begin(), {key, value});
        start = eol + 1;
    }
    std::string body = "{\n";
    for (size_t i = 0; i < list.size(); i++)
        body += "\"" + list[i].first + "\":[" + list[i].second + "]" + (i + 1 < list.size() ? "," : "") + "\n";
    return body + "}";
}

TEST(FdrelayInfo, RandomCutsGiveTheModelsBody)
{
    unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::string text;
    for (int i = 0; i < 400; i++) {
        std::string key = "k" + std::to_string(rng() % 12);
        std::string value = std::to_string(rng() % 100000);
        if (rng() % 4 == 0)
            value = "\"a  b\"";
        text += key + " " + value + "\n";
    }
    Feeder f("cat >&3");
    size_t done = 0;
    while (done < text.size()) {
        size_t n = std::min(text.size() - done, static_cast<size_t>(1 + rng() % 40));
        f.p->write_stdin(text.substr(done, n));
        done += n;
        if (rng() % 8 == 0) {
            std::string want = model_body(text.substr(0, done));
            ASSERT_EQ(fr::wait_info(f.info_port, want), want) << "after " << done << " bytes";
        } else if (rng() % 2 == 0) {
            usleep(1000);
        }
    }
    std::string want = model_body(text);
    EXPECT_EQ(fr::wait_info(f.info_port, want), want);
}

// A relay whose command copies what it reads on descriptor 4 to a file.
struct Controlled {
    th::TempDir dir;
    std::string got = dir / "fd4";
    int port = th::free_port();
    std::unique_ptr<th::Process> p;
    explicit Controlled(bool verbose = false)
    {
        std::vector<std::string> args;
        if (verbose)
            args.push_back("-v");
        args.insert(args.end(), {"--control4-httpd", std::to_string(port), "sh", "-c", "cat <&4 >" + got});
        p.reset(new th::Process(relay(args)));
        EXPECT_TRUE(fr::wait_listen(port));
    }
    bool wait_got(const std::string &want)
    {
        double deadline = th::now() + th::seconds(10);
        while (th::read_file(got) != want && th::now() < deadline)
            usleep(5000);
        return th::read_file(got) == want;
    }
};

TEST(FdrelayControl, EchoAndDescriptorFourGetTheRequestLine)
{
    Controlled c(true);
    th::Result r = fr::curl({"-i", fr::url(c.port, "/set?gain=10")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fr::control_head + "ECHO: GET /set?gain=10 HTTP/1.1\r\n");
    EXPECT_TRUE(c.wait_got("GET /set?gain=10 HTTP/1.1\r\n"));
    EXPECT_TRUE(c.p->wait_err("Control request: GET /set?gain=10 HTTP/1.1\r\n\n"));
    EXPECT_EQ(c.p->err(), not_stdout + not_fd3 + "Control request: GET /set?gain=10 HTTP/1.1\r\n\n");

    // A request with a body that is never read still gets its whole reply.
    th::Result post = fr::curl({"-i", "--data-binary", std::string(20000, 'b'), fr::url(c.port, "/p")});
    EXPECT_EQ(post.status, 0) << post.err;
    EXPECT_EQ(post.out, fr::control_head + "ECHO: POST /p HTTP/1.1\r\n");
    EXPECT_TRUE(c.wait_got("GET /set?gain=10 HTTP/1.1\r\nPOST /p HTTP/1.1\r\n"));
}

TEST(FdrelayControl, LongRequestLineAndShortRequests)
{
    Controlled c;
    std::string expect;
    // 300 bytes: the first 255 are passed on and echoed; the rest reads as a
    // header line.
    std::string line = "GET /" + std::string(284, 'a') + " HTTP/1.0\r\n";
    ASSERT_EQ(line.size(), 300u);
    std::string r = fr::http_exchange(c.port, line + "Host: x\r\nAccept: */*\r\n\r\n");
    EXPECT_EQ(r, fr::control_head + "ECHO: " + line.substr(0, 255));
    expect += line.substr(0, 255);
    // The rest is only the line end: the skipping stops there, and the real
    // headers stay unread; the reply is the same.
    std::string exact = "GET /" + std::string(241, 'b') + " HTTP/1.0\r\n";
    ASSERT_EQ(exact.size(), 257u);
    r = fr::http_exchange(c.port, exact + "Host: x\r\nAccept: */*\r\n\r\n");
    EXPECT_EQ(r, fr::control_head + "ECHO: " + exact.substr(0, 255));
    expect += exact.substr(0, 255);
    // Only a request line, then the client ends its side.
    int fd = th::connect_local(c.port);
    th::send_all(fd, "PUT /x HTTP/1.0\n");
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(th::recv_all(fd, 10), fr::control_head + "ECHO: PUT /x HTTP/1.0\n");
    close(fd);
    expect += "PUT /x HTTP/1.0\n";
    // A line cut by a NUL byte goes on up to the NUL.
    r = fr::http_exchange(c.port, std::string("GET /n\0ul HTTP/1.0\r\n\r\n", 22));
    EXPECT_EQ(r, fr::control_head + "ECHO: GET /n");
    expect += "GET /n";
    EXPECT_TRUE(c.wait_got(expect));
}

TEST(FdrelayListeners, OrdinaryRequestsAreAnsweredAtOnce)
{
    // Each service answers an ordinary request as soon as it is sent, with
    // no wait on the client: curl and a bare HTTP/1.0 request, the raw
    // stream's head included.
    int data = th::free_port(), info = th::free_port(), control = th::free_port();
    th::Process p(relay({"--data1-httpd", std::to_string(data), "--info3-httpd", std::to_string(info),
                         "--control4-httpd", std::to_string(control), "sh", "-c",
                         "echo 'k 1' >&3; exec cat <&4"}));
    for (int port : {data, info, control})
        ASSERT_TRUE(fr::wait_listen(port));
    const std::string body = "{\n\"k\":[1]\n}";
    ASSERT_EQ(fr::wait_info(info, body), body);
    const std::string bare = "GET / HTTP/1.0\r\n\r\n";
    struct Case {
        std::string what;
        int port;
        bool curl;
        std::string reply;   // the whole reply; for the raw stream, its head
    };
    const std::vector<Case> cases = {
        {"control, curl", control, true, fr::control_head + "ECHO: GET /set?gain=1 HTTP/1.1\r\n"},
        {"control, bare", control, false, fr::control_head + "ECHO: " + bare.substr(0, 16)},
        {"info, curl", info, true, fr::json_head + body},
        {"info, bare", info, false, fr::json_head + body},
        {"raw stream head, bare", data, false, fr::json_head},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        double start = th::now();
        std::string got;
        if (c.curl) {
            th::Result r = fr::curl({"-i", fr::url(c.port, "/set?gain=1")});
            EXPECT_EQ(r.status, 0) << r.err;
            got = r.out;
        } else if (c.port == data) {
            int fd = th::connect_local(c.port);
            th::send_all(fd, bare);
            got = th::recv_n(fd, c.reply.size(), 10);
            close(fd);
        } else {
            got = fr::http_exchange(c.port, bare);
        }
        double took = th::now() - start;
        EXPECT_EQ(got, c.reply);
        EXPECT_LT(took, prompt());
    }
    EXPECT_TRUE(p.running());
}

TEST(FdrelayListeners, PortValues)
{
    int p = th::free_port();
    struct Case {
        std::string value;
        int port;
    };
    std::vector<Case> cases = {
        {std::to_string(p) + "ab", p},
        {std::to_string(65536 + p), p},
        {" +" + std::to_string(p), p},
    };
    if (!fr::is_listening(65535))
        cases.push_back({"2147483648", 65535});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        th::Process r(relay({"--info3-httpd", c.value, "sh", "-c", "sleep 30"}));
        EXPECT_TRUE(fr::wait_listen(c.port));
        EXPECT_EQ(fr::info_body(c.port), "{\n}");
        r.kill_group();
        r.wait();
        // The listener goes with the relay.
        double deadline = th::now() + th::seconds(5);
        while (fr::is_listening(c.port) && th::now() < deadline)
            usleep(5000);
    }
}

TEST(FdrelayListeners, SamePortTwiceFailsAtBind)
{
    int p = th::free_port();
    th::Result r = th::run(relay({"--data1-httpd", std::to_string(p), "--control4-httpd",
                                  std::to_string(p), "sh", "-c", "sleep 1"}),
                           timeout(20));
    EXPECT_EQ(r.status, 1);
    // The child's message and the relay's run side by side.
    EXPECT_NE(r.err.find(not_fd3), std::string::npos);
    EXPECT_NE(r.err.find("bind: Address already in use\n"), std::string::npos);
    EXPECT_EQ(r.err.size(), not_fd3.size() + 29);
}

TEST(FdrelayListeners, PortZeroListensSomewhere)
{
    // The system picks the port and the relay says nothing about it: the
    // service is on (no message from the child) and the relay runs.
    th::Options o;
    o.input = "x 1\n";
    th::Result r = th::run(relay({"--info3-httpd", "0", "--control4-httpd", "65536", "sh", "-c",
                                  "cat >&3"}),
                           o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, not_stdout);
}

}  // namespace
