/*
 * Feeds a unit's received values to the monitor web page. received() renames each unit key through
 * the channel map given at construction, keeping the latest numeric text per channel under lock_
 * and passing wave samples to the wave feed. The web server calls takeUpdate() every kPushPeriod
 * to turn that state into one JSON update. The two channel lists fix which channels exist and the
 * order of numerics in each update. Unit keys missing from the map are dropped without notice.
 */
#include "emulators/monitor/monitor_server.h"

#include "webview/assets.h"
#include "webview/json_text.h"

namespace halvex::emulators::monitor {

using webview::jsonString;

// The names of the numeric channels, built once on first use; takeUpdate() writes numerics in this
// order.
const std::vector<std::string>& numericChannels() {
    static const std::vector<std::string> list = {"hr",      "sbp",     "dbp",     "mbp",      "spo2",
                                                  "rr",      "etco2",   "t1",      "t2",       "abpZero",
                                                  "papZero", "cvpZero", "spo2Probe"};
    return list;
}

const std::vector<std::string>& waveChannels() {
    static const std::vector<std::string> list = {"abp", "pap", "cvp", "pleth", "co2"};
    return list;
}

const ChannelMap& jsonUnitChannels() {
    static const ChannelMap map = {
        {"hr", "hr"},         {"sbp", "sbp"},     {"dbp", "dbp"},     {"mbp", "mbp"},
        {"spO2", "spo2"},     {"rr", "rr"},       {"etCO2", "etco2"}, {"t1", "t1"},
        {"t2", "t2"},         {"abpZeroState", "abpZero"},            {"papZeroState", "papZero"},
        {"cvpZeroState", "cvpZero"},              {"spo2Override", "spo2Probe"},
        {"abp", "abp"},       {"pap", "pap"},     {"cvp", "cvp"},     {"pleth", "pleth"},
        {"co2", "co2"},
    };
    return map;
}

const ChannelMap& v22UnitChannels() {
    static const ChannelMap map = {
        {"HR", "hr"},   {"SBP", "sbp"}, {"DBP", "dbp"}, {"MBP", "mbp"},     {"SPO2", "spo2"},
        {"RR", "rr"},   {"T1", "t1"},   {"T2", "t2"},   {"SPO2_PROBE", "spo2Probe"},
        {"ABP", "abp"}, {"PAP", "pap"}, {"CVP", "cvp"}, {"PLETH", "pleth"}, {"CO2", "co2"},
    };
    return map;
}

// The server's update callback captures this. server_ is declared last, so it is built after, and
// destroyed before, the members that takeUpdate() reads.
MonitorServer::MonitorServer(std::string address, unsigned short port, ChannelMap channels, std::string unitName)
    : channels_(std::move(channels)), unitName_(std::move(unitName)), waves_(waveChannels()),
      server_(webview::WebServer::Settings{std::move(address), port, "unit monitor", &webview::monitorAssets(),
                                           "/monitor.html", {}, [this] { return takeUpdate(); }, kPushPeriod}) {}

MonitorServer::~MonitorServer() { stop(); }

void MonitorServer::start() { server_.start(); }

void MonitorServer::stop() { server_.stop(); }

void MonitorServer::received(const Received& values) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& numeric : values.numerics) {
            const auto channel = channels_.find(numeric.first);
            // A later value for the same channel overwrites the earlier one, so an update carries
            // only the latest numeric of each channel received since start.
            if (channel != channels_.end()) numerics_[channel->second] = numeric.second;
        }
    }
    // The waves are handed on outside lock_, which guards numerics_ alone.
    for (const auto& wave : values.waves) {
        const auto channel = channels_.find(wave.first);
        if (channel != channels_.end()) waves_.add(channel->second, wave.second, values.at);
    }
}

std::string MonitorServer::takeUpdate() {
    std::string text = "{\"unit\":" + jsonString(unitName_) + ",\"numerics\":{";
    {
        std::lock_guard<std::mutex> guard(lock_);
        bool first = true;
        // Walking numericChannels() rather than numerics_ gives display order and skips channels
        // never received. For example, with only spo2 and hr stored, the result is
        // {"hr":…,"spo2":…}. Values go out as JSON strings, not numbers.
        for (const std::string& channel : numericChannels()) {
            const auto value = numerics_.find(channel);
            if (value == numerics_.end()) continue;
            text += (first ? "" : ",") + jsonString(channel) + ':' + jsonString(value->second);
            first = false;
        }
    }
    // takeJson takes the queued samples, so a call made outside the push timer removes them from
    // the next push.
    return text + "},\"waves\":" + waves_.takeJson(Clock::now()) + "}";
}

}  // namespace halvex::emulators::monitor
