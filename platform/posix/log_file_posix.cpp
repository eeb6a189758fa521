/*
 * Implements AppendFile over a POSIX descriptor opened with O_APPEND. It keeps size_ as the file's
 * length, so LogFile can decide when to rotate and append can cut a failed write back.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/log_file.h"

namespace halvex::platform {

namespace {
std::error_code lastError() { return std::error_code(errno, std::generic_category()); }
}  // namespace

AppendFile::~AppendFile() { close(); }

std::error_code AppendFile::open(const std::string& path) {
    close();
    // O_APPEND puts every write at the file's end. O_CLOEXEC keeps the descriptor from passing to
    // programs this process executes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return lastError();
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        const std::error_code error = lastError();
        ::close(fd);
        return error;
    }
    handle_ = fd;
    // The bytes already in an existing file count too, so a log reopened near the limit rotates
    // soon.
    size_ = static_cast<std::uint64_t>(status.st_size);
    return {};
}

std::error_code AppendFile::append(const std::string& text) {
    if (!isOpen())
        return std::make_error_code(std::errc::bad_file_descriptor);
    const int fd = static_cast<int>(handle_);
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            const std::error_code error = lastError();
            // Only this process appends, so the file's end before the text is known.
            if (left != text.size())
                static_cast<void>(::ftruncate(fd, static_cast<off_t>(size_)));
            return error;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    size_ += text.size();
    return {};
}

void AppendFile::close() {
    if (!isOpen())
        return;
    ::close(static_cast<int>(handle_));
    handle_ = kClosed;
    size_ = 0;
}

}  // namespace halvex::platform
