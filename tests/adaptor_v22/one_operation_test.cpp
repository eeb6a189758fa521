// The adaptor's callers on several threads: queries take turns, batches never wait for
// a query and never take its reply, and a second batch builder is reported. Also the
// v2.2 edition's supervision loop and parameter batches driving one real adaptor
// against the unit stand-in together, through a loss of the unit and the give-up.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "configuration/configuration.h"
#include "controller/edition_v22.h"
#include "controller/simulator_sample.h"
#include "simlink/types.h"
#include "tests/adaptor_v22/v22_test_support.h"
#include "tests/support/console_capture.h"
#include "tests/support/wait.h"

namespace {

using com_krel::ParameterValue;
using halvex::platform::Channel;
using halvex::configuration::Configuration;
using halvex::controller::SimulatorSample;
using halvex::controller::V22Edition;
using halvex::test::ConsoleCapture;
using namespace v22test;

std::vector<ParameterValue> cycleHalf(float base) {
    std::vector<ParameterValue> batch;
    for (int i = 0; i < 5; ++i) {
        const float x = base + static_cast<float>(i);
        for (const char* wave : {"ARTLINE", "PLINE", "CVPLINE", "PLETH", "CAPNOGRAM"})
            batch.push_back(ParameterValue::ofFloat(wave, x));
    }
    batch.push_back(ParameterValue::ofInt("HRPM", 60 + static_cast<int>(base) % 40));
    return batch;
}

class OneOperation : public UnitFixture {
protected:
    // An adaptor that took the unit of `net` with these reply waits, enabled when asked.
    std::unique_ptr<halvex::adaptor_v22::HalvexAdaptor> takenWith(const Block& net,
                                                                  halvex::adaptor_v22::ReplyWaits waits, bool enable) {
        auto options = optionsFor(net);
        options.transport.waits = waits;
        auto adaptor = makeAdaptor(options);
        EXPECT_TRUE(adaptor->initialize(kSerial, net.unit(), "", "", false));
        if (enable) {
            adaptor->associate();
            EXPECT_TRUE(adaptor->enabled());
            EXPECT_TRUE(unit->waitForCommand("CO2", 1, 5s));
        }
        return adaptor;
    }

    // An association check on a thread of its own; `ended` turns true as it returns.
    static std::future<bool> checkOnItsOwnThread(halvex::adaptor_v22::HalvexAdaptor& adaptor,
                                                 std::atomic<bool>& ended) {
        return std::async(std::launch::async, [&adaptor, &ended] {
            const bool associated = adaptor.checkAssociation();
            ended = true;
            return associated;
        });
    }

    static halvex::adaptor_v22::ReplyWaits waits(int polls, std::chrono::milliseconds pause) {
        halvex::adaptor_v22::ReplyWaits w;
        w.polls = polls;
        w.replyPause = pause;
        w.senderPause = 5ms;
        return w;
    }

    void sendBatch(halvex::adaptor_v22::HalvexAdaptor& adaptor, int heartRate) {
        adaptor.beginBatch();
        adaptor.sendHeartRate(heartRate);
        adaptor.sendRespirationRate(12);
        adaptor.flushBatch();
    }
};

TEST_F(OneOperation, SupervisionAndBatchesShareOneAdaptor) {
    startUnit({72});
    auto options = optionsFor({72});
    auto owned = makeAdaptor(options);
    halvex::adaptor_v22::HalvexAdaptor& adaptor = *owned;
    ASSERT_TRUE(adaptor.initialize(kSerial, Block{72}.unit(), "", "", false));

    Configuration config("unused.xml");
    SimulatorSample::Options controllerOptions;
    controllerOptions.supervisionInterval = std::chrono::milliseconds(5);
    auto controller = std::make_unique<SimulatorSample>(
        &config, std::make_unique<V22Edition>(config, std::move(owned)), controllerOptions);

    ConsoleCapture console;
    controller->parametersUpdated({ParameterValue::ofInt("HW_PATSPEED", 1), ParameterValue::ofInt("HW_PATMON_ENABLED", 1),
                                   ParameterValue::ofInt("PULSE_SENSOR", 1), ParameterValue::ofInt("CAPNOGRAPH_SENSOR", 1),
                                   ParameterValue::ofInt("ARTERIAL_CATHETER_DEPTH", 1),
                                   ParameterValue::ofInt("CVP_CATHETER_DEPTH", 1),
                                   ParameterValue::ofInt("PA_CATHETER_DEPTH", 1)});
    ASSERT_TRUE(adaptor.enabled());

    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        float base = 0;
        while (feeding.load()) {
            controller->parametersUpdated(cycleHalf(base));
            base += 5;
            // Also the speed update the simulator repeats: associate() while enabled.
            if (static_cast<int>(base) % 100 == 0)
                controller->parametersUpdated({ParameterValue::ofInt("HW_PATSPEED", 1)});
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    bool gaveUp = false;
    std::thread supervisor([&] { gaveUp = controller->run(); });

    EXPECT_TRUE(unit->waitForCommand("ID", 30, 30s));
    EXPECT_TRUE(unit->waitForCommand("ABP", 30, 30s));
    // The unit forgets the bridge and refuses it from now on: the loop disables and
    // associates again on every second failed check and gives up after the 11th.
    unit->setRefuseAssociation(true);
    unit->restart();
    supervisor.join();
    feeding = false;
    feeder.join();

    EXPECT_TRUE(gaveUp);
    EXPECT_EQ(adaptor.overlappingCalls(), 0u);
    EXPECT_EQ(console.count("HX>ERROR>Halvex v2.2 adaptor:", Channel::Err), 0u);
    EXPECT_EQ(console.count("HX>ERROR>No answer from the Halvex unit for too long. Disconnecting.", Channel::Err), 1u);
    EXPECT_EQ(unit->snapshot().overLimit, 0u);
    controller.reset();
}

TEST_F(OneOperation, BatchLeavesWhileACheckWaitsForASilentUnit) {
    startUnit({8});
    // A check waits two seconds for the silent unit; the batch must not wait for it.
    auto adaptor = takenWith({8}, waits(200, 10ms), true);
    unit->overrideReply("ID", {});
    ConsoleCapture console;
    const auto ids = idCount();
    std::atomic<bool> checkEnded{false};
    auto check = checkOnItsOwnThread(*adaptor, checkEnded);
    ASSERT_TRUE(unit->waitForCommand("ID", ids + 1, 5s));
    sendBatch(*adaptor, 77);
    ASSERT_TRUE(unit->waitForCommand("HR", 1, 5s));
    EXPECT_FALSE(checkEnded.load()) << "the batch waited for the check";
    EXPECT_TRUE(check.get()) << "silence counts as associated";
    EXPECT_EQ(unit->snapshot().values.at("HR"), "77");
    EXPECT_EQ(adaptor->overlappingCalls(), 0u);
    EXPECT_TRUE(console.err().empty()) << console.err();
}

TEST_F(OneOperation, ReplyThatCameBeforeABatchStillReachesTheWaitingQuery) {
    startUnit({9});
    // The check looks at the slot only after a second: the reply is there long before,
    // and a batch leaves in between.
    auto adaptor = takenWith({9}, waits(2, 1000ms), true);
    unit->overrideReply("ID", {{std::string("Halvex v2.2:") + kSerial + "@"}});
    ConsoleCapture console;
    const auto ids = idCount();
    const auto replies = adaptor->repliesReceived();
    std::atomic<bool> checkEnded{false};
    auto check = checkOnItsOwnThread(*adaptor, checkEnded);
    ASSERT_TRUE(unit->waitForCommand("ID", ids + 1, 5s));
    ASSERT_TRUE(halvex::test::eventually([&] { return adaptor->repliesReceived() > replies; }));
    sendBatch(*adaptor, 78);
    ASSERT_TRUE(unit->waitForCommand("HR", 1, 5s));
    ASSERT_FALSE(checkEnded.load()) << "the check ended before the batch left: nothing was shown";
    EXPECT_FALSE(check.get()) << "the unit's identity reply was lost to the batch";
    EXPECT_EQ(console.count("HX>ERROR>Halvex unit is not associated anymore", Channel::Err), 1u);
}

TEST_F(OneOperation, QueriesFromTwoThreadsTakeTurns) {
    startUnit({10});
    // Each look at the slot comes 300 ms after the request: the association's replies
    // wait in the slot while a check from another thread asks to run.
    auto adaptor = takenWith({10}, waits(3, 300ms), false);
    unit->overrideReply("ID", {});
    const std::size_t from = mark();
    const auto replies = adaptor->repliesReceived();
    auto association = std::async(std::launch::async, [&] { adaptor->associate(); });
    ASSERT_TRUE(unit->waitForCommand("ASSOC", 1, 5s));
    ASSERT_TRUE(halvex::test::eventually([&] { return adaptor->repliesReceived() > replies; }));
    auto check = std::async(std::launch::async, [&] { return adaptor->checkAssociation(); });
    association.get();
    EXPECT_TRUE(check.get());
    EXPECT_TRUE(adaptor->enabled()) << "the check took or emptied a reply of the association";
    EXPECT_EQ(textsSince(from, 6), (std::vector<std::string>{std::string("[ASSOC]") + kSerial + "@", "[ENABLE]@",
                                                             "[WDT]1@", "[PLETH]0@", "[CO2]0@", "[ID]Halvex v2.2@"}));
}

TEST_F(OneOperation, ChecksRecoveriesAndBatchesOnThreeThreads) {
    startUnit({11});
    auto adaptor = takenWith({11}, quickWaits(), true);
    // An answer to every check that no other query expects: one taken by the wrong
    // query shows as an error line or a failed association.
    unit->overrideReply("ID", {{"[id]associated@"}});
    ConsoleCapture console;
    std::atomic<int> queriesRunning{2};
    std::atomic<int> failedAssociations{0};
    std::atomic<int> batches{0};
    std::thread checker([&] {
        for (int i = 0; i < 30; ++i)
            adaptor->checkAssociation();
        --queriesRunning;
    });
    std::thread recovery([&] {
        for (int i = 0; i < 15; ++i) {
            adaptor->disable();
            adaptor->associate();
            if (!adaptor->enabled())
                ++failedAssociations;
        }
        --queriesRunning;
    });
    std::thread builder([&] {
        for (int hr = 40; queriesRunning.load() > 0; hr = hr < 200 ? hr + 1 : 40) {
            sendBatch(*adaptor, hr);
            ++batches;
            std::this_thread::sleep_for(1ms);  // pacing, as the simulator's cycles are
        }
    });
    checker.join();
    recovery.join();
    builder.join();
    EXPECT_EQ(failedAssociations.load(), 0);
    EXPECT_TRUE(console.err().empty()) << console.err();
    EXPECT_EQ(console.count("HX>Enabled"), 15u);
    EXPECT_GT(batches.load(), 0);
    EXPECT_EQ(adaptor->overlappingCalls(), 0u);
    EXPECT_EQ(unit->snapshot().overLimit, 0u);
    EXPECT_EQ(unit->snapshot().malformed, 0u);
}

TEST_F(OneOperation, SecondBatchBuilderIsReported) {
    startUnit({73});
    auto adaptor = foundAdaptor(true);
    ConsoleCapture console;
    const std::size_t from = mark();
    adaptor->beginBatch();
    adaptor->sendHeartRate(72);
    std::thread([&] { adaptor->sendRespirationRate(14); }).join();
    adaptor->flushBatch();
    EXPECT_EQ(adaptor->overlappingCalls(), 1u);
    EXPECT_EQ(console.lines(Channel::Err),
              std::vector<std::string>{
                  "HX>ERROR>Halvex v2.2 adaptor: sendRespirationRate called while another thread's batch was open"});
    // Reported, not lost: it joined the open batch.
    EXPECT_EQ(textsBeforeMarker(*adaptor, from), std::vector<std::string>{"[HR]72@[RR]14@"});
}

}  // namespace
