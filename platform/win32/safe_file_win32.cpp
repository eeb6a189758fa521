#include "platform/safe_file.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

namespace halvex::platform {

namespace {
std::error_code lastError() { return std::error_code(static_cast<int>(::GetLastError()), std::system_category()); }
}  // namespace

// The C runtime's fopen ignores the "x" mode and would truncate a file that exists.
std::FILE* openNewFile(const std::string& path) {
    const int fd = _open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* stream = _fdopen(fd, "wb");
    if (stream == nullptr) _close(fd);
    return stream;
}

// FlushFileBuffers writes the file's bytes and its own metadata (size, times).
std::error_code flushFileToDisk(std::FILE* stream) {
    const intptr_t handle = _get_osfhandle(_fileno(stream));
    if (handle == -1)
        return std::error_code(EBADF, std::generic_category());
    if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(handle)))
        return lastError();
    return {};
}

// Windows has no flush for a folder (one opens for writing only with backup
// privileges). The rename needs none: renameReplacing moves with
// MOVEFILE_WRITE_THROUGH, which returns once the move is on the disk. A new file's
// name (a backup's) is not flushed on its own here: a power cut soon after it was made
// may lose the copy, never the file it copies.
std::error_code flushFolderToDisk(const std::string&) { return {}; }

std::error_code renameReplacing(const std::string& from, const std::string& to) {
    if (!::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return lastError();
    return {};
}

}  // namespace halvex::platform
