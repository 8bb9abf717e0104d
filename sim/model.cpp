// The emulated AD9361: the phy with its channels and attributes, the two
// streaming cores, and the XML that describes them.
#include "model.h"

#include "sim.h"

#include <algorithm>
#include <string>
#include <vector>

namespace sim {

std::vector<Device> devices;
std::string print_reply;

namespace {

// The value the real driver would show before anything is written: its text
// with the trailing newline turned into a NUL, as iiod sends it.
Attr attr(const char *name, const char *value)
{
    return Attr{name, std::string(value) + '\0'};
}

Channel phy_voltage(bool output)
{
    const char *port = output ? "A" : "A_BALANCED";
    return Channel{"voltage0", "", output, -1,
                   {attr("rf_port_select", port), attr("rf_bandwidth", "18000000"),
                    attr("in_voltage_sampling_frequency", "30720000"),
                    attr("out_voltage_sampling_frequency", "30720000"),
                    attr("sampling_frequency", "30720000")}};
}

}  // namespace

void build_devices()
{
    if (opt.no_devices)
        return;
    Device phy;
    phy.id = "iio:device0";
    phy.name = "ad9361-phy";
    phy.chans.push_back(phy_voltage(false));
    phy.chans.push_back(phy_voltage(true));
    phy.chans.push_back(Channel{"altvoltage0", "RX_LO", true, -1, {attr("frequency", "2400000000")}});
    phy.chans.push_back(Channel{"altvoltage1", "TX_LO", true, -1, {attr("frequency", "2450000000")}});
    phy.attrs = {attr("filter_fir_config", "FIR Rx: 0,0 Tx: 0,0"),
                 attr("in_voltage_filter_fir_en", "0"), attr("out_voltage_filter_fir_en", "0")};
    devices.push_back(phy);

    Device rx, tx;
    rx.id = "iio:device1";
    rx.name = "cf-ad9361-lpc";
    tx.id = "iio:device2";
    tx.name = "cf-ad9361-dds-core-lpc";
    for (int c = 0; c < 4; c++) {
        std::string id = "voltage" + std::to_string(c);
        rx.chans.push_back(Channel{id, "", false, c, {}});
        tx.chans.push_back(Channel{id, "", true, c, {}});
    }
    devices.push_back(rx);
    devices.push_back(tx);

    for (const std::string &name : opt.omit_devices) {
        auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const Device &d) { return d.name == name; });
        if (it == devices.end())
            die("no device '%s' to omit", name.c_str());
        devices.erase(it);
    }
    for (const std::string &omitted : opt.omit_channels) {
        size_t s1 = omitted.find('/'), s2 = omitted.rfind('/');
        std::string dir = s2 == std::string::npos ? "" : omitted.substr(s2 + 1);
        if (s1 == s2 || (dir != "in" && dir != "out"))
            die("bad --omit-channel '%s' (DEV/CHAN/in|out)", omitted.c_str());
        std::string dev = omitted.substr(0, s1), chan = omitted.substr(s1 + 1, s2 - s1 - 1);
        bool found = false;
        for (Device &d : devices) {
            if (d.name != dev)
                continue;
            for (auto it = d.chans.begin(); it != d.chans.end(); ++it)
                if (it->id == chan && it->output == (dir == "out")) {
                    d.chans.erase(it);
                    found = true;
                    break;
                }
        }
        if (!found)
            die("no channel '%s' to omit", omitted.c_str());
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
    const char *format = opt.wide ? "le:S16/32>>0" : "le:S16/16>>0";
    for (const Device &d : devices) {
        x += "<device id=\"" + d.id + "\" name=\"" + d.name + "\">\n";
        for (const Channel &c : d.chans) {
            x += "<channel id=\"" + c.id + "\"";
            if (!c.label.empty())
                x += " name=\"" + c.label + "\"";
            x += c.output ? " type=\"output\">" : " type=\"input\">";
            if (c.index >= 0)
                x += "<scan-element index=\"" + std::to_string(c.index) + "\" format=\"" +
                     xml_escape(format) + "\" scale=\"1.000000\"/>";
            for (const Attr &a : c.attrs)
                x += "<attribute name=\"" + a.name + "\"/>";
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
