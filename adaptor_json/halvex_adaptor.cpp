/*
 * Implements the adaptor around one UnitLink. initialize() and connectIP() retry connections and
 * remember the address reached. Value updates go through storeCommand() into PendingMessages and
 * onto the status board, and the Streamer thread started after the first connection sends them
 * through sendMessage(). One-off exchanges get an AnswerPort whose reads share one deadline.
 * stopping_, set by interrupt() or the destructor, ends waits and silences the error lines of the
 * connection being closed.
 */
#include "adaptor_json/halvex_adaptor.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>

#include "adaptor_json/answer_reading.h"
#include "adaptor_json/frame_reader.h"
#include "adaptor_json/value_texts.h"
#include "adaptor_json/wire_texts.h"
#include "platform/line_sink.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace halvex::adaptor_json {

namespace {

// Formats a code as its category name, a colon and its number.
std::string errorCodeText(const boost::system::error_code& code) {
    return std::string(code.category().name()) + ":" + std::to_string(code.value());
}

// How the status board names a command's value, and whether the send cycles repeat it
// (so it can go stale). The waves are recorded as samples, not here.
struct BoardName {
    const char* name;
    bool refreshed;
};
// Lookup is by exact, case-sensitive name, and the map is built on the first call. Names not in
// the table, the wave commands among them, give null and reach the board only through sendWave.
// refreshed is false for the ratio, flow factor and zero states.
const BoardName* boardName(const std::string& command) {
    static const std::map<std::string, BoardName> names = {
        {"HR", {"hr", true}},
        {"RR", {"rr", true}},
        {"SBP", {"sbp", true}},
        {"DBP", {"dbp", true}},
        {"MBP", {"mbp", true}},
        {"SPO2", {"spo2", true}},
        {"T1", {"t1", true}},
        {"T2", {"t2", true}},
        {"etCO2", {"etco2", true}},
        {"CO2", {"co2", true}},
        {"spO2Ratio", {"spo2_ratio", false}},
        {"co2FlowFactor", {"co2_flow_factor", false}},
        {"abpZeroState", {"abp_zero_state", false}},
        {"cvpZeroState", {"cvp_zero_state", false}},
        {"papZeroState", {"pap_zero_state", false}},
    };
    const auto found = names.find(command);
    return found == names.end() ? nullptr : &found->second;
}

// A value text as the board shows it: a number when it is one.
void noteValue(controller::StatusBoard& status, const BoardName& name, const std::string& text) {
    char* end = nullptr;
    // strtod must consume the whole text for it to count as a number: "72" goes to the board as
    // 72.0, while "72a" stays text. The empty check is needed because strtod on "" leaves end at
    // the start, which is also the end.
    const double number = std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size())
        status.value(name.name, number, name.refreshed);
    else
        status.value(name.name, text, name.refreshed);
}

}  // namespace

// The streamer's predicate reads link_.isUp() and streamingEnabled_, and its sender calls
// sendMessage; both capture this. Streaming stays off until setStreamingEnabled(true). endpoint_
// holds the any-address with port 0 until connectIP or readNetworkStatus sets it. A null store is
// rejected after the members are built, before the streaming thread is started.
HalvexAdaptor::HalvexAdaptor(std::shared_ptr<LastAddressStore> lastAddress, LinkLimits limits,
                             controller::StatusBoard* status)
    : lastAddress_(std::move(lastAddress)),
      status_(status),
      endpoint_(asio::ip::address_v4::any(), 0),
      link_(limits),
      streamer_(
          messages_, pauses_, [this] { return link_.isUp() && streamingEnabled_; },
          [this](const std::string& json) { sendMessage(json); }, status) {
    if (!lastAddress_) {
        throw std::invalid_argument("HalvexAdaptor needs a last-connected-address store");
    }
}

// stopping_ is set first so the errors caused by the shutdown are not printed. The link goes down
// before the streamer stops, so a send blocked in a write returns and the join can finish.
HalvexAdaptor::~HalvexAdaptor() {
    stopping_ = true;
    link_.shutdown();  // a write in progress returns at once
    streamer_.stop();
}

bool HalvexAdaptor::initialize(const std::string& /*serialId*/, const std::string& ipAddress,
                               const std::string& rangeStart, const std::string& rangeEnd, bool retryForever) {
    platform::printOut("HX>Initialization of the Halvex adapter...");
    if (lastAddress_->address().empty()) {
        lastAddress_->load();
    }
    // Marked down first, so isUp() at the end reports a connection made during this call.
    link_.markDown();
    if (status_)
        status_->unitConnecting(ipAddress);
    // cycles counts down only without retryForever, giving at most 10 × 10 = 100 attempts. With
    // retryForever only a connection, an interrupt or stopping_ ends the loop.
    int cycles = kConnectCycles;
    while (cycles > 0 && !stopping_) {
        if (!retryForever) {
            --cycles;
        }
        // Both branches reach HALVEX_UNREACHABLE, so the range texts only decide which line does.
        if (ipAddress.empty()) {
            if (!rangeStart.empty() && !rangeEnd.empty()) {
                HALVEX_UNREACHABLE("We've got a problem, you reached here.");
            }
            HALVEX_UNREACHABLE("We've got a problem, you reached here.");
        }
        platform::printOut("Fixed IP configured: " + ipAddress);
        if (connectIP(ipAddress, kAttemptsPerCycle)) {
            break;
        }
        // sleepFor returns true when the pause was interrupted, which ends the loop at once.
        if (pauses_.sleepFor(kCyclePause) || link_.isUp()) {
            break;
        }
    }
    const bool connected = link_.isUp();
    if (connected) {
        if (status_)
            status_->unitConnected(ipAddress, "");
        streamer_.start();  // once per adaptor; a reconnection reuses it
    }
    return connected;
}

bool HalvexAdaptor::connectIP(const std::string& ipAddress, int attempts) {
    const asio::ip::address address = asio::ip::make_address(ipAddress);  // throws system_error
    endpoint_ = tcp::endpoint(address, kUnitPort);
    // Failed attempts follow one another with no pause. stopping_ is checked in the loop condition
    // and in the handler, so an interrupt ends the attempts without an error line.
    for (int attempt = 0; attempt < attempts && !stopping_; ++attempt) {
        try {
            openConnection();
            break;
        } catch (const boost::system::system_error& error) {
            if (stopping_) {
                break;
            }
            platform::printOut("HalvexAdaptor::connectIP: Error occured! Error code = " +
                               errorCodeText(error.code()) + ". Message: " + error.what());
        }
    }
    // Success is judged by isUp() rather than by openConnection returning, and only then is the
    // address saved to the shared store.
    if (link_.isUp()) {
        lastAddress_->save(ipAddress);
        return true;
    }
    if (stopping_) {
        return false;
    }
    platform::printOut("HX>Failed to find or could not connect to Halvex on IP " + ipAddress);
    return false;
}

void HalvexAdaptor::openConnection() {
    platform::printOut("Connecting to " + endpoint_.address().to_string() + ":" + std::to_string(endpoint_.port()) +
                       "...");
    link_.connect(endpoint_);
    platform::printOut("Connected.");
}

void HalvexAdaptor::setVerbose() { verbose_ = true; }

void HalvexAdaptor::interrupt() {
    stopping_ = true;
    link_.shutdown();
    pauses_.interrupt();
}

bool HalvexAdaptor::isConnected() const { return link_.isUp(); }

void HalvexAdaptor::setStreamingEnabled(bool enabled) { streamingEnabled_ = enabled; }

// Errors come back as a code rather than an exception, so the streaming thread and callers carry
// on. unitSent is recorded only for a write that succeeded. The system_error is built only for its
// message text.
void HalvexAdaptor::writeToWire(const std::string& frame) {
    const boost::system::error_code code = link_.write(frame);
    if (!code && status_)
        status_->unitSent();
    if (code && !stopping_) {
        platform::printOut("HalvexAdaptor::writeToWire: Error occured! Error code = " + errorCodeText(code) +
                           ". Message: " + boost::system::system_error(code, "write").what());
    }
}

void HalvexAdaptor::sendMessage(const std::string& json) {
    if (verbose_) {
        // Local time of day as HH:MM:SS.mmm; total_milliseconds % 1000 gives the milliseconds
        // within the second, e.g. 13:05:07.042.
        const boost::posix_time::time_duration now = boost::posix_time::microsec_clock::local_time().time_of_day();
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "%02ld:%02ld:%02ld.%03ld", static_cast<long>(now.hours()),
                      static_cast<long>(now.minutes()), static_cast<long>(now.seconds()),
                      static_cast<long>(now.total_milliseconds() % 1000));
        platform::printOut(std::string(stamp) + ": [" + json + "]");
    }
    writeToWire(buildFrame(json));
}

// Each call made on its own gets a fresh deadline, LinkLimits::exchange from now.
std::string HalvexAdaptor::sendAndReceive(const std::string& json) { return sendAndReceive(json, exchangeDeadline()); }

std::string HalvexAdaptor::receiveHXResponse() { return receiveHXResponse(exchangeDeadline()); }

std::chrono::steady_clock::time_point HalvexAdaptor::exchangeDeadline() const {
    return std::chrono::steady_clock::now() + link_.limits().exchange;
}

std::string HalvexAdaptor::sendAndReceive(const std::string& json, std::chrono::steady_clock::time_point deadline) {
    writeToWire(buildFrame(json));
    return receiveHXResponse(deadline);
}

std::string HalvexAdaptor::receiveHXResponse(std::chrono::steady_clock::time_point deadline) {
    try {
        return link_.readFrame(deadline);
    } catch (const std::exception& error) {
        // An answer cut short by interrupt() is no failure to report.
        if (!stopping_) {
            platform::printOut(std::string("ERROR: Exception thrown within receiveHXResponse!\n") + error.what());
        }
        throw;
    }
}

std::string HalvexAdaptor::checkResponseLength(const std::string& response) {
    return adaptor_json::checkResponseLength(response);
}

void HalvexAdaptor::storeCommand(const std::string& name, const std::string& vitalsText,
                                 const std::string& waveformText) {
    // While the link is down the update is dropped with no line, and the board is not told either.
    if (!link_.isUp()) {
        return;
    }
    // The vitals and waveform texts can differ: a float update is formatted with 9 for one message
    // and 6 for the other.
    const PendingMessages::Stored stored = messages_.store(name, vitalsText, waveformText);
    // Only names that PendingMessages knows reach the board; an unknown name prints a line
    // instead, and a known one prints any warning store returned.
    if (status_ && stored.known) {
        if (const BoardName* shown = boardName(name))
            noteValue(*status_, *shown, vitalsText);
    }
    if (!stored.known) {
        platform::printOut("iCommandName: [" + name + "] is not in the map!");
    } else if (!stored.warning.empty()) {
        platform::printOut(stored.warning);
    }
}

void HalvexAdaptor::sendCommand(const std::string& name, int value) {
    const std::string text = integerText(value);
    storeCommand(name, text, text);
}

void HalvexAdaptor::sendCommand(const std::string& name, float value) {
    storeCommand(name, floatText(value, 9), floatText(value, 6));
}

void HalvexAdaptor::sendCommand(const std::string& name, const std::string& value) { storeCommand(name, value, value); }

// Out-of-range values are clamped to the bounds, not rejected.
void HalvexAdaptor::sendHeartRate(int value) { sendCommand("HR", clamped(value, unit_values::kHeartRateBounds)); }

void HalvexAdaptor::sendRespirationRate(int value) {
    sendCommand("RR", clamped(value, unit_values::kRespirationRateBounds));
}

// These are three separate updates, each under its own lock, so a stream pass between them can
// carry a new SBP with an old DBP.
void HalvexAdaptor::sendBloodPressure(int systolic, int diastolic, int mean) {
    sendCommand("SBP", clamped(systolic, unit_values::kBloodPressureBounds));
    sendCommand("DBP", clamped(diastolic, unit_values::kBloodPressureBounds));
    sendCommand("MBP", clamped(mean, unit_values::kBloodPressureBounds));
}

void HalvexAdaptor::clearBloodPressure() {
    // Zero is sent directly, bypassing the clamping that sendBloodPressure applies.
    sendCommand("SBP", 0);
    sendCommand("MBP", 0);
    sendCommand("DBP", 0);
}

void HalvexAdaptor::sendSpO2(int value) { sendCommand("SPO2", clamped(value, kSpO2Bounds)); }

void HalvexAdaptor::sendSpO2Ratio(int value) { sendCommand("spO2Ratio", clamped(value, kSpO2RatioBounds)); }

void HalvexAdaptor::sendCo2FlowFactor(int value) {
    sendCommand("co2FlowFactor", clamped(value, kCo2FlowFactorBounds));
}

void HalvexAdaptor::sendTemperature1(float value) { sendCommand("T1", temperatureText(value)); }

void HalvexAdaptor::sendTemperature2(float value) { sendCommand("T2", temperatureText(value)); }

// 0.0f selects the float overload, so the text comes from floatText and not temperatureText.
void HalvexAdaptor::clearTemperature1() { sendCommand("T1", 0.0f); }

void HalvexAdaptor::clearTemperature2() { sendCommand("T2", 0.0f); }

void HalvexAdaptor::clearCo2() { sendCommand("CO2", 0); }

void HalvexAdaptor::sendPlethWave(std::vector<float>& samples) { sendWave("pleth", "PLETH", resamplePleth(samples)); }

void HalvexAdaptor::sendAbpWave(std::vector<float>& samples) { sendWave("abp", "ABP", resampleAbp(samples)); }

void HalvexAdaptor::sendPapWave(std::vector<float>& samples) { sendWave("pap", "PAP", resamplePap(samples)); }

void HalvexAdaptor::sendCvpWave(std::vector<float>& samples) { sendWave("cvp", "CVP", resampleCvp(samples)); }

// The board gets the samples as the unit gets them, after the resampling.
void HalvexAdaptor::sendWave(const char* wave, const char* command, const std::string& list) {
    // An empty resampled list sends nothing, not even to the board. The board hears a wave only
    // while connected, as storeCommand keeps nothing otherwise.
    if (list.empty())
        return;
    if (status_ && link_.isUp())
        status_->waveSent(wave, list);
    sendCommand(command, list);
}

std::string HalvexAdaptor::pendingVitalsMessage() const { return messages_.vitalsText(); }

std::string HalvexAdaptor::pendingWaveformMessage() const { return messages_.waveformText(); }

// ---- One-off messages and exchanges ----

// One port per exchange, with one deadline for all it reads: a unit that keeps
// answering the wrong kind cannot stretch the exchange past the limit.
AnswerPort HalvexAdaptor::answerPort() {
    const auto deadline = exchangeDeadline();
    // Both lambdas capture this, so the port must not outlive the adaptor.
    return {[this, deadline](const std::string& request) { return sendAndReceive(request, deadline); },
            [this, deadline] { return receiveHXResponse(deadline); }};
}

void HalvexAdaptor::sendCalSelect() { sendMessage(kCalSelect); }

std::string HalvexAdaptor::getJsonValue(const std::string& json, const std::string& path) {
    return adaptor_json::getJsonValue(json, path);
}

void HalvexAdaptor::printJson(const std::string& json) { platform::printOut(indentedJson(json)); }

std::string HalvexAdaptor::sendRequestStoredCalibrationNamesSpO2() { return requestCalListSpO2(answerPort()); }

std::string HalvexAdaptor::sendRequestStoredCalibrationNamesCO2() { return requestCalListCO2(answerPort()); }

std::string HalvexAdaptor::sendRequestNetworkStatus() { return requestNetworkStatus(answerPort()); }

bool HalvexAdaptor::sendWifiCredentials(const std::string& ssid, const std::string& password) {
    sendMessage(wifiCredentialsText(ssid, password));
    // A stop during the settle pause ends the set-up there: no status request.
    if (pauses_.sleepFor(kWifiSettle))
        return false;
    // The status exchange takes its deadline after the settle pause, so the pause does not eat
    // into it.
    return reportWifiJoined(sendRequestNetworkStatus());
}

HalvexAdaptor::StatusMembers HalvexAdaptor::readNetworkStatus(const std::string& address) {
    endpoint_ = tcp::endpoint(asio::ip::make_address(address), kUnitPort);  // throws system_error
    // Closed however the exchange ends: the listing holds the unit no longer than it asks.
    struct Release {
        UnitLink& link;
        ~Release() { link.shutdown(); }
    } release{link_};
    openConnection();
    // The answer is parsed before Release's destructor runs; the shutdown happens as the return
    // leaves the function.
    return networkStatusMembers(sendRequestNetworkStatus());
}

// Lists what the unit holds, removes the bridge's previous calibration of the type,
// sends the new one and lists again. The lists are only printed; a request that gets
// no fitting answer raises, and the upload ends there.
void HalvexAdaptor::uploadCalibration(CalibrationType type, const CalibrationPoints& points) {
    const bool spo2 = type == CalibrationType::SpO2;
    // Each listing is a full exchange with its own deadline, and a failed one raises and ends the
    // upload at that step.
    auto list = [&] {
        printJson(spo2 ? sendRequestStoredCalibrationNamesSpO2() : sendRequestStoredCalibrationNamesCO2());
    };
    platform::printOut(spo2 ? "Removing previous calibration:" : "Removing previous calibration");
    list();
    sendMessage(spo2 ? kCalRemoveSpO2 : kCalRemoveCO2);
    // The result of sleepFor is ignored, so an interrupt during this pause does not end the upload
    // here.
    pauses_.sleepFor(calibrationReplacePause_);
    platform::printOut("New calibration list:");
    list();
    sendMessage(calDataText(spo2 ? "SpO2" : "CO2", points));
    platform::printOut(spo2 ? "After SpO2:" : "After CO2:");
    list();
}

}  // namespace halvex::adaptor_json
