// The iiod protocol as libiio 0.24's network client speaks it: one thread per
// connection, requests read exactly, one reply each.
#include "server.h"

#include "model.h"
#include "sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace sim {

std::mutex lock;
std::condition_variable conn_changed;
int connections = 0;
int log_fd = -1;
int tx_fd = -1;

namespace {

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
constexpr uint32_t sample_mul = 0x9E3779B1u;
constexpr uint32_t channel_mul = 0x7F4A7C15u;

// Writes so far of each file, by "DEVICE/FILE".
std::map<std::string, unsigned> write_counts;
std::mutex tx_lock;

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

// What a READ or WRITE names: the device and the file behind the
// attribute, or an error number.
struct Target {
    int err = 0;
    Device *dev = nullptr;
    std::string *value = nullptr;   // the file's value
    std::string file;
};

// tokens: everything between the command word and (for WRITE) the length.
Target find_target(const std::vector<std::string> &t, size_t from, size_t to)
{
    Target r;
    if (to <= from) {
        r.err = EINVAL;
        return r;
    }
    int dev = find_device(t[from]);
    if (dev < 0) {
        r.err = ENODEV;
        return r;
    }
    Device &d = devices[static_cast<size_t>(dev)];
    size_t n = to - from;
    const std::vector<Attr> *list = nullptr;
    std::string name;
    std::string kind = n >= 2 ? upper(t[from + 1]) : "";
    if (n == 4 && (kind == "INPUT" || kind == "OUTPUT")) {
        bool output = kind == "OUTPUT";
        for (const Channel &c : d.chans)
            if (c.id == t[from + 2] && c.output == output)
                list = &c.attrs;
        if (!list) {
            r.err = ENOENT;
            return r;
        }
        name = t[from + 3];
    } else if (n == 3 && (kind == "DEBUG" || kind == "BUFFER")) {
        r.err = ENOENT;   // the real one lists no debug or buffer attributes here
        return r;
    } else if (n == 2) {
        list = &d.attrs;
        name = t[from + 1];
    } else {
        r.err = EINVAL;
        return r;
    }
    for (const Attr &a : *list)
        if (a.name == name)
            r.file = a.file;
    if (r.file.empty()) {
        r.err = name.empty() ? EINVAL : ENOENT;
        return r;
    }
    r.dev = &d;
    r.value = &d.files[r.file];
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
            reply = std::to_string(tg.value->size()) + "\n" + *tg.value + "\n";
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
            unsigned n = ++write_counts[tg.dev->name + "/" + tg.file];
            int err = 0;
            for (const FailRule &r : opt.fail_writes)
                if (r.file == tg.file && (r.nth == 0 || r.nth == n))
                    err = r.err;
            std::string what = tg.dev->name + " " + tg.file + " " + escape(value);
            if (err) {
                log_line("refused " + what + " " + std::to_string(err));
                reply = -err;
            } else {
                log_line("write " + what);
                *tg.value = value;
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
        bool ok = t.size() == 2 && parse_count(t[1], 0x7fffffff, &ms);
        return send_int(c, ok && (opt.max_timeout < 0 || ms <= static_cast<uint64_t>(opt.max_timeout)) ? 0 : -EINVAL);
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

}  // namespace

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

}  // namespace sim
