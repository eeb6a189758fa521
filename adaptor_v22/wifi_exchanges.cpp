/*
 * Runs the WiFi set-up exchanges over the command path on the caller's thread. Each one sends a
 * single command and then looks for replies a bounded number of times, pausing between looks. The
 * unit's acknowledgement text only shows the command was received; it is not an outcome.
 * interrupt() sets a flag under stopLock_ and wakes the condition variable, so a pause ends at
 * once and the next interrupted() check returns early.
 */
#include "adaptor_v22/wifi_exchanges.h"

#include "adaptor_v22/command_text.h"
#include "platform/line_sink.h"

namespace halvex::adaptor_v22 {

void WifiExchanges::enterConfigMode() {
    const std::string reply = path_.queryCommand("CONFIG", integerPayload(1));
    platform::printOut("Reading: " + reply);
}

// After a stop neither WiFi command leaves: the operator asked for the unit to be
// released, not reconfigured.
bool WifiExchanges::resetWifiToFactory() {
    if (interrupted())
        return false;
    path_.sendCommand("WIFI_FACTORY_RESET", "");
    // The flag is checked before every look. An interrupt that arrives during a
    // waitReplyWithSender therefore ends the reset right after that one wait.
    for (int look = 0; look < limits_.factoryResetLooks && !interrupted(); ++look) {
        std::string reply, sender;
        if (path_.waitReplyWithSender(reply, sender)) {
            platform::printOut("Reading: " + reply);
            // The acknowledgement only says the request arrived; the next reply ends it.
            if (reply != kFactoryResetAck)
                return true;
        }
        if (pauseInterrupted())
            return false;
    }
    return false;
}

WifiExchanges::WifiOutcome WifiExchanges::configureWifi(const std::string& ssid, const std::string& password) {
    if (interrupted())
        return WifiOutcome::Stopped;
    path_.sendCommand("WIFI_CFG", kConfigurePrefix + ssid + "," + password);
    bool acknowledged = false;
    // With the default limits (40 looks, 1000 ms pauses), a unit that only ever acknowledges keeps
    // this loop busy for 40 waits plus 40 pauses before the result is Acknowledged.
    for (int look = 0; look < limits_.configureLooks; ++look) {
        if (interrupted())
            return WifiOutcome::Stopped;
        std::string reply, sender;
        if (path_.waitReplyWithSender(reply, sender)) {
            // Any other reply, such as an error text from the unit, ends the exchange as Reported.
            // The acknowledgement only sets the flag and the looks go on.
            if (reply != kConfigureAck)
                return WifiOutcome::Reported;
            acknowledged = true;
        }
        if (pauseInterrupted())
            return WifiOutcome::Stopped;
    }
    return acknowledged ? WifiOutcome::Acknowledged : WifiOutcome::Silent;
}

void WifiExchanges::interrupt() {
    {
        std::lock_guard<std::mutex> guard(stopLock_);
        interrupted_ = true;
    }
    stopped_.notify_all();
}

bool WifiExchanges::interrupted() {
    std::lock_guard<std::mutex> guard(stopLock_);
    return interrupted_;
}

bool WifiExchanges::pauseInterrupted() {
    std::unique_lock<std::mutex> guard(stopLock_);
    // The predicate is tested before waiting, so an interrupt that came earlier returns true
    // without any pause. A spurious wakeup goes back to waiting for what is left of lookPause.
    return stopped_.wait_for(guard, limits_.lookPause, [this] { return interrupted_; });
}

}  // namespace halvex::adaptor_v22
