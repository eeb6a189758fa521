#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace halvex::platform {

// The operator's request to stop the process from outside: SIGINT (Ctrl-C) and
// SIGTERM here (posix/), the console's Ctrl-C, Ctrl-Break and close events on Windows
// (win32/).
//
// One object per process, built on the main thread before any other thread starts
// (threads started later leave the requests to the platform's listener) and destroyed
// after the threads its handler reaches have been joined. The platform's listener
// reports each request through deliver():
//   - the first one marks the object requested, wakes waitFor() and calls the
//     handler once, on the listener's thread (never inside a signal handler);
//   - a second one ends the process at once, without any teardown: the way out of
//     a stop that hangs. Status 128 + the signal's number here (130 for SIGINT, 143
//     for SIGTERM), 130 on Windows.
// After destruction a request has the system's default effect again.
class StopRequests {
public:
    using Handler = std::function<void(const std::string& reason)>;

    StopRequests();
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

    // The handler of the first request. When one has arrived already it is called at
    // once, on the caller's thread. It must return quickly: the listener waits for it.
    void onRequest(Handler handler);

    bool requested() const;
    // What was requested ("SIGINT", "SIGTERM", "Ctrl-C", ...); empty before.
    std::string reason() const;
    // Waits until a request arrived or `timeout` passed; true when one arrived.
    bool waitFor(std::chrono::milliseconds timeout);

    // For the platform's listener: reports one request. True for the first; the
    // listener ends the process at once on the others (see endProcessNow).
    bool deliver(const std::string& reason);

    // Ends the process at once with `status`: no destructors, no flushing (every line
    // of the line sink is already written).
    [[noreturn]] static void endProcessNow(int status);

private:
    // The platform's listener (posix/, win32/): started by the constructor; ending it
    // (the destructor) stops it and joins its thread.
    struct Listener;
    struct ListenerEnd {
        void operator()(Listener* listener) const;
    };
    static std::unique_ptr<Listener, ListenerEnd> startListener(StopRequests& owner);

    mutable std::mutex lock_;  // guards the fields below; never held while the handler runs
    std::condition_variable arrived_;
    bool requested_ = false;
    std::string reason_;
    Handler handler_;
    std::unique_ptr<Listener, ListenerEnd> listener_;
};

// Hands a stop request on to whatever the main thread runs at the moment (a
// controller, the WiFi set-up's unit adaptor). The stop listener's handler calls
// request(); the main thread attaches each target for the target's life. A request
// made while nothing is attached reaches the next target as it is attached, so a stop
// between two targets is never lost. No signals, no threads: tests use it as it is.
//
// Declare it before the StopRequests whose handler calls it: the StopRequests then
// goes first and joins its listener, so no request can reach a relay that is gone.
class StopRelay {
public:
    StopRelay() = default;
    StopRelay(const StopRelay&) = delete;
    StopRelay& operator=(const StopRelay&) = delete;

    // Any thread: marks the relay requested and stops the attached target, if any.
    void request();
    bool requested() const;

    // Attaches `stop` (which must return quickly, and may be called on any thread)
    // until destroyed; calls it at once when a request came before. Declare it after
    // the target it stops: it is detached before the target goes, and its destructor
    // waits for a call in progress.
    class Attachment {
    public:
        Attachment(StopRelay& relay, std::function<void()> stop);
        ~Attachment();
        Attachment(const Attachment&) = delete;
        Attachment& operator=(const Attachment&) = delete;

    private:
        StopRelay& relay_;
    };

private:
    // Guards the fields below; held while the target's stop runs, so that detaching
    // waits for it.
    mutable std::mutex lock_;
    bool requested_ = false;
    std::function<void()> target_;
};

}  // namespace halvex::platform
