// What the tests expect the AD9361's driver to receive: the four FIR texts,
// spelled out rather than formatted as the bridges do it, so that a slip in
// either shows; and bytes as the emulator's log shows them.
#ifndef DRIVER_TEXTS_H
#define DRIVER_TEXTS_H

#include <cstdio>
#include <string>

// Sixteen zero taps.
const std::string zero_taps =
    "0 \n 0 \n 0 \n 0 \n 0 \n 0 \n 0 \n 0 \n 0 \n 0 \n 0 \n 0 \n 0 \n 0 \n 0 \n 0 \n ";
// The 32 taps of the decimator, which the interpolator uses between zeros.
const std::string fir_taps =
    "-334  \n -335  \n -52   \n 565   \n 1293  \n 1610  \n 938   \n -929  \n -3436 \n -5221 \n "
    "-4569 \n -231  \n 7774  \n 17826 \n 27121 \n 32709 \n 32709 \n 27121 \n 17826 \n 7774  \n "
    "-231  \n -4569 \n -5221 \n -3436 \n -929  \n 938   \n 1610  \n 1293  \n 565   \n -52   \n "
    "-335  \n -334  \n ";

const std::string rx_fir = "RX 3 GAIN 0 DEC 4\n" + fir_taps;
const std::string tx_fir = "TX 3 GAIN 0 INT 4\n" + zero_taps + fir_taps + zero_taps;
const std::string rx_zero_fir = "RX 3 GAIN 0 DEC 4\n" + zero_taps;
const std::string tx_zero_fir = "TX 3 GAIN 0 INT 4\n" + zero_taps;

// A payload as the emulator logs it: printable ASCII as is but for "\\",
// every other byte as \xHH.
inline std::string escaped(const std::string &bytes)
{
    std::string s;
    for (unsigned char c : bytes) {
        if (c == '\\') {
            s += "\\\\";
        } else if (c >= 0x20 && c <= 0x7e) {
            s += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            s += hex;
        }
    }
    return s;
}

#endif
