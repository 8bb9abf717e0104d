// The device emulator serving on a port of its own until the end of the
// scope, for tests that talk to it directly.
#ifndef SIM_SERVER_H
#define SIM_SERVER_H

#include "harness.h"

#include <memory>
#include <string>
#include <vector>

struct Sim {
    explicit Sim(const std::vector<std::string> &opts = {})
    {
        std::vector<std::string> argv = {th::bin("ad9361-sim")};
        argv.insert(argv.end(), opts.begin(), opts.end());
        proc.reset(new th::Process(argv));
        // Without a command the emulator's first stdout line is its port.
        if (proc->wait_out("\n", th::seconds(10)))
            port = std::stoi(proc->out());
    }
    std::unique_ptr<th::Process> proc;
    int port = -1;
    std::string uri() const { return "ip:127.0.0.1:" + std::to_string(port); }
};

#endif
