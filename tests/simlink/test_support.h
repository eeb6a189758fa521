/*
 * Helpers for the simlink tests: big-endian encoders that build words, ids, payloads and whole
 * frames by hand, two fake transports, and collectors for log lines and callbacks.
 * ScriptedTransport replays a fixed byte stream under a script of read outcomes. ScriptedLink
 * never delivers data; it times out every read until the test sets drop, and it records each open
 * and each written frame under its mutex, so another thread can wait for reconnects and
 * subscriptions. EngineFixture and Linked build an engine with its transport as the last
 * constructor argument, route or discard its log, and register a Recorder for its callbacks.
 */
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simlink/comms.h"
#include "simlink/raw_message.h"

namespace simlink_test {

using Bytes = std::vector<std::uint8_t>;

// Big-endian words and raw bytes, written out by hand in tests.
inline void put32(Bytes& b, std::uint32_t v) {
    // Most significant byte first: for 0x01020304 the shifts 24, 16, 8, 0 push 01, 02, 03, 04.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
inline std::uint32_t wordAt(const Bytes& b, std::size_t at) {
    // Reads the same order back; at() throws std::out_of_range when fewer than four bytes follow
    // at. The first byte is widened to 32 bits before its shift by 24.
    return (std::uint32_t(b.at(at)) << 24) | (b.at(at + 1) << 16) | (b.at(at + 2) << 8) | b.at(at + 3);
}
inline Bytes words(std::initializer_list<std::uint32_t> ws) {
    Bytes b;
    for (auto w : ws) put32(b, w);
    return b;
}
inline void putId(Bytes& b, const std::string& id) {
    // Each id takes a fixed 32-byte field, zero-padded when shorter and cut at 32 bytes when
    // longer, so an entry's layout never depends on the id's length.
    Bytes f(32, 0);
    for (std::size_t i = 0; i < id.size() && i < 32; ++i) f[i] = static_cast<std::uint8_t>(id[i]);
    b.insert(b.end(), f.begin(), f.end());
}
inline void putF32(Bytes& b, float f) {
    std::uint32_t u;
    // memcpy carries the float's bit pattern into a word without aliasing trouble (1.0f becomes
    // 0x3F800000), which is then written big-endian like any word.
    std::memcpy(&u, &f, 4);
    put32(b, u);
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A 12-byte application payload header.
inline Bytes appHeader(std::uint8_t family, std::uint8_t service, std::uint16_t type, std::uint32_t length) {
    // Layout: family and service in bytes 0-1, two fixed bytes, the length in bytes 4-7, two fixed
    // bytes, and the message type in bytes 10-11, twelve bytes in all.
    Bytes b{family, service, 0x7F, 0xFF};
    put32(b, length);
    b.push_back(0x00);
    b.push_back(0x7F);
    b.push_back(static_cast<std::uint8_t>(type >> 8));
    b.push_back(static_cast<std::uint8_t>(type));
    return b;
}
// An incoming payload: header with its length filled in, then the body.
inline com_krel::RawMessage payload(std::uint8_t family, std::uint8_t service, std::uint16_t type, const Bytes& body) {
    // The length counts the 12-byte header as well as the body, so an empty body gives 12.
    Bytes b = appHeader(family, service, type, static_cast<std::uint32_t>(12 + body.size()));
    b.insert(b.end(), body.begin(), body.end());
    com_krel::RawMessage m(com_krel::KindApplication);
    m.bytes() = b;
    return m;
}
// A whole frame as the server sends it.
inline Bytes frameBytes(const Bytes& payloadBytes, std::uint32_t frameClass = 0) {
    // Four words: total length (32 plus payload), header length 32, the class, and a fourth word
    // that is 2 only for class 3. The 16 bytes of 0xFF then fill the 32-byte header, so the
    // payload starts at offset 32.
    Bytes b = words({static_cast<std::uint32_t>(32 + payloadBytes.size()), 32, frameClass, frameClass == 3 ? 2u : 0u});
    for (int i = 0; i < 16; ++i) b.push_back(0xFF);
    b.insert(b.end(), payloadBytes.begin(), payloadBytes.end());
    return b;
}

// A transport that hands out scripted read results: byte chunks (> 0), time-outs
// (-2), closes (0) and errors (-1).
class ScriptedTransport : public com_krel::CSCommsInterface {
public:
    Bytes stream;
    std::size_t pos = 0;
    std::deque<int> script;  // consumed per read; empty script: chunk = whole request
    int chunk = 0;           // when >0 and script empty: at most this many bytes per read
    std::vector<Bytes> written;
    std::vector<int> asked;  // the count of every read

    com_krel::ReadResult read(int count, com_krel::RawMessage& target) override {
        using com_krel::ReadResult;
        asked.push_back(count);
        int step = count;
        // A scripted entry takes precedence over chunk. -2 and -1 map to TimedOut and Failed, and
        // any other value of zero or below means Closed. A positive step is still capped by count
        // and by what is left, so a step of 100 on a 4-byte request delivers 4.
        if (!script.empty()) {
            step = script.front();
            script.pop_front();
            if (step == -2) return ReadResult::TimedOut;
            if (step == -1) return ReadResult::Failed;
            if (step <= 0) return ReadResult::Closed;
        } else if (chunk > 0) {
            step = chunk;
        }
        std::size_t n = std::min<std::size_t>({static_cast<std::size_t>(step), static_cast<std::size_t>(count),
                                               stream.size() - pos});
        // Once the stream is used up, a read that would deliver bytes reports Closed, as a peer
        // ending the connection does.
        if (n == 0) return ReadResult::Closed;
        // Bytes are appended, so successive partial reads build up one frame in target.
        target.appendBytes(stream.data() + pos, n);
        pos += n;
        return ReadResult::Received;
    }
    int write(const com_krel::RawMessage& source) override {
        written.push_back(source.bytes());
        // Every write is accepted whole and kept in written for the test to inspect.
        return static_cast<int>(source.size());
    }
    void close() override {}
    // open always succeeds and close does nothing.
    bool open(std::uint32_t, int) override { return true; }
};

// 127.0.0.1 in network byte order.
inline std::uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// Collects library lines.
struct Lines {
    std::mutex m;
    std::vector<std::string> out, err;
    com_krel::LogSink sink() {
        // The lambda captures this, so Lines must outlive every engine holding the sink. The lock
        // is needed because engine threads may log while the test reads.
        return [this](bool error, const std::string& line) {
            std::lock_guard<std::mutex> g(m);
            (error ? err : out).push_back(line);
        };
    }
    std::size_t count(const std::string& prefix, bool error = false) {
        std::lock_guard<std::mutex> g(m);
        std::size_t n = 0;
        // rfind(prefix, 0) == 0 is a starts-with test, so lines carrying detail after the prefix
        // still count.
        for (const auto& l : error ? err : out) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    std::vector<std::string> all(bool error) {
        std::lock_guard<std::mutex> g(m);
        // Returns a copy taken under the lock, so the caller can inspect it while engine threads
        // keep logging.
        return error ? err : out;
    }
    // The error lines besides the transport's report of an option that notices a
    // vanished peer and that the system refuses (Wine has no limit on unacknowledged
    // data): that report is expected there, once per transport.
    std::vector<std::string> errorsBesidesRefusedOptions() {
        std::vector<std::string> rest;
        for (const std::string& line : all(true))
            if (line.rfind("Unable to enable TCP keep-alive (", 0) != 0 &&
                line.rfind("Unable to limit unacknowledged data (", 0) != 0)
                rest.push_back(line);
        return rest;
    }
};

}  // namespace simlink_test

#include "simlink/app_client.h"

namespace simlink_test {

// Records every callback, in order, as text.
class Recorder : public com_krel::AppClient::Callback {
public:
    std::mutex m;
    std::vector<std::string> events;
    std::vector<std::vector<com_krel::ParameterValue>> updates;
    std::vector<std::vector<com_krel::ParameterRequest>> registered;
    std::vector<std::pair<int, int>> states;

    void add(std::string e) {
        std::lock_guard<std::mutex> g(m);
        events.push_back(std::move(e));
    }
    void connectionStateChanged(int o, int n) override {
        std::lock_guard<std::mutex> g(m);
        states.emplace_back(o, n);
    }
    void parametersUpdated(const std::vector<com_krel::ParameterValue>& v) override {
        std::lock_guard<std::mutex> g(m);
        updates.push_back(v);
        events.push_back("updated " + std::to_string(v.size()));
    }
    void inputsRegistered(const std::vector<com_krel::ParameterRequest>& r) override {
        std::lock_guard<std::mutex> g(m);
        registered.push_back(r);
        events.push_back("registered " + std::to_string(r.size()));
    }
    void outputsRegistered(const std::vector<com_krel::OutputRegistration>& r) override {
        add("outputs " + std::to_string(r.size()));
    }
    void sceStatusReport(int s, int p, int d, int st) override { add(fmt("status", {s, p, d, st})); }
    void sceAdopted(int s, int p, int d) override { add(fmt("adopted", {s, p, d})); }
    void sceCleared(int s, int p, int d, int st) override { add(fmt("cleared", {s, p, d, st})); }
    void sceEventReport(int s, int p, int d, int st) override { add(fmt("event", {s, p, d, st})); }
    void sceRunStateChanged(int s, int r, int st) override { add(fmt("run", {s, r, st})); }
    void noActiveSce() override { add("none"); }

    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(m);
        // Copying and clearing under one lock means no event is lost or returned twice between
        // calls.
        auto e = events;
        events.clear();
        return e;
    }
    std::vector<std::pair<int, int>> stateList() {
        std::lock_guard<std::mutex> g(m);
        return states;
    }

private:
    // For example, fmt("status", {1, 2, 3, 4}) gives "status 1 2 3 4".
    static std::string fmt(const char* n, std::initializer_list<int> a) {
        std::string s = n;
        for (int v : a) s += " " + std::to_string(v);
        return s;
    }
};

// An engine over a scripted transport (never connected), its lines and callbacks
// recorded.
template <class Engine>
struct EngineFixture {
    Lines lines;
    Recorder rec;
    std::unique_ptr<Engine> e;
    template <class... A>
    explicit EngineFixture(A... a) : e(std::make_unique<Engine>(a..., std::make_unique<ScriptedTransport>())) {
        e->setLogSink(lines.sink());
        e->registerCallback(&rec);
    }
};

// A quiet link (every read a short time-out) that the test can drop; it remembers
// when each connection opened and every frame written.
class ScriptedLink : public com_krel::CSCommsInterface {
public:
    std::atomic<bool> drop{false};

    com_krel::ReadResult read(int, com_krel::RawMessage&) override {
        // exchange(false) turns each drop into exactly one Closed read; later reads are quiet
        // again, so the reconnected engine sees a silent server.
        if (drop.exchange(false)) return com_krel::ReadResult::Closed;
        // The 2 ms sleep keeps the engine's read loop from spinning while reporting time-outs.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return com_krel::ReadResult::TimedOut;
    }
    int write(const com_krel::RawMessage& m) override {
        std::lock_guard<std::mutex> g(m_);
        written_.push_back(m.bytes());
        return static_cast<int>(m.size());
    }
    void close() override {}
    // Each open is timestamped, so tests count reconnects by opened().size().
    bool open(std::uint32_t, int) override {
        std::lock_guard<std::mutex> g(m_);
        opened_.push_back(std::chrono::steady_clock::now());
        return true;
    }
    std::vector<std::chrono::steady_clock::time_point> opened() {
        std::lock_guard<std::mutex> g(m_);
        return opened_;
    }
    // The application frames written of one message type.
    std::vector<Bytes> framesOfType(std::uint16_t type) {
        std::lock_guard<std::mutex> g(m_);
        std::vector<Bytes> out;
        for (const Bytes& f : written_)
            if (f.size() >= 44 && wordAt(f, 8) == 0 && ((f[42] << 8) | f[43]) == type) out.push_back(f);
        return out;
    }

private:
    std::mutex m_;
    std::vector<std::chrono::steady_clock::time_point> opened_;
    std::vector<Bytes> written_;
};

template <class Engine>
struct Linked {
    // Not owning: the engine owns the link, so this pointer is valid only while e lives.
    ScriptedLink* link;
    Recorder rec;
    std::unique_ptr<Engine> e;
    template <class... A>
    explicit Linked(A... a) {
        auto t = std::make_unique<ScriptedLink>();
        link = t.get();
        e = std::make_unique<Engine>(a..., std::move(t));
        // Log lines are dropped.
        e->setLogSink([](bool, const std::string&) {});
        e->registerCallback(&rec);
    }
    std::size_t updatesSeen() {
        // Uses the recorder's own mutex, since parametersUpdated can run on the engine's thread
        // while the test reads.
        std::lock_guard<std::mutex> g(rec.m);
        return rec.updates.size();
    }
};

}  // namespace simlink_test
