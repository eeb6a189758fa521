#pragma once

// Configuration files of the two programs for whole-program tests: the unit's address
// (and serial id), the simulator's address for halvex-relay-json.

#include <string>

namespace halvex::test {

inline std::string jsonBridgeSettings(const std::string& unitAddress, const std::string& simulatorAddress) {
    return "<Halvex><SPO2Scale>5</SPO2Scale><SerialID>HX0001</SerialID><IPAddress>" + unitAddress +
           "</IPAddress><SPO2Calibration><Entry key=\"90\" value=\"600\"/></SPO2Calibration>"
           "<CO2Calibration><Entry key=\"40\" value=\"500\"/></CO2Calibration><IPRangeStart/><IPRangeEnd/>"
           "<SimulatorIP>" +
           simulatorAddress + "</SimulatorIP><RHMIP>" + simulatorAddress + "</RHMIP></Halvex>";
}

inline std::string v22BridgeSettings(const std::string& serial, const std::string& unitAddress) {
    return "<Halvex><SPO2Scale>5</SPO2Scale><SerialID>" + serial + "</SerialID><IPAddress>" + unitAddress +
           "</IPAddress><SPO2Calibration><Entry key=\"90\" value=\"600\"/></SPO2Calibration>"
           "<CO2Calibration><Entry key=\"40\" value=\"500\"/></CO2Calibration><IPRangeStart/><IPRangeEnd/>"
           "</Halvex>";
}

}  // namespace halvex::test
