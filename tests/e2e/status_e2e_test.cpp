// --status, both programs run between in-process stand-ins: /status.json shows what the
// stand-in unit received, a killed unit turns its link away from "connected" and its
// values stale; a bad argument and a port that cannot be bound end the program at
// start with status 1 and one clear line.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/bridge_fixture.h"
#include "tests/e2e/bridge_settings.h"
#include "tests/e2e/simulator_feed.h"
#include "tests/support/http_client.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::property_tree::ptree;
using halvex::test::ChildProcess;
using halvex::test::eventually;
using halvex::test::FedSimulator;
using namespace std::chrono_literals;

const std::string kJsonBridge = std::string(HALVEX_BIN_DIR) + "/halvex-relay-json";
const std::string kV22Bridge = std::string(HALVEX_BIN_DIR) + "/halvex-relay-v22";
const halvex::test::Loopback kNet(halvex::test::LoopbackBlock::StatusE2e);
const std::string kJsonUnitAddress = kNet.host(0);
const std::string kJsonSimAddress = kNet.host(1);
const std::string kV22UnitAddress = kNet.host(2);
const std::string kSerial = "HX22-STATUS";
// The program's start, its first values and the unit's loss, on a loaded machine.
constexpr auto kStartLimit = 30s;
// A lost unit is seen within one supervision check (2 s), its values stale once not
// sent for twice their refresh period (about 5 s): well within this.
constexpr auto kLossLimit = 30s;
constexpr auto kRequestLimit = 5s;
// "About 2 s" for a stop, with room for a loaded machine and the sanitizers.
constexpr auto kStopLimit = 3s;

// /status.json, parsed; none when the server did not answer in time.
std::optional<ptree> fetchStatus(unsigned short port) {
    try {
        const auto response = halvex::test::httpRequest("127.0.0.1", port, "/status.json", kRequestLimit);
        if (response.result() != http::status::ok)
            return std::nullopt;
        return halvex::test::parseJsonTree(response.body());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string text(const ptree& tree, const std::string& path) { return tree.get<std::string>(path, "<absent>"); }

class StatusPage : public halvex::test::BridgeBetweenStandIns<int> {
protected:
    // The bridge with --status 0; the port it printed.
    unsigned short startWithStatus(const std::string& program, const std::string& settings) {
        dir_.write("settings.xml", settings);
        bridge_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{program, "-f", dir_.file("settings.xml"), "--status", "0"}, dir_.path());
        const std::optional<std::string> line = bridge_->lineContaining("HX>Status page on ", kStartLimit);
        if (!line)
            return 0;
        const std::string prefix = "HX>Status page on http://127.0.0.1:";
        EXPECT_EQ(line->rfind(prefix, 0), 0u) << *line;
        return static_cast<unsigned short>(std::stoul(line->substr(prefix.size())));
    }

    // Polls /status.json until `holds` is true of it; the last one read.
    template <typename Holds>
    bool statusUntil(unsigned short port, Holds holds, std::chrono::milliseconds limit) {
        return eventually(
            [&] {
                last_ = fetchStatus(port);
                return last_ && holds(*last_);
            },
            limit, 100ms);
    }

    // A stop with the page up ends as one without: status 0, in time; the page is gone.
    void expectCleanStop(unsigned short port) {
        bridge_->kill(SIGINT);
        EXPECT_EQ(bridge_->wait(kStopLimit), 0) << log();
        EXPECT_TRUE(bridge_->out().find("HX>Stopped (SIGINT)") != std::string::npos) << log();
        EXPECT_FALSE(fetchStatus(port)) << "the status page still answers";
    }

    std::string lastStatus() {
        if (!last_)
            return "no /status.json";
        std::ostringstream out;
        boost::property_tree::write_json(out, *last_);
        return out.str();
    }

    std::optional<ptree> last_;
};

using JsonStatusPage = StatusPage;
using V22StatusPage = StatusPage;

TEST_F(JsonStatusPage, ShowsWhatTheUnitReceivedAndAKilledUnitGoesStale) {
    startJsonUnit(kJsonUnitAddress);
    simulator_ = std::make_unique<FedSimulator>(kJsonSimAddress);
    const unsigned short port =
        startWithStatus(kJsonBridge, halvex::test::jsonBridgeSettings(kJsonUnitAddress, kJsonSimAddress));
    ASSERT_NE(port, 0) << log();
    ASSERT_TRUE(jsonUnit_->waitForMessage("VitalsData", 1, kStartLimit)) << log();

    // A new heart rate reaches the unit, and the page shows the value the unit got.
    simulator_->server().setValue("HRPM", 91);
    ASSERT_TRUE(eventually([&] { return jsonUnit_->snapshot().vitals["hr"] == "91"; }, kStartLimit)) << log();
    ASSERT_TRUE(statusUntil(
        port,
        [](const ptree& s) {
            return text(s, "values.hr.value") == "91" && text(s, "unit.state") == "connected" &&
                   s.get<double>("stream.delay_ms.samples", 0) > 0;
        },
        kStartLimit))
        << lastStatus() << log();
    const ptree& s = *last_;
    EXPECT_EQ(text(s, "program"), "halvex-relay-json");
    EXPECT_EQ(text(s, "unit.edition"), "json");
    EXPECT_EQ(text(s, "unit.address"), kJsonUnitAddress);
    EXPECT_EQ(text(s, "values.hr.stale"), "false");
    EXPECT_EQ(text(s, "simulator.sim.state"), "connected");
    EXPECT_EQ(text(s, "simulator.app.state"), "connected");
    EXPECT_EQ(text(s, "simulator.scenario.running"), "true");
    EXPECT_GT(s.get<double>("waves.abp.samples_per_s", 0), 0) << lastStatus();
    EXPECT_GT(s.get<double>("send_cycles_per_s", 0), 0) << lastStatus();
    EXPECT_LT(s.get<double>("unit.last_sent_age_s", 99), 5) << lastStatus();
    // Every value on the page is one the unit holds.
    const auto vitals = jsonUnit_->snapshot().vitals;
    for (const char* name : {"sbp", "dbp", "mbp", "rr"}) {
        const auto got = vitals.find(name);
        ASSERT_NE(got, vitals.end()) << name;
        EXPECT_EQ(std::stod(text(s, std::string("values.") + name + ".value")), std::stod(got->second)) << name;
    }

    jsonUnit_.reset();
    EXPECT_TRUE(statusUntil(
        port,
        [](const ptree& st) { return text(st, "unit.state") != "connected" && text(st, "values.hr.stale") == "true"; },
        kLossLimit))
        << lastStatus() << log();
    expectCleanStop(port);
}

TEST_F(V22StatusPage, ShowsWhatTheUnitReceivedAndAKilledUnitGoesStale) {
    startV22Unit(kV22UnitAddress, kSerial);
    simulator_ = std::make_unique<FedSimulator>();
    const unsigned short port = startWithStatus(kV22Bridge, halvex::test::v22BridgeSettings(kSerial, kV22UnitAddress));
    ASSERT_NE(port, 0) << log();
    ASSERT_TRUE(v22Unit_->waitForCommand("HR", 1, kStartLimit)) << log();

    simulator_->server().setValue("HRPM", 93);
    ASSERT_TRUE(eventually([&] { return v22Unit_->snapshot().values["HR"] == "93"; }, kStartLimit)) << log();
    ASSERT_TRUE(statusUntil(
        port,
        [](const ptree& s) {
            return text(s, "values.hr.value") == "93" && text(s, "unit.state") == "connected" &&
                   s.get<double>("stream.datagram_bytes.samples", 0) > 0;
        },
        kStartLimit))
        << lastStatus() << log();
    const ptree& s = *last_;
    EXPECT_EQ(text(s, "program"), "halvex-relay-v22");
    EXPECT_EQ(text(s, "unit.edition"), "v22");
    EXPECT_EQ(text(s, "unit.address"), kV22UnitAddress);
    EXPECT_EQ(text(s, "unit.serial_id"), kSerial);
    EXPECT_EQ(text(s, "unit.enabled"), "true");
    EXPECT_EQ(text(s, "values.probe.value"), "1");
    EXPECT_GT(s.get<double>("waves.pleth.samples_per_s", 0), 0) << lastStatus();
    // The datagrams the unit got are the sizes the page shows.
    const double largest = s.get<double>("stream.datagram_bytes.max");
    EXPECT_GT(largest, 0);
    EXPECT_LE(largest, static_cast<double>(v22Unit_->snapshot().longestDatagram));
    const auto values = v22Unit_->snapshot().values;
    for (const auto& [word, name] : std::vector<std::pair<std::string, std::string>>{{"SBP", "sbp"}, {"RR", "rr"}}) {
        const auto got = values.find(word);
        ASSERT_NE(got, values.end()) << word;
        EXPECT_EQ(std::stod(text(s, "values." + name + ".value")), std::stod(got->second)) << name;
    }

    v22Unit_.reset();
    EXPECT_TRUE(statusUntil(
        port,
        [](const ptree& st) { return text(st, "unit.state") != "connected" && text(st, "values.hr.stale") == "true"; },
        kLossLimit))
        << lastStatus() << log();
    expectCleanStop(port);
}

// Refused at start, before anything else: one "HX>ERROR>" line and status 1.
TEST(StatusOption, BadArgumentOrBusyPortEndsAtStartWithStatusOne) {
    halvex::test::TempDir dir;
    dir.write("settings.xml", halvex::test::jsonBridgeSettings(kJsonUnitAddress, kJsonSimAddress));
    // A port that is taken: a listener of the test's own holds it.
    asio::io_context io;
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());

    struct Case {
        std::string program;
        std::string argument;
        std::string line;
    } cases[] = {
        {kJsonBridge, "http", "HX>ERROR>--status: 'http' is not PORT or ADDRESS:PORT"},
        {kV22Bridge, "70000", "HX>ERROR>--status: '70000' is not PORT or ADDRESS:PORT"},
        {kJsonBridge, "10.1.2.3:8080", "HX>ERROR>--status: refusing to serve on '10.1.2.3'"},
        {kV22Bridge, busy, "HX>ERROR>Unable to serve the status page on " + busy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " --status " + c.argument);
        ChildProcess bridge({c.program, "-f", dir.file("settings.xml"), "--status", c.argument}, dir.path());
        EXPECT_EQ(bridge.wait(kStartLimit), 1) << bridge.out() << bridge.err();
        EXPECT_EQ(bridge.err().rfind(c.line, 0), 0u) << bridge.err();
        EXPECT_EQ(bridge.out().find("HX>Running..."), std::string::npos) << bridge.out();
    }
}

}  // namespace
