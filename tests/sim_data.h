// The receive data that ad9361-sim documents, so that a test can predict
// every byte of a capture.
#ifndef SIM_DATA_H
#define SIM_DATA_H

#include <cstdint>
#include <string>
#include <vector>

// Channel c (scan index) of sample k, counted from the buffer's opening.
inline uint16_t sim_value(uint32_t c, uint32_t k)
{
    return static_cast<uint16_t>((k * 0x9E3779B1u + c * 0x7F4A7C15u) >> 16);
}

// Samples k0 .. k0+n-1 of the given channels in order, each value
// little-endian in `storage` bytes (upper bytes zero).
inline std::string sim_samples(const std::vector<uint32_t> &chans, uint32_t k0, uint32_t n,
                               unsigned storage = 2)
{
    std::string s;
    s.reserve(static_cast<size_t>(n) * chans.size() * storage);
    for (uint32_t k = k0; k < k0 + n; k++)
        for (uint32_t c : chans) {
            uint16_t v = sim_value(c, k);
            s += static_cast<char>(v & 0xff);
            s += static_cast<char>(v >> 8);
            for (unsigned i = 2; i < storage; i++)
                s += '\0';
        }
    return s;
}

// The emulator's options that list the four channels the bridges write
// without file names, as some servers list them: libiio then takes each
// attribute's name for its file.
inline const std::vector<std::string> &sim_bare_listing()
{
    static const std::vector<std::string> opts = {
        "--no-filenames", "ad9361-phy/voltage0/in",     "--no-filenames", "ad9361-phy/voltage0/out",
        "--no-filenames", "ad9361-phy/altvoltage0/out", "--no-filenames", "ad9361-phy/altvoltage1/out"};
    return opts;
}

// I/Q as a capture of voltage0 and voltage1 gives it.
inline std::string sim_iq(uint32_t k0, uint32_t n) { return sim_samples({0, 1}, k0, n); }

#endif
