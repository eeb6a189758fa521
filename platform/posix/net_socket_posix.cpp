/*
 * Implements the socket layer on POSIX sockets. Each function makes its system call and, on
 * failure, stores errno in a per-thread code that lastError returns. connectWithin switches the
 * socket to non-blocking mode, starts the connect, and lets waitForConnect poll it in short
 * slices. It then reads the outcome and restores blocking mode. A handle is the descriptor widened
 * to SocketHandle.
 */
#include "platform/net_socket.h"

#include "platform/connect_wait.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace halvex::platform::net {

namespace {
// Kept per thread, so calls on different threads do not overwrite each other's error. Successful
// calls leave it as it was.
thread_local int lastErrorCode = 0;

// The descriptor held in a handle.
int fd(SocketHandle s) { return static_cast<int>(s); }

bool setInt(SocketHandle s, int level, int name, int value) {
    if (::setsockopt(fd(s), level, name, &value, sizeof value) == 0) return true;
    lastErrorCode = errno;
    return false;
}

bool setTimeout(SocketHandle s, int name, int seconds, int microseconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    tv.tv_usec = microseconds;
    if (::setsockopt(fd(s), SOL_SOCKET, name, &tv, sizeof tv) == 0) return true;
    lastErrorCode = errno;
    return false;
}
}  // namespace

// POSIX sockets need no library start-up, so both functions do nothing.
bool startup() { return true; }
void cleanup() {}

SocketHandle createTcp() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        lastErrorCode = errno;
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
    l.l_linger = seconds;
    if (::setsockopt(fd(s), SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0) return true;
    lastErrorCode = errno;
    return false;
}

bool setReuseAddress(SocketHandle s, bool on) { return setInt(s, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0); }
bool setNoDelay(SocketHandle s, bool on) { return setInt(s, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }
bool setSendBufferSize(SocketHandle s, int bytes) { return setInt(s, SOL_SOCKET, SO_SNDBUF, bytes); }
bool setReceiveBufferSize(SocketHandle s, int bytes) { return setInt(s, SOL_SOCKET, SO_RCVBUF, bytes); }

bool setKeepAlive(SocketHandle s, int idleSeconds, int intervalSeconds, int probes) {
    // The options are set in order, and the first refusal stops the rest, leaving that option's
    // error in lastErrorCode.
    return setInt(s, SOL_SOCKET, SO_KEEPALIVE, 1) && setInt(s, IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds) &&
           setInt(s, IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds) && setInt(s, IPPROTO_TCP, TCP_KEEPCNT, probes);
}

bool setUnacknowledgedLimit(SocketHandle s, std::chrono::milliseconds limit) {
#ifdef TCP_USER_TIMEOUT
    // TCP_USER_TIMEOUT takes milliseconds, so the count is passed unchanged.
    return setInt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(limit.count()));
#else
    (void)s;
    (void)limit;
    lastErrorCode = ENOPROTOOPT;
    return false;
#endif
}

namespace {
sockaddr_in ipv4(std::uint32_t address, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    return sa;
}

bool setBlocking(int f, bool blocking) {
    const int flags = ::fcntl(f, F_GETFL, 0);
    if (flags < 0) return false;
    return ::fcntl(f, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

// The end of a non-blocking connect that poll reported: connected, or the error.
bool connectOutcome(int f, short revents) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(f, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    // An SO_ERROR of 0 together with POLLERR or POLLHUP still counts as a failure, reported as
    // ECONNRESET, so a hang-up never reads as connected.
    if (err == 0 && (revents & (POLLERR | POLLHUP)) != 0) err = ECONNRESET;
    lastErrorCode = err;
    return err == 0;
}
}  // namespace

bool connectWithin(SocketHandle s, std::uint32_t address, int port, std::chrono::milliseconds limit,
                   const std::function<bool()>& abandon) {
    const int f = fd(s);
    if (!setBlocking(f, false)) {
        lastErrorCode = errno;
        return false;
    }
    const sockaddr_in sa = ipv4(address, port);
    bool connected = false;
    // A connect may finish at once. EINPROGRESS is the usual answer of a non-blocking socket, and
    // an interrupted connect goes on in the background, so both cases are waited for.
    if (::connect(f, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
        connected = true;
    } else if (errno != EINPROGRESS && errno != EINTR) {
        lastErrorCode = errno;
    } else {
        short revents = 0;
        const ConnectWaitEnd end = waitForConnect(limit, abandon, [&](std::chrono::milliseconds wait) {
            pollfd p{f, POLLOUT, 0};
            const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
            if (n < 0) {
                // An interrupted poll counts as not ready yet, so waitForConnect checks abandon
                // and the deadline again before the next slice.
                if (errno == EINTR) return 0;
                lastErrorCode = errno;
                return -1;
            }
            // Kept for connectOutcome, which reads it only after a slice returned ready.
            revents = p.revents;
            return n;
        });
        if (end == ConnectWaitEnd::Ready) connected = connectOutcome(f, revents);
        if (end == ConnectWaitEnd::TimedOut) lastErrorCode = ETIMEDOUT;
        if (end == ConnectWaitEnd::Abandoned) lastErrorCode = ECANCELED;
    }
    // The connect's error is saved across the switch back to blocking mode. If that switch fails,
    // its own error and false are the result, even when the connect had succeeded.
    const int error = lastErrorCode;
    if (!setBlocking(f, true)) {
        lastErrorCode = errno;
        return false;
    }
    lastErrorCode = error;
    return connected;
}

int send(SocketHandle s, const void* data, std::size_t count) {
    for (;;) {
        // MSG_NOSIGNAL makes sending on a closed connection fail with EPIPE instead of raising
        // SIGPIPE. A count below `count` is returned as it stands and is not retried here.
        ssize_t r = ::send(fd(s), data, count, MSG_NOSIGNAL);
        if (r >= 0) return static_cast<int>(r);
        if (errno == EINTR) continue;
        lastErrorCode = errno;
        return -1;
    }
}

int recvAll(SocketHandle s, void* data, std::size_t count) {
    for (;;) {
        // MSG_WAITALL keeps the call waiting for all `count` bytes. A return of 0 is an orderly
        // close, which equals kRecvClosed.
        ssize_t r = ::recv(fd(s), data, count, MSG_WAITALL | MSG_NOSIGNAL);
        if (r >= 0) return static_cast<int>(r);
        int e = errno;
        lastErrorCode = e;
        if (e == EINTR) continue;
        // The receive time-out gives EAGAIN; ETIMEDOUT is a dead connection (keep-alive
        // probes or sent data unacknowledged for too long), and must end it.
        if (e == EAGAIN || e == EWOULDBLOCK) return kRecvTimedOut;
        if (e == ECONNRESET) return kRecvClosed;
        return kRecvError;
    }
}

// The invalid handle is skipped, as close also does, so both can be called on a socket that was
// never created.
void shutdownBoth(SocketHandle s) {
    if (s != kInvalidSocket) ::shutdown(fd(s), SHUT_RDWR);
}

void close(SocketHandle s) {
    if (s != kInvalidSocket) ::close(fd(s));
}

int lastError() { return lastErrorCode; }

std::uint32_t parseDottedAddress(const std::string& text) {
    in_addr a{};
    // inet_pton gives 1 only for a complete dotted IPv4 text, and it writes the address already in
    // network byte order.
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return 0xFFFFFFFFu;
    return a.s_addr;
}

}  // namespace halvex::platform::net
