/*
 * Keeps the stop state under one mutex. deliver() records only the first request, wakes waitFor()
 * and runs the handler copied out under the lock. onRequest() runs a newly set handler at once if
 * a request already came. StopRelay forwards request() to the current Attachment's target and
 * replays an earlier request when a target attaches.
 */
#include "platform/stop_requests.h"

#include <cstdlib>

// What a stop request does the same way everywhere; how requests arrive is the
// platform's listener (posix/, win32/).
namespace halvex::platform {

// Assigned in the body, so every other field exists before the listener can call deliver().
StopRequests::StopRequests() { listener_ = startListener(*this); }

StopRequests::~StopRequests() { listener_.reset(); }

void StopRequests::onRequest(Handler handler) {
    std::unique_lock<std::mutex> guard(lock_);
    handler_ = std::move(handler);
    if (!requested_ || !handler_)
        return;
    // The copies let the handler run unlocked, as in deliver(), so it can call requested() or
    // reason() without deadlock.
    const Handler now = handler_;
    const std::string reason = reason_;
    guard.unlock();
    now(reason);
}

bool StopRequests::requested() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requested_;
}

std::string StopRequests::reason() const {
    std::lock_guard<std::mutex> guard(lock_);
    return reason_;
}

bool StopRequests::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    return arrived_.wait_for(guard, timeout, [this] { return requested_; });
}

bool StopRequests::deliver(const std::string& reason) {
    Handler handler;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A repeat returns false and keeps the first reason.
        if (requested_)
            return false;
        requested_ = true;
        reason_ = reason;
        handler = handler_;
    }
    arrived_.notify_all();
    if (handler)
        handler(reason);
    return true;
}

void StopRequests::endProcessNow(int status) { std::_Exit(status); }

void StopRelay::request() {
    std::lock_guard<std::mutex> guard(lock_);
    requested_ = true;
    if (target_)
        target_();
}

bool StopRelay::requested() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requested_;
}

StopRelay::Attachment::Attachment(StopRelay& relay, std::function<void()> stop) : relay_(relay) {
    std::lock_guard<std::mutex> guard(relay_.lock_);
    relay_.target_ = std::move(stop);
    if (relay_.requested_ && relay_.target_)
        relay_.target_();
}

StopRelay::Attachment::~Attachment() {
    std::lock_guard<std::mutex> guard(relay_.lock_);
    relay_.target_ = nullptr;
}

}  // namespace halvex::platform
