// The status board: ages, states and reconnects, the stale rule, the rates over their
// window, the percentiles and their bounds, all read back through its JSON text
// parsed with PropertyTree, on a clock the test moves.

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

#include "controller/status_board.h"
#include "tests/controller/controller_fixture.h"
#include "tests/support/wait.h"

namespace halvex::controller {
namespace {

using namespace std::chrono_literals;
using boost::property_tree::ptree;
using Link = StatusBoard::SimulatorLink;
using State = StatusBoard::LinkState;

class StatusBoardTest : public ::testing::Test {
protected:
    StatusBoard::TimePoint now{std::chrono::hours(1)};
    StatusBoard board{"halvex-relay-json", StatusBoard::Edition::Json, [this] { return now; }};

    ptree status() {
        std::istringstream text(board.json());
        ptree tree;
        boost::property_tree::read_json(text, tree);
        return tree;
    }
    double number(const std::string& path) { return status().get<double>(path); }
    void connectUnit() { board.unitConnected("127.0.0.1", "HX-1"); }
};

TEST_F(StatusBoardTest, LinksKeepTheirStateTheTimeInItReconnectsAndTheAgeOfTheLastUpdate) {
    ptree s = status();
    EXPECT_EQ(s.get<std::string>("program"), "halvex-relay-json");
    EXPECT_EQ(s.get<std::string>("simulator.sim.state"), "connecting");
    EXPECT_EQ(s.get<std::string>("simulator.sim.last_update_age_s"), "null");
    EXPECT_EQ(s.get<std::string>("unit.last_sent_age_s"), "null");

    board.simulatorLinkState(Link::Sim, State::Connected);
    board.simulatorLinkState(Link::App, State::Connecting);
    now += 1500ms;
    board.simulatorUpdate(Link::Sim);
    now += 250ms;
    s = status();
    EXPECT_EQ(s.get<std::string>("simulator.sim.state"), "connected");
    EXPECT_DOUBLE_EQ(s.get<double>("simulator.sim.seconds_in_state"), 1.75);
    EXPECT_DOUBLE_EQ(s.get<double>("simulator.sim.last_update_age_s"), 0.25);
    EXPECT_EQ(s.get<int>("simulator.sim.reconnects"), 0);
    EXPECT_EQ(s.get<std::string>("simulator.app.state"), "connecting");

    // Lost and back twice: two reconnects; a repeated state is no change.
    for (int i = 0; i < 2; ++i) {
        board.simulatorLinkState(Link::Sim, State::Lost);
        board.simulatorLinkState(Link::Sim, State::Connecting);
        board.simulatorLinkState(Link::Sim, State::Connected);
        board.simulatorLinkState(Link::Sim, State::Connected);
    }
    EXPECT_EQ(number("simulator.sim.reconnects"), 2);

    // The unit: found, lost, answering again, released.
    board.unitConnecting("127.0.0.7");
    EXPECT_EQ(status().get<std::string>("unit.state"), "connecting");
    EXPECT_EQ(status().get<std::string>("unit.address"), "127.0.0.7");
    board.unitConnected("127.0.0.7", "HX \"7\"\n");
    board.unitSent();
    now += 60ms;
    s = status();
    EXPECT_EQ(s.get<std::string>("unit.state"), "connected");
    EXPECT_EQ(s.get<std::string>("unit.serial_id"), "HX \"7\"\n");
    EXPECT_EQ(s.get<std::string>("unit.edition"), "json");
    EXPECT_DOUBLE_EQ(s.get<double>("unit.last_sent_age_s"), 0.06);
    board.unitLost();
    EXPECT_EQ(status().get<std::string>("unit.state"), "lost");
    board.unitAnswering();
    EXPECT_EQ(status().get<std::string>("unit.state"), "connected");
    EXPECT_EQ(number("unit.reconnects"), 1);
    board.unitReleased();
    EXPECT_EQ(status().get<std::string>("unit.state"), "released");
    // A released unit is not brought back by a late answer.
    board.unitAnswering();
    EXPECT_EQ(status().get<std::string>("unit.state"), "released");
}

TEST_F(StatusBoardTest, ScenarioFollowsTheActiveSceAndItsRunState) {
    board.scenario(7);
    board.scenarioRunState(7, 3);
    board.scenarioRunState(9, 2);  // another SCE's event
    board.simulationRunning(true);
    ptree s = status();
    EXPECT_EQ(s.get<std::string>("simulator.scenario.sce"), "7");
    EXPECT_EQ(s.get<int>("simulator.scenario.sce_id"), 7);
    EXPECT_EQ(s.get<std::string>("simulator.scenario.run_state"), "speed 1x");
    EXPECT_EQ(s.get<std::string>("simulator.scenario.running"), "true");
    board.scenario(0);
    s = status();
    EXPECT_EQ(s.get<std::string>("simulator.scenario.sce"), "");
    EXPECT_FALSE(s.get_child_optional("simulator.scenario.sce_id"));
    EXPECT_FALSE(s.get_child_optional("simulator.scenario.run_state"));
}

// Stale: the simulation runs and the value was not sent for more than twice its
// refresh period (21 send cycles: nominally 120 ms each, else the measured ones).
TEST_F(StatusBoardTest, StaleWhenRunningAndNotSentForTwoRefreshPeriods) {
    connectUnit();
    const auto nominalLimit = 2 * 21 * 120ms;  // 5.04 s
    struct Case {
        const char* what;
        bool running;
        std::chrono::milliseconds age;
        bool refreshed;
        bool stale;
    } cases[] = {
        {"running, just inside the limit", true, nominalLimit, true, false},
        {"running, just past the limit", true, nominalLimit + 10ms, true, true},
        {"paused, long past the limit", false, 60s, true, false},
        {"running, a value sent once (a zero state)", true, 60s, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        board.simulationRunning(c.running);
        board.value("hr", 72.0, c.refreshed);
        now += c.age;
        ptree s = status();
        EXPECT_EQ(s.get<double>("values.hr.value"), 72);
        EXPECT_NEAR(s.get<double>("values.hr.age_s"), std::chrono::duration<double>(c.age).count(), 0.001);
        EXPECT_EQ(s.get<std::string>("values.hr.stale"), c.stale ? "true" : "false");
    }

    // Measured cycles of 300 ms: the refresh period is 6.3 s, so 12 s is not yet stale
    // (with the nominal cycle it would be).
    board.simulationRunning(true);
    board.value("rr", 12.0);
    for (int i = 0; i < 40; ++i) {
        now += 300ms;
        board.sendCycleCompleted();
    }
    EXPECT_NEAR(number("send_cycles_per_s"), 10.0 / 3.0, 0.01);
    EXPECT_NEAR(number("refresh_period_s"), 6.3, 0.01);
    EXPECT_EQ(status().get<std::string>("values.rr.stale"), "false");
}

TEST_F(StatusBoardTest, ValuesAreRecordedOnlyWhileTheUnitIsConnected) {
    board.value("hr", 80.0);
    board.value("abp_zero_state", std::string("Zeroing"));
    EXPECT_TRUE(status().get_child("values").empty());  // never sent: absent

    connectUnit();
    board.value("hr", 72.0);
    board.value("abp_zero_state", std::string("Zeroing"));
    board.unitLost();
    now += 2s;
    board.value("hr", 90.0);  // dropped: the unit did not get it
    ptree s = status();
    EXPECT_EQ(s.get<double>("values.hr.value"), 72);
    EXPECT_DOUBLE_EQ(s.get<double>("values.hr.age_s"), 2.0);
    EXPECT_EQ(s.get<std::string>("values.abp_zero_state.value"), "Zeroing");
}

TEST_F(StatusBoardTest, WaveRatesCountTheLastThreeSecondsAndTheListenerGetsTheSamples) {
    std::vector<std::pair<std::string, std::vector<double>>> heard;
    board.setWaveListener([&](const std::string& wave, const std::vector<double>& samples) {
        heard.emplace_back(wave, samples);
    });
    connectUnit();
    // 10 samples every 120 ms for 6 s: 83.3 samples per second.
    for (int i = 0; i < 50; ++i) {
        board.waveSamples("abp", std::vector<float>(10, 1.5f));
        now += 120ms;
    }
    EXPECT_NEAR(number("waves.abp.samples_per_s"), 83.3, 5.0);  // a cycle more or less in the window
    ASSERT_EQ(heard.size(), 50u);
    EXPECT_EQ(heard[0].first, "abp");
    EXPECT_EQ(heard[0].second, std::vector<double>(10, 1.5));
    // Nothing for more than the window: nothing counted.
    now += 3100ms;
    EXPECT_EQ(number("waves.abp.samples_per_s"), 0);
    // Counted again at once, and an hour's gap leaves no old bucket behind.
    now += 1h;
    board.waveSamples("abp", std::vector<float>(30, 0.f));
    EXPECT_EQ(number("waves.abp.samples_per_s"), 10);

    // The list that went to the unit counts number by number.
    heard.clear();
    board.waveSent("co2", "1.500,2,-3.25");
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].second, (std::vector<double>{1.5, 2, -3.25}));
    EXPECT_EQ(number("waves.co2.samples_per_s"), 1);
}

TEST_F(StatusBoardTest, StreamDelayAndGapPercentilesOverTheLastMinuteWithBoundedMemory) {
    connectUnit();
    // Cycle completes, a pass 2 ms later sends both messages, 60 ms slots.
    for (int i = 0; i < 100; ++i) {
        board.sendCycleCompleted();
        now += (i % 50 == 49) ? 12ms : 2ms;  // two slow ones: the p99
        const StatusBoard::StreamPass pass = board.streamPassBegins();
        board.streamMessageSent(StatusBoard::StreamMessage::Vitals, pass);
        board.streamMessageSent(StatusBoard::StreamMessage::Waveform, pass);
        now += (i % 50 == 49) ? 48ms : 58ms;
    }
    // A pass with no completed cycle since the last adds no delay.
    board.streamMessageSent(StatusBoard::StreamMessage::Vitals, board.streamPassBegins());
    ptree s = status();
    EXPECT_DOUBLE_EQ(s.get<double>("stream.delay_ms.p50"), 2.0);
    EXPECT_DOUBLE_EQ(s.get<double>("stream.delay_ms.p99"), 12.0);
    EXPECT_EQ(s.get<int>("stream.delay_ms.samples"), 200);  // both messages of each pass
    EXPECT_DOUBLE_EQ(s.get<double>("stream.smallest_gap_ms.p50"), 60.0);
    EXPECT_EQ(s.get<int>("stream.messages.vitals"), 101);

    // A minute later the old samples are out of the window.
    now += 61s;
    s = status();
    EXPECT_EQ(s.get<std::string>("stream.delay_ms.p50"), "null");
    EXPECT_EQ(s.get<int>("stream.delay_ms.samples"), 0);

    // A flood within the minute keeps the newest kMaxSeriesSamples only.
    for (std::size_t i = 0; i < 3 * StatusBoard::kMaxSeriesSamples; ++i) {
        board.sendCycleCompleted();
        now += 1ms;
        board.streamMessageSent(StatusBoard::StreamMessage::Vitals, board.streamPassBegins());
    }
    EXPECT_EQ(number("stream.delay_ms.samples"), StatusBoard::kMaxSeriesSamples);
}

TEST(StatusBoardV22Test, DatagramSizesAndCalibration) {
    StatusBoard::TimePoint now{std::chrono::hours(1)};
    StatusBoard board("halvex-relay-v22", StatusBoard::Edition::V22, [&] { return now; });
    for (std::size_t bytes = 1; bytes <= 200; ++bytes)
        board.datagram(bytes);
    StatusBoard::Calibration c;
    c.running = true;
    c.lastAction = "Save SPO2 point 98 -> 250";
    c.spo2Counter = 250;
    c.spo2Points = 2;
    c.co2Points = 1;
    board.calibration(c);
    std::istringstream text(board.json());
    ptree s;
    boost::property_tree::read_json(text, s);
    EXPECT_EQ(s.get<std::string>("unit.edition"), "v22");
    EXPECT_EQ(s.get<double>("stream.datagram_bytes.p50"), 100);
    EXPECT_EQ(s.get<double>("stream.datagram_bytes.p99"), 198);
    EXPECT_EQ(s.get<double>("stream.datagram_bytes.max"), 200);
    EXPECT_FALSE(s.get_child_optional("stream.delay_ms"));
    EXPECT_EQ(s.get<std::string>("calibration.running"), "true");
    EXPECT_EQ(s.get<std::string>("calibration.last_action"), "Save SPO2 point 98 -> 250");
    EXPECT_EQ(s.get<int>("calibration.counters.spo2_counter"), 250);
    EXPECT_EQ(s.get<int>("calibration.points_saved"), 3);
    board.calibrationEnded();
    EXPECT_NE(board.json().find("\"calibration\":{\"running\":false"), std::string::npos);
}

TEST(StatusBoardPercentileTest, NearestRank) {
    EXPECT_FALSE(StatusBoard::percentile({}, 0.5));
    EXPECT_EQ(*StatusBoard::percentile({5}, 0.99), 5);
    EXPECT_EQ(*StatusBoard::percentile({4, 1, 3, 2}, 0.5), 2);
    EXPECT_EQ(*StatusBoard::percentile({4, 1, 3, 2}, 0.99), 4);
}

// The controller feeds the board: the simulation's run state, its send cycles and the
// calibration procedure (the adaptors' part is seen end to end, tests/e2e).
class ControllerFeedsTheBoard : public testing::TestWithParam<EditionKind> {
protected:
    StatusBoard board{"bridge", StatusBoard::Edition::Json};
    halvex::test::TempDir dir;
    Configuration config{dir.file("settings.xml")};
    ConsoleCapture console;
    SimulatorSample::Options withBoard() {
        SimulatorSample::Options options;
        options.status = &board;
        return options;
    }
    RecordedController recorded{GetParam(), config, withBoard()};

    ptree status() {
        std::istringstream text(board.json());
        ptree tree;
        boost::property_tree::read_json(text, tree);
        return tree;
    }
};

TEST_P(ControllerFeedsTheBoard, RunStateSendCyclesAndCalibration) {
    SimulatorSample& controller = *recorded.controller;
    controller.parametersUpdated({intUpdate("HW_PATSPEED", 1), intUpdate("HW_PATMON_ENABLED", 1)});
    for (int i = 0; i < 3; ++i)
        controller.parametersUpdated(samples("ARTLINE", 10));
    ptree s = status();
    EXPECT_EQ(s.get<std::string>("simulator.scenario.running"), "true");
    EXPECT_NEAR(s.get<double>("send_cycles_per_s"), 1.0, 0.001);  // 3 cycles in the 3 s window

    controller.parametersUpdated({intUpdate("HW_PATSPEED", 0)});
    for (const auto& [action, argument] : std::vector<std::pair<int, int>>{{1, 0}, {3, 250}, {30, 98}}) {
        controller.parametersUpdated(
            {intUpdate("HW_PATMON_CALIB_ACTION", action), intUpdate("HW_PATMON_CALIB_ARG1", argument)});
    }
    s = status();
    EXPECT_EQ(s.get<std::string>("simulator.scenario.running"), "false");
    EXPECT_EQ(s.get<std::string>("calibration.running"), "true");
    EXPECT_EQ(s.get<std::string>("calibration.last_action"), "Save SPO2 point 98 -> 250");
    EXPECT_EQ(s.get<int>("calibration.counters.spo2_counter"), 250);
    EXPECT_EQ(s.get<int>("calibration.points_saved"), 1);

    // A stop keeps the last action; the thread's end is shown.
    controller.parametersUpdated({intUpdate("HW_PATMON_CALIB_ACTION", 0)});
    EXPECT_TRUE(halvex::test::eventually([&] { return status().get<std::string>("calibration.running") == "false"; }));
    EXPECT_EQ(status().get<std::string>("calibration.last_action"), "Stopping calibration");
}

INSTANTIATE_TEST_SUITE_P(Editions, ControllerFeedsTheBoard, testing::Values(EditionKind::Json, EditionKind::V22),
                         editionName);

}  // namespace
}  // namespace halvex::controller
