// The emulated devices as the real iiod lists an AD9361's sysfs tree: each
// device holds files with their values, and its channels and attributes
// name those files. Several attributes may share one file (a driver's
// shared-by-type "in_voltage_X" is listed on every input voltage channel),
// so a value written through one is read back through all of them.
#ifndef SIM_MODEL_H
#define SIM_MODEL_H

#include <map>
#include <string>
#include <vector>

namespace sim {

// An attribute as libiio lists it: the name it goes by and the file it is.
struct Attr {
    std::string name;
    std::string file;
};

struct Channel {
    std::string id;
    std::string label;    // the XML name, e.g. RX_LO, or empty
    bool output;
    int index;            // scan index, -1 when the channel does not stream
    std::string format;   // scan element format when it streams
    std::vector<Attr> attrs;
    // Listed with no file names, as some servers list attributes: libiio
    // then takes each attribute's name for its file.
    bool bare = false;
};

struct Device {
    std::string id, name;
    std::vector<Channel> chans;   // in mask-bit order
    std::vector<Attr> attrs;
    // Every file's value: the bytes last written, or the power-up text with
    // its newline turned into a NUL, as iiod reads it.
    std::map<std::string, std::string> files;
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
