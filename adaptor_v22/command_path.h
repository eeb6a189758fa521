#pragma once

// The two paths by which every command reaches the unit, over the current transport:
//   fire-and-forget (sendCommand): sent only while the unit is enabled; joins the open
//     batch if there is one, which leaves as one datagram of at most
//     CommandBatch::kDatagramLimit characters;
//   request-and-reply (queryCommand): always sent at once, alone, and answered by
//     the next reply within the transport's waitReply.
// It owns the I/O service on which every transport is created and at most one
// transport at a time.
//
// Threads (halvex_adaptor.h says which operation is which):
//   query side   one thread at a time, the holder of the QueryTurn: replaces the
//                transport, sends requests and waits for their replies. It reads the
//                transport pointer without a lock, since nobody else replaces it.
//   batch side   the batch builder (one thread at a time) and fire-and-forget commands,
//                including those a query sends: they never wait for the turn, so a
//                batch leaves while a query waits for its reply.
// Locks: queryLock_ is the turn, held across a query's waits and taken by nothing
// else; sendLock_ guards the open batch, the transport pointer and each datagram's
// send (which waits for no peer), is held for no more than one send and never across
// a wait for a reply, and is taken after the turn.

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "adaptor_v22/command_batch.h"
#include "adaptor_v22/udp_transport.h"

namespace halvex::adaptor_v22 {

class CommandPath {
public:
    // The right to run a query: a second query's turn waits until the first one's
    // scope ends. Every query is bounded, so the wait for the turn is too.
    class QueryTurn {
    public:
        explicit QueryTurn(CommandPath& path);
        ~QueryTurn();
        QueryTurn(const QueryTurn&) = delete;
        QueryTurn& operator=(const QueryTurn&) = delete;

    private:
        CommandPath& path_;
        std::unique_lock<std::mutex> lock_;
    };

    explicit CommandPath(TransportOptions options) : options_(std::move(options)) {}
    ~CommandPath();
    CommandPath(const CommandPath&) = delete;
    CommandPath& operator=(const CommandPath&) = delete;

    // Query side. Replaces the transport with a new one to `address`, receiving. The
    // old one is stopped first, so two transports never hold the port at once; a
    // batch sent meanwhile goes nowhere. Raises what the transport's construction
    // raises (no transport is held then).
    void openTransport(const std::string& address);
    void releaseTransport();
    bool hasTransport() const;
    // Replies the current transport has received; 0 without one.
    std::uint64_t repliesReceived() const;

    // Called for every datagram sent, with its size and whether it was a batch; under
    // the send lock, so it must only record. Set before the path is used.
    using SendObserver = std::function<void(std::size_t bytes, bool batch)>;
    void setSendObserver(SendObserver observer) { sendObserver_ = std::move(observer); }

    bool enabled() const { return enabled_.load(); }
    void setEnabled(bool on) { enabled_.store(on); }
    void setVerbose() { verbose_.store(true); }

    // Batch side.
    void beginBatch();
    void flushBatch();
    bool batchOpen() const;
    // True while a batch opened by another thread than the caller is open.
    bool batchOpenOnAnotherThread() const;

    // Fire-and-forget; dropped without a trace while not enabled. Sent by the holder
    // of the query turn outside a batch, it is that query's request (the WiFi
    // exchanges, say) and empties the reply slot first; sent by anyone else it leaves
    // the slot to the query that may be waiting.
    void sendCommand(const std::string& word, const std::string& payload);

    // Query side, for the holder of the turn. Request-and-reply; empty text when no
    // reply came (or no transport is held).
    std::string queryCommand(const std::string& word, const std::string& payload);
    // A request datagram of its own, whatever the state (the identification request).
    void sendDatagram(const std::string& text);
    // The transport's waitReplyWithSender; false when no transport is held.
    bool waitReplyWithSender(std::string& reply, std::string& sender);

private:
    bool holdsTurn() const { return turnHolder_.load() == std::this_thread::get_id(); }
    // Under sendLock_: false when no transport is held.
    bool sendLocked(const std::string& text, bool request, bool batch = false);
    void trace(const std::string& text) const;

    const TransportOptions options_;
    SendObserver sendObserver_;
    std::atomic<bool> enabled_{false};
    std::atomic<bool> verbose_{false};

    std::mutex queryLock_;  // the query turn
    std::atomic<std::thread::id> turnHolder_{};

    mutable std::mutex sendLock_;  // guards batch_, batchOwner_, writes of transport_, each send
    std::optional<CommandBatch> batch_;
    std::thread::id batchOwner_;

    boost::asio::io_context io_;
    // After io_: released before the I/O service it was created on.
    std::unique_ptr<UdpAdaptor> transport_;
};

}  // namespace halvex::adaptor_v22
