#include "platform/safe_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace halvex::platform {

namespace {
std::error_code lastError() { return std::error_code(errno, std::generic_category()); }
}  // namespace

std::FILE* openNewFile(const std::string& path) {
    return std::fopen(path.c_str(), "wbx");  // glibc: O_CREAT | O_EXCL
}

std::error_code flushFileToDisk(std::FILE* stream) {
    const int fd = ::fileno(stream);
    if (fd < 0)
        return lastError();
    // fsync rather than fdatasync: the file's size and times go with its bytes.
    if (::fsync(fd) != 0)
        return lastError();
    return {};
}

std::error_code flushFolderToDisk(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return lastError();
    std::error_code result;
    if (::fsync(fd) != 0)
        result = lastError();
    ::close(fd);
    // A file system that has no flush for folders (EINVAL) writes its entries as it
    // writes them; there is nothing more to ask of it.
    if (result == std::errc::invalid_argument)
        return {};
    return result;
}

std::error_code renameReplacing(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0)
        return lastError();
    return {};
}

}  // namespace halvex::platform
