#pragma once

// What the bridge knows about itself while it runs, for the status page (--status):
// the simulator links and the active SCE, the unit link, every value last sent to the
// unit with its age, the rates of the send cycles and of the waves, the JSON stream's
// timing or the v2.2 datagram sizes, and the calibration procedure.
//
// Threads and locks. Anyone records: the simulator clients' receiving threads, the
// controller under its lock, the supervision loop, the calibration thread, the
// streaming thread, the adaptors under their own short locks. Every recording
// operation takes the board's lock for a few assignments and calls nothing under it,
// so the lock is innermost: it may be taken under any other lock of the bridge and
// never waits for one. json() copies under the lock and formats outside it; the status
// server calls it on its own thread. The wave listener is called after the lock is
// released, on the recording thread, and must be quick (it queues and returns).
//
// Memory is bounded: the rates are kept in kRateBuckets buckets, the percentile
// series hold at most kMaxSeriesSamples samples of the last kPercentileWindow, and the
// names of values and waves are the bridge's own (a fixed set).
//
// Components hold a `StatusBoard*` that is null without --status: then nothing is
// recorded and nothing costs.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controller/patient_values.h"

namespace halvex::controller {

class StatusBoard {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Now = std::function<TimePoint()>;

    // Rates (samples per wave, send cycles) are counted over this window ...
    static constexpr std::chrono::milliseconds kRateWindow{3000};
    // ... in buckets of this length.
    static constexpr std::chrono::milliseconds kRateBucket{100};
    static constexpr std::size_t kRateBuckets = kRateWindow / kRateBucket;
    // The stream's delays and gaps and the datagram sizes: percentiles over this window,
    static constexpr std::chrono::seconds kPercentileWindow{60};
    // of at most this many samples per series (the oldest go first).
    static constexpr std::size_t kMaxSeriesSamples = 4096;
    // A numeric group goes out every (countdown reload + 1) send cycles; without a
    // measured send-cycle rate the cycle is taken to last this long (10 arterial
    // samples at the simulator's 83 samples per second).
    static constexpr int kRefreshCycles = PatientValues::kCountdownReload + 1;
    static constexpr std::chrono::milliseconds kNominalSendCycle{120};
    // A refreshed value counts as stale once it was not sent for this many refresh
    // periods while the simulation runs.
    static constexpr int kStaleRefreshes = 2;

    enum class SimulatorLink { Sim, App };
    enum class LinkState { Connecting, Connected, Lost, Released };
    enum class Edition { Json, V22 };
    enum class StreamMessage { Vitals, Waveform };

    // `program` heads the JSON ("halvex-relay-json"); `now` is the clock (tests give
    // their own).
    StatusBoard(std::string program, Edition edition, Now now = Clock::now);
    StatusBoard(const StatusBoard&) = delete;
    StatusBoard& operator=(const StatusBoard&) = delete;

    // The /status.json text. Any thread.
    std::string json() const;

    using WaveListener = std::function<void(const std::string& wave, const std::vector<double>& samples)>;
    // Set once before the bridge starts.
    void setWaveListener(WaveListener listener);

    // ---- The simulator ----
    // A link's state; a link that comes up again after it was up counts a reconnect.
    void simulatorLinkState(SimulatorLink link, LinkState state);
    // A batch of parameter updates arrived on the link.
    void simulatorUpdate(SimulatorLink link);
    // The active SCE (0: none) and the APP run state code (-1: unknown).
    void scenario(int sceId);
    void scenarioRunState(int sceId, int runState);
    // That SCE ended (no change when another one is active).
    void scenarioEnded(int sceId);
    // The simulation runs at normal speed: values are then expected to be refreshed.
    void simulationRunning(bool running);

    // ---- The unit ----
    // A search for the unit begins; `address` is what is searched (may be empty).
    void unitConnecting(const std::string& address);
    // The unit was reached, at `address`, with its serial id (empty when none).
    void unitConnected(const std::string& address, const std::string& serialId);
    // The unit answered (again) on a link that was found before.
    void unitAnswering();
    // The unit does not answer, or the link to it broke.
    void unitLost();
    // The bridge let the unit go (teardown).
    void unitReleased();
    // The v2.2 unit's output is enabled (associated) or disabled.
    void unitEnabled(bool enabled);
    // A message or datagram went to the unit.
    void unitSent();

    // A value went to the unit. `refreshed`: it belongs to a numeric group that the
    // send cycles repeat, so it can go stale. Ignored while the unit is not connected:
    // the age says how long ago the unit last got it.
    void value(const std::string& name, double number, bool refreshed = true);
    void value(const std::string& name, const std::string& text, bool refreshed = false);
    // Samples of one wave went to the unit (the listener gets them too).
    void waveSamples(const std::string& wave, const std::vector<float>& samples);
    // The same, from the comma-separated list of numbers that went to the unit.
    void waveSent(const std::string& wave, const std::string& list);

    // ---- Send cycles and the JSON stream ----
    void sendCycleCompleted();
    // A streaming pass begins, before it takes the pending messages: what it captures
    // is the earliest send cycle completed since the previous pass.
    struct StreamPass {
        std::optional<TimePoint> cycleCompleted;
    };
    StreamPass streamPassBegins();
    // One message of that pass was written.
    void streamMessageSent(StreamMessage kind, const StreamPass& pass);

    // ---- The v2.2 datagrams ----
    // A batch left as one datagram of this many bytes.
    void datagram(std::size_t bytes);

    // ---- The calibration procedure ----
    struct Calibration {
        bool running = false;
        std::string lastAction;
        int spo2Counter = 45;
        int co2Counter = 0;
        int spo2Scale = 4;
        std::size_t spo2Points = 0;
        std::size_t co2Points = 0;
    };
    // An empty lastAction keeps the one before.
    void calibration(const Calibration& state);
    // The procedure ended (its thread's end, or the simulation took over).
    void calibrationEnded();

    // Nearest-rank percentile (0 < p <= 1) of unsorted values; none when empty.
    static std::optional<double> percentile(std::vector<double> values, double p);

private:
    // Counts per kRateBucket over kRateWindow, in a ring.
    class RateWindow {
    public:
        void add(TimePoint now, std::uint64_t count);
        double perSecond(TimePoint now) const;

    private:
        static std::int64_t bucketOf(TimePoint t);
        std::array<std::uint64_t, kRateBuckets> counts_{};
        std::array<std::int64_t, kRateBuckets> ids_{};
    };
    // Timed samples of the last kPercentileWindow, at most kMaxSeriesSamples.
    class Series {
    public:
        void add(TimePoint now, double value);
        std::vector<double> recent(TimePoint now) const;
        std::size_t size() const { return samples_.size(); }

    private:
        std::deque<std::pair<TimePoint, double>> samples_;
    };

    struct Link {
        LinkState state = LinkState::Connecting;
        bool known = false;  // a state was recorded
        bool wasConnected = false;
        TimePoint since{};
        std::uint64_t reconnects = 0;
        std::optional<TimePoint> lastUpdate;
    };
    struct Value {
        bool numeric = true;
        double number = 0;
        std::string text;
        bool refreshed = true;
        TimePoint sent{};
    };
    struct Unit {
        Link link;
        std::string address;
        std::string serialId;
        std::optional<bool> enabled;
        std::optional<TimePoint> lastSent;
    };
    struct State {
        Link sim, app;
        int sceId = 0;
        int runState = -1;
        bool simulationRunning = false;
        Unit unit;
        std::map<std::string, Value> values;
        std::map<std::string, RateWindow> waves;
        RateWindow cycles;
        std::optional<TimePoint> pendingCycle;
        std::array<std::optional<TimePoint>, 2> lastMessage;
        std::array<std::uint64_t, 2> messages{};
        Series delays, gaps, datagrams;
        std::uint64_t datagramCount = 0;
        std::size_t largestDatagram = 0;
        Calibration calibration;
    };

    static void setLinkState(Link& link, LinkState state, TimePoint now);
    std::string format(const State& state, TimePoint now) const;

    const std::string program_;
    const Edition edition_;
    const Now now_;
    WaveListener listener_;
    mutable std::mutex lock_;
    State state_;
};

}  // namespace halvex::controller
