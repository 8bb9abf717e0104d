#include "bridge.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

void fatal(const char *what)
{
    perror(what);
    exit(1);
}

// The result is a negative errno value, as libiio returns it, so it is negated to get the positive
// code that iio_strerror takes.
void fatal_iio(long long result, const char *what)
{
    char text[256];
    iio_strerror(static_cast<int>(-result), text, sizeof(text));
    fprintf(stderr, "** IIO: %s failed with %s\n", what, text);
    exit(1);
}

void fail(const char *message)
{
    fprintf(stderr, "** %s: %s\n", bridge_name, message);
    exit(1);
}

// Text without a number gives 0, and characters after the number are ignored. "-1" has magnitude 1
// and gives -1; "4294967295" has the same 32 bits and also gives -1; "-4294967295" wraps round to
// 1.
int32_t parse_count(const char *word)
{
    // strtoul skips leading blanks by itself and does not report a sign, so this scan exists only
    // to learn whether there was a minus.
    const char *p = word;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    bool negative = *p == '-';
    // strtoul leaves errno alone on success, so an old ERANGE would otherwise be taken for an
    // overflow of this number.
    errno = 0;
    unsigned long v = strtoul(word, nullptr, 0);
    if (errno == ERANGE)
        return -1;
    // Where unsigned long is 64 bits, strtoul negated the full magnitude.
    unsigned long magnitude = negative ? 0UL - v : v;
    // This can only be true where unsigned long is wider than 32 bits: "5000000000" passes strtoul
    // there and is caught here. The -1 returned is the bit pattern of 4294967295.
    if (magnitude > UINT32_MAX)
        return -1;
    uint32_t bits = static_cast<uint32_t>(magnitude);
    return static_cast<int32_t>(negative ? 0u - bits : bits);
}

long long truncate_ll(double v)
{
    // NaN compares false with both bounds below, so without this test it would reach the cast.
    if (std::isnan(v))
        return 0;
    // The bound is 2^63, which a double holds exactly; LLONG_MAX itself would round up to it, so
    // equality must already saturate.
    if (v >= 9223372036854775808.0)
        return LLONG_MAX;
    if (v <= -9223372036854775808.0)
        return LLONG_MIN;
    return static_cast<long long>(v);
}

// The descriptors opened here are never closed, since closing one would free its number for the
// next socket or file.
void hold_standard_descriptors()
{
    static const int modes[3] = {O_WRONLY, O_RDONLY, O_RDONLY};
    // open() takes the lowest free number, which is this one once the lower
    // ones are open.
    for (int fd = 0; fd < 3; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", modes[fd]) < 0)
            fatal("/dev/null");
}

bool block_fits(size_t samples)
{
    return samples <= SIZE_MAX / sample_bytes;
}

// libiio 0.24's waits for a block: the local backend polls the device for
// 1000 ms (DEFAULT_TIMEOUT_MS in local.c). The network backend waits 5000 ms
// on its socket, and iiod, which does the waiting on the device, is asked
// for half of the context's timeout: 2500 ms.
static constexpr double local_wait_ms = 1000;
static constexpr double network_wait_ms = 2500;
static constexpr double extra_wait_ms = 1000;

void cover_block_wait(struct iio_context *ctx, size_t samples, long long rate)
{
    // A block that cannot be allocated is never waited for.
    if (!block_fits(samples) || rate <= 0)
        return;
    bool network = !strcmp(iio_context_get_name(ctx), "network");
    double wait_ms = network ? network_wait_ms : local_wait_ms;
    double block_ms = static_cast<double>(samples) * 1000.0 / static_cast<double>(rate);
    if (2 * block_ms <= wait_ms)
        return;
    double want_ms = 2 * block_ms + extra_wait_ms;
    // Over the network, iiod gets half of it.
    if (network)
        want_ms *= 2;
    unsigned int timeout = want_ms >= UINT_MAX ? UINT_MAX : static_cast<unsigned int>(std::ceil(want_ms));
    int ret = iio_context_set_timeout(ctx, timeout);
    if (ret < 0)
        fatal_iio(ret, "iio_context_set_timeout");
}

// The attribute of chn whose file is `filename`, or null. A server that
// lists no file name leaves libiio to take the attribute's name for its
// file; such a "file" says nothing of where the attribute lives, and a short
// name would find the same short name on another channel. So only a file
// name that differs from the attribute's own, one that came from sysfs,
// is matched.
static const char *attr_by_filename(const struct iio_channel *chn, const char *filename)
{
    unsigned int n = iio_channel_get_attrs_count(chn);
    for (unsigned int i = 0; i < n; i++) {
        const char *attr = iio_channel_get_attr(chn, i);
        const char *file = iio_channel_attr_get_filename(chn, attr);
        if (file && strcmp(file, attr) && !strcmp(file, filename))
            return attr;
    }
    return nullptr;
}

// The channel of dev, `first` before the others, that lists an attribute
// whose file is `filename`; its name goes to *attr. Null when none does.
static const struct iio_channel *channel_by_filename(const struct iio_device *dev,
                                                     const struct iio_channel *first,
                                                     const char *filename, const char **attr)
{
    // The assignment inside the condition stores null in *attr when the search fails, so callers
    // pass a separate variable and read it only when a channel is returned.
    if (first && (*attr = attr_by_filename(first, filename)))
        return first;
    unsigned int n = iio_device_get_channels_count(dev);
    for (unsigned int i = 0; i < n; i++) {
        const struct iio_channel *chn = iio_device_get_channel(dev, i);
        // The preferred channel was already searched above, so it is skipped here.
        if (chn != first && (*attr = attr_by_filename(chn, filename)))
            return chn;
    }
    return nullptr;
}

// Where a channel write of `*attr` goes: the channel and name to use.
static const struct iio_channel *resolve_channel_attr(const struct iio_channel *chn,
                                                      const char **attr)
{
    // A name that the channel lists itself wins, even if another channel has a file of that name.
    if (iio_channel_find_attr(chn, *attr))
        return chn;
    const char *listed;
    const struct iio_channel *target =
        channel_by_filename(iio_channel_get_device(chn), chn, *attr, &listed);
    if (!target)
        return chn;
    *attr = listed;
    return target;
}

// Where a device write of `*attr` goes: null for the device itself, else
// the channel (with *attr its listed name) that holds the file.
static const struct iio_channel *resolve_device_attr(const struct iio_device *dev,
                                                     const char **attr)
{
    // Null covers two cases, a name the device lists and a name found nowhere; in both, the caller
    // writes to the device with the name unchanged.
    if (iio_device_find_attr(dev, *attr))
        return nullptr;
    const char *listed;
    const struct iio_channel *target = channel_by_filename(dev, nullptr, *attr, &listed);
    if (target)
        *attr = listed;
    return target;
}

int resolved_channel_attr_write_longlong(const struct iio_channel *chn, const char *attr,
                                         long long val)
{
    // Resolution replaces only this function's copy of the pointer, so the caller's name stays as
    // it was.
    const struct iio_channel *target = resolve_channel_attr(chn, &attr);
    return iio_channel_attr_write_longlong(target, attr, val);
}

ssize_t guarded_device_attr_write_raw(const struct iio_device *dev, const char *attr,
                                      const void *src, size_t len)
{
    // The resolver may replace this copy, while attr keeps the caller's spelling for the error
    // message.
    const char *name = attr;
    const struct iio_channel *chn = resolve_device_attr(dev, &name);
    ssize_t ret = chn ? iio_channel_attr_write_raw(chn, name, src, len)
                      : iio_device_attr_write_raw(dev, name, src, len);
    if (ret < 0)
        fatal_iio(ret, attr);
    return ret;
}

int guarded_device_attr_write_bool(const struct iio_device *dev, const char *attr, bool val)
{
    const char *name = attr;
    const struct iio_channel *chn = resolve_device_attr(dev, &name);
    int ret = chn ? iio_channel_attr_write_bool(chn, name, val)
                  : iio_device_attr_write_bool(dev, name, val);
    if (ret < 0)
        fatal_iio(ret, attr);
    return ret;
}

ssize_t guarded_channel_attr_write(const struct iio_channel *chn, const char *attr,
                                   const char *src)
{
    const char *name = attr;
    const struct iio_channel *target = resolve_channel_attr(chn, &name);
    ssize_t ret = iio_channel_attr_write(target, name, src);
    if (ret < 0)
        fatal_iio(ret, attr);
    return ret;
}

int guarded_channel_attr_write_bool(const struct iio_channel *chn, const char *attr, bool val)
{
    const char *name = attr;
    const struct iio_channel *target = resolve_channel_attr(chn, &name);
    int ret = iio_channel_attr_write_bool(target, name, val);
    if (ret < 0)
        fatal_iio(ret, attr);
    return ret;
}

int guarded_channel_attr_write_longlong(const struct iio_channel *chn, const char *attr,
                                        long long val)
{
    int ret = resolved_channel_attr_write_longlong(chn, attr, val);
    if (ret < 0)
        fatal_iio(ret, attr);
    return ret;
}
