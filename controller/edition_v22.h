#pragma once

#include <memory>
#include <string>
#include <vector>

#include "controller/edition.h"
#include "controller/edition_v22_adaptor.h"

namespace halvex::controller {

// What halvex-relay-v22's controller does differently: both simulator links go to
// this machine; SaO2 and capnogram values are mapped through the configuration's
// calibration curves; the unit's output is switched by associating with it and
// disabling it; each send cycle is one batch of commands that carries the probe
// state and the CO2 waveform; the supervision loop only watches the association
// while something drives the unit, and re-associates a lost unit. The adaptor takes
// the supervision's and the calibration thread's queries beside the batches (see
// V22UnitAdaptor), so the stream keeps its rhythm while they wait for the unit.
class V22Edition : public Edition {
public:
    // The WiFi set-up mode with this edition's unit: the process status. The
    // operator's stop reaches the unit's interrupt() through `stop` while it runs;
    // a stopped set-up prints nothing of its own and returns 1.
    static int setUpWifi(V22UnitAdaptor& unit, const WifiSettings& settings, platform::StopRelay& stop);
    // The unit listing with this edition's unit: the process status, 0 when at least
    // one unit answered. `argument` is an address, a range START-END or "broadcast";
    // when empty, the configuration's fixed address, else its range, else broadcast
    // (the configuration is then given, loaded). The operator's stop reaches the
    // unit's interrupt() through `stop`; a stopped listing returns 1 without a line.
    static int listUnits(V22UnitAdaptor& unit, const std::string& argument, const Configuration* configuration,
                         platform::StopRelay& stop);
    // What the configuration check finds in a loaded file for this edition.
    static std::vector<ConfigurationFinding> checkConfiguration(const Configuration& configuration);

    static constexpr ConfigurationKeys kConfigurationKeys{false};
    static constexpr Rules kRules{false, false, false, true, false};
    // The calibration thread's synthetic waves: a table of 122 samples holding one
    // pulse of 61 samples twice, and a CO2 square wave of 500 samples (250 at 0, 250
    // at the CO2 counter / 1000).
    static constexpr std::size_t kPulseLength = 61;
    static constexpr std::size_t kPulseSamples = 2 * kPulseLength;
    static constexpr std::size_t kCo2Period = 500;
    static constexpr std::size_t kSamplesPerRound = 10;
    static const float kPulse[kPulseLength];

    V22Edition(Configuration& configuration, std::unique_ptr<V22UnitAdaptor> unit);

    // The APP inputs this edition subscribes, in subscription order.
    static const std::vector<com_krel::ParameterRequest>& appInputList();

    V22UnitAdaptor& unit() override { return *unit_; }
    SimulatorLinks simulatorLinks() const override;
    int spo2FromSaO2(float sao2) const override;
    void simulatorEvent(const SimulatorEvent& event, bool unitAway) override;
    void sendCycle(SendCycle& cycle) override;
    UnitCheck checkUnit() override;
    void unitStep(UnitStep step) override;
    void calibrationAction(CalibrationAction action, int argument, CalibrationState& state) override;
    void calibrationThread(CalibrationPhase phase, const CalibrationState& state) override;

private:
    void saveCalibration(const CalibrationState& state);
    void sendCalibrationRound(const CalibrationState& state);

    std::unique_ptr<V22UnitAdaptor> unit_;
    // Where the calibration thread's synthetic pleth and CO2 waves are.
    std::size_t pulseIndex = 0;
    std::size_t co2Index = 0;
};

}  // namespace halvex::controller
