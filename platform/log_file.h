#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "platform/line_sink.h"

// The operator's log file (--log FILE): a record of the console that can be found after
// the class, also when the console was hidden (--nogui) or has scrolled away.
namespace halvex::platform {

// A log file that passes this size is renamed to "<file>.1", replacing an older one,
// and a new file begins: two files at most, so a bridge left running for weeks never
// fills the disk.
constexpr std::uint64_t kLogRotateBytes = 10ull * 1024 * 1024;

// A file opened for appending whole texts, shared with readers while it is open (an
// operator follows it in an editor or with tail). The platform's own (posix/, win32/).
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens `path` for appending, created when missing. The system's error, or none.
    std::error_code open(const std::string& path);
    // Appends all of `text` or, on failure, nothing: a write cut short is taken back,
    // so the file never ends in part of a line. The system's error, or none.
    std::error_code append(const std::string& text);
    void close();
    bool isOpen() const { return handle_ != kClosed; }
    std::uint64_t size() const { return size_; }

private:
    static constexpr std::intptr_t kClosed = -1;
    std::intptr_t handle_ = kClosed;  // a descriptor or a HANDLE
    std::uint64_t size_ = 0;
};

// While a LogFile exists, every line the line sink writes, from every thread, is also
// appended to the file, whole, after the local time to the millisecond and "out" or
// "err" for the console stream it went to:
//   2026-12-13 14:30:01.234 out HX>Running...
// One log file at a time. A write that fails is reported once, as an "HX>ERROR>" line
// on standard error, and the program goes on; later lines are still tried, so a disk
// that had filled up is written again once it has room.
class LogFile {
public:
    // Opens `path` for appending. Raises std::runtime_error "Unable to open the log
    // file <path>: <reason>".
    explicit LogFile(std::string path, std::uint64_t rotateBytes = kLogRotateBytes);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // "YYYY-MM-DD HH:MM:SS.mmm", local time.
    static std::string timeStamp();

private:
    // Under the line sink's lock. The text to report, or empty.
    std::string write(Channel channel, const std::string& line);
    // The failed step's description, or empty.
    std::string rotate();

    const std::string path_;
    const std::uint64_t rotateBytes_;
    AppendFile file_;
    bool reported_ = false;
};

}  // namespace halvex::platform
