/*
 * Wraps Winsock for IPv4 TCP use: a counted process start-up, socket creation, option setters, a
 * connect bounded by a time limit and an abandon check, a send, a looping receive, shut-down and
 * close. Each failing call stores the Winsock error in a thread-local slot that lastError()
 * returns, so the caller reads it on the same thread before its next socket call. Setters report
 * failure as false, recording the error through failed().
 */
#include "platform/net_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include "platform/connect_wait.h"

#include <algorithm>
#include <climits>
#include <mutex>

// Not in every SDK's headers; the values are the system's.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

namespace halvex::platform::net {

namespace {
// Per thread, so a failure on one thread never overwrites another thread's code.
thread_local int lastErrorCode = 0;

// Winsock is started once for the process, by the first startup(), and cleaned up by
// the clean-up that balances the last one; Boost.Asio keeps its own start-up beside it.
std::mutex startupLock;
// Counts startup() calls not yet balanced; only the step from 0 to 1 starts Winsock, and only the
// step back to 0 in cleanup() ends it.
int startupCount = 0;

SOCKET sock(SocketHandle s) { return static_cast<SOCKET>(s); }

// Always returns false, so a setter can end with return failed() after the error is saved.
bool failed() {
    lastErrorCode = ::WSAGetLastError();
    return false;
}

bool setOption(SocketHandle s, int level, int name, const void* value, int size) {
    if (::setsockopt(sock(s), level, name, static_cast<const char*>(value), size) == 0) return true;
    return failed();
}

bool setInt(SocketHandle s, int level, int name, int value) {
    return setOption(s, level, name, &value, sizeof value);
}

// Winsock takes send and receive time-outs as milliseconds, where 0 means none. A
// time-out below a millisecond becomes one: it must not turn into an endless wait.
bool setTimeout(SocketHandle s, int name, int seconds, int microseconds) {
    // For example, 2 s and 500 µs gives 2000 + 0 = 2000 ms, while 0 s and 500 µs gives 0, which is
    // raised to 1; a negative total becomes 0.
    long long ms = static_cast<long long>(seconds) * 1000 + microseconds / 1000;
    if (ms == 0 && microseconds > 0) ms = 1;
    if (ms < 0) ms = 0;
    // Totals above MAXDWORD saturate instead of wrapping.
    const DWORD value = ms > static_cast<long long>(MAXDWORD) ? MAXDWORD : static_cast<DWORD>(ms);
    return setOption(s, SOL_SOCKET, name, &value, sizeof value);
}

// Winsock lengths are int, so a count above INT_MAX is cut to INT_MAX and the call moves fewer
// bytes than asked.
int clampLength(std::size_t count) { return count > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count); }
}  // namespace

bool startup() {
    std::lock_guard<std::mutex> g(startupLock);
    if (startupCount == 0) {
        WSADATA data{};
        const int r = ::WSAStartup(MAKEWORD(2, 2), &data);
        if (r != 0) {
            lastErrorCode = r;
            return false;
        }
    }
    ++startupCount;
    return true;
}

void cleanup() {
    std::lock_guard<std::mutex> g(startupLock);
    // A cleanup() without a matching startup() does nothing, so the count never drops below zero.
    if (startupCount == 0) return;
    if (--startupCount == 0) ::WSACleanup();
}

SocketHandle createTcp() {
    // WSA_FLAG_NO_HANDLE_INHERIT: programs the process starts do not keep the socket.
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        lastErrorCode = ::WSAGetLastError();
        return kInvalidSocket;
    }
    return static_cast<SocketHandle>(s);
}

bool setReceiveTimeout(SocketHandle s, int seconds, int microseconds) {
    return setTimeout(s, SO_RCVTIMEO, seconds, microseconds);
}
bool setSendTimeout(SocketHandle s, int seconds, int microseconds) {
    return setTimeout(s, SO_SNDTIMEO, seconds, microseconds);
}

bool setLinger(SocketHandle s, bool on, int seconds) {
    linger l{};
    l.l_onoff = on ? 1 : 0;
    // l_linger is an unsigned short: negative seconds become 0 and anything above USHRT_MAX
    // becomes USHRT_MAX.
    l.l_linger = static_cast<u_short>(seconds < 0 ? 0 : seconds > USHRT_MAX ? USHRT_MAX : seconds);
    return setOption(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

bool setReuseAddress(SocketHandle s, bool on) { return setInt(s, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0); }
bool setNoDelay(SocketHandle s, bool on) { return setInt(s, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }
bool setSendBufferSize(SocketHandle s, int bytes) { return setInt(s, SOL_SOCKET, SO_SNDBUF, bytes); }
bool setReceiveBufferSize(SocketHandle s, int bytes) { return setInt(s, SOL_SOCKET, SO_RCVBUF, bytes); }

bool setKeepAlive(SocketHandle s, int idleSeconds, int intervalSeconds, int probes) {
    tcp_keepalive values{};
    values.onoff = 1;
    // The times are in milliseconds; for example, idle 30 s and interval 5 s send 30000 and 5000.
    values.keepalivetime = static_cast<ULONG>(idleSeconds) * 1000;
    values.keepaliveinterval = static_cast<ULONG>(intervalSeconds) * 1000;
    DWORD returned = 0;
    if (::WSAIoctl(sock(s), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) != 0) {
        return failed();
    }
    // Older systems fix the probe count themselves (10) and refuse to set it.
    setInt(s, IPPROTO_TCP, TCP_KEEPCNT, probes);
    // The probe-count result is ignored, so only the SIO_KEEPALIVE_VALS call decides success.
    return true;
}

bool setUnacknowledgedLimit(SocketHandle s, std::chrono::milliseconds limit) {
    // Rounds up to whole seconds with a floor of one: 1500 ms gives (1500 + 999) / 1000 = 2, and 0
    // ms gives 1.
    const int seconds = static_cast<int>(std::max<long long>(1, (limit.count() + 999) / 1000));
    return setInt(s, IPPROTO_TCP, TCP_MAXRT, seconds);
}

namespace {
bool setBlocking(SOCKET s, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    return ::ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
}
}  // namespace

bool connectWithin(SocketHandle s, std::uint32_t address, int port, std::chrono::milliseconds limit,
                   const std::function<bool()>& abandon) {
    const SOCKET h = sock(s);
    // Non-blocking, so connect() returns at once and the wait below can be cut short by the limit
    // or by abandon.
    if (!setBlocking(h, false)) return failed();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(static_cast<u_short>(port));
    bool connected = false;
    if (::connect(h, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
        connected = true;
    } else if (::WSAGetLastError() != WSAEWOULDBLOCK) {
        lastErrorCode = ::WSAGetLastError();
    } else {
        bool refused = false;
        // The per-wait step that waitForConnect calls with a wait length. A writable socket is
        // connected, one in the failure set was refused, and -1 reports a select error.
        const ConnectWaitEnd end = waitForConnect(limit, abandon, [&](std::chrono::milliseconds wait) {
            const long waitMs = static_cast<long>(wait.count());
            // For example, 1250 ms becomes 1 s and 250000 µs.
            timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
            fd_set writable, failedSet;
            FD_ZERO(&writable);
            FD_ZERO(&failedSet);
            FD_SET(h, &writable);
            FD_SET(h, &failedSet);
            // Winsock ignores select's first argument, hence 0.
            const int n = ::select(0, nullptr, &writable, &failedSet, &tv);
            if (n == SOCKET_ERROR) {
                lastErrorCode = ::WSAGetLastError();
                return -1;
            }
            refused = n > 0 && FD_ISSET(h, &failedSet);
            return n;
        });
        if (end == ConnectWaitEnd::Ready && refused) {
            int err = 0;
            int len = sizeof err;
            // When SO_ERROR can't be read or holds 0, the failure is still reported as a refused
            // connection.
            if (::getsockopt(h, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 || err == 0) {
                err = WSAECONNREFUSED;
            }
            lastErrorCode = err;
        }
        connected = end == ConnectWaitEnd::Ready && !refused;
        if (end == ConnectWaitEnd::TimedOut) lastErrorCode = WSAETIMEDOUT;
        if (end == ConnectWaitEnd::Abandoned) lastErrorCode = WSAECANCELLED;
    }
    const int error = lastErrorCode;
    // Blocking mode is restored whatever the outcome; if that fails, its error and false replace
    // the connect result.
    if (!setBlocking(h, true)) return failed();
    lastErrorCode = error;
    return connected;
}

int send(SocketHandle s, const void* data, std::size_t count) {
    // Winsock raises no signal on a closed peer; the error comes back as a result.
    const int r = ::send(sock(s), static_cast<const char*>(data), clampLength(count), 0);
    if (r == SOCKET_ERROR) {
        lastErrorCode = ::WSAGetLastError();
        return -1;
    }
    return r;
}

int recvAll(SocketHandle s, void* data, std::size_t count) {
    // Winsock's MSG_WAITALL may drop the bytes it already took when the time-out ends
    // the call; reading in steps keeps them, and a time-out or close after part of the
    // count returns that part, as the caller expects.
    char* at = static_cast<char*>(data);
    const int want = clampLength(count);
    int got = 0;
    while (got < want) {
        const int r = ::recv(sock(s), at + got, want - got, 0);
        if (r > 0) {
            got += r;
            continue;
        }
        // A peer close returns the bytes already read, or kRecvClosed when none came.
        if (r == 0) return got > 0 ? got : kRecvClosed;
        const int e = ::WSAGetLastError();
        lastErrorCode = e;
        // An interrupted call is retried, keeping what was read.
        if (e == WSAEINTR) continue;
        // Any other error after some bytes returns that part, with the error still in lastError().
        if (got > 0) return got;
        if (e == WSAETIMEDOUT || e == WSAEWOULDBLOCK) return kRecvTimedOut;
        if (e == WSAECONNRESET || e == WSAECONNABORTED) return kRecvClosed;
        return kRecvError;
    }
    return got;
}

void shutdownBoth(SocketHandle s) {
    if (s != kInvalidSocket) ::shutdown(sock(s), SD_BOTH);
}

void close(SocketHandle s) {
    if (s != kInvalidSocket) ::closesocket(sock(s));
}

int lastError() { return lastErrorCode; }

std::uint32_t parseDottedAddress(const std::string& text) {
    in_addr a{};
    // On success the address is in network byte order, the form connectWithin puts straight into
    // sin_addr; a text inet_pton rejects gives 0xFFFFFFFF.
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return 0xFFFFFFFFu;
    return a.s_addr;
}

}  // namespace halvex::platform::net
