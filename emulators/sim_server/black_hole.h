#pragma once
// BlackHole: a loopback address and port whose connection attempts are neither
// accepted nor refused; a client's connect() just hangs, as it does towards a server
// that is up but no longer takes connections (or a host that drops its packets).
//
// How: a listening socket with a backlog of 0 whose accept queue is already full (the
// hole itself connects to it and nothing ever accepts). A Linux kernel drops a SYN
// for a full accept queue without answering, so the peer's SYNs go unanswered until
// its own time limit. open() checks that this holds: it fills the queue, then makes
// sure one more attempt hangs, and fails when the system answers it instead.
//
// Threads: none of its own; not shared between threads. Closing (or destroying) it
// closes its sockets, and the port refuses connections again.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace halvex::emulators::sim_server {

class BlackHole {
public:
    // Connections queued at most while filling the accept queue.
    static constexpr int kMaxFillers = 8;
    // How long one attempt is given to connect while filling; an attempt still
    // pending after it is taken as swallowed.
    static constexpr std::chrono::milliseconds kProbeWait{200};

    BlackHole();
    ~BlackHole();
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;

    // Binds ADDRESS:PORT (port 0: a free one, see port()) and fills its accept queue.
    // False, with a reason, for an address outside 127.0.0.0/8, a port that cannot be
    // bound, or a system that does not swallow the attempts. Opening an open hole
    // closes it first.
    bool open(const std::string& address, std::uint16_t port, std::string* error = nullptr);
    void close();

    bool isOpen() const;
    std::uint16_t port() const { return port_; }  // 0 when not open

private:
    enum class Probe { Connected, Swallowed, Failed };
    Probe probe(const boost::asio::ip::tcp::endpoint& at, std::string& why);

    boost::asio::io_context io_;  // run only inside open(), for timed connects
    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<boost::asio::ip::tcp::socket> fillers_;
    std::uint16_t port_ = 0;
};

}  // namespace halvex::emulators::sim_server
