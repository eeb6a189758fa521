#pragma once
// Scenario files of the emulator program: timed changes to a running simulation.
//
//   # comment                     blank lines and '#' comments are ignored
//   at 5.0 set HRPM 80            set a value (sent to subscribers)
//   at 10 set HW_PATSPEED 0
//   at 12 drop-connections        close every client connection
//   at 13 refuse-connections      close the listeners (connection attempts are refused)
//   at 20 accept-connections      listen again (also ends swallow-connections)
//   at 21 swallow-connections     close the listeners and let connection attempts hang,
//                                 neither accepted nor refused
//   at 22 silence app 2           the next 2 APP connections (or sim) are accepted and
//                                 never answered; 0 clears
//   at 24 restart                 restart the server: every connection dropped, new
//                                 server ids, no patient until an SCE is started
//   at 30 sce-start 2             start SCE 2 (announcement 0x0102, then event 0x0112)
//   at 35 sce-pause               pause the active SCE (event 0x0113, speed 0)
//   at 40 sce-resume              resume it (event 0x0112, speed 1)
//   at 45 sce-switch 3            end the active SCE (event 0x0114), then start SCE 3
//   at 50 sce-end 3               end SCE 3 (event 0x0114, no patient afterwards)
//   at 55 sce-end-notice 4        end SCE 4 by the end notice (0x0103, error 0)
//   at 60 calibrate 3 250         a monitor calibration step: HW_PATMON_CALIB_ACTION 3
//                                 and HW_PATMON_CALIB_ARG1 250 in one update
//
// SCE ids start at 1 (0 names no SCE). Ending an SCE that is not the active one sends
// nothing (the program's output says so).
// Times are seconds from the start of the program, in any order; steps run in time
// order (steps with the same time in file order).

#include <istream>
#include <string>
#include <vector>

#include "emulators/sim_server/sim_server_emulator.h"

namespace halvex::emulators::sim_server {

struct ScenarioStep {
    enum class Action {
        Set,
        DropConnections,
        RefuseConnections,
        AcceptConnections,
        SceStart,
        SceEnd,
        Calibrate,
        Restart,
        ScePause,
        SceResume,
        SceEndNotice,
        SceSwitch,
        Silence,
        SwallowConnections,
    };
    double at = 0;
    Action action = Action::Set;
    std::string id;       // Set
    double value = 0;     // Set: the value; Sce*: the SCE id; Calibrate: the action; Silence: connections
    double argument = 0;  // Calibrate: the action's argument
    Protocol protocol = Protocol::Sim;  // Silence
};

// Reads a scenario, checking every id and value against the parameters offered.
// On failure: false, and `error` names the line and what is wrong with it.
bool parseScenario(std::istream& in, const std::vector<Parameter>& parameters, std::vector<ScenarioStep>& steps,
                   std::string& error);

// Parses "ID=VALUE" (the program's --set) against the parameters offered.
bool parseAssignment(const std::string& text, const std::vector<Parameter>& parameters, std::string& id,
                     double& value, std::string& error);

// Runs one step against the server.
void applyStep(const ScenarioStep& step, SimServerEmulator& server);

// Where --scenario looks for a name: the scenarios installed beside the program
// (../share/halvex-relay/scenarios from its folder), then those of the source tree.
std::vector<std::string> scenarioFolders();
// `nameOrPath` as given when such a file exists; otherwise NAME or NAME.scenario in
// the first folder that has it. Empty when there is none, and `error` then lists the
// names that can be given.
std::string findScenario(const std::string& nameOrPath, const std::vector<std::string>& folders,
                         std::string& error);

}  // namespace halvex::emulators::sim_server
