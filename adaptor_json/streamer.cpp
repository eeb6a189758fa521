/*
 * Runs the streaming thread. Each slot of kSlot, it takes one snapshot of the pending messages and
 * sends the vitals text, then the waveform text, through the send function, skipping an empty one.
 * The mayStream predicate gates every slot; while it is false the thread polls every kIdlePause.
 * Every wait goes through the shared InterruptibleSleep, so interrupting it ends the thread, and
 * stop() then joins it.
 */
#include "adaptor_json/streamer.h"

#include "platform/line_sink.h"

namespace halvex::adaptor_json {

Streamer::Streamer(PendingMessages& messages, InterruptibleSleep& pauses, std::function<bool()> mayStream, Send send,
                   controller::StatusBoard* status)
    : messages_(messages), pauses_(pauses), mayStream_(std::move(mayStream)), send_(std::move(send)), status_(status) {}

Streamer::~Streamer() { stop(); }

void Streamer::start() {
    // A second start() while a thread exists does nothing.
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
    }
}

bool Streamer::started() const { return thread_.joinable(); }

void Streamer::stop() {
    // pauses_ is shared with the adaptor, so this also ends the adaptor's own pauses. The join
    // waits for a send in progress to return.
    pauses_.interrupt();
    if (thread_.joinable()) {
        thread_.join();
    }
}

// The pass is marked before the take: a send cycle completed before the mark has put
// its values in this pass's messages, so its delay is measured to them.
void Streamer::pass() {
    using Board = controller::StatusBoard;
    // Without a board the mark is a default StreamPass and nothing is recorded.
    const Board::StreamPass mark = status_ ? status_->streamPassBegins() : Board::StreamPass{};
    const PendingMessages::Snapshot snapshot = messages_.take();
    if (!snapshot.vitals.empty()) {
        send_(snapshot.vitals);
        if (status_)
            status_->streamMessageSent(Board::StreamMessage::Vitals, mark);
    }
    if (!snapshot.waveform.empty()) {
        send_(snapshot.waveform);
        if (status_)
            status_->streamMessageSent(Board::StreamMessage::Waveform, mark);
    }
}

void Streamer::run() {
    try {
        using Clock = std::chrono::steady_clock;
        Clock::time_point slotStart = Clock::now();
        for (;;) {
            if (!mayStream_()) {
                if (pauses_.sleepFor(kIdlePause)) {
                    return;
                }
                continue;
            }
            // Each slot is timed from the previous slot's end, not from when the pass finished, so
            // the pass time does not stretch the cadence.
            const Clock::time_point slotEnd = slotStart + kSlot;
            if (pauses_.sleepUntil(slotEnd)) {
                return;
            }
            slotStart = slotEnd;
            // An exception in one pass is printed and the loop goes on. Only an exception outside
            // the pass, such as from mayStream or a pause, ends the thread.
            try {
                pass();
            } catch (const std::exception& error) {
                platform::printErr(std::string("HX>ERROR>sendVitalWaveDataThread: ") + error.what());
            } catch (...) {
                platform::printErr("HX>ERROR>sendVitalWaveDataThread: unknown exception");
            }
        }
    } catch (const std::exception& error) {
        platform::printOut(std::string("exiting sendVitalWaveDataThread loop...\n") + error.what());
        platform::printErr(std::string("HX>ERROR>sendVitalWaveDataThread: ") + error.what());
    } catch (...) {
        platform::printOut("exiting sendVitalWaveDataThread loop...\nunknown exception");
        platform::printErr("HX>ERROR>sendVitalWaveDataThread: unknown exception");
    }
}

}  // namespace halvex::adaptor_json
