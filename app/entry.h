#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "configuration/configuration.h"
#include "controller/edition.h"
#include "controller/status_board.h"
#include "platform/stop_requests.h"

namespace halvex::app {

using configuration::Configuration;
using configuration::ConfigurationKeys;

// Name of the system-wide guard that lets only one bridge, of either edition, run on
// a machine at a time.
inline constexpr const char* kInstanceGuardName = "Global\\PatientSimulatorHalvex";

// What makes one program of the bridge: the configuration keys its edition reads, how
// to build its edition (with the edition's unit adaptor) for each controller, and its
// WiFi set-up with an adaptor of its own (returns the process status). The set-up
// hands the operator's stop to its adaptor through `stop` (the edition attaches the
// adaptor's interrupt()), and releases the unit before it returns.
struct Program {
    ConfigurationKeys configurationKeys;
    // `status` (null without --status) is handed to the edition's unit adaptor.
    std::function<std::unique_ptr<controller::Edition>(Configuration&, controller::StatusBoard* status)> makeEdition;
    std::function<int(const controller::WifiSettings&, platform::StopRelay& stop)> setUpWifi;
    // The configuration check's findings for this edition in a loaded file, and whether
    // the edition maps values through the calibration tables (else it only reads them).
    std::function<std::vector<controller::ConfigurationFinding>(const Configuration&)> checkConfiguration;
    bool usesCalibrationCurves = false;
    // The unit listing with an adaptor of its own (returns the process status): the
    // text given after --list-units (empty when none), and the loaded configuration
    // when none was given (else null). The stop reaches the adaptor as in setUpWifi.
    std::function<int(const std::string& argument, const Configuration* configuration, platform::StopRelay& stop)>
        listUnits;
    // The program's name (heads the status page) and its unit's edition, for --status.
    std::string name;
    controller::StatusBoard::Edition statusEdition = controller::StatusBoard::Edition::Json;
};

// The entry point shared by both programs: command line, instance guard, then the
// WiFi set-up mode or the bridge's outer loop. Returns the process status.
int runEntryPoint(int argc, char** argv, const Program& program);

// The configuration check: reads the file at `path` as the bridge does, prints every
// value in effect for this edition and every problem found. 0 when the bridge would
// start with the file, 1 otherwise. No network, no instance guard.
int runConfigurationCheck(const std::string& path, const Program& program);

// The WiFi set-up mode: hands a network name and password to the unit at the given
// address. Returns the process status. wifi holds the texts given after --wifi; usage
// is the usage text. A stop request (Ctrl-C, SIGTERM, the console's events) ends it
// with the unit released, one "HX>Stopped (...)" line and status 1.
int runWifiSetup(const std::vector<std::string>& wifi, const std::string& usage, const Program& program);

// The unit listing (--list-units): the units this edition's unit link reaches at the
// argument (an address, or as the edition reads it), or when it is empty where the
// configuration file at configPath (then required) tells the bridge to look. Returns
// the process status; a stop request ends it with one "HX>Stopped (...)" line and 1.
int runUnitListing(const std::string& argument, const std::string& configPath, const std::string& usage,
                   const Program& program);

}  // namespace halvex::app
