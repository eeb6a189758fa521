#pragma once

#include <chrono>

namespace com_krel {

// Longest one connection attempt may take: a host that swallows connection attempts
// (switched off, or a firewall that drops) costs this, then the pause, then the next.
constexpr std::chrono::milliseconds kConnectTimeout{3000};
// Longest from an opened connection until the server has answered the handshake
// (SIM: the input subscription; APP: flow control and the patient list). A server that
// accepts and stays silent is then dropped and tried again.
constexpr std::chrono::milliseconds kHandshakeTimeout{10000};

// Longest one write may wait for the server to take its bytes (the socket's send
// time-out); a write that ends short fails the connection.
constexpr std::chrono::milliseconds kWriteTimeout{30000};

// The time limits of a link, as one value so that tests can shorten them.
struct LinkLimits {
    std::chrono::milliseconds connect = kConnectTimeout;
    std::chrono::milliseconds handshake = kHandshakeTimeout;
    std::chrono::milliseconds write = kWriteTimeout;
};

}  // namespace com_krel
