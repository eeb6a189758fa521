// The configuration check (--check-config): what the bridge would make of a file,
// before a class starts. It reads the file with the bridge's own load(), so what it
// accepts and refuses is exactly the bridge's; what load() passes over (a key given
// twice, an edition's own rules) comes on top as warnings and problems.
#include <exception>
#include <iomanip>
#include <locale>
#include <sstream>

#include "app/entry.h"
#include "platform/line_sink.h"

namespace halvex::app {

using halvex::platform::printErr;
using halvex::platform::printOut;

namespace {

// The classic locale keeps the decimal point a dot whatever the user's locale is. Nine significant
// digits let a float print back exactly, so 0.1f is shown as 0.100000001.
std::string number(float value) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::setprecision(9) << value;
    return text.str();
}

std::string shown(const std::string& value) { return value.empty() ? "(empty)" : value; }

// A std::map iterates in ascending key order, so {90: 91, 50: 52} prints as "50 -> 52, 90 -> 91".
// An empty table gives empty text.
std::string tableText(const std::map<float, float>& table) {
    std::string text;
    for (const auto& [key, value] : table)
        text += (text.empty() ? "" : ", ") + number(key) + " -> " + number(value);
    return text;
}

// Each key listed gives one warning (problem is false), so a duplicated key alone never makes the
// check fail.
void keysGivenTwice(const char* table, const std::vector<float>& keys,
                    std::vector<controller::ConfigurationFinding>& findings) {
    for (float key : keys)
        findings.push_back({false, std::string(table) + ": the key " + number(key) +
                                       " is given more than once; the last entry is used."});
}

}  // namespace

int runConfigurationCheck(const std::string& path, const Program& program) {
    Configuration configuration(path, program.configurationKeys);
    // A file that load() refuses ends the check here, before notes() reads the file again.
    if (!configuration.load()) {
        printErr("HX>ERROR>The bridge would not start with this configuration file.");
        return 1;
    }
    configuration::FileNotes notes;
    try {
        notes = configuration.notes();
    } catch (const std::exception& error) {  // the file changed since it was read
        printErr(std::string("HX>ERROR>") + error.what());
        printErr("HX>ERROR>The bridge would not start with this configuration file.");
        return 1;
    }

    printOut("HX>Settings in effect:");
    printOut("  IPAddress: " + shown(configuration.IPAddress));
    // One flag covers both range lines: either both are marked as not given or neither is.
    const std::string rangeNote = notes.hasRange ? "" : " (not given)";
    printOut("  IPRangeStart: " + shown(configuration.IPRangeStart) + rangeNote);
    printOut("  IPRangeEnd: " + shown(configuration.IPRangeEnd) + rangeNote);
    printOut("  SerialID: " + shown(configuration.SerialID));
    printOut("  SPO2Scale: " + std::to_string(configuration.SPO2Scale));
    if (program.configurationKeys.simulatorAddresses) {
        const std::string defaultNote = notes.hasSimulatorAddresses ? "" : " (default)";
        printOut("  SimulatorIP (APP protocol): " + configuration.SimulatorIP + defaultNote);
        printOut("  RHMIP (SIM protocol): " + configuration.RHMIP + defaultNote);
    } else {
        printOut("  simulator server: 127.0.0.1 (fixed for this edition)");
    }
    const std::string use = program.usesCalibrationCurves ? "" : " (read, not used by this edition)";
    printOut("  SPO2Calibration" + use + ": " + tableText(configuration.SPO2Calibration));
    printOut("  CO2Calibration" + use + ": " + tableText(configuration.CO2Calibration));

    // Duplicate-key warnings come first, followed by the edition's own findings. Those are only
    // gathered when the program supplies checkConfiguration.
    std::vector<controller::ConfigurationFinding> findings;
    keysGivenTwice("SPO2Calibration", notes.spo2KeysGivenTwice, findings);
    keysGivenTwice("CO2Calibration", notes.co2KeysGivenTwice, findings);
    if (program.checkConfiguration) {
        for (auto& finding : program.checkConfiguration(configuration))
            findings.push_back(std::move(finding));
    }
    // Warnings go to standard output and never change the status. Every finding is printed before
    // the verdict, and a single problem is enough for a status of 1.
    int problems = 0;
    for (const auto& finding : findings) {
        if (finding.problem) {
            ++problems;
            printErr("HX>ERROR>" + finding.text);
        } else {
            printOut("HX>WARNING>" + finding.text);
        }
    }
    if (problems > 0) {
        printErr("HX>ERROR>The bridge would not start with this configuration file.");
        return 1;
    }
    printOut("HX>The bridge would start with this configuration file.");
    return 0;
}

}  // namespace halvex::app
