/*
 * Holds the unit work both editions share. initializeUnit reaches the configured unit,
 * reachUnitForWifi reaches a given address once for WiFi set-up, and sendVitals and
 * sendPressureWaves send the common parts of a send cycle. interrupt and pause share pauseLock_
 * and interrupted_, so a stop ends any pause.
 */
#include "controller/edition.h"

#include "platform/line_sink.h"

namespace halvex::controller {

bool Edition::initializeUnit() {
    return unit().initialize(configuration.SerialID, configuration.IPAddress, configuration.IPRangeStart,
                             configuration.IPRangeEnd, true);
}

void Edition::interrupt() {
    {
        std::lock_guard<std::mutex> guard(pauseLock_);
        // Set under pauseLock_ so a waiter checking its predicate cannot miss the notify. Nothing
        // resets it, so every later pause returns false at once.
        interrupted_ = true;
    }
    pauseEnd_.notify_all();
    unit().interrupt();
}

bool Edition::pause(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> guard(pauseLock_);
    // The predicate makes wait_for return true once interrupted_ is set, so this yields true only
    // when the whole duration passed.
    return !pauseEnd_.wait_for(guard, duration, [this] { return interrupted_; });
}

bool Edition::reachUnitForWifi(UnitAdaptor& unit, const WifiSettings& settings, const platform::StopRelay& stop) {
    if (unit.initialize("", settings.unitAddress, "", "", false))
        return true;
    if (!stop.requested())
        halvex::platform::printErr("HX>Unable to initialize the Halvex adapter. Leaving now!");
    return false;
}

void Edition::sendVitals(UnitAdaptor& unit, const SendCycle& cycle) {
    if (const auto& pressure = cycle.bloodPressure) {
        // An unmeasured reading clears the unit's value instead of leaving the previous one shown.
        if (pressure->measured)
            unit.sendBloodPressure(pressure->systolic, pressure->diastolic, pressure->mean);
        else
            unit.clearBloodPressure();
    }
    if (cycle.heartRate)
        unit.sendHeartRate(*cycle.heartRate);
    if (cycle.respirationRate)
        unit.sendRespirationRate(*cycle.respirationRate);
    if (const auto& temperatures = cycle.temperatures) {
        if (temperatures->body.measured)
            unit.sendTemperature1(temperatures->body.value);
        else
            unit.clearTemperature1();
        if (temperatures->blood.measured)
            unit.sendTemperature2(temperatures->blood.value);
        else
            unit.clearTemperature2();
    }
}

void Edition::sendPressureWaves(UnitAdaptor& unit, SendCycle& cycle) {
    if (cycle.arterial)
        unit.sendAbpWave(*cycle.arterial);
    if (cycle.centralVenous)
        unit.sendCvpWave(*cycle.centralVenous);
    if (cycle.pulmonaryArtery)
        unit.sendPapWave(*cycle.pulmonaryArtery);
}

}  // namespace halvex::controller
