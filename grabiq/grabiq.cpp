// grabiq: tune the AD9361 receive path through libiio and write the received
// samples to stdout as interleaved int16 I/Q, or with --pmp one 32-byte
// "1PMP" record per buffer giving the buffer's physical address.
#include "bridge.h"
#include "fir.h"

#include <iio.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char bridge_name[] = "grabiq";

static const char version_text[] = "quarnel-1.2.0-17-g2456139";

// Receive decimator by 4: header, then the 32 taps.
static constexpr auto rx_fir_text = make_fir_text<274>("RX 3 GAIN 0 DEC 4\n", 0, true);
static_assert(rx_fir_text.size == 274, "");
// Sixteen zero taps for the transmit side, loaded in the rate fallback.
static constexpr auto tx_zero_fir_text = make_fir_text<82>("TX 3 GAIN 0 INT 4\n", 16, false);
static_assert(tx_zero_fir_text.size == 82, "");

static constexpr long long max_rate = 61440000;      // AD9361 top rate
static constexpr long long fir_top_rate = 2083332;   // at or below: FIR decimates by 4
static constexpr long long fir_bottom_rate = 520832; // at or below: would need FPGA decimation
static constexpr long long safe_rate = 2500000;      // valid with the FIR off and on
static constexpr float min_bandwidth = 200000.0f;
static constexpr float khz = 0.001f;
static constexpr double mhz = 1e-6;

static constexpr uint64_t cma_base = 0x0E400000;     // physical start of the CMA window
static constexpr uint64_t cma_size = 0x10000000;     // 256 MiB
static constexpr int max_pmp_buffers = 64;
static constexpr size_t max_compare = 1024;
static constexpr size_t max_search_step = 65536;

struct radio_params {
    double freq;
    float bw;
    float rate;
    int nbufs;
    int bufsize;
    bool pmp;
    bool verbose;
    bool debug;
};

// Prints the usage on `stream` (with the error line when `word` is given) and
// exits with `status`.
[[noreturn]] static void usage(const char *program_name, FILE *stream, int status,
                               const char *word)
{
    static const char description[] = "Capture from libiio device, write int16 I/Q to stdout.\n";
    static const char options[] =
        "\n"
        "Options:\n"
        "  -f FLOAT             RF center frequency (Hz)\n"
        "  --bw FLOAT           Filter bandwidth (Hz)\n"
        "  -s FLOAT             Sampling rate (Hz)\n"
        "  --nbufs INT          Number of buffers\n"
        "  --bufsize INT        Buffer size (samples)\n"
        "  --pmp                Output by reference to /dev/mem\n"
        "  -v                   Verbose at startup and exit\n"
        "  -d                   Verbose while running\n"
        "  --version            Display version and exit\n";
    static_assert(sizeof(description) - 1 == 55, "");
    static_assert(sizeof(options) - 1 == 430, "");
    fprintf(stream, "Usage: %s [options]  > IQ\n", program_name);
    fwrite(description, 1, sizeof(description) - 1, stream);
    fwrite(options, 1, sizeof(options) - 1, stream);
    if (word)
        fprintf(stream, "Error while processing '%s'\n", word);
    exit(status);
}

// Physical address of the block at `block` inside the CMA window, found by
// content on first sight and remembered per block address. Dies on failure.
static uint64_t find_pmp_address(const void *block, ssize_t n)
{
    static struct {
        uint64_t phys;
        const void *block;
    } slots[max_pmp_buffers];
    static int count;
    static const unsigned char *window;

    for (int i = 0; i < count; i++)
        if (slots[i].block == block)
            return slots[i].phys;
    if (count == max_pmp_buffers)
        fatal("PMP: Too many buffers");

    if (!window) {
        static const char mapping[] = "Mapping CMA...\n";
        fwrite(mapping, 1, sizeof(mapping) - 1, stderr);
        int fd = open("/dev/mem", O_RDONLY);
        if (fd < 0)
            fatal("/dev/mem");
        void *m = mmap(nullptr, cma_size, PROT_READ, MAP_SHARED, fd, cma_base);
        if (m == MAP_FAILED)
            fatal("mmap");
        window = static_cast<const unsigned char *>(m);
        close(fd);
    }

    // 64-bit offsets: a block of up to 2^31 bytes must not wrap the sum.
    uint64_t len = static_cast<uint64_t>(n);
    size_t compare = len < max_compare ? static_cast<size_t>(len) : max_compare;
    uint64_t step = len < max_search_step ? len : max_search_step;
    for (uint64_t o = 0; o + len < cma_size; o += step) {
        if (memcmp(window + o, block, compare) != 0)
            continue;
        uint64_t phys = cma_base + o;
        fprintf(stderr, "Found buffer %p[%zd] at 0x%08" PRIx64 " (cma+0x%08" PRIx64 ")\n",
                block, n, phys, o);
        slots[count].phys = phys;
        slots[count].block = block;
        count++;
        return phys;
    }
    fatal("PMP: Buffer not found");
}

static void put_le64(unsigned char *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Refills and writes until a sample write writes nothing (returns 0); every
// other end is fatal.
static int capture_loop(const radio_params *params, struct iio_buffer *buf,
                        const struct iio_channel *chan_i)
{
    for (;;) {
        ssize_t n = iio_buffer_refill(buf);
        if (n < 0)
            fatal_iio(n, "iio_buffer_refill");
        if (params->debug)
            fputc('.', stderr);
        const unsigned char *p = static_cast<const unsigned char *>(iio_buffer_first(buf, chan_i));

        if (!params->pmp) {
            ssize_t w = write(1, p, static_cast<size_t>(n));
            if (w < 0)
                fatal("write");
            if (w == 0)
                return 0;
            if (w != n)
                fail("partial write");
            continue;
        }

        // An empty block has no place in memory worth looking for: it is
        // recorded as address 0 and takes no slot of the finder's table.
        uint64_t phys = n > 0 ? find_pmp_address(p, n) : 0;
        unsigned char record[32] = {'1', 'P', 'M', 'P'};
        put_le64(record + 8, phys);
        put_le64(record + 16, static_cast<uint64_t>(static_cast<int64_t>(n)));
        // A block shorter than 8 bytes gives what it has, then zeros.
        if (n > 0)
            memcpy(record + 24, p, n < 8 ? static_cast<size_t>(n) : 8);
        ssize_t w = write(1, record, sizeof(record));
        if (w < 0)
            fatal("write(pmp)");
        if (w != static_cast<ssize_t>(sizeof(record)))
            fail("partial write(pmp)");

        // Half the block's duration, so that a reader has time to copy it.
        uint64_t samples = static_cast<uint64_t>(n) / 4;
        float micros = static_cast<float>(samples * 1000000) / params->rate;
        usleep(static_cast<uint32_t>(static_cast<uint64_t>(micros) >> 1));
    }
}

// Sets up the receive path from `params` and runs the capture loop; returns
// its result, dies on any failure.
static int setup_receive(radio_params *params)
{
    long long rate = truncate_ll(params->rate);
    const char *fir = nullptr;
    if (rate > max_rate)
        fail("Requested sampling rate is too high");
    if (rate <= fir_top_rate) {
        if (params->verbose)
            fprintf(stderr, "Using AD936x FIR decimator /4\n");
        if (rate <= fir_bottom_rate)
            fail("Requested sampling rate needs FPGA decimation (not implemented)");
        fir = rx_fir_text.bytes;
    }

    hold_standard_descriptors();
    struct iio_context *ctx = iio_create_default_context();
    if (!ctx)
        fatal("iio_create_default_context");
    size_t samples = static_cast<size_t>(params->bufsize);
    cover_block_wait(ctx, samples, rate);
    if (iio_context_get_devices_count(ctx) == 0)
        fail("No device found");

    struct iio_device *phy = iio_context_find_device(ctx, "ad9361-phy");
    if (!phy)
        fatal("ad9361-phy");
    struct iio_channel *phy_in = iio_device_find_channel(phy, "voltage0", false);
    if (!phy_in)
        fatal("voltage0");

    guarded_channel_attr_write(phy_in, "rf_port_select", "A_BALANCED");

    if (params->bw == 0) {
        if (params->verbose)
            fprintf(stderr, "No analog bandpass filtering.\n");
        params->bw = params->rate;
    }
    if (params->verbose)
        fprintf(stderr, "Setting RF bandwidth %.0f kHz\n", static_cast<double>(params->bw * khz));
    if (params->bw < min_bandwidth)
        fprintf(stderr, "Warning: Minimum RF bandwidth is 200 kHz\n");
    guarded_channel_attr_write_longlong(phy_in, "rf_bandwidth", truncate_ll(params->bw));

    // The FIR may only be switched while the rate suits both settings.
    guarded_channel_attr_write_longlong(phy_in, "in_voltage_sampling_frequency", safe_rate);
    guarded_device_attr_write_bool(phy, "in_voltage_filter_fir_en", false);
    if (fir) {
        guarded_device_attr_write_raw(phy, "filter_fir_config", fir, rx_fir_text.size);
        guarded_device_attr_write_bool(phy, "in_voltage_filter_fir_en", true);
    }

    if (params->verbose)
        fprintf(stderr, "Setting sampling rate %.0f kHz\n",
                static_cast<double>(static_cast<float>(rate) * khz));
    if (resolved_channel_attr_write_longlong(phy_in, "in_voltage_sampling_frequency", rate) < 0) {
        // RX and TX share the BBPLL: bring the TX side to a rate and
        // interpolation that the requested RX rate can live with.
        fprintf(stderr, "Failed to set in_voltage_sampling_frequency.\n");
        fprintf(stderr, "Possible cause is no BBPLL for RX+TX rates.\n");
        fprintf(stderr, "Trying again with matching TX interpolation.\n");
        guarded_channel_attr_write_longlong(phy_in, "out_voltage_sampling_frequency", safe_rate);
        guarded_device_attr_write_bool(phy, "out_voltage_filter_fir_en", false);
        if (fir) {
            guarded_device_attr_write_raw(phy, "filter_fir_config", tx_zero_fir_text.bytes,
                                          tx_zero_fir_text.size);
            guarded_device_attr_write_bool(phy, "out_voltage_filter_fir_en", true);
        }
        guarded_channel_attr_write_longlong(phy_in, "in_voltage_sampling_frequency", rate);
    }

    struct iio_channel *lo = iio_device_find_channel(phy, "altvoltage0", true);
    if (!lo)
        fail("altvoltage0");
    if (params->verbose)
        fprintf(stderr, "Tuning to %.6f MHz\n", params->freq * mhz);
    guarded_channel_attr_write_longlong(lo, "frequency", truncate_ll(params->freq));

    struct iio_device *rx = iio_context_find_device(ctx, "cf-ad9361-lpc");
    if (!rx)
        fatal("cf-ad9361-lpc");
    struct iio_channel *chan_i = iio_device_find_channel(rx, "voltage0", false);
    struct iio_channel *chan_q = iio_device_find_channel(rx, "voltage1", false);
    if (!chan_i || !chan_q)
        fatal("RX I/Q");
    iio_channel_enable(chan_i);
    iio_channel_enable(chan_q);

    if (params->nbufs) {
        if (params->verbose)
            fprintf(stderr, "Allocating %d buffers\n", params->nbufs);
        int ret = iio_device_set_kernel_buffers_count(rx, static_cast<unsigned>(params->nbufs));
        if (ret < 0)
            fatal_iio(ret, "iio_device_set_kernel_buffers_count");
    }

    if (params->verbose)
        fprintf(stderr, "Allocating %d samples per buffer\n", params->bufsize);
    // Refused as libiio would refuse a buffer too big for memory, before
    // libiio's own multiplication wraps.
    if (!block_fits(samples))
        fail("iio_device_create_buffer");
    struct iio_buffer *buf = iio_device_create_buffer(rx, samples, false);
    if (!buf)
        fail("iio_device_create_buffer");
    // The output format is two 16-bit values a sample, I then Q.
    if (iio_buffer_step(buf) != 4)
        fail("Unsupported buffer layout");

    return capture_loop(params, buf, chan_i);
}

int main(int argc, char **argv)
{
    radio_params params;
    params.freq = 2448999936.0;   // 2.449 GHz as a float, kept as a double
    params.bw = 0;
    params.rate = 2500000;
    params.nbufs = 0;
    params.bufsize = 65536;
    params.pmp = false;
    params.verbose = false;
    params.debug = false;

    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        bool has_value = i + 1 < argc;
        if (!strcmp(a, "-f") && has_value)
            params.freq = strtod(argv[++i], nullptr);
        else if (!strcmp(a, "--bw") && has_value)
            params.bw = static_cast<float>(strtod(argv[++i], nullptr));
        else if (!strcmp(a, "-s") && has_value)
            params.rate = static_cast<float>(strtod(argv[++i], nullptr));
        else if (!strcmp(a, "--nbufs") && has_value)
            params.nbufs = parse_count(argv[++i]);
        else if (!strcmp(a, "--bufsize") && has_value)
            params.bufsize = parse_count(argv[++i]);
        else if (!strcmp(a, "--pmp"))
            params.pmp = true;
        else if (!strcmp(a, "-v"))
            params.verbose = true;
        else if (!strcmp(a, "-d"))
            params.debug = true;
        else if (!strcmp(a, "-h"))
            usage(argv[0], stdout, 0, nullptr);
        else if (!strcmp(a, "--version")) {
            puts(version_text);
            exit(0);
        } else
            usage(argv[0], stderr, 1, a);
    }
    return setup_receive(&params);
}
