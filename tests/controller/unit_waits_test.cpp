// What waits on the unit never holds the controller's lock: while the supervision's
// check, a recovery, a calibration round's association, the idle unit's calibration
// select or a calibration save waits for the unit's answer, the simulator's batches go
// on and keep driving the unit. And what the unit must hold is told again once a lost
// unit is back.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/controller/controller_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

SimulatorSample::Options quick() {
    SimulatorSample::Options options;
    options.supervisionInterval = 2ms;
    return options;
}

Batch calibrationAction(int action, int argument = 0) {
    return {intUpdate("HW_PATMON_CALIB_ACTION", action), intUpdate("HW_PATMON_CALIB_ARG1", argument)};
}

// The supervision loop on a thread of its own, stopped and joined at the end.
class Supervisor {
public:
    explicit Supervisor(SimulatorSample& controller) : controller_(controller), thread_([&] { controller_.run(); }) {}
    ~Supervisor() {
        controller_.stop();
        thread_.join();
    }

private:
    SimulatorSample& controller_;
    std::thread thread_;
};

struct WaitCase {
    const char* name;
    EditionKind edition;
    const char* waiting;            // the adaptor operation that waits for the unit
    std::vector<Batch> before;      // fed first, on the test's thread
    Batch trigger;                  // fed on a thread of its own: may lead to the wait
    bool supervised;                // the wait is the supervision loop's
    std::vector<bool> health;       // the supervision's looks, then healthy
    Batch probe;                    // must be handled while the operation waits...
    std::string probeCall;          // ...and reach the unit meanwhile
};

const Batch kRunning = {intUpdate("HW_PATSPEED", 1), intUpdate("HW_PATMON_ENABLED", 1)};
const Batch kZeroing = {intUpdate("ARTERIAL_CATHETER_DEPTH", 0)};

TEST(UnitWaits, ABatchIsHandledWhileTheUnitIsWaitedFor) {
    const std::vector<WaitCase> cases = {
        {"v2.2 association check", EditionKind::V22, "checkAssociation", {kRunning}, {}, true, {},
         samples("ARTLINE", 10), "flushBatch()"},
        {"v2.2 recovery", EditionKind::V22, "disable", {kRunning}, {}, true, {false, false},
         samples("ARTLINE", 10), "flushBatch()"},
        {"v2.2 calibration round's association", EditionKind::V22, "associate", {}, calibrationAction(1), false, {},
         calibrationAction(4, 500), ""},
        {"JSON calibration select of an idle unit", EditionKind::Json, "sendCalSelect", {}, {}, true, {}, kZeroing,
         "sendCommand(abpZeroState,Zeroing)"},
        {"JSON calibration save", EditionKind::Json, "uploadCalibration",
         {calibrationAction(1), calibrationAction(3, 250), calibrationAction(30, 98)}, calibrationAction(100), false,
         {}, kZeroing, "sendCommand(abpZeroState,Zeroing)"},
    };
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        halvex::test::TempDir dir;
        Configuration config{dir.file("settings.xml")};
        RecordedController recorded(c.edition, config, quick());
        SimulatorSample& controller = *recorded.controller;
        Recorder& unit = recorded.unit;
        ConsoleCapture console;
        unit.script.health = c.health;
        unit.script.afterScript = true;
        for (const Batch& batch : c.before)
            controller.parametersUpdated(batch);
        unit.script.holdOn(c.waiting);

        std::optional<Supervisor> supervisor;
        if (c.supervised)
            supervisor.emplace(controller);
        auto trigger = std::async(std::launch::async, [&] { controller.parametersUpdated(c.trigger); });
        ASSERT_TRUE(unit.script.waitUntilHeld(5s)) << c.waiting << " never called";

        auto probe = std::async(std::launch::async, [&] { controller.parametersUpdated(c.probe); });
        EXPECT_EQ(probe.wait_for(3s), std::future_status::ready) << "the batch waited behind " << c.waiting;
        if (!c.probeCall.empty()) {
            EXPECT_EQ(unit.log.count(c.probeCall), 1u) << c.probeCall;
        }
        unit.script.release();
        trigger.wait();
        probe.wait();
        supervisor.reset();
    }
}

// A lost unit that is back (reached again, re-associated) is told again what it must
// hold: while the simulation runs, every numeric group in the next send cycle; the
// JSON unit its stream switch and the zero states too.
TEST(UnitWaits, AUnitBackFromALossGetsEveryValueInTheNextCycle) {
    for (EditionKind kind : {EditionKind::Json, EditionKind::V22}) {
        SCOPED_TRACE(kind == EditionKind::Json ? "Json" : "V22");
        halvex::test::TempDir dir;
        Configuration config{dir.file("settings.xml")};
        SimulatorSample::Options options = quick();
        std::atomic<int> checks{0};
        options.onCheck = [&](bool) { ++checks; };
        RecordedController recorded(kind, config, options);
        SimulatorSample& controller = *recorded.controller;
        Recorder& unit = recorded.unit;
        ConsoleCapture console;
        controller.parametersUpdated(kRunning);
        controller.parametersUpdated(kZeroing);
        controller.parametersUpdated({intUpdate("HRPM", 72)});
        controller.parametersUpdated(samples("ARTLINE", 10));  // every group goes out once
        controller.parametersUpdated(samples("ARTLINE", 10));  // and then waits its turn
        unit.log.take();

        // Lost for two checks (the second brings it back), then healthy.
        unit.script.health = {false, false};
        unit.script.afterScript = true;
        {
            Supervisor supervisor(controller);
            ASSERT_TRUE(halvex::test::eventually([&] { return checks >= 4; }, 5s));
        }
        controller.parametersUpdated(samples("ARTLINE", 10));
        const Calls calls = unit.log.calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "sendHeartRate(72)"), 1) << "no heart rate after the loss";
        if (kind == EditionKind::Json) {
            EXPECT_GE(std::count(calls.begin(), calls.end(), "sendCommand(abpZeroState,Zeroing)"), 1);
            EXPECT_GE(std::count(calls.begin(), calls.end(), "setStreamingEnabled(1)"), 1);
        }
    }
}

// During a calibration the JSON unit is told the last counter settings again on every
// new connection: a setting made while it was away is not lost.
TEST(UnitWaits, ACalibrationSettingMadeWhileTheJsonUnitWasAwayReachesItOnceBack) {
    halvex::test::TempDir dir;
    Configuration config{dir.file("settings.xml")};
    RecordedController recorded(EditionKind::Json, config, quick());
    SimulatorSample& controller = *recorded.controller;
    Recorder& unit = recorded.unit;
    ConsoleCapture console;
    controller.parametersUpdated(calibrationAction(1));
    controller.parametersUpdated(calibrationAction(4, 120));
    // The unit goes away; the supervision reaches it again while a setting is made.
    unit.script.health = {false};
    unit.script.afterScript = true;
    unit.script.duringInitialize = [&] { controller.parametersUpdated(calibrationAction(3, 275)); };
    {
        Supervisor supervisor(controller);
        ASSERT_TRUE(unit.log.waitForCount("initialize(,,,,1)", 1, 5s));
        ASSERT_TRUE(unit.log.waitForCount("sendSpO2Ratio(275)", 2, 5s)) << "not told again after the reconnection";
    }
    const Calls calls = unit.log.calls();
    const auto reached = std::find(calls.begin(), calls.end(), "initialize(,,,,1)");
    for (const char* call : {"sendRespirationRate(10)", "sendCo2FlowFactor(120)", "setStreamingEnabled(1)"})
        EXPECT_NE(std::find(reached, calls.end(), call), calls.end()) << call << " not told again";
}

// The calibration thread decides the procedure is over and switches the stream off in
// one step: a speed update that starts the simulation meanwhile leaves it on.
TEST(UnitWaits, TheSimulationStartingAsTheCalibrationEndsKeepsTheStreamOn) {
    halvex::test::TempDir dir;
    Configuration config{dir.file("settings.xml")};
    SimulatorSample::Options options = quick();
    SimulatorSample* controller = nullptr;
    std::thread speed;
    std::atomic<bool> started{false};
    // The speed update arrives just as the thread has decided that the procedure is over.
    options.onCalibrationEnding = [&] {
        speed = std::thread([&] { controller->parametersUpdated({intUpdate("HW_PATSPEED", 1)}); });
        started = true;
        std::this_thread::sleep_for(100ms);
    };
    RecordedController recorded(EditionKind::Json, config, options);
    controller = recorded.controller.get();
    ConsoleCapture console;
    controller->parametersUpdated(calibrationAction(1));
    ASSERT_TRUE(console.waitFor("Entered calibration mode...\n"));
    controller->parametersUpdated(calibrationAction(0));
    ASSERT_TRUE(console.waitFor("exiting calibration mode...\n", Channel::Out, 5s));
    ASSERT_TRUE(halvex::test::eventually([&] { return started.load(); }, 5s));
    speed.join();
    const Calls calls = recorded.unit.log.calls();
    const auto last = std::find_if(calls.rbegin(), calls.rend(),
                                   [](const std::string& c) { return c.rfind("setStreamingEnabled", 0) == 0; });
    ASSERT_NE(last, calls.rend());
    EXPECT_EQ(*last, "setStreamingEnabled(1)") << "the simulation runs dark";
}

// A stop cuts the JSON save's settle pause short: the controller goes within 2 s,
// without an error line.
TEST(UnitWaits, AStopEndsTheSettlePauseOfASave) {
    halvex::test::TempDir dir;
    Configuration config{dir.file("settings.xml")};
    auto adaptor = std::make_unique<RecordingJsonAdaptor>();
    auto edition = std::make_unique<JsonEdition>(config, std::move(adaptor));
    edition->setCalibrationSettle(30s);
    auto controller = std::make_unique<SimulatorSample>(&config, std::move(edition), quick());
    ConsoleCapture console;
    for (const Batch& batch : {calibrationAction(1), calibrationAction(3, 250), calibrationAction(30, 98)})
        controller->parametersUpdated(batch);
    const auto start = std::chrono::steady_clock::now();
    controller->parametersUpdated(calibrationAction(100));
    std::this_thread::sleep_for(300ms);  // the thread is in the pause by now
    controller->stop();
    controller.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(console.err().find("HX>ERROR>"), std::string::npos) << console.err();
}

}  // namespace
