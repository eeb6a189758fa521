/*
 * Buffers samples per wave between the threads that add them and the server thread that takes them
 * as JSON, all under one mutex. Only names given to the constructor are kept. Each wave holds its
 * queued samples, capped at kMaxQueuedSamples with the oldest dropped and counted, and the recent
 * arrivals used for its rate. takeJson empties every queue, so each sample goes out once.
 */
#include "webview/wave_feed.h"

#include <cmath>

#include "webview/json_text.h"

namespace halvex::webview {

WaveFeed::WaveFeed(std::vector<std::string> waves) : order_(std::move(waves)) {
    // Creates an empty entry per listed name, so add() rejects unknown names by lookup alone.
    for (const std::string& wave : order_) waves_[wave];
}

void WaveFeed::add(const std::string& name, const std::vector<double>& samples, Clock::time_point at) {
    if (samples.empty()) return;
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = waves_.find(name);
    if (found == waves_.end()) return;
    Wave& wave = found->second;
    wave.queued.insert(wave.queued.end(), samples.begin(), samples.end());
    // E.g. with a cap of 2000, five adds of 500 reach 2500, so the first 500 are erased and added
    // to dropped_.
    if (wave.queued.size() > kMaxQueuedSamples) {
        const std::size_t excess = wave.queued.size() - kMaxQueuedSamples;
        wave.queued.erase(wave.queued.begin(), wave.queued.begin() + static_cast<std::ptrdiff_t>(excess));
        dropped_ += excess;
    }
    // Old arrivals leave here too, so a feed nobody takes from stays small.
    while (!wave.arrivals.empty() && at - wave.arrivals.front().first > kRateWindow) wave.arrivals.pop_front();
    wave.arrivals.emplace_back(at, samples.size());
    wave.last = at;
    wave.total += samples.size();
}

std::string WaveFeed::takeJson(Clock::time_point now) {
    std::lock_guard<std::mutex> guard(lock_);
    std::string text = "{";
    bool first = true;
    for (const std::string& name : order_) {
        Wave& wave = waves_[name];
        while (!wave.arrivals.empty() && now - wave.arrivals.front().first > kRateWindow) wave.arrivals.pop_front();
        // Samples per second over the window, from the first arrival in it to the last.
        double rate = 0;
        if (wave.arrivals.size() >= 2) {
            std::size_t samples = 0;
            // The first arrival's count is left out, as it lies at the span's start: counts of 3
            // at 0, 0.1 and 0.2 s give 6 / 0.2 = 30 per second.
            for (std::size_t i = 1; i < wave.arrivals.size(); ++i) samples += wave.arrivals[i].second;
            const double span =
                std::chrono::duration<double>(wave.arrivals.back().first - wave.arrivals.front().first).count();
            if (span > 0) rate = samples / span;
        }
        // A wave never added to has no last time and is never live.
        const bool live = wave.last && now - *wave.last <= kStoppedAfter;
        // The rate is rounded to one decimal, e.g. 29.96 becomes 30.
        text += (first ? "" : ",") + jsonString(name) + ":{\"live\":" + (live ? "true" : "false") +
                ",\"rate\":" + jsonNumber(std::round(rate * 10) / 10) + ",\"total\":" + std::to_string(wave.total) +
                ",\"samples\":[";
        for (std::size_t i = 0; i < wave.queued.size(); ++i) text += (i ? "," : "") + jsonNumber(wave.queued[i]);
        text += "]}";
        wave.queued.clear();
        first = false;
    }
    return text + "}";
}

std::uint64_t WaveFeed::dropped() const {
    std::lock_guard<std::mutex> guard(lock_);
    return dropped_;
}

}  // namespace halvex::webview
