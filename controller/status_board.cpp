/*
 * Implements the status board: each recording call reads the clock, takes lock_ for a few
 * assignments to state_ and returns, and json() copies state_ under the lock and builds the text
 * outside it. Rates come from RateWindow rings of kRateBucket buckets over kRateWindow. Stream
 * delays, gaps and datagram sizes come from Series deques, whose recent values feed the
 * nearest-rank percentile. Unit values and wave samples are recorded only while the unit link is
 * Connected. A streaming pass calls streamPassBegins before its streamMessageSent calls, so each
 * message is measured against the earliest send cycle completed since the previous pass.
 */
#include "controller/status_board.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "webview/json_text.h"

namespace halvex::controller {

using webview::jsonNumber;
using webview::jsonString;

namespace {

// Converts a clock duration to fractional seconds.
double seconds(StatusBoard::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Times in seconds with 3 decimals, figures in milliseconds with 3 decimals.
std::string secondsText(double s) { return jsonNumber(std::round(s * 1000.0) / 1000.0); }
// Rounds to three decimals before formatting, e.g. 12.34567 becomes 12.346.
std::string millisText(double ms) { return jsonNumber(std::round(ms * 1000.0) / 1000.0); }

std::string ageText(const std::optional<StatusBoard::TimePoint>& at, StatusBoard::TimePoint now) {
    // A time that was never recorded shows as JSON null rather than an age.
    return at ? secondsText(seconds(now - *at)) : "null";
}

const char* stateName(StatusBoard::LinkState state) {
    switch (state) {
    case StatusBoard::LinkState::Connected: return "connected";
    case StatusBoard::LinkState::Connecting: return "connecting";
    case StatusBoard::LinkState::Lost: return "lost";
    case StatusBoard::LinkState::Released: break;
    }
    // Released and any value outside the enum both end here.
    return "released";
}

// The APP run state codes.
const char* runStateName(int code) {
    // The empty string for -1 (unknown) and unlisted codes tells format to leave run_state out.
    switch (code) {
    case 0: return "not started";
    case 1: return "announced";
    case 2: return "speed 0";
    case 3: return "speed 1x";
    case 4: return "speed 4x";
    case 5: return "speed 8x";
    default: return "";
    }
}

std::string percentiles(const std::vector<double>& values) {
    const auto p50 = StatusBoard::percentile(values, 0.50);
    const auto p99 = StatusBoard::percentile(values, 0.99);
    // An empty series gives null for both percentiles, with a sample count of 0.
    return "{\"p50\":" + (p50 ? millisText(*p50) : "null") + ",\"p99\":" + (p99 ? millisText(*p99) : "null") +
           ",\"samples\":" + std::to_string(values.size()) + "}";
}

}  // namespace

// ---- The windows ----

std::int64_t StatusBoard::RateWindow::bucketOf(TimePoint t) {
    // Bucket id is whole kRateBucket periods since the clock's epoch, e.g. 12345 ms gives bucket
    // 123 with 100 ms buckets.
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() / kRateBucket.count();
}

void StatusBoard::RateWindow::add(TimePoint now, std::uint64_t count) {
    const std::int64_t id = bucketOf(now);
    // The double modulo keeps the slot in range even for a negative id, e.g. id -1 with 30 buckets
    // gives (-1 + 30) % 30 = 29.
    const std::size_t slot = static_cast<std::size_t>(((id % static_cast<std::int64_t>(kRateBuckets)) +
                                                       static_cast<std::int64_t>(kRateBuckets)) %
                                                      static_cast<std::int64_t>(kRateBuckets));
    // The slot still holds a bucket from a full ring ago, so its old count is dropped before this
    // one accumulates.
    if (ids_[slot] != id) {
        ids_[slot] = id;
        counts_[slot] = 0;
    }
    counts_[slot] += count;
}

double StatusBoard::RateWindow::perSecond(TimePoint now) const {
    const std::int64_t current = bucketOf(now);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < kRateBuckets; ++i) {
        // Counts only buckets from the last kRateBuckets ids, the current partial one included;
        // slots not written since the window moved on are skipped.
        if (ids_[i] <= current && current - ids_[i] < static_cast<std::int64_t>(kRateBuckets))
            total += counts_[i];
    }
    // The total is divided by the full window, e.g. 249 samples over 3 s gives 83 per second.
    return static_cast<double>(total) / seconds(kRateWindow);
}

void StatusBoard::Series::add(TimePoint now, double value) {
    // Only the front is checked, which relies on samples arriving in time order; the cap evicts
    // the oldest even when it is still within the window.
    while (!samples_.empty() &&
           (samples_.size() >= kMaxSeriesSamples || now - samples_.front().first > kPercentileWindow))
        samples_.pop_front();
    samples_.emplace_back(now, value);
}

std::vector<double> StatusBoard::Series::recent(TimePoint now) const {
    std::vector<double> values;
    values.reserve(samples_.size());
    for (const auto& [at, value] : samples_) {
        // Filters again because eviction happens only on add, so a series with no new samples
        // still holds old ones.
        if (now - at <= kPercentileWindow)
            values.push_back(value);
    }
    return values;
}

// Takes the vector by value so sorting leaves the caller's data alone.
std::optional<double> StatusBoard::percentile(std::vector<double> values, double p) {
    if (values.empty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    // Nearest rank: with 10 values p=0.99 gives ceil(9.9)=10 and index 9, p=0.5 gives rank 5 and
    // index 4; the clamp makes p=0 return the smallest.
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::min(values.size(), std::max<std::size_t>(rank, 1)) - 1];
}

// ---- Recording ----

StatusBoard::StatusBoard(std::string program, Edition edition, Now now)
    : program_(std::move(program)), edition_(edition), now_(std::move(now)) {}

// listener_ is written without the lock, so this must happen before any recording thread runs.
void StatusBoard::setWaveListener(WaveListener listener) { listener_ = std::move(listener); }

void StatusBoard::setLinkState(Link& link, LinkState state, TimePoint now) {
    // A repeated state is ignored, keeping `since` and counting no reconnect.
    if (link.known && link.state == state)
        return;
    if (state == LinkState::Connected) {
        // The first Connected counts nothing; each later one counts a reconnect, whatever states
        // came between.
        if (link.wasConnected)
            ++link.reconnects;
        link.wasConnected = true;
    }
    link.known = true;
    link.state = state;
    link.since = now;
}

void StatusBoard::simulatorLinkState(SimulatorLink which, LinkState state) {
    // The clock is read before the lock so the lock covers only assignments.
    const TimePoint now = now_();
    std::lock_guard<std::mutex> guard(lock_);
    setLinkState(which == SimulatorLink::Sim ? state_.sim : state_.app, state, now);
}

void StatusBoard::simulatorUpdate(SimulatorLink which) {
    const TimePoint now = now_();
    std::lock_guard<std::mutex> guard(lock_);
    (which == SimulatorLink::Sim ? state_.sim : state_.app).lastUpdate = now;
}

void StatusBoard::scenario(int sceId) {
    std::lock_guard<std::mutex> guard(lock_);
    // A different SCE makes the old run state meaningless, so it becomes unknown.
    if (sceId != state_.sceId)
        state_.runState = -1;
    state_.sceId = sceId;
}

void StatusBoard::scenarioRunState(int sceId, int runState) {
    std::lock_guard<std::mutex> guard(lock_);
    // A run state for SCE 0 applies to whichever SCE is current.
    if (sceId != 0 && sceId != state_.sceId)
        return;  // another SCE's event
    state_.runState = runState;
}

void StatusBoard::scenarioEnded(int sceId) {
    std::lock_guard<std::mutex> guard(lock_);
    // An end for an SCE that is not current changes nothing.
    if (sceId == state_.sceId) {
        state_.sceId = 0;
        state_.runState = -1;
    }
}

void StatusBoard::simulationRunning(bool running) {
    std::lock_guard<std::mutex> guard(lock_);
    state_.simulationRunning = running;
}

void StatusBoard::unitConnecting(const std::string& address) {
    const TimePoint now = now_();
    std::lock_guard<std::mutex> guard(lock_);
    // An empty address keeps the one recorded earlier.
    if (!address.empty())
        state_.unit.address = address;
    setLinkState(state_.unit.link, LinkState::Connecting, now);
}

void StatusBoard::unitConnected(const std::string& address, const std::string& serialId) {
    const TimePoint now = now_();
    std::lock_guard<std::mutex> guard(lock_);
    state_.unit.address = address;
    state_.unit.serialId = serialId;
    setLinkState(state_.unit.link, LinkState::Connected, now);
}

void StatusBoard::unitAnswering() {
    const TimePoint now = now_();
    std::lock_guard<std::mutex> guard(lock_);
    // Only a unit that was found comes back by answering; a search is the search's.
    if (state_.unit.link.state == LinkState::Lost && state_.unit.link.wasConnected)
        setLinkState(state_.unit.link, LinkState::Connected, now);
}

void StatusBoard::unitLost() {
    const TimePoint now = now_();
    std::lock_guard<std::mutex> guard(lock_);
    // Lost applies only to a connected unit; a unit that is Connecting keeps that state.
    if (state_.unit.link.state == LinkState::Connected)
        setLinkState(state_.unit.link, LinkState::Lost, now);
}

void StatusBoard::unitReleased() {
    const TimePoint now = now_();
    std::lock_guard<std::mutex> guard(lock_);
    setLinkState(state_.unit.link, LinkState::Released, now);
    // Enabled is forced false only when it was ever recorded, so a board that never saw
    // unitEnabled still omits the field.
    if (state_.unit.enabled)
        state_.unit.enabled = false;
}

void StatusBoard::unitEnabled(bool enabled) {
    std::lock_guard<std::mutex> guard(lock_);
    state_.unit.enabled = enabled;
}

void StatusBoard::unitSent() {
    const TimePoint now = now_();
    std::lock_guard<std::mutex> guard(lock_);
    state_.unit.lastSent = now;
}

void StatusBoard::value(const std::string& name, double number, bool refreshed) {
    const TimePoint now = now_();
    std::lock_guard<std::mutex> guard(lock_);
    // Dropped values keep their previous time, so the age shows when the unit last actually
    // received them.
    if (state_.unit.link.state != LinkState::Connected)
        return;
    // The first send of a name creates its entry; entries are never removed.
    Value& v = state_.values[name];
    v.numeric = true;
    v.number = number;
    // Clears the text so a value that switches from text to number keeps no old text.
    v.text.clear();
    v.refreshed = refreshed;
    v.sent = now;
}

void StatusBoard::value(const std::string& name, const std::string& text, bool refreshed) {
    const TimePoint now = now_();
    std::lock_guard<std::mutex> guard(lock_);
    if (state_.unit.link.state != LinkState::Connected)
        return;
    Value& v = state_.values[name];
    v.numeric = false;
    v.text = text;
    v.refreshed = refreshed;
    v.sent = now;
}

void StatusBoard::waveSamples(const std::string& wave, const std::vector<float>& samples) {
    const TimePoint now = now_();
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (state_.unit.link.state != LinkState::Connected)
            return;
        // Creates the wave's rate window on its first samples.
        state_.waves[wave].add(now, samples.size());
    }
    // Called outside the lock, on this thread; empty batches skip the listener, and floats are
    // widened to doubles.
    if (listener_ && !samples.empty())
        listener_(wave, std::vector<double>(samples.begin(), samples.end()));
}

void StatusBoard::waveSent(const std::string& wave, const std::string& list) {
    std::vector<float> samples;
    const char* text = list.c_str();
    // Parses numbers one by one: "1.5,2,x" yields 1.5 and 2, then stops at x.
    while (*text) {
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        if (end == text)
            break;  // not a number: what came before still counts
        samples.push_back(static_cast<float>(value));
        // Skips one comma; any other character is left for strtod, which fails on it unless it is
        // leading whitespace.
        text = *end == ',' ? end + 1 : end;
    }
    waveSamples(wave, samples);
}

void StatusBoard::sendCycleCompleted() {
    const TimePoint now = now_();
    std::lock_guard<std::mutex> guard(lock_);
    state_.cycles.add(now, 1);
    // Only the earliest completed cycle since the last pass is kept.
    if (!state_.pendingCycle)
        state_.pendingCycle = now;
}

StatusBoard::StreamPass StatusBoard::streamPassBegins() {
    std::lock_guard<std::mutex> guard(lock_);
    StreamPass pass{state_.pendingCycle};
    // Taking and clearing the mark means each cycle's delay is measured by one pass only.
    state_.pendingCycle.reset();
    return pass;
}

void StatusBoard::streamMessageSent(StreamMessage kind, const StreamPass& pass) {
    const TimePoint now = now_();
    // The kind is used as an index into the two-element arrays: Vitals 0, Waveform 1.
    const auto index = static_cast<std::size_t>(kind);
    std::lock_guard<std::mutex> guard(lock_);
    state_.unit.lastSent = now;
    ++state_.messages[index];
    if (pass.cycleCompleted)
        state_.delays.add(now, std::chrono::duration<double, std::milli>(now - *pass.cycleCompleted).count());
    if (const auto& last = state_.lastMessage[index])
        state_.gaps.add(now, std::chrono::duration<double, std::milli>(now - *last).count());
    state_.lastMessage[index] = now;
}

void StatusBoard::datagram(std::size_t bytes) {
    const TimePoint now = now_();
    std::lock_guard<std::mutex> guard(lock_);
    state_.datagrams.add(now, static_cast<double>(bytes));
    ++state_.datagramCount;
    // Count and largest size cover the whole run, unlike the windowed size series.
    state_.largestDatagram = std::max(state_.largestDatagram, bytes);
}

void StatusBoard::calibration(const Calibration& c) {
    std::lock_guard<std::mutex> guard(lock_);
    // Read before the overwrite, since assigning c replaces the stored action.
    std::string lastAction = c.lastAction.empty() ? state_.calibration.lastAction : c.lastAction;
    state_.calibration = c;
    state_.calibration.lastAction = std::move(lastAction);
}

void StatusBoard::calibrationEnded() {
    std::lock_guard<std::mutex> guard(lock_);
    state_.calibration.running = false;
}

// ---- The JSON text ----

std::string StatusBoard::json() const {
    State copy;
    TimePoint now;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Reading the clock under the lock keeps every copied time at or before now, so no age
        // comes out negative.
        now = now_();
        copy = state_;
    }
    // Formatting works on the copy, so recorders are not held up by string building.
    return format(copy, now);
}

std::string StatusBoard::format(const State& s, TimePoint now) const {
    // The members every link has.
    auto link = [&](const Link& l) {
        // seconds_in_state is null until a state was recorded.
        return "\"state\":" + jsonString(stateName(l.state)) + ",\"seconds_in_state\":" +
               (l.known ? secondsText(seconds(now - l.since)) : std::string("null")) +
               ",\"reconnects\":" + std::to_string(l.reconnects);
    };
    std::string out = "{\"program\":" + jsonString(program_);

    out += ",\"simulator\":{\"sim\":{" + link(s.sim) + ",\"last_update_age_s\":" + ageText(s.sim.lastUpdate, now) + "}";
    out += ",\"app\":{" + link(s.app) + ",\"last_update_age_s\":" + ageText(s.app.lastUpdate, now) + "}";
    // sce is an empty string when no SCE is active, and sce_id then stays out.
    out += ",\"scenario\":{\"sce\":" + jsonString(s.sceId != 0 ? std::to_string(s.sceId) : "");
    if (s.sceId != 0)
        out += ",\"sce_id\":" + std::to_string(s.sceId);
    out += ",\"running\":" + std::string(s.simulationRunning ? "true" : "false");
    // run_state is written only for a listed code.
    if (*runStateName(s.runState) != '\0')
        out += ",\"run_state\":" + jsonString(runStateName(s.runState));
    out += "}}";

    out += ",\"unit\":{\"edition\":" + jsonString(edition_ == Edition::Json ? "json" : "v22");
    out += ",\"address\":" + jsonString(s.unit.address) + ",\"serial_id\":" + jsonString(s.unit.serialId);
    out += "," + link(s.unit.link);
    // enabled appears only once the unit reported it.
    if (s.unit.enabled)
        out += ",\"enabled\":" + std::string(*s.unit.enabled ? "true" : "false");
    out += ",\"last_sent_age_s\":" + ageText(s.unit.lastSent, now) + "}";

    // The refresh period follows the measured send cycles; without any, the nominal one.
    const double cyclesPerSecond = s.cycles.perSecond(now);
    // Cycle length is the inverse of the measured rate, e.g. 8 cycles per second gives 0.125 s;
    // with no cycles in the window the nominal cycle is used.
    const double cycleSeconds = cyclesPerSecond > 0 ? 1.0 / cyclesPerSecond : seconds(kNominalSendCycle);
    const double refreshSeconds = kRefreshCycles * cycleSeconds;
    out += ",\"refresh_period_s\":" + secondsText(refreshSeconds);
    out += ",\"values\":{";
    bool first = true;
    for (const auto& [name, v] : s.values) {
        const double age = seconds(now - v.sent);
        // Only refreshed values can go stale, and only while the simulation runs; with a 0.6 s
        // refresh period a value is stale after 1.2 s without a send.
        const bool stale = v.refreshed && s.simulationRunning && age > kStaleRefreshes * refreshSeconds;
        out += (first ? "" : ",") + jsonString(name) +
               ":{\"value\":" + (v.numeric ? jsonNumber(v.number) : jsonString(v.text)) +
               ",\"age_s\":" + secondsText(age) + ",\"stale\":" + (stale ? "true" : "false") + "}";
        first = false;
    }
    out += "}";

    out += ",\"waves\":{";
    first = true;
    for (const auto& [name, window] : s.waves) {
        // Rates are rounded to three decimals like the millisecond figures.
        out += (first ? "" : ",") + jsonString(name) + ":{\"samples_per_s\":" + millisText(window.perSecond(now)) + "}";
        first = false;
    }
    out += "}";
    out += ",\"send_cycles_per_s\":" + millisText(cyclesPerSecond);

    // The JSON edition reports delay and gap percentiles and message counts; the other edition
    // reports datagram sizes.
    if (edition_ == Edition::Json) {
        out += ",\"stream\":{\"delay_ms\":" + percentiles(s.delays.recent(now)) +
               ",\"smallest_gap_ms\":" + percentiles(s.gaps.recent(now)) +
               ",\"messages\":{\"vitals\":" + std::to_string(s.messages[0]) +
               ",\"waveform\":" + std::to_string(s.messages[1]) + "}}";
    } else {
        const std::vector<double> sizes = s.datagrams.recent(now);
        const auto p50 = percentile(sizes, 0.50);
        const auto p99 = percentile(sizes, 0.99);
        // The maximum is taken over the recent window, unlike largest_datagram_bytes.
        const auto max = sizes.empty() ? std::optional<double>() : *std::max_element(sizes.begin(), sizes.end());
        out += ",\"stream\":{\"datagram_bytes\":{\"p50\":" + (p50 ? jsonNumber(*p50) : "null") +
               ",\"p99\":" + (p99 ? jsonNumber(*p99) : "null") + ",\"max\":" + (max ? jsonNumber(*max) : "null") +
               ",\"samples\":" + std::to_string(sizes.size()) + "},\"datagrams\":" + std::to_string(s.datagramCount) +
               ",\"largest_datagram_bytes\":" + std::to_string(s.largestDatagram) + "}";
    }

    const Calibration& c = s.calibration;
    // points_saved is the sum of the SpO2 and CO2 points.
    out += ",\"calibration\":{\"running\":" + std::string(c.running ? "true" : "false") +
           ",\"last_action\":" + jsonString(c.lastAction) + ",\"counters\":{\"spo2_counter\":" +
           std::to_string(c.spo2Counter) + ",\"co2_counter\":" + std::to_string(c.co2Counter) +
           ",\"spo2_scale\":" + std::to_string(c.spo2Scale) + "},\"points_saved\":" +
           std::to_string(c.spo2Points + c.co2Points) + ",\"spo2_points\":" + std::to_string(c.spo2Points) +
           ",\"co2_points\":" + std::to_string(c.co2Points) + "}";
    out += "}";
    return out;
}

}  // namespace halvex::controller
