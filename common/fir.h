// AD9361 FIR configuration texts in the driver's filter_fir_config syntax:
// a header line, then one tap a line, each tap's decimal text padded with
// blanks (to six characters, a zero tap to two), a line feed and a blank.
// The texts are built at compile time so their lengths can be checked there.
#ifndef FIR_H
#define FIR_H

#include <cstddef>

// The 32 taps of the decimate/interpolate-by-4 filter, symmetric about the
// middle; both bridges use them, in this order.
constexpr int fir_taps[32] = {
    -334, -335,  -52,   565,   1293,  1610,  938,   -929,  -3436, -5221, -4569,
    -231, 7774,  17826, 27121, 32709, 32709, 27121, 17826, 7774,  -231,  -4569,
    -5221, -3436, -929,  938,   1610,  1293,  565,   -52,   -335,  -334,
};

// The header of every text is 17 characters and a line feed.
constexpr size_t fir_header_len = 18;

template <size_t N> struct fir_text {
    char bytes[N] = {};
    size_t size = 0;

    constexpr void put(char c) { bytes[size++] = c; }
    constexpr void put(const char *s)
    {
        while (*s)
            put(*s++);
    }
    constexpr void put_tap(int tap)
    {
        char digits[8] = {};
        size_t n = 0;
        unsigned v = tap < 0 ? static_cast<unsigned>(-tap) : static_cast<unsigned>(tap);
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        size_t width = n + (tap < 0 ? 1 : 0);
        if (tap < 0)
            put('-');
        while (n)
            put(digits[--n]);
        for (size_t pad = tap == 0 ? 2 : 6; width < pad; width++)
            put(' ');
        put('\n');
        put(' ');
    }
};

// header, then `zeros` zero taps, the 32 filter taps when `with_taps`, and
// `zeros` zero taps again.
template <size_t N>
constexpr fir_text<N> make_fir_text(const char *header, int zeros, bool with_taps)
{
    fir_text<N> t;
    t.put(header);
    for (int i = 0; i < zeros; i++)
        t.put_tap(0);
    if (with_taps)
        for (int tap : fir_taps)
            t.put_tap(tap);
    for (int i = 0; with_taps && i < zeros; i++)
        t.put_tap(0);
    return t;
}

#endif
