// fdrelay: runs a command with its descriptors 1, 3 and 4 on pipes and serves
// them over three minimal HTTP/1.0 services: the raw stream of descriptor 1,
// the tagged values written on descriptor 3 as a JSON object, and the request
// line of each control request, passed to descriptor 4 and echoed back.
// One process, one thread, one poll loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

// How long one thing may hold the relay, which serves one thing at a time:
// an info or control connection in all (its request, headers, reply and the
// wait for it to go away; not the wait for the command to take its line),
// the raw-stream client without taking any bytes, and the command without
// taking any bytes of descriptor 4.
constexpr int client_timeout_ms = 5000;

// While a write waits, how often the relay looks again. The system reports a
// TCP socket writable only once a third of its send buffer is free, which a
// slow reader of a large buffer can take many seconds to make, though it
// takes bytes all the time.
constexpr int recheck_ms = 50;

// What is read and thrown away from a client before its socket is closed;
// enough for any ordinary request.
constexpr size_t discard_cap = 65536;

// How long an answered info connection is held for a request that has not
// arrived whole, counted from the reply or the last byte received. A
// client sends its request right after its connection is set up, so the
// request follows within about one round trip: under a few milliseconds on
// a local network, at most a few hundred across continents. Half a second
// is well above that, and a peer that connects and sends nothing costs the
// other clients half a second instead of the whole budget.
constexpr int info_grace_ms = 500;

// The start of one request header line that is looked at: enough for a
// Content-Length header and its value.
constexpr size_t header_peek_size = 64;

// One read from the data pipe; a pipe holds 64 KiB on Linux.
constexpr size_t data_buffer_size = 65536;

// One descriptor-3 line, its line end included, must fit.
constexpr int32_t fd3_buffer_size = 65536;

// The control request line and its terminating NUL.
constexpr size_t request_line_size = 256;

// One header line of a control request, discarded.
constexpr size_t header_scratch_size = 4096;

struct relay_options {
    bool verbose;
    int32_t data1_port;
    int32_t info3_port;
    int32_t control4_port;
    char **command;
};

// The tagged values of descriptor 3, one node per key, newest key first.
struct tag_node {
    char *key;
    int32_t capacity;
    int32_t count;
    char **values;
    tag_node *next;
};

// The command's ends of the pipes are kept by the child, the others by the
// relay; -1 where a channel is off.
struct child_pipes {
    int data_read, data_write;
    int info_read, info_write;
    int control_read, control_write;
};

static const char usage_options[] =
    "\nOptions:\n"
    "  -h                     Print this message\n"
    "  -v                     Verbose\n"
    "  --data1-httpd PORT     Forward raw stream from FD 1 to HTTP\n"
    "  --info3-httpd PORT     Forward tagged data from FD 3 to HTTP\n"
    "  --control4-httpd PORT  Forward control from HTTP to FD 4\n";
static_assert(sizeof usage_options - 1 == 271, "options text is 271 bytes");

static const char usage_description[] = "Run <program>, redirecting file descriptors as specified.\n";
static_assert(sizeof usage_description - 1 == 58, "description is 58 bytes");

// The head of the raw-stream and info replies.
static const char json_head[] =
    "HTTP/1.0 200 OK\r\n"
    "Content-Type: application/json\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "\r\n";
static_assert(sizeof json_head - 1 == 83, "raw-stream and info head is 83 bytes");

static const char control_head[] =
    "HTTP/1.0 200 OK\r\n"
    "Content-Type: text/plain\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "\r\n";
static_assert(sizeof control_head - 1 == 77, "control head is 77 bytes");

// perror(what), then exit 1.
[[noreturn]] static void fatal(const char *what)
{
    perror(what);
    exit(1);
}

// A failure that no system call reports: the message alone, then exit 1.
[[noreturn]] static void fail(const char *message)
{
    fprintf(stderr, "fdrelay: %s\n", message);
    exit(1);
}

// Prints the help text on stream and ends the program with status.
[[noreturn]] static void usage(const char *program_name, FILE *stream, int status)
{
    fprintf(stream, "Usage: %s [options] <command> ...\n", program_name);
    fwrite(usage_description, 1, sizeof usage_description - 1, stream);
    fwrite(usage_options, 1, sizeof usage_options - 1, stream);
    exit(status);
}

// strtol's base-10 reading, held to the signed 32-bit range.
static int32_t parse_port(const char *word)
{
    long v = strtol(word, nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

static double now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Waits until fd is ready for events or the deadline (monotonic ms) passes.
// False at the deadline, with errno ETIMEDOUT.
static bool wait_ready(int fd, short events, double deadline)
{
    while (true) {
        double left = deadline - now_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd pf = {fd, events, 0};
        int r = poll(&pf, 1, static_cast<int>(left) + 1);
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

// Bytes sent on a TCP socket that its peer has not acknowledged yet; -1
// when the system does not tell.
static int unacknowledged(int fd)
{
    int queued;
    if (ioctl(fd, SIOCOUTQ, &queued) < 0)
        return -1;
    return queued;
}

// Sends all of buf to a client by the deadline (monotonic ms). With paced
// set, the raw stream's rule: the deadline moves on whenever the peer takes
// bytes, that is, whenever a send is accepted or the unacknowledged queue
// shrinks, so that a slow but steady reader is served at its own pace and
// only one that takes nothing for the whole bound fails. False with errno
// set on failure, ETIMEDOUT at the deadline.
static bool send_client(int fd, const char *buf, size_t len, double &deadline, bool paced)
{
    // The unacknowledged count as the wait goes on, -1 until a send has to
    // wait: a client that keeps up costs no extra call.
    int queued = -1;
    while (len > 0) {
        ssize_t n = send(fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            buf += n;
            len -= static_cast<size_t>(n);
            if (paced)
                deadline = now_ms() + client_timeout_ms;
            queued = -1;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            if (n == 0)
                errno = EPIPE;
            return false;
        }
        double left = deadline - now_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (paced && queued < 0)
            queued = unacknowledged(fd);
        pollfd pf = {fd, POLLOUT, 0};
        int wait_ms = left < recheck_ms ? static_cast<int>(left) + 1 : recheck_ms;
        if (poll(&pf, 1, wait_ms) < 0 && errno != EINTR)
            return false;
        if (paced) {
            int now_queued = unacknowledged(fd);
            if (now_queued >= 0 && now_queued < queued)
                deadline = now_ms() + client_timeout_ms;
            queued = now_queued;
        }
    }
    return true;
}

// write() that retries only on EINTR.
static ssize_t write_retry(int fd, const void *buf, size_t len)
{
    ssize_t n;
    do
        n = write(fd, buf, len);
    while (n < 0 && errno == EINTR);
    return n;
}

static ssize_t read_retry(int fd, void *buf, size_t len)
{
    ssize_t n;
    do
        n = read(fd, buf, len);
    while (n < 0 && errno == EINTR);
    return n;
}

// Where the command's output goes: standard output until the first
// raw-stream client, then the newest client, or nowhere (-1) once a write to
// a client has failed. The raw-stream client is the one connection still
// open when the relay ends.
static int destination = 1;
static bool destination_is_stdout = true;

// Ends a connection with a reset, so that a client whose reply or stream is
// cut sees an error rather than a short body ending as if whole.
static void abort_client(int fd)
{
    linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
}

// perror(what) with the given error number, for a client that is given up.
static void report(const char *what, int error)
{
    errno = error;
    perror(what);
}

// Reads and throws away what is already queued on a client socket, without
// waiting, while `taken` stays below the cap. False when input is still
// queued then: closing would reset the connection.
static bool discard_queued(int fd, size_t &taken)
{
    char scratch[4096];
    while (true) {
        ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT | (taken < discard_cap ? 0 : MSG_PEEK));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return true;
        if (taken >= discard_cap)
            return false;
        taken += static_cast<size_t>(n);
    }
}

// Closes a client connection after what was sent to it. Unread input at
// close makes the kernel reset the connection, which destroys the reply
// still in flight, so what is queued is read first; beyond the cap the
// connection is reset, and that is reported under "<what>". A client given
// up at its deadline, its reply handed over whole, is reported as timed out
// and closed the same way.
static void close_client(int fd, const char *what, size_t taken, bool timed_out = false)
{
    if (!discard_queued(fd, taken)) {
        report(what, EMSGSIZE);
        abort_client(fd);
        return;
    }
    if (timed_out)
        report(what, ETIMEDOUT);
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

static void give_up_client(int fd, const char *what, size_t taken)
{
    close_client(fd, what, taken, true);
}

// Ends an answered control connection by its deadline: the rest of the
// request is read and thrown away until the client closes its side or the
// cap is reached, so that closing does not destroy the reply in flight.
static void finish_control_client(int fd, double deadline)
{
    shutdown(fd, SHUT_WR);
    char scratch[4096];
    size_t taken = 0;
    while (taken < discard_cap) {
        ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) {
            taken += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            break;
        if (!wait_ready(fd, POLLIN, deadline)) {
            if (errno != ETIMEDOUT)
                break;
            give_up_client(fd, "control client", taken);
            return;
        }
    }
    close_client(fd, "control client", taken);
}

// What an info connection's request has shown of itself so far: the
// service answers without reading it, but holds the connection until it
// has arrived whole, so that closing does not destroy the reply.
struct request_scan {
    char line[header_peek_size];   // the start of the current line
    size_t line_len;               // bytes of the current line so far
    bool started;                  // the request line seen
    bool in_body;                  // the empty line ending the headers seen
    unsigned long long body_left;  // body bytes still to come
};

// A header line of the request, its line end removed; the start only, when
// long.
static void scan_header_line(request_scan &scan, const char *line, size_t len)
{
    if (len == 0) {
        scan.in_body = true;
        return;
    }
    // A body of a length not given ahead (chunked) ends only when the client
    // closes or goes quiet.
    static const char coding[] = "transfer-encoding:";
    if (len >= sizeof coding - 1 && strncasecmp(line, coding, sizeof coding - 1) == 0) {
        scan.body_left = ~0ull;
        return;
    }
    static const char name[] = "content-length:";
    if (len < sizeof name - 1 || strncasecmp(line, name, sizeof name - 1) != 0)
        return;
    unsigned long long value = 0;
    size_t i = sizeof name - 1;
    while (i < len && (line[i] == ' ' || line[i] == '\t'))
        i++;
    for (; i < len && line[i] >= '0' && line[i] <= '9'; i++)
        value = value > (~0ull - 9) / 10 ? ~0ull : value * 10 + static_cast<unsigned>(line[i] - '0');
    scan.body_left = value;
}

static bool request_whole(const request_scan &scan)
{
    return scan.in_body && scan.body_left == 0;
}

static void scan_request(request_scan &scan, const char *buf, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        if (scan.in_body) {
            size_t rest = len - i;
            scan.body_left = scan.body_left <= rest ? 0 : scan.body_left - rest;
            return;
        }
        char c = buf[i];
        if (c != '\n') {
            if (scan.line_len < sizeof scan.line)
                scan.line[scan.line_len] = c;
            scan.line_len++;
            continue;
        }
        size_t n = scan.line_len;
        if (n > sizeof scan.line)
            n = sizeof scan.line;
        else if (n > 0 && scan.line[n - 1] == '\r')
            n--;
        // Empty lines before the request line are no end of headers.
        if (scan.started || n > 0)
            scan_header_line(scan, scan.line, n);
        scan.started = scan.started || n > 0;
        scan.line_len = 0;
    }
}

// Ends an answered info connection. It is held only while the reply could
// still be destroyed by request bytes arriving after the close: until the
// request has arrived whole or the client closes its side. A client that
// sends nothing for the grace is let go quietly, its reply whole; one still
// sending at the deadline is given up.
static void finish_info_client(int fd, double deadline)
{
    shutdown(fd, SHUT_WR);
    request_scan scan = {};
    char scratch[4096];
    size_t taken = 0;
    double quiet_until = now_ms() + info_grace_ms;
    while (taken < discard_cap) {
        bool whole = request_whole(scan);
        ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) {
            taken += static_cast<size_t>(n);
            scan_request(scan, scratch, static_cast<size_t>(n));
            quiet_until = now_ms() + info_grace_ms;
            if (!request_whole(scan) && now_ms() >= deadline) {
                give_up_client(fd, "info client", taken);
                return;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || whole)
            break;
        bool quiet_first = quiet_until < deadline;
        if (!wait_ready(fd, POLLIN, quiet_first ? quiet_until : deadline) && errno == ETIMEDOUT) {
            if (quiet_first)
                break;
            give_up_client(fd, "info client", taken);
            return;
        }
    }
    close_client(fd, "info client", taken);
}

// The normal end, at end of input on descriptor 1 or 3. The raw-stream
// client gets an orderly end after the last bytes sent to it, not a reset.
[[noreturn]] static void end_of_input()
{
    if (!destination_is_stdout && destination >= 0)
        close_client(destination, "raw-stream client", 0);
    exit(0);
}

// Listening socket for one service, or -1 when the port is off (below 0).
static int listen_port(int32_t port)
{
    if (port < 0)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        fatal("socket");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0)
        fatal("bind");
    if (listen(fd, 2) < 0)
        fatal("listen");
    return fd;
}

// Moves fd to the lowest free number at or above lowest, if it is below.
// In the child every kept end goes above 4, so that no end can sit on a
// number that another must take, whatever descriptors the relay was started
// with; in the relay no kept end may sit on a standard descriptor.
static void raise_fd(int &fd, int lowest)
{
    if (fd < 0 || fd >= lowest)
        return;
    int high = fcntl(fd, F_DUPFD, lowest);
    if (high < 0)
        fatal("fcntl");
    close(fd);
    fd = high;
}

// In the child: puts the command's pipe end onto target.
static void place(int fd, int target)
{
    if (dup2(fd, target) < 0)
        fatal("dup2");
    close(fd);
}

// Makes the pipes of the channels that are on, starts the command with its
// ends on descriptors 1, 3 and 4, and leaves the relay's ends in pipes.
static void start_child(const relay_options &options, child_pipes &pipes)
{
    int p[2];
    pipes = {-1, -1, -1, -1, -1, -1};
    if (options.data1_port >= 0) {
        if (pipe(p) != 0)
            fatal("pipe");
        pipes.data_read = p[0];
        pipes.data_write = p[1];
    }
    if (options.info3_port >= 0) {
        if (pipe(p) != 0)
            fatal("pipe");
        pipes.info_read = p[0];
        pipes.info_write = p[1];
    }
    if (options.control4_port >= 0) {
        if (pipe(p) != 0)
            fatal("pipe");
        pipes.control_read = p[0];
        pipes.control_write = p[1];
    }

    // Standard descriptors the relay lacks, seen before the pipes took them.
    bool std_open[3];
    for (int fd = 0; fd < 3; fd++) {
        std_open[fd] = true;
        for (int end : {pipes.data_read, pipes.data_write, pipes.info_read, pipes.info_write,
                        pipes.control_read, pipes.control_write})
            if (end == fd)
                std_open[fd] = false;
        if (std_open[fd] && fcntl(fd, F_GETFD) < 0)
            std_open[fd] = false;
    }

    pid_t pid = fork();
    if (pid < 0)
        fatal("fork");
    if (pid == 0) {
        for (int end : {pipes.data_read, pipes.info_read, pipes.control_write})
            if (end >= 0)
                close(end);
        raise_fd(pipes.data_write, 5);
        raise_fd(pipes.info_write, 5);
        raise_fd(pipes.control_read, 5);
        if (pipes.data_write >= 0)
            place(pipes.data_write, 1);
        else
            fwrite("Not intercepting stdout\n", 1, 24, stderr);
        if (pipes.info_write >= 0)
            place(pipes.info_write, 3);
        else
            fwrite("Not intercepting fd 3\n", 1, 22, stderr);
        if (pipes.control_read >= 0)
            place(pipes.control_read, 4);
        else
            fwrite("Not controlling fd 4\n", 1, 21, stderr);
        execvp(options.command[0], options.command);
        fatal("execvp");
    }

    for (int *end : {&pipes.data_write, &pipes.info_write, &pipes.control_read}) {
        if (*end >= 0)
            close(*end);
        *end = -1;
    }
    raise_fd(pipes.data_read, 3);
    raise_fd(pipes.info_read, 3);
    raise_fd(pipes.control_write, 3);
    // A standard descriptor the relay was started without gets a read-only
    // stand-in, so that writes to it still fail and no later socket can take
    // its number (a client would then receive the relay's messages).
    for (int fd = 0; fd < 3; fd++)
        if (!std_open[fd] && open("/dev/null", O_RDONLY) < 0)
            fatal("open(/dev/null)");
}

// Puts value as the newest value of key, making the key's node (in front of
// the list) on its first line.
static void apply_tag(tag_node *&tag_list, const char *key, const char *value)
{
    tag_node *node = tag_list;
    while (node && strcmp(node->key, key) != 0)
        node = node->next;
    if (!node) {
        node = static_cast<tag_node *>(malloc(sizeof *node));
        if (!node)
            fatal("tag list");
        node->key = strdup(key);
        node->capacity = 1;
        node->count = 0;
        node->values = static_cast<char **>(malloc(sizeof(char *) * node->capacity));
        if (!node->key || !node->values)
            fatal("tag list");
        node->next = tag_list;
        tag_list = node;
    }
    char *copy = strdup(value);
    if (!copy)
        fatal("tag list");
    if (node->count == node->capacity) {
        free(node->values[0]);
        for (int32_t i = 1; i < node->count; i++)
            node->values[i - 1] = node->values[i];
        node->count--;
    }
    node->values[node->count++] = copy;
}

// One read from descriptor 3; applies every complete line and keeps the
// unfinished rest at the front of the buffer. Ends the process at end of
// input (status 0) and on any failure.
static void read_tags(int fd, char *fd3_buffer, int32_t &fd3_fill, tag_node *&tag_list)
{
    ssize_t n = read_retry(fd, fd3_buffer + fd3_fill, static_cast<size_t>(fd3_buffer_size - fd3_fill));
    if (n < 0)
        fatal("read(fd3)");
    if (n == 0)
        end_of_input();
    fd3_fill += static_cast<int32_t>(n);
    char *line = fd3_buffer;
    char *end = fd3_buffer + fd3_fill;
    while (line < end) {
        char *eol = static_cast<char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
        if (!eol)
            break;
        *eol = '\0';
        char *blank = static_cast<char *>(memchr(line, ' ', static_cast<size_t>(eol - line)));
        if (!blank)
            fatal("Invalid format on fd 3");
        *blank = '\0';
        apply_tag(tag_list, line, blank + 1);
        line = eol + 1;
    }
    fd3_fill = static_cast<int32_t>(end - line);
    memmove(fd3_buffer, line, static_cast<size_t>(fd3_fill));
    if (fd3_fill == fd3_buffer_size)
        fail("line on fd 3 longer than 65535 bytes");
}

// The key as the content of a JSON string.
static void write_json_key(const char *key, FILE *out)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p; p++) {
        if (*p == '"' || *p == '\\') {
            fputc('\\', out);
            fputc(*p, out);
        } else if (*p < 0x20) {
            fprintf(out, "\\u%04x", *p);
        } else {
            fputc(*p, out);
        }
    }
}

// The tagged values as a JSON object, newest key first; values are written
// as they came, since each is meant to be a JSON value text.
static void write_json(const tag_node *tag_list, FILE *out)
{
    fwrite("{\n", 1, 2, out);
    for (const tag_node *node = tag_list; node; node = node->next) {
        fputc('"', out);
        write_json_key(node->key, out);
        fputs("\":[", out);
        for (int32_t i = 0; i < node->count; i++)
            fprintf(out, "%s%s", i == 0 ? "" : ",", node->values[i]);
        fputc(']', out);
        if (node->next)
            fputc(',', out);
        fputc('\n', out);
    }
    fputc('}', out);
}

// accept() on a listener. A failure of that one connection is reported and
// gives -1; anything else ends the relay.
static int accept_client(int listener, const char *what)
{
    int fd = accept(listener, nullptr, nullptr);
    if (fd >= 0)
        return fd;
    switch (errno) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
        perror(what);
        return -1;
    default:
        fatal(what);
    }
}

// A control client's input, read by the connection's one deadline.
struct client_input {
    int fd;
    double deadline;
    char buf[4096];
    size_t pos, len;
};

// Reads one line the way fgets does: at most size - 1 bytes, up to and with
// the line feed, ended by NUL. Returns false when nothing could be read (end
// of stream before any byte, an error, or the deadline with ETIMEDOUT). What
// has already been read into the buffer is taken even at the deadline; the
// socket is not read again after it, however much keeps arriving.
static bool read_client_line(client_input &in, char *line, size_t size)
{
    size_t got = 0;
    while (got + 1 < size) {
        if (in.pos == in.len) {
            if (now_ms() >= in.deadline) {
                errno = ETIMEDOUT;
                return false;
            }
            ssize_t n = recv(in.fd, in.buf, sizeof in.buf, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!wait_ready(in.fd, POLLIN, in.deadline))
                    return false;
                continue;
            }
            if (n < 0)
                return false;
            if (n == 0) {
                if (got == 0) {
                    errno = ENODATA;
                    return false;
                }
                break;
            }
            in.pos = 0;
            in.len = static_cast<size_t>(n);
        }
        char c = in.buf[in.pos++];
        line[got++] = c;
        if (c == '\n')
            break;
    }
    line[got] = '\0';
    return true;
}

static void serve_raw_client(int listener)
{
    int fd = accept_client(listener, "accept(1)");
    if (fd < 0)
        return;
    // A client that cannot take the head fails at its first output write.
    double deadline = now_ms() + client_timeout_ms;
    send_client(fd, json_head, sizeof json_head - 1, deadline, true);
    if (destination_is_stdout)
        close(destination);
    else if (destination >= 0)
        close_client(destination, "raw-stream client", 0);
    destination = fd;
    destination_is_stdout = false;
}

// The info reply goes out through a buffered stream whose every block is
// sent to the client at once, so that no copy of the whole body is made,
// however long the tag list.
struct reply_sink {
    int fd;
    double deadline;
    int error;   // the first failure; nothing more is sent after it
};

static ssize_t reply_sink_write(void *cookie, const char *buf, size_t size)
{
    reply_sink *sink = static_cast<reply_sink *>(cookie);
    if (sink->error == 0 && !send_client(sink->fd, buf, size, sink->deadline, false))
        sink->error = errno;
    if (sink->error != 0) {
        errno = sink->error;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

static void serve_info_client(int listener, const tag_node *tag_list)
{
    // The stream's buffer: one block of the reply at a time.
    static char reply_buffer[65536];
    int fd = accept_client(listener, "accept(3)");
    if (fd < 0)
        return;
    reply_sink sink = {fd, now_ms() + client_timeout_ms, 0};
    cookie_io_functions_t io = {nullptr, reply_sink_write, nullptr, nullptr};
    FILE *out = fopencookie(&sink, "w", io);
    if (!out) {
        report("info reply", errno);
        abort_client(fd);
        return;
    }
    setvbuf(out, reply_buffer, _IOFBF, sizeof reply_buffer);
    fwrite(json_head, 1, sizeof json_head - 1, out);
    write_json(tag_list, out);
    bool whole = fflush(out) == 0 && !ferror(out) && sink.error == 0;
    int error = sink.error != 0 ? sink.error : errno;
    fclose(out);
    if (!whole) {
        report("info reply", error);
        abort_client(fd);
        return;
    }
    finish_info_client(fd, sink.deadline);
}

// Bytes written to a pipe and not yet read from it; -1 when the system does
// not tell.
static int pipe_unread(int fd)
{
    int unread;
    if (ioctl(fd, FIONREAD, &unread) < 0)
        return -1;
    return unread;
}

// Passes a control request line to the command. The line is at most 255
// bytes, within what a pipe takes whole or not at all, and the pipe end is
// non-blocking. A full pipe makes room for a line only once a whole page of
// it has been read, which a command reading slowly can take far longer than
// the bound to do; so, as on the raw stream, the bound is on the command
// taking nothing: the deadline moves on whenever the pipe's unread count
// falls, and only a command that takes no byte for the whole bound ends
// the relay.
static void write_control(int control_write, const char *line, size_t len)
{
    double deadline = now_ms() + client_timeout_ms;
    int unread = -1;
    while (true) {
        ssize_t n = write(control_write, line, len);
        if (n == static_cast<ssize_t>(len))
            return;
        if (n < 0 && errno == EINTR)
            continue;
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            if (n >= 0)
                errno = EIO;
            fatal("write(4)");
        }
        double left = deadline - now_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            fatal("write(4)");
        }
        if (unread < 0)
            unread = pipe_unread(control_write);
        pollfd pf = {control_write, POLLOUT, 0};
        int wait_ms = left < recheck_ms ? static_cast<int>(left) + 1 : recheck_ms;
        if (poll(&pf, 1, wait_ms) < 0 && errno != EINTR)
            fatal("write(4)");
        int now_unread = pipe_unread(control_write);
        if (now_unread >= 0 && now_unread < unread)
            deadline = now_ms() + client_timeout_ms;
        unread = now_unread;
    }
}

static void serve_control_client(int listener, int control_write, bool verbose, char *header_scratch)
{
    int fd = accept_client(listener, "accept(4)");
    if (fd < 0)
        return;
    client_input in;
    in.fd = fd;
    in.deadline = now_ms() + client_timeout_ms;
    in.pos = in.len = 0;
    char request_line[request_line_size];
    if (!read_client_line(in, request_line, sizeof request_line)) {
        perror("fgets(4)");
        close_client(fd, "control client", 0);
        return;
    }
    if (verbose)
        fprintf(stderr, "Control request: %s\n", request_line);
    size_t len = strlen(request_line);
    // The wait for the command is not the client's: its budget moves on by
    // that much.
    double passed_on = now_ms();
    write_control(control_write, request_line, len);
    in.deadline += now_ms() - passed_on;
    // End of stream or a failed read ends the headers. The line has been
    // acted on, so the client gets its echo: at the deadline only the rest
    // of the headers is given up.
    bool headers_cut = false;
    while (true) {
        if (!read_client_line(in, header_scratch, header_scratch_size)) {
            headers_cut = errno == ETIMEDOUT;
            break;
        }
        char c = header_scratch[0];
        if (c == '\r' || c == '\n' || c == '\0')
            break;
    }
    if (!send_client(fd, control_head, sizeof control_head - 1, in.deadline, false) ||
        !send_client(fd, "ECHO: ", 6, in.deadline, false) ||
        !send_client(fd, request_line, len, in.deadline, false)) {
        perror("control reply");
        abort_client(fd);
        return;
    }
    if (headers_cut) {
        shutdown(fd, SHUT_WR);
        give_up_client(fd, "control client", 0);
        return;
    }
    finish_control_client(fd, in.deadline);
}

// Copies one read of the command's output to the destination.
static void relay_output(int data_read, char *data_buffer)
{
    ssize_t n = read_retry(data_read, data_buffer, data_buffer_size);
    if (n < 0)
        fatal("read(stdout)");
    if (n == 0)
        end_of_input();
    if (destination < 0)
        return;
    size_t len = static_cast<size_t>(n);
    if (destination_is_stdout) {
        if (write_retry(destination, data_buffer, len) != n)
            fatal("error or partial write on stdout");
        return;
    }
    double deadline = now_ms() + client_timeout_ms;
    if (!send_client(destination, data_buffer, len, deadline, true)) {
        perror("error or partial write on client socket");
        // A reset, so that the client can tell a cut stream from its end.
        abort_client(destination);
        destination = -1;
    }
}

// Starts the command and serves it until end of file on its descriptor 1
// or 3; never returns.
[[noreturn]] static void run_relay(const relay_options &options)
{
    static tag_node *tag_list = nullptr;
    static char fd3_buffer[fd3_buffer_size];
    static char data_buffer[data_buffer_size];
    int32_t fd3_fill = 0;

    child_pipes pipes;
    start_child(options, pipes);
    // Only the relay ignores broken pipes, after the fork, so the command
    // starts with the dispositions the relay was given; a reader that has
    // gone then shows as EPIPE on the write.
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        fatal("signal");

    if (pipes.control_write >= 0) {
        int flags = fcntl(pipes.control_write, F_GETFL);
        if (flags < 0 || fcntl(pipes.control_write, F_SETFL, flags | O_NONBLOCK) < 0)
            fatal("fcntl");
    }

    int data_listener = listen_port(options.data1_port);
    int info_listener = listen_port(options.info3_port);
    int control_listener = listen_port(options.control4_port);

    while (true) {
        // Fixed slots in the order of service; -1 entries are ignored by poll.
        pollfd set[5] = {
            {pipes.data_read, POLLIN, 0},  {pipes.info_read, POLLIN, 0},
            {data_listener, POLLIN, 0},    {info_listener, POLLIN, 0},
            {control_listener, POLLIN, 0},
        };
        if (poll(set, 5, -1) < 0) {
            if (errno == EINTR)
                continue;
            fatal("poll");
        }
        if (set[0].revents)
            relay_output(pipes.data_read, data_buffer);
        if (set[1].revents)
            read_tags(pipes.info_read, fd3_buffer, fd3_fill, tag_list);
        if (set[2].revents)
            serve_raw_client(data_listener);
        if (set[3].revents)
            serve_info_client(info_listener, tag_list);
        if (set[4].revents)
            serve_control_client(control_listener, pipes.control_write, options.verbose, data_buffer);
    }
}

int main(int argc, char **argv)
{
    relay_options options;
    options.verbose = false;
    options.data1_port = -1;
    options.info3_port = -1;
    options.control4_port = -1;
    options.command = nullptr;

    for (int i = 1; i < argc; i++) {
        const char *word = argv[i];
        bool has_value = i + 1 < argc;
        if (strcmp(word, "-h") == 0) {
            usage(argv[0], stdout, 0);
        } else if (strcmp(word, "-v") == 0) {
            options.verbose = true;
        } else if (strcmp(word, "--data1-httpd") == 0 && has_value) {
            options.data1_port = parse_port(argv[++i]);
        } else if (strcmp(word, "--info3-httpd") == 0 && has_value) {
            options.info3_port = parse_port(argv[++i]);
        } else if (strcmp(word, "--control4-httpd") == 0 && has_value) {
            options.control4_port = parse_port(argv[++i]);
        } else if (word[0] == '-') {
            usage(argv[0], stderr, 1);
        } else {
            options.command = argv + i;
            break;
        }
    }
    // Without a command word there is nothing to run.
    if (!options.command)
        usage(argv[0] ? argv[0] : "fdrelay", stderr, 1);
    run_relay(options);
}
