// The emulated AD9361: the phy with its channels and attributes, the two
// streaming cores, and the XML that describes them.
#include "model.h"

#include "ad9361_files.h"

#include "sim.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace sim {

std::vector<Device> devices;
std::string print_reply;

namespace {

template <size_t N>
std::map<std::string, std::string> files(const ad9361::driver_file (&table)[N])
{
    std::map<std::string, std::string> m;
    for (const auto &f : table)
        m[f.name] = std::string(f.value) + '\0';
    return m;
}

// A channel whose attributes are named by the driver's files: each of `own`
// is the file after the channel's prefix ("in_voltage0_",
// "out_altvoltage0_RX_LO_"), each of `shared` the file after its type's
// ("in_voltage_"). libiio lists them sorted by name.
Channel channel(const std::string &id, const std::string &label, bool output,
                const std::vector<std::string> &own, const std::vector<std::string> &shared)
{
    Channel c{id, label, output, -1, "", {}};
    std::string dir = output ? "out_" : "in_";
    std::string prefix = dir + id + (label.empty() ? "" : "_" + label) + "_";
    std::string type = dir + id.substr(0, id.find_last_not_of("0123456789") + 1) + "_";
    for (const std::string &a : own)
        c.attrs.push_back(Attr{a, prefix + a});
    for (const std::string &a : shared)
        c.attrs.push_back(Attr{a, type + a});
    std::sort(c.attrs.begin(), c.attrs.end(),
              [](const Attr &a, const Attr &b) { return a.name < b.name; });
    return c;
}

Channel streaming(int index, bool output, const std::string &format,
                  const std::vector<std::string> &own)
{
    Channel c = channel("voltage" + std::to_string(index), "", output, own, {"sampling_frequency"});
    c.index = index;
    c.format = format;
    return c;
}

Channel lo(const std::string &id, const std::string &label)
{
    return channel(id, label, true,
                   {"external", "fastlock_recall", "fastlock_store", "frequency", "powerdown"}, {});
}

Device phy()
{
    Device d;
    d.id = "iio:device0";
    d.name = "ad9361-phy";
    d.files = files(ad9361::phy_files);
    const std::vector<std::string> rx_shared = {"filter_fir_en", "gain_control_mode_available",
                                                "rf_bandwidth", "rf_port_select_available",
                                                "sampling_frequency"};
    const std::vector<std::string> tx_shared = {"filter_fir_en", "rf_bandwidth",
                                                "rf_port_select_available", "sampling_frequency"};
    // In the order the real iiod lists them from the test's tree of the
    // driver's files (tests/ad9361_tree.cpp): libiio sorts only channels that
    // stream, the others come in the order it met their files.
    d.chans = {
        lo("altvoltage1", "TX_LO"),
        lo("altvoltage0", "RX_LO"),
        channel("voltage2", "", false, {"raw"}, rx_shared),
        channel("temp0", "", false, {"input"}, {}),
        channel("voltage1", "", false, {"gain_control_mode", "hardwaregain", "rf_port_select"}, rx_shared),
        channel("voltage0", "", false, {"gain_control_mode", "hardwaregain", "rf_port_select"}, rx_shared),
        channel("voltage1", "", true, {"hardwaregain", "rf_port_select"}, tx_shared),
        channel("voltage0", "", true, {"hardwaregain", "rf_port_select"}, tx_shared),
        // libiio takes in_out_voltage_filter_fir_en for an input channel "out".
        channel("out", "", false, {"voltage_filter_fir_en"}, {}),
    };
    for (const char *a : {"calib_mode", "ensm_mode", "filter_fir_config", "rx_path_rates",
                          "tx_path_rates"})
        d.attrs.push_back(Attr{a, a});
    return d;
}

// The cores stream voltage0..3; the receive core's samples are 12 bits in
// 16 (or 32 with --wide-samples), the transmit core's 16.
Device tx_core()
{
    Device d;
    d.id = "iio:device1";
    d.name = "cf-ad9361-dds-core-lpc";
    d.files = files(ad9361::tx_core_files);
    for (int k = 0; k < 4; k++)
        d.chans.push_back(streaming(k, true, opt.wide ? "le:S16/32>>0" : "le:S16/16>>0", {}));
    d.chans.push_back(channel("altvoltage0", "TX1_I_F1", true, {"frequency", "raw"}, {}));
    return d;
}

Device rx_core()
{
    Device d;
    d.id = "iio:device2";
    d.name = "cf-ad9361-lpc";
    d.files = files(ad9361::rx_core_files);
    for (int k = 0; k < 4; k++)
        d.chans.push_back(streaming(k, false, opt.wide ? "le:S12/32>>0" : "le:S12/16>>0",
                                    k == 0 ? std::vector<std::string>{"calibscale"}
                                           : std::vector<std::string>{}));
    return d;
}

// Every attribute must name a file that has a value.
void check_files(const Device &d)
{
    auto check = [&](const Attr &a) {
        if (!d.files.count(a.file))
            die("internal: no value for file '%s'", a.file.c_str());
    };
    for (const Channel &c : d.chans)
        for (const Attr &a : c.attrs)
            check(a);
    for (const Attr &a : d.attrs)
        check(a);
}

// The channel that `which` (DEV/CHAN/in|out) names, for `option`; its device
// goes to *dev. Dies when there is none.
std::vector<Channel>::iterator find_channel(const std::string &which, const char *option, Device **dev)
{
    size_t s1 = which.find('/'), s2 = which.rfind('/');
    std::string dir = s2 == std::string::npos ? "" : which.substr(s2 + 1);
    if (s1 == s2 || (dir != "in" && dir != "out"))
        die((std::string("bad ") + option + " '%s' (DEV/CHAN/in|out)").c_str(), which.c_str());
    std::string name = which.substr(0, s1), chan = which.substr(s1 + 1, s2 - s1 - 1);
    for (Device &d : devices) {
        if (d.name != name)
            continue;
        for (auto it = d.chans.begin(); it != d.chans.end(); ++it)
            if (it->id == chan && it->output == (dir == "out")) {
                *dev = &d;
                return it;
            }
    }
    die("no channel '%s'", which.c_str());
}

}  // namespace

void build_devices()
{
    if (opt.no_devices)
        return;
    devices = {phy(), tx_core(), rx_core()};
    for (const Device &d : devices)
        check_files(d);

    for (const std::string &name : opt.omit_devices) {
        auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const Device &d) { return d.name == name; });
        if (it == devices.end())
            die("no device '%s' to omit", name.c_str());
        devices.erase(it);
    }
    for (const std::string &omitted : opt.omit_channels) {
        Device *d;
        auto it = find_channel(omitted, "--omit-channel", &d);
        d->chans.erase(it);
    }
    for (const std::string &which : opt.omit_attrs) {
        size_t slash = which.rfind('/');
        if (slash == std::string::npos || slash + 1 == which.size())
            die("bad --omit-attr '%s' (DEV/CHAN/in|out/ATTR)", which.c_str());
        Device *d;
        std::vector<Attr> &attrs = find_channel(which.substr(0, slash), "--omit-attr", &d)->attrs;
        auto it = std::find_if(attrs.begin(), attrs.end(),
                               [&](const Attr &a) { return a.name == which.substr(slash + 1); });
        if (it == attrs.end())
            die("no attribute '%s' to omit", which.c_str());
        attrs.erase(it);
    }
    for (const std::string &which : opt.no_filenames) {
        Device *d;
        find_channel(which, "--no-filenames", &d)->bare = true;
    }
}

namespace {

std::string xml_escape(const std::string &s)
{
    std::string r;
    for (char c : s) {
        if (c == '&')
            r += "&amp;";
        else if (c == '<')
            r += "&lt;";
        else if (c == '>')
            r += "&gt;";
        else if (c == '"')
            r += "&quot;";
        else
            r += c;
    }
    return r;
}

}  // namespace

// The context as XML, with an internal DTD that it conforms to: libiio
// validates against it and would print validity errors without one. ids are
// CDATA, not ID, because channel ids repeat.
void build_print_reply()
{
    std::string x =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<!DOCTYPE context [\n"
        "<!ELEMENT context (context-attribute | device)*>\n"
        "<!ATTLIST context name CDATA #REQUIRED description CDATA #IMPLIED "
        "version-major CDATA #REQUIRED version-minor CDATA #REQUIRED version-git CDATA #REQUIRED>\n"
        "<!ELEMENT context-attribute EMPTY>\n"
        "<!ATTLIST context-attribute name CDATA #REQUIRED value CDATA #REQUIRED>\n"
        "<!ELEMENT device (attribute | buffer-attribute | channel | debug-attribute)*>\n"
        "<!ATTLIST device id CDATA #REQUIRED name CDATA #IMPLIED label CDATA #IMPLIED>\n"
        "<!ELEMENT channel (scan-element?, attribute*)>\n"
        "<!ATTLIST channel id CDATA #REQUIRED name CDATA #IMPLIED type (input|output) #REQUIRED>\n"
        "<!ELEMENT scan-element EMPTY>\n"
        "<!ATTLIST scan-element index CDATA #REQUIRED format CDATA #REQUIRED scale CDATA #IMPLIED>\n"
        "<!ELEMENT attribute EMPTY>\n"
        "<!ATTLIST attribute name CDATA #REQUIRED filename CDATA #IMPLIED>\n"
        "<!ELEMENT debug-attribute EMPTY>\n"
        "<!ATTLIST debug-attribute name CDATA #REQUIRED>\n"
        "<!ELEMENT buffer-attribute EMPTY>\n"
        "<!ATTLIST buffer-attribute name CDATA #REQUIRED>\n"
        "]>\n"
        "<context name=\"ad9361-sim\" description=\"AD9361 emulator\" version-major=\"0\" "
        "version-minor=\"24\" version-git=\"v0.24-sim\">\n";
    for (const Device &d : devices) {
        x += "<device id=\"" + d.id + "\" name=\"" + d.name + "\">\n";
        for (const Channel &c : d.chans) {
            x += "<channel id=\"" + c.id + "\"";
            if (!c.label.empty())
                x += " name=\"" + c.label + "\"";
            x += c.output ? " type=\"output\">" : " type=\"input\">";
            if (c.index >= 0)
                x += "<scan-element index=\"" + std::to_string(c.index) + "\" format=\"" +
                     xml_escape(c.format) + "\"/>";
            for (const Attr &a : c.attrs)
                x += "<attribute name=\"" + a.name +
                     (c.bare ? "\"/>" : "\" filename=\"" + a.file + "\"/>");
            x += "</channel>\n";
        }
        for (const Attr &a : d.attrs)
            x += "<attribute name=\"" + a.name + "\"/>\n";
        x += "</device>\n";
    }
    x += "</context>";
    print_reply = std::to_string(x.size()) + "\n" + x + "\n";
}

// A device by id or name (the real server takes both), or -1.
int find_device(const std::string &s)
{
    for (size_t i = 0; i < devices.size(); i++)
        if (devices[i].id == s || devices[i].name == s)
            return static_cast<int>(i);
    return -1;
}

}  // namespace sim
