// ad9361-sim's parts share the command-line options and two helpers:
// the model (model.cpp), the protocol server (server.cpp) and main
// (main.cpp). See sim/README.md for what the emulator does.
#ifndef SIM_SIM_H
#define SIM_SIM_H

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Exit statuses of the emulator's own failures, apart from the command's
// (as timeout(1) and env(1) do).
constexpr int status_failed = 125;
constexpr int status_no_exec = 127;

// --fail-write: writes of a file (of any device) that are refused.
struct FailRule {
    std::string file;
    unsigned nth;   // 0: every write
    int err;
};

struct Options {
    int port = 0;
    std::string log_path, tx_path;
    std::vector<FailRule> fail_writes;
    std::vector<std::string> omit_devices;
    std::vector<std::string> omit_channels;   // DEV/CHAN/DIR
    std::vector<std::string> omit_attrs;      // DEV/CHAN/DIR/ATTR
    std::vector<std::string> no_filenames;    // DEV/CHAN/DIR
    bool wide = false;
    int refuse_kbuf = 0;                      // errno, 0 = accept
    long eof_after = -1, drop_after = -1;
    long max_timeout = -1;                    // ms; -1 = any TIMEOUT taken
    bool no_devices = false;
    std::vector<char *> command;
};

extern Options opt;

// "ad9361-sim: " and the message, then exit with status_failed.
[[noreturn]] void die(const char *fmt, const char *arg);

// Parses a decimal number without sign, blanks or excess; false if the text
// is anything else or above max.
bool parse_count(const std::string &s, uint64_t max, uint64_t *out);

}  // namespace sim

#endif
