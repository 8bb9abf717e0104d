#include "ad9361_tree.h"

#include "ad9361_files.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace th {

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// A device's folder: its name, then the driver's files of `table`; a
// streaming core has the first of them (its sampling frequency) before its
// scan elements and buffer folder, and the rest after, as on a board.
Files device_files(const std::string &name, const ad9361::driver_file *table, size_t count,
                   const std::string &dir = "", const std::string &type = "")
{
    Files f = {{"name", name}};
    size_t i = 0;
    // Only a streaming core passes `dir`, and its table needs at least one entry, as the first is
    // taken without looking at `count`. With "in", channel 2 gets scan_elements/in_voltage2_en,
    // _index and _type.
    if (!dir.empty()) {
        f.push_back({table[i].name, table[i].value});
        i++;
        for (int k = 0; k < 4; k++) {
            std::string base = "scan_elements/" + dir + "_voltage" + std::to_string(k);
            f.push_back({base + "_en", "0"});
            f.push_back({base + "_index", std::to_string(k)});
            f.push_back({base + "_type", type});
        }
        f.push_back({"buffer/length", "0"});
        f.push_back({"buffer/enable", "0"});
    }
    for (; i < count; i++)
        f.push_back({table[i].name, table[i].value});
    return f;
}

// Takes the array by reference, so the length comes from its type and a plain pointer does not
// compile.
template <size_t N>
size_t count_of(const ad9361::driver_file (&)[N])
{
    return N;
}

void make_dir(const std::string &path)
{
    // Makes one level only, so the parent must exist; a folder already there is kept with its
    // contents.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make " + path);
}

void write_device(const std::string &dir, const Files &files, bool streams)
{
    make_dir(dir);
    // The names from device_files hold slashes, so these subfolders must exist before the files
    // are written.
    if (streams) {
        make_dir(dir + "/scan_elements");
        make_dir(dir + "/buffer");
    }
    for (const auto &f : files)
        write_file(dir + "/" + f.first, f.second + "\n");
}

// Runs in the new namespace: $1 the stack's folder, $2 1 for /dev nodes,
// $3 1 to exec the program, $4 the number of read-only files that follow,
// then the files, then the program. Set-up failures exit 97.
const char stack_script[] =
    "d=$1; dev=$2; ex=$3; n=$4; shift 4\n"
    "fail() { echo \"stack set-up: $1\" >&2; exit 97; }\n"
    "mount -t tmpfs tmpfs /sys/bus || fail 'tmpfs on /sys/bus'\n"
    "mkdir -p /sys/bus/iio/devices && cp -a \"$d/tree/.\" /sys/bus/iio/devices/ || fail 'copy of the tree'\n"
    "while [ \"$n\" -gt 0 ]; do\n"
    "  f=/sys/bus/iio/devices/$1; shift; n=$((n - 1))\n"
    "  mount --bind \"$f\" \"$f\" && mount -o remount,ro,bind \"$f\" || fail \"read-only $f\"\n"
    "done\n"
    "if [ \"$dev\" = 1 ]; then\n"
    "  mount --bind /dev \"$d/olddev\" && mount -t tmpfs tmpfs /dev || fail 'tmpfs on /dev'\n"
    "  touch /dev/null && mount --bind \"$d/olddev/null\" /dev/null || fail /dev/null\n"
    "  mkfifo /dev/iio:device1 /dev/iio:device2 || fail 'core nodes'\n"
    "  mount --bind \"$d/tx-node\" /dev/iio:device1 && mount --bind \"$d/rx-node\" /dev/iio:device2 ||\n"
    "    fail 'core nodes'\n"
    "fi\n"
    "[ \"$ex\" = 1 ] && exec \"$@\"\n"
    "\"$@\"\n"
    "s=$?\n"
    "rm -rf \"$d/after\" && mkdir \"$d/after\" && cp -a /sys/bus/iio/devices/. \"$d/after/\"\n"
    "exit $s\n";

}  // namespace

void build_ad9361_tree(const std::string &devices_dir)
{
    make_dir(devices_dir);
    // The numbers tie in with stack_script, which binds tx-node over /dev/iio:device1 and rx-node
    // over /dev/iio:device2.
    write_device(devices_dir + "/iio:device0",
                 device_files("ad9361-phy", ad9361::phy_files, count_of(ad9361::phy_files)), false);
    write_device(devices_dir + "/iio:device1",
                 device_files("cf-ad9361-dds-core-lpc", ad9361::tx_core_files,
                              count_of(ad9361::tx_core_files), "out", "le:S16/16>>0"),
                 true);
    write_device(devices_dir + "/iio:device2",
                 device_files("cf-ad9361-lpc", ad9361::rx_core_files, count_of(ad9361::rx_core_files),
                              "in", "le:S12/16>>0"),
                 true);
}

bool stack_usable()
{
    // The probe runs once per process and its answer is kept. It tries the very mounts
    // stack_script needs, inside a throwaway namespace, because even root may be denied them, as
    // in a container.
    static const bool usable = [] {
        if (geteuid() != 0 || !have_program("unshare"))
            return false;
        Options o;
        o.timeout = 10;
        return run({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                    "mount -t tmpfs tmpfs /sys/bus && mount -t tmpfs tmpfs /dev"},
                   o)
                   .status == 0;
    }();
    return usable;
}

Ad9361Stack::Ad9361Stack(const StackOptions &opt) : opt_(opt)
{
    tree_ = dir_ / "tree";
    after_ = dir_ / "after";
    build_ad9361_tree(tree_);
    // Starts out empty; stack_script replaces it with the final state of the tree once the program
    // has ended, but not in exec mode, where no shell is left to copy it.
    make_dir(after_);
    make_dir(dir_ / "olddev");
    if (opt_.dev_nodes)
        for (const std::string &node : {rx_node(), tx_node()})
            if (mkfifo(node.c_str(), 0600) != 0)
                throw std::runtime_error("cannot make " + node);
}

std::vector<std::string> Ad9361Stack::argv(const std::vector<std::string> &prog) const
{
    // "stack" becomes the script's $0, so the folder is $1 and the number of read-only files $4.
    // With two such files, the script shifts by 4, then once per file, and "$@" is left holding
    // just the program and its arguments.
    std::vector<std::string> a = {"unshare",   "--mount",
                                  "--propagation", "private",
                                  "sh",        "-c",
                                  stack_script, "stack",
                                  dir_.path,   opt_.dev_nodes ? "1" : "0",
                                  opt_.exec ? "1" : "0", std::to_string(opt_.read_only.size())};
    a.insert(a.end(), opt_.read_only.begin(), opt_.read_only.end());
    a.insert(a.end(), prog.begin(), prog.end());
    return a;
}

// /proc/PID/root shows the file system as that process sees it, mounts included, so the path is
// good only while the process lives.
std::string live_tree(pid_t pid) { return "/proc/" + std::to_string(pid) + "/root/sys/bus/iio/devices"; }

bool in_namespace(pid_t pid, const std::string &command)
{
    Options o;
    o.timeout = 10;
    return run({"nsenter", "-t", std::to_string(pid), "-m", "sh", "-c", command}, o).status == 0;
}

Tree read_tree(const std::string &dir)
{
    namespace fs = std::filesystem;
    Tree t;
    std::error_code ec;
    // A folder that cannot be opened gives an empty tree, and an error on the way ends the walk
    // with what was gathered so far. `dir` must not end in a slash: the substr below skips one
    // character after it for the separator.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Not fs::relative: it would resolve /proc/PID/root to our own root.
        std::string rel = it->path().string().substr(dir.size() + 1);
        // The type from stat, not from the directory entry: a FIFO may be
        // bound over a file.
        fs::file_type type = fs::status(it->path(), ec).type();
        // A FIFO is noted but not opened, since reading it could wait for a writer or take its
        // data. Folders get no entry.
        if (type == fs::file_type::fifo)
            t[rel] = "<fifo>";
        else if (type == fs::file_type::regular)
            t[rel] = read_file(it->path().string());
    }
    return t;
}

std::string iiod_path()
{
    if (have_program("iiod"))
        return "iiod";
    for (const char *p : {"/usr/sbin/iiod", "/usr/local/sbin/iiod"})
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

// Does not report its own failures by throwing: `ok` stays unset and `why` tells whether iiod is
// absent, ended early or did not listen in time.
Iiod::Iiod(const Ad9361Stack &stack)
{
    std::string path = iiod_path();
    if (path.empty()) {
        why = "iiod is not installed";
        return;
    }
    port = free_port();
    proc = std::make_unique<Process>(stack.argv({path, "-p", std::to_string(port)}));
    double deadline = now() + seconds(15);
    while (now() < deadline) {
        // Looked at before each wait, so a failed set-up is reported with its error output at once
        // and not after the whole deadline.
        if (!proc->running()) {
            why = "iiod ended: " + proc->err();
            return;
        }
        if (wait_listen(port, 0.1)) {
            ok = true;
            return;
        }
    }
    why = "iiod does not listen: " + proc->err();
}

Iiod::~Iiod() { stop(); }

void Iiod::stop()
{
    if (proc) {
        // The whole group, because without exec mode the script's shell is still there as iiod's
        // parent.
        proc->kill_group(SIGKILL);
        proc->wait(5);
    }
}

FifoFeeder::FifoFeeder(const std::string &path, const std::string &bytes, double timeout, size_t block,
                       double every)
{
    double deadline = now() + seconds(timeout);
    t_ = std::thread([this, path, bytes, deadline, block, every] {
        // A reader that goes away gives EPIPE here, not a signal to the test.
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
        int fd = -1;
        while (fd < 0 && now() < deadline) {
            fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                usleep(2000);
        }
        const double started = now();
        while (fd >= 0 && fed_ < bytes.size() && now() < deadline) {
            // Block i (from 0) is due at (i + 1) * every; its bytes may go
            // as the reader takes them.
            size_t due = bytes.size();
            if (every > 0) {
                size_t i = fed_ / block;
                if (now() < started + static_cast<double>(i + 1) * every) {
                    usleep(2000);
                    continue;
                }
                due = std::min(due, (i + 1) * block);
            }
            pollfd pf = {fd, POLLOUT, 0};
            if (poll(&pf, 1, 50) <= 0)
                continue;
            ssize_t k = write(fd, bytes.data() + fed_, due - fed_);
            if (k > 0)
                fed_ += static_cast<size_t>(k);
            else if (k < 0 && errno != EAGAIN && errno != EINTR)
                break;
        }
        if (fd >= 0)
            close(fd);
    });
}

size_t FifoFeeder::join()
{
    // fed_ is final only once the thread has ended. It is below the size of the input if time ran
    // out or the reader left; a second call just returns it again.
    if (t_.joinable())
        t_.join();
    return fed_;
}

FifoFeeder::~FifoFeeder() { join(); }

FifoDrain::FifoDrain(const std::string &path, double timeout, size_t max, size_t block, double every)
{
    double deadline = now() + seconds(timeout);
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    t_ = std::thread([this, fd, deadline, max, block, every] {
        // Until a writer has come, poll waits (Linux gives a FIFO's reader
        // POLLHUP only once a writer has been and gone).
        char buf[65536];
        double first = 0;   // when the first byte came
        while (got_.size() < max && now() < deadline) {
            // Block i (from 0) is taken from `first` + i * every on.
            size_t room = max - got_.size();
            if (every > 0 && !got_.empty()) {
                size_t i = got_.size() / block;
                if (now() < first + static_cast<double>(i) * every) {
                    usleep(2000);
                    continue;
                }
                room = std::min(room, (i + 1) * block - got_.size());
            }
            pollfd pf = {fd, POLLIN, 0};
            if (poll(&pf, 1, 50) <= 0)
                continue;
            ssize_t k = read(fd, buf, std::min(sizeof buf, room));
            if (k > 0 && got_.empty())
                first = now();
            if (k > 0)
                got_.append(buf, static_cast<size_t>(k));
            else if (k == 0 || (errno != EAGAIN && errno != EINTR))
                break;
        }
        close(fd);
    });
}

std::string FifoDrain::join()
{
    if (t_.joinable())
        t_.join();
    return got_;
}

// Destroying a thread that is still joinable would end the process, so this waits, at worst until
// about the deadline.
FifoDrain::~FifoDrain() { join(); }

}  // namespace th
