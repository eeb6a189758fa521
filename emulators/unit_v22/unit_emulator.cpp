/*
 * Runs the emulated unit over UDP. The constructor checks the addresses and makes one Listening
 * per address, and start() binds them and arms their receives. The I/O thread then hands each
 * datagram to onDatagram. Under lock_, onDatagram feeds the UnitModel, keeps the datagram and
 * collects the replies, then calls the listener and reply() outside the lock. reply() applies the
 * drop count, the delay and the split, and sends either at once or through a steady_timer. Callers
 * read the shared state through snapshot, datagramsReceived and waitFor, which is woken by
 * changed_. stop() has the I/O thread close the sockets and cancel the timers, then joins it.
 */
#include "emulators/unit_v22/unit_emulator.h"

#include <array>
#include <future>
#include <stdexcept>
#include <system_error>

#include "platform/line_sink.h"

namespace halvex::emulators::unit_v22 {

namespace asio = boost::asio;
using asio::ip::udp;

// Each socket has its own sender endpoint and buffer, so receives pending on several sockets never
// overwrite each other. The buffer is big enough for any UDP payload, and it lives as long as a
// completion handler holds the shared_ptr.
struct UnitEmulator::Listening {
    Listening(asio::io_context& io, std::string addr) : socket(io), address(std::move(addr)) {}
    udp::socket socket;
    std::string address;
    udp::endpoint sender;
    std::array<char, 65536> buffer{};
};

bool isLoopbackAddress(const std::string& address) {
    boost::system::error_code error;
    const asio::ip::address_v4 parsed = asio::ip::make_address_v4(address, error);
    return !error && parsed.is_loopback();
}

// A datagram that arrived while silent is not parsed. A wave command whose payload has commas
// shows its value count, which is commas plus one, so "1,2,3" gives "ABP x3". A single-value wave
// and every other command show the payload as it is.
std::string compactLine(const ReceivedDatagram& datagram) {
    std::string line = datagram.from + " -> " + datagram.to + ' ' + std::to_string(datagram.text.size()) + " chars";
    if (datagram.ignored)
        return line + " (silent, ignored)";
    const ParsedDatagram parsed = parseDatagram(datagram.text);
    line += ':';
    bool first = true;
    for (const Command& command : parsed.commands) {
        line += first ? " " : ", ";
        first = false;
        line += command.word;
        if (isWaveWord(command.word) && command.payload.find(',') != std::string::npos) {
            std::size_t values = 1;
            for (char c : command.payload)
                values += c == ',' ? 1 : 0;
            line += " x" + std::to_string(values);
        } else if (!command.payload.empty()) {
            line += ' ' + command.payload;
        }
    }
    if (parsed.malformed)
        line += " (" + std::to_string(parsed.malformed) + " malformed)";
    return line;
}

// Every address is checked before any Listening is made, so a bad address throws before any socket
// exists.
UnitEmulator::UnitEmulator(Options options)
    : options_(std::move(options)),
      ioThread_([](const std::string& what) {
          halvex::platform::printErr("unit-emulator-v22: error on the I/O thread: " + what);
      }),
      model_(options_.serialId) {
    // The unit's own address goes first because sendNow always sends from sockets_[0].
    std::vector<std::string> addresses{options_.address};
    addresses.insert(addresses.end(), options_.alsoListenOn.begin(), options_.alsoListenOn.end());
    for (const std::string& address : addresses) {
        if (!isLoopbackAddress(address))
            throw std::invalid_argument("not a loopback address (127.0.0.0/8): '" + address + "'");
        // This cannot throw, because isLoopbackAddress has already parsed the same text.
        if (asio::ip::make_address_v4(address) == asio::ip::address_v4::loopback())
            throw std::invalid_argument("127.0.0.1 is where the bridge receives the replies; use 127.0.0.2 or above");
    }
    for (const std::string& address : addresses)
        sockets_.push_back(std::make_shared<Listening>(io_, address));
}

UnitEmulator::~UnitEmulator() { stop(); }

// The sockets are opened and bound on the caller's thread, and the receives are queued before the
// I/O thread runs, so a bind failure throws here. reuse_address lets a bridge bound to every
// address share the port. started_ is set only at the end, so start() returns early only after a
// complete start.
void UnitEmulator::start() {
    if (started_)
        return;
    for (const auto& listening : sockets_) {
        listening->socket.open(udp::v4());
        listening->socket.set_option(asio::socket_base::reuse_address(true));
        listening->socket.bind(udp::endpoint(asio::ip::make_address_v4(listening->address), options_.port));
    }
    for (const auto& listening : sockets_)
        receiveOn(listening);
    if (!ioThread_.start()) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "unit-emulator-v22: cannot start its thread");
    }
    started_ = true;
}

// Clearing started_ first makes a second call, and sendToLastSender, return at once. The closing
// is posted because only the I/O thread touches the sockets and timers_. Closing aborts the
// pending receives, and cancelling aborts the timers, so delayed replies still pending are not
// sent.
void UnitEmulator::stop() {
    if (!started_)
        return;
    started_ = false;
    asio::post(io_, [this] {
        for (const auto& listening : sockets_) {
            boost::system::error_code ignored;
            listening->socket.close(ignored);
        }
        for (const auto& timer : timers_)
            timer->cancel();
        timers_.clear();
    });
    // With the sockets closed and the timers cancelled the loop runs out.
    ioThread_.finish();
}

void UnitEmulator::setListener(Listener listener) {
    std::lock_guard<std::mutex> guard(lock_);
    listener_ = std::move(listener);
}

// Re-arms after every completion, including receive errors other than the abort. The chain ends
// once the operation is aborted or the socket is closed. The handler's copy of the shared_ptr
// keeps the Listening alive while a receive is pending.
void UnitEmulator::receiveOn(const std::shared_ptr<Listening>& listening) {
    listening->socket.async_receive_from(
        asio::buffer(listening->buffer), listening->sender,
        [this, listening](const boost::system::error_code& error, std::size_t size) {
            if (error == asio::error::operation_aborted || !listening->socket.is_open())
                return;
            if (!error)
                onDatagram(std::string(listening->buffer.data(), size), listening->sender, listening->address);
            receiveOn(listening);
        });
}

// Runs on the I/O thread. While silent, the datagram is only counted: it gets no replies and does
// not update lastSender_. The deque keeps at most kKeptDatagrams, so the 20001st push drops the
// oldest. The listener is copied under the lock and called after releasing it, because lock_ is
// not recursive and a listener may call the hooks.
void UnitEmulator::onDatagram(const std::string& text, const udp::endpoint& from, const std::string& to) {
    ReceivedDatagram datagram{Clock::now(), from.address().to_string() + ':' + std::to_string(from.port()), to, text,
                              false, {}};
    std::vector<Reply> replies;
    Listener listener;
    {
        std::lock_guard<std::mutex> guard(lock_);
        datagram.ignored = silent_;
        if (silent_) {
            model_.countSilent();
        } else {
            lastSender_ = from;
            replies = model_.receive(text, datagram.at);
            datagram.values = model_.lastKept();
            datagram.values.at = datagram.at;
        }
        datagrams_.push_back(datagram);
        if (datagrams_.size() > kKeptDatagrams)
            datagrams_.pop_front();
        listener = listener_;
    }
    changed_.notify_all();
    if (listener)
        listener(datagram, compactLine(datagram));
    // Replies go back to the sender's endpoint, after the listener has seen the request.
    for (const Reply& r : replies)
        reply(r, from);
}

// Each call consumes one unit of the drop count. The delay adds up: an answer delay of 100 ms on a
// reply with after 300 ms waits 400 ms. Splitting "[wdt]ok@" (8 chars) sends "[wdt" and then
// "]ok@"; a one-character reply is never split.
void UnitEmulator::reply(const Reply& answer, const udp::endpoint& to) {
    const std::string& text = answer.text;
    std::chrono::milliseconds delay;
    bool split;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (dropReplies_ > 0) {
            --dropReplies_;
            return;
        }
        delay = answerDelay_ + answer.after;
        split = split_;
    }
    auto send = [this, text, to, split] {
        if (split && text.size() > 1) {
            const std::size_t half = text.size() / 2;
            sendNow(text.substr(0, half), to);
            sendNow(text.substr(half), to);
        } else {
            sendNow(text, to);
        }
    };
    if (delay.count() <= 0) {
        send();
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(io_, delay);
    // Kept in timers_ so stop() can cancel it. The handler removes it itself, and a cancelled wait
    // sees an error, so it sends nothing.
    timers_.insert(timer);
    timer->async_wait([this, timer, send](const boost::system::error_code& error) {
        timers_.erase(timer);
        if (!error)
            send();
    });
}

// Always sends from the unit's own address, even for requests that arrived on another listening
// address. Send errors are ignored, and nothing is sent once stop() has closed the socket.
void UnitEmulator::sendNow(std::string bytes, const udp::endpoint& to) {
    boost::system::error_code ignored;
    if (sockets_.front()->socket.is_open())
        sockets_.front()->socket.send_to(asio::buffer(bytes), to, 0, ignored);
}

UnitStats UnitEmulator::snapshot() const {
    std::lock_guard<std::mutex> guard(lock_);
    return model_.stats();
}

std::vector<ReceivedDatagram> UnitEmulator::datagramsReceived() const {
    std::lock_guard<std::mutex> guard(lock_);
    return {datagrams_.begin(), datagrams_.end()};
}

bool UnitEmulator::waitFor(const std::function<bool(const UnitStats&)>& condition,
                           std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock_);
    // The condition runs with lock_ held, at first and again on each notification, so it must not
    // call the hooks. The result is false if the condition still fails at the time-out.
    return changed_.wait_for(guard, timeout, [&] { return condition(model_.stats()); });
}

bool UnitEmulator::waitForCommand(const std::string& word, std::uint64_t count, std::chrono::milliseconds timeout) const {
    return waitFor(
        [&](const UnitStats& stats) {
            // For example, waitForCommand("HR", 3, t) is satisfied once commandCounts["HR"]
            // reaches 3.
            const auto it = stats.commandCounts.find(word);
            return it != stats.commandCounts.end() && it->second >= count;
        },
        timeout);
}

bool UnitEmulator::waitForDatagrams(std::uint64_t count, std::chrono::milliseconds timeout) const {
    // ignoredWhileSilent is added so that datagrams arriving while silent also count towards the
    // total.
    return waitFor([&](const UnitStats& stats) { return stats.datagrams + stats.ignoredWhileSilent >= count; },
                   timeout);
}

void UnitEmulator::setSilent(bool on) {
    std::lock_guard<std::mutex> guard(lock_);
    silent_ = on;
}

void UnitEmulator::setAnswerDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> guard(lock_);
    answerDelay_ = delay;
}

void UnitEmulator::setSplitReplies(bool on) {
    std::lock_guard<std::mutex> guard(lock_);
    split_ = on;
}

void UnitEmulator::dropReplies(int count) {
    std::lock_guard<std::mutex> guard(lock_);
    // Replaces any remaining count rather than adding to it: dropReplies(2) followed by
    // dropReplies(1) leaves 1.
    dropReplies_ = count;
}

void UnitEmulator::setIdentitySerial(std::optional<std::string> serial) {
    std::lock_guard<std::mutex> guard(lock_);
    model_.setIdentitySerial(std::move(serial));
}

void UnitEmulator::setRefuseAssociation(bool on) {
    std::lock_guard<std::mutex> guard(lock_);
    model_.setRefuseAssociation(on);
}

void UnitEmulator::setAssociated(bool on) {
    std::lock_guard<std::mutex> guard(lock_);
    model_.setAssociated(on);
}

void UnitEmulator::overrideReply(const std::string& word, std::vector<Reply> replies) {
    std::lock_guard<std::mutex> guard(lock_);
    model_.overrideReply(word, std::move(replies));
}

void UnitEmulator::clearOverrides() {
    std::lock_guard<std::mutex> guard(lock_);
    model_.clearOverrides();
}

void UnitEmulator::restart() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        model_.restart();
    }
    // Wakes the waiters, since restart() changes the association and enabling that a waitFor
    // condition may test.
    changed_.notify_all();
}

bool UnitEmulator::sendToLastSender(const std::string& bytes) {
    if (!started_)
        return false;
    std::optional<udp::endpoint> to;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Copied under the lock because onDatagram writes it on the I/O thread.
        to = lastSender_;
    }
    if (!to)
        return false;
    // Through the I/O thread, which alone touches the sockets; waited for, so the
    // datagram has left when this returns.
    std::promise<void> sent;
    asio::post(io_, [&] {
        sendNow(bytes, *to);
        sent.set_value();
    });
    // Returns false if the I/O thread has not run the send within 5 seconds.
    return sent.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

}  // namespace halvex::emulators::unit_v22
