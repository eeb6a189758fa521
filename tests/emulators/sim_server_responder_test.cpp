// The simulator server's responder, fed request payloads directly (no sockets): its
// answers and updates are compared with frames written by hand from the protocol
// tables.

#include "emulators/sim_server/responder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace halvex::emulators::sim_server;

namespace {

// Appends v as four bytes, most significant first, so 0x00070000 becomes 00 07 00 00; every word
// in these frames is big-endian.
void be32(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
// Writes the id followed by zero bytes to fill a fixed 32-byte field; "HRPM" takes 4 bytes and 28
// zeros.
void id32(Bytes& b, const std::string& id) {
    b.insert(b.end(), id.begin(), id.end());
    b.insert(b.end(), 32 - id.size(), 0);
}
// Application payload: family, service, 7F FF, length, 00 7F, type, then the body.
Bytes appPayload(std::uint8_t family, std::uint8_t service, std::uint16_t type, const Bytes& body) {
    // The payload header is 12 bytes: family, service and 7F FF (4), the length word (4), then 00
    // 7F and the two type bytes (4).
    Bytes p{family, service, 0x7F, 0xFF};
    // The length counts the whole payload including its own 12-byte header, so an empty body gives
    // 12 and a 44-byte body gives 56.
    be32(p, static_cast<std::uint32_t>(12 + body.size()));
    // The 16-bit type is split high byte first, so 0x0106 is written as 01 06.
    p.insert(p.end(), {0x00, 0x7F, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type)});
    p.insert(p.end(), body.begin(), body.end());
    return p;
}
// The whole frame: length, 32, class 0, argument 0, routing FF x 16, then the payload.
Bytes appFrame(const Bytes& payload) {
    Bytes f;
    // The frame length counts all 32 header bytes (four words plus 16 routing bytes) as well as
    // the payload, so a 12-byte payload gives 44; the payload therefore always starts at offset
    // 32.
    be32(f, static_cast<std::uint32_t>(32 + payload.size()));
    be32(f, 32);
    be32(f, 0);
    be32(f, 0);
    f.insert(f.end(), 16, 0xFF);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Concatenates the words big-endian, four bytes each, so words({10, 0}) is 8 bytes long.
Bytes words(std::initializer_list<std::uint32_t> ws) {
    Bytes b;
    for (std::uint32_t w : ws) be32(b, w);
    return b;
}
// Reads the big-endian word starting at byte offset at; vector::at throws std::out_of_range when
// the frame is too short, so a short frame fails the test instead of reading past the end.
std::uint32_t word(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b.at(at)} << 24) | (std::uint32_t{b.at(at + 1)} << 16) | (std::uint32_t{b.at(at + 2)} << 8) |
           b.at(at + 3);
}

// An APP input subscription for one id under an SCE.
Bytes appSubscribe(std::uint32_t sce, const std::string& id) {
    // This is the body that the subscribe lambda in AppSubscriptionsFollowTheActiveSce builds:
    // SCE, 1, client reference 17, 0, then the 32-byte id, sent as family 1, service 2, type
    // 0x0006.
    Bytes body = words({sce, 1, 17, 0});
    id32(body, id);
    return appPayload(1, 2, 0x0006, body);
}

// The client's flow-control request, which opens an APP connection.
Bytes flowRequest() {
    Bytes p;
    // The word order matters: RefusesWhatARealServerRefusesAndRecordsIt sends 3 followed by four
    // FFFFFFFF words, and that message opens nothing.
    for (std::uint32_t w : {0u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 3u}) be32(p, w);
    return p;
}

// HW_PATSPEED is offered on SIM with value 3 and HRPM on APP with value 72. Simulator id 7 means
// SIM requests must carry 0x00070000 in their first word, and sceId 9 makes SCE 9 the active one
// from the start.
Responder::Settings settings() {
    Responder::Settings s;
    s.parameters = {{"HW_PATSPEED", Protocol::Sim, false, 3}, {"HRPM", Protocol::App, false, 72}};
    s.simulatorId = 7;
    s.versionText = "test server";
    s.patient.sceId = 9;
    return s;
}

TEST(SimServerEmulatorResponder, SimSubscriptionIsAnsweredAndThenUpdated) {
    Responder responder(settings());
    Responder::Client client(Protocol::Sim);

    // Subscribe HW_PATSPEED (client reference 42, word 5 at +8) and an id not offered,
    // under the server's simulator id.
    Bytes body;
    // Simulator id 7 goes in the high half of the first word, 7 << 16.
    be32(body, 0x00070000);
    // Two entries follow, each laid out as client reference 42, 0, word 5, then the id.
    be32(body, 2);
    for (const char* id : {"HW_PATSPEED", "NOPE"}) {
        be32(body, 42);
        be32(body, 0);
        be32(body, 5);
        id32(body, id);
    }
    // Family 4, service 2, type 0x0001 is the SIM subscription. The answer keeps the family and
    // service and adds 0x0100 to the type, giving 0x0101.
    const Responder::Answer answer = responder.answer(client, KindApplication, appPayload(4, 2, 0x0001, body));

    Bytes reply;
    be32(reply, 0x00070000);  // simulator id << 16
    be32(reply, 1);           // one entry
    // 101 is the server id that this responder assigns to HW_PATSPEED; HRPM gets 102, as the
    // setValues result below shows.
    be32(reply, 101);         // server id
    be32(reply, 42);
    be32(reply, 5);
    be32(reply, 1);           // integer
    be32(reply, 3);           // value
    id32(reply, "HW_PATSPEED");
    ASSERT_EQ(answer.frames.size(), 1u);
    EXPECT_EQ(answer.frames[0], appFrame(appPayload(4, 2, 0x0101, reply)));
    EXPECT_EQ(answer.event, "SIM client subscribed 1 ids (1 not offered)");

    // setValues applies the whole batch and returns the changed values split by protocol, each as
    // a (server id, value) pair, so a caller knows which clients can be told.
    const auto changes = responder.setValues({{"HW_PATSPEED", 4}, {"HRPM", 80}});
    ASSERT_TRUE(changes);
    EXPECT_EQ(changes->sim, (Responder::Entries{{101, 4}}));
    EXPECT_EQ(changes->app, (Responder::Entries{{102, 80}}));
    Bytes update;
    be32(update, 0x00070000);
    be32(update, 0);
    be32(update, 1);  // count
    be32(update, 101);
    be32(update, 1);
    be32(update, 4);
    // The SIM update has type 0x0003. After the simulator word comes a 0 and the entry count, then
    // for each entry its server id, type 1 (integer) and value.
    EXPECT_EQ(responder.update(client, changes->sim), appFrame(appPayload(4, 2, 0x0003, update)));
    // update gives no frame when the client holds none of the ids; this SIM client never
    // subscribed HRPM.
    EXPECT_FALSE(responder.update(client, changes->app)) << "not subscribed";

    // One bad value refuses the whole batch, so the valid 5 earlier in the same batch is not
    // applied either.
    EXPECT_FALSE(responder.setValues({{"HW_PATSPEED", 5}, {"HW_PATSPEED", 0.5}})) << "an integer takes whole numbers";
    EXPECT_EQ(responder.parameter("HW_PATSPEED")->value, 4) << "a refused batch changes nothing";
}

TEST(SimServerEmulatorResponder, AppSubscriptionsFollowTheActiveSce) {
    Responder responder(settings());
    Responder::Client client(Protocol::App);
    // An APP client must complete the flow-control exchange before any subscription is taken, and
    // the exchange is answered with one frame.
    ASSERT_EQ(responder.answer(client, KindFlowControl, flowRequest()).frames.size(), 1u);
    const auto subscribe = [&](std::uint32_t sce) {
        Bytes body;
        be32(body, sce);
        be32(body, 1);
        be32(body, 17);  // client reference
        be32(body, 0);
        id32(body, "HRPM");
        return responder.answer(client, KindApplication, appPayload(1, 2, 0x0006, body));
    };

    // SCE 8 is not the active SCE (9), so the subscription is ignored. No frame is sent, and the
    // following clientErrors check shows that this is not counted as a client error.
    const Responder::Answer refused = subscribe(8);
    EXPECT_TRUE(refused.frames.empty());
    EXPECT_EQ(refused.event, "APP client subscribed for SCE 8, which is not active; ignored");

    const Responder::Answer answer = subscribe(9);
    Bytes reply;
    be32(reply, 9);
    be32(reply, 1);
    be32(reply, 102);
    be32(reply, 17);
    be32(reply, 0);
    be32(reply, 0x42900000);  // 72.0f
    id32(reply, "HRPM");
    ASSERT_EQ(answer.frames.size(), 1u);
    // As on SIM, the APP answer adds 0x0100 to the request type: 0x0006 becomes 0x0106.
    EXPECT_EQ(answer.frames[0], appFrame(appPayload(1, 2, 0x0106, reply)));

    // Ending the SCE leaves no patient: APP values are no longer sent.
    const Responder::SceNotice ended = responder.sceEvent(SceEvent::Ended, 9, 1, 0, 0.0f);
    Bytes event;
    be32(event, 9);
    be32(event, 1);
    EXPECT_EQ(ended.frame, appFrame(appPayload(1, 3, 0x0114, event)));
    EXPECT_TRUE(ended.ended);
    EXPECT_EQ(responder.patient().count, 0u);
    // With no patient, update sends nothing even for 102, an id this client subscribed.
    EXPECT_FALSE(responder.update(client, {{102, 90}}));
    EXPECT_EQ(responder.clientErrors().total, 0u) << "a subscription for another SCE is no client error";
}

TEST(SimServerEmulatorResponder, ServerIdsAreNewForEachSceAndEachLife) {
    Responder responder(settings());  // SCE 9 active
    std::set<std::uint32_t> seen;
    // set::insert returns false as its second member when the id was already seen, so each ASSERT
    // or EXPECT on fresh fails if a server id is ever handed out twice.
    const auto fresh = [&](std::uint32_t id) { return seen.insert(id).second; };
    const std::uint32_t sim1 = *responder.serverId("HW_PATSPEED");
    ASSERT_TRUE(fresh(sim1));
    ASSERT_TRUE(fresh(*responder.serverId("HRPM")));

    Responder::Client under9(Protocol::App);
    responder.answer(under9, KindFlowControl, flowRequest());
    // This client is now bound to SCE 9 and holds the HRPM id from that SCE.
    ASSERT_EQ(responder.answer(under9, KindApplication, appSubscribe(9, "HRPM")).frames.size(), 1u);

    // SCE 10 replaces SCE 9: new APP ids; the client still bound to SCE 9 hears nothing.
    ASSERT_TRUE(responder.switchSce(10).done);
    const std::uint32_t app10 = *responder.serverId("HRPM");
    EXPECT_TRUE(fresh(app10));
    EXPECT_EQ(*responder.serverId("HW_PATSPEED"), sim1) << "SIM ids belong to the life, not to the SCE";
    const auto changes = responder.setValues({{"HRPM", 81}});
    ASSERT_TRUE(changes);
    EXPECT_EQ(changes->app, (Responder::Entries{{app10, 81}}));
    // The change is reported under app10, which the client bound to SCE 9 never received, so no
    // frame goes to it.
    EXPECT_FALSE(responder.update(under9, changes->app));

    Responder::Client under10(Protocol::App);
    responder.answer(under10, KindFlowControl, flowRequest());
    const Responder::Answer reply = responder.answer(under10, KindApplication, appSubscribe(10, "HRPM"));
    ASSERT_EQ(reply.frames.size(), 1u);
    // Offset 52 is 32 frame-header bytes plus 12 payload-header bytes plus the SCE and count words
    // (8), which puts it at the server id of the first answered entry.
    EXPECT_EQ(word(reply.frames[0], 32 + 20), app10);
    // The APP value update has type 0x0008. Its body is the SCE, 0, the count 1, the server id,
    // then the value as float bits.
    const Bytes update = appFrame(appPayload(1, 2, 0x0008, words({10, 0, 1, app10, 0x42A20000})));  // 81.0f
    EXPECT_EQ(responder.update(under10, changes->app), update);
    // Resuming the same SCE keeps its ids.
    ASSERT_TRUE(responder.resumeSce().done);
    EXPECT_EQ(*responder.serverId("HRPM"), app10);

    // A restart: new SIM ids, no patient (so no APP ids), the values kept.
    responder.restart();
    EXPECT_EQ(responder.patient().count, 0u);
    EXPECT_FALSE(responder.serverId("HRPM"));
    EXPECT_TRUE(fresh(*responder.serverId("HW_PATSPEED")));
    EXPECT_EQ(responder.parameter("HRPM")->value, 81);
    Responder::Client later(Protocol::App);
    responder.answer(later, KindFlowControl, flowRequest());
    // A list request (family 1, service 1, type 0x0001, empty body) made while there is no patient
    // is answered with type 0x0002 and a single 0 word.
    const Responder::Answer list = responder.answer(later, KindApplication, appPayload(1, 1, 0x0001, {}));
    ASSERT_EQ(list.frames.size(), 1u);
    EXPECT_EQ(list.frames[0], appFrame(appPayload(1, 1, 0x0002, words({0}))));
    // setValues still succeeds after a restart, but with no patient there are no APP ids, so the
    // APP part of its result is empty.
    EXPECT_TRUE(responder.setValues({{"HRPM", 82}})->app.empty()) << "no APP client can hold a valid id";

    // SCE 9 again, and 10 again, in the new life: ids never seen before.
    ASSERT_TRUE(responder.startSce(9).done);
    EXPECT_TRUE(fresh(*responder.serverId("HRPM")));
    ASSERT_TRUE(responder.switchSce(10).done);
    EXPECT_TRUE(fresh(*responder.serverId("HRPM")));
}

TEST(SimServerEmulatorResponder, SceStepsAreLaidOutAndMoveThePatient) {
    const auto event = [](std::uint16_t type, std::uint32_t sce) {
        // The SCE event frames carry the SCE id and patient id 1, sent as family 1, service 3 with
        // the step's type.
        return appFrame(appPayload(1, 3, type, words({sce, 1})));
    };
    // The announcement in its 24-byte form: 0, patient id, SCE id.
    const auto announce = [](std::uint32_t sce) { return appFrame(appPayload(1, 2, 0x0102, words({0, 1, sce}))); };
    const auto notice = [](std::uint32_t sce) { return appFrame(appPayload(1, 2, 0x0103, words({sce, 0}))); };
    struct Step {
        const char* name;
        std::function<Responder::SceChange(Responder&)> run;
        // Besides listing the expected frames, an empty list also means done must be false,
        // because the loop checks done against whether any frames are expected.
        std::vector<Bytes> frames;  // none: the step does not apply
        bool forget;
        // The fields are count, sceId, state, a fourth value that the loop never checks, and
        // speed; pause drops speed to 0 and resume raises it back to 1.
        PatientInfo after;          // sceId, state and speed are checked while count is 1
    } steps[] = {
        {"pause", [](Responder& r) { return r.pauseSce(); }, {event(0x0113, 9)}, false, {1, 9, 1, 5, 0.0f}},
        {"resume", [](Responder& r) { return r.resumeSce(); }, {event(0x0112, 9)}, false, {1, 9, 1, 5, 1.0f}},
        {"end another SCE", [](Responder& r) { return r.endSceByNotice(8); }, {}, false, {1, 9, 1, 5, 1.0f}},
        {"end by notice", [](Responder& r) { return r.endSceByNotice(9); }, {notice(9)}, true, {0, 0, 0, 0, 0}},
        {"pause, no SCE", [](Responder& r) { return r.pauseSce(); }, {}, false, {0, 0, 0, 0, 0}},
        {"resume, no SCE", [](Responder& r) { return r.resumeSce(); }, {}, false, {0, 0, 0, 0, 0}},
        {"end, no SCE", [](Responder& r) { return r.endSce(9); }, {}, false, {0, 0, 0, 0, 0}},
        {"start SCE 0", [](Responder& r) { return r.startSce(0); }, {}, false, {0, 0, 0, 0, 0}},
        {"start", [](Responder& r) { return r.startSce(3); }, {announce(3), event(0x0112, 3)}, true,
         {1, 3, 1, 5, 1.0f}},
        {"switch", [](Responder& r) { return r.switchSce(4); },
         {event(0x0114, 3), announce(4), event(0x0112, 4)}, true, {1, 4, 1, 5, 1.0f}},
        {"end", [](Responder& r) { return r.endSce(4); }, {event(0x0114, 4)}, true, {0, 0, 0, 0, 0}},
        {"switch, no SCE", [](Responder& r) { return r.switchSce(5); }, {announce(5), event(0x0112, 5)}, true,
         {1, 5, 1, 5, 1.0f}},
    };
    // Every step runs on this one responder in array order, so each expectation depends on the
    // state left by the steps before it; reordering the table changes what should happen.
    Responder responder(settings());  // SCE 9 started at speed 1
    for (const Step& step : steps) {
        const Responder::SceChange change = step.run(responder);
        EXPECT_EQ(change.frames, step.frames) << step.name;
        EXPECT_EQ(change.done, !step.frames.empty()) << step.name;
        EXPECT_EQ(change.forget, step.forget) << step.name;
        // Every step reports an event text, including those that do not apply.
        EXPECT_FALSE(change.event.empty()) << step.name;
        const PatientInfo p = responder.patient();
        ASSERT_EQ(p.count, step.after.count) << step.name;
        // With no patient, the SCE, state and speed are not compared.
        if (p.count == 0) continue;
        EXPECT_EQ(p.sceId, step.after.sceId) << step.name;
        EXPECT_EQ(p.state, step.after.state) << step.name;
        EXPECT_EQ(p.speed, step.after.speed) << step.name;
    }
}

TEST(SimServerEmulatorResponder, RefusesWhatARealServerRefusesAndRecordsIt) {
    Responder responder(settings());  // simulator id 7

    // SIM: every request but the information request must name simulator 7.
    Responder::Client sim(Protocol::Sim);
    const auto simRequest = [&](std::uint16_t type, std::uint32_t simulator) {
        // The first body word carries the simulator id in its high half, as the server's own
        // frames do.
        return responder.answer(sim, KindApplication, appPayload(4, 2, type, words({simulator << 16, 0})));
    };
    for (std::uint16_t type : {0x0001, 0x0002, 0x0003, 0x0004, 0x0005}) {
        const Responder::Answer a = simRequest(type, 5);
        EXPECT_TRUE(a.frames.empty()) << type;
        // rfind with start position 0 only matches at the beginning, so this checks that the event
        // starts with the "client error: " prefix.
        EXPECT_EQ(a.event.rfind("client error: ", 0), 0u) << a.event;
    }
    EXPECT_EQ(simRequest(0x0001, 5).event,
              "client error: SIM request 0x0001 for simulator id 5, not the server's 7; refused");
    // Type 0x0006 is answered under any simulator id, and both this request and the correct id 7
    // below add no client error.
    EXPECT_EQ(simRequest(0x0006, 5).frames.size(), 1u) << "the information request is answered under any id";
    EXPECT_EQ(simRequest(0x0001, 7).frames.size(), 1u);
    // Six errors: the five refused types in the loop, plus the 0x0001 request with id 5 sent again
    // for the event text.
    EXPECT_EQ(responder.clientErrors().total, 6u);

    // APP: nothing is taken before the flow-control exchange; the periodic message
    // does not open it.
    Responder::Client app(Protocol::App);
    const Bytes requests[] = {appPayload(1, 1, 0x0001, {}), appPayload(1, 2, 0x0051, words({0})),
                              appSubscribe(9, "HRPM")};
    // This flow-control message, with 3 first, leaves the connection closed and is not counted as
    // an error: the total only grows by the three refused requests and the one below, from 6 to
    // 10.
    EXPECT_TRUE(responder.answer(app, KindFlowControl, words({3, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}))
                    .frames.empty());
    for (const Bytes& r : requests) EXPECT_TRUE(responder.answer(app, KindApplication, r).frames.empty());
    EXPECT_EQ(responder.answer(app, KindApplication, appPayload(1, 1, 0x0001, {})).event,
              "client error: APP request 0x0001 (service 1) before the flow-control exchange; refused");
    EXPECT_EQ(responder.clientErrors().total, 10u);
    ASSERT_EQ(responder.answer(app, KindFlowControl, flowRequest()).frames.size(), 1u);
    for (const Bytes& r : requests) EXPECT_EQ(responder.answer(app, KindApplication, r).frames.size(), 1u);
    // After a real flow-control exchange, the same three requests are each answered and add no
    // errors.
    EXPECT_EQ(responder.clientErrors().total, 10u) << "a well-behaved client causes none";

    // The record keeps the last kMaxClientErrors lines, oldest first, and counts all.
    for (int i = 0; i < 150; ++i) simRequest(0x0004, 5);
    Responder::Client early(Protocol::App);
    responder.answer(early, KindApplication, appPayload(1, 2, 0x0051, words({0})));
    const Responder::ClientErrors errors = responder.clientErrors();
    EXPECT_EQ(errors.total, 161u);
    ASSERT_EQ(errors.last.size(), Responder::kMaxClientErrors);
    EXPECT_EQ(errors.last.front(), "client error: SIM request 0x0004 for simulator id 5, not the server's 7; refused");
    EXPECT_EQ(errors.last.back(),
              "client error: APP request 0x0051 (service 2) before the flow-control exchange; refused");
}

}  // namespace
