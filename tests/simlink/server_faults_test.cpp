// What the engines do when the server restarts, ends or switches its SCE, or accepts
// a connection and never answers. Over a scripted link: the test hands each server
// message to the engine itself, so every step is the test's to choose.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "simlink/app_protocol.h"
#include "simlink/simulator_protocol.h"
#include "test_support.h"
#include "tests/support/wait.h"

using namespace com_krel;
using namespace simlink_test;
using halvex::test::eventually;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kIds{"HRPM", "NIBP_SYS", "RESP_RATE"};

std::vector<ParameterRequest> requests() {
    std::vector<ParameterRequest> r;
    for (const std::string& id : kIds) r.push_back({id, TypeInteger, 0});
    return r;
}

RawMessage flowControlReply() {
    RawMessage m(KindFlowControl);
    m.bytes() = words({1, 0, 0, 0, 0});
    return m;
}

RawMessage patientList(std::uint32_t count, std::uint32_t sce) {
    Bytes b = words({count, sce, 1, 5});
    putF32(b, 1.0f);
    return payload(1, 1, 0x0002, b);
}

RawMessage sceEvent(std::uint16_t type, std::uint32_t sce) { return payload(1, 3, type, words({sce, 1})); }

// 0x0106 for an SCE: the ids bound to server ids from firstServerId on.
RawMessage appInputReply(std::uint32_t sce, std::uint32_t firstServerId) {
    Bytes body = words({sce, static_cast<std::uint32_t>(kIds.size())});
    for (std::size_t i = 0; i < kIds.size(); ++i) {
        Bytes entry = words({firstServerId + static_cast<std::uint32_t>(i), 0, 0, 0});
        putId(entry, kIds[i]);
        body = cat({body, entry});
    }
    return payload(1, 2, 0x0106, body);
}

// An APP engine through its handshake with SCE 7 active and its inputs bound.
struct AppWithSce7 : Linked<AppProtocol> {
    AppWithSce7() : Linked<AppProtocol>(AutoReconnect | Quiet) {
        e->setReconnectPause(1ms);
        EXPECT_EQ(e->subscribeInputs(requests()), ResultOk);
        EXPECT_EQ(e->connect(loopback(), 1, nullptr), ResultOk);
        handshake(patientList(1, 7));
        EXPECT_EQ(subscriptions().size(), 1u);
        e->handleMessage(appInputReply(7, 100));
        EXPECT_EQ(e->pendingInputs(), 0);
    }
    ~AppWithSce7() { e->disconnect(); }
    void handshake(const RawMessage& list) {
        EXPECT_TRUE(eventually([&] { return e->getState() == Connected; }));
        e->handleMessage(flowControlReply());
        e->handleMessage(list);
        EXPECT_EQ(e->getState(), Ready);
    }
    std::vector<Bytes> subscriptions() { return link->framesOfType(0x0006); }
};

// Server ids belong to one connection and one SCE: whichever way the SCE they were
// given under goes away, the next SCE to become active gets every subscription once;
// a resume of the same SCE gets none.
TEST(AppSceBinding, TheNextActiveSceGetsEverySubscriptionOnce) {
    struct Case {
        const char* name;
        std::function<void(AppWithSce7&)> events;
        std::size_t subscriptionsSent;
        std::uint32_t sce;
    } cases[] = {
        {"server restarted without a patient, then SCE 8 started",
         [](AppWithSce7& f) {
             f.link->drop = true;
             ASSERT_TRUE(eventually([&] { return f.link->opened().size() == 2; }));
             f.handshake(patientList(0, 0));
             f.e->handleMessage(sceEvent(0x0112, 8));
         },
         1, 8},
        {"end notice for SCE 7, then SCE 9 started",
         [](AppWithSce7& f) {
             f.e->handleMessage(payload(1, 2, 0x0103, words({7, 0})));
             f.e->handleMessage(sceEvent(0x0112, 9));
         },
         1, 9},
        {"detail notice ends SCE 7, then SCE 9 started",
         [](AppWithSce7& f) {
             f.e->handleMessage(payload(1, 2, 0x0150, words({1, 0, 7, 0})));
             f.e->handleMessage(sceEvent(0x0112, 9));
         },
         1, 9},
        {"SCE 7 ended by its event, then SCE 9 started",
         [](AppWithSce7& f) {
             f.e->handleMessage(sceEvent(0x0114, 7));
             f.e->handleMessage(sceEvent(0x0112, 9));
         },
         1, 9},
        {"SCE 9 announced, then started",
         [](AppWithSce7& f) {
             f.e->handleMessage(payload(1, 2, 0x0102, words({0, 1, 9})));
             f.e->handleMessage(sceEvent(0x0112, 9));
         },
         1, 9},
        {"SCE 9 started without SCE 7 ending", [](AppWithSce7& f) { f.e->handleMessage(sceEvent(0x0112, 9)); }, 1, 9},
        {"SCE 7 paused and resumed",
         [](AppWithSce7& f) {
             f.e->handleMessage(sceEvent(0x0113, 7));
             f.e->handleMessage(sceEvent(0x0112, 7));
         },
         0, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppWithSce7 f;
        c.events(f);
        const std::vector<Bytes> subs = f.subscriptions();
        ASSERT_EQ(subs.size(), 1 + c.subscriptionsSent);
        if (c.subscriptionsSent == 0) continue;
        EXPECT_EQ(wordAt(subs.back(), 32 + 12), c.sce);  // the SCE word after frame and payload headers
        EXPECT_EQ(f.e->pendingInputs(), 3);
        // An update of the old SCE's ids delivers nothing; the new SCE's reply binds anew.
        const std::size_t seen = f.updatesSeen();
        f.e->handleMessage(payload(1, 2, 0x0008, cat({words({c.sce, 0, 1, 100}), words({0x42A00000})})));
        EXPECT_EQ(f.updatesSeen(), seen);
        f.e->handleMessage(appInputReply(c.sce, 200));
        EXPECT_EQ(f.e->pendingInputs(), 0);
    }
}

// A server that accepts but does not answer the handshake is dropped once
// LinkLimits::handshake has passed, with one line naming what did not come, and tried
// again; a handshake that ends in time, or a SIM link with nothing to subscribe, stays.
TEST(HandshakeLimit, ASilentServerIsDroppedAndTriedAgain) {
    constexpr auto kLimit = 200ms;
    struct Case {
        const char* name;
        bool app;
        bool subscribe;
        std::function<void(CSClientProtocol&)> answers;  // what the server says in time
        std::string line;                                // empty: the link stays
    } cases[] = {
        {"SIM, subscription unanswered", false, true, [](CSClientProtocol&) {},
         "SIM protocol: no reply to the input subscription within 200 ms. Dropping the connection and trying again."},
        {"SIM, subscription answered", false, true,
         [](CSClientProtocol& e) { e.handleMessage(payload(4, 2, 0x0101, words({0, 0}))); }, ""},
        {"SIM, nothing subscribed", false, false, [](CSClientProtocol&) {}, ""},
        {"APP, flow control unanswered", true, true, [](CSClientProtocol&) {},
         "APP protocol: no answer to the flow-control request within 200 ms. Dropping the connection and trying "
         "again."},
        {"APP, no patient list", true, true, [](CSClientProtocol& e) { e.handleMessage(flowControlReply()); },
         "APP protocol: no patient list within 200 ms. Dropping the connection and trying again."},
        {"APP, whole handshake", true, true,
         [](CSClientProtocol& e) {
             e.handleMessage(flowControlReply());
             e.handleMessage(patientList(0, 0));
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = std::make_unique<ScriptedLink>();
        ScriptedLink* l = link.get();
        std::unique_ptr<CSClientProtocol> e;
        if (c.app) {
            e = std::make_unique<AppProtocol>(AutoReconnect, std::move(link));
        } else {
            e = std::make_unique<SimulatorProtocol>(1, AutoReconnect, std::move(link));
        }
        Lines lines;
        e->setLogSink(lines.sink());
        e->setReconnectPause(1ms);
        e->setLimits({kConnectTimeout, kLimit});
        if (c.subscribe) {
            ASSERT_EQ(e->subscribeInputs(requests()), ResultOk);
        }
        ASSERT_EQ(e->connect(loopback(), 1, nullptr), ResultOk);
        ASSERT_TRUE(eventually([&] { return e->getState() == (c.app ? Connected : Ready); }));
        c.answers(*e);
        if (c.line.empty()) {
            // Nothing may happen: wait three limits, then look.
            std::this_thread::sleep_for(3 * kLimit);
            EXPECT_EQ(l->opened().size(), 1u);
            EXPECT_EQ(lines.all(true), std::vector<std::string>{});
        } else {
            ASSERT_TRUE(eventually([&] { return l->opened().size() == 2; }));
            EXPECT_EQ(lines.count(c.line, true), 1u);
        }
        e->disconnect();
    }
}

// Output bindings belong to the connection too: after a reconnect every output is
// pending until the new connection's reply binds it.
TEST(Reconnect, OutputBindingsAreForgottenWithTheConnection) {
    Linked<SimulatorProtocol> f(1, AutoReconnect | Quiet);
    f.e->setReconnectPause(1ms);
    OutputRecord out;
    out.id = "OUT";
    out.type = TypeFloat;
    ASSERT_EQ(f.e->subscribeOutputs({out}), ResultOk);
    ASSERT_EQ(f.e->connect(loopback(), 1, nullptr), ResultOk);
    ASSERT_TRUE(eventually([&] { return f.link->framesOfType(0x0002).size() == 1; }));
    Bytes entry = words({500, 0, 0, 0});
    putId(entry, "OUT");
    f.e->handleMessage(payload(4, 2, 0x0102, cat({words({0, 1}), entry})));
    ASSERT_EQ(f.e->pendingOutputs(), 0);
    f.link->drop = true;
    ASSERT_TRUE(eventually([&] { return f.link->framesOfType(0x0002).size() == 2; }));
    EXPECT_EQ(f.e->pendingOutputs(), 1);
    f.e->disconnect();
}

}  // namespace
