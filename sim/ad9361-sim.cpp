// ad9361-sim: an AD9361 with its receive and transmit cores, as libiio 0.24's
// network backend sees it. A loopback TCP server speaking the iiod protocol:
// it describes the context, keeps attribute values, logs every write and
// buffer event, serves deterministic receive samples and records transmitted
// bytes. Faults are chosen on the command line. See sim/README.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exit statuses of the emulator's own failures, apart from the command's
// (as timeout(1) and env(1) do).
constexpr int status_failed = 125;
constexpr int status_no_exec = 127;

// A request line longer than this is not the protocol; libiio's longest is
// well under 200 bytes.
constexpr size_t max_line = 4096;
// Largest attribute value taken; a sysfs attribute holds one page, the
// longest FIR text a few KiB.
constexpr uint64_t max_attr_value = 1 << 20;
// Largest buffer accepted at OPEN, in bytes; replies carry lengths as int.
constexpr uint64_t max_buffer_bytes = 1u << 30;
// Receive data is generated and sent, and transmit data received, in pieces
// of at most this size, so memory stays bounded whatever the buffer size.
constexpr size_t max_chunk = 4u << 20;
// Connections served at once; more are closed at once.
constexpr int max_connections = 64;
// How long to let connections notice their client's end after the command
// has ended, so that their last log lines are written.
constexpr int exit_grace_ms = 300;

constexpr uint32_t sample_mul = 0x9E3779B1u;
constexpr uint32_t channel_mul = 0x7F4A7C15u;

struct Attr {
    std::string name;
    std::string value;
};

struct Channel {
    std::string id;
    std::string label;   // optional XML name
    bool output;
    int index;           // scan index, -1 when the channel does not stream
    std::vector<Attr> attrs;
};

struct Device {
    std::string id, name;
    std::vector<Channel> chans;   // in mask-bit order
    std::vector<Attr> attrs;
    bool busy = false;            // a buffer is open on it
};

struct FailRule {
    std::string attr;
    unsigned nth;   // 0: every write
    int err;
};

struct Options {
    int port = 0;
    std::string log_path, tx_path;
    std::vector<FailRule> fail_writes;
    std::vector<std::string> omit_devices;
    std::vector<std::string> omit_channels;   // DEV/CHAN/DIR
    bool wide = false;
    int refuse_kbuf = 0;                      // errno, 0 = accept
    long eof_after = -1, drop_after = -1;
    bool no_devices = false;
    std::vector<char *> command;
};

Options opt;
std::vector<Device> devices;
std::string print_reply;   // the whole PRINT reply, built once

// Guards the devices (values, busy flags), the write counters, the log and
// the connection count. Log lines are written while it is held, so that
// their order is the order of the events.
std::mutex lock;
std::condition_variable conn_changed;
int connections = 0;
std::map<std::string, unsigned> write_counts;
int log_fd = -1;
int tx_fd = -1;
std::mutex tx_lock;

struct ErrnoName {
    const char *name;
    int value;
};

const ErrnoName errno_names[] = {
    {"EPERM", EPERM},         {"ENOENT", ENOENT},       {"EINTR", EINTR},
    {"EIO", EIO},             {"ENXIO", ENXIO},         {"E2BIG", E2BIG},
    {"EBADF", EBADF},         {"EAGAIN", EAGAIN},       {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},       {"EFAULT", EFAULT},       {"EBUSY", EBUSY},
    {"EEXIST", EEXIST},       {"ENODEV", ENODEV},       {"EINVAL", EINVAL},
    {"ENOSPC", ENOSPC},       {"EPIPE", EPIPE},         {"EDOM", EDOM},
    {"ERANGE", ERANGE},       {"ENOSYS", ENOSYS},       {"ENODATA", ENODATA},
    {"ETIME", ETIME},         {"EPROTO", EPROTO},       {"EOVERFLOW", EOVERFLOW},
    {"EOPNOTSUPP", EOPNOTSUPP}, {"ENOTSUP", ENOTSUP},   {"ECONNRESET", ECONNRESET},
    {"ENOBUFS", ENOBUFS},     {"ETIMEDOUT", ETIMEDOUT}, {"ECONNREFUSED", ECONNREFUSED},
    {"EHOSTUNREACH", EHOSTUNREACH}, {"EALREADY", EALREADY}, {"ECANCELED", ECANCELED},
};

[[noreturn]] void die(const char *fmt, const char *arg)
{
    fprintf(stderr, "ad9361-sim: ");
    fprintf(stderr, fmt, arg);
    fputc('\n', stderr);
    exit(status_failed);
}

void usage(FILE *f)
{
    fputs("Usage: ad9361-sim [options] [-- COMMAND ARGS...]\n"
          "Emulate an AD9361 behind libiio's network protocol on 127.0.0.1.\n"
          "\nOptions:\n"
          "  --port N                    listen on port N (default: a free port)\n"
          "  --log FILE                  write one line per event to FILE\n"
          "  --tx-file FILE              append every transmitted byte to FILE\n"
          "  --fail-write ATTR[@N]=ERRNO refuse every (or the N-th) write of ATTR\n"
          "  --omit-device NAME          leave device NAME out of the context\n"
          "  --omit-channel DEV/CHAN/DIR leave a channel out (DIR: in or out)\n"
          "  --wide-samples              32-bit sample storage on the streaming cores\n"
          "  --refuse-kbuf[=ERRNO]       refuse kernel buffer counts (default EBUSY)\n"
          "  --eof-after K               answer refills after the K-th with 0 bytes\n"
          "  --drop-after K              close a buffer connection after K refills or pushes\n"
          "  --no-devices                a context without any device\n"
          "Without COMMAND the port is printed on stdout and the emulator serves until\n"
          "SIGTERM or SIGINT; with COMMAND it runs it with IIOD_REMOTE set and exits\n"
          "with its status.\n",
          f);
}

// Parses a decimal number without sign, blanks or excess; false if the text
// is anything else or above max.
bool parse_count(const std::string &s, uint64_t max, uint64_t *out)
{
    if (s.empty() || s.size() > 19)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max)
        return false;
    *out = v;
    return true;
}

// An errno given as a number or as a name; dies on anything else.
int parse_errno(const std::string &s)
{
    uint64_t v;
    if (parse_count(s, 4095, &v) && v > 0)
        return static_cast<int>(v);
    for (const ErrnoName &e : errno_names)
        if (s == e.name)
            return e.value;
    die("unknown errno '%s'", s.c_str());
}

long parse_k(const char *s, const char *what)
{
    uint64_t v;
    if (!parse_count(s, 0x7fffffff, &v))
        die(what, s);
    return static_cast<long>(v);
}

void parse_fail_write(const std::string &s)
{
    size_t eq = s.rfind('=');
    if (eq == std::string::npos || eq == 0)
        die("bad --fail-write '%s' (ATTR[@N]=ERRNO)", s.c_str());
    FailRule r;
    r.attr = s.substr(0, eq);
    r.nth = 0;
    r.err = parse_errno(s.substr(eq + 1));
    size_t at = r.attr.find('@');
    if (at != std::string::npos) {
        uint64_t n;
        if (!parse_count(r.attr.substr(at + 1), 0xffffffffu, &n) || n == 0 || at == 0)
            die("bad --fail-write '%s' (N counts from 1)", s.c_str());
        r.nth = static_cast<unsigned>(n);
        r.attr.resize(at);
    }
    opt.fail_writes.push_back(r);
}

void parse_options(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> const char * {
            if (++i >= argc) {
                usage(stderr);
                die("missing value after %s", a.c_str());
            }
            return argv[i];
        };
        if (a == "--") {
            for (int j = i + 1; j < argc; j++)
                opt.command.push_back(argv[j]);
            if (opt.command.empty())
                die("%s", "no command after --");
            opt.command.push_back(nullptr);
            return;
        } else if (a == "--port") {
            const char *v = value();
            uint64_t p;
            if (!parse_count(v, 65535, &p))
                die("bad port '%s'", v);
            opt.port = static_cast<int>(p);
        } else if (a == "--log") {
            opt.log_path = value();
        } else if (a == "--tx-file") {
            opt.tx_path = value();
        } else if (a == "--fail-write") {
            parse_fail_write(value());
        } else if (a == "--omit-device") {
            opt.omit_devices.push_back(value());
        } else if (a == "--omit-channel") {
            opt.omit_channels.push_back(value());
        } else if (a == "--wide-samples") {
            opt.wide = true;
        } else if (a == "--refuse-kbuf") {
            opt.refuse_kbuf = EBUSY;
        } else if (a.compare(0, 14, "--refuse-kbuf=") == 0) {
            opt.refuse_kbuf = parse_errno(a.substr(14));
        } else if (a == "--eof-after") {
            opt.eof_after = parse_k(value(), "bad count '%s' after --eof-after");
        } else if (a == "--drop-after") {
            opt.drop_after = parse_k(value(), "bad count '%s' after --drop-after");
        } else if (a == "--no-devices") {
            opt.no_devices = true;
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            exit(0);
        } else {
            usage(stderr);
            die("unknown option '%s'", a.c_str());
        }
    }
}

// The value the real driver would show before anything is written: its text
// with the trailing newline turned into a NUL, as iiod sends it.
Attr attr(const char *name, const char *value)
{
    return Attr{name, std::string(value) + '\0'};
}

Channel phy_voltage(bool output)
{
    const char *port = output ? "A" : "A_BALANCED";
    return Channel{"voltage0", "", output, -1,
                   {attr("rf_port_select", port), attr("rf_bandwidth", "18000000"),
                    attr("in_voltage_sampling_frequency", "30720000"),
                    attr("out_voltage_sampling_frequency", "30720000"),
                    attr("sampling_frequency", "30720000")}};
}

void build_devices()
{
    if (opt.no_devices)
        return;
    Device phy;
    phy.id = "iio:device0";
    phy.name = "ad9361-phy";
    phy.chans.push_back(phy_voltage(false));
    phy.chans.push_back(phy_voltage(true));
    phy.chans.push_back(Channel{"altvoltage0", "RX_LO", true, -1, {attr("frequency", "2400000000")}});
    phy.chans.push_back(Channel{"altvoltage1", "TX_LO", true, -1, {attr("frequency", "2450000000")}});
    phy.attrs = {attr("filter_fir_config", "FIR Rx: 0,0 Tx: 0,0"),
                 attr("in_voltage_filter_fir_en", "0"), attr("out_voltage_filter_fir_en", "0")};
    devices.push_back(phy);

    Device rx, tx;
    rx.id = "iio:device1";
    rx.name = "cf-ad9361-lpc";
    tx.id = "iio:device2";
    tx.name = "cf-ad9361-dds-core-lpc";
    for (int c = 0; c < 4; c++) {
        std::string id = "voltage" + std::to_string(c);
        rx.chans.push_back(Channel{id, "", false, c, {}});
        tx.chans.push_back(Channel{id, "", true, c, {}});
    }
    devices.push_back(rx);
    devices.push_back(tx);

    for (const std::string &name : opt.omit_devices) {
        auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const Device &d) { return d.name == name; });
        if (it == devices.end())
            die("no device '%s' to omit", name.c_str());
        devices.erase(it);
    }
    for (const std::string &omitted : opt.omit_channels) {
        size_t s1 = omitted.find('/'), s2 = omitted.rfind('/');
        std::string dir = s2 == std::string::npos ? "" : omitted.substr(s2 + 1);
        if (s1 == s2 || (dir != "in" && dir != "out"))
            die("bad --omit-channel '%s' (DEV/CHAN/in|out)", omitted.c_str());
        std::string dev = omitted.substr(0, s1), chan = omitted.substr(s1 + 1, s2 - s1 - 1);
        bool found = false;
        for (Device &d : devices) {
            if (d.name != dev)
                continue;
            for (auto it = d.chans.begin(); it != d.chans.end(); ++it)
                if (it->id == chan && it->output == (dir == "out")) {
                    d.chans.erase(it);
                    found = true;
                    break;
                }
        }
        if (!found)
            die("no channel '%s' to omit", omitted.c_str());
    }
}

std::string xml_escape(const std::string &s)
{
    std::string r;
    for (char c : s) {
        if (c == '&')
            r += "&amp;";
        else if (c == '<')
            r += "&lt;";
        else if (c == '"')
            r += "&quot;";
        else
            r += c;
    }
    return r;
}

// The context as XML, with an internal DTD that it conforms to: libiio
// validates against it and would print validity errors without one. ids are
// CDATA, not ID, because channel ids repeat.
void build_print_reply()
{
    std::string x =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<!DOCTYPE context [\n"
        "<!ELEMENT context (context-attribute | device)*>\n"
        "<!ATTLIST context name CDATA #REQUIRED description CDATA #IMPLIED "
        "version-major CDATA #REQUIRED version-minor CDATA #REQUIRED version-git CDATA #REQUIRED>\n"
        "<!ELEMENT context-attribute EMPTY>\n"
        "<!ATTLIST context-attribute name CDATA #REQUIRED value CDATA #REQUIRED>\n"
        "<!ELEMENT device (attribute | buffer-attribute | channel | debug-attribute)*>\n"
        "<!ATTLIST device id CDATA #REQUIRED name CDATA #IMPLIED label CDATA #IMPLIED>\n"
        "<!ELEMENT channel (scan-element?, attribute*)>\n"
        "<!ATTLIST channel id CDATA #REQUIRED name CDATA #IMPLIED type (input|output) #REQUIRED>\n"
        "<!ELEMENT scan-element EMPTY>\n"
        "<!ATTLIST scan-element index CDATA #REQUIRED format CDATA #REQUIRED scale CDATA #IMPLIED>\n"
        "<!ELEMENT attribute EMPTY>\n"
        "<!ATTLIST attribute name CDATA #REQUIRED filename CDATA #IMPLIED>\n"
        "<!ELEMENT debug-attribute EMPTY>\n"
        "<!ATTLIST debug-attribute name CDATA #REQUIRED>\n"
        "<!ELEMENT buffer-attribute EMPTY>\n"
        "<!ATTLIST buffer-attribute name CDATA #REQUIRED>\n"
        "]>\n"
        "<context name=\"ad9361-sim\" description=\"AD9361 emulator\" version-major=\"0\" "
        "version-minor=\"24\" version-git=\"v0.24-sim\">\n";
    const char *format = opt.wide ? "le:S16/32>>0" : "le:S16/16>>0";
    for (const Device &d : devices) {
        x += "<device id=\"" + d.id + "\" name=\"" + d.name + "\">\n";
        for (const Channel &c : d.chans) {
            x += "<channel id=\"" + c.id + "\"";
            if (!c.label.empty())
                x += " name=\"" + c.label + "\"";
            x += c.output ? " type=\"output\">" : " type=\"input\">";
            if (c.index >= 0)
                x += "<scan-element index=\"" + std::to_string(c.index) + "\" format=\"" +
                     xml_escape(format) + "\" scale=\"1.000000\"/>";
            for (const Attr &a : c.attrs)
                x += "<attribute name=\"" + a.name + "\"/>";
            x += "</channel>\n";
        }
        for (const Attr &a : d.attrs)
            x += "<attribute name=\"" + a.name + "\"/>\n";
        x += "</device>\n";
    }
    x += "</context>";
    print_reply = std::to_string(x.size()) + "\n" + x + "\n";
}

// ---- the event log ----------------------------------------------------

// Attribute values in the log: printable ASCII as is, the rest as \xHH.
std::string escape(const std::string &s)
{
    static const char hex[] = "0123456789abcdef";
    std::string r;
    for (unsigned char c : s) {
        if (c == '\\') {
            r += "\\\\";
        } else if (c >= 0x20 && c <= 0x7e) {
            r += static_cast<char>(c);
        } else {
            r += "\\x";
            r += hex[c >> 4];
            r += hex[c & 15];
        }
    }
    return r;
}

// Writes one line to the log; the caller holds `lock`. A log that cannot be
// written is not worth ending the emulation for.
void log_line(const std::string &line)
{
    if (log_fd < 0)
        return;
    std::string l = line + "\n";
    size_t done = 0;
    while (done < l.size()) {
        ssize_t w = write(log_fd, l.data() + done, l.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        done += static_cast<size_t>(w);
    }
}

void log_event(const std::string &line)
{
    std::lock_guard<std::mutex> g(lock);
    log_line(line);
}

// ---- connection I/O ---------------------------------------------------

struct Buffer {
    int dev = -1;             // index into devices, -1 = none open
    uint64_t bytes = 0;       // samples x sample size
    std::string mask_reply;   // echoed in the first chunk of each refill
    int nch = 0;
    uint32_t first[4];        // k x sample_mul + c x channel_mul at k = 0
    unsigned storage = 2;     // bytes per channel in a sample
    uint32_t k = 0;           // next sample number to generate
    uint64_t ready = 0;       // bytes generated ahead for the next refill
    long refills = 0, pushes = 0;
};

struct Conn {
    int fd;
    std::vector<char> in;
    size_t start = 0, end = 0;
    std::vector<char> out;    // receive data / transmit payload staging
    Buffer buf;
};

bool send_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool send_str(Conn &c, const std::string &s) { return send_all(c.fd, s.data(), s.size()); }

bool send_int(Conn &c, long v) { return send_str(c, std::to_string(v) + "\n"); }

// Fills the input buffer further; false at end of file or on an error.
bool fill(Conn &c)
{
    if (c.start > 0) {
        memmove(c.in.data(), c.in.data() + c.start, c.end - c.start);
        c.end -= c.start;
        c.start = 0;
    }
    while (true) {
        ssize_t r = recv(c.fd, c.in.data() + c.end, c.in.size() - c.end, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        c.end += static_cast<size_t>(r);
        return true;
    }
}

// Next request line without its line end. 1: a line; 0: end of file (or an
// error); -1: a line longer than max_line.
int read_line(Conn &c, std::string *line)
{
    size_t scanned = 0;
    while (true) {
        char *base = c.in.data() + c.start;
        size_t have = c.end - c.start;
        void *nl = memchr(base + scanned, '\n', have - scanned);
        if (nl) {
            size_t len = static_cast<size_t>(static_cast<char *>(nl) - base);
            line->assign(base, len);
            if (!line->empty() && line->back() == '\r')
                line->pop_back();
            c.start += len + 1;
            return 1;
        }
        if (have > max_line)
            return -1;
        scanned = have;
        if (!fill(c))
            return 0;
    }
}

// Reads exactly n bytes to dst (or drops them when dst is null).
bool read_exact(Conn &c, char *dst, size_t n)
{
    while (n > 0) {
        if (c.start == c.end && dst && n >= c.in.size()) {
            // A large payload goes straight to its place, in as few wake-ups
            // as the socket allows.
            ssize_t r = recv(c.fd, dst, n, MSG_WAITALL);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            dst += r;
            n -= static_cast<size_t>(r);
            continue;
        }
        if (c.start == c.end && !fill(c))
            return false;
        size_t k = std::min(n, c.end - c.start);
        if (dst) {
            memcpy(dst, c.in.data() + c.start, k);
            dst += k;
        }
        c.start += k;
        n -= k;
    }
    return true;
}

// ---- requests ---------------------------------------------------------

std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> t;
    size_t p = 0;
    while (true) {
        size_t q = line.find(' ', p);
        t.push_back(line.substr(p, q == std::string::npos ? std::string::npos : q - p));
        if (q == std::string::npos)
            break;
        p = q + 1;
    }
    return t;
}

std::string upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// A device by id or name (the real server takes both), or -1.
int find_device(const std::string &s)
{
    for (size_t i = 0; i < devices.size(); i++)
        if (devices[i].id == s || devices[i].name == s)
            return static_cast<int>(i);
    return -1;
}

// What a READ or WRITE names: an attribute and the text of its target for
// the log, or an error number.
struct Target {
    int err = 0;
    Attr *attr = nullptr;
    int dev = -1;
    std::string where;   // CHANNEL/in, CHANNEL/out or -
};

// tokens: everything between the command word and (for WRITE) the length.
Target find_target(const std::vector<std::string> &t, size_t from, size_t to)
{
    Target r;
    if (to <= from) {
        r.err = EINVAL;
        return r;
    }
    r.dev = find_device(t[from]);
    if (r.dev < 0) {
        r.err = ENODEV;
        return r;
    }
    Device &d = devices[static_cast<size_t>(r.dev)];
    size_t n = to - from;
    std::vector<Attr> *list = nullptr;
    std::string name;
    std::string kind = n >= 3 ? upper(t[from + 1]) : n == 2 ? upper(t[from + 1]) : "";
    if (n == 4 && (kind == "INPUT" || kind == "OUTPUT")) {
        bool output = kind == "OUTPUT";
        for (Channel &c : d.chans)
            if (c.id == t[from + 2] && c.output == output) {
                list = &c.attrs;
                r.where = c.id + (output ? "/out" : "/in");
            }
        if (!list) {
            r.err = ENOENT;
            return r;
        }
        name = t[from + 3];
    } else if (n == 3 && (kind == "DEBUG" || kind == "BUFFER")) {
        r.err = ENOENT;   // this device has no debug or buffer attributes
        return r;
    } else if (n == 2) {
        list = &d.attrs;
        r.where = "-";
        name = t[from + 1];
    } else {
        r.err = EINVAL;
        return r;
    }
    for (Attr &a : *list)
        if (a.name == name)
            r.attr = &a;
    if (!r.attr)
        r.err = name.empty() ? EINVAL : ENOENT;
    return r;
}

bool do_read(Conn &c, const std::vector<std::string> &t)
{
    std::string reply;
    {
        std::lock_guard<std::mutex> g(lock);
        Target tg = find_target(t, 1, t.size());
        if (tg.err)
            reply = "-" + std::to_string(tg.err) + "\n";
        else
            reply = std::to_string(tg.attr->value.size()) + "\n" + tg.attr->value + "\n";
    }
    return send_str(c, reply);
}

// WRITE ... LEN, then LEN payload bytes: the payload is always consumed, so
// that the connection stays in step even when the write is refused.
bool do_write(Conn &c, const std::vector<std::string> &t)
{
    uint64_t len;
    if (t.size() < 3 || !parse_count(t.back(), max_attr_value, &len)) {
        // No trustworthy length: the next bytes could be anything.
        send_int(c, -EINVAL);
        return false;
    }
    std::string value(static_cast<size_t>(len), '\0');
    if (!read_exact(c, &value[0], value.size()))
        return false;
    int reply;
    {
        std::lock_guard<std::mutex> g(lock);
        Target tg = find_target(t, 1, t.size() - 1);
        if (tg.err) {
            reply = -tg.err;
        } else {
            unsigned n = ++write_counts[tg.attr->name];
            int err = 0;
            for (const FailRule &r : opt.fail_writes)
                if (r.attr == tg.attr->name && (r.nth == 0 || r.nth == n))
                    err = r.err;
            const std::string &dev = devices[static_cast<size_t>(tg.dev)].name;
            std::string what = dev + " " + tg.where + " " + tg.attr->name + " " + escape(value);
            if (err) {
                log_line("refused " + what + " " + std::to_string(err));
                reply = -err;
            } else {
                log_line("write " + what);
                tg.attr->value = value;
                reply = static_cast<int>(len);
            }
        }
    }
    return send_int(c, reply);
}

bool do_set(Conn &c, const std::vector<std::string> &t)
{
    int reply;
    {
        std::lock_guard<std::mutex> g(lock);
        int dev = t.size() == 4 ? find_device(t[1]) : -1;
        uint64_t n;
        if (t.size() != 4 || upper(t[2]) != "BUFFERS_COUNT") {
            reply = -EINVAL;
        } else if (dev < 0) {
            reply = -ENODEV;
        } else if (!parse_count(t[3], 0x7fffffff, &n) || n == 0) {
            reply = -EINVAL;
        } else {
            Device &d = devices[static_cast<size_t>(dev)];
            int err = opt.refuse_kbuf ? opt.refuse_kbuf : d.busy ? EBUSY : 0;
            if (err) {
                log_line("kbuf-refused " + d.name + " " + std::to_string(n) + " " + std::to_string(err));
                reply = -err;
            } else {
                log_line("kbuf " + d.name + " " + std::to_string(n));
                reply = 0;
            }
        }
    }
    return send_int(c, reply);
}

int hexval(char h)
{
    if (h >= '0' && h <= '9')
        return h - '0';
    if (h >= 'a' && h <= 'f')
        return h - 'a' + 10;
    if (h >= 'A' && h <= 'F')
        return h - 'A' + 10;
    return -1;
}

// Checks an OPEN request and takes the device; 0 or an errno. The caller
// holds `lock`.
int open_buffer(Conn &c, int dev, const std::string &samples, const std::string &mask)
{
    Device &d = devices[static_cast<size_t>(dev)];
    size_t words = (d.chans.size() + 31) / 32;
    if (words == 0 || mask.size() != words * 8)
        return EINVAL;
    std::vector<bool> bits(words * 32);
    for (size_t i = 0; i < mask.size(); i++) {
        int h = hexval(mask[i]);
        if (h < 0)
            return EINVAL;
        // Most significant word first, each word most significant digit first.
        size_t bit0 = (mask.size() - 1 - i) * 4;
        for (int b = 0; b < 4; b++)
            bits[bit0 + static_cast<size_t>(b)] = (h >> b) & 1;
    }
    Buffer b;
    b.storage = opt.wide ? 4 : 2;
    for (size_t k = 0; k < bits.size(); k++) {
        if (!bits[k])
            continue;
        if (k >= d.chans.size() || d.chans[k].index < 0)
            return EINVAL;
        b.first[b.nch++] = static_cast<uint32_t>(d.chans[k].index) * channel_mul;
    }
    if (b.nch == 0)
        return EINVAL;
    uint64_t n;
    if (!parse_count(samples, max_buffer_bytes, &n) || n == 0)
        return EINVAL;
    b.bytes = n * b.storage * static_cast<unsigned>(b.nch);
    if (b.bytes > max_buffer_bytes)
        return EINVAL;
    if (c.buf.dev >= 0 || d.busy)
        return EBUSY;
    b.dev = dev;
    char m[16];
    b.mask_reply.clear();
    for (size_t w = words; w-- > 0;) {
        uint32_t v = 0;
        for (int i = 0; i < 32; i++)
            if (bits[w * 32 + static_cast<size_t>(i)])
                v |= 1u << i;
        snprintf(m, sizeof m, "%08x", v);
        b.mask_reply += m;
    }
    b.mask_reply += "\n";
    d.busy = true;
    c.buf = b;
    return 0;
}

bool do_open(Conn &c, const std::vector<std::string> &t)
{
    int reply;
    {
        std::lock_guard<std::mutex> g(lock);
        int dev = t.size() >= 4 ? find_device(t[1]) : -1;
        if (t.size() < 4 || t.size() > 5 || (t.size() == 5 && upper(t[4]) != "CYCLIC")) {
            reply = -EINVAL;
        } else if (dev < 0) {
            reply = -ENODEV;
        } else {
            const std::string &name = devices[static_cast<size_t>(dev)].name;
            int err = open_buffer(c, dev, t[2], t[3]);
            std::string what = name + " " + escape(t[2]) + " " + escape(t[3]);
            if (err)
                log_line("open-refused " + what + " " + std::to_string(err));
            else
                log_line("open " + what);
            reply = -err;
        }
    }
    size_t need = c.buf.dev >= 0 ? static_cast<size_t>(std::min<uint64_t>(c.buf.bytes, max_chunk)) + 64 : 0;
    if (c.out.size() < need)
        c.out.resize(need);
    return send_int(c, reply);
}

// Ends the connection's buffer, if any; the caller holds `lock`.
void release_buffer(Conn &c)
{
    if (c.buf.dev < 0)
        return;
    Device &d = devices[static_cast<size_t>(c.buf.dev)];
    log_line("close " + d.name);
    d.busy = false;
    c.buf = Buffer();
}

bool do_close(Conn &c, const std::vector<std::string> &t)
{
    int reply;
    {
        std::lock_guard<std::mutex> g(lock);
        int dev = t.size() == 2 ? find_device(t[1]) : -1;
        if (t.size() != 2)
            reply = -EINVAL;
        else if (dev < 0)
            reply = -ENODEV;
        else if (c.buf.dev != dev)
            reply = -EBADF;
        else {
            release_buffer(c);
            reply = 0;
        }
    }
    return send_int(c, reply);
}

// Receive samples k, k+1, ... of the open buffer, enabled channels in index
// order, each channel v(c, k) = (k x sample_mul + c x channel_mul) >> 16.
void generate(Buffer &b, char *dst, uint64_t nsamples)
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "samples are stored little-endian");
    const uint32_t k = b.k;
    if (b.nch == 2 && b.storage == 2) {
        // The usual I/Q pair: one 32-bit word a sample.
        uint32_t s0 = k * sample_mul + b.first[0], s1 = k * sample_mul + b.first[1];
        for (uint32_t i = 0; i < nsamples; i++) {
            uint32_t w = ((s0 + i * sample_mul) >> 16) | ((s1 + i * sample_mul) & 0xffff0000u);
            memcpy(dst + 4 * static_cast<size_t>(i), &w, 4);
        }
    } else {
        size_t step = b.storage * static_cast<unsigned>(b.nch);
        for (int j = 0; j < b.nch; j++) {
            uint32_t s = k * sample_mul + b.first[j];
            char *p = dst + static_cast<size_t>(j) * b.storage;
            if (b.storage == 2) {
                for (uint32_t i = 0; i < nsamples; i++) {
                    uint16_t v = static_cast<uint16_t>((s + i * sample_mul) >> 16);
                    memcpy(p + step * i, &v, 2);
                }
            } else {
                for (uint32_t i = 0; i < nsamples; i++) {
                    uint32_t v = (s + i * sample_mul) >> 16;
                    memcpy(p + step * i, &v, 4);
                }
            }
        }
    }
    b.k = k + static_cast<uint32_t>(nsamples);
}

// Ends the buffer connection for --drop-after; returns false so the caller
// closes the socket.
bool drop(Conn &c)
{
    std::lock_guard<std::mutex> g(lock);
    log_line("drop " + devices[static_cast<size_t>(c.buf.dev)].name);
    release_buffer(c);
    return false;
}

// Checks "READBUF|WRITEBUF <id> <len>" against the connection's open buffer:
// 0 and the length when it may go ahead, else the negative error to answer.
int check_buffer_request(const Conn &c, const std::vector<std::string> &t, bool output,
                         uint64_t *len)
{
    const Buffer &b = c.buf;
    int dev = t.size() == 3 ? find_device(t[1]) : -1;
    if (t.size() != 3)
        return -EINVAL;
    if (dev < 0)
        return -ENODEV;
    if (b.dev != dev)
        return -EBADF;
    const Device &d = devices[static_cast<size_t>(dev)];
    size_t step = b.storage * static_cast<unsigned>(b.nch);
    if (d.chans.empty() || d.chans[0].output != output)
        return -EINVAL;
    if (!parse_count(t[2], b.bytes, len) || *len == 0 || (!output && *len % step != 0))
        return -EINVAL;
    return 0;
}

bool do_readbuf(Conn &c, const std::vector<std::string> &t)
{
    Buffer &b = c.buf;
    uint64_t len;
    if (int err = check_buffer_request(c, t, false, &len))
        return send_int(c, err);
    const Device &d = devices[static_cast<size_t>(b.dev)];
    size_t step = b.storage * static_cast<unsigned>(b.nch);
    if (opt.drop_after >= 0 && b.refills >= opt.drop_after)
        return drop(c);
    if (opt.eof_after >= 0 && b.refills >= opt.eof_after) {
        b.refills++;
        log_event("refill " + d.name + " 0");
        return send_int(c, 0);
    }
    b.refills++;
    // Header, mask line and the first piece of data go out in one send.
    char head[64];
    int hl = snprintf(head, sizeof head, "%llu\n%s", static_cast<unsigned long long>(len),
                      b.mask_reply.c_str());
    size_t room = (c.out.size() - 64) / step * step;
    char *data = c.out.data() + 64;
    if (b.ready != len) {
        b.k -= static_cast<uint32_t>(b.ready / step);
        b.ready = 0;
    }
    uint64_t left = len;
    bool first = true;
    log_event("refill " + d.name + " " + std::to_string(len));
    while (left > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, room));
        if (b.ready == 0)
            generate(b, data, n / step);
        b.ready = 0;
        char *from = data;
        if (first) {
            from -= hl;
            memcpy(from, head, static_cast<size_t>(hl));
            first = false;
        }
        if (!send_all(c.fd, from, static_cast<size_t>(data + n - from)))
            return false;
        left -= n;
    }
    // The next refill most likely asks for as much again: have it ready, so
    // that generating overlaps with the client taking this one.
    bool more = (opt.eof_after < 0 || b.refills < opt.eof_after) &&
                (opt.drop_after < 0 || b.refills < opt.drop_after);
    if (len <= room && more) {
        generate(b, data, len / step);
        b.ready = len;
    }
    return true;
}

bool do_writebuf(Conn &c, const std::vector<std::string> &t)
{
    Buffer &b = c.buf;
    uint64_t len;
    if (int err = check_buffer_request(c, t, true, &len))
        return send_int(c, err);
    const Device &d = devices[static_cast<size_t>(b.dev)];
    if (opt.drop_after >= 0 && b.pushes >= opt.drop_after)
        return drop(c);
    b.pushes++;
    if (!send_int(c, 0))
        return false;
    // One push lands in the file whole, even if another device pushed too.
    std::lock_guard<std::mutex> g(tx_lock);
    uint64_t left = len;
    while (left > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, c.out.size()));
        if (!read_exact(c, c.out.data(), n))
            return false;
        for (size_t done = 0; tx_fd >= 0 && done < n;) {
            ssize_t w = write(tx_fd, c.out.data() + done, n - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            done += static_cast<size_t>(w);
        }
        left -= n;
    }
    log_event("push " + d.name + " " + std::to_string(len));
    return send_int(c, static_cast<long>(len));
}

// One request; false when the connection is to end.
bool handle(Conn &c, const std::string &line)
{
    if (line.empty())
        return true;
    std::vector<std::string> t = split(line);
    std::string cmd = upper(t[0]);
    if (cmd == "PRINT")
        return send_str(c, print_reply);
    if (cmd == "VERSION")
        return send_str(c, "0.24.v0.24-s\n");
    if (cmd == "TIMEOUT") {
        uint64_t ms;
        return send_int(c, t.size() == 2 && parse_count(t[1], 0x7fffffff, &ms) ? 0 : -EINVAL);
    }
    if (cmd == "EXIT" || cmd == "QUIT")
        return false;
    if (cmd == "READ")
        return do_read(c, t);
    if (cmd == "WRITE")
        return do_write(c, t);
    if (cmd == "SET")
        return do_set(c, t);
    if (cmd == "GETTRIG") {
        std::lock_guard<std::mutex> g(lock);
        return send_int(c, t.size() == 2 && find_device(t[1]) >= 0 ? -ENOENT : -ENODEV);
    }
    if (cmd == "SETTRIG") {
        std::lock_guard<std::mutex> g(lock);
        if (t.size() < 2 || t.size() > 3)
            return send_int(c, -EINVAL);
        if (find_device(t[1]) < 0 || t.size() == 3)
            return send_int(c, -ENODEV);   // there is no trigger to set
        return send_int(c, 0);
    }
    if (cmd == "OPEN")
        return do_open(c, t);
    if (cmd == "CLOSE")
        return do_close(c, t);
    if (cmd == "READBUF")
        return do_readbuf(c, t);
    if (cmd == "WRITEBUF")
        return do_writebuf(c, t);
    return send_int(c, -EINVAL);
}

void serve(int fd)
{
    Conn c;
    c.fd = fd;
    c.in.resize(64 * 1024);
    while (true) {
        std::string line;
        int r = read_line(c, &line);
        if (r < 0)
            send_int(c, -EINVAL);
        if (r <= 0 || !handle(c, line))
            break;
    }
    std::lock_guard<std::mutex> g(lock);
    release_buffer(c);
    close(fd);
    connections--;
    conn_changed.notify_all();
}

void accept_loop(int lfd)
{
    while (true) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
                errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(errno == EINTR ? 0 : 10));
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard<std::mutex> g(lock);
            if (connections >= max_connections) {
                close(fd);
                continue;
            }
            connections++;
        }
        try {
            std::thread(serve, fd).detach();
        } catch (...) {
            std::lock_guard<std::mutex> g(lock);
            close(fd);
            connections--;
        }
    }
}

int listen_local(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die("socket: %s", strerror(errno));
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        die("bind: %s", strerror(errno));
    if (listen(fd, 16) != 0)
        die("listen: %s", strerror(errno));
    return fd;
}

int bound_port(int fd)
{
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        die("getsockname: %s", strerror(errno));
    return ntohs(a.sin_port);
}

// Starts the command with IIOD_REMOTE pointing here. It stays in our process
// group (so a group kill takes both) and is sent SIGTERM should the emulator
// die first. It gets the signal state the emulator was started with.
pid_t start_command(int port, const sigset_t &old_mask, const struct sigaction &old_chld,
                    pid_t parent)
{
    pid_t pid = fork();
    if (pid < 0)
        die("fork: %s", strerror(errno));
    if (pid > 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        _exit(status_failed);
    signal(SIGPIPE, SIG_DFL);
    sigaction(SIGCHLD, &old_chld, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    std::string remote = "ip:127.0.0.1:" + std::to_string(port);
    setenv("IIOD_REMOTE", remote.c_str(), 1);
    execvp(opt.command[0], opt.command.data());
    int e = errno;
    fprintf(stderr, "ad9361-sim: cannot run %s: %s\n", opt.command[0], strerror(e));
    _exit(e == ENOENT ? status_no_exec : 126);
}

// After the command has ended: give its connections a moment to see their
// end of file, then exit with the log complete.
[[noreturn]] void finish(int status)
{
    std::unique_lock<std::mutex> g(lock);
    conn_changed.wait_for(g, std::chrono::milliseconds(exit_grace_ms),
                          [] { return connections == 0; });
    _exit(status);
}

}  // namespace

int main(int argc, char **argv)
{
    parse_options(argc, argv);
    build_devices();
    build_print_reply();
    if (!opt.log_path.empty()) {
        log_fd = open(opt.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC,
                      0644);
        if (log_fd < 0)
            die("cannot open log: %s", strerror(errno));
    }
    if (!opt.tx_path.empty()) {
        tx_fd = open(opt.tx_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (tx_fd < 0)
            die("cannot open tx file: %s", strerror(errno));
    }
    // A client that goes away shows up as a failed send on its connection.
    signal(SIGPIPE, SIG_IGN);
    int lfd = listen_local(opt.port);
    int port = bound_port(lfd);

    // Signals are taken by sigwait in this thread alone. One that we were
    // started with ignored (nohup, a background job) stays ignored; the
    // command's end must be seen whatever we inherited for SIGCHLD.
    sigset_t waited, old_mask;
    sigemptyset(&waited);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN)
            sigaddset(&waited, sig);
    }
    sigaddset(&waited, SIGCHLD);
    struct sigaction dfl = {}, old_chld;
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dfl, &old_chld);
    sigprocmask(SIG_BLOCK, &waited, &old_mask);

    pid_t child = -1;
    if (!opt.command.empty()) {
        child = start_command(port, old_mask, old_chld, getpid());
    } else {
        printf("%d\n", port);
        fflush(stdout);
    }
    std::thread(accept_loop, lfd).detach();

    while (true) {
        int sig;
        if (sigwait(&waited, &sig) != 0)
            continue;
        if (sig == SIGCHLD) {
            int st;
            if (child > 0 && waitpid(child, &st, WNOHANG) == child) {
                if (WIFEXITED(st))
                    finish(WEXITSTATUS(st));
                if (WIFSIGNALED(st))
                    finish(128 + WTERMSIG(st));
            }
            continue;
        }
        if (child > 0) {
            kill(child, SIGTERM);
            std::lock_guard<std::mutex> g(lock);
            _exit(128 + sig);
        }
        std::lock_guard<std::mutex> g(lock);
        _exit(0);
    }
}
