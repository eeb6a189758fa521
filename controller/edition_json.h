#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "controller/edition.h"
#include "controller/edition_json_adaptor.h"

namespace halvex::controller {

// What halvex-relay-json's controller does differently: the simulator server
// addresses come from the configuration ("SimulatorIP", "RHMIP"); ETCO2 is forwarded
// as a command with its own countdown and CAPNOGRAM is not used; catheter zero states
// go to the unit at once; the unit's output is switched by enabling its streaming; the
// supervision loop reaches a lost unit again after every failed check and selects the
// unit's default calibration while nothing drives it.
//
// Reaching the unit again waits for as long as it takes, so the controller does it
// without its lock (simulator_sample.h): the simulator clients keep reading meanwhile.
// What the unit must hold (the streaming switch, the zero states, the calibration's
// settings) is kept here and told again by UnitStep::Restore, on every new connection:
// a unit that came back, rebooted or not, holds it within one streaming pass. The
// calibration save waits on the unit's answers, so the calibration thread does it.
class JsonEdition : public Edition {
public:
    // The WiFi set-up mode with this edition's unit: the process status. The
    // operator's stop reaches the unit's interrupt() through `stop` while it runs;
    // a stopped set-up prints nothing of its own and returns 1.
    static int setUpWifi(JsonUnitAdaptor& unit, const WifiSettings& settings, platform::StopRelay& stop);
    // The unit listing with this edition's unit: the network status of the unit at
    // `argument` (an IP address; when empty, the configuration's fixed address, the
    // configuration then given, loaded), one line per member. The process status. The
    // operator's stop reaches the unit's interrupt() through `stop`; a stopped listing
    // returns 1 without a line.
    static int listUnits(JsonUnitAdaptor& unit, const std::string& argument, const Configuration* configuration,
                         platform::StopRelay& stop);
    // What the configuration check finds in a loaded file for this edition.
    static std::vector<ConfigurationFinding> checkConfiguration(const Configuration& configuration);

    static constexpr ConfigurationKeys kConfigurationKeys{true};
    static constexpr Rules kRules{true, true, true, false, true};
    // The pause before a saved calibration is uploaded to the unit.
    static constexpr std::chrono::milliseconds kCalibrationSettle{2000};

    JsonEdition(Configuration& configuration, std::unique_ptr<JsonUnitAdaptor> unit);

    // The APP inputs this edition subscribes, in subscription order.
    static const std::vector<com_krel::ParameterRequest>& appInputList();

    JsonUnitAdaptor& unit() override { return *unit_; }
    SimulatorLinks simulatorLinks() const override;
    int spo2FromSaO2(float sao2) const override;
    void simulatorEvent(const SimulatorEvent& event, bool unitAway) override;
    void sendCycle(SendCycle& cycle) override;
    UnitCheck checkUnit() override;
    void unitStep(UnitStep step) override;
    void calibrationAction(CalibrationAction action, int argument, CalibrationState& state) override;
    void calibrationThread(CalibrationPhase phase, const CalibrationState& state) override;

    // Tests shorten the pause before the upload.
    void setCalibrationSettle(std::chrono::milliseconds pause) { calibrationSettle = pause; }

private:
    void restoreUnit();
    void sendCalibrationSettings();
    void uploadCalibration(const CalibrationState& saved);

    std::unique_ptr<JsonUnitAdaptor> unit_;
    // Neither the simulation nor a calibration drives the unit. Read by the
    // supervision loop without the lock.
    std::atomic<bool> idle{true};
    // Under the controller's lock: what the unit must hold. The last zero state of
    // each catheter, by its key; the running procedure's last counter settings.
    std::map<std::string, std::string> zeroStates;
    std::optional<int> spo2Ratio;
    std::optional<int> co2FlowFactor;
    std::chrono::milliseconds calibrationSettle = kCalibrationSettle;
};

}  // namespace halvex::controller
