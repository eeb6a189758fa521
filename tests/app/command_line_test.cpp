// The programs' command line, run for real: usage, errors and exit statuses, and the
// single-instance guard shared by both editions.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>

#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace {

using halvex::test::ChildProcess;
using halvex::test::TempDir;
using namespace std::chrono_literals;

// Both editions are built into HALVEX_BIN_DIR, a value set at build time, and run here as real
// child processes.
const std::string kJson = std::string(HALVEX_BIN_DIR) + "/halvex-relay-json";
const std::string kV22 = std::string(HALVEX_BIN_DIR) + "/halvex-relay-v22";

// The options table exactly as the options library lays it out.
const std::string kUsage =
    "PatientSimulatorHalvex Usage:\n"
    "  -h [ --help ]           Print usage message\n"
    "  -d [ --debug ]          Print debug info\n"
    "  -n [ --nogui ]          Hide the console, Windows only\n"
    "  -f [ --configfile ] arg Pathname to the configuration XML file\n"
    "  -w [ --wifi ] arg       Configure WIFI settings (arg: HX_IP WIFI_SSID \n"
    "                          WIFI_PWD)\n"
    "  --check-config arg      Check a configuration XML file and exit (arg: FILE)\n"
    "  --log arg               Also write every line to a log file (arg: FILE)\n"
    "  --status arg            Serve a status page and /status.json on a loopback \n"
    "                          address (arg: [ADDRESS:]PORT; port 0 picks one)\n"
    "  --list-units arg        List the units that answer and exit (arg: ADDRESS, or\n"
    "                          for v2.2 also START-END or broadcast; none: where the\n"
    "                          configuration file says)\n";

// The exact standard-error text printed by an instance that finds another one holding the guard.
const std::string kAlreadyRunning = "HX>ERROR>PatientSimulatorHalvex is already running somewhere. Leaving now.\n";

// Exit status and the complete text of both streams from one finished run.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Starts the program and waits up to 20 s for it to end.
Outcome run(std::vector<std::string> argv) {
    ChildProcess child(std::move(argv));
    const int status = child.wait(20s);
    return {status, child.out(), child.err()};
}

// Each command-line test loops over both editions, so each case holds for both.
std::vector<std::string> programs() { return {kJson, kV22}; }

// Help wins over the other options, over a -f path, and even over a --wifi with too few texts.
// Output is the usage between two blank lines, status 0, and nothing on standard error.
TEST(CommandLine, HelpPrintsUsageOnlyAndTakesNoGuard) {
    for (const auto& program : programs()) {
        SCOPED_TRACE(program);
        for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {"-d", "--help", "-f", "x.xml"},
                                              {"--wifi", "127.0.0.1", "--help"}}) {
            // The program's path goes first, as argv[0].
            args.insert(args.begin(), program);
            const Outcome result = run(args);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out, "\n" + kUsage + "\n");
            EXPECT_EQ(result.err, "");
        }
    }
}

// A line the options library rejects gives status 1. The library's own description goes to
// standard error, and the usage prefixed with HX>ERROR> goes to standard output.
TEST(CommandLine, UnparsableCommandLinesFailWithStatusOne) {
    struct Case {
        std::vector<std::string> args;
        std::string reason;  // the options library's description
    } cases[] = {
        {{"--bogus"}, "unrecognised option '--bogus'"},
        {{"-f", "a.xml", "stray"}, "too many positional options have been specified on the command line"},
        {{"-f", "a.xml", "--configfile", "b.xml"}, "option '--configfile' cannot be specified more than once"},
        {{"--configfile"}, "the required argument for option '--configfile' is missing"},
    };
    for (const auto& program : programs()) {
        for (const Case& test : cases) {
            std::vector<std::string> args = test.args;
            args.insert(args.begin(), program);
            // The first argument of a case is enough to tell the cases apart.
            SCOPED_TRACE(program + " " + test.args[0]);
            const Outcome result = run(args);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, "HX>ERROR>" + test.reason + "\n");
            EXPECT_EQ(result.out, "HX>ERROR>" + kUsage + "\n");
        }
    }
}

// Without -f the program stops with status 1 and prints the usage, as help does, but on an error
// path.
TEST(CommandLine, NoArgumentsAsksForTheConfigurationPath) {
    for (const auto& program : programs()) {
        SCOPED_TRACE(program);
        const Outcome result = run({program});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "HX>Missing configuration file path in parameters\n");
        EXPECT_EQ(result.out, "\n" + kUsage + "\n");
    }
}

// The start of standard output is checked as a prefix through rfind(..., 0) == 0. Standard error
// is checked only at its tail, because the XML reader's own description comes before the three
// fixed lines.
TEST(CommandLine, DebugIsAnnouncedAndUnreadableConfigurationEndsTheProgram) {
    TempDir dir;
    const Outcome result = run({kJson, "-d", "-n", "-f", dir.file("missing.xml")});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out.rfind("HX>Debug mode enabled\nHX>Reading configuration file: " + dir.file("missing.xml") + "\n", 0),
              0u)
        << result.out;
    const std::string tail = "Unable to read the configuration file\n"
                             "HX>ERROR>Unable to read the configuration!\n"
                             "HX>ERROR>Unable to initialize the Halvex interface module. Leaving now!\n";
    // Makes sure the substr below has enough text to take the tail from.
    ASSERT_GE(result.err.size(), tail.size()) << result.err;
    EXPECT_EQ(result.err.substr(result.err.size() - tail.size()), tail) << result.err;
}

// Two texts after --wifi where three are needed.
TEST(CommandLine, WifiNeedsExactlyThreeTexts) {
    for (const auto& program : programs()) {
        SCOPED_TRACE(program);
        const Outcome result = run({program, "--wifi", "127.0.0.1", "lab-net"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "HX>Incorrect parameters for wifi configuration mode\n");
        EXPECT_EQ(result.out, "\n" + kUsage + "\n");
    }
}

// A bridge that waits for its unit holds the guard for as long as it runs.
// The configuration check reads the file as the bridge would and says whether the
// bridge would start with it: each edition's own rules, warnings that do not stop it.
TEST(CommandLine, CheckConfigSaysWhetherTheBridgeWouldStart) {
    // Builds a configuration from a serial id, unit address, range elements and SPO2 table. The
    // CO2 table always holds one entry.
    const auto file = [](const std::string& serial, const std::string& address, const std::string& range,
                         const std::string& spo2) {
        return "<Halvex><SPO2Scale>5</SPO2Scale><SerialID>" + serial + "</SerialID><IPAddress>" + address +
               "</IPAddress><SPO2Calibration>" + spo2 +
               "</SPO2Calibration><CO2Calibration><Entry key=\"40\" value=\"500\"/></CO2Calibration>" + range +
               "</Halvex>";
    };
    // Two SPO2 entries. The range runs upward from .3 to .9, and "backwards" swaps its ends.
    const std::string table = "<Entry key=\"90\" value=\"600\"/><Entry key=\"100\" value=\"300\"/>";
    const std::string range = "<IPRangeStart>127.0.0.3</IPRangeStart><IPRangeEnd>127.0.0.9</IPRangeEnd>";
    const std::string backwards = "<IPRangeStart>127.0.0.9</IPRangeStart><IPRangeEnd>127.0.0.3</IPRangeEnd>";
    // In the "bent curve" case, key 90 appears twice and its later value 610 is kept. In key order
    // the values then run 610, 700, 300, rising and then falling, so the check warns but still
    // passes.
    struct Case {
        const char* name;
        std::string program;
        std::string text;  // empty: no file at all
        int status;
        std::vector<std::string> lines;
    } cases[] = {
        {"v2.2, a range", kV22, file("HX1", "", range, table), 0,
         {"  IPRangeStart: 127.0.0.3\n", "  SPO2Calibration: 90 -> 600, 100 -> 300\n",
          "HX>The bridge would start with this configuration file.\n"}},
        {"v2.2, a range backwards", kV22, file("HX1", "", backwards, table), 1,
         {"HX>ERROR>IP Range incorrect, end address > start address\n",
          "HX>ERROR>The bridge would not start with this configuration file.\n"}},
        {"v2.2, no serial id, a key twice, a bent curve", kV22,
         file("", "127.0.0.2", "", table + "<Entry key=\"95\" value=\"700\"/><Entry key=\"90\" value=\"610\"/>"),
         0,
         {"  IPRangeStart: (empty) (not given)\n", "HX>WARNING>SerialID is empty: the bridge takes the first unit found.\n",
          "HX>WARNING>SPO2Calibration: the key 90 is given more than once; the last entry is used.\n",
          "HX>WARNING>The SPO2Calibration values do not move in one direction.\n",
          "HX>The bridge would start with this configuration file.\n"}},
        {"JSON, simulator addresses by default", kJson, file("", "127.0.0.2", "", table), 0,
         {"  SimulatorIP (APP protocol): 127.0.0.1 (default)\n",
          "  SPO2Calibration (read, not used by this edition): 90 -> 600, 100 -> 300\n",
          "HX>The bridge would start with this configuration file.\n"}},
        {"JSON, no unit address", kJson, file("", "", range, table), 1,
         {"HX>WARNING>IPRangeStart and IPRangeEnd are not used by this edition.\n",
          "HX>ERROR>IPAddress is empty: this edition reaches the unit at a fixed address only.\n"}},
        {"JSON, a unit address that is none", kJson, file("", "unit-7", "", table), 1,
         {"HX>ERROR>IPAddress \"unit-7\" is no IP address.\n"}},
        {"no calibration table", kV22, file("HX1", "127.0.0.2", "", ""), 1,
         {"HX>ERROR>The bridge would not start with this configuration file.\n"}},
        {"no file", kJson, "", 1, {"Unable to read the configuration file\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Cases with no text write nothing, so the check is pointed at a path that does not exist.
        if (!c.text.empty())
            dir.write("settings.xml", c.text);
        const Outcome outcome = run({c.program, "--check-config", dir.file("settings.xml")});
        EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
        // Each expected line is looked for in both streams joined together. This fixes its
        // presence but not its stream or position.
        for (const std::string& line : c.lines)
            EXPECT_NE((outcome.out + outcome.err).find(line), std::string::npos) << line << outcome.out << outcome.err;
    }
    // The pair of options is refused before any file is read, so the error names the pair and not
    // the absent x.xml.
    const Outcome both = run({kV22, "--check-config", "x.xml", "--wifi", "127.0.0.2", "net", "pw"});
    EXPECT_EQ(both.status, 1);
    EXPECT_EQ(both.err, "HX>ERROR>--check-config and --wifi cannot be given together\n");
}

// A settings.xml in `dir` whose unit and simulator address (returned) refuses
// connections, so a bridge started with it keeps retrying until it is stopped.
std::string writeRefusingSettings(const TempDir& dir) {
    // An address from the loopback block for this test group. The settings use it for the unit,
    // the simulator and the RHM alike.
    const std::string address = halvex::test::Loopback(halvex::test::LoopbackBlock::AppCommandLine).host(0);
    dir.write("settings.xml",
              "<Halvex><SPO2Scale>5</SPO2Scale><SerialID/><IPAddress>" + address + "</IPAddress>"
              "<SPO2Calibration><Entry key=\"90\" value=\"600\"/></SPO2Calibration>"
              "<CO2Calibration><Entry key=\"40\" value=\"500\"/></CO2Calibration>"
              "<IPRangeStart/><IPRangeEnd/><SimulatorIP>" + address + "</SimulatorIP><RHMIP>" + address +
              "</RHMIP></Halvex>");
    return address;
}

// The lines of a log file with their time stamps taken off, split by the console
// stream they went to.
struct LoggedLines {
    std::string out;
    std::string err;
    bool wellFormed = true;
};

LoggedLines readLog(const std::string& path) {
    // A time stamp to the millisecond, the stream name, then the console line as it was printed.
    static const std::regex form(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (out|err) (.*)$)");
    LoggedLines logged;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        // A line without the stamp marks the log as badly formed, but the remaining lines are
        // still sorted.
        if (!std::regex_match(line, match, form)) {
            logged.wellFormed = false;
            continue;
        }
        (match[1] == "out" ? logged.out : logged.err) += match[2].str() + "\n";
    }
    return logged;
}

// A log path inside a folder that does not exist stops the program with status 1, even in a mode
// that would only check the configuration. The system's reason is shown, and standard output stays
// empty.
TEST(CommandLine, TheLogHoldsEveryLineTheConsoleShowedAndABadPathEndsTheProgram) {
    TempDir dir;
    const std::string address = writeRefusingSettings(dir);
    for (const auto& program : programs()) {
        SCOPED_TRACE(program);
        const std::string missing = dir.file("no-such-folder/bridge.log");
        const Outcome refused = run({program, "--log", missing, "--check-config", dir.file("settings.xml")});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "HX>ERROR>Unable to open the log file " + missing + ": No such file or directory\n");
        EXPECT_EQ(refused.out, "");
    }

    // A bridge that keeps retrying a unit that refuses it, stopped by the operator:
    // each console line, from every thread, is in the log, in the stream it went to.
    const std::string log = dir.file("bridge.log");
    // The bridge runs in the temporary folder, with debug output so that more threads write lines.
    ChildProcess bridge({kJson, "--debug", "--log", log, "--configfile", dir.file("settings.xml")}, dir.path());
    // This line is printed once the configuration has been read and the bridge has started trying
    // the refusing unit.
    ASSERT_TRUE(bridge.waitForText("Fixed IP configured: " + address, 20s)) << bridge.out() << bridge.err();
    // SIGINT is the operator's stop. It must end the run with status 0 and a "Stopped (SIGINT)"
    // line.
    bridge.kill(SIGINT);
    ASSERT_EQ(bridge.wait(10s), 0) << bridge.out() << bridge.err();
    const LoggedLines logged = readLog(log);
    EXPECT_TRUE(logged.wellFormed);
    // The log must hold exactly the text each console stream received, nothing more and nothing
    // less.
    EXPECT_EQ(logged.out, bridge.out());
    EXPECT_EQ(logged.err, bridge.err());
    EXPECT_NE(logged.out.find("HX>Stopped (SIGINT)"), std::string::npos) << logged.out;
}

// A running JSON bridge also keeps out the v2.2 edition, so both editions use the same guard.
TEST(InstanceGuard, OneBridgeAtATimeAndFreedByKill) {
    TempDir dir;
    const std::string address = writeRefusingSettings(dir);
    // The first bridge keeps retrying the refusing unit and holds the guard while the loop below
    // runs.
    ChildProcess first({kJson, "--configfile", dir.file("settings.xml")}, dir.path());
    ASSERT_TRUE(first.waitForText("Fixed IP configured: " + address, 20s)) << first.out() << first.err();

    for (const auto& program : programs()) {
        SCOPED_TRACE(program);
        const Outcome second = run({program, "--configfile", dir.file("settings.xml")});
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.err, kAlreadyRunning);
        // The guard comes before the configuration path is looked at.
        const Outcome bare = run({program});
        EXPECT_EQ(bare.err, kAlreadyRunning);
        // A listing would take the running bridge's unit replies or connection.
        const Outcome listing = run({program, "--list-units", address});
        EXPECT_EQ(listing.status, 1);
        EXPECT_EQ(listing.err, kAlreadyRunning +
                                   "HX>ERROR>The units cannot be listed beside a running bridge: it would take the "
                                   "bridge's unit replies or connection. Stop the bridge first.\n");
    }

    // SIGKILL gives the bridge no chance to clean up. The check below shows the guard is released
    // anyway.
    first.kill(SIGKILL);
    // The child reports a run killed by a signal as 128 plus the signal's number.
    ASSERT_EQ(first.wait(10s), 128 + SIGKILL);
    // Reaching the "missing configuration" message shows the guard was free again.
    const Outcome after = run({kV22});
    EXPECT_EQ(after.status, 1);
    EXPECT_EQ(after.err, "HX>Missing configuration file path in parameters\n");
}

}  // namespace
