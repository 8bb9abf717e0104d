// sendiq: read int16 I/Q from standard input and transmit it through the
// AD9361 transmit path with libiio, buffer after buffer, until end of input.
#include "bridge.h"
#include "fir.h"

#include <iio.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char bridge_name[] = "sendiq";

static const char version_text[] = "quarnel-1.2.0-17-g2456139";

struct radio_params {
    double freq;
    float bw;
    float rate;
    int32_t nbufs;
    int32_t bufsize;
    bool verbose;
    bool debug;
};

// AD9361 rate limits, in samples per second.
constexpr long long highest_rate = 61440000;
constexpr long long fir_top_rate = 2083332;      // at or below: FIR interpolates by 4
constexpr long long fir_bottom_rate = 520832;    // at or below: would need the FPGA too
constexpr long long safe_rate = 2500000;         // reachable with the FIR on or off
constexpr float min_bandwidth = 200000.0f;

// Transmit interpolator: 16 zero taps, the 32 filter taps, 16 zero taps.
constexpr auto tx_fir_text = make_fir_text<402>("TX 3 GAIN 0 INT 4\n", 16, true);
static_assert(tx_fir_text.size == 402, "interpolator text is 402 bytes");
// Written to the receive side in the rate fallback, when the FIR is in use.
constexpr auto rx_zero_text = make_fir_text<82>("RX 3 GAIN 0 DEC 4\n", 16, false);
static_assert(rx_zero_text.size == 82, "receive zero text is 82 bytes");

// Fixed messages go out whole, so each can be found by its text.
static void message(const char *text)
{
    fwrite(text, 1, strlen(text), stderr);
}

[[noreturn]] static void usage(const char *program_name, FILE *stream, int status,
                               const char *word)
{
    static const char description[] =
        "Read int16 I/Q from stdin, transmit via libiio device.\n";
    static const char options[] =
        "\nOptions:\n"
        "  --nbufs INT          Number of buffers\n"
        "  --bufsize INT        Buffer size (samples)\n"
        "  -s FLOAT             Sampling rate (Hz)\n"
        "  --bw FLOAT           Filter bandwidth (Hz)\n"
        "  -f FLOAT             RF center frequency (Hz)\n"
        "  -v                   Verbose at startup and exit\n"
        "  -d                   Verbose while running\n"
        "  --version            Display version and exit\n";
    static_assert(sizeof(description) - 1 == 55, "description line is 55 bytes");
    static_assert(sizeof(options) - 1 == 375, "options text is 375 bytes");
    fprintf(stream, "Usage: %s [options]  < IQ\n", program_name);
    fwrite(description, 1, sizeof(description) - 1, stream);
    fwrite(options, 1, sizeof(options) - 1, stream);
    if (word)
        fprintf(stream, "Error while processing '%s'\n", word);
    exit(status);
}

// Pushes the current block and returns its size, which is the size of the
// block to fill next; a refused or empty push ends the program.
static ssize_t push_block(const radio_params *p, struct iio_buffer *buf)
{
    ssize_t n = iio_buffer_push(buf);
    if (n <= 0)
        fatal_iio(n, "iio_buffer_push");
    if (p->debug)
        fputc('.', stderr);
    return n;
}

// Pushes, then reads standard input straight into the block until it is
// full, over and over. At end of input a part-filled block is completed with
// zeros and pushed, so no input is lost. Returns 0 at end of input.
static int transmit_loop(const radio_params *p, struct iio_buffer *buf,
                         const struct iio_channel *i_chan)
{
    // A new buffer holds whatever its memory held before: transmit silence.
    char *start = static_cast<char *>(iio_buffer_start(buf));
    memset(start, 0, static_cast<char *>(iio_buffer_end(buf)) - start);
    for (;;) {
        ssize_t n = push_block(p, buf);
        char *block = static_cast<char *>(iio_buffer_first(buf, i_chan));
        // The samples are written from the I channel's first one; never
        // past the end of the block, whatever the push reported.
        size_t want = static_cast<size_t>(n);
        size_t room = static_cast<size_t>(static_cast<char *>(iio_buffer_end(buf)) - block);
        if (want > room)
            want = room;
        size_t filled = 0;
        while (filled < want) {
            ssize_t got = read(0, block + filled, want - filled);
            if (got < 0)
                fatal("read");
            if (got == 0) {
                if (filled > 0) {
                    memset(block + filled, 0, want - filled);
                    push_block(p, buf);
                }
                return 0;
            }
            filled += static_cast<size_t>(got);
        }
    }
}

// Sets up the transmit path from the record, runs the loop and shuts the
// channels down at end of input. Returns 0; every failure ends the program.
static int setup_transmit(radio_params *p)
{
    long long rate = truncate_ll(p->rate);
    if (rate > highest_rate)
        fail("Requested sample rate is too high");
    const fir_text<402> *fir = nullptr;
    if (rate <= fir_top_rate) {
        if (p->verbose)
            message("Using AD936x FIR interpolator x4\n");
        if (rate > fir_bottom_rate)
            fir = &tx_fir_text;
        else
            fail("Requested sample rate needs FPGA interpolation (not implemented)");
    }

    hold_standard_descriptors();
    struct iio_context *ctx = iio_create_default_context();
    if (!ctx)
        fail("iio_create_default_context");
    size_t samples = static_cast<size_t>(p->bufsize);
    cover_block_wait(ctx, samples, rate);
    if (iio_context_get_devices_count(ctx) == 0)
        fail("No device found");

    struct iio_device *phy = iio_context_find_device(ctx, "ad9361-phy");
    if (!phy)
        fatal("ad9361-phy");
    struct iio_channel *phy_chan = iio_device_find_channel(phy, "voltage0", true);
    if (!phy_chan)
        fatal("voltage0");

    guarded_channel_attr_write(phy_chan, "rf_port_select", "A");

    if (p->bw == 0) {
        if (p->verbose)
            message("No analog bandpass filtering.\n");
        p->bw = p->rate;
    }
    if (p->verbose)
        fprintf(stderr, "Setting RF bandwidth %.0f kHz\n", static_cast<double>(p->bw * 0.001f));
    if (p->bw < min_bandwidth)
        message("Warning: Minimum RF bandwidth is 200 kHz\n");
    guarded_channel_attr_write_longlong(phy_chan, "rf_bandwidth", truncate_ll(p->bw));

    // Switch the FIR only while at a rate that is valid with it on and off.
    guarded_channel_attr_write_longlong(phy_chan, "out_voltage_sampling_frequency", safe_rate);
    guarded_device_attr_write_bool(phy, "out_voltage_filter_fir_en", false);
    if (fir) {
        guarded_device_attr_write_raw(phy, "filter_fir_config", fir->bytes, fir->size);
        guarded_device_attr_write_bool(phy, "out_voltage_filter_fir_en", true);
    }

    if (p->verbose)
        fprintf(stderr, "Setting sample rate %.0f kHz\n", static_cast<double>(p->rate * 0.001f));
    if (resolved_channel_attr_write_longlong(phy_chan, "out_voltage_sampling_frequency", rate) < 0) {
        // RX and TX share one BBPLL: the receive side may hold a rate that
        // no clock setting can match with this one. Bring it to the safe
        // rate, decimating by 4 when we interpolate by 4, and retry once.
        message("Failed to set out_voltage_sampling_frequency.\n");
        message("Possible cause is no BBPLL for RX+TX rates.\n");
        message("Trying again with matching RX decimation.\n");
        guarded_channel_attr_write_longlong(phy_chan, "in_voltage_sampling_frequency", safe_rate);
        guarded_device_attr_write_bool(phy, "in_voltage_filter_fir_en", false);
        if (fir) {
            guarded_device_attr_write_raw(phy, "filter_fir_config", rx_zero_text.bytes,
                                          rx_zero_text.size);
            guarded_device_attr_write_bool(phy, "in_voltage_filter_fir_en", true);
        }
        guarded_channel_attr_write_longlong(phy_chan, "out_voltage_sampling_frequency", rate);
    }

    struct iio_channel *lo = iio_device_find_channel(phy, "altvoltage1", true);
    if (!lo)
        fail("altvoltage1");
    if (p->verbose)
        fprintf(stderr, "Upconverting to %.6f MHz\n", p->freq * 1e-6);
    guarded_channel_attr_write_longlong(lo, "frequency", truncate_ll(p->freq));

    struct iio_device *tx = iio_context_find_device(ctx, "cf-ad9361-dds-core-lpc");
    if (!tx)
        fatal("cf-ad9361-dds-core-lpc");
    struct iio_channel *i_chan = iio_device_find_channel(tx, "voltage0", true);
    struct iio_channel *q_chan = iio_device_find_channel(tx, "voltage1", true);
    if (!i_chan || !q_chan)
        fatal("TX I/Q");
    iio_channel_enable(i_chan);
    iio_channel_enable(q_chan);

    if (p->nbufs != 0) {
        if (p->verbose)
            fprintf(stderr, "Allocating %d buffers\n", p->nbufs);
        if (iio_device_set_kernel_buffers_count(tx, static_cast<unsigned>(p->nbufs)) != 0)
            fail("iio_device_set_kernel_buffers_count");
    }

    if (p->verbose)
        fprintf(stderr, "Allocating %d samples per buffer\n", p->bufsize);
    // Refused as libiio would refuse a buffer too big for memory, before
    // libiio's own multiplication wraps.
    if (!block_fits(samples))
        fail("iio_device_create_buffer");
    struct iio_buffer *buf = iio_device_create_buffer(tx, samples, false);
    if (!buf)
        fail("iio_device_create_buffer");
    // The input stream is I then Q, 16 bits each, exactly as the block holds it.
    if (iio_buffer_step(buf) != 4)
        fail("Unsupported buffer layout");

    transmit_loop(p, buf, i_chan);

    if (p->verbose)
        message("Shutting down TX channels\n");
    iio_channel_disable(i_chan);
    iio_channel_disable(q_chan);
    // The buffer goes with the process; nothing touches it after this.
    iio_context_destroy(ctx);
    return 0;
}

int main(int argc, char **argv)
{
    radio_params params;
    params.freq = 2448999936.0;
    params.bw = 0;
    params.rate = 2500000;
    params.nbufs = 0;
    params.bufsize = 65536;
    params.verbose = false;
    params.debug = false;

    for (int i = 1; i < argc; i++) {
        const char *word = argv[i];
        bool has_value = i + 1 < argc;
        if (!strcmp(word, "--nbufs") && has_value)
            params.nbufs = parse_count(argv[++i]);
        else if (!strcmp(word, "--bufsize") && has_value)
            params.bufsize = parse_count(argv[++i]);
        else if (!strcmp(word, "-s") && has_value)
            params.rate = static_cast<float>(strtod(argv[++i], nullptr));
        else if (!strcmp(word, "--bw") && has_value)
            params.bw = static_cast<float>(strtod(argv[++i], nullptr));
        else if (!strcmp(word, "-f") && has_value)
            params.freq = strtod(argv[++i], nullptr);
        else if (!strcmp(word, "-v"))
            params.verbose = true;
        else if (!strcmp(word, "-d"))
            params.debug = true;
        else if (!strcmp(word, "-h"))
            usage(argv[0], stdout, 0, nullptr);
        else if (!strcmp(word, "--version")) {
            puts(version_text);
            exit(0);
        } else
            usage(argv[0], stderr, 1, word);
    }
    return setup_transmit(&params);
}
