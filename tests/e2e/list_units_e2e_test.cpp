// The unit listing of both programs for real, against the unit stand-ins
// (in-process): what is printed, the exit status, that no unit is taken or told
// anything but the identification request, and a stop from outside. The v2.2 edition
// binds port 14996 on every address: these tests are serialised.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>

#include "emulators/unit_json/unit_emulator.h"
#include "emulators/unit_v22/unit_emulator.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using halvex::test::ChildProcess;
using halvex::test::TempDir;
using namespace std::chrono_literals;

const std::string kJsonBridge = std::string(HALVEX_BIN_DIR) + "/halvex-relay-json";
const std::string kV22Bridge = std::string(HALVEX_BIN_DIR) + "/halvex-relay-v22";
// Each test takes its addresses from host(0) to host(7) of this loopback block. A v2.2 unit is
// reached on the shared port 14996 and a JSON unit on 14997, so tests that use the same host do
// not clash as long as they do not run at the same time.
const halvex::test::Loopback kNet(halvex::test::LoopbackBlock::ListUnitsE2e);
// A stop ends the listing within this.
constexpr auto kStopLimit = 2s;
// A silent fixed address costs 10 waits of about 600 ms; a silent JSON unit the
// link's 10 s exchange limit. Loose, for loaded machines.
constexpr auto kSilentLimit = 20s;

// Outcome of one finished program run. status is -1 when the program did not end within
// runProgram's 60 s. lastAddressWritten records whether _lastconnectedIPAddress.txt exists in the
// run's directory afterwards; a listing must leave it unwritten.
struct ProgramRun {
    int status;
    std::string out, err;
    std::chrono::milliseconds took;
    bool lastAddressWritten;
};

// Runs the program in dir with the program path inserted as argv[0] and waits up to 60 s. took is
// measured from before the child is created, so it includes process start-up.
ProgramRun runProgram(const std::string& program, std::vector<std::string> args, const TempDir& dir) {
    args.insert(args.begin(), program);
    const auto start = Clock::now();
    ChildProcess child(args, dir.path());
    const int status = child.wait(60s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // wait() gave -1, meaning the child outlived the 60 s. It is killed so it cannot outlast the
    // test, and -1 is still returned, so every status expectation fails.
    if (status == -1)
        child.kill(SIGKILL);
    // The file check runs after the child has ended, so it sees everything the program wrote. An
    // ifstream that fails to open means the file is absent.
    return {status, child.out(), child.err(), took,
            std::ifstream(dir.file("_lastconnectedIPAddress.txt")).good()};
}

// Same run, but in a fresh temporary directory whose contents no caller inspects. The directory
// outlives the child, because the inner call has already waited for it.
ProgramRun runProgram(const std::string& program, std::vector<std::string> args) {
    const TempDir dir;
    return runProgram(program, std::move(args), dir);
}

std::unique_ptr<halvex::emulators::unit_v22::UnitEmulator> v22Unit(const std::string& address,
                                                                   const std::string& serial) {
    halvex::emulators::unit_v22::UnitEmulator::Options options;
    options.address = address;
    options.serialId = serial;
    auto unit = std::make_unique<halvex::emulators::unit_v22::UnitEmulator>(options);
    unit->start();
    return unit;
}

// Expected commandCounts after a listing: exactly one ID request. Any other key, such as ENABLE or
// STOPME, or an ID count of 2, makes the map comparison fail.
const std::map<std::string, std::uint64_t> kOnlyTheRequest{{"ID", 1}};

// A free unit, one taken by another bridge and a silent address in one range: both
// units are listed, neither is taken, and nothing is remembered.
TEST(V22ListUnits, RangeListsFreeAndAssociatedUnitsAndTakesNone) {
    auto free = v22Unit(kNet.host(0), "HX22-0001");
    auto taken = v22Unit(kNet.host(1), "HX22-0002");
    taken->setAssociated(true);
    const TempDir dir;
    // The range host(0)-host(2) holds the free unit, the taken unit and host(2), where nothing
    // listens.
    const ProgramRun run = runProgram(kV22Bridge, {"--list-units", kNet.host(0) + "-" + kNet.host(2)}, dir);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\nHX>Unit " + kNet.host(0) + " serial Id: HX22-0001\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nHX>Unit " + kNet.host(1) + " associated\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nHX>2 Halvex units answered\n"), std::string::npos) << run.out;
    // The silent host(2) must not be reported as a unit.
    EXPECT_EQ(run.out.find(kNet.host(2) + " associated"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(free->snapshot().commandCounts, kOnlyTheRequest) << "no association, no enabling, no [STOPME]@";
    EXPECT_EQ(taken->snapshot().commandCounts, kOnlyTheRequest);
    EXPECT_FALSE(free->snapshot().associated);
    EXPECT_FALSE(run.lastAddressWritten);
}

// Without an argument the listing looks where the configuration file tells the bridge
// to, and needs that file.
TEST(V22ListUnits, WithoutArgumentTheConfigurationSaysWhere) {
    auto unit = v22Unit(kNet.host(3), "HX22-0042");
    const TempDir dir;
    // SerialID is empty and both range bounds are empty, so IPAddress is the fixed address that
    // the listing scans.
    dir.write("settings.xml", "<Halvex><SPO2Scale>5</SPO2Scale><SerialID/><IPAddress>" + kNet.host(3) +
                                  "</IPAddress><SPO2Calibration><Entry key=\"90\" value=\"600\"/></SPO2Calibration>"
                                  "<CO2Calibration><Entry key=\"40\" value=\"500\"/></CO2Calibration>"
                                  "<IPRangeStart/><IPRangeEnd/></Halvex>");
    const ProgramRun run = runProgram(kV22Bridge, {"--list-units", "--configfile", dir.file("settings.xml")}, dir);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Fixed IP configured: " + kNet.host(3) + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nHX>Unit " + kNet.host(3) + " serial Id: HX22-0042\nHX>1 Halvex unit answered\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(unit->snapshot().commandCounts, kOnlyTheRequest);
    EXPECT_FALSE(run.lastAddressWritten);
}

TEST(V22ListUnits, NobodyAnsweringEndsWithStatusOneWithinTheBudget) {
    // Nothing listens at host(4). The expected cost is about 10 × 600 ms ≈ 6 s, well under
    // kSilentLimit's 20 s.
    const ProgramRun run = runProgram(kV22Bridge, {"--list-units", kNet.host(4)});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.err, "HX>ERROR>No Halvex unit answered\n");
    EXPECT_LT(run.took, kSilentLimit);
}

// Ctrl-C in the middle of a range of silent addresses.
TEST(V22ListUnits, SigintEndsTheListingWithinTwoSeconds) {
    const TempDir dir;
    // Four silent addresses. Waiting until host(5) is being scanned makes the signal arrive
    // mid-range, after host(4)'s waits are used up.
    ChildProcess listing({kV22Bridge, "--list-units", kNet.host(4) + "-" + kNet.host(7)}, dir.path());
    ASSERT_TRUE(listing.waitForLine("Scanning " + kNet.host(5), 20s)) << listing.out() << listing.err();
    const auto sent = Clock::now();
    listing.kill(SIGINT);
    // -1 means the 2 s limit passed. The child is then killed so the failed assertion below does
    // not leave it running.
    const int status = listing.wait(kStopLimit);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    if (status == -1)
        listing.kill(SIGKILL);
    // A stopped listing ends with status 1, not 0, because it was not completed.
    ASSERT_EQ(status, 1) << "after " << took.count() << " ms\n" << listing.out() << listing.err();
    EXPECT_NE(listing.out().find("\nHX>Stopped (SIGINT): the unit listing was not completed.\n"), std::string::npos)
        << listing.out();
    // host(7) is never scanned, which shows the stop ended the scan instead of letting it finish.
    EXPECT_EQ(listing.out().find("Scanning " + kNet.host(7)), std::string::npos) << listing.out();
    EXPECT_EQ(listing.err(), "");
}

TEST(JsonListUnits, TheUnitsNetworkStatusIsPrintedMemberByMember) {
    halvex::emulators::unit_json::UnitEmulator unit(kNet.host(5), 14997);
    unit.start();
    const TempDir dir;
    const ProgramRun run = runProgram(kJsonBridge, {"--list-units", kNet.host(5)}, dir);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("HX>Network status of the Halvex unit at " + kNet.host(5) +
                           ":\nssid: \nipAddress: " + kNet.host(5) +
                           "\nwifiConnected: false\nwifiStatus: NotConfigured\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(run.lastAddressWritten);
    std::vector<std::string> received;
    for (const auto& frame : unit.framesReceived())
        received.push_back(frame.messageType);
    // The listing sent exactly one frame, the status request, and nothing that would take or
    // configure the unit.
    EXPECT_EQ(received, std::vector<std::string>{"StatusRequest"});
}

TEST(JsonListUnits, AnAbsentOrSilentUnitEndsWithStatusOne) {
    // Nothing listens at host 6: the connection is refused at once.
    const ProgramRun absent = runProgram(kJsonBridge, {"--list-units", kNet.host(6)});
    EXPECT_EQ(absent.status, 1) << absent.out << absent.err;
    EXPECT_NE(absent.err.find("HX>ERROR>No network status from the Halvex unit at " + kNet.host(6) + ": connect"),
              std::string::npos)
        << absent.err;

    // A unit that accepts and never answers: the exchange's limit ends it.
    halvex::emulators::unit_json::UnitEmulator unit(kNet.host(6), 14997);
    // Set before start, so the unit accepts connections but never replies. This exercises the
    // link's 10 s exchange limit instead of a refused connection.
    unit.setSilent(true);
    unit.start();
    const ProgramRun silent = runProgram(kJsonBridge, {"--list-units", kNet.host(6)});
    EXPECT_EQ(silent.status, 1) << silent.out << silent.err;
    EXPECT_NE(silent.err.find("HX>ERROR>No network status from the Halvex unit at " + kNet.host(6) + ": "),
              std::string::npos)
        << silent.err;
    // A 10 s exchange limit plus start-up stays under 20 s, so a listing that waits indefinitely
    // fails here.
    EXPECT_LT(silent.took, kSilentLimit);
}

TEST(ListUnits, BadArgumentsAreRefusedWithStatusOne) {
    // One refused command line and the required start of its standard error.
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string error;  // the start of standard error
    } cases[] = {
        {kV22Bridge, {"--list-units", "10.0.0.x"}, "HX>ERROR>--list-units: \"10.0.0.x\" is neither"},
        {kV22Bridge, {"--list-units", "::1"}, "HX>ERROR>--list-units: \"::1\" is neither"},
        {kV22Bridge, {"--list-units", kNet.host(3) + "-" + kNet.host(1)}, "HX>ERROR>--list-units: the range's first"},
        {kV22Bridge, {"--list-units", kNet.host(1) + "-" + kNet.host(1)}, "HX>ERROR>--list-units: the range's first"},
        {kV22Bridge, {"--list-units", kNet.host(1) + "-"}, "HX>ERROR>--list-units: \""},
        {kJsonBridge, {"--list-units", "broadcast"}, "HX>ERROR>--list-units: \"broadcast\" is no IP address"},
        {kV22Bridge, {"--list-units"}, "HX>ERROR>--list-units without an address needs the configuration file"},
        {kJsonBridge, {"--list-units"}, "HX>ERROR>--list-units without an address needs the configuration file"},
        {kV22Bridge, {"--list-units", kNet.host(1), "--wifi", kNet.host(1), "Lab", "pw"},
         "HX>ERROR>--list-units cannot be given together"},
        {kJsonBridge, {"--list-units", kNet.host(1), "--check-config", "settings.xml"},
         "HX>ERROR>--list-units cannot be given together"},
    };
    for (const Case& c : cases) {
        // The trace names the program and the last argument, which tells apart the cases sharing a
        // program.
        SCOPED_TRACE(c.program + " " + c.args.back());
        const ProgramRun run = runProgram(c.program, c.args);
        EXPECT_EQ(run.status, 1);
        // rfind with position 0 can only match at index 0, so this checks that err begins with
        // c.error.
        EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << run.err;
        // Arguments are rejected before any address is probed.
        EXPECT_EQ(run.out.find("Scanning"), std::string::npos) << run.out;
    }
}

}  // namespace
