// The protocol server: connections, requests and replies, buffers, the
// faults the options choose, and the event log.
#ifndef SIM_SERVER_H
#define SIM_SERVER_H

#include <condition_variable>
#include <mutex>

namespace sim {

// Guards the devices (values, busy flags), the write counters, the log and
// the connection count. Log lines are written while it is held, so that
// their order is the order of the events.
extern std::mutex lock;
extern std::condition_variable conn_changed;
extern int connections;
extern int log_fd;   // the event log, or -1
extern int tx_fd;    // where pushed bytes go, or -1

// Serves every connection to the listening socket, each in its own thread.
void accept_loop(int lfd);
// A listening socket on 127.0.0.1:port (0: a free port); dies on failure.
int listen_local(int port);
int bound_port(int fd);

}  // namespace sim

#endif
