#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

#include "platform/net_socket.h"

// The wait of a non-blocking connect, the same on every platform; each platform's
// connectWithin supplies the one call that waits on its socket.
namespace halvex::platform::net {

enum class ConnectWaitEnd {
    Ready,      // the socket is writable or failed: the platform reads which
    TimedOut,   // `limit` passed
    Abandoned,  // the abandon check said so
    Failed,     // the wait itself failed (the platform's error is set)
};

// Waits in slices of at most kConnectPollSlice until `limit`, asking `abandon` before
// each. waitSlice(wait) waits on the socket at most `wait`: > 0 when it is ready, 0
// when not yet (or interrupted), < 0 when the wait failed.
template <class WaitSlice>
ConnectWaitEnd waitForConnect(std::chrono::milliseconds limit, const std::function<bool()>& abandon,
                              WaitSlice&& waitSlice) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        if (abandon && abandon()) return ConnectWaitEnd::Abandoned;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return ConnectWaitEnd::TimedOut;
        const int r = waitSlice(std::min(left, kConnectPollSlice));
        if (r < 0) return ConnectWaitEnd::Failed;
        if (r > 0) return ConnectWaitEnd::Ready;
    }
}

}  // namespace halvex::platform::net
