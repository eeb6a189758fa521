// The monitor calibration procedure, driven by the simulator's calibration actions
// while the simulation does not run, and the calibration thread that keeps the
// unit's output alive meanwhile. What the editions do differently (the counters' unit
// commands, the point keys, the save, the thread's rounds) is the Edition's.

#include <exception>

#include "controller/simulator_sample.h"
#include "platform/line_sink.h"

namespace halvex::controller {

using halvex::platform::printErr;
using halvex::platform::printOut;

namespace {
const char* const kLine = "HX>CALIBRATION>";
}

// Runs inside a batch, with `lock` held.
void SimulatorSample::performCalibration(int actionValue, int argument) {
    if (edition->rules.announcesCalibrationActions)
        printOut("Calling performCalibration with action: [" + std::to_string(actionValue) + "] and arg: [" +
                 std::to_string(argument) + "]");
    const std::string g = std::to_string(argument);
    // The status board hears how each action ended, whichever way it leaves.
    std::string lastLine;
    auto say = [&lastLine](const std::string& text) {
        printOut(kLine + text);
        lastLine = text;
    };
    struct Note {
        SimulatorSample& owner;
        const std::string& line;
        ~Note() { owner.noteCalibration(line); }
    } note{*this, lastLine};
    if (actionValue <= 0) {
        if (calibrating) {
            say("Stopping calibration");
            calibrating = false;
        }
        return;
    }
    const auto action = static_cast<CalibrationAction>(actionValue);
    if (!calibrating) {
        if (action != CalibrationAction::Start) {
            say("Ignoring calibration until a 'Start' action is received.");
            return;
        }
        say("Starting calibration");
        calibrating = true;
        startCalibrationThread();
    }
    CalibrationState& c = calibration;
    switch (action) {
    case CalibrationAction::Start:
        say("Start/reset calibration");
        c.co2Points.clear();
        c.spo2Points.clear();
        c.co2Counter = 0;
        c.spo2Scale = 4;
        break;
    case CalibrationAction::SetSpO2Scale:
        say("Set SPO2 scale to " + g);
        c.spo2Scale = argument;
        break;
    case CalibrationAction::SetSpO2Counter:
        say("Set SPO2 Counter to " + g);
        c.spo2Counter = argument;
        break;
    case CalibrationAction::SetCo2Counter:
        say("Set CO2 Counter to " + g);
        c.co2Counter = argument;
        break;
    case CalibrationAction::SaveSpO2Point:
        say("Save SPO2 point " + g + " -> " + std::to_string(c.spo2Counter));
        break;
    case CalibrationAction::SkipSpO2:
        say("Skipping SPO2");
        c.spo2Points.clear();
        break;
    case CalibrationAction::SaveCo2Point:
        say("Save CO2 point " + g + " -> " + std::to_string(c.co2Counter));
        break;
    case CalibrationAction::SkipCo2:
        say("Skipping CO2");
        c.co2Points.clear();
        break;
    case CalibrationAction::Save:
        say("Saving calibration file!");
        break;
    default:
        return;
    }
    // An error of the save leaves here with the procedure still on.
    edition->calibrationAction(action, argument, c);
    if (action != CalibrationAction::Save)
        return;
    // A save that waits on the unit is the calibration thread's; the procedure ends
    // once it succeeded.
    if (edition->rules.savesOnCalibrationThread)
        saveRequested = true;
    else
        calibrating = false;
}

// With `lock` held. A thread still in its rounds (or its save) goes on as the
// procedure's thread; one past them is joined first: it has left `lock` for good and
// is only returning, so the join is short and two threads never run at once.
void SimulatorSample::startCalibrationThread() {
    if (calibrationRounds)
        return;
    if (calibrationThread.joinable())
        calibrationThread.join();
    calibrationRounds = true;
    calibrationThread = std::thread([this] { calibrationThreadMain(); });
}

// Each phase runs under `lock` except those that may wait on the unit: the Refresh
// before each round's pause, and a save left to the thread. The decision to end and
// the Ended phase are made in one hold of `lock`, so a batch cannot come between them
// (a speed update that starts the simulation then finds the procedure over).
void SimulatorSample::calibrationThreadMain() {
    const bool drivesRounds = edition->rules.drivesCalibrationRounds;
    std::unique_lock<std::mutex> guard(lock, std::defer_lock);
    try {
        guard.lock();
        edition->calibrationThread(CalibrationPhase::Started, calibration);
        guard.unlock();
        // Fixed rate on the steady clock: the target advances by exactly one round
        // whatever a round took, so a late round is followed by rounds without a pause.
        auto target = std::chrono::steady_clock::now();
        for (;;) {
            // The values are `lock`'s: Refresh gets none.
            if (drivesRounds)
                edition->calibrationThread(CalibrationPhase::Refresh, CalibrationState{});
            target += kCalibrationRound;
            std::this_thread::sleep_until(target);
            guard.lock();
            // A save asked for is made even when the procedure was stopped since.
            if (saveRequested) {
                saveRequested = false;
                const CalibrationState saved = calibration;
                guard.unlock();
                const bool done = saveOnThread(saved);
                guard.lock();
                if (done)
                    calibrating = false;
                target = std::chrono::steady_clock::now();
            }
            if (!calibrating)
                break;
            if (drivesRounds)
                edition->calibrationThread(CalibrationPhase::Round, calibration);
            guard.unlock();
        }
        if (options.onCalibrationEnding)
            options.onCalibrationEnding();
        edition->calibrationThread(running ? CalibrationPhase::EndedBySimulation : CalibrationPhase::Ended,
                                   calibration);
        if (options.status)
            options.status->calibrationEnded();
        calibrationRounds = false;
        return;
    } catch (const std::exception& error) {
        printOut(error.what());
    } catch (...) {
        printOut("Unknown error in the calibration thread.");
    }
    // Nothing drives the unit any more: the procedure is off, and a new start begins
    // a new thread.
    if (!guard.owns_lock())
        guard.lock();
    calibrating = false;
    if (options.status)
        options.status->calibrationEnded();
    calibrationRounds = false;
}

// Without `lock`. True once the save is done; a failure leaves the procedure on and
// is reported, unless the bridge is stopping or tearing down (which is what ended it).
bool SimulatorSample::saveOnThread(const CalibrationState& saved) {
    std::string failure;
    try {
        edition->calibrationThread(CalibrationPhase::Save, saved);
        return true;
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "Unknown error while saving the calibration.";
    }
    bool ending = stopping();
    {
        std::lock_guard<std::mutex> guard(lock);
        ending = ending || closing;
    }
    if (!ending)
        printErr("HX>ERROR>" + failure);
    return false;
}

void SimulatorSample::noteCalibration(const std::string& lastAction) {
    if (!options.status)
        return;
    StatusBoard::Calibration state;
    state.running = calibrating;
    state.lastAction = lastAction;
    state.spo2Counter = calibration.spo2Counter;
    state.co2Counter = calibration.co2Counter;
    state.spo2Scale = calibration.spo2Scale;
    state.spo2Points = calibration.spo2Points.size();
    state.co2Points = calibration.co2Points.size();
    options.status->calibration(state);
}

// Teardown: ends the procedure and joins its thread. A save under way is cut short
// (a controller given up on its unit is torn down without stop()).
void SimulatorSample::stopCalibrationThread() {
    {
        std::lock_guard<std::mutex> guard(lock);
        calibrating = false;
    }
    edition->interrupt();
    // The thread sees `calibrating` cleared at its next round and ends.
    if (calibrationThread.joinable())
        calibrationThread.join();
}

}  // namespace halvex::controller
