/*
 * Implements CommandPath, which holds at most one UDP transport and routes each command into the
 * open batch, out alone as a datagram, or out as a request whose reply the turn holder waits for.
 * Transport swaps, batch changes and every send happen under sendLock_, while replies are awaited
 * outside it, so a batch can leave while a query waits. Tracing runs after the lock is released.
 * QueryTurn records which thread holds queryLock_, so sendCommand can tell the turn holder's own
 * requests from fire-and-forget sends by other threads.
 */
#include "adaptor_v22/command_path.h"

#include "adaptor_v22/command_text.h"

#include "platform/line_sink.h"

namespace halvex::adaptor_v22 {

// queryLock_ is taken in the initializer before the holder is stored, so turnHolder_ names a
// thread only while that thread holds the turn.
CommandPath::QueryTurn::QueryTurn(CommandPath& path) : path_(path), lock_(path.queryLock_) {
    path_.turnHolder_.store(std::this_thread::get_id());
}

// The body runs before lock_ is destroyed, so the holder is cleared while the turn is still held
// and the next holder never sees a stale id.
CommandPath::QueryTurn::~QueryTurn() { path_.turnHolder_.store(std::thread::id()); }

CommandPath::~CommandPath() { releaseTransport(); }

void CommandPath::openTransport(const std::string& address) {
    // The old transport is released first; if the constructor below throws, no transport is held.
    releaseTransport();
    auto fresh = std::make_unique<UdpAdaptor>(io_, address, options_);
    fresh->startReceiving();
    std::lock_guard<std::mutex> guard(sendLock_);
    transport_ = std::move(fresh);
}

void CommandPath::releaseTransport() {
    std::unique_ptr<UdpAdaptor> old;
    {
        std::lock_guard<std::mutex> guard(sendLock_);
        // Only the pointer changes under the lock; its destruction waits for the receive thread.
        old.swap(transport_);
    }
    // Stopped outside the lock: the stop joins the receive thread, and no batch can
    // reach the old transport any more.
    old.reset();
}

bool CommandPath::hasTransport() const {
    std::lock_guard<std::mutex> guard(sendLock_);
    return transport_ != nullptr;
}

std::uint64_t CommandPath::repliesReceived() const {
    std::lock_guard<std::mutex> guard(sendLock_);
    return transport_ ? transport_->repliesReceived() : 0;
}

void CommandPath::beginBatch() {
    std::lock_guard<std::mutex> guard(sendLock_);
    if (!batch_) {
        batch_.emplace();
        batchOwner_ = std::this_thread::get_id();
    }
}

bool CommandPath::batchOpen() const {
    std::lock_guard<std::mutex> guard(sendLock_);
    return batch_.has_value();
}

bool CommandPath::batchOpenOnAnotherThread() const {
    std::lock_guard<std::mutex> guard(sendLock_);
    return batch_ && batchOwner_ != std::this_thread::get_id();
}

void CommandPath::flushBatch() {
    std::string text;
    {
        std::lock_guard<std::mutex> guard(sendLock_);
        // The batch is closed in every case; its text is sent only while the path is enabled.
        if (!batch_)
            return;
        text = batch_->take();
        batch_.reset();
        if (!text.empty() && enabled_.load())
            sendLocked(text, false, true);
    }
    if (!text.empty())
        trace(text);
}

void CommandPath::sendCommand(const std::string& word, const std::string& payload) {
    if (!enabled_.load())
        return;
    const std::string text = commandText(word, payload);
    std::string flushed;  // the batch that had to leave first
    bool sentAlone = false;
    {
        std::lock_guard<std::mutex> guard(sendLock_);
        if (batch_) {
            // The test is made against what is pending, before appending.
            if (batch_->mustLeaveBefore(text.size())) {
                flushed = batch_->take();
                if (!flushed.empty())
                    sendLocked(flushed, false, true);
            }
            batch_->append(text);
        } else {
            // The turn holder's command is sent as a request, so its reply lands in the slot its
            // query waits on.
            sentAlone = sendLocked(text, holdsTurn());
        }
    }
    if (!flushed.empty())
        trace(flushed);
    if (sentAlone)
        trace(text);
}

std::string CommandPath::queryCommand(const std::string& word, const std::string& payload) {
    // Only the holder of the turn replaces the transport: no lock needed to use it.
    UdpAdaptor* const transport = transport_.get();
    if (!transport)
        return {};
    const std::string text = commandText(word, payload);
    {
        std::lock_guard<std::mutex> guard(sendLock_);
        transport->request(text);
        if (sendObserver_)
            sendObserver_(text.size(), false);
    }
    // This wait happens outside sendLock_, so batches and other sends go on while the reply is
    // awaited.
    std::string reply = transport->waitReply();
    trace(text);
    return reply;
}

void CommandPath::sendDatagram(const std::string& text) {
    bool sent;
    {
        std::lock_guard<std::mutex> guard(sendLock_);
        sent = sendLocked(text, true);
    }
    if (sent)
        trace(text);
}

bool CommandPath::waitReplyWithSender(std::string& reply, std::string& sender) {
    UdpAdaptor* const transport = transport_.get();
    return transport && transport->waitReplyWithSender(reply, sender);
}

bool CommandPath::sendLocked(const std::string& text, bool request, bool batch) {
    // False here lets callers skip tracing a datagram that went nowhere.
    if (!transport_)
        return false;
    if (request)
        transport_->request(text);
    else
        transport_->send(text);
    if (sendObserver_)
        sendObserver_(text.size(), batch);
    return true;
}

void CommandPath::trace(const std::string& text) const {
    if (verbose_.load())
        platform::printOut("HX>Sending: " + text);
}

}  // namespace halvex::adaptor_v22
