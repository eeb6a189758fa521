#pragma once

#include <cstdio>
#include <string>
#include <system_error>

// Files rewritten so that a crash, a power cut, a full disk or a name already taken
// never loses what was there: copies go to names that did not exist, and a file is
// replaced in one rename from a complete temporary file beside it. Before a copy or
// a replacement counts as done, its bytes and then its name are flushed to the disk
// (see Durability). Errors are std::runtime_error (std::filesystem::filesystem_error
// for a failed rename) whose text names the file and the system's reason:
// "Unable to create|open|read|write|flush <path>: <reason>".
namespace halvex::platform {

// A copy or temporary file whose name is taken gets ".1", ".2", ... up to this
// before its suffix; past it the operation fails rather than overwrite anything.
constexpr int kMaxNameCounter = 999;

// How written files reach the disk, and how one replaces another: the three steps
// whose order makes a replacement survive a power cut. Without them the system may
// write the rename's folder entry before the file's bytes, and a power cut then leaves
// the name pointing at an empty or partial file (ext4, NTFS alike). Each step raises
// on failure. The platform's (platformDurability) by default; tests record the steps.
class Durability {
public:
    virtual ~Durability() = default;
    // The bytes of the open file `stream` (at `path`), and its size, are on the disk.
    // Raises "Unable to flush <path>: <reason>".
    virtual void flushFile(std::FILE* stream, const std::string& path) = 0;
    // Gives the file at `from` the name `to`, replacing a file of that name in one
    // step. Raises std::filesystem::filesystem_error.
    virtual void rename(const std::string& from, const std::string& to) = 0;
    // The names created or renamed in `folder` are on the disk. Raises "Unable to
    // flush <folder>: <reason>".
    virtual void flushFolder(const std::string& folder) = 0;
};

// The platform's steps, over the three functions below.
Durability& platformDurability();

// Copies the file at `from` byte for byte into a file that did not exist: stem +
// suffix, or stem + ".1" + suffix, stem + ".2" + suffix, ... when that name is taken.
// Returns the copy's path once every byte of it, and then its folder (where the
// system has such a flush), is flushed to the disk; on failure no part of a copy is
// left. Existing files are never
// overwritten.
std::string copyToNewFile(const std::string& from, const std::string& stem, const std::string& suffix,
                          Durability& durability = platformDurability());

// Replaces the file at `path` with `text` in one rename, from a temporary file
// "<path>.tmp" (numbered like copyToNewFile's when taken) in the same folder, so the
// same file system. The file keeps its permissions. In this order: the temporary
// file's bytes are flushed to the disk, it is renamed over `path`, the folder is
// flushed. So a power cut at any moment leaves the old file or the whole new one
// under the name, and once this returns the new one stays. On failure before the
// rename the temporary file is removed and the file at `path` is as it was; when only
// the folder's flush fails, `path` holds the new text but a power cut may still bring
// the old one back. `path` must not be a link: the link itself would be replaced.
void replaceFile(const std::string& path, const std::string& text, Durability& durability = platformDurability());

// The platform's own (posix/, win32/):

// Creates `path` and opens it for binary writing, only if no file of that name exists:
// an existing file is never truncated. Returns nullptr with errno set on failure
// (EEXIST when the name is taken).
std::FILE* openNewFile(const std::string& path);
// Writes what the system holds of the open file to the disk (the C library's buffer
// must be flushed first). The system's error, or none.
std::error_code flushFileToDisk(std::FILE* stream);
// Writes the folder's entries to the disk, where the system has such a flush. The
// system's error, or none.
std::error_code flushFolderToDisk(const std::string& folder);
// Renames `from` to `to`, replacing `to`, in one step. The system's error, or none.
std::error_code renameReplacing(const std::string& from, const std::string& to);

}  // namespace halvex::platform
