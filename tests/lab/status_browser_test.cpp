// The bridge's status page in a real browser (headless Chromium):
//  - against a status server fed by a board the test writes: every part of the board
//    is shown, a link that is not connected is red, a stale value is greyed and
//    marked, the traces run from the samples handed over, and a page that loses the
//    bridge marks everything it shows as no longer live;
//  - against the real programs with --status, between the stand-ins: a value changes
//    on the page as the simulated patient changes, and a killed unit stand-in turns
//    the unit's link red and its values stale, for each edition.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "tests/lab/devtools.h"
#include "tests/lab/lab_support.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "webview/status_server.h"

namespace {

using halvex::test::ChildProcess;
using halvex::test::TempDir;
using namespace std::chrono_literals;

std::string program(const std::string& name) { return std::string(HALVEX_BIN_DIR) + "/" + name; }

const halvex::test::Loopback kNet(halvex::test::LoopbackBlock::StatusBrowser);

// What the page shows: each link's state and the colour of its state cell, each
// value's text, stale flag, mark and colour, the traces' states, the page's link, and
// the stream and calibration rows' names.
const char* const kPageState = R"(!document.getElementById("link-unit") ? "{}" : JSON.stringify({
  links: Object.fromEntries([...document.querySelectorAll('#links tbody tr')].map(r => [r.id.slice(5), {
    state: r.dataset.state, text: r.querySelector('.state').textContent,
    colour: getComputedStyle(r.querySelector('.state')).color,
    reconnects: r.querySelector('.reconnects').textContent }])),
  values: Object.fromEntries([...document.querySelectorAll('#values tbody tr')].map(r => [r.id.slice(4), {
    value: r.querySelector('.value').textContent, stale: r.dataset.stale, mark: r.querySelector('.mark').textContent,
    colour: getComputedStyle(r.querySelector('.value')).color }])),
  traces: Object.fromEntries([...document.querySelectorAll('.trace')].map(e => [e.id.slice(6), e.dataset.state])),
  stream: [...document.querySelectorAll('#stream th')].map(e => e.textContent).join('|'),
  calibration: [...document.querySelectorAll('#calibration th')].map(e => e.textContent).join('|'),
  title: document.getElementById('title').textContent,
  link: document.getElementById('link').dataset.state }))";

constexpr const char* kRed = "rgb(238, 68, 68)";  // #e44

// Empty while the page is still loading (the browser has no context to evaluate in).
boost::property_tree::ptree pageState(halvex::test::HeadlessBrowser& browser) {
    boost::property_tree::ptree tree;
    std::string text;
    try {
        text = browser.evaluate(kPageState);
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()).find("execution context") == std::string::npos) throw;
        return tree;
    }
    std::istringstream in(text);
    boost::property_tree::read_json(in, tree);
    return tree;
}

bool noChromium() { return std::string(HALVEX_CHROMIUM).empty(); }
#define SKIP_WITHOUT_CHROMIUM()                                                               \
    if (noChromium())                                                                         \
    GTEST_SKIP() << "CHROMIUM IS NOT INSTALLED: the status page was not checked in a browser " \
                    "(scripts/setup installs the Debian package chromium)"

// A board as the bridge writes it, with the unit link and the heart rate given.
std::string board(const std::string& unitState, int reconnects, double hr, bool stale) {
    std::ostringstream out;
    out << R"({"program":"halvex-relay-json","simulator":{)"
        << R"("sim":{"state":"connected","seconds_in_state":12.3,"reconnects":0,"last_update_age_s":0.12},)"
        << R"("app":{"state":"connecting","seconds_in_state":1.0,"reconnects":2,"last_update_age_s":null},)"
        << R"("scenario":{"sce":"lab <b>day</b>","running":true}},)"
        << R"("unit":{"edition":"json","address":"127.0.0.1","serial_id":"","state":")" << unitState
        << R"(","seconds_in_state":4.0,"reconnects":)" << reconnects << R"(,"last_sent_age_s":0.06},)"
        << R"("values":{"hr":{"value":)" << hr << R"(,"age_s":0.5,"stale":)" << (stale ? "true" : "false")
        << R"(},"sbp":{"value":120,"age_s":0.4,"stale":false}},)"
        << R"("waves":{"abp":{"samples_per_s":125.0}},"send_cycles_per_s":8.3,)"
        << R"("stream":{"delay_ms":{"p50":1.2,"p99":3.4},"smallest_gap_ms":{"p50":60.0,"p99":60.1}},)"
        << R"("calibration":{"running":false,"last_action":"","counters":{"spo2":250},"points_saved":0}})";
    return out.str();
}

TEST(StatusPageInABrowser, ShowsTheBoardMarksLostLinksAndStaleValues) {
    SKIP_WITHOUT_CHROMIUM();
    std::mutex lock;
    std::string text = board("connected", 0, 72, false);
    auto server = std::make_unique<halvex::webview::StatusServer>(kNet.host(0), 0, [&] {
        std::lock_guard<std::mutex> guard(lock);
        return text;
    }, "halvex-relay-json");
    server->start();
    TempDir run;
    halvex::test::HeadlessBrowser browser(HALVEX_CHROMIUM, server->url(), run.file("profile"), 30s);

    boost::property_tree::ptree shown;
    ASSERT_TRUE(halvex::test::eventually(
        [&] {
            shown = pageState(browser);
            return shown.get("values.hr.value", "") == "72";
        },
        20s, halvex::test::kRecordPoll))
        << browser.log();
    EXPECT_EQ(shown.get<std::string>("title"), "halvex-relay-json");
    EXPECT_EQ(shown.get<std::string>("link"), "live");
    EXPECT_EQ(shown.get<std::string>("links.unit.state"), "connected");
    EXPECT_NE(shown.get<std::string>("links.unit.colour"), kRed);
    EXPECT_EQ(shown.get<std::string>("links.app.state"), "connecting");
    EXPECT_EQ(shown.get<std::string>("links.app.colour"), kRed) << "anything but connected is red";
    EXPECT_EQ(shown.get<std::string>("links.app.reconnects"), "2");
    EXPECT_EQ(shown.get<std::string>("values.hr.stale"), "false");
    EXPECT_EQ(shown.get<std::string>("values.hr.mark"), "");
    EXPECT_EQ(shown.get<std::string>("values.sbp.value"), "120");
    const std::string fresh = shown.get<std::string>("values.hr.colour");
    for (const char* row : {"send cycles per s", "abp samples/s", "delay ms p99", "smallest gap ms p50"})
        EXPECT_NE(shown.get<std::string>("stream").find(row), std::string::npos) << row;
    EXPECT_NE(shown.get<std::string>("calibration").find("counters spo2"), std::string::npos);
    // Text from the bridge is shown as text, never read as markup.
    EXPECT_EQ(browser.evaluate("document.getElementById('scenario').textContent"), "lab <b>day</b>, running");

    // The traces run from the samples handed over; the others stay stopped.
    for (int i = 0; i < 60 && (i < 20 || shown.get("traces.pleth", "") != "live"); ++i) {
        std::vector<double> samples(12);
        for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = std::sin(double(i * 12 + int(k)) / 10);
        server->waveSamples("pleth", samples);
        std::this_thread::sleep_for(100ms);
        shown = pageState(browser);
    }
    EXPECT_EQ(shown.get<std::string>("traces.pleth"), "live");
    EXPECT_EQ(shown.get<std::string>("traces.abp"), "stopped");
    // A picture of the page, beside the tests.
    std::ofstream(std::string(HALVEX_SCREENSHOT_PREFIX) + "board.png", std::ios::binary) << browser.screenshot();

    // The unit is lost and the heart rate goes stale: red, greyed and marked.
    {
        std::lock_guard<std::mutex> guard(lock);
        text = board("lost", 1, 80, true);
    }
    EXPECT_TRUE(halvex::test::eventually(
        [&] {
            shown = pageState(browser);
            return shown.get("links.unit.state", "") == "lost" && shown.get("values.hr.stale", "") == "true";
        },
        10s, halvex::test::kRecordPoll));
    EXPECT_EQ(shown.get<std::string>("links.unit.colour"), kRed);
    EXPECT_EQ(shown.get<std::string>("links.unit.reconnects"), "1");
    EXPECT_EQ(shown.get<std::string>("values.hr.value"), "80");
    EXPECT_EQ(shown.get<std::string>("values.hr.mark"), "stale");
    EXPECT_NE(shown.get<std::string>("values.hr.colour"), fresh) << "greyed";
    EXPECT_EQ(shown.get<std::string>("values.sbp.stale"), "false");

    // The bridge goes away: nothing on the page passes for live any more.
    server.reset();
    EXPECT_TRUE(halvex::test::eventually(
        [&] {
            shown = pageState(browser);
            return shown.get("link", "") == "lost";
        },
        10s, halvex::test::kRecordPoll));
    EXPECT_EQ(shown.get<std::string>("values.sbp.stale"), "true");
    EXPECT_EQ(shown.get<std::string>("links.sim.colour"), kRed);
    EXPECT_EQ(shown.get<std::string>("traces.pleth"), "stopped");
}

struct Edition {
    const char* name;
    const char* bridge;
    const char* unit;
    std::string simAddress;  // halvex-relay-v22 reaches its simulator on 127.0.0.1
    std::string unitAddress;
};

// The test names show the edition, not the bytes of the struct.
void PrintTo(const Edition& edition, std::ostream* out) { *out << edition.name; }

// The heart rate changes every two seconds for a minute.
std::string changingHeartRate() {
    std::string text;
    for (int t = 0; t <= 60; t += 2) text += "at " + std::to_string(t) + " set HRPM " + std::to_string(70 + t) + "\n";
    return text;
}

class StatusPageOfTheBridge : public testing::TestWithParam<Edition> {};

TEST_P(StatusPageOfTheBridge, AValueChangesAndAKilledUnitTurnsItsLinkRedAndItsValuesStale) {
    SKIP_WITHOUT_CHROMIUM();
    const Edition& edition = GetParam();
    TempDir run;
    run.write("settings.xml", "<Halvex><SPO2Scale>5</SPO2Scale><SerialID>HX22-LAB</SerialID><IPAddress>" +
                                  edition.unitAddress +
                                  "</IPAddress><SPO2Calibration><Entry key=\"90\" value=\"600\"/></SPO2Calibration>"
                                  "<CO2Calibration><Entry key=\"40\" value=\"500\"/></CO2Calibration>"
                                  "<IPRangeStart/><IPRangeEnd/><SimulatorIP>" +
                                  edition.simAddress + "</SimulatorIP><RHMIP>" + edition.simAddress +
                                  "</RHMIP></Halvex>");
    run.write("changes.scenario", changingHeartRate());
    std::vector<std::string> unitArgs{program(edition.unit), "--address", edition.unitAddress, "--summary"};
    if (std::string(edition.name) == "v22") unitArgs.insert(unitArgs.end(), {"--serial", "HX22-LAB"});
    auto unit = std::make_unique<ChildProcess>(unitArgs);
    ASSERT_TRUE(unit->waitForText("listening on", 20s)) << unit->out() << unit->err();
    ChildProcess simulator(
        {program("sim-server-emulator"), "--address", edition.simAddress, "--scenario", run.file("changes.scenario")});
    ASSERT_TRUE(simulator.waitForText("Serving SIM on", 20s)) << simulator.err();
    ChildProcess bridge({program(edition.bridge), "-f", run.file("settings.xml"), "--status", kNet.host(0) + ":0"},
                        run.path());
    const auto statusLine = bridge.lineContaining("HX>Status page on http://", 20s);
    ASSERT_TRUE(statusLine) << bridge.out() << bridge.err();
    const std::string url = statusLine->substr(statusLine->find("http://"));
    EXPECT_EQ(url.rfind("http://" + kNet.host(0) + ":", 0), 0u) << url;

    halvex::test::HeadlessBrowser browser(HALVEX_CHROMIUM, url, run.file("profile"), 30s);
    boost::property_tree::ptree shown;
    std::string firstHr;
    ASSERT_TRUE(halvex::test::eventually(
        [&] {
            shown = pageState(browser);
            firstHr = shown.get("values.hr.value", "");
            return !firstHr.empty() && shown.get("links.unit.state", "") == "connected" &&
                   shown.get("values.hr.stale", "") == "false";
        },
        30s, halvex::test::kRecordPoll))
        << browser.log() << bridge.out() << bridge.err();
    EXPECT_EQ(shown.get<std::string>("title"), edition.bridge);
    EXPECT_NE(shown.get<std::string>("links.unit.colour"), kRed);
    // The patient changes: so does the page.
    EXPECT_TRUE(halvex::test::eventually(
        [&] {
            shown = pageState(browser);
            return shown.get("values.hr.value", firstHr) != firstHr && shown.get("traces.abp", "") == "live";
        },
        30s, halvex::test::kRecordPoll))
        << "hr " << firstHr << " -> " << shown.get("values.hr.value", "?") << ", abp trace "
        << shown.get("traces.abp", "?") << "\n" << browser.log() << bridge.out() << bridge.err();
    std::ofstream(std::string(HALVEX_SCREENSHOT_PREFIX) + edition.name + ".png", std::ios::binary)
        << browser.screenshot();

    // The unit stand-in dies.
    unit->kill(SIGKILL);
    unit.reset();
    EXPECT_TRUE(halvex::test::eventually(
        [&] {
            shown = pageState(browser);
            return shown.get("links.unit.state", "connected") != "connected" &&
                   shown.get("values.hr.stale", "") == "true";
        },
        40s, halvex::test::kRecordPoll))
        << "unit link " << shown.get("links.unit.state", "?") << ", hr stale " << shown.get("values.hr.stale", "?")
        << "\n" << bridge.out() << bridge.err();
    EXPECT_EQ(shown.get<std::string>("links.unit.colour"), kRed);
    EXPECT_EQ(shown.get<std::string>("values.hr.mark"), "stale");
}

INSTANTIATE_TEST_SUITE_P(BothEditions, StatusPageOfTheBridge,
                         testing::Values(Edition{"json", "halvex-relay-json", "unit-emulator-json", kNet.host(1),
                                                 kNet.host(2)},
                                         Edition{"v22", "halvex-relay-v22", "unit-emulator-v22", "127.0.0.1",
                                                 kNet.host(2)}),
                         [](const testing::TestParamInfo<Edition>& param) { return std::string(param.param.name); });

}  // namespace
