/*
 * Turns scenario text into timed steps, checks each id and value against the offered parameter
 * table with the same `valueFits` rule the responder applies, runs one step by calling the
 * matching server method, and finds scenario files by name or path. `parseScenario` strips
 * comments, splits each line into words and dispatches on the action word. It collects steps
 * locally and hands them over only when every line parsed. `applyStep` casts the double fields
 * back to counts and SCE ids, which parsing has already bounded to whole numbers in range.
 */
#include "emulators/sim_server/scenario.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <sstream>

namespace halvex::emulators::sim_server {

namespace {

// Whole-text number parse: "12x" and "" are refused.
bool parseNumber(const std::string& text, double& out) {
    std::istringstream s(text);
    // The classic locale keeps '.' as the decimal point whatever the global locale is, so "1.5"
    // reads the same everywhere.
    s.imbue(std::locale::classic());
    double v;
    // Leading whitespace is skipped; an empty or non-numeric text fails here and leaves `out`
    // untouched.
    if (!(s >> v)) return false;
    char extra;
    // Any further non-space character refuses the text ("12x"); trailing spaces are skipped by >>
    // and pass.
    if (s >> extra) return false;
    out = v;
    return true;
}

bool checkValue(const std::string& id, const std::string& text, const std::vector<Parameter>& parameters,
                double& value, std::string& error) {
    // The first parameter with the id is used, matching the responder's rule that the first
    // definition wins.
    auto it = std::find_if(parameters.begin(), parameters.end(), [&](const Parameter& p) { return p.id == id; });
    if (it == parameters.end()) {
        error = "unknown parameter '" + id + "'";
        return false;
    }
    if (!parseNumber(text, value) || !valueFits(*it, value)) {
        error = "'" + text + "' is not a valid " + (it->isFloat ? "number" : "integer") + " for " + id;
        return false;
    }
    return true;
}

// A whole number in [least, most].
bool parseCount(const std::string& text, double least, double most, double& value) {
    // The trunc check refuses "2.5" but accepts "3e0" as 3; the bounds keep later casts to
    // integers in range.
    return parseNumber(text, value) && value >= least && value <= most && value == std::trunc(value);
}

// SCE ids start at 1: a client takes 0 for "no SCE".
bool parseSceId(const std::string& text, double& value) {
    // The upper bound is the largest uint32, so the cast in applyStep always fits.
    return parseCount(text, 1, std::numeric_limits<std::uint32_t>::max(), value);
}

// More connections than a scenario could ever see; a bound keeps the count exact.
constexpr double kMaxSilenced = 1e6;

}  // namespace

bool parseAssignment(const std::string& text, const std::vector<Parameter>& parameters, std::string& id,
                     double& value, std::string& error) {
    // Splits at the first '='; an empty id is reported as an unknown parameter, and a second '='
    // makes the value text fail to parse.
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
        error = "expected ID=VALUE, got '" + text + "'";
        return false;
    }
    id = text.substr(0, eq);
    return checkValue(id, text.substr(eq + 1), parameters, value, error);
}

bool parseScenario(std::istream& in, const std::vector<Parameter>& parameters, std::vector<ScenarioStep>& steps,
                   std::string& error) {
    using Action = ScenarioStep::Action;
    // These actions take no arguments; the SCE actions below take exactly one SCE id.
    static const std::map<std::string, Action> plainActions = {
        {"drop-connections", Action::DropConnections},
        {"refuse-connections", Action::RefuseConnections},
        {"accept-connections", Action::AcceptConnections},
        {"swallow-connections", Action::SwallowConnections},
        {"restart", Action::Restart},
        {"sce-pause", Action::ScePause},
        {"sce-resume", Action::SceResume},
    };
    static const std::map<std::string, Action> sceActions = {
        {"sce-start", Action::SceStart},
        {"sce-end", Action::SceEnd},
        {"sce-end-notice", Action::SceEndNotice},
        {"sce-switch", Action::SceSwitch},
    };
    std::vector<ScenarioStep> parsed;
    std::string line;
    // The counter advances on blank and comment lines too, so error messages name the line as it
    // stands in the file.
    for (int number = 1; std::getline(in, line); ++number) {
        const auto hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.empty()) continue;

        // Returns false so that `return fail(...)` leaves parseScenario at once, with `steps`
        // unchanged.
        auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(number) + ": " + why;
            return false;
        };
        ScenarioStep step;
        if (w.size() < 3 || w[0] != "at") return fail("expected 'at SECONDS ACTION ...'");
        // Non-finite and negative times are refused; any other non-negative number of seconds is
        // accepted.
        if (!parseNumber(w[1], step.at) || !std::isfinite(step.at) || step.at < 0)
            return fail("'" + w[1] + "' is not a time in seconds");
        const std::string& action = w[2];
        const std::size_t args = w.size() - 3;
        if (action == "set") {
            if (args != 2) return fail("expected 'set ID VALUE'");
            step.action = ScenarioStep::Action::Set;
            step.id = w[3];
            std::string why;
            // w[3] and w[4] exist because args is exactly 2 here.
            if (!checkValue(w[3], w[4], parameters, step.value, why)) return fail(why);
        } else if (auto plain = plainActions.find(action); plain != plainActions.end()) {
            if (args != 0) return fail("'" + action + "' takes no arguments");
            step.action = plain->second;
        } else if (auto sce = sceActions.find(action); sce != sceActions.end()) {
            if (args != 1 || !parseSceId(w[3], step.value)) return fail("expected '" + action + " SCE_ID'");
            step.action = sce->second;
        } else if (action == "silence") {
            // A count of 0 is allowed; per the file format it clears the silencing.
            if (args != 2 || (w[3] != "sim" && w[3] != "app") || !parseCount(w[4], 0, kMaxSilenced, step.value))
                return fail("expected 'silence sim|app CONNECTIONS'");
            step.action = ScenarioStep::Action::Silence;
            step.protocol = w[3] == "sim" ? Protocol::Sim : Protocol::App;
        } else if (action == "calibrate") {
            if (args != 2) return fail("expected 'calibrate ACTION ARGUMENT'");
            step.action = ScenarioStep::Action::Calibrate;
            std::string why;
            // Both values are checked against fixed ids, so the table must offer both calibration
            // parameters or the line fails.
            if (!checkValue("HW_PATMON_CALIB_ACTION", w[3], parameters, step.value, why) ||
                !checkValue("HW_PATMON_CALIB_ARG1", w[4], parameters, step.argument, why))
                return fail(why);
        } else {
            return fail("unknown action '" + action + "'");
        }
        parsed.push_back(step);
    }
    // A stable sort keeps file order among steps with the same time, e.g. two steps "at 5" run in
    // the order they were written.
    std::stable_sort(parsed.begin(), parsed.end(),
                     [](const ScenarioStep& a, const ScenarioStep& b) { return a.at < b.at; });
    steps = std::move(parsed);
    return true;
}

void applyStep(const ScenarioStep& step, SimServerEmulator& server) {
    switch (step.action) {
        case ScenarioStep::Action::Set: server.setValue(step.id, step.value); break;
        case ScenarioStep::Action::DropConnections: server.dropConnections(); break;
        case ScenarioStep::Action::RefuseConnections: server.stopAccepting(); break;
        case ScenarioStep::Action::AcceptConnections: server.resumeAccepting(); break;
        case ScenarioStep::Action::SwallowConnections: server.swallowConnections(); break;
        case ScenarioStep::Action::Silence:
            // The value was bounded to a whole number in [0, 1e6] when parsed.
            server.silence(step.protocol, static_cast<std::size_t>(step.value));
            break;
        case ScenarioStep::Action::Restart: server.restart(); break;
        case ScenarioStep::Action::SceStart: server.startSce(static_cast<std::uint32_t>(step.value)); break;
        case ScenarioStep::Action::ScePause: server.pauseSce(); break;
        case ScenarioStep::Action::SceResume: server.resumeSce(); break;
        case ScenarioStep::Action::SceEnd: server.endSce(static_cast<std::uint32_t>(step.value)); break;
        case ScenarioStep::Action::SceEndNotice: server.endSceByNotice(static_cast<std::uint32_t>(step.value)); break;
        case ScenarioStep::Action::SceSwitch: server.switchSce(static_cast<std::uint32_t>(step.value)); break;
        case ScenarioStep::Action::Calibrate:
            // Both calibration values go through one setValues call, so they travel in one update.
            server.setValues({{"HW_PATMON_CALIB_ACTION", step.value}, {"HW_PATMON_CALIB_ARG1", step.argument}});
            break;
    }
}

std::vector<std::string> scenarioFolders() {
    namespace fs = std::filesystem;
    std::vector<std::string> folders;
    std::error_code ec;
    // If /proc/self/exe cannot be read, the installed folder is skipped and only the source folder
    // is searched.
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    // lexically_normal folds the relative part, such as "..", into a plain path without touching
    // the file system.
    if (!ec) folders.push_back((program.parent_path() / HALVEX_INSTALLED_SCENARIOS).lexically_normal().string());
    folders.push_back(HALVEX_SOURCE_SCENARIOS);
    return folders;
}

std::string findScenario(const std::string& nameOrPath, const std::vector<std::string>& folders,
                         std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // An existing file is taken as given, before any name lookup.
    if (fs::is_regular_file(nameOrPath, ec)) return nameOrPath;
    // A text containing '/' is treated as a path only: folders are not searched for it, but their
    // names are still gathered for the error.
    const bool isName = !nameOrPath.empty() && nameOrPath.find('/') == std::string::npos;
    std::set<std::string> names;
    for (const std::string& folder : folders) {
        if (isName) {
            // The exact name is tried before the one with ".scenario" appended.
            for (const std::string& candidate : {nameOrPath, nameOrPath + ".scenario"}) {
                const fs::path path = fs::path(folder) / candidate;
                if (fs::is_regular_file(path, ec)) return path.string();
            }
        }
        // A folder that cannot be opened sets ec and is skipped; iteration also stops at the first
        // error.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            // The set sorts the names and drops duplicates found in several folders.
            if (it->path().extension() == ".scenario") names.insert(it->path().stem().string());
        }
    }
    error = "no scenario file or name '" + nameOrPath + "'";
    if (!names.empty()) {
        error += "; the names are:";
        for (const std::string& name : names) error += ' ' + name;
    }
    // An empty result tells the caller nothing was found; `error` holds the reason.
    return {};
}

}  // namespace halvex::emulators::sim_server
