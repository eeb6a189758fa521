#include "controller/edition_json.h"

#include <climits>
#include <exception>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

#include "platform/line_sink.h"

namespace halvex::controller {

using com_krel::ParameterRequest;
using halvex::platform::printErr;
using halvex::platform::printOut;

namespace {

// The unit's pending-message key of each catheter's zero state.
const char* zeroStateKey(Catheter catheter) {
    switch (catheter) {
    case Catheter::Arterial: return "abpZeroState";
    case Catheter::CentralVenous: return "cvpZeroState";
    case Catheter::PulmonaryArtery: break;
    }
    return "papZeroState";
}

}  // namespace

JsonEdition::JsonEdition(Configuration& config, std::unique_ptr<JsonUnitAdaptor> adaptor)
    : Edition(config, kRules), unit_(std::move(adaptor)) {}

const std::vector<ParameterRequest>& JsonEdition::appInputList() {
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
        {"EXT_SABP", TypeInteger, 0},                {"SPA", TypeInteger, 0},
        {"DPA", TypeInteger, 0},                     {"ETCO2", TypeInteger, 0},
        {"HRPM", TypeInteger, 0},                    {"RRPM", TypeInteger, 0},
        {"BODY_TEMP", TypeFloat, 0},                 {"bloodTemp", TypeFloat, 0},
    };
    return inputs;
}

SimulatorLinks JsonEdition::simulatorLinks() const {
    return {appInputList(), configuration.RHMIP, configuration.SimulatorIP};
}

// SaO2 in whole percent, truncated toward zero; a value beyond the range of int is
// held at its end.
int JsonEdition::spo2FromSaO2(float sao2) const {
    if (sao2 >= static_cast<float>(INT_MAX))
        return INT_MAX;
    if (sao2 <= static_cast<float>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(sao2);
}

void JsonEdition::simulatorEvent(const SimulatorEvent& event, bool unitAway) {
    switch (event.kind) {
    case SimulatorEvent::Kind::SimulationRunning:
        if (debug)
            printOut("Got here1 (parametersUpdated)");
        idle = false;
        // Restore switches a unit that is away.
        if (!unitAway)
            unit_->setStreamingEnabled(true);
        break;
    case SimulatorEvent::Kind::SimulationStopped:
        if (debug)
            printOut("Got here2 (parametersUpdated)");
        idle = true;
        if (!unitAway)
            unit_->setStreamingEnabled(false);
        break;
    case SimulatorEvent::Kind::CatheterDepth: {
        const char* key = zeroStateKey(event.catheter);
        zeroStates[key] = event.value == 0 ? "Zeroing" : "NotZeroing";
        if (!unitAway)
            unit_->sendCommand(key, zeroStates[key]);
        break;
    }
    case SimulatorEvent::Kind::SpO2Probe:
        printOut(std::string("Got update for SpO2 probe param: SPO2_PROBE: ") + (event.value != 0 ? "1" : "0"));
        break;
    }
}

// The unit takes the values into its pending messages; the order here is the order
// of their keys' updates.
void JsonEdition::sendCycle(SendCycle& cycle) {
    if (cycle.oximetry && cycle.oximetry->attached)
        unit_->sendSpO2(cycle.oximetry->spo2);
    if (cycle.pleth)
        unit_->sendPlethWave(*cycle.pleth);
    sendVitals(*unit_, cycle);
    if (cycle.etco2)
        unit_->sendCommand("etCO2", *cycle.etco2);
    if (cycle.clearCo2)
        unit_->clearCo2();
    sendPressureWaves(*unit_, cycle);
}

UnitCheck JsonEdition::checkUnit() {
    if (!unit_->isConnected())
        return {false, UnitCheck::Then::Reconnect};
    return {true, idle ? UnitCheck::Then::KeepIdle : UnitCheck::Then::Nothing};
}

void JsonEdition::unitStep(UnitStep step) {
    switch (step) {
    case UnitStep::Reach:
        initializeUnit();
        break;
    case UnitStep::Restore:
        restoreUnit();
        break;
    case UnitStep::KeepIdle:
        unit_->sendCalSelect();
        break;
    case UnitStep::Release:
        if (debug)
            printOut("Destroying SimulatorSample object!");
        break;
    }
}

// A new connection: the unit may have rebooted, or missed what was handed over while
// it was away. An error of the unit is reported here, the supervision loop carries on.
void JsonEdition::restoreUnit() {
    try {
        unit_->setStreamingEnabled(!idle);
        for (const auto& [key, state] : zeroStates)
            unit_->sendCommand(key, state);
        sendCalibrationSettings();
    } catch (const std::exception& error) {
        printErr(std::string("HX>ERROR>") + error.what());
    }
}

void JsonEdition::sendCalibrationSettings() {
    if (spo2Ratio)
        unit_->sendSpO2Ratio(*spo2Ratio);
    if (co2FlowFactor) {
        unit_->sendRespirationRate(10);
        unit_->sendCo2FlowFactor(*co2FlowFactor);
    }
}

// ---- The monitor calibration procedure ----

// The unit keys a point by the counter it was driven with; the counters drive the
// unit at once.
void JsonEdition::calibrationAction(CalibrationAction action, int argument, CalibrationState& state) {
    switch (action) {
    case CalibrationAction::Start:
        spo2Ratio.reset();
        co2FlowFactor.reset();
        break;
    case CalibrationAction::SetSpO2Counter:
        if (argument > 0) {
            spo2Ratio = argument;
            unit_->sendSpO2Ratio(argument);
        }
        break;
    case CalibrationAction::SetCo2Counter:
        if (argument > 0) {
            printOut("Sending co2FlowFactor of " + std::to_string(argument));
            co2FlowFactor = argument;
            unit_->sendRespirationRate(10);
            unit_->sendCo2FlowFactor(argument);
        }
        break;
    case CalibrationAction::SaveSpO2Point:
        state.spo2Points[state.spo2Counter] = argument;
        break;
    case CalibrationAction::SaveCo2Point:
        state.co2Points[state.co2Counter] = argument;
        break;
    default:  // the Save is the calibration thread's (CalibrationPhase::Save)
        break;
    }
}

// On the calibration thread, without the controller's lock: the unit settles, then
// each table with points replaces the unit's. A stop ends the pause and, through the
// adaptor's interrupt, the exchanges.
void JsonEdition::uploadCalibration(const CalibrationState& saved) {
    if (!pause(calibrationSettle))
        throw std::runtime_error("The calibration was not uploaded: the bridge is stopping.");
    if (!saved.spo2Points.empty())
        unit_->uploadCalibration(JsonUnitAdaptor::CalibrationType::SpO2, saved.spo2Points);
    if (!saved.co2Points.empty())
        unit_->uploadCalibration(JsonUnitAdaptor::CalibrationType::CO2, saved.co2Points);
}

// The thread only keeps the unit streaming; the values come from the counters'
// commands. When the simulation took over, its speed handling has switched the
// stream on: the unit keeps streaming instead of falling silent until the next speed
// update. The counters' settings are held for a new connection while the procedure
// runs, and no longer.
void JsonEdition::calibrationThread(CalibrationPhase phase, const CalibrationState& state) {
    switch (phase) {
    case CalibrationPhase::Started:
        printOut("Entered calibration mode...");
        idle = false;
        unit_->setStreamingEnabled(true);
        break;
    case CalibrationPhase::Save:
        uploadCalibration(state);
        break;
    case CalibrationPhase::Ended:
        printOut("exiting calibration mode...");
        idle = true;
        spo2Ratio.reset();
        co2FlowFactor.reset();
        unit_->setStreamingEnabled(false);
        break;
    case CalibrationPhase::EndedBySimulation:
        printOut("exiting calibration mode...");
        spo2Ratio.reset();
        co2FlowFactor.reset();
        break;
    default:
        break;
    }
}

// ---- WiFi set-up ----

// The operator's stop reaches the adaptor's interrupt() through the relay: it ends the
// connection attempts, the settle pause and the status exchange at once. The adaptor's
// destructor then closes the connection and the entry point reports the stop; nothing
// is printed for it here.
int JsonEdition::setUpWifi(JsonUnitAdaptor& unit, const WifiSettings& settings, platform::StopRelay& stop) {
    // After the adaptor (the caller's): detached before it goes.
    const platform::StopRelay::Attachment attached(stop, [&unit] { unit.interrupt(); });
    if (!reachUnitForWifi(unit, settings, stop))
        return 1;
    printOut("WIFI configuration...");
    bool joined = false;
    try {
        joined = unit.sendWifiCredentials(settings.ssid, settings.password);
    } catch (const std::exception& error) {
        // A unit that does not answer the status request is a failed set-up too.
        if (!stop.requested())
            printErr(std::string("HX>ERROR>") + error.what());
    }
    if (joined) {
        printOut("HX>WIFI configuration succeeded.");
        return 0;
    }
    if (stop.requested())
        return 1;
    printErr("HX>ERROR: WIFI configuration failed; please revalidate your SSID and Password...");
    return 1;
}

// ---- Unit listing ----

// The unit is reached at one address; the link's own limits bound the connection and
// the status exchange, and the adaptor closes the connection before this prints.
int JsonEdition::listUnits(JsonUnitAdaptor& unit, const std::string& argument, const Configuration* config,
                           platform::StopRelay& stop) {
    const std::string address = argument.empty() && config ? config->IPAddress : argument;
    if (address.empty()) {
        printErr("HX>ERROR>--list-units: no address given, and the configuration file names none (IPAddress)");
        return 1;
    }
    boost::system::error_code invalid;
    boost::asio::ip::make_address(address, invalid);
    if (invalid) {
        printErr("HX>ERROR>--list-units: \"" + address +
                 "\" is no IP address; this edition asks the unit at one address");
        return 1;
    }
    // After the adaptor (the caller's): detached before it goes.
    const platform::StopRelay::Attachment attached(stop, [&unit] { unit.interrupt(); });
    JsonUnitAdaptor::StatusMembers members;
    try {
        members = unit.readNetworkStatus(address);
    } catch (const std::exception& error) {
        if (!stop.requested())
            printErr("HX>ERROR>No network status from the Halvex unit at " + address + ": " + error.what());
        return 1;
    }
    if (stop.requested())
        return 1;
    if (members.empty()) {
        printErr("HX>ERROR>The Halvex unit at " + address + " sent a network status without members");
        return 1;
    }
    printOut("HX>Network status of the Halvex unit at " + address + ":");
    for (const auto& [name, value] : members)
        printOut(name + ": " + value);
    return 0;
}

// ---- Configuration check ----

// The unit is reached at its fixed address only; the range and the serial id are not
// read by this edition.
std::vector<ConfigurationFinding> JsonEdition::checkConfiguration(const Configuration& config) {
    std::vector<ConfigurationFinding> findings;
    if (config.IPAddress.empty()) {
        findings.push_back({true, "IPAddress is empty: this edition reaches the unit at a fixed address only."});
    } else {
        boost::system::error_code error;
        boost::asio::ip::make_address(config.IPAddress, error);
        if (error)
            findings.push_back({true, "IPAddress \"" + config.IPAddress + "\" is no IP address."});
    }
    for (const auto& [name, address] : {std::pair<const char*, const std::string&>{"SimulatorIP", config.SimulatorIP},
                                        std::pair<const char*, const std::string&>{"RHMIP", config.RHMIP}}) {
        boost::system::error_code error;
        boost::asio::ip::make_address(address, error);
        if (error)
            findings.push_back({true, std::string(name) + " \"" + address + "\" is no IP address."});
    }
    if (!config.IPRangeStart.empty() || !config.IPRangeEnd.empty())
        findings.push_back({false, "IPRangeStart and IPRangeEnd are not used by this edition."});
    return findings;
}

}  // namespace halvex::controller
