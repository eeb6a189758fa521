#include "controller/edition_v22.h"

#include <boost/asio/ip/address_v4.hpp>

#include <exception>
#include <optional>

#include "controller/curves.h"
#include "platform/line_sink.h"

namespace halvex::controller {

using com_krel::ParameterRequest;
using halvex::platform::printErr;
using halvex::platform::printOut;

namespace {
const char* const kLocalServer = "127.0.0.1";
}

const float V22Edition::kPulse[kPulseLength] = {
    0.0f,   10.94f, 17.80f, 24.58f, 31.26f, 37.80f, 44.16f, 50.32f, 56.23f, 61.88f, 67.23f, 72.25f, 76.92f,
    81.22f, 85.11f, 88.59f, 91.63f, 94.22f, 96.34f, 97.99f, 99.15f, 99.82f, 99.99f, 99.67f, 98.86f, 97.56f,
    95.77f, 93.51f, 90.79f, 87.62f, 84.01f, 80.00f, 79.90f, 79.59f, 79.08f, 78.36f, 77.45f, 76.33f, 75.02f,
    73.52f, 71.82f, 69.95f, 67.89f, 65.66f, 63.26f, 60.70f, 57.98f, 55.12f, 52.11f, 48.97f, 45.70f, 42.32f,
    38.82f, 35.23f, 31.55f, 27.78f, 23.95f, 20.05f, 16.10f, 12.11f, 8.09f};

V22Edition::V22Edition(Configuration& config, std::unique_ptr<V22UnitAdaptor> adaptor)
    : Edition(config, kRules), unit_(std::move(adaptor)) {}

const std::vector<ParameterRequest>& V22Edition::appInputList() {
    using com_krel::TypeFloat;
    using com_krel::TypeInteger;
    static const std::vector<ParameterRequest> inputs = {
        {"ARTERIAL_CATHETER_DEPTH", TypeInteger, 0}, {"CVP_CATHETER_DEPTH", TypeInteger, 0},
        {"PA_CATHETER_DEPTH", TypeInteger, 0},       {"PULSE_SENSOR", TypeInteger, 0},
        {"SPO2_PROBE", TypeInteger, 0},              {"CAPNOGRAPH_SENSOR", TypeInteger, 0},
        {"TEMP_BODY_SENSOR", TypeInteger, 0},        {"TEMP_BLOOD_SENSOR", TypeInteger, 0},
        {"NIBP_SENSOR", TypeInteger, 0},             {"SIMULATOR_XCONNECTED", TypeInteger, 0},
        {"ARTLINE", TypeFloat, 1},                   {"PLINE", TypeFloat, 1},
        {"CVPLINE", TypeFloat, 1},                   {"CAPNOGRAM", TypeFloat, 1},
        {"PLETH", TypeFloat, 1},                     {"SAO2", TypeFloat, 0},
        {"EXT_DABP", TypeInteger, 0},                {"EXT_MAP", TypeInteger, 0},
        {"EXT_SABP", TypeInteger, 0},                {"HRPM", TypeInteger, 0},
        {"RRPM", TypeInteger, 0},                    {"BODY_TEMP", TypeFloat, 0},
        {"bloodTemp", TypeFloat, 0},
    };
    return inputs;
}

SimulatorLinks V22Edition::simulatorLinks() const { return {appInputList(), kLocalServer, kLocalServer}; }

int V22Edition::spo2FromSaO2(float sao2) const { return spo2Curve(configuration.SPO2Calibration, sao2); }

// Only the simulation's run state reaches this unit at once.
void V22Edition::simulatorEvent(const SimulatorEvent& event, bool) {
    if (event.kind == SimulatorEvent::Kind::SimulationRunning)
        unit_->associate();
    else if (event.kind == SimulatorEvent::Kind::SimulationStopped)
        unit_->disable();
}

// One batch per cycle; the capnogram is mapped through the CO2 curve as it goes out.
void V22Edition::sendCycle(SendCycle& cycle) {
    unit_->beginBatch();
    if (cycle.oximetry) {
        unit_->sendSpO2Probe(cycle.oximetry->attached);
        if (cycle.oximetry->attached)
            unit_->sendSpO2(cycle.oximetry->spo2);
    }
    if (cycle.pleth)
        unit_->sendPlethWave(*cycle.pleth);
    sendVitals(*unit_, cycle);
    if (cycle.capnogram) {
        std::vector<float> co2;
        co2.reserve(cycle.capnogram->size());
        for (float sample : *cycle.capnogram)
            co2.push_back(co2Curve(configuration.CO2Calibration, sample));
        unit_->sendCo2Wave(co2);
    } else if (cycle.clearCo2) {
        unit_->clearCo2();
    }
    sendPressureWaves(*unit_, cycle);
    unit_->flushBatch();
}

// A unit that does not answer counts as associated (see V22UnitAdaptor).
UnitCheck V22Edition::checkUnit() { return {unit_->checkAssociation()}; }

void V22Edition::unitStep(UnitStep step) {
    switch (step) {
    case UnitStep::Reach:
        unit_->disable();
        unit_->associate();
        break;
    case UnitStep::Release:
        unit_->disable();
        break;
    case UnitStep::Restore:   // the controller's countdowns bring every value again
    case UnitStep::KeepIdle:  // never asked: this edition leaves an idle unit alone
        break;
    }
}

// ---- The monitor calibration procedure ----

// The configuration's curves map a simulator value (the monitor's reading) to the
// unit's setting: the reading is the key.
void V22Edition::calibrationAction(CalibrationAction action, int argument, CalibrationState& state) {
    switch (action) {
    case CalibrationAction::Start:
        state.spo2Counter = 45;
        break;
    case CalibrationAction::SaveSpO2Point:
        state.spo2Points[argument] = state.spo2Counter;
        break;
    case CalibrationAction::SaveCo2Point:
        state.co2Points[argument] = state.co2Counter;
        break;
    case CalibrationAction::Save:
        saveCalibration(state);
        break;
    default:
        break;
    }
}

void V22Edition::saveCalibration(const CalibrationState& state) {
    if (!state.co2Points.empty()) {
        configuration.CO2Calibration.clear();
        for (const auto& [key, value] : state.co2Points)
            configuration.CO2Calibration[static_cast<float>(key)] = static_cast<float>(value);
    }
    if (!state.spo2Points.empty()) {
        configuration.SPO2Scale = state.spo2Scale;
        configuration.SPO2Calibration.clear();
        for (const auto& [key, value] : state.spo2Points)
            configuration.SPO2Calibration[static_cast<float>(key)] = static_cast<float>(value);
    }
    // The new tables drive the curves at once, whether or not the file could be written.
    configuration.save();
}

// The thread re-associates before every round (without the controller's lock: the
// association may wait on the unit) and sends one batch per round.
void V22Edition::calibrationThread(CalibrationPhase phase, const CalibrationState& state) {
    switch (phase) {
    case CalibrationPhase::Started:
        pulseIndex = 0;
        co2Index = 0;
        break;
    case CalibrationPhase::Refresh:
        unit_->associate();
        break;
    case CalibrationPhase::Round:
        sendCalibrationRound(state);
        break;
    default:
        break;
    }
}

// Fixed vitals, the SpO2 working values and 10 samples of each synthetic wave.
void V22Edition::sendCalibrationRound(const CalibrationState& state) {
    unit_->beginBatch();
    unit_->sendHeartRate(72);
    unit_->sendRespirationRate(10);
    std::vector<float> pleth;
    for (std::size_t i = 0; i < kSamplesPerRound; ++i) {
        pleth.push_back(kPulse[pulseIndex % kPulseLength]);
        pulseIndex = (pulseIndex + 1) % kPulseSamples;
    }
    unit_->sendSpO2Probe(true);
    unit_->sendSpO2Scale(state.spo2Scale);
    unit_->sendSpO2(state.spo2Counter);
    unit_->sendPlethWave(pleth);
    const float co2Level = static_cast<float>(state.co2Counter) / 1000.0f;
    std::vector<float> co2;
    for (std::size_t i = 0; i < kSamplesPerRound; ++i) {
        co2.push_back(co2Index < kCo2Period / 2 ? 0.0f : co2Level);
        co2Index = (co2Index + 1) % kCo2Period;
    }
    unit_->sendCo2Wave(co2);
    unit_->flushBatch();
}

// ---- WiFi set-up ----

namespace {
// The unit's WiFi command separates its fields with ',' and ends with '@', and has no
// escape: a name or password holding either would be stored differently than typed.
bool wifiTextSendable(const char* what, const std::string& text) {
    if (text.find_first_of(",@") == std::string::npos)
        return true;
    printErr(std::string("HX>ERROR>The WiFi ") + what +
             " contains ',' or '@', which the Halvex v2.2 unit cannot take. Nothing was sent.");
    return false;
}
}  // namespace

// The operator's stop reaches the adaptor's interrupt() through the relay and ends the
// set-up at its next step: an enabled unit is disabled here, the adaptor's destructor
// then releases it, and the entry point reports the stop; nothing is printed for it
// here. Neither WiFi command leaves after a stop.
int V22Edition::setUpWifi(V22UnitAdaptor& unit, const WifiSettings& settings, platform::StopRelay& stop) {
    if (!wifiTextSendable("network name", settings.ssid) || !wifiTextSendable("password", settings.password))
        return 1;
    // After the adaptor (the caller's): detached before it goes.
    const platform::StopRelay::Attachment attached(stop, [&unit] { unit.interrupt(); });
    const auto release = [&unit] {
        unit.disable();
        return 1;
    };
    if (!reachUnitForWifi(unit, settings, stop))
        return 1;
    unit.associate();
    if (stop.requested())
        return release();
    printOut("Enabling config mode...");
    unit.enterConfigMode();
    if (stop.requested())
        return release();
    printOut("WIFI factory reset...");
    const bool reset = unit.resetWifiToFactory();
    if (stop.requested())
        return release();
    if (!reset) {
        printErr("HX>ERROR>Unable to reset the Halvex unit WIFI settings to factory. Leaving now!");
        return 1;
    }
    printOut("WIFI configuration...");
    switch (unit.configureWifi(settings.ssid, settings.password)) {
    case V22UnitAdaptor::WifiOutcome::Reported:
        printOut("HX>WIFI configuration succeeded; power cycle the Halvex unit for changes to take effect");
        return 0;
    case V22UnitAdaptor::WifiOutcome::Acknowledged:
        // The unit took the credentials; whether it joins the network shows after a
        // power cycle. Not a failure: the set-up did all it could.
        printOut("HX>WIFI configuration acknowledged, but the Halvex unit reported no outcome; power cycle the "
                 "Halvex unit and check that it joins the network");
        return 0;
    case V22UnitAdaptor::WifiOutcome::Stopped:
        return release();
    case V22UnitAdaptor::WifiOutcome::Silent:
        break;
    }
    printErr("HX>ERROR>The Halvex unit did not answer the WIFI configuration. Leaving now!");
    return 1;
}

// ---- Unit listing ----

namespace {

bool dottedIPv4(const std::string& text) {
    boost::system::error_code error;
    boost::asio::ip::make_address_v4(text, error);
    return !error;
}

// The search a listing's argument names; none, after its "HX>ERROR>" line, when the
// argument names none.
std::optional<UnitSearch> searchOfArgument(const std::string& argument) {
    if (argument == "broadcast")
        return UnitSearch{UnitSearch::Kind::Broadcast, {}, {}};
    const std::size_t dash = argument.find('-');
    if (dash == std::string::npos) {
        if (dottedIPv4(argument))
            return UnitSearch{UnitSearch::Kind::Address, argument, {}};
    } else {
        const std::string first = argument.substr(0, dash);
        const std::string last = argument.substr(dash + 1);
        if (dottedIPv4(first) && dottedIPv4(last)) {
            if (boost::asio::ip::make_address_v4(first).to_uint() < boost::asio::ip::make_address_v4(last).to_uint())
                return UnitSearch{UnitSearch::Kind::Range, first, last};
            printErr("HX>ERROR>--list-units: the range's first address must be below its last: " + argument);
            return std::nullopt;
        }
    }
    printErr("HX>ERROR>--list-units: \"" + argument +
             "\" is neither an IPv4 address, a range START-END of IPv4 addresses, nor broadcast");
    return std::nullopt;
}

}  // namespace

// Every unit is printed as it answers, so a long range shows its finds as it goes
// and a stopped listing has shown what it found.
int V22Edition::listUnits(V22UnitAdaptor& unit, const std::string& argument, const Configuration* config,
                          platform::StopRelay& stop) {
    std::optional<UnitSearch> search;
    if (!argument.empty())
        search = searchOfArgument(argument);
    else if (config && !config->IPAddress.empty())
        search = UnitSearch{UnitSearch::Kind::Address, config->IPAddress, {}};
    else if (config && !config->IPRangeStart.empty() && !config->IPRangeEnd.empty())
        search = UnitSearch{UnitSearch::Kind::Range, config->IPRangeStart, config->IPRangeEnd};
    else
        search = UnitSearch{UnitSearch::Kind::Broadcast, {}, {}};
    if (!search)
        return 1;
    // After the adaptor (the caller's): detached before it goes.
    const platform::StopRelay::Attachment attached(stop, [&unit] { unit.interrupt(); });
    std::size_t answered = 0;
    try {
        answered = unit.listUnits(*search, [](const ListedUnit& found) {
            printOut("HX>Unit " + found.address + (found.associated ? " associated" : " serial Id: " + found.serialId));
        });
    } catch (const std::exception& error) {
        if (!stop.requested())
            printErr(std::string("HX>ERROR>") + error.what());
        return 1;
    }
    if (stop.requested())
        return 1;
    if (answered == 0) {
        printErr("HX>ERROR>No Halvex unit answered");
        return 1;
    }
    printOut("HX>" + std::to_string(answered) + (answered == 1 ? " Halvex unit answered" : " Halvex units answered"));
    return 0;
}

// ---- Configuration check ----

namespace {

// A table whose values both rise and fall between neighbouring keys bends its curve
// back: two monitor readings would map to one setting.
bool movesOneWay(const std::map<float, float>& table) {
    bool rises = false, falls = false;
    const float* previous = nullptr;
    for (const auto& entry : table) {
        if (previous) {
            rises = rises || entry.second > *previous;
            falls = falls || entry.second < *previous;
        }
        previous = &entry.second;
    }
    return !(rises && falls);
}

}  // namespace

// How the unit will be found, and whether the curves are sound.
std::vector<ConfigurationFinding> V22Edition::checkConfiguration(const Configuration& config) {
    std::vector<ConfigurationFinding> findings;
    if (config.SerialID.empty())
        findings.push_back({false, "SerialID is empty: the bridge takes the first unit found."});
    const bool range = !config.IPRangeStart.empty() && !config.IPRangeEnd.empty();
    if (!config.IPAddress.empty()) {
        if (range)
            findings.push_back({false, "IPRangeStart and IPRangeEnd are not used while IPAddress is set."});
    } else if (range) {
        boost::system::error_code startError, endError;
        const auto start = boost::asio::ip::make_address_v4(config.IPRangeStart, startError);
        const auto end = boost::asio::ip::make_address_v4(config.IPRangeEnd, endError);
        if (startError)
            findings.push_back({true, "IPRangeStart \"" + config.IPRangeStart + "\" is no IPv4 address."});
        if (endError)
            findings.push_back({true, "IPRangeEnd \"" + config.IPRangeEnd + "\" is no IPv4 address."});
        if (!startError && !endError && start.to_uint() >= end.to_uint())
            findings.push_back({true, "IP Range incorrect, end address > start address"});
    } else {
        findings.push_back({false, "No IPAddress and no range: the bridge looks for the unit by broadcast."});
    }
    if (!movesOneWay(config.SPO2Calibration))
        findings.push_back({false, "The SPO2Calibration values do not move in one direction."});
    if (!movesOneWay(config.CO2Calibration))
        findings.push_back({false, "The CO2Calibration values do not move in one direction."});
    return findings;
}

}  // namespace halvex::controller
