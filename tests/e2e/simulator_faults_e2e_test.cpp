// Both programs through a day in the lab: the simulator first accepts and stays
// silent, then restarts without a patient, starts, pauses, resumes, ends and switches
// SCEs (scenarios/lab-day.scenario, played at four times its pace). Whenever the
// patient runs, the heart rate the scenario sets next must reach the unit: never a
// bridge that looks connected and forwards nothing. The stand-ins run in-process.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulators/sim_server/patient.h"
#include "emulators/sim_server/scenario.h"
#include "emulators/unit_json/unit_emulator.h"
#include "emulators/unit_v22/unit_emulator.h"
#include "tests/e2e/bridge_fixture.h"
#include "tests/e2e/bridge_settings.h"
#include "tests/e2e/simulator_feed.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace {

namespace emu = halvex::emulators::sim_server;
using halvex::test::ChildProcess;
using halvex::test::eventually;
using halvex::test::FedSimulator;
using halvex::test::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Action = emu::ScenarioStep::Action;

const halvex::test::Loopback kNet(halvex::test::LoopbackBlock::SimulatorFaultsE2e);
const std::string kJsonUnitAddress = kNet.host(0);
const std::string kJsonSimAddress = kNet.host(1);
const std::string kV22UnitAddress = kNet.host(2);
const std::string kSerial = "HX22-LAB";
constexpr double kPace = 4;  // the scenario's seconds per second of the test
// From an event to the unit showing the patient's value: a reconnection (pause and
// handshake), a subscription, a send cycle; with room for the sanitizers.
constexpr auto kFollowLimit = 15s;

enum class Edition { Json, V22 };

class SimulatorFaults : public halvex::test::BridgeBetweenStandIns<Edition> {
protected:
    void SetUp() override {
        if (GetParam() == Edition::Json) {
            startJsonUnit(kJsonUnitAddress);
            simulator_ = std::make_unique<FedSimulator>(kJsonSimAddress);
        } else {
            startV22Unit(kV22UnitAddress, kSerial);
            simulator_ = std::make_unique<FedSimulator>();  // the v2.2 edition's fixed 127.0.0.1
        }
    }

    void startBridge() {
        const bool json = GetParam() == Edition::Json;
        BridgeBetweenStandIns<Edition>::startBridge(
            std::string(HALVEX_BIN_DIR) + (json ? "/halvex-relay-json" : "/halvex-relay-v22"),
            json ? halvex::test::jsonBridgeSettings(kJsonUnitAddress, kJsonSimAddress)
                 : halvex::test::v22BridgeSettings(kSerial, kV22UnitAddress));
    }

    // The heart rate the unit shows now, as its text.
    std::string unitHeartRate() {
        if (jsonUnit_) {
            const auto stats = jsonUnit_->snapshot();
            const auto it = stats.vitals.find("hr");
            return it == stats.vitals.end() ? "" : it->second;
        }
        const auto stats = v22Unit_->snapshot();
        const auto it = stats.values.find("HR");
        return it == stats.values.end() ? "" : it->second;
    }

    bool unitShows(int heartRate, std::chrono::milliseconds limit) {
        return eventually([&] { return unitHeartRate() == std::to_string(heartRate); }, limit);
    }
};

std::vector<emu::ScenarioStep> labDay() {
    std::string error;
    const std::string path = emu::findScenario("lab-day", emu::scenarioFolders(), error);
    EXPECT_FALSE(path.empty()) << error;
    std::ifstream in(path);
    std::vector<emu::ScenarioStep> steps;
    EXPECT_TRUE(emu::parseScenario(in, emu::standardPatientParameters(), steps, error)) << error;
    return steps;
}

TEST_P(SimulatorFaults, TheUnitFollowsTheSimulatorThroughALabDay) {
    emu::SimServerEmulator& server = simulator_->server();
    // The first connection of each protocol is accepted and never answered.
    server.silence(emu::Protocol::Sim, 1);
    server.silence(emu::Protocol::App, 1);
    startBridge();
    for (const char* line :
         {"SIM protocol: no reply to the input subscription within 10 s. Dropping the connection and trying again.",
          "APP protocol: no answer to the flow-control request within 10 s. Dropping the connection and trying "
          "again."}) {
        EXPECT_TRUE(bridge_->waitForLine(line, 30s, true)) << line << "\n" << log();
    }
    ASSERT_TRUE(unitShows(72, 30s)) << "heart rate " << unitHeartRate() << "\n" << log();

    // Whether the patient runs: an SCE is active and the simulation is not paused.
    bool sceActive = true;
    bool speedOne = true;
    std::size_t checked = 0;
    const auto start = Clock::now();
    for (const emu::ScenarioStep& step : labDay()) {
        if (step.at == 0) continue;  // the state the server started in
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(step.at / kPace)));
        emu::applyStep(step, server);
        switch (step.action) {
        case Action::Restart:
        case Action::SceEnd:
        case Action::SceEndNotice: sceActive = false; break;
        case Action::SceStart:
        case Action::SceSwitch:
        case Action::SceResume: sceActive = true; break;
        case Action::Set:
            if (step.id == "HW_PATSPEED") speedOne = step.value == 1;
            break;
        default: break;
        }
        if (step.action == Action::Set && step.id == "HRPM" && sceActive && speedOne) {
            const int heartRate = static_cast<int>(step.value);
            EXPECT_TRUE(unitShows(heartRate, kFollowLimit))
                << "at " << step.at << " s of the lab day the heart rate became " << heartRate << "; the unit shows "
                << unitHeartRate() << "\n"
                << log();
            ++checked;
        }
    }
    EXPECT_GE(checked, 6u) << "the lab day checks the unit after most of its events";
    const auto errors = server.clientErrors();
    EXPECT_EQ(errors.total, 0u) << (errors.last.empty() ? "" : errors.last.front());
}

INSTANTIATE_TEST_SUITE_P(Editions, SimulatorFaults, testing::Values(Edition::Json, Edition::V22),
                         [](const testing::TestParamInfo<Edition>& e) {
                             return e.param == Edition::Json ? "Json" : "V22";
                         });

}  // namespace
