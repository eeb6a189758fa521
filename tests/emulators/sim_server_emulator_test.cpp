// The simulator-server emulator, driven by a tiny raw socket client whose requests
// are written by hand from the protocol tables, so that the emulator's own codec is
// checked rather than trusted.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "emulators/sim_server/black_hole.h"
#include "emulators/sim_server/patient.h"
#include "emulators/sim_server/scenario.h"
#include "emulators/sim_server/sim_server_emulator.h"
#include "tests/support/process.h"

using namespace halvex::emulators::sim_server;
using namespace std::chrono_literals;

namespace {

// Every wait in this file's helpers defaults to this limit. A wait that runs out reads as an empty
// optional or false, never as a hang.
constexpr auto kWait = 5s;          // generous: the machine is shared

// --- hand-made bytes -----------------------------------------------------------------

void be32(Bytes& b, std::uint32_t v) {
    // Writes v most significant byte first, shifting by 24, 16, 8 and 0. For example, 184 becomes
    // 00 00 00 B8.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
// Gives the float's raw bit pattern, so a float can be compared with, or listed among, the 32-bit
// words that word() reads back.
std::uint32_t f32bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
// Writes the id's bytes, then zero bytes up to 32 in all. For example, "HRPM" takes 4 bytes plus
// 28 zeros; text() stops at the first zero when reading it back.
void id32(Bytes& b, const std::string& id) {
    b.insert(b.end(), id.begin(), id.end());
    b.insert(b.end(), 32 - id.size(), 0);
}
// Reads four bytes at `at` as one big-endian word, the inverse of be32. b.at throws if the frame
// is shorter than at + 4.
std::uint32_t word(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b.at(at)} << 24) | (std::uint32_t{b.at(at + 1)} << 16) | (std::uint32_t{b.at(at + 2)} << 8) |
           b.at(at + 3);
}
// Reinterprets the big-endian word as a float's bit pattern, the inverse of f32bits after be32.
float fword(const Bytes& b, std::size_t at) {
    std::uint32_t u = word(b, at);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
// Collects characters until a zero byte or `width` characters, whichever comes first. A 128-byte
// field holding "Emulated 7.1" gives those 12 characters.
std::string text(const Bytes& b, std::size_t at, std::size_t width) {
    std::string s;
    for (std::size_t i = at; i < at + width && b.at(i); ++i) s.push_back(static_cast<char>(b[i]));
    return s;
}

// Application frame: 32-byte header (class 0, routing 0xFF x 16), then the 12-byte
// payload header (family, service, 7F FF, length, 00 7F, type) and the body words.
Bytes appFrame(std::uint8_t family, std::uint8_t service, std::uint16_t type, const Bytes& body) {
    // For example, an empty body gives a 12-byte payload and a 44-byte frame; the first header
    // word counts the whole frame, the second the header alone.
    const std::uint32_t payload = static_cast<std::uint32_t>(12 + body.size());
    Bytes f;
    be32(f, 32 + payload);
    be32(f, 32);
    be32(f, 0);
    be32(f, 0);
    f.insert(f.end(), 16, 0xFF);
    f.insert(f.end(), {family, service, 0x7F, 0xFF});
    be32(f, payload);
    f.insert(f.end(), {0x00, 0x7F, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type)});
    f.insert(f.end(), body.begin(), body.end());
    return f;
}
// Its header ends in 15 bytes of FF and one FE, unlike appFrame's 16 of FF; the words follow the
// header directly. With five words the frame is 32 + 20 = 52 bytes long.
Bytes flowFrame(const std::vector<std::uint32_t>& words) {
    Bytes f;
    be32(f, static_cast<std::uint32_t>(32 + 4 * words.size()));
    be32(f, 32);
    be32(f, 3);
    be32(f, 2);
    f.insert(f.end(), 15, 0xFF);
    f.push_back(0xFE);
    for (auto w : words) be32(f, w);
    return f;
}

// isInt fills the third word of a subscription entry with 1 or 0.
struct Input {
    std::string id;
    bool isInt;
};

// Each entry is two zero words, the integer flag and a 32-byte id: 44 bytes. Three inputs give a 4
// + 4 + 132 = 140-byte body.
Bytes simSubscribe(std::uint32_t simWord, const std::vector<Input>& inputs) {
    Bytes body;
    be32(body, simWord);
    be32(body, static_cast<std::uint32_t>(inputs.size()));
    for (const auto& in : inputs) {
        be32(body, 0);
        be32(body, 0);
        be32(body, in.isInt ? 1 : 0);
        id32(body, in.id);
    }
    return appFrame(4, 2, 0x0001, body);
}

// Each APP entry is two zero words and a 32-byte id, 40 bytes with no integer flag. One id gives a
// 48-byte body.
Bytes appSubscribe(std::uint32_t sce, const std::vector<std::string>& ids) {
    Bytes body;
    be32(body, sce);
    be32(body, static_cast<std::uint32_t>(ids.size()));
    for (const auto& id : ids) {
        be32(body, 0);
        be32(body, 0);
        id32(body, id);
    }
    return appFrame(1, 2, 0x0006, body);
}

// --- the raw client -------------------------------------------------------------------

class RawClient {
public:
    // connected_ records whether the blocking connect to the loopback port succeeded; a refused
    // port leaves it false rather than failing the test here.
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // The fd stays -1 only if socket() failed, so close is skipped then.
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }

    // A chunk of 1 sends the frame one byte per call, so the server has to join pieces.
    // MSG_NOSIGNAL turns a write to a closed peer into a failed send instead of a SIGPIPE that
    // would end the test binary.
    void send(const Bytes& b, std::size_t chunk = 0) {
        if (chunk == 0) chunk = b.size();
        for (std::size_t at = 0; at < b.size(); at += chunk)
            ASSERT_GT(::send(fd_, b.data() + at, std::min(chunk, b.size() - at), MSG_NOSIGNAL), 0);
    }

    // One whole frame (header included), or nothing by the deadline / at end of stream.
    std::optional<Bytes> readFrame(std::chrono::milliseconds timeout = kWait) {
        // One deadline covers both the header and the rest, so a frame that arrives slowly still
        // ends at `timeout` in all.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        Bytes header;
        if (!readExactly(header, 32, deadline)) return std::nullopt;
        // The first header word is the whole frame's length. For example, 184 means 152 more bytes
        // after the 32-byte header; a value below 32 cannot be a frame and yields nothing.
        const std::uint32_t total = word(header, 0);
        Bytes rest;
        if (total < 32 || !readExactly(rest, total - 32, deadline)) return std::nullopt;
        header.insert(header.end(), rest.begin(), rest.end());
        return header;
    }
    // Payload (after the frame header) of the next frame.
    std::optional<Bytes> readPayload(std::chrono::milliseconds timeout = kWait) {
        // The frame header is 32 bytes, so payload offsets in the tests start at 0 right after it.
        auto f = readFrame(timeout);
        if (!f) return std::nullopt;
        return Bytes(f->begin() + 32, f->end());
    }
    // True when the server closes the connection before the deadline.
    bool waitClosed(std::chrono::milliseconds timeout = kWait) {
        // Data that still arrives is read and dropped. Only recv returning 0 or an error counts as
        // closed; silence until the deadline counts as open.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            Bytes ignored;
            if (!waitReadable(deadline)) return false;
            char c[256];
            const ssize_t n = ::recv(fd_, c, sizeof c, 0);
            if (n <= 0) return true;
        }
    }

private:
    // poll is given only the time left, so repeated waits never extend the caller's deadline.
    bool waitReadable(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
    }
    // Asks recv for no more than is still missing, so the bytes of the next frame stay in the
    // socket for the next read.
    bool readExactly(Bytes& out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
        while (out.size() < n) {
            if (!waitReadable(deadline)) return false;
            std::uint8_t buf[4096];
            const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) return false;
            out.insert(out.end(), buf, buf + got);
        }
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
};

// Bytes 10 and 11 of the payload, the last two bytes of the 12-byte payload header that appFrame
// writes, read as one big-endian number.
std::uint16_t type(const Bytes& payload) { return static_cast<std::uint16_t>((payload.at(10) << 8) | payload.at(11)); }

// A server with a handful of parameters of both protocols.
SimServerEmulator::Options smallOptions() {
    // The tests rely on these values as the replies report them: simulator id 3 (sent as
    // 0x00030000), the version text, protocol version 9, HRPM at 72 and SAO2 at 97. Only
    // HW_PATSPEED is a SIM parameter.
    SimServerEmulator::Options o;
    o.parameters = {{"HW_PATSPEED", Protocol::Sim, false, 1},
                    {"HRPM", Protocol::App, false, 72},
                    {"SAO2", Protocol::App, true, 97},
                    {"ARTLINE", Protocol::App, true, 93}};
    o.simulatorId = 3;
    o.versionText = "Emulated 7.1";
    o.protocolVersion = 9;
    // The patient list shows these fields in this order at offsets 12, 16, 20, 24 and 28: count 1,
    // SCE 7, patient id 3, state 5 and speed 4.0.
    o.patient = PatientInfo{1, 7, 3, 5, 4.0f};
    return o;
}

struct Started {
    // The server starts in the constructor. A failed start is reported with its error text, and ok
    // stays false.
    explicit Started(SimServerEmulator::Options o = smallOptions()) : server(std::move(o)) {
        std::string error;
        ok = server.start(&error);
        EXPECT_TRUE(ok) << error;
    }
    SimServerEmulator server;
    bool ok = false;
};

// Runs the APP handshake to the point where inputs may be subscribed.
void appHandshake(RawClient& c) {
    // One flow-control frame and its single reply are enough before the connection may subscribe
    // or request the patient list.
    c.send(flowFrame({0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 3}));
    ASSERT_TRUE(c.readFrame());
}

// Nothing is on its way to an APP client: the server does one connection's work,
// and what the test asked of it before, in order, so the answer to a version request
// sent now must be the next frame the client reads.
void expectNothingPending(RawClient& c) {
    // This works because the server answers one connection in order: if an update or event were
    // still queued, it would be read here instead of the version reply, and the type check would
    // fail.
    Bytes zero;
    be32(zero, 0);
    c.send(appFrame(1, 2, 0x0051, zero));
    auto p = c.readPayload();
    ASSERT_TRUE(p);
    EXPECT_EQ(type(*p), 0x0151);
}

// The server information request under a simulator id (answered under any).
Bytes simInfoRequest(std::uint32_t simulatorId) {
    Bytes body;
    // The simulator id goes in the upper 16 bits: id 3 becomes 0x00030000, the same word
    // simSubscribe is given.
    be32(body, simulatorId << 16);
    be32(body, 0);
    return appFrame(4, 2, 0x0006, body);
}

// Whether connection attempts to every port are still pending (neither accepted nor
// refused) after `wait`: non-blocking connects, watched together.
bool attemptsHang(const std::vector<std::uint16_t>& ports, std::chrono::milliseconds wait) {
    // Each socket is non-blocking, so connect returns at once. EINPROGRESS is the only answer that
    // leaves the attempt pending.
    std::vector<pollfd> fds;
    bool hang = true;
    for (std::uint16_t port : ports) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // An immediate connect or any other error means the port answered at once, so the attempts
        // did not hang.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno != EINPROGRESS) hang = false;
        fds.push_back({fd, POLLOUT, 0});
    }
    // Writable (connected) or an error (refused) on any of them ends the hang.
    if (hang && ::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) != 0) hang = false;
    // Every socket is closed whether or not the attempts hung, which abandons the pending
    // connects.
    for (const pollfd& p : fds) ::close(p.fd);
    return hang;
}

// Event lines collected from the server's sink (its I/O thread).
class Lines {
public:
    // The sink runs on the server's I/O thread, so every append happens under the mutex. The
    // lambda holds `this`, so the Lines object has to outlive the server that calls it.
    SimServerEmulator::EventSink sink() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> g(mutex_);
            lines_.push_back(line);
        };
    }
    // Returns a copy taken under the lock, so the caller can read it while the server goes on
    // adding lines.
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> g(mutex_);
        return lines_;
    }

private:
    // mutable so that the const all() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Reads the next APP frames and checks their types and the word at 12 (the SCE id).
void expectSceFrames(RawClient& c, const std::vector<std::pair<std::uint16_t, std::uint32_t>>& expected) {
    // Each expected pair is a type and an SCE id. A missing frame or a wrong type stops the check,
    // because later offsets would be meaningless.
    for (const auto& [t, sce] : expected) {
        auto p = c.readPayload();
        ASSERT_TRUE(p) << std::hex << t;
        ASSERT_EQ(type(*p), t);
        // The announcement carries the SCE at 20, after the patient id.
        EXPECT_EQ(word(*p, t == 0x0102 ? 20 : 12), sce) << std::hex << t;
        if (t == 0x0102) {
            EXPECT_EQ(p->size(), 24u) << "the announcement's 24-byte form";
        }
    }
}

}  // namespace

// SIM side: a server-information request, then a subscription, then pushed updates, all on one
// connection.
TEST(SimServerEmulator, SimInformationSubscriptionAndUpdates) {
    Started s;
    RawClient c(s.server.simPort());
    ASSERT_TRUE(c.connected());

    // Server information request, simulator id 1, sent one byte at a time.
    const Bytes infoRequest = {0x00, 0x00, 0x00, 0x34, 0x00, 0x00, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0, 0,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0x04, 0x02, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x14, 0x00, 0x7F, 0x00, 0x06,
                               0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The request goes one byte per send, so the server has to join a frame that arrives in 52
    // pieces.
    c.send(infoRequest, 1);
    auto f = c.readFrame();
    ASSERT_TRUE(f);
    // 184 = 32-byte header + 152-byte payload, and word 0 repeats that total.
    ASSERT_EQ(f->size(), 32u + 152u);
    EXPECT_EQ(word(*f, 0), 184u);
    EXPECT_EQ(word(*f, 4), 32u);
    EXPECT_EQ(word(*f, 8), 0u);
    EXPECT_EQ(f->at(31), 0xFF);
    Bytes p(f->begin() + 32, f->end());
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 4), (Bytes{0x04, 0x02, 0x7F, 0xFF}));
    EXPECT_EQ(word(p, 4), 152u);
    EXPECT_EQ(type(p), 0x0106);
    // The server answers under its own simulator id 3, in the same upper-16-bit form the client
    // sends.
    EXPECT_EQ(word(p, 12), 0x00030000u);
    EXPECT_EQ(text(p, 16, 128), "Emulated 7.1");
    EXPECT_EQ(word(p, 144), 9u);
    EXPECT_EQ(word(p, 148), 1u);

    // The request was recorded, decoded.
    auto rec = s.server.waitForFrame([](const ReceivedFrame& r) { return r.type == 0x0006; }, kWait);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->protocol, Protocol::Sim);
    EXPECT_EQ(rec->kind, KindApplication);
    EXPECT_EQ(rec->family, 4);
    EXPECT_EQ(rec->service, 2);
    // The emulator records the payload without the 32-byte header, so it must equal the request's
    // bytes from offset 32 on.
    EXPECT_EQ(rec->payload, Bytes(infoRequest.begin() + 32, infoRequest.end()));

    // Subscription: an APP-side id and an unknown one are left out of the reply.
    c.send(simSubscribe(0x00030000, {{"HW_PATSPEED", true}, {"SAO2", false}, {"NOPE", true}}));
    p = *c.readPayload();
    ASSERT_EQ(type(p), 0x0101);
    // 20 bytes of header words plus one 52-byte entry: id, three words, then 20 + 32 for the name.
    // Word 4 repeats the payload length, 72.
    ASSERT_EQ(p.size(), 20u + 52u);
    EXPECT_EQ(word(p, 4), 72u);
    EXPECT_EQ(word(p, 16), 1u);
    const std::uint32_t sid = *s.server.serverId("HW_PATSPEED");
    EXPECT_EQ(word(p, 20), sid);
    EXPECT_EQ(word(p, 20 + 12), 1u);  // integer
    EXPECT_EQ(word(p, 20 + 16), 1u);  // current value
    EXPECT_EQ(text(p, 20 + 20, 32), "HW_PATSPEED");

    // Updates: only the subscribed id reaches this SIM client.
    ASSERT_TRUE(s.server.setValue("SAO2", 90));
    ASSERT_TRUE(s.server.setValue("HW_PATSPEED", 0));
    p = *c.readPayload();
    ASSERT_EQ(type(p), 0x0003);
    // 24 bytes of header words and one 12-byte entry: server id, integer flag 1, and the new value
    // 0.
    ASSERT_EQ(p.size(), 24u + 12u);
    EXPECT_EQ(word(p, 20), 1u);
    EXPECT_EQ(word(p, 24), sid);
    EXPECT_EQ(word(p, 28), 1u);
    EXPECT_EQ(word(p, 32), 0u);

    // Refused values change nothing.
    EXPECT_FALSE(s.server.setValue("HW_PATSPEED", 0.5));
    EXPECT_FALSE(s.server.setValue("NOPE", 1));
    EXPECT_EQ(*s.server.value("HW_PATSPEED"), 0);
    EXPECT_EQ(s.server.clientErrors().total, 0u) << "a well-behaved client causes none";
}

// APP side: the flow-control exchange, messages that get no answer, the patient list, the version,
// a subscription and a combined update.
TEST(SimServerEmulator, AppHandshakeSubscriptionAndUpdates) {
    Started s;
    RawClient c(s.server.appPort());
    ASSERT_TRUE(c.connected());

    c.send(flowFrame({0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 3}));
    auto f = c.readFrame();
    ASSERT_TRUE(f);
    // The reply's header words 8 and 12 and its closing FE byte match flowFrame's own layout; its
    // first word after the header is 1.
    EXPECT_EQ(word(*f, 8), 3u);
    EXPECT_EQ(word(*f, 12), 2u);
    EXPECT_EQ(f->at(30), 0xFF);
    EXPECT_EQ(f->at(31), 0xFE);
    ASSERT_GE(f->size(), 36u);
    EXPECT_EQ(word(*f, 32), 1u);

    // The periodic flow-control message and subscribe-to-all-events get no answer:
    // the next frame is the patient list.
    c.send(flowFrame({3, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}));
    Bytes all;
    be32(all, 0);
    be32(all, 0x7FFFFFFF);
    be32(all, 0x7FFFFFFF);
    be32(all, 0x7FFFFFFF);
    c.send(appFrame(1, 1, 0x0020, all));
    c.send(appFrame(1, 1, 0x0001, {}));
    // The two frames sent just before are not answered, so the patient list is the first frame
    // that comes back.
    Bytes p = *c.readPayload();
    ASSERT_EQ(type(p), 0x0002);
    EXPECT_EQ(p[1], 1);
    EXPECT_EQ(word(p, 12), 1u);
    EXPECT_EQ(word(p, 16), 7u);
    EXPECT_EQ(word(p, 20), 3u);
    EXPECT_EQ(word(p, 24), 5u);
    EXPECT_EQ(fword(p, 28), 4.0f);

    Bytes zero;
    be32(zero, 0);
    c.send(appFrame(1, 2, 0x0051, zero));
    p = *c.readPayload();
    ASSERT_EQ(type(p), 0x0151);
    // A 12-byte payload header plus a 128-byte text field, then two words; the last word is 1.
    ASSERT_EQ(p.size(), 148u);
    EXPECT_EQ(text(p, 12, 128), "Emulated 7.1");
    EXPECT_EQ(word(p, 144), 1u);

    // A subscription for another SCE is ignored: the next frame answers SCE 7's.
    c.send(appSubscribe(9, {"HRPM"}));
    // The SCE 9 request gets no reply, so the next frame answers SCE 7. HW_PATSPEED, a SIM
    // parameter, is left out, which leaves 2 entries.
    c.send(appSubscribe(7, {"HRPM", "HW_PATSPEED", "SAO2"}));
    p = *c.readPayload();
    ASSERT_EQ(type(p), 0x0106);
    EXPECT_EQ(word(p, 12), 7u);
    ASSERT_EQ(word(p, 16), 2u);
    // 48-byte APP entries: server id at +0, value as float at +12, 32-byte name at +16. The second
    // entry starts at 20 + 48 = 68.
    ASSERT_EQ(p.size(), 20u + 2 * 48u);
    EXPECT_EQ(word(p, 20), *s.server.serverId("HRPM"));
    EXPECT_EQ(fword(p, 20 + 12), 72.0f);
    EXPECT_EQ(text(p, 20 + 16, 32), "HRPM");
    EXPECT_EQ(word(p, 68), *s.server.serverId("SAO2"));
    EXPECT_EQ(fword(p, 68 + 12), 97.0f);
    EXPECT_EQ(text(p, 68 + 16, 32), "SAO2");

    // One update message with the subscribed entries only, in the chosen publish mode.
    s.server.setAppPublishMode(2);
    // ARTLINE appears twice and HRPM and SAO2 once. Only HRPM and SAO2 are subscribed, so one
    // update frame carries just those 2 entries, 8 bytes each (24 + 16). The 2 at offset 16
    // matches the publish mode set above.
    ASSERT_TRUE(s.server.setValues({{"ARTLINE", 100}, {"HRPM", 80}, {"SAO2", 95.5}, {"ARTLINE", 101}}));
    p = *c.readPayload();
    ASSERT_EQ(type(p), 0x0008);
    EXPECT_EQ(word(p, 12), 7u);
    EXPECT_EQ(word(p, 16), 2u);
    ASSERT_EQ(word(p, 20), 2u);
    ASSERT_EQ(p.size(), 24u + 16u);
    EXPECT_EQ(word(p, 24), *s.server.serverId("HRPM"));
    EXPECT_EQ(fword(p, 28), 80.0f);
    EXPECT_EQ(word(p, 32), *s.server.serverId("SAO2"));
    EXPECT_EQ(fword(p, 36), 95.5f);
    EXPECT_EQ(s.server.clientErrors().total, 0u) << "a well-behaved client causes none";
}

// Each configured patient is checked on a fresh connection, so every request sees the setPatient
// that came just before it.
TEST(SimServerEmulator, PatientListReportsWhatIsConfigured) {
    struct Case {
        PatientInfo patient;
        // 12-byte payload header and a count word make 16 bytes; each patient adds 16 (SCE,
        // patient id, state, speed). Two patients give 48, and only the first is compared.
        std::size_t payloadSize;
    } cases[] = {
        {PatientInfo{0, 0, 0, 0, 0.0f}, 16},   // no patient
        {PatientInfo{1, 5, 2, 4, 0.0f}, 32},   // one, not started
        {PatientInfo{2, 5, 2, 5, 8.0f}, 48},   // two
    };
    Started s;
    for (const Case& k : cases) {
        s.server.setPatient(k.patient);
        RawClient c(s.server.appPort());
        appHandshake(c);
        c.send(appFrame(1, 1, 0x0001, {}));
        Bytes p = *c.readPayload();
        ASSERT_EQ(type(p), 0x0002);
        ASSERT_EQ(p.size(), k.payloadSize);
        EXPECT_EQ(word(p, 12), k.patient.count);
        if (k.patient.count) {
            EXPECT_EQ(word(p, 16), k.patient.sceId);
            EXPECT_EQ(word(p, 20), k.patient.patientId);
            EXPECT_EQ(word(p, 24), k.patient.state);
            EXPECT_EQ(fword(p, 28), k.patient.speed);
        }
    }
}

// Two APP connections to the same SCE with different subscriptions; each update must reach only
// its own subscriber.
TEST(SimServerEmulator, UpdatesGoOnlyToConnectionsThatSubscribed) {
    Started s;
    RawClient a(s.server.appPort()), b(s.server.appPort());
    for (auto* c : {&a, &b}) appHandshake(*c);
    a.send(appSubscribe(7, {"HRPM"}));
    ASSERT_TRUE(a.readPayload());
    b.send(appSubscribe(7, {"SAO2"}));
    ASSERT_TRUE(b.readPayload());

    // The reads after each setValue show whether the other connection got something it should not
    // have.
    ASSERT_TRUE(s.server.setValue("HRPM", 90));
    Bytes p = *a.readPayload();
    EXPECT_EQ(word(p, 24), *s.server.serverId("HRPM"));
    ASSERT_TRUE(s.server.setValue("SAO2", 91));
    p = *b.readPayload();  // b's first update is SAO2: it never got the heart rate
    EXPECT_EQ(word(p, 24), *s.server.serverId("SAO2"));
    expectNothingPending(a);  // nor a the saturation

    // An unsubscribed id stops flowing to that connection.
    Bytes body;
    // Unsubscribe body: SCE 7, one entry, the server id of HRPM.
    be32(body, 7);
    be32(body, 1);
    be32(body, *s.server.serverId("HRPM"));
    a.send(appFrame(1, 2, 0x0014, body));
    // Waiting until the server has recorded the unsubscribe keeps the next setValue from
    // overtaking it.
    ASSERT_TRUE(s.server.waitForFrame([](const ReceivedFrame& r) { return r.type == 0x0014; }, kWait));
    ASSERT_TRUE(s.server.setValue("HRPM", 95));
    expectNothingPending(a);
}

// The lambdas are called in order on one connection. The list ends with Ended, which leaves the
// server without a patient, as checked afterwards.
TEST(SimServerEmulator, SceEventsAndNoticesAreLaidOut) {
    Started s;
    RawClient c(s.server.appPort());
    appHandshake(c);
    struct Case {
        std::function<void()> send;
        std::uint8_t service;
        std::uint16_t type;
        std::vector<std::uint32_t> words;  // from offset 12
    } cases[] = {
        {[&] { s.server.sendSceEvent(SceEvent::Created, 4, 1, 6); }, 3, 0x0111, {4, 6, 1}},
        {[&] { s.server.sendSceEvent(SceEvent::Started, 4); }, 3, 0x0112, {4, 1}},
        {[&] { s.server.sendSceEvent(SceEvent::Paused, 4, 0); }, 3, 0x0113, {4, 0}},
        {[&] { s.server.sendSceEvent(SceEvent::Generic, 4); }, 3, 0x0115, {4, 1}},
        {[&] { s.server.sendSceEvent(SceEvent::Speed, 4, 1, 0, 8.0f); }, 3, 0x0117, {4, f32bits(8.0f), 1}},
        {[&] { s.server.sendSceAnnouncement(6, 4); }, 2, 0x0102, {0, 6, 4}},
        {[&] { s.server.sendSceAnnouncement(6, 4, 0); }, 2, 0x0102, {0, 6, 4, 0}},
        {[&] { s.server.sendSceEndNotice(4); }, 2, 0x0103, {4, 0}},
        {[&] { s.server.sendSceDetail(6, 11, 4); }, 2, 0x0150, {6, 11, 4, 1}},
        {[&] { s.server.sendSceEvent(SceEvent::Ended, 4); }, 3, 0x0114, {4, 1}},
    };
    for (const Case& k : cases) {
        k.send();
        Bytes p = *c.readPayload();
        // Every event and notice goes out with family byte 1. Only the service byte tells the two
        // groups apart: 3 for events, 2 for announcements, notices and details.
        EXPECT_EQ(p[0], 1);
        EXPECT_EQ(p[1], k.service);
        ASSERT_EQ(type(p), k.type);
        ASSERT_EQ(p.size(), 12 + 4 * k.words.size()) << std::hex << k.type;
        // The expected words start at payload offset 12. For example, the Speed case expects 4,
        // then the bits of 8.0f, then 1.
        for (std::size_t i = 0; i < k.words.size(); ++i) EXPECT_EQ(word(p, 12 + 4 * i), k.words[i]) << std::hex << k.type;
    }
    // SCE 4 started and ended: no patient is left, subscriptions are gone.
    EXPECT_EQ(s.server.patient().count, 0u);
    c.send(appSubscribe(4, {"HRPM"}));
    expectNothingPending(c);  // the subscription got no answer
}

// Drop, refuse and accept again, with the ports unchanged.
TEST(SimServerEmulator, DropRefuseAndAcceptAgain) {
    Started s;
    const std::uint16_t simPort = s.server.simPort(), appPort = s.server.appPort();
    {
        RawClient sim(simPort), app(appPort);
        // Both connections must be counted before the drop, otherwise a connection still waiting
        // in the backlog could survive dropConnections.
        ASSERT_TRUE(s.server.waitForConnections(Protocol::Sim, 1, kWait));
        ASSERT_TRUE(s.server.waitForConnections(Protocol::App, 1, kWait));
        s.server.dropConnections();
        EXPECT_EQ(s.server.connectionCount(Protocol::Sim), 0u);
        EXPECT_TRUE(sim.waitClosed());
        EXPECT_TRUE(app.waitClosed());
    }
    ASSERT_TRUE(s.server.stopAccepting());
    // Once accepting stops, a connect to either port fails at once instead of hanging.
    EXPECT_FALSE(RawClient(simPort).connected());
    EXPECT_FALSE(RawClient(appPort).connected());

    ASSERT_TRUE(s.server.resumeAccepting());
    EXPECT_EQ(s.server.simPort(), simPort);
    RawClient again(appPort);
    ASSERT_TRUE(again.connected());
    appHandshake(again);
}

// Frame lengths 0, 32 and 0x7FFFFFFF each close only the connection that sent them. The connection
// opened first stays served.
TEST(SimServerEmulator, BadFrameLengthClosesOnlyThatConnection) {
    Started s;
    RawClient good(s.server.simPort());
    for (std::uint32_t length : {0u, 32u, 0x7FFFFFFFu}) {
        RawClient bad(s.server.simPort());
        Bytes header;
        be32(header, length);
        be32(header, 32);
        be32(header, 0);
        be32(header, 0);
        header.insert(header.end(), 16, 0xFF);
        bad.send(header);
        EXPECT_TRUE(bad.waitClosed()) << length;
    }
    Bytes body;
    be32(body, 0x00010000);
    be32(body, 0);
    // This request uses simulator id 1, not the server's 3. It is still answered, as information
    // requests are under any id.
    good.send(appFrame(4, 2, 0x0006, body));
    auto p = good.readPayload();
    ASSERT_TRUE(p);
    EXPECT_EQ(type(*p), 0x0106);
}

// Restart closes every connection, forgets the APP ids along with the patient, gives SIM
// parameters new ids, and keeps the stored values.
TEST(SimServerEmulator, RestartDropsEveryConnectionAndComesBackWithoutPatient) {
    Started s;  // simulator id 3, SCE 7
    RawClient sim(s.server.simPort()), app(s.server.appPort());
    sim.send(simSubscribe(0x00030000, {{"HW_PATSPEED", true}}));
    ASSERT_EQ(type(*sim.readPayload()), 0x0101);
    appHandshake(app);
    app.send(appSubscribe(7, {"HRPM"}));
    ASSERT_TRUE(app.readPayload());
    ASSERT_TRUE(s.server.setValue("HRPM", 88));
    const std::uint32_t simId = *s.server.serverId("HW_PATSPEED"), appId = *s.server.serverId("HRPM");

    s.server.restart();
    EXPECT_TRUE(sim.waitClosed());
    EXPECT_TRUE(app.waitClosed());
    // A count of 0 confirms that the server itself has let go of both connections, not just that
    // the client sockets saw them close.
    EXPECT_TRUE(s.server.waitForConnections(Protocol::Sim, 0, kWait));
    EXPECT_TRUE(s.server.waitForConnections(Protocol::App, 0, kWait));
    EXPECT_FALSE(s.server.serverId("HRPM")) << "no patient, no APP ids";

    // No patient: the list is empty and SCE 7 takes no subscription.
    RawClient app2(s.server.appPort());
    appHandshake(app2);
    app2.send(appFrame(1, 1, 0x0001, {}));
    Bytes p = *app2.readPayload();
    ASSERT_EQ(type(p), 0x0002);
    EXPECT_EQ(p.size(), 16u);
    EXPECT_EQ(word(p, 12), 0u);
    app2.send(appSubscribe(7, {"HRPM"}));
    expectNothingPending(app2);

    // SIM: a new id, the value kept.
    RawClient sim2(s.server.simPort());
    sim2.send(simSubscribe(0x00030000, {{"HW_PATSPEED", true}}));
    p = *sim2.readPayload();
    ASSERT_EQ(type(p), 0x0101);
    // The new SIM id differs from the one before the restart, but HW_PATSPEED still holds 1.
    EXPECT_NE(word(p, 20), simId);
    EXPECT_EQ(word(p, 20), *s.server.serverId("HW_PATSPEED"));
    EXPECT_EQ(word(p, 20 + 16), 1u);

    // An SCE started: announced, then started; new APP ids, the value kept.
    ASSERT_TRUE(s.server.startSce(7));
    // startSce sends the announcement first and the start event second. The announcement carries
    // the SCE at offset 20.
    expectSceFrames(app2, {{0x0102, 7}, {0x0112, 7}});
    app2.send(appSubscribe(7, {"HRPM"}));
    p = *app2.readPayload();
    ASSERT_EQ(type(p), 0x0106);
    EXPECT_NE(word(p, 20), appId);
    EXPECT_EQ(word(p, 20), *s.server.serverId("HRPM"));
    // 88 was set before the restart and survives it under the new APP id.
    EXPECT_EQ(fword(p, 20 + 12), 88.0f);
    EXPECT_EQ(s.server.clientErrors().total, 0u);
}

// Switching the SCE moves updates to the connections that subscribe under the new SCE; pause,
// resume and the end notice follow it.
TEST(SimServerEmulator, AppUpdatesFollowTheActiveSceOnly) {
    Started s;  // SCE 7
    RawClient a(s.server.appPort()), b(s.server.appPort());
    for (RawClient* c : {&a, &b}) {
        appHandshake(*c);
        c->send(appSubscribe(7, {"HRPM"}));
        ASSERT_TRUE(c->readPayload());
    }
    const std::uint32_t id7 = *s.server.serverId("HRPM");

    ASSERT_TRUE(s.server.switchSce(8));
    // A switch reaches every APP connection as three frames: SCE 7 ended, SCE 8 announced, SCE 8
    // started.
    for (RawClient* c : {&a, &b}) expectSceFrames(*c, {{0x0114, 7}, {0x0102, 8}, {0x0112, 8}});
    // a subscribes again under SCE 8; b, still bound to SCE 7, asks under 7 and is
    // not answered (no client error either).
    a.send(appSubscribe(8, {"HRPM"}));
    Bytes p = *a.readPayload();
    ASSERT_EQ(type(p), 0x0106);
    const std::uint32_t id8 = word(p, 20);
    EXPECT_NE(id8, id7);
    // b's request under the ended SCE 7 gets no reply; expectNothingPending(b) below shows that
    // nothing was queued for it either.
    b.send(appSubscribe(7, {"HRPM"}));

    ASSERT_TRUE(s.server.setValue("HRPM", 99));
    p = *a.readPayload();
    ASSERT_EQ(type(p), 0x0008);
    EXPECT_EQ(word(p, 12), 8u);
    EXPECT_EQ(word(p, 24), id8);
    EXPECT_EQ(fword(p, 28), 99.0f);
    expectNothingPending(b);

    // Pause and resume reach the clients and the patient list.
    ASSERT_TRUE(s.server.pauseSce());
    expectSceFrames(a, {{0x0113, 8}});
    // Pausing sets the patient's speed to 0; resuming sets it back to 1.
    EXPECT_EQ(s.server.patient().speed, 0.0f);
    ASSERT_TRUE(s.server.resumeSce());
    expectSceFrames(a, {{0x0112, 8}});
    EXPECT_EQ(s.server.patient().speed, 1.0f);

    // The end notice ends SCE 8: no patient, subscriptions forgotten.
    EXPECT_FALSE(s.server.endSceByNotice(7)) << "not the active SCE";
    ASSERT_TRUE(s.server.endSceByNotice(8));
    expectSceFrames(a, {{0x0103, 8}});
    EXPECT_EQ(s.server.patient().count, 0u);
    ASSERT_TRUE(s.server.setValue("HRPM", 100));
    // With the SCE ended its subscriptions are gone, so this update goes nowhere.
    expectNothingPending(a);
    EXPECT_EQ(s.server.clientErrors().total, 0u);
}

TEST(SimServerEmulator, RefusedRequestsAreRecordedAsClientErrors) {
    // Lines is declared before the server, so it is destroyed after it and the sink never outlives
    // its target.
    Lines lines;
    SimServerEmulator server(smallOptions());  // simulator id 3
    server.setEventSink(lines.sink());
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;

    // SIM: a subscription under simulator id 1 is not answered; the information request
    // under the same id is, and its reply is the next frame.
    RawClient sim(server.simPort());
    sim.send(simSubscribe(0x00010000, {{"HW_PATSPEED", true}}));
    // Both frames go out before any read. The info reply being the next frame proves that the
    // refused subscription got no answer.
    sim.send(simInfoRequest(1));
    Bytes p = *sim.readPayload();
    EXPECT_EQ(type(p), 0x0106);

    // APP: a patient list request before the flow-control exchange is not answered;
    // the flow-control reply is the next frame.
    RawClient app(server.appPort());
    app.send(appFrame(1, 1, 0x0001, {}));
    // The patient list request comes before the flow-control exchange and is refused; only the
    // flow-control reply comes back.
    app.send(flowFrame({0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 3}));
    auto f = app.readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(word(*f, 8), 3u) << "flow control";
    expectNothingPending(app);

    const SimServerEmulator::ClientErrors errors = server.clientErrors();
    EXPECT_EQ(errors.total, 2u);
    const std::vector<std::string> expected = {
        "client error: SIM request 0x0001 for simulator id 1, not the server's 3; refused",
        "client error: APP request 0x0001 (service 1) before the flow-control exchange; refused"};
    // errors.last keeps the refusal texts in the order they happened, and each one also reaches
    // the event sink.
    EXPECT_EQ(errors.last, expected);
    const std::vector<std::string> events = lines.all();
    for (const std::string& line : expected)
        EXPECT_NE(std::find(events.begin(), events.end(), line), events.end()) << line;
}

// A silence count applies to the next connections of that protocol. Silenced connections are
// accepted and their frames recorded, but nothing is sent to them.
TEST(SimServerEmulator, SilencedConnectionsGetNothingThenServiceResumes) {
    Started s;
    s.server.silence(Protocol::App, 2);
    s.server.silence(Protocol::Sim, 1);
    RawClient mute1(s.server.appPort());
    // Each connection is waited for before the next is opened, so the two silenced APP slots go to
    // mute1 and mute2 and not to a later client.
    ASSERT_TRUE(s.server.waitForConnections(Protocol::App, 1, kWait));
    RawClient mute2(s.server.appPort());
    ASSERT_TRUE(s.server.waitForConnections(Protocol::App, 2, kWait));
    RawClient muteSim(s.server.simPort());
    ASSERT_TRUE(s.server.waitForConnections(Protocol::Sim, 1, kWait));
    // Frames are counted from here, so earlier traffic does not count toward the three expected
    // below.
    const std::size_t from = s.server.frameCount();
    for (RawClient* c : {&mute1, &mute2}) c->send(flowFrame({0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 3}));
    muteSim.send(simInfoRequest(3));
    // Their frames are recorded ...
    EXPECT_EQ(s.server.waitForFrameCount([&](const ReceivedFrame&) { return true; }, from + 3, kWait), from + 3);

    // ... the next connections are served, and get what every connection gets, after
    // anything that would have gone to the silenced ones.
    RawClient app(s.server.appPort()), sim(s.server.simPort());
    appHandshake(app);
    s.server.sendSceEvent(SceEvent::Generic, 7);
    expectSceFrames(app, {{0x0115, 7}});
    sim.send(simInfoRequest(3));
    ASSERT_TRUE(sim.readPayload());
    // 200 ms is enough here: the served connections have already been answered, so anything meant
    // for the silenced ones would have been sent by now.
    for (RawClient* c : {&mute1, &mute2, &muteSim}) EXPECT_FALSE(c->readFrame(200ms)) << "a silenced one was answered";

    // 0 clears a count not used up.
    s.server.silence(Protocol::App, 5);
    // 0 resets the remaining count, so the connection that follows is served normally.
    s.server.silence(Protocol::App, 0);
    RawClient again(s.server.appPort());
    appHandshake(again);
    EXPECT_EQ(s.server.clientErrors().total, 0u);
}

// A BlackHole takes connection attempts without accepting or refusing them, and refuses addresses
// that are not loopback.
TEST(SimServerEmulatorBlackHole, ConnectionAttemptsNeitherSucceedNorAreRefused) {
    std::uint16_t port = 0;
    {
        BlackHole hole;
        std::string error;
        // Port 0 lets the system choose a free port; port() reports the one chosen.
        ASSERT_TRUE(hole.open("127.0.0.1", 0, &error)) << error;
        port = hole.port();
        ASSERT_NE(port, 0);
        EXPECT_TRUE(attemptsHang({port}, 1s));
    }
    // The port is read again after the hole is destroyed, so the refusal shows the socket was
    // released.
    EXPECT_FALSE(RawClient(port).connected()) << "destroyed, the hole's port refuses again";

    // A documentation address, the wildcard address and a name that is not an address all fail
    // with the loopback error, and the hole stays closed.
    for (const char* address : {"192.0.2.1", "0.0.0.0", "not-an-address"}) {
        BlackHole hole;
        std::string error;
        EXPECT_FALSE(hole.open(address, 0, &error)) << address;
        EXPECT_NE(error.find("is not a loopback address"), std::string::npos) << error;
        EXPECT_FALSE(hole.isOpen());
    }
}

// Swallowing makes new connection attempts hang on both ports, while connections made earlier are
// still served.
TEST(SimServerEmulator, SwallowsConnectionAttemptsUntilAcceptingAgain) {
    Started s;
    const std::uint16_t simPort = s.server.simPort(), appPort = s.server.appPort();
    RawClient before(appPort);
    appHandshake(before);

    std::string error;
    ASSERT_TRUE(s.server.swallowConnections(&error)) << error;
    EXPECT_TRUE(s.server.swallowing());
    EXPECT_TRUE(attemptsHang({simPort, appPort}, 1s));
    expectNothingPending(before);  // a connection made before is still served

    // Refusing ends the swallowing; accepting again, after swallowing, serves again.
    ASSERT_TRUE(s.server.stopAccepting());
    EXPECT_FALSE(s.server.swallowing());
    EXPECT_FALSE(RawClient(appPort).connected());
    ASSERT_TRUE(s.server.swallowConnections(&error)) << error;
    ASSERT_TRUE(s.server.resumeAccepting());
    EXPECT_FALSE(s.server.swallowing());
    RawClient after(appPort);
    ASSERT_TRUE(after.connected());
    appHandshake(after);
    RawClient sim(simPort);
    sim.send(simInfoRequest(3));
    ASSERT_TRUE(sim.readPayload());
}

// The address is checked at start, and start fails with a loopback error instead of binding.
TEST(SimServerEmulator, RefusesNonLoopbackAddress) {
    auto o = smallOptions();
    o.address = "192.0.2.1";
    SimServerEmulator server(o);
    std::string error;
    EXPECT_FALSE(server.start(&error));
    EXPECT_NE(error.find("not a loopback address"), std::string::npos) << error;
}

// Blank lines and comments are skipped, so 8 input lines give 6 steps. The steps come out ordered
// by time, and equal times keep file order: HRPM at 5.0 comes before BODY_TEMP at 5, and both come
// before HW_PATSPEED at 10.
TEST(SimServerEmulatorScenario, ParsesStepsAndRejectsBadLines) {
    const auto params = standardPatientParameters();
    std::istringstream good(
        "# a comment\n"
        "\n"
        "at 10 set HW_PATSPEED 0\n"
        "at 5.0 set HRPM 80   # trailing comment\n"
        "at 5 set BODY_TEMP 38.5\n"
        "at 12 drop-connections\n"
        "at 13 sce-end 1\n"
        "at 14 calibrate 3 250\n");
    std::vector<ScenarioStep> steps;
    std::string error;
    ASSERT_TRUE(parseScenario(good, params, steps, error)) << error;
    ASSERT_EQ(steps.size(), 6u);
    EXPECT_EQ(steps[0].id, "HRPM");  // time order, file order among equal times
    EXPECT_EQ(steps[1].id, "BODY_TEMP");
    EXPECT_EQ(steps[1].value, 38.5);
    EXPECT_EQ(steps[2].id, "HW_PATSPEED");
    EXPECT_EQ(steps[3].action, ScenarioStep::Action::DropConnections);
    EXPECT_EQ(steps[4].action, ScenarioStep::Action::SceEnd);
    EXPECT_EQ(steps[5].action, ScenarioStep::Action::Calibrate);
    EXPECT_EQ(steps[5].value, 3);
    // A calibrate step keeps its action number in value and its second number in argument.
    EXPECT_EQ(steps[5].argument, 250);

    struct Bad {
        const char* text;
        const char* error;
    } bad[] = {
        {"at 1 set HRPM 80.5\n", "line 1: '80.5' is not a valid integer for HRPM"},
        {"\nat 1 set NOPE 1\n", "line 2: unknown parameter 'NOPE'"},
        {"at -1 drop-connections\n", "line 1: '-1' is not a time in seconds"},
        {"at 1x set HRPM 1\n", "line 1: '1x' is not a time in seconds"},
        {"at 1 set HRPM\n", "line 1: expected 'set ID VALUE'"},
        {"at 1 explode\n", "line 1: unknown action 'explode'"},
        {"set HRPM 1\n", "line 1: expected 'at SECONDS ACTION ...'"},
        {"at 1 drop-connections now\n", "line 1: 'drop-connections' takes no arguments"},
        {"at 1 sce-start -2\n", "line 1: expected 'sce-start SCE_ID'"},
        {"at 1 calibrate 3\n", "line 1: expected 'calibrate ACTION ARGUMENT'"},
        {"at 1 calibrate 3 2.5\n", "line 1: '2.5' is not a valid integer for HW_PATMON_CALIB_ARG1"},
        // Steps of the server's life and of its SCEs.
        {"at 1 restart now\n", "line 1: 'restart' takes no arguments"},
        {"at 1 sce-pause 2\n", "line 1: 'sce-pause' takes no arguments"},
        {"at 1 swallow-connections 55580\n", "line 1: 'swallow-connections' takes no arguments"},
        {"at 1 sce-start 0\n", "line 1: expected 'sce-start SCE_ID'"},
        {"at 1 sce-switch\n", "line 1: expected 'sce-switch SCE_ID'"},
        {"at 1 sce-end-notice 1.5\n", "line 1: expected 'sce-end-notice SCE_ID'"},
        {"at 1 sce-end-notice 4294967296\n", "line 1: expected 'sce-end-notice SCE_ID'"},
        {"at 1 silence app\n", "line 1: expected 'silence sim|app CONNECTIONS'"},
        {"at 1 silence tcp 2\n", "line 1: expected 'silence sim|app CONNECTIONS'"},
        {"at 1 silence sim -1\n", "line 1: expected 'silence sim|app CONNECTIONS'"},
        {"at 1 silence app 2.5\n", "line 1: expected 'silence sim|app CONNECTIONS'"},
        {"at 1 silence APP 2\n", "line 1: expected 'silence sim|app CONNECTIONS'"},
    };
    for (const Bad& b : bad) {
        std::istringstream in(b.text);
        EXPECT_FALSE(parseScenario(in, params, steps, error)) << b.text;
        EXPECT_EQ(error, b.error);
    }
}

// A step that names no protocol reports Sim. The largest SCE id accepted is 4294967295; 4294967296
// is refused in the table above.
TEST(SimServerEmulatorScenario, ParsesServerLifeSteps) {
    const auto params = standardPatientParameters();
    using A = ScenarioStep::Action;
    struct Good {
        const char* line;
        A action;
        double value;
        Protocol protocol;
    } good[] = {
        {"at 1 restart", A::Restart, 0, Protocol::Sim},
        {"at 1 sce-start 2", A::SceStart, 2, Protocol::Sim},
        {"at 1 sce-pause", A::ScePause, 0, Protocol::Sim},
        {"at 1 sce-resume", A::SceResume, 0, Protocol::Sim},
        {"at 1 sce-end 2", A::SceEnd, 2, Protocol::Sim},
        {"at 1 sce-end-notice 4294967295", A::SceEndNotice, 4294967295.0, Protocol::Sim},
        {"at 1 sce-switch 3", A::SceSwitch, 3, Protocol::Sim},
        {"at 1 silence app 3", A::Silence, 3, Protocol::App},
        {"at 1 silence sim 0", A::Silence, 0, Protocol::Sim},
        {"at 1 swallow-connections", A::SwallowConnections, 0, Protocol::Sim},
        {"at 1 accept-connections", A::AcceptConnections, 0, Protocol::Sim},
    };
    for (const Good& g : good) {
        std::istringstream in(g.line);
        std::vector<ScenarioStep> steps;
        std::string error;
        ASSERT_TRUE(parseScenario(in, params, steps, error)) << g.line << ": " << error;
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_EQ(steps[0].action, g.action) << g.line;
        EXPECT_EQ(steps[0].value, g.value) << g.line;
        EXPECT_EQ(steps[0].protocol, g.protocol) << g.line;
    }
}

// The cases run in order on one server, and each holds only after the ones before it. For example,
// "sce-end 7" leaves SCE 8 because 7 is not active.
TEST(SimServerEmulatorScenario, StepsDriveTheServer) {
    Started s;  // SCE 7
    const std::uint32_t simId = *s.server.serverId("HW_PATSPEED");
    // Gives 0 when there is no patient, so an ended SCE reads as 0.
    const auto sce = [&] { return s.server.patient().count ? s.server.patient().sceId : 0u; };
    // A connection is accepted, then closed and gone, so that none is left to count
    // against the silence below.
    const auto accepted = [&](Protocol p) {
        // The client is scoped so that it closes before waiting for a count of 0. No open
        // connection is left to use up the silence count set later.
        bool seen;
        {
            RawClient c(p == Protocol::Sim ? s.server.simPort() : s.server.appPort());
            seen = c.connected() && s.server.waitForConnections(p, 1, kWait);
        }
        return seen && s.server.waitForConnections(p, 0, kWait);
    };
    struct Case {
        const char* line;
        std::function<bool()> holds;
    } cases[] = {
        {"sce-switch 8", [&] { return sce() == 8; }},
        {"sce-pause", [&] { return sce() == 8 && s.server.patient().speed == 0.0f; }},
        {"sce-resume", [&] { return sce() == 8 && s.server.patient().speed == 1.0f; }},
        {"sce-end 7", [&] { return sce() == 8; }},  // not the active SCE
        {"sce-end-notice 8", [&] { return sce() == 0; }},
        {"sce-start 9", [&] { return sce() == 9; }},
        {"sce-end 9", [&] { return sce() == 0; }},
        {"sce-start 10", [&] { return sce() == 10; }},
        {"restart", [&] { return sce() == 0 && *s.server.serverId("HW_PATSPEED") != simId; }},
        {"swallow-connections", [&] { return s.server.swallowing(); }},
        {"accept-connections", [&] { return !s.server.swallowing() && accepted(Protocol::App); }},
        {"refuse-connections", [&] { return !RawClient(s.server.appPort()).connected(); }},
        {"accept-connections", [&] { return accepted(Protocol::Sim); }},
    };
    // Only sce-start, sce-end and similar lines are parsed here, with no set steps, so the small
    // parameter list is enough.
    const auto params = smallOptions().parameters;
    for (const Case& k : cases) {
        std::istringstream in(std::string("at 0 ") + k.line);
        std::vector<ScenarioStep> steps;
        std::string error;
        ASSERT_TRUE(parseScenario(in, params, steps, error)) << k.line << ": " << error;
        // applyStep runs one parsed step on the server, as the end-to-end test does for each
        // lab-day step.
        applyStep(steps.at(0), s.server);
        EXPECT_TRUE(k.holds()) << k.line;
    }

    // silence: the next SIM connection is not answered, the APP ones are.
    std::istringstream in("at 0 silence sim 1");
    std::vector<ScenarioStep> steps;
    std::string error;
    ASSERT_TRUE(parseScenario(in, params, steps, error)) << error;
    applyStep(steps.at(0), s.server);
    // The server must have counted this connection before the next one opens, so that the single
    // silenced SIM slot goes to it.
    RawClient mute(s.server.simPort());
    ASSERT_TRUE(s.server.waitForConnections(Protocol::Sim, 1, kWait));
    mute.send(simInfoRequest(3));
    RawClient app(s.server.appPort());
    appHandshake(app);
    RawClient sim(s.server.simPort());
    sim.send(simInfoRequest(3));
    ASSERT_TRUE(sim.readPayload());
    EXPECT_FALSE(mute.readFrame(200ms));
}

// Reads a shipped scenario.
std::vector<ScenarioStep> shippedScenario(const std::string& name) {
    // The failures are reported with EXPECT, so a missing or bad file returns what was parsed and
    // the callers check for an empty result.
    std::ifstream in(std::string(HALVEX_SOURCE_SCENARIOS) + "/" + name);
    std::vector<ScenarioStep> steps;
    std::string error;
    EXPECT_TRUE(in) << name;
    EXPECT_TRUE(parseScenario(in, standardPatientParameters(), steps, error)) << name << ": " << error;
    return steps;
}

// Only files ending in .scenario are counted. Each must parse to at least one step, and at least 5
// must exist.
TEST(SimServerEmulatorScenario, EveryShippedScenarioParses) {
    std::size_t found = 0;
    for (const auto& entry : std::filesystem::directory_iterator(HALVEX_SOURCE_SCENARIOS)) {
        if (entry.path().extension() != ".scenario") continue;
        EXPECT_FALSE(shippedScenario(entry.path().filename().string()).empty()) << entry.path();
        ++found;
    }
    EXPECT_GE(found, 5u);
}

// The lab day is what an end-to-end run checks the bridge against: after every server
// event, 1 to 2 s later, a heart rate never seen before, so that the unit's value shows
// whether the bridge followed the event.
TEST(SimServerEmulatorScenario, LabDayFollowsEveryEventWithANewHeartRate) {
    // The lab day's checks: each heart rate set after time 0 is new, the speed is 0 only while
    // paused, and every server event is followed 1 to 2 s later by a heart rate.
    const std::vector<ScenarioStep> steps = shippedScenario("lab-day.scenario");
    ASSERT_FALSE(steps.empty());
    const std::vector<Parameter> params = standardPatientParameters();
    const auto param = [&](const std::string& id) {
        // Dereferences the find result without a check. parseScenario has already refused unknown
        // ids, so every set step's id is in the list.
        return *std::find_if(params.begin(), params.end(), [&](const Parameter& p) { return p.id == id; });
    };
    using A = ScenarioStep::Action;
    const std::set<A> withSce = {A::SceStart, A::SceEnd, A::SceEndNotice, A::SceSwitch};
    const std::set<A> withoutSce = {A::Restart, A::ScePause, A::SceResume};
    const auto setWithin = [&](double from, double to, const std::function<bool(const ScenarioStep&)>& which) {
        return std::any_of(steps.begin(), steps.end(), [&](const ScenarioStep& f) {
            return f.action == A::Set && f.at >= from && f.at <= to && which(f);
        });
    };

    std::vector<std::pair<A, double>> events;  // with their SCE ids (0 where none)
    // Seeded with HRPM's start value, so no step may set the heart rate the unit shows before any
    // step.
    std::set<double> heartRates = {param("HRPM").value};
    bool paused = false;
    for (const ScenarioStep& e : steps) {
        if (e.action == A::Set && e.id == "HRPM" && e.at > 0) {
            EXPECT_TRUE(heartRates.insert(e.value).second) << "HRPM " << e.value << " at " << e.at << " again";
        }
        if (e.action == A::Set && e.id == "HW_PATSPEED") {
            EXPECT_EQ(e.value, paused ? 0 : 1) << "speed at " << e.at;
        }
        if (e.action == A::ScePause) paused = true;
        if (e.action == A::SceResume) paused = false;
        if (!withSce.count(e.action) && !withoutSce.count(e.action)) continue;
        // Events with an SCE record their value as that id; the others record 0, matching the
        // expected list below.
        events.emplace_back(e.action, withSce.count(e.action) ? e.value : 0);
        EXPECT_TRUE(setWithin(e.at + 1, e.at + 2, [](const ScenarioStep& f) { return f.id == "HRPM"; }))
            << "no heart rate 1-2 s after the event at " << e.at;
        if (e.action == A::Restart) {
            // After a restart, a SIM parameter must be set within 0 to 2 s.
            EXPECT_TRUE(setWithin(e.at, e.at + 2, [&](const ScenarioStep& f) {
                return param(f.id).protocol == Protocol::Sim;
            })) << "no SIM value after the restart";
        }
    }
    const std::vector<std::pair<A, double>> expected = {
        {A::Restart, 0},  {A::SceStart, 2},  {A::ScePause, 0}, {A::SceResume, 0}, {A::SceEndNotice, 2},
        {A::SceStart, 3}, {A::SceSwitch, 4}, {A::SceEnd, 4},   {A::SceStart, 5}};
    EXPECT_EQ(events, expected);
    EXPECT_FALSE(paused);
    // The last step falls between 60 and 90 s.
    EXPECT_GE(steps.back().at, 60);
    EXPECT_LE(steps.back().at, 90);
}

// --- the program --------------------------------------------------------------------

namespace {

// Runs the emulator program with the given arguments placed after the program path.
halvex::test::ChildProcess runProgram(std::vector<std::string> args) {
    args.insert(args.begin(), SIM_SERVER_EMULATOR_PROGRAM);
    return halvex::test::ChildProcess(std::move(args));
}

}  // namespace

// The program refuses a non-loopback address, exits with status 1, and names the address on
// stderr.
TEST(SimServerEmulatorProgram, RefusesNonLoopbackAddress) {
    auto c = runProgram({"--address", "192.0.2.1", "--sim-port", "0", "--app-port", "0"});
    EXPECT_EQ(c.wait(kWait), 1);
    EXPECT_NE(c.err().find("192.0.2.1 is not a loopback address"), std::string::npos) << c.err();
}

TEST(SimServerEmulatorProgram, StreamsWaveformBatchesAndStopsOnSigterm) {
    auto c = runProgram({"--address", "127.0.0.1", "--sim-port", "0", "--app-port", "0", "--set", "HRPM=90"});
    const std::string prefix = "and APP on 127.0.0.1:";
    const auto line = c.lineContaining(prefix, kWait);
    ASSERT_TRUE(line) << c.out() << c.err();
    // stoi reads the digits after the prefix and stops at the first character that is not a digit.
    const auto port = static_cast<std::uint16_t>(std::stoi(line->substr(line->find(prefix) + prefix.size())));

    RawClient app(port);
    ASSERT_TRUE(app.connected());
    appHandshake(app);
    app.send(appFrame(1, 1, 0x0001, {}));
    Bytes p = *app.readPayload();
    ASSERT_EQ(type(p), 0x0002);
    // Word 16 of the patient list is the SCE id, used to subscribe under the SCE that is running.
    const std::uint32_t sce = word(p, 16);
    app.send(appSubscribe(sce, {"ARTLINE", "PLETH", "HRPM"}));
    p = *app.readPayload();
    ASSERT_EQ(type(p), 0x0106);
    ASSERT_EQ(word(p, 16), 3u);
    // Entries are 48 bytes apart in the order requested: ARTLINE at 20, HRPM at 20 + 2 * 48 = 116,
    // its float value 12 bytes further.
    const std::uint32_t art = word(p, 20), hr = word(p, 20 + 2 * 48);
    EXPECT_EQ(fword(p, 20 + 2 * 48 + 12), 90.0f);  // --set start value

    // Batches carry 5 samples of each subscribed waveform, plausible values.
    for (int batch = 0; batch < 3; ++batch) {
        p = *app.readPayload();
        ASSERT_EQ(type(p), 0x0008);
        // Each batch has 10 entries of 8 bytes from offset 24 (id, then float), 5 samples for each
        // waveform. HRPM is never among them.
        ASSERT_EQ(word(p, 20), 10u);
        int arterial = 0;
        for (std::size_t i = 0; i < 10; ++i) {
            const std::uint32_t id = word(p, 24 + 8 * i);
            const float v = fword(p, 28 + 8 * i);
            EXPECT_NE(id, hr);
            if (id == art) {
                ++arterial;
                EXPECT_GE(v, 79.0f);
                EXPECT_LE(v, 121.0f);
            } else {
                EXPECT_GE(v, 0.0f);
                EXPECT_LE(v, 100.0f);
            }
        }
        EXPECT_EQ(arterial, 5);
    }
    // The program logs the subscription, then exits with status 0 on SIGTERM and prints a stop
    // line.
    EXPECT_TRUE(c.waitForLine("APP client subscribed 3 ids", kWait)) << c.out();
    c.kill(SIGTERM);
    EXPECT_EQ(c.wait(kWait), 0) << c.err();
    EXPECT_TRUE(c.waitForLine("Stopped", kWait)) << c.out();
}

TEST(SimServerEmulatorProgram, SwallowLetsConnectionAttemptsHangUntilStopped) {
    auto c = runProgram({"--address", "127.0.0.1", "--sim-port", "0", "--app-port", "0", "--swallow"});
    const auto line = c.lineContaining("are swallowed", kWait);
    ASSERT_TRUE(line) << c.out() << c.err();
    const std::string prefix = "connection attempts to ports ";
    std::istringstream ports(line->substr(line->find(prefix) + prefix.size()));
    int simPort = 0, appPort = 0;
    std::string between;
    // The line names the two ports with a word between them; `between` takes that word so the
    // stream reaches the second port.
    ports >> simPort >> between >> appPort;
    ASSERT_GT(simPort, 0) << *line;
    ASSERT_GT(appPort, 0) << *line;
    EXPECT_TRUE(attemptsHang({static_cast<std::uint16_t>(simPort), static_cast<std::uint16_t>(appPort)}, 1s));
    c.kill(SIGTERM);
    EXPECT_EQ(c.wait(kWait), 0) << c.err();
}
