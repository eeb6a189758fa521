#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/net_socket.h"
#include "simlink/link_limits.h"
#include "simlink/log.h"
#include "simlink/raw_message.h"
#include "simlink/threading.h"
#include "simlink/types.h"

namespace com_krel {

// What one read from the transport gave.
enum class ReadResult {
    Received,  // at least one byte was appended to the target
    Closed,    // the peer closed or reset the connection (or interrupt woke the read)
    Failed,    // a socket error, or no connection
    TimedOut,  // nothing arrived within the receive time-out
};

// The byte pipe to the server.
class CSCommsInterface {
public:
    virtual ~CSCommsInterface() = default;
    // Appends up to count received bytes to target. Only Received changes target;
    // the bytes appended are what it grew by.
    virtual ReadResult read(int count, RawMessage& target) = 0;
    // Bytes sent (all of source, or fewer), or -1.
    // A short write leaves the connection shut down: nothing may follow half a frame.
    virtual int write(const RawMessage& source) = 0;
    virtual void close() = 0;
    // Wakes a read blocked on the connection, from any thread: it returns as if the
    // peer had closed. The transport stays open until close(). A connection attempt
    // in progress ends too (as refused).
    virtual void interrupt() {}
    // address in network byte order, port in host order.
    virtual bool open(std::uint32_t address, int port) = 0;
    // Buffer sizes for the next open.
    virtual void configure(const BufferSizes& sizes) { (void)sizes; }
    // The limits of the next open and of the writes on its connection: an open fails
    // after limits.connect, or as soon as `abandon` says so (the owner is stopping).
    virtual void setLimits(const LinkLimits& limits, std::function<bool()> abandon) {
        (void)limits;
        (void)abandon;
    }
    // Platform code of the last failed write.
    virtual int lastError() const { return 0; }
};

// One TCP client socket with the link's fixed set of options. Keep-alive and a limit on
// unacknowledged data make a peer that vanished without a reset (power, cable, a hung
// host) a failed read or write within about 10 s, idle or sending; both are best
// effort, like linger and Nagle: one the system refuses is reported once.
class CSCommsInterfaceTCP : public CSCommsInterface {
public:
    explicit CSCommsInterfaceTCP(const BufferSizes& sizes = {}, LogSink log = printLine);
    ~CSCommsInterfaceTCP() override;

    ReadResult read(int count, RawMessage& target) override;
    int write(const RawMessage& source) override;
    void close() override;
    void interrupt() override;
    bool open(std::uint32_t address, int port) override;
    void configure(const BufferSizes& sizes) override;
    void setLimits(const LinkLimits& limits, std::function<bool()> abandon) override;
    int lastError() const override { return lastWriteError_.load(); }
    // The socket of the open connection (kInvalidSocket when closed), for tests that
    // read its options back.
    halvex::platform::net::SocketHandle handle() const { return socket_.load(); }

    // The receive time-out set by open: how often the receiving thread looks at its
    // state while the link is quiet. The send time-out is LinkLimits::write.
    static constexpr int kReceiveTimeoutSeconds = 1;
    // Keep-alive: first probe after this long idle, then one per interval; the
    // connection fails after kKeepAliveProbes unanswered ones (5 + 5 x 1 = 10 s).
    static constexpr int kKeepAliveIdleSeconds = 5;
    static constexpr int kKeepAliveIntervalSeconds = 1;
    static constexpr int kKeepAliveProbes = 5;
    // Sent data unacknowledged this long fails the connection.
    static constexpr std::chrono::milliseconds kUnacknowledgedLimit{10000};

private:
    void closeLocked();
    // The options that notice a vanished peer; a refusal is reported once per kind.
    void watchForVanishedPeer(halvex::platform::net::SocketHandle s);

    // Written under socketLock_ by the receiving thread; read by writers under
    // sendLock_ alone (closeLocked waits for them), hence atomic.
    std::atomic<halvex::platform::net::SocketHandle> socket_{halvex::platform::net::kInvalidSocket};
    std::atomic<int> receiveBufferSize_;
    std::atomic<int> sendBufferSize_;
    std::atomic<int> lastWriteError_{0};
    std::atomic<int> writers_{0};  // threads inside write
    // The socket of an attempt in progress; set and cleared under socketLock_, the
    // wait itself runs without it so that interrupt() can end the attempt.
    std::atomic<halvex::platform::net::SocketHandle> connecting_{halvex::platform::net::kInvalidSocket};
    std::atomic<bool> keepAliveRefusalReported_{false};
    std::atomic<bool> unacknowledgedRefusalReported_{false};
    LinkLimits limits_;  // set before the receiving thread starts
    std::function<bool()> abandonConnect_;
    LogSink log_;
    CSMutex socketLock_;
    CSMutex sendLock_;
};

}  // namespace com_krel
