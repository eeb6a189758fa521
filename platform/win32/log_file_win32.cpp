#include <windows.h>

#include "platform/log_file.h"

namespace halvex::platform {

namespace {
std::error_code lastError() { return std::error_code(static_cast<int>(::GetLastError()), std::system_category()); }
HANDLE handleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
}  // namespace

AppendFile::~AppendFile() { close(); }

std::error_code AppendFile::open(const std::string& path) {
    close();
    // Shared for reading and writing, so an operator can follow the file while the
    // bridge runs, and for deletion, so a reader does not keep it from being rotated.
    const HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return lastError();
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size)) {
        const std::error_code error = lastError();
        ::CloseHandle(file);
        return error;
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    size_ = static_cast<std::uint64_t>(size.QuadPart);
    return {};
}

std::error_code AppendFile::append(const std::string& text) {
    if (!isOpen())
        return std::make_error_code(std::errc::bad_file_descriptor);
    const HANDLE file = handleOf(handle_);
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size_);
    // Only this process writes, so its own count is the file's end.
    if (!::SetFilePointerEx(file, end, nullptr, FILE_BEGIN))
        return lastError();
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        DWORD written = 0;
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        if (!::WriteFile(file, data, chunk, &written, nullptr) || written == 0) {
            const std::error_code error = lastError();
            if (left != text.size()) {
                ::SetFilePointerEx(file, end, nullptr, FILE_BEGIN);
                ::SetEndOfFile(file);
            }
            return error ? error : std::make_error_code(std::errc::io_error);
        }
        data += written;
        left -= written;
    }
    size_ += text.size();
    return {};
}

void AppendFile::close() {
    if (!isOpen())
        return;
    ::CloseHandle(handleOf(handle_));
    handle_ = kClosed;
    size_ = 0;
}

}  // namespace halvex::platform
