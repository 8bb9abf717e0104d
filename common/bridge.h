// Fatal-error helpers and write-or-die IIO attribute calls shared by grabiq
// and sendiq. Each helper ends the process with status 1 and releases
// nothing: the context, buffers and mappings are left to the kernel.
#ifndef BRIDGE_H
#define BRIDGE_H

#include <iio.h>

#include <cstddef>
#include <cstdint>

// Defined by each program: the fixed name that fail() prints, whatever name
// the program was invoked by.
extern const char bridge_name[];

// perror(what), then exit 1.
[[noreturn]] void fatal(const char *what);
// "** IIO: <what> failed with <libiio's text for -result>", then exit 1.
[[noreturn]] void fatal_iio(long long result, const char *what);
// "** <program>: <message>", then exit 1.
[[noreturn]] void fail(const char *message);

// A count option's value: strtoul with base 0, as a 32-bit unsigned long
// reads it on the board (a magnitude above 4294967295 gives 4294967295, a
// minus sign negates modulo 2^32), kept bit for bit in 32 bits.
int32_t parse_count(const char *word);
// Truncation toward zero of a rate, bandwidth or frequency; values beyond the
// 64-bit range give its nearest end and NaN gives 0, so that no command-line
// number makes the conversion undefined.
long long truncate_ll(double v);

// Before the context is made: a standard descriptor that is closed would be
// taken by libiio's socket, and the samples or messages meant for it would
// go into the IIO connection. Each closed one gets /dev/null opened the
// other way round (stdin write-only, stdout and stderr read-only), so that
// the program's own use of it still fails with EBADF.
void hold_standard_descriptors();

// Bytes of one sample in a block: I and Q, 16 bits each, the only layout
// the bridges take.
constexpr size_t sample_bytes = 4;

// True when a block of `samples` has a byte size that size_t can hold. On
// the 32-bit board, libiio multiplies without a check, and a size that wraps
// gives a buffer of a few bytes, or none, that looks like a working one.
bool block_fits(size_t samples);

// Right after the context is made: when a block of `samples` at `rate`
// samples a second takes so long that libiio's wait for it (its default for
// this backend) does not cover it twice over, the context's timeout is
// raised to twice the block's duration plus a second. Otherwise libiio's
// default stays, so that a dead device or server is noticed as soon as
// before. A refused timeout ends in fatal_iio().
void cover_block_wait(struct iio_context *ctx, size_t samples, long long rate);

// The bridges name some PHY attributes by the driver's file name
// ("in_voltage_sampling_frequency", the device-wide "in_voltage_filter_fir_en").
// libiio lists them under the names it derives from the files
// ("sampling_frequency", the channel attribute "filter_fir_en"), and its
// network backend refuses any name that the object does not list. So a name
// that the object does not list is looked up by file name among the
// channels of the same device, of either direction, and written there under
// its listed name (only a file name that differs from the attribute's own
// counts: one that libiio took from the name, for a server that lists none,
// is no file name); a name found nowhere is written as given, and libiio's
// own result stands. Messages always use the name as the caller gave it.
int resolved_channel_attr_write_longlong(const struct iio_channel *chn, const char *attr,
                                         long long val);

// Each returns the libiio result when it is zero or positive and otherwise
// ends in fatal_iio() with the attribute's name. Names are resolved as above.
ssize_t guarded_device_attr_write_raw(const struct iio_device *dev, const char *attr,
                                      const void *src, size_t len);
int guarded_device_attr_write_bool(const struct iio_device *dev, const char *attr, bool val);
ssize_t guarded_channel_attr_write(const struct iio_channel *chn, const char *attr,
                                   const char *src);
int guarded_channel_attr_write_bool(const struct iio_channel *chn, const char *attr, bool val);
int guarded_channel_attr_write_longlong(const struct iio_channel *chn, const char *attr,
                                        long long val);

#endif
