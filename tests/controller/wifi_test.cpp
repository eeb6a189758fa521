// Each edition's WiFi set-up sequence over a recording adaptor: the calls in order,
// the lines, the status; and what a stop does at each step.

#include <gtest/gtest.h>

#include <functional>

#include "platform/stop_requests.h"
#include "tests/controller/controller_fixture.h"

namespace {

using halvex::platform::StopRelay;
using WifiOutcome = V22UnitAdaptor::WifiOutcome;

// Settings for every case except the comma and at refusals; the recorded calls below carry its
// address, network name and password as the adaptor saw them.
const WifiSettings kSettings{"127.0.0.5", "Lab WiFi", "s3cret"};

// What one set-up leaves behind: the status it returned, every adaptor call in order, and the
// stdout and stderr lines captured while it ran. Tests compare whole lists, so an extra call or
// line fails them.
struct Outcome {
    int status;
    Calls calls;
    std::vector<std::string> out, err;
};

// The recording adaptors, with the operator's stop arriving while one operation
// waits on the unit (the stop reaches the adaptor's interrupt() through the relay).
template <typename Base>
class StoppableAdaptor : public Base {
public:
    // Null means maybeStop never fires; run() always points it at its own relay before prepare
    // runs.
    StopRelay* relay = nullptr;
    // Name of the operation, without parentheses, after which the stop is requested; an operation
    // of another name never matches.
    std::string stopDuring;

protected:
    // Called after the base operation has recorded itself, so the log shows that operation first
    // and then the interrupt() the stop leads to, as the stop tests expect.
    void maybeStop(const std::string& operation) {
        if (relay != nullptr && operation == stopDuring)
            relay->request();
    }
};

class JsonUnit : public StoppableAdaptor<RecordingJsonAdaptor> {
public:
    bool initialize(const std::string& s, const std::string& a, const std::string& r1, const std::string& r2,
                    bool forever) override {
        // The base call runs and is recorded before the stop, and the result is forced to false
        // when this is the stopped operation: an interrupted search finds no unit.
        const bool result = RecordingJsonAdaptor::initialize(s, a, r1, r2, forever);
        maybeStop("initialize");
        return result && stopDuring != "initialize";
    }
    // When the base call throws (script.throwOn), the stop is still requested before the exception
    // goes on, so one case can combine a cut exchange with a stop.
    bool sendWifiCredentials(const std::string& ssid, const std::string& password) override {
        bool result = false;
        try {
            result = RecordingJsonAdaptor::sendWifiCredentials(ssid, password);
        } catch (...) {
            maybeStop("sendWifiCredentials");  // the stop cut the exchange short
            throw;
        }
        maybeStop("sendWifiCredentials");
        return result && stopDuring != "sendWifiCredentials";
    }
};

// Same pattern for each v2.2 step; associate and enterConfigMode return nothing, so for them only
// the stop is added.
class V22Unit : public StoppableAdaptor<RecordingV22Adaptor> {
public:
    bool initialize(const std::string& s, const std::string& a, const std::string& r1, const std::string& r2,
                    bool forever) override {
        const bool result = RecordingV22Adaptor::initialize(s, a, r1, r2, forever);
        maybeStop("initialize");
        return result && stopDuring != "initialize";
    }
    void associate() override {
        RecordingV22Adaptor::associate();
        maybeStop("associate");
    }
    void enterConfigMode() override {
        RecordingV22Adaptor::enterConfigMode();
        maybeStop("enterConfigMode");
    }
    bool resetWifiToFactory() override {
        const bool result = RecordingV22Adaptor::resetWifiToFactory();
        maybeStop("resetWifiToFactory");
        return result && stopDuring != "resetWifiToFactory";
    }
    WifiOutcome configureWifi(const std::string& ssid, const std::string& password) override {
        const WifiOutcome result = RecordingV22Adaptor::configureWifi(ssid, password);
        maybeStop("configureWifi");
        // The stopped step reports Stopped, not Silent or a failure, whatever the base call gave.
        return stopDuring == "configureWifi" ? WifiOutcome::Stopped : result;
    }
};

// Each call builds a fresh adaptor and relay, so no stop or script leaks between cases. The
// console is captured only after prepare, so only lines printed by setUp reach the Outcome.
template <typename Adaptor, typename Setup>
Outcome run(Setup setUp, const WifiSettings& settings, const std::function<void(Adaptor&)>& prepare) {
    Adaptor unit;
    StopRelay stop;
    unit.relay = &stop;
    prepare(unit);
    ConsoleCapture console;
    // setUp is the edition's set-up function, given the adaptor, the settings and the relay the
    // stop goes through.
    const int status = setUp(unit, settings, stop);
    return {status, unit.log.calls(), console.lines(Channel::Out), console.lines(Channel::Err)};
}

// With no preparation the recording adaptor's default script applies, which the success cases
// expect to end with status 0.
Outcome json(const std::function<void(JsonUnit&)>& prepare = [](JsonUnit&) {}) {
    return run<JsonUnit>(&JsonEdition::setUpWifi, kSettings, prepare);
}
// Takes settings too, so the refusal test can pass a name or password the v2.2 command cannot
// carry.
Outcome v22(const std::function<void(V22Unit&)>& prepare = [](V22Unit&) {}, const WifiSettings& settings = kSettings) {
    return run<V22Unit>(&V22Edition::setUpWifi, settings, prepare);
}

TEST(JsonWifi, CredentialsAfterReachingTheUnitAndTheOutcomeAsStatus) {
    Outcome ok = json();
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.calls, (Calls{"initialize(,127.0.0.5,,,0)", "sendWifiCredentials(Lab WiFi,s3cret)"}));
    EXPECT_EQ(ok.out, (std::vector<std::string>{"WIFI configuration...", "HX>WIFI configuration succeeded."}));

    Outcome refused = json([](JsonUnit& unit) { unit.script.wifiResult = false; });
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, std::vector<std::string>{
                               "HX>ERROR: WIFI configuration failed; please revalidate your SSID and Password..."});

    // A unit that never answers the status request: the exchange's error, then failure.
    Outcome silent = json([](JsonUnit& unit) { unit.script.throwOn = "sendWifiCredentials"; });
    // The exchange's own error line comes first, then the general failure line, both on stderr.
    EXPECT_EQ(silent.status, 1);
    EXPECT_EQ(silent.err, (std::vector<std::string>{
                              "HX>ERROR>unit write failed in sendWifiCredentials",
                              "HX>ERROR: WIFI configuration failed; please revalidate your SSID and Password..."}));

    Outcome unreachable = json([](JsonUnit& unit) { unit.script.initializeResult = false; });
    EXPECT_EQ(unreachable.status, 1);
    // A unit that cannot be reached gets nothing after initialize.
    EXPECT_EQ(unreachable.calls, Calls{"initialize(,127.0.0.5,,,0)"});
    EXPECT_EQ(unreachable.err, std::vector<std::string>{"HX>Unable to initialize the Halvex adapter. Leaving now!"});
}

TEST(V22Wifi, AssociatesEntersConfigModeResetsThenConfigures) {
    Outcome ok = v22();
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.calls, (Calls{"initialize(,127.0.0.5,,,0)", "associate()", "enterConfigMode()",
                               "resetWifiToFactory()", "configureWifi(Lab WiFi,s3cret)"}));
    EXPECT_EQ(ok.out, (std::vector<std::string>{
                          "Enabling config mode...", "WIFI factory reset...", "WIFI configuration...",
                          "HX>WIFI configuration succeeded; power cycle the Halvex unit for changes to take effect"}));

    // A unit that never reports the reset.
    Outcome silent = v22([](V22Unit& unit) { unit.script.wifiResult = false; });
    EXPECT_EQ(silent.status, 1);
    // The failed reset ends the sequence: configureWifi is never called.
    EXPECT_EQ(silent.calls.back(), "resetWifiToFactory()");
    EXPECT_EQ(silent.err, std::vector<std::string>{
                              "HX>ERROR>Unable to reset the Halvex unit WIFI settings to factory. Leaving now!"});

    Outcome unreachable = v22([](V22Unit& unit) { unit.script.initializeResult = false; });
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_EQ(unreachable.calls, Calls{"initialize(,127.0.0.5,,,0)"});
}

// Only silence is a failure: a unit that acknowledged the credentials took them, and
// whether it joins the network shows after a power cycle.
TEST(V22Wifi, AnAcknowledgedConfigurationWithoutOutcomeIsNoFailure) {
    // Acknowledged gives status 0 with the power-cycle hint as the last stdout line and no stderr;
    // Silent gives status 1, the step's announcement as the last stdout line, and one error line.
    const struct Case {
        WifiOutcome outcome;
        int status;
        std::string out, err;
    } cases[] = {
        {WifiOutcome::Acknowledged, 0,
         "HX>WIFI configuration acknowledged, but the Halvex unit reported no outcome; power cycle the Halvex unit "
         "and check that it joins the network",
         ""},
        {WifiOutcome::Silent, 1, "WIFI configuration...",
         "HX>ERROR>The Halvex unit did not answer the WIFI configuration. Leaving now!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        const Outcome outcome = v22([&](V22Unit& unit) { unit.configureOutcome = c.outcome; });
        EXPECT_EQ(outcome.status, c.status);
        ASSERT_FALSE(outcome.out.empty());
        EXPECT_EQ(outcome.out.back(), c.out);
        EXPECT_EQ(outcome.err, c.err.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.err});
        // Either way configureWifi was the last call: neither outcome leads to a retry or a
        // disable.
        EXPECT_EQ(outcome.calls.back(), "configureWifi(Lab WiFi,s3cret)");
    }
}

// A stop while a step waits on the unit: the adaptor is interrupted, an associated unit
// is disabled, nothing further is sent, no line of the edition's own, status 1.
TEST(V22Wifi, AStopAtAnyStepInterruptsTheAdaptorAndDisablesTheUnit) {
    const Calls all{"initialize(,127.0.0.5,,,0)", "associate()", "enterConfigMode()", "resetWifiToFactory()",
                    "configureWifi(Lab WiFi,s3cret)"};
    // Each pass stops at one step. For example, at step 2 (enterConfigMode) the expected calls are
    // initialize, associate, enterConfigMode, interrupt, disable; at step 0 only initialize and
    // interrupt.
    for (std::size_t step = 0; step < all.size(); ++step) {
        // Turns a recorded call into an operation name, as "resetWifiToFactory()" becomes
        // "resetWifiToFactory", to match stopDuring.
        const std::string operation = all[step].substr(0, all[step].find('('));
        SCOPED_TRACE(operation);
        const Outcome stopped = v22([&](V22Unit& unit) { unit.stopDuring = operation; });
        EXPECT_EQ(stopped.status, 1);
        Calls expected(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(step) + 1);
        expected.push_back("interrupt()");
        // From step 1 on, associate has run, so the unit is disabled after the interrupt; at step
        // 0 it never was associated.
        if (step > 0)  // associated from then on
            expected.push_back("disable()");
        EXPECT_EQ(stopped.calls, expected);
        EXPECT_EQ(stopped.err, std::vector<std::string>{});
        // Lines without the edition's prefix, such as the step announcements, may still appear.
        for (const std::string& line : stopped.out)
            EXPECT_EQ(line.find("HX>"), std::string::npos) << line;
    }

    // A stop before the set-up began reaches the adaptor as it is attached.
    const Outcome early = v22([](V22Unit& unit) {
        // The stop is requested before setUp runs; the expected calls put interrupt() before
        // initialize.
        unit.relay->request();
        unit.script.initializeResult = false;  // an interrupted search gives up at once
    });
    EXPECT_EQ(early.status, 1);
    EXPECT_EQ(early.calls, (Calls{"interrupt()", "initialize(,127.0.0.5,,,0)"}));
    EXPECT_EQ(early.err, std::vector<std::string>{});
}

TEST(JsonWifi, AStopWhileReachingOrWaitingForTheUnitEndsWithoutAFailureLine) {
    for (const std::string operation : {"initialize", "sendWifiCredentials"}) {
        SCOPED_TRACE(operation);
        const Outcome stopped = json([&](JsonUnit& unit) { unit.stopDuring = operation; });
        EXPECT_EQ(stopped.status, 1);
        // Only the last call is checked, because the calls before it differ between the two
        // operations.
        EXPECT_EQ(stopped.calls.back(), "interrupt()");
        EXPECT_EQ(stopped.err, std::vector<std::string>{});
    }
    // The status exchange cut short by the stop raises; that is no failure to report.
    const Outcome cut = json([](JsonUnit& unit) {
        unit.stopDuring = "sendWifiCredentials";
        // The base send throws and the stop arrives together, so the set-up sees an exception
        // caused by a stop.
        unit.script.throwOn = "sendWifiCredentials";
    });
    EXPECT_EQ(cut.status, 1);
    // Unlike the silent case above, neither the write error line nor the failure line is printed.
    EXPECT_EQ(cut.err, std::vector<std::string>{});
}

// The unit's command cannot carry ',' or '@' in its fields: refused before any traffic.
TEST(V22Wifi, NamesOrPasswordsWithACommaOrAnAtAreRefusedBeforeAnythingIsSent) {
    // Each settings value has exactly one forbidden character: one in the network name, one in the
    // password.
    for (const WifiSettings& settings : {WifiSettings{"127.0.0.5", "Lab,WiFi", "pw"},
                                         WifiSettings{"127.0.0.5", "Lab", "p@ss"}}) {
        SCOPED_TRACE(settings.ssid + " / " + settings.password);
        Outcome refused = v22([](V22Unit&) {}, settings);
        EXPECT_EQ(refused.status, 1);
        // Not even initialize is called: the check comes before any traffic.
        EXPECT_EQ(refused.calls, Calls{});
        ASSERT_EQ(refused.err.size(), 1u);
        // rfind with position 0 returns 0 only when the line starts with the prefix.
        EXPECT_EQ(refused.err[0].rfind("HX>ERROR>The WiFi ", 0), 0u) << refused.err[0];
    }
}

}  // namespace
