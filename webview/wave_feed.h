#pragma once

// WaveFeed: the samples of a few waves on their way to a page's traces. Producers add
// samples as they come (any thread, a short lock, never a wait); the server takes
// them all every push as one JSON object, with each wave's rate and whether it still
// runs:
//   {"abp":{"live":true,"rate":125.0,"total":5000,"samples":[80,81.5,...]},...}
// Between two takes at most kMaxQueuedSamples wait per wave; older ones are dropped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvex::webview {

// A wave that sent nothing for this long is shown as stopped.
constexpr std::chrono::milliseconds kStoppedAfter{1000};
// The rate shown is that of the samples added over this window.
constexpr std::chrono::milliseconds kRateWindow{3000};
constexpr std::size_t kMaxQueuedSamples = 2000;

class WaveFeed {
public:
    using Clock = std::chrono::steady_clock;

    // The waves, in display order; samples of any other name are ignored.
    explicit WaveFeed(std::vector<std::string> waves);

    void add(const std::string& wave, const std::vector<double>& samples, Clock::time_point at);
    // Every wave's state and the samples added since the last take, which it takes.
    std::string takeJson(Clock::time_point now);
    // Samples dropped so far because no take came in time.
    std::uint64_t dropped() const;

private:
    struct Wave {
        std::vector<double> queued;                                      // since the last take
        std::deque<std::pair<Clock::time_point, std::size_t>> arrivals;  // within kRateWindow
        std::optional<Clock::time_point> last;
        std::uint64_t total = 0;
    };

    const std::vector<std::string> order_;
    mutable std::mutex lock_;  // guards everything below
    std::map<std::string, Wave> waves_;
    std::uint64_t dropped_ = 0;
};

}  // namespace halvex::webview
