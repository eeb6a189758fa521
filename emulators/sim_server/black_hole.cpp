/*
 * Makes a loopback port whose connection attempts hang. open() binds a listener with the smallest
 * backlog. probe() then connects to it again and again, keeping each connection that succeeds as a
 * filler, until one attempt is still pending after kProbeWait. The io_context is run only inside
 * probe(), synchronously on the caller's thread. close() drops the fillers and the listener and
 * resets port_ to 0.
 */
#include "emulators/sim_server/black_hole.h"

#include <boost/asio/ip/address_v4.hpp>

namespace halvex::emulators::sim_server {

namespace asio = boost::asio;
using asio::ip::tcp;

BlackHole::BlackHole() : acceptor_(io_) {}

BlackHole::~BlackHole() { close(); }

bool BlackHole::isOpen() const { return acceptor_.is_open(); }

void BlackHole::close() {
    boost::system::error_code ec;
    for (tcp::socket& s : fillers_) s.close(ec);
    fillers_.clear();
    acceptor_.close(ec);
    port_ = 0;
}

bool BlackHole::open(const std::string& address, std::uint16_t port, std::string* error) {
    close();
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        close();
        return false;
    };
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address_v4(address, ec);
    if (ec || (ip.to_uint() >> 24) != 127)
        return fail("address " + address + " is not a loopback address (127.0.0.0/8)");
    const tcp::endpoint at(ip, port);
    const std::string where = address + ":" + std::to_string(port);
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(0, ec);  // the smallest accept queue the system allows
    // port_ records the port actually bound, so a requested port 0 turns into the kernel's choice
    // before any probe is made.
    if (!ec) port_ = acceptor_.local_endpoint(ec).port();
    if (ec) return fail("cannot listen on " + where + ": " + ec.message());

    const tcp::endpoint bound(ip, port_);
    // The loop ends when an attempt is swallowed, when an attempt fails, or when kMaxFillers (8)
    // fillers are queued. fail() closes everything first.
    for (;;) {
        std::string why;
        switch (probe(bound, why)) {
            case Probe::Swallowed: return true;
            case Probe::Failed: return fail("cannot fill the accept queue of " + where + ": " + why);
            case Probe::Connected:  // it fills the queue; try one more
                if (fillers_.size() >= static_cast<std::size_t>(kMaxFillers))
                    return fail("connection attempts to " + where + " are still accepted with " +
                                std::to_string(kMaxFillers) + " queued: this system does not swallow them");
                break;
        }
    }
}

BlackHole::Probe BlackHole::probe(const tcp::endpoint& at, std::string& why) {
    tcp::socket socket(io_);
    bool finished = false;
    boost::system::error_code result;
    socket.async_connect(at, [&](const boost::system::error_code& ec) {
        finished = true;
        result = ec;
    });
    // restart() is needed because the previous run_for or run left the context stopped.
    io_.restart();
    io_.run_for(kProbeWait);
    if (!finished) {
        // Swallowed: give the attempt up and let its handler run before returning.
        boost::system::error_code ignored;
        socket.close(ignored);
        io_.restart();
        // Closing the socket cancels the pending connect, so run() returns once the handler has
        // run. That handler refers to locals of this frame.
        io_.run();
        return Probe::Swallowed;
    }
    if (result) {
        why = result.message();
        return Probe::Failed;
    }
    // A connected socket that is kept and never accepted takes up a place in the accept queue.
    fillers_.push_back(std::move(socket));
    return Probe::Connected;
}

}  // namespace halvex::emulators::sim_server
