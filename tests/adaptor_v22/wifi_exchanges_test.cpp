// Configuration mode and the WiFi exchanges against the unit stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/adaptor_v22/v22_test_support.h"
#include "tests/support/console_capture.h"

namespace {

using halvex::platform::Channel;
using halvex::test::ConsoleCapture;
using namespace v22test;
using WifiOutcome = halvex::controller::V22UnitAdaptor::WifiOutcome;

class WifiExchanges : public UnitFixture {
protected:
    // Shortens both exchanges to 5 looks 20 ms apart, so a test that waits out every look spends
    // about 5 × 20 ms = 100 ms per exchange.
    halvex::adaptor_v22::AdaptorOptions quickWifi(const Block& net) {
        auto options = optionsFor(net);
        options.wifi.lookPause = 20ms;
        options.wifi.factoryResetLooks = 5;
        options.wifi.configureLooks = 5;
        return options;
    }
    // Builds the adaptor, initializes it for the fixture network's unit, associates it, and waits
    // until the unit has received its first CO2 command. Each test therefore starts from an
    // enabled adaptor whose regular traffic is already running. EXPECT is used instead of ASSERT
    // so the adaptor is still returned when a step fails.
    std::unique_ptr<halvex::adaptor_v22::HalvexAdaptor> enabledWith(halvex::adaptor_v22::AdaptorOptions options) {
        auto adaptor = makeAdaptor(std::move(options));
        EXPECT_TRUE(adaptor->initialize("", net_.unit(), "", "", false));
        adaptor->associate();
        EXPECT_TRUE(adaptor->enabled());
        EXPECT_TRUE(unit->waitForCommand("CO2", 1, 5s));
        return adaptor;
    }
};

TEST_F(WifiExchanges, ConfigModeAndFactoryResetPrintWhatTheUnitSays) {
    startUnit({65});
    auto options = optionsFor({65});
    options.transport.waits.polls = 100;  // one look lasts longer than the unit's 300 ms
    auto adaptor = enabledWith(options);
    ConsoleCapture console;
    adaptor->enterConfigMode();
    EXPECT_TRUE(adaptor->resetWifiToFactory());
    // Each reply the unit sends during configuration mode and the factory reset is printed on
    // standard output, in the order it arrived.
    EXPECT_EQ(console.lines(Channel::Out),
              (std::vector<std::string>{"Reading: [config]ok@", "Reading: [wifi_factory_reset]@",
                                        "Reading: [wifi_factory_reset]done@"}));
}

TEST_F(WifiExchanges, CredentialsGoOutUnchangedAndTheOutcomeEndsTheExchange) {
    startUnit({66});
    auto options = optionsFor({66});
    options.transport.waits.polls = 100;
    auto adaptor = enabledWith(options);
    struct Case {
        std::string ssid, password, datagram;
    } cases[] = {
        {"Lab Net", "s3cr,et@", "[WIFI_CFG]57600,14996,0,Lab Net,s3cr,et@@"},
        {"Lab", "", "[WIFI_CFG]57600,14996,0,Lab,@"},
    };
    for (const Case& c : cases) {
        // The mark is taken anew for each case, so textsSince(from, 1) sees only the one datagram
        // that case sent. The cases show that commas and @ in the credentials go out as given, and
        // that an empty password still leaves its separating comma.
        const std::size_t from = mark();
        ConsoleCapture console;
        // Reported requires the unit's final reply. Nothing on standard error means the exchange
        // ended without a complaint.
        EXPECT_EQ(adaptor->configureWifi(c.ssid, c.password), WifiOutcome::Reported);
        EXPECT_TRUE(console.err().empty()) << console.err();
        EXPECT_EQ(textsSince(from, 1).at(0), c.datagram);
    }
}

// After its looks the credentials exchange tells a unit that acknowledged them from
// one that never answered; the factory reset needs its outcome.
TEST_F(WifiExchanges, SilentOrAcknowledgingOnlyUnitEndsAfterTheLooks) {
    startUnit({67});
    auto adaptor = enabledWith(quickWifi({67}));
    // Only the first line of the factory reset reply is sent, never the finishing one, so the
    // reset waits out its 5 looks and returns false.
    unit->overrideReply("WIFI_FACTORY_RESET", {{"[wifi_factory_reset]@"}});
    ConsoleCapture console;
    EXPECT_FALSE(adaptor->resetWifiToFactory());

    const struct Case {
        std::vector<halvex::emulators::unit_v22::Reply> replies;
        WifiOutcome outcome;
    } cases[] = {
        {{{"[wifi_cgf]ok@"}}, WifiOutcome::Acknowledged},
        {{}, WifiOutcome::Silent},
        {{{"[wifi_cgf]ok@"}, {"[wifi_cgf]saved@", 30ms}}, WifiOutcome::Reported},
    };
    for (const Case& c : cases) {
        // The outcome's number labels any failure, so the three cases can be told apart.
        SCOPED_TRACE(static_cast<int>(c.outcome));
        // Each case replaces the WIFI_CFG reply. An acknowledgement alone gives Acknowledged and
        // no reply gives Silent. An acknowledgement followed 30 ms later by "saved" gives
        // Reported, because 30 ms falls inside the 5 × 20 ms of looks.
        unit->overrideReply("WIFI_CFG", c.replies);
        EXPECT_EQ(adaptor->configureWifi("Lab", "pw"), c.outcome);
    }
}

// A stop during the looks (the WiFi mode's Ctrl-C): the exchange ends within one look,
// whatever its pause; later WiFi commands do not leave; the unit can still be disabled.
TEST_F(WifiExchanges, InterruptEndsTheLooksAndKeepsLaterCommandsIn) {
    startUnit({79});
    auto options = optionsFor({79});
    options.wifi.lookPause = 60s;  // only the interrupt can end the pause in time
    auto adaptor = enabledWith(options);
    unit->overrideReply("WIFI_FACTORY_RESET", {{"[wifi_factory_reset]@"}});  // never finishes

    // The stopper waits until the factory reset has reached the unit, so the interrupt lands
    // during the looks and not before the exchange starts.
    std::thread stopper([&] {
        ASSERT_TRUE(unit->waitForCommand("WIFI_FACTORY_RESET", 1, 5s));
        adaptor->interrupt();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(adaptor->resetWifiToFactory());
    stopper.join();
    // 20 s is far below the 60 s pause, so passing shows that the interrupt cut the pause short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

    // After the interrupt, the WiFi calls must send nothing. DISABLE must be the only datagram
    // that leaves.
    const std::size_t from = mark();
    EXPECT_EQ(adaptor->configureWifi("Lab", "pw"), WifiOutcome::Stopped);
    EXPECT_FALSE(adaptor->resetWifiToFactory());
    adaptor->disable();
    EXPECT_FALSE(adaptor->enabled());
    EXPECT_EQ(textsSince(from, 1), std::vector<std::string>{"[DISABLE]@"});
}

TEST_F(WifiExchanges, NothingLeavesWhileNotEnabled) {
    startUnit({68});
    // The adaptor is never associated, so it is initialized but not enabled.
    auto adaptor = makeAdaptor(quickWifi({68}));
    ASSERT_TRUE(adaptor->initialize("", Block{68}.unit(), "", "", false));
    const std::size_t from = mark();
    EXPECT_FALSE(adaptor->resetWifiToFactory());
    EXPECT_EQ(adaptor->configureWifi("Lab", "pw"), WifiOutcome::Silent);
    // Neither call put a datagram on the wire before the marker.
    EXPECT_EQ(textsBeforeMarker(*adaptor, from), std::vector<std::string>{});
}

}  // namespace
