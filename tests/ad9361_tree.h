// The AD9361 as the real IIO stack sees it on a board: the driver's sysfs
// tree, and a way to run a program (the bridges on libiio's local backend,
// or the real iiod) against that tree without the hardware. The program runs
// in a private mount namespace with a tmpfs over /sys/bus that holds a copy
// of the tree and, where a buffer is needed, a tmpfs /dev whose cores' nodes
// are FIFOs the test reads or feeds. Needs root; see stack_usable().
#ifndef AD9361_TREE_H
#define AD9361_TREE_H

#include "harness.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace th {

// Creates iio:device0 (ad9361-phy), iio:device1 (cf-ad9361-dds-core-lpc) and
// iio:device2 (cf-ad9361-lpc) under devices_dir (made if missing), each file
// holding its power-up value and a newline.
void build_ad9361_tree(const std::string &devices_dir);

// True when this process may make a private mount namespace and mount
// tmpfs over /sys/bus and /dev in it: root, and neither unshare nor mount
// refused (as in some containers). Checked once.
bool stack_usable();

// The status with which a stack run ends when its namespace could not be
// set up (a mount refused, say); its stderr tells which step.
constexpr int stack_setup_failed = 97;

struct StackOptions {
    // A tmpfs /dev holding /dev/null (bound back) and the cores' nodes,
    // /dev/iio:device1 (transmit) and /dev/iio:device2 (receive), each the
    // FIFO tx_node() or rx_node() bound over it.
    bool dev_nodes = false;
    // Files, relative to the devices folder ("iio:device0/in_voltage_rf_bandwidth"),
    // bound read-only over themselves: a write to one fails with EROFS.
    std::vector<std::string> read_only;
    // The program replaces the namespace's shell (so Process::pid() is the
    // program itself, for a server such as iiod that is stopped with a
    // signal); its tree is then readable at live_tree(pid) while it runs,
    // and after() stays empty.
    bool exec = false;
};

class Ad9361Stack {
public:
    explicit Ad9361Stack(const StackOptions &opt = {});
    Ad9361Stack(const Ad9361Stack &) = delete;
    Ad9361Stack &operator=(const Ad9361Stack &) = delete;

    // The devices folder copied to /sys/bus/iio/devices when a run starts:
    // build_ad9361_tree's tree, which a test may change before the run (a
    // FIFO put there stays a FIFO).
    const std::string &tree() const { return tree_; }
    // The namespace's devices folder as the program left it, copied here
    // when the program ends (not when the run is killed, nor with exec).
    const std::string &after() const { return after_; }
    // FIFOs (in the host's file system) that are the cores' nodes.
    std::string rx_node() const { return dir_ / "rx-node"; }
    std::string tx_node() const { return dir_ / "tx-node"; }
    // argv that runs prog (e.g. th::cmd("grabiq", ...)) in a new namespace
    // holding the stack; for th::run or th::Process.
    std::vector<std::string> argv(const std::vector<std::string> &prog) const;

private:
    TempDir dir_;
    StackOptions opt_;
    std::string tree_, after_;
};

// The devices folder as the process pid, running in a stack namespace, sees it.
std::string live_tree(pid_t pid);

// Runs a shell command inside the mount namespace of pid (nsenter); true on
// status 0. E.g. to make a file read-only part-way through a run.
bool in_namespace(pid_t pid, const std::string &command);

// Relative path -> contents of every file under a devices folder. A FIFO
// reads as "<fifo>" and is never opened.
using Tree = std::map<std::string, std::string>;
Tree read_tree(const std::string &dir);

// The path of iiod, or "" when it is not installed.
std::string iiod_path();

// `iiod -p PORT` serving a stack (best made with StackOptions::exec, so that
// proc is iiod itself), waited for until it listens; stopped with SIGKILL,
// since iiod takes close to a minute to end on SIGTERM. iiod listens on
// every address, not only loopback.
struct Iiod {
    explicit Iiod(const Ad9361Stack &stack);
    ~Iiod();
    Iiod(const Iiod &) = delete;
    Iiod &operator=(const Iiod &) = delete;
    bool ok = false;   // listening; else why says what failed
    std::string why;
    int port = 0;
    std::unique_ptr<Process> proc;
    std::string uri() const { return "ip:127.0.0.1:" + std::to_string(port); }
    // The served tree, live, while iiod runs.
    std::string tree() const { return live_tree(proc->pid()); }
    void stop();
};

// A thread that writes bytes into a FIFO once a reader has it open, then
// closes it; it gives up at the deadline. With `every` (seconds, real time:
// a device's pace is not scaled), it writes `block` bytes at a time, the
// first `every` after the reader came and each further one `every` later,
// as a receiver fills one block after another.
class FifoFeeder {
public:
    FifoFeeder(const std::string &path, const std::string &bytes, double timeout, size_t block = 0,
               double every = 0);
    ~FifoFeeder();
    FifoFeeder(const FifoFeeder &) = delete;
    FifoFeeder &operator=(const FifoFeeder &) = delete;
    size_t join();   // the number of bytes written

private:
    std::thread t_;
    size_t fed_ = 0;
};

// A thread that holds a FIFO open for reading from the start and collects
// what its writers send, until a writer has come and the last one has
// closed it, or `max` bytes, or the deadline. With `every` (seconds, real
// time), it takes `block` bytes at a time, each `every` after the one
// before, the first as soon as it comes, as a transmitter empties one block
// after another.
class FifoDrain {
public:
    FifoDrain(const std::string &path, double timeout, size_t max = SIZE_MAX, size_t block = 0,
              double every = 0);
    ~FifoDrain();
    FifoDrain(const FifoDrain &) = delete;
    FifoDrain &operator=(const FifoDrain &) = delete;
    std::string join();   // everything read

private:
    std::thread t_;
    std::string got_;
};

}  // namespace th

#endif
