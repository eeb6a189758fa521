#include "platform/line_sink.h"

#include <mutex>

#include "platform/console.h"

namespace halvex::platform {

namespace {

std::mutex& sinkLock() {
    static std::mutex lock;
    return lock;
}

// The innermost capture, or null: guarded by sinkLock().
ScopedLineCapture*& currentCapture() {
    static ScopedLineCapture* capture = nullptr;
    return capture;
}

LineTap& currentTap() {
    static LineTap tap;
    return tap;
}

}  // namespace

void setLineTap(LineTap tap) {
    std::lock_guard<std::mutex> guard(sinkLock());
    currentTap() = std::move(tap);
}

void printLine(Channel channel, const std::string& line) {
    const auto deliver = [](Channel to, const std::string& text) {
        if (ScopedLineCapture* capture = currentCapture()) {
            capture->deliver(to, text);
            return;
        }
        const std::string withEnd = text + '\n';
        writeConsole(to, withEnd.data(), withEnd.size());
    };
    std::lock_guard<std::mutex> guard(sinkLock());
    deliver(channel, line);
    if (const LineTap& tap = currentTap()) {
        const std::string report = tap(channel, line);
        if (!report.empty())
            deliver(Channel::Err, report);
    }
}

ScopedLineCapture::ScopedLineCapture(LineCapture capture) : capture_(std::move(capture)) {
    std::lock_guard<std::mutex> guard(sinkLock());
    previous_ = currentCapture();
    currentCapture() = this;
}

ScopedLineCapture::~ScopedLineCapture() {
    std::lock_guard<std::mutex> guard(sinkLock());
    // Captures end in the reverse order of their start; one that ends out of order
    // is taken out of the chain where it stands.
    ScopedLineCapture** link = &currentCapture();
    while (*link && *link != this)
        link = &(*link)->previous_;
    if (*link)
        *link = previous_;
}

void ScopedLineCapture::deliver(Channel channel, const std::string& line) { capture_(channel, line); }

}  // namespace halvex::platform
