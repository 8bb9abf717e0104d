// The emulator against the real iiod serving the AD9361's sysfs tree: the
// same listing (iio_info's text, and the devices of the XML with the file
// behind every attribute) and the same values read back after writes, so
// that the emulator cannot drift from what a board's iiod shows.
#include "ad9361_tree.h"
#include "harness.h"
#include "sim_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>

namespace {

// Lines, with each device's channels put in one order: those that stream
// as they are (in scan index order, which is their mask bits), then the
// others sorted. libiio takes the others in the order it meets their files
// in the directory, which depends on the file system and on the order the
// tree was made in, so it is not part of what the two must share.
// A channel is a block of lines from one where starts(line) holds, on
// while inside(block, line) holds; it streams when it contains `streams`.
template <typename Starts, typename Inside>
std::string channels_ordered(const std::string &text, Starts starts, Inside inside,
                             const std::string &streams)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    std::string out;
    std::vector<std::string> others;
    auto flush = [&] {
        std::sort(others.begin(), others.end());
        for (const std::string &b : others)
            out += b;
        others.clear();
    };
    for (size_t i = 0; i < lines.size();) {
        if (!starts(lines[i])) {
            flush();
            out += lines[i++];
            continue;
        }
        std::string block = lines[i++];
        while (i < lines.size() && !starts(lines[i]) && inside(block, lines[i]))
            block += lines[i++];
        if (block.find(streams) != std::string::npos)
            out += block;
        else
            others.push_back(block);
    }
    flush();
    return out;
}

// iio_info's text from its device list on; the lines before it describe the
// host and the server (kernel, backend version and description, context
// attributes), which differ by design.
std::string devices_part(const std::string &info)
{
    size_t list = info.find(" devices:\n");
    if (list == std::string::npos)
        return "(no device list)\n" + info;
    size_t at = info.rfind('\n', list);
    // A channel: "\t\t\tID: ..." and its "\t\t\tN channel-specific ..." and
    // "\t\t\t\tattr ..." lines.
    auto starts = [](const std::string &l) {
        return l.compare(0, 3, "\t\t\t") == 0 && l.size() > 3 && l[3] != '\t' &&
               (l[3] < '0' || l[3] > '9');
    };
    auto inside = [](const std::string &, const std::string &l) {
        return l.compare(0, 3, "\t\t\t") == 0;
    };
    return channels_ordered(info.substr(at == std::string::npos ? 0 : at + 1), starts, inside,
                            ", index: ");
}

// The PRINT reply's XML, fetched over a connection of its own.
std::string print_xml(int port)
{
    int fd = th::connect_local(port);
    if (fd < 0)
        return "";
    th::send_all(fd, "PRINT\r\n");
    std::string head;
    double deadline = th::now() + th::seconds(5);
    while (head.find('\n') == std::string::npos && th::now() < deadline) {
        std::string c = th::recv_n(fd, 1, deadline - th::now());
        if (c.empty())
            break;
        head += c;
    }
    std::string xml = th::recv_n(fd, std::strtoul(head.c_str(), nullptr, 10), th::seconds(5));
    close(fd);   // a close, not a shutdown: iiod answers a half-closed client without end
    return xml;
}

// The devices of an XML description, one element a line in document order:
// the element's name and its attributes sorted ("attribute filename=... name=..."),
// "/channel" and "/device" where one ends. The context and its attributes,
// which describe the host, are left out, and so are the DTD and the layout.
std::string devices_of(const std::string &xml)
{
    std::string out;
    size_t at = 0;
    while ((at = xml.find('<', at)) != std::string::npos) {
        size_t end = xml.find('>', at);
        if (end == std::string::npos)
            break;
        std::string tag = xml.substr(at + 1, end - at - 1);
        at = end + 1;
        if (tag.empty() || tag[0] == '?' || tag[0] == '!')
            continue;
        if (tag[0] == '/') {
            if (tag == "/channel" || tag == "/device")
                out += tag + "\n";
            continue;
        }
        size_t sp = std::min(tag.find_first_of(" \t\n/"), tag.size());
        std::string name = tag.substr(0, sp);
        if (name == "context" || name == "context-attribute")
            continue;
        std::vector<std::string> attrs;
        for (size_t p = sp;;) {
            size_t eq = tag.find('=', p);
            if (eq == std::string::npos)
                break;
            size_t k = tag.find_last_of(" \t\n", eq) + 1;
            size_t q1 = tag.find('"', eq), q2 = tag.find('"', q1 + 1);
            if (q1 == std::string::npos || q2 == std::string::npos)
                break;
            attrs.push_back(tag.substr(k, eq - k) + "=" + tag.substr(q1, q2 - q1 + 1));
            p = q2 + 1;
        }
        std::sort(attrs.begin(), attrs.end());
        out += name;
        for (const std::string &a : attrs)
            out += " " + a;
        out += "\n";
    }
    auto starts = [](const std::string &l) { return l.compare(0, 8, "channel ") == 0; };
    auto inside = [](const std::string &block, const std::string &) {
        return block.size() < 9 || block.compare(block.size() - 9, 9, "/channel\n") != 0;
    };
    return channels_ordered(out, starts, inside, "scan-element ");
}

// Writes through one attribute and reads through others that share its file
// or not: the channels' shared rate and bandwidth, a channel's own port, the
// input FIR switch that every input voltage channel lists, a device attribute.
std::string write_and_read_back(const std::string &uri)
{
    const std::vector<std::vector<std::string>> steps = {
        {"-c", "ad9361-phy", "-i", "voltage1", "sampling_frequency", "2500000"},
        {"-c", "ad9361-phy", "-i", "voltage0", "sampling_frequency"},
        {"-c", "ad9361-phy", "-i", "voltage2", "sampling_frequency"},
        {"-c", "ad9361-phy", "-o", "voltage0", "sampling_frequency"},
        {"-c", "cf-ad9361-lpc", "-i", "voltage0", "sampling_frequency"},
        {"-c", "ad9361-phy", "-o", "voltage1", "rf_bandwidth", "200000"},
        {"-c", "ad9361-phy", "-o", "voltage0", "rf_bandwidth"},
        {"-c", "ad9361-phy", "-i", "voltage0", "rf_bandwidth"},
        {"-c", "ad9361-phy", "-i", "voltage0", "rf_port_select", "B_BALANCED"},
        {"-c", "ad9361-phy", "-i", "voltage1", "rf_port_select"},
        {"-c", "ad9361-phy", "-i", "voltage0", "filter_fir_en", "1"},
        {"-c", "ad9361-phy", "-i", "voltage2", "filter_fir_en"},
        {"-c", "ad9361-phy", "-o", "voltage0", "filter_fir_en"},
        {"-c", "ad9361-phy", "-i", "out", "voltage_filter_fir_en"},
        {"-c", "ad9361-phy", "-o", "altvoltage1", "frequency", "2448999936"},
        {"-c", "ad9361-phy", "-o", "altvoltage0", "frequency"},
        {"-d", "ad9361-phy", "ensm_mode", "tdd"},
        {"-d", "ad9361-phy", "calib_mode"},
    };
    std::string out;
    for (const std::vector<std::string> &s : steps) {
        std::vector<std::string> argv = {"iio_attr", "-u", uri};
        argv.insert(argv.end(), s.begin(), s.end());
        th::Result r = th::run(argv);
        for (const std::string &w : s)
            out += w + " ";
        out += "-> " + std::to_string(r.status) + " " + r.out + r.err;
    }
    return out;
}

TEST(SimListing, SameAsTheRealIiodServingTheSysfsTree)
{
    if (!th::stack_usable())
        GTEST_SKIP() << "needs root, unshare and mount";
    if (th::iiod_path().empty())
        GTEST_SKIP() << "needs iiod";
    if (!th::have_program("iio_info") || !th::have_program("iio_attr"))
        GTEST_SKIP() << "needs iio_info and iio_attr";
    th::StackOptions so;
    so.exec = true;
    th::Ad9361Stack stack(so);
    th::Iiod iiod(stack);
    ASSERT_TRUE(iiod.ok) << iiod.why;
    Sim sim;
    ASSERT_GT(sim.port, 0);

    th::Result real = th::run({"iio_info", "-u", iiod.uri()});
    th::Result emu = th::run({"iio_info", "-u", sim.uri()});
    EXPECT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(emu.status, 0) << emu.err;
    EXPECT_EQ(emu.err, "");
    EXPECT_EQ(devices_part(emu.out), devices_part(real.out));

    std::string real_xml = devices_of(print_xml(iiod.port));
    EXPECT_NE(real_xml.find("attribute filename=\"in_voltage_sampling_frequency\""),
              std::string::npos) << real_xml;
    EXPECT_EQ(devices_of(print_xml(sim.port)), real_xml);

    EXPECT_EQ(write_and_read_back(sim.uri()), write_and_read_back(iiod.uri()));
}

}  // namespace
