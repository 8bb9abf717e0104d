#include "bridge.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

void fatal(const char *what)
{
    perror(what);
    exit(1);
}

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

int32_t parse_count(const char *word)
{
    const char *p = word;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    bool negative = *p == '-';
    errno = 0;
    unsigned long v = strtoul(word, nullptr, 0);
    if (errno == ERANGE)
        return -1;
    // Where unsigned long is 64 bits, strtoul negated the full magnitude.
    unsigned long magnitude = negative ? 0UL - v : v;
    if (magnitude > UINT32_MAX)
        return -1;
    uint32_t bits = static_cast<uint32_t>(magnitude);
    return static_cast<int32_t>(negative ? 0u - bits : bits);
}

long long truncate_ll(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 9223372036854775808.0)
        return LLONG_MAX;
    if (v <= -9223372036854775808.0)
        return LLONG_MIN;
    return static_cast<long long>(v);
}

ssize_t guarded_device_attr_write_raw(const struct iio_device *dev, const char *attr,
                                      const void *src, size_t len)
{
    ssize_t ret = iio_device_attr_write_raw(dev, attr, src, len);
    if (ret < 0)
        fatal_iio(ret, attr);
    return ret;
}

int guarded_device_attr_write_bool(const struct iio_device *dev, const char *attr, bool val)
{
    int ret = iio_device_attr_write_bool(dev, attr, val);
    if (ret < 0)
        fatal_iio(ret, attr);
    return ret;
}

ssize_t guarded_channel_attr_write(const struct iio_channel *chn, const char *attr,
                                   const char *src)
{
    ssize_t ret = iio_channel_attr_write(chn, attr, src);
    if (ret < 0)
        fatal_iio(ret, attr);
    return ret;
}

int guarded_channel_attr_write_bool(const struct iio_channel *chn, const char *attr, bool val)
{
    int ret = iio_channel_attr_write_bool(chn, attr, val);
    if (ret < 0)
        fatal_iio(ret, attr);
    return ret;
}

int guarded_channel_attr_write_longlong(const struct iio_channel *chn, const char *attr,
                                        long long val)
{
    int ret = iio_channel_attr_write_longlong(chn, attr, val);
    if (ret < 0)
        fatal_iio(ret, attr);
    return ret;
}
