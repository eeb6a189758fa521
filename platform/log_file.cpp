#include "platform/log_file.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdio>
#include <stdexcept>

#include "platform/safe_file.h"

namespace halvex::platform {

namespace {

// Builds texts such as "Unable to write the log file <path>: <reason>".
std::string reason(const std::string& step, const std::string& path, const std::error_code& error) {
    return step + " the log file " + path + ": " + error.message();
}

}  // namespace

std::string LogFile::timeStamp() {
    const boost::posix_time::ptime now = boost::posix_time::microsec_clock::local_time();
    const auto date = now.date();
    const auto time = now.time_of_day();
    char text[64];
    // The fraction is turned into milliseconds. With a tick of one microsecond (1,000,000 per
    // second), 234,567 ticks give 234,567 * 1000 / 1,000,000 = 234.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", static_cast<int>(date.year()),
                  static_cast<int>(date.month()), static_cast<int>(date.day()), static_cast<int>(time.hours()),
                  static_cast<int>(time.minutes()), static_cast<int>(time.seconds()),
                  static_cast<int>(time.fractional_seconds() * 1000 / boost::posix_time::time_duration::ticks_per_second()));
    return text;
}

LogFile::LogFile(std::string path, std::uint64_t rotateBytes) : path_(std::move(path)), rotateBytes_(rotateBytes) {
    if (const std::error_code error = file_.open(path_))
        throw std::runtime_error(reason("Unable to open", path_, error));
    // The tap holds this object, so it must be removed before the object is gone, which the
    // destructor does.
    setLineTap([this](Channel channel, const std::string& line) { return write(channel, line); });
}

LogFile::~LogFile() { setLineTap({}); }

std::string LogFile::write(Channel channel, const std::string& line) {
    std::string failure;
    // A file that could not be opened again after a rotation is tried again here.
    if (!file_.isOpen()) {
        if (const std::error_code error = file_.open(path_))
            failure = reason("Unable to open", path_, error);
    }
    if (file_.isOpen()) {
        std::string text = timeStamp();
        text += channel == Channel::Err ? " err " : " out ";
        text += line;
        text += '\n';
        // The size is checked only after a successful append, so the line that brings the file to
        // or past rotateBytes_ is the last one before the rename.
        if (const std::error_code error = file_.append(text))
            failure = reason("Unable to write", path_, error);
        else if (file_.size() >= rotateBytes_)
            failure = rotate();
    }
    // reported_ is set at the first failure and never cleared, so any later failure, even of
    // another step, returns nothing.
    if (failure.empty() || reported_)
        return {};
    reported_ = true;
    return "HX>ERROR>" + failure + " (the bridge goes on; later log errors are not reported)";
}

std::string LogFile::rotate() {
    file_.close();
    const std::string older = path_ + ".1";
    const std::error_code renamed = renameReplacing(path_, older);
    // Reopened whatever the rename did: when it failed (a reader that holds the file
    // without sharing its deletion, on Windows) the file goes on growing rather than
    // the log stopping.
    if (const std::error_code error = file_.open(path_))
        return reason("Unable to open", path_, error);
    // A failed rename leaves the reopened file at or over the limit, so each later line tries the
    // rotation again.
    if (renamed)
        return "Unable to rename the log file " + path_ + " to " + older + ": " + renamed.message();
    return {};
}

}  // namespace halvex::platform
