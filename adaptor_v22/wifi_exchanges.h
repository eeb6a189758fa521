#pragma once

// The exchanges that reconfigure the unit's network side, used only by the WiFi
// set-up mode: configuration mode, the WiFi factory reset and new WiFi credentials.
// Each sends one command and reads the replies on the caller's thread, through the
// command path's transport. Every loop of looks is bounded, and interrupt() (any
// thread) ends it within one look (ReplyWaits: about 600 ms): the pauses between
// looks end at once.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "adaptor_v22/command_path.h"
#include "controller/edition_v22_adaptor.h"

namespace halvex::adaptor_v22 {

struct WifiLimits {
    // Looks for a reply (each a waitReplyWithSender), with a pause after each that
    // does not end the exchange.
    static constexpr int kFactoryResetLooks = 40;
    // The credentials exchange has no bound of its own in the unit's protocol; this
    // one keeps a unit that only ever acknowledges from holding the WiFi mode for ever.
    static constexpr int kConfigureLooks = 40;
    static constexpr std::chrono::milliseconds kLookPause{1000};

    int factoryResetLooks = kFactoryResetLooks;
    int configureLooks = kConfigureLooks;
    std::chrono::milliseconds lookPause = kLookPause;
};

class WifiExchanges {
public:
    using WifiOutcome = controller::V22UnitAdaptor::WifiOutcome;

    static constexpr const char* kFactoryResetAck = "[wifi_factory_reset]@";
    static constexpr const char* kConfigureAck = "[wifi_cgf]ok@";
    // Serial speed, unit port and a flag the unit expects before the credentials.
    static constexpr const char* kConfigurePrefix = "57600,14996,0,";

    WifiExchanges(CommandPath& path, WifiLimits limits) : path_(path), limits_(limits) {}

    // [CONFIG]1@; prints "Reading: " and the reply (which may be empty).
    void enterConfigMode();
    // [WIFI_FACTORY_RESET]@; true once a reply other than the acknowledgement came,
    // false after the looks allowed or when interrupted.
    bool resetWifiToFactory();
    // [WIFI_CFG]57600,14996,0,<ssid>,<password>@; looks for a reply other than the
    // acknowledgement. The acknowledgement alone is no outcome, but it tells a unit
    // that took the credentials from one that never heard them.
    WifiOutcome configureWifi(const std::string& ssid, const std::string& password);

    // Any thread: the exchange in progress ends after its current look, and later
    // ones end without looking. For good: the WiFi mode ends after a stop.
    void interrupt();

private:
    // The pause between two looks; true when interrupted (at once, or during it).
    bool pauseInterrupted();
    bool interrupted();

    CommandPath& path_;
    const WifiLimits limits_;
    std::mutex stopLock_;  // guards interrupted_; held only to read, set or wait on it
    std::condition_variable stopped_;
    bool interrupted_ = false;
};

}  // namespace halvex::adaptor_v22
