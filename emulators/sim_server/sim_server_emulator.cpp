/*
 * Hosts two loopback TCP listeners, SIM and APP, on one I/O thread, reads length-prefixed frames
 * from each accepted client, records every frame in the frame log and hands it to the Responder,
 * whose answer frames are queued back on that connection. Data and control run startAccept →
 * readHeader → readPayload → handleFrame → send/writeNext, and closeConnection can end the chain
 * at any step. Caller-side hooks reach the connections either by posting work or through runOnIo,
 * which waits a bounded time for the I/O thread. Counters and misbehaviour cues shared with
 * callers sit under mutex_, and the black holes sit under holesMutex_. start must succeed before
 * any hook touches sockets, and stop closes holes, listeners and connections before it joins the
 * thread.
 */
#include "emulators/sim_server/sim_server_emulator.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <sstream>

namespace halvex::emulators::sim_server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Upper bound on how long runOnIo waits. After it the caller returns while the posted work may
// still run later, which is why hooks hand results back through shared pointers rather than
// locals.
constexpr auto kIoCallTimeout = std::chrono::seconds(5);

// The responder's view of the server's settings.
Responder::Settings settingsOf(const SimServerEmulator::Options& o) {
    // Only the fields the Responder uses are copied; the address and ports stay with the server.
    Responder::Settings s;
    s.parameters = o.parameters;
    s.simulatorId = o.simulatorId;
    s.versionText = o.versionText;
    s.protocolVersion = o.protocolVersion;
    s.patient = o.patient;
    s.appPublishMode = o.appPublishMode;
    return s;
}

}  // namespace

// The port holds the requested value until the first bind and the bound one afterwards. A request
// for 0 thus turns into the ephemeral port, which resumeAccepting and swallowConnections then
// reuse.
struct SimServerEmulator::Listener {
    explicit Listener(asio::io_context& io, Protocol p) : acceptor(io), protocol(p) {}
    tcp::acceptor acceptor;
    Protocol protocol;
    std::uint16_t port = 0;  // chosen at the first bind, kept for resumeAccepting
};

// One accepted socket. It is owned by shared pointers in connections_ and in every pending
// handler, so it outlives its erase from the map until the last handler returns. header and
// payload are reused for each frame, only the front of outgoing is ever being written, and
// framesIn counts received frames for the dropAtFrame cue.
struct SimServerEmulator::Connection {
    Connection(tcp::socket s, Protocol p, int n) : socket(std::move(s)), protocol(p), number(n), client(p) {}
    tcp::socket socket;
    Protocol protocol;
    int number;
    Responder::Client client;  // what it subscribed
    // Cleared once, by closeConnection. Every handler checks it first, so completions that arrive
    // after a close do nothing.
    bool open = true;
    bool silent = false;       // accepted, never answered: nothing is sent to it
    std::array<std::uint8_t, kFrameHeaderSize> header{};
    Bytes payload;
    std::deque<Bytes> outgoing;
    std::size_t framesIn = 0;
};

// Initialisation relies on declaration order: options_ comes before responder_, and io_ (bound to
// ioThread_'s context) comes before the listeners whose acceptors use it.
SimServerEmulator::SimServerEmulator(Options options)
    : options_(std::move(options)),
      responder_(settingsOf(options_)),
      // A handler that throws must not end the process; report it and carry on.
      ioThread_([this](const std::string& what) { event("emulator error: " + what); }),
      simListener_(std::make_unique<Listener>(io_, Protocol::Sim)),
      appListener_(std::make_unique<Listener>(io_, Protocol::App)) {}

// Running stop here joins the I/O thread and closes every socket before any member is destroyed.
SimServerEmulator::~SimServerEmulator() { stop(); }

void SimServerEmulator::setEventSink(EventSink sink) { sink_ = std::move(sink); }

// The address is checked first, then both ports are bound, then accepts are armed, and only then
// does the thread start. Every failure closes both acceptors and leaves started_ false.
bool SimServerEmulator::start(std::string* error) {
    if (started_) {
        if (error) *error = "already started";
        return false;
    }
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(options_.address, ec);
    if (ec || (address.to_uint() >> 24) != 127) {
        if (error) *error = "address " + options_.address + " is not a loopback address (127.0.0.0/8)";
        return false;
    }
    // Ports are taken from the options again on every start, so a new start binds what was asked
    // for and not an earlier ephemeral port.
    simListener_->port = options_.simPort;
    appListener_->port = options_.appPort;
    if (!openListener(*simListener_, error) || !openListener(*appListener_, error)) {
        simListener_->acceptor.close(ec);
        appListener_->acceptor.close(ec);
        return false;
    }
    // The accepts are queued before the thread runs, and their handlers fire once it does.
    startAccept(*simListener_);
    startAccept(*appListener_);
    if (!ioThread_.start()) {
        if (error) *error = "cannot start the I/O thread";
        simListener_->acceptor.close(ec);
        appListener_->acceptor.close(ec);
        return false;
    }
    started_ = true;
    return true;
}

// started_ is cleared first so that a second call returns at once. Holes are closed on this thread
// before waiting on the I/O thread, because holesMutex_ is never held while waiting. The map is
// copied because closeConnection erases from it.
void SimServerEmulator::stop() {
    if (!started_) return;
    started_ = false;
    closeHoles();
    runOnIo([this] {
        boost::system::error_code ec;
        simListener_->acceptor.close(ec);
        appListener_->acceptor.close(ec);
        auto all = connections_;
        for (auto& [n, c] : all) closeConnection(c, "disconnected");
    });
    ioThread_.stop();
}

// Each step runs only if the previous one succeeded, so ec carries the first failure. On success
// the port is read back, turning 0 into the port the OS chose. On failure the message shows the
// port that was requested. reuse_address lets a port be bound again while old sockets on it
// linger.
bool SimServerEmulator::openListener(Listener& l, std::string* error) {
    boost::system::error_code ec;
    const tcp::endpoint ep(asio::ip::make_address_v4(options_.address), l.port);
    l.acceptor.open(ep.protocol(), ec);
    if (!ec) l.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) l.acceptor.bind(ep, ec);
    if (!ec) l.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) l.port = l.acceptor.local_endpoint(ec).port();
    if (ec) {
        if (error)
            *error = std::string("cannot listen for ") + protocolName(l.protocol) + " on " + options_.address + ":" +
                     std::to_string(l.port) + ": " + ec.message();
        boost::system::error_code ignored;
        l.acceptor.close(ignored);
        return false;
    }
    return true;
}

// 0 until start binds with an ephemeral request; after that, the bound port.
std::uint16_t SimServerEmulator::simPort() const { return simListener_->port; }
std::uint16_t SimServerEmulator::appPort() const { return appListener_->port; }

// Runs on whichever thread calls it and holds no lock of this class.
void SimServerEmulator::event(const std::string& line) {
    if (sink_) sink_(line);
}

void SimServerEmulator::post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

// When the thread is not running, fn runs here on the caller's thread instead of being dropped as
// runOnIo would drop it.
void SimServerEmulator::runOnIoOrHere(const std::function<void()>& fn) {
    if (ioThread_.running() && !io_.stopped())
        runOnIo(fn);
    else
        fn();
}

// When called on the I/O thread, fn runs inline, because waiting on its own queue would never
// finish. When the thread is not running, fn is silently skipped. The posted lambda copies fn and
// shares the promise, so both stay valid if the caller gives up after the timeout. A throwing fn
// never sets the promise, and the caller then waits the full five seconds.
void SimServerEmulator::runOnIo(const std::function<void()>& fn) {
    if (io_.get_executor().running_in_this_thread()) {
        fn();
        return;
    }
    if (!ioThread_.running() || io_.stopped()) return;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    post([fn, done] {
        fn();
        done->set_value();
    });
    f.wait_for(kIoCallTimeout);
}

// --- connections ------------------------------------------------------------------

void SimServerEmulator::startAccept(Listener& l) {
    // The listener is referenced and not copied: it lives in a unique_ptr member for the
    // emulator's whole life.
    l.acceptor.async_accept([this, &l](const boost::system::error_code& ec, tcp::socket socket) {
        if (ec) {
            // Closed listener: stop accepting until resumeAccepting opens it again.
            if (ec == asio::error::operation_aborted || !l.acceptor.is_open()) return;
            startAccept(l);
            return;
        }
        boost::system::error_code pec;
        const auto peer = socket.remote_endpoint(pec);
        // Connection numbers start at 1, only grow, and are never reused.
        auto c = std::make_shared<Connection>(std::move(socket), l.protocol, nextConnection_++);
        connections_[c->number] = c;
        {
            std::lock_guard<std::mutex> g(mutex_);
            // The counters and silence budgets are touched under mutex_ because caller threads
            // read and set them. Each accepted connection uses up one unit of budget. With
            // silence(Sim, 2), the next two SIM connections are silent and the third is answered.
            ++(l.protocol == Protocol::Sim ? simConnections_ : appConnections_);
            std::size_t& silence = l.protocol == Protocol::Sim ? silenceSim_ : silenceApp_;
            if (silence > 0) {
                --silence;
                c->silent = true;
            }
        }
        // Notified after the lock is released; this wakes waitForConnections.
        changed_.notify_all();
        std::ostringstream line;
        line << protocolName(l.protocol) << " client connected from ";
        if (pec)
            line << "an unknown address";
        else
            line << peer.address().to_string() << ":" << peer.port();
        if (c->silent) line << " (silenced: it gets no answer)";
        event(line.str());
        // Starts this connection's read loop, then arms the next accept.
        readHeader(c);
        startAccept(l);
    });
}

// The open flag makes repeated calls harmless, so each connection decrements its counter exactly
// once. Erasing drops only the map's reference; pending handlers keep the object alive and see
// open false.
void SimServerEmulator::closeConnection(const ConnectionPtr& c, const std::string& why) {
    if (!c->open) return;
    c->open = false;
    boost::system::error_code ec;
    c->socket.shutdown(tcp::socket::shutdown_both, ec);
    c->socket.close(ec);
    connections_.erase(c->number);
    {
        std::lock_guard<std::mutex> g(mutex_);
        --(c->protocol == Protocol::Sim ? simConnections_ : appConnections_);
    }
    changed_.notify_all();
    event(std::string(protocolName(c->protocol)) + " client " + why);
}

// Reads exactly kFrameHeaderSize bytes. totalLength includes the header, so a frame whose length
// equals the header size (no payload) is refused, as is one longer than kMaxFrameLength. Any
// refusal closes the connection.
void SimServerEmulator::readHeader(const ConnectionPtr& c) {
    asio::async_read(c->socket, asio::buffer(c->header), [this, c](const boost::system::error_code& ec, std::size_t) {
        if (!c->open) return;
        if (ec) {
            closeConnection(c, "disconnected");
            return;
        }
        const FrameHeader h = parseFrameHeader(c->header.data());
        if (h.totalLength <= kFrameHeaderSize || h.totalLength > kMaxFrameLength) {
            closeConnection(c, "sent an invalid frame (length " + std::to_string(h.totalLength) +
                                   "); disconnected");
            return;
        }
        // Sized to the payload alone. A totalLength of header size + 10 gives a 10-byte payload.
        c->payload.assign(h.totalLength - kFrameHeaderSize, 0);
        readPayload(c);
    });
}

void SimServerEmulator::readPayload(const ConnectionPtr& c) {
    asio::async_read(c->socket, asio::buffer(c->payload), [this, c](const boost::system::error_code& ec, std::size_t) {
        if (!c->open) return;
        if (ec) {
            closeConnection(c, "disconnected");
            return;
        }
        // Only the header bytes are kept, so the header is parsed again to get the kind. Reading
        // goes on only if handleFrame left the connection open.
        handleFrame(c, parseFrameHeader(c->header.data()).kind);
        if (c->open) readHeader(c);
    });
}

void SimServerEmulator::send(const ConnectionPtr& c, Bytes frame) {
    // Frames for closed or silenced connections are dropped here, which is how silent connections
    // get nothing at all.
    if (!c->open || c->silent) return;
    c->outgoing.push_back(std::move(frame));
    // A write starts only when the queue was empty, so at most one async_write per socket is in
    // flight and frames leave in order. The front stays in the deque until its write completes,
    // which keeps the buffer alive.
    if (c->outgoing.size() == 1) writeNext(c);
}

void SimServerEmulator::writeNext(const ConnectionPtr& c) {
    asio::async_write(c->socket, asio::buffer(c->outgoing.front()),
                      [this, c](const boost::system::error_code& ec, std::size_t) {
                          if (!c->open) return;
                          if (ec) {
                              closeConnection(c, "disconnected");
                              return;
                          }
                          c->outgoing.pop_front();
                          if (!c->outgoing.empty()) writeNext(c);
                      });
}

void SimServerEmulator::sendToAll(Protocol protocol, const Bytes& frame) {
    // send takes its frame by value, so each connection gets its own copy.
    auto all = connections_;  // a failed write may close (and erase) a connection
    for (auto& [n, c] : all)
        if (c->protocol == protocol) send(c, frame);
}

void SimServerEmulator::dropConnections() {
    // A bounded wait. It has no effect while the I/O thread is not running.
    runOnIo([this] {
        auto all = connections_;
        for (auto& [n, c] : all) closeConnection(c, "dropped by the server");
    });
}

bool SimServerEmulator::stopAccepting() {
    // Holes are closed first, so after this call connection attempts are refused and no longer
    // swallowed.
    closeHoles();
    // Shared, not a reference to a local: a timed-out call may still run later.
    auto ok = std::make_shared<std::atomic<bool>>(false);
    runOnIo([this, ok] {
        boost::system::error_code ec;
        simListener_->acceptor.close(ec);
        appListener_->acceptor.close(ec);
        *ok = true;
        event("listeners closed: new connections are refused");
    });
    // False when runOnIo timed out or skipped the work because the thread was not running.
    return *ok;
}

bool SimServerEmulator::resumeAccepting() {
    // Only listeners that are closed are reopened, on their kept port, and each failure is
    // reported as an event. The result is false if either one failed, which can leave one listener
    // open and the other closed.
    closeHoles();  // frees the ports for the listeners
    auto result = std::make_shared<std::atomic<bool>>(false);
    runOnIo([this, result] {
        std::string error;
        bool ok = true;
        for (Listener* l : {simListener_.get(), appListener_.get()}) {
            if (l->acceptor.is_open()) continue;
            if (openListener(*l, &error)) {
                startAccept(*l);
            } else {
                event(error);
                ok = false;
            }
        }
        if (ok) event("listening again");
        *result = ok;
    });
    return *result;
}

bool SimServerEmulator::swallowConnections(std::string* error) {
    if (!started_) {
        if (error) *error = "the server is not started";
        return false;
    }
    // Already swallowing counts as success, and nothing is redone.
    if (swallowing()) return true;
    // The listeners must give up the ports before holes can be opened on them.
    runOnIo([this] {
        boost::system::error_code ec;
        simListener_->acceptor.close(ec);
        appListener_->acceptor.close(ec);
    });
    // The holes are made here, not on the I/O thread: each probes its port for a
    // moment, and connections already made keep being served meanwhile.
    std::vector<std::unique_ptr<BlackHole>> made;
    std::string why;
    for (const Listener* l : {simListener_.get(), appListener_.get()}) {
        auto hole = std::make_unique<BlackHole>();
        if (!hole->open(options_.address, l->port, &why)) {
            post([this, why] { event("cannot swallow connection attempts: " + why); });
            if (error) *error = why;
            // The holes made so far are destroyed with made, and the listeners stay closed until
            // resumeAccepting.
            return false;
        }
        made.push_back(std::move(hole));
    }
    {
        std::lock_guard<std::mutex> holes(holesMutex_);
        holes_ = std::move(made);
    }
    const std::string line = "listeners closed: connection attempts to ports " + std::to_string(simListener_->port) +
                             " and " + std::to_string(appListener_->port) + " are swallowed";
    // Posted because event lines go to the sink on the I/O thread while that thread runs.
    post([this, line] { event(line); });
    return true;
}

bool SimServerEmulator::swallowing() const {
    std::lock_guard<std::mutex> holes(holesMutex_);
    return !holes_.empty();
}

// The holes are swapped out under the lock and destroyed when closing leaves scope, after the lock
// is released.
void SimServerEmulator::closeHoles() {
    std::vector<std::unique_ptr<BlackHole>> closing;
    {
        std::lock_guard<std::mutex> holes(holesMutex_);
        closing.swap(holes_);
    }
}

void SimServerEmulator::silence(Protocol protocol, std::size_t n) {
    std::lock_guard<std::mutex> g(mutex_);
    (protocol == Protocol::Sim ? silenceSim_ : silenceApp_) = n;
}

std::size_t SimServerEmulator::connectionCount(Protocol protocol) const {
    std::lock_guard<std::mutex> g(mutex_);
    return protocol == Protocol::Sim ? simConnections_ : appConnections_;
}

void SimServerEmulator::dropAtFrame(Protocol protocol, std::size_t n) {
    std::lock_guard<std::mutex> g(mutex_);
    // There is only one cue for both protocols: a new call replaces the previous one.
    if (n == 0)
        dropAt_.reset();
    else
        dropAt_.emplace(protocol, n);
}

bool SimServerEmulator::waitForConnections(Protocol protocol, std::size_t count,
                                           std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(mutex_);
    // The count must be equal, not at least, so the same call can wait for connections to drop as
    // well as to grow. It returns false when the timeout passes with another count.
    return changed_.wait_for(g, timeout, [&] {
        return (protocol == Protocol::Sim ? simConnections_ : appConnections_) == count;
    });
}

// --- received frames ----------------------------------------------------------------

std::size_t SimServerEmulator::frameCount() const { return log_.count(); }

std::vector<ReceivedFrame> SimServerEmulator::frames() const { return log_.frames(); }

std::optional<ReceivedFrame> SimServerEmulator::waitForFrame(const std::function<bool(const ReceivedFrame&)>& match,
                                                             std::chrono::milliseconds timeout,
                                                             std::size_t from) const {
    return log_.waitFor(match, timeout, from);
}

std::size_t SimServerEmulator::waitForFrameCount(const std::function<bool(const ReceivedFrame&)>& match,
                                                std::size_t count, std::chrono::milliseconds timeout) const {
    return log_.waitForCount(match, count, timeout);
}

// --- requests -------------------------------------------------------------------------

void SimServerEmulator::handleFrame(const ConnectionPtr& c, int kind) {
    bool reply;
    bool drop = false;
    // Counted before the cue check, starting at 1. Because the cue matches on equality, a
    // connection already past n never matches. With dropAtFrame(App, 3), the first non-silent APP
    // connection to receive its third frame is closed, and the cue is cleared.
    ++c->framesIn;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // A silenced connection is only listened to: it does not use up the drop cue.
        if (!c->silent && dropAt_ && dropAt_->first == c->protocol && dropAt_->second == c->framesIn) {
            drop = true;
            dropAt_.reset();
        }
        reply = autoReply_;
    }
    // The frame is recorded before any silence or drop decision, so tests see even the frames that
    // close a connection.
    log_.record(describeFrame(c->protocol, c->number, kind, c->payload));
    if (c->silent) return;
    if (drop) {
        closeConnection(c, "dropped at its frame " + std::to_string(c->framesIn));
        return;
    }
    if (!reply) return;
    // An answer may carry several frames and an event line; the frames are queued in the order
    // given.
    Responder::Answer answer = responder_.answer(c->client, kind, c->payload);
    for (Bytes& frame : answer.frames) send(c, std::move(frame));
    if (!answer.event.empty()) event(answer.event);
}

// --- values ---------------------------------------------------------------------------

bool SimServerEmulator::setValue(const std::string& id, double v) { return setValues({{id, v}}); }

bool SimServerEmulator::setValues(const std::vector<std::pair<std::string, double>>& values) {
    // The Responder is updated on the caller's thread, while updates are posted to the I/O thread.
    // The call returns before they are written, and nothing is posted when the Responder refuses
    // the values.
    std::optional<Responder::Changes> changes = responder_.setValues(values);
    if (!changes) return false;
    post([this, changes = std::move(*changes)] {
        if (!changes.sim.empty()) sendUpdates(changes.sim, Protocol::Sim);
        if (!changes.app.empty()) sendUpdates(changes.app, Protocol::App);
    });
    return true;
}

void SimServerEmulator::sendUpdates(const Responder::Entries& entries, Protocol protocol) {
    auto all = connections_;  // a failed write may close (and erase) a connection
    for (auto& [n, c] : all) {
        if (c->protocol != protocol) continue;
        // The frame is built from each client's own subscriptions; no frame means nothing is sent
        // to that client.
        if (std::optional<Bytes> frame = responder_.update(c->client, entries)) send(c, std::move(*frame));
    }
}

std::optional<double> SimServerEmulator::value(const std::string& id) const {
    auto p = parameter(id);
    if (!p) return std::nullopt;
    return p->value;
}

std::optional<Parameter> SimServerEmulator::parameter(const std::string& id) const {
    return responder_.parameter(id);
}

std::optional<std::uint32_t> SimServerEmulator::serverId(const std::string& id) const {
    return responder_.serverId(id);
}

SimServerEmulator::ClientErrors SimServerEmulator::clientErrors() const { return responder_.clientErrors(); }

// restart runs in a single step on the I/O thread while that thread is running, otherwise on the
// caller's thread. This ensures no request is answered between the new life and the end of the old
// connections.
void SimServerEmulator::restart() {
    runOnIoOrHere([this] {
        // One step on the I/O thread: no request is answered between the new life and
        // the end of the old connections.
        responder_.restart();
        auto all = connections_;
        for (auto& [n, c] : all) closeConnection(c, "dropped: the server restarts");
        event("server restarted: new server ids, no patient loaded");
    });
}

void SimServerEmulator::setSimulatorId(std::uint32_t id) { responder_.setSimulatorId(id); }

void SimServerEmulator::setPatient(const PatientInfo& pi) { responder_.setPatient(pi); }

PatientInfo SimServerEmulator::patient() const { return responder_.patient(); }

void SimServerEmulator::setAppPublishMode(std::uint32_t mode) { responder_.setAppPublishMode(mode); }

void SimServerEmulator::setAutoReply(bool on) {
    std::lock_guard<std::mutex> g(mutex_);
    autoReply_ = on;
}

// --- SCE life -------------------------------------------------------------------------

void SimServerEmulator::sendSceEvent(SceEvent ev, std::uint32_t sceId, std::uint32_t status, std::uint32_t patientId,
                                     float speed) {
    // The model changes with the frames on the I/O thread: no request is answered
    // under the new SCE while the old subscriptions still stand.
    runOnIoOrHere([this, ev, sceId, status, patientId, speed] {
        // The model change and the sending happen in the same I/O step. An ended SCE forgets the
        // subscriptions of the APP connections open at that moment.
        Responder::SceNotice notice = responder_.sceEvent(ev, sceId, status, patientId, speed);
        sendToAll(Protocol::App, notice.frame);
        if (notice.ended) appSubscriptionsEnded();
    });
}

bool SimServerEmulator::applySce(std::function<Responder::SceChange()> step) {
    // Shared so that a timed-out wait reads false and no freed local is touched if the step runs
    // later.
    auto done = std::make_shared<std::atomic<bool>>(false);
    runOnIoOrHere([this, step = std::move(step), done] {
        Responder::SceChange change = step();
        // Every frame of the change goes to every APP connection, one after another, in order.
        for (const Bytes& frame : change.frames) sendToAll(Protocol::App, frame);
        if (change.forget) appSubscriptionsEnded();
        if (!change.event.empty()) event(change.event);
        *done = change.done;
    });
    return *done;
}

bool SimServerEmulator::startSce(std::uint32_t sceId) {
    return applySce([this, sceId] { return responder_.startSce(sceId); });
}
bool SimServerEmulator::pauseSce() {
    return applySce([this] { return responder_.pauseSce(); });
}
bool SimServerEmulator::resumeSce() {
    return applySce([this] { return responder_.resumeSce(); });
}
bool SimServerEmulator::endSce(std::uint32_t sceId) {
    return applySce([this, sceId] { return responder_.endSce(sceId); });
}
bool SimServerEmulator::endSceByNotice(std::uint32_t sceId) {
    return applySce([this, sceId] { return responder_.endSceByNotice(sceId); });
}
bool SimServerEmulator::switchSce(std::uint32_t sceId) {
    return applySce([this, sceId] { return responder_.switchSce(sceId); });
}

void SimServerEmulator::appSubscriptionsEnded() {
    // Only APP clients are forgotten; SIM connections keep their client records.
    for (auto& [n, c] : connections_)
        if (c->protocol == Protocol::App) Responder::forget(c->client);
}

void SimServerEmulator::sendSceAnnouncement(std::uint32_t patientId, std::uint32_t sceId,
                                            std::optional<std::uint32_t> status) {
    sendRaw(Protocol::App, Responder::sceAnnouncement(patientId, sceId, status));
}

void SimServerEmulator::sendSceEndNotice(std::uint32_t sceId, std::uint32_t error) {
    sendRaw(Protocol::App, Responder::sceEndNotice(sceId, error));
}

void SimServerEmulator::sendSceDetail(std::uint32_t patientId, std::uint32_t detail, std::uint32_t sceId,
                                      std::uint32_t status) {
    sendRaw(Protocol::App, Responder::sceDetail(patientId, detail, sceId, status));
}

void SimServerEmulator::sendRaw(Protocol protocol, const Bytes& bytes) {
    // The bytes are copied into the posted work, so the caller's buffer may go away. The call does
    // not wait for the write.
    post([this, protocol, bytes] { sendToAll(protocol, bytes); });
}

void SimServerEmulator::sendPayload(Protocol protocol, int kind, const Bytes& payload) {
    // KindFlowControl selects flow-control framing; every other kind is framed as an application
    // frame.
    sendRaw(protocol, kind == KindFlowControl ? frameFlowControl(payload) : frameApplication(payload));
}

}  // namespace halvex::emulators::sim_server
