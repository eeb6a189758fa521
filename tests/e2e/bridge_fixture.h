#pragma once

// A bridge program run between in-process stand-ins (the fed simulator, a JSON or a
// v2.2 unit), so that a test sees what each peer saw. Torn down bridge first, so that
// it does not see its peers go away.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emulators/unit_json/unit_emulator.h"
#include "emulators/unit_v22/unit_emulator.h"
#include "tests/e2e/simulator_feed.h"
#include "tests/support/process.h"

namespace halvex::test {

template <class Param>
class BridgeBetweenStandIns : public testing::TestWithParam<Param> {
protected:
    void startBridge(const std::string& program, const std::string& settings) {
        dir_.write("settings.xml", settings);
        bridge_ = std::make_unique<ChildProcess>(std::vector<std::string>{program, "-f", dir_.file("settings.xml")},
                                                 dir_.path());
    }

    void startJsonUnit(const std::string& address) {
        jsonUnit_ = std::make_unique<halvex::emulators::unit_json::UnitEmulator>(address);
        jsonUnit_->start();
    }

    void startV22Unit(const std::string& address, const std::string& serial, bool silent = false) {
        halvex::emulators::unit_v22::UnitEmulator::Options options;
        options.address = address;
        options.serialId = serial;
        v22Unit_ = std::make_unique<halvex::emulators::unit_v22::UnitEmulator>(options);
        v22Unit_->setSilent(silent);
        v22Unit_->start();
    }

    std::string log() { return "bridge stdout:\n" + bridge_->out() + "\nbridge stderr:\n" + bridge_->err(); }

    void TearDown() override {
        bridge_.reset();
        simulator_.reset();
        jsonUnit_.reset();
        v22Unit_.reset();
    }

    TempDir dir_;
    std::unique_ptr<FedSimulator> simulator_;
    std::unique_ptr<halvex::emulators::unit_json::UnitEmulator> jsonUnit_;
    std::unique_ptr<halvex::emulators::unit_v22::UnitEmulator> v22Unit_;
    std::unique_ptr<ChildProcess> bridge_;
};

}  // namespace halvex::test
