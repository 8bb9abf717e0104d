// tscount: write numbered 188-byte MPEG transport stream packets to stdout,
// endlessly or as many as -c asks, as a test source.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char version_text[] = "quarnel-1.2.0-17-g2456139";

// ISO/IEC 13818-1 packet size and sync byte.
constexpr size_t packet_size = 188;
constexpr unsigned char sync_byte = 0x47;

[[noreturn]] static void usage(const char *program_name, const char *word)
{
    fprintf(stderr, "Usage: %s [options]\n", program_name);
    fputs("Output numbered MPEG TS packets on stdout.\n", stderr);
    fputs("\nOptions:\n"
          "  --version         Display version and exit\n"
          "  -c INT            Number of packets to output\n",
          stderr);
    fprintf(stderr, "Error while processing '%s'\n", word);
    exit(1);
}

// strtol in base 10, held in 32 bits: out-of-range values clamp to the
// 32-bit limits as they do where long is 32 bits, instead of wrapping.
static int32_t packet_count(const char *word)
{
    long v = strtol(word, nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

int main(int argc, char **argv)
{
    int32_t count = -1;  // negative: no end

    // Words go in pairs: each "-c" takes the word after it, whatever it is.
    int i = 1;
    while (i < argc) {
        if (strcmp(argv[i], "-c") == 0 && i + 1 < argc) {
            count = packet_count(argv[i + 1]);
            i += 2;
            continue;
        }
        if (strcmp(argv[i], "--version") == 0) {
            puts(version_text);
            return 0;
        }
        usage(argv[0], argv[i]);
    }

    unsigned char packet[packet_size];
    for (uint32_t number = 0;; number++) {
        if (count == 0)
            return 0;
        if (count > 0)
            count--;
        // 47 groups: the group's own offset (the sync byte in the first),
        // then the low 24 bits of the number, most significant byte first.
        for (size_t k = 0; k < packet_size; k += 4) {
            packet[k] = k == 0 ? sync_byte : static_cast<unsigned char>(k);
            packet[k + 1] = static_cast<unsigned char>(number >> 16);
            packet[k + 2] = static_cast<unsigned char>(number >> 8);
            packet[k + 3] = static_cast<unsigned char>(number);
        }
        if (write(1, packet, packet_size) != static_cast<ssize_t>(packet_size)) {
            perror("write");
            return 1;
        }
    }
}
