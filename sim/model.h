// The emulated devices: their channels and attributes, the values they
// hold, and the context's XML description.
#ifndef SIM_MODEL_H
#define SIM_MODEL_H

#include <string>
#include <vector>

namespace sim {

struct Attr {
    std::string name;
    std::string value;
};

struct Channel {
    std::string id;
    std::string label;   // optional XML name
    bool output;
    int index;           // scan index, -1 when the channel does not stream
    std::vector<Attr> attrs;
};

struct Device {
    std::string id, name;
    std::vector<Channel> chans;   // in mask-bit order
    std::vector<Attr> attrs;
    bool busy = false;            // a buffer is open on it
};

extern std::vector<Device> devices;
extern std::string print_reply;   // the whole PRINT reply, built once

// The devices the options leave in the context.
void build_devices();
// The context as XML with its length, as PRINT answers it.
void build_print_reply();
// A device by id or name (the real server takes both), or -1.
int find_device(const std::string &s);

}  // namespace sim

#endif
