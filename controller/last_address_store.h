#pragma once

#include <mutex>
#include <string>

namespace halvex::controller {

// The address of the last unit the bridge reached, kept in a file of a folder given
// at construction: "_lastconnectedIPAddress.txt", holding the address alone without
// a line end. One store per process is shared by every adaptor the program builds
// (both editions read and write it the same way); its operations are thread-safe.
class LastAddressStore {
public:
    static constexpr const char* kFileName = "_lastconnectedIPAddress.txt";

    explicit LastAddressStore(std::string folder);
    LastAddressStore(const LastAddressStore&) = delete;
    LastAddressStore& operator=(const LastAddressStore&) = delete;

    // The remembered address; empty when none.
    std::string address() const;
    void setAddress(const std::string& address);

    // True for a dotted IPv4 address that may be a broadcast address: one whose last
    // byte is 255. That takes in 255.255.255.255, the x.y.255.255 that broadcast
    // discovery sends to, and the broadcast address of every net of /24 or wider,
    // without knowing any interface's mask. A unit's own address ending in .255 (on a
    // wider net) is then not remembered, which costs only the range scan's head start;
    // remembering a broadcast address would send a whole run to every unit around.
    static bool mayBeBroadcast(const std::string& address);

    // Reads the file and keeps its text only when it is exactly one dotted IPv4
    // address (a trailing line end makes it unreadable) that mayBeBroadcast does not
    // refuse, in canonical form; then prints "Loaded last connected IP <address>".
    // Anything else empties the address and prints nothing.
    void load();
    // Remembers `address` and writes it to the file, truncating it. False when the
    // file could not be written (the address is still remembered), and for an address
    // that may be a broadcast address, which changes nothing.
    bool save(const std::string& address);

    std::string filePath() const;

private:
    const std::string folder_;
    mutable std::mutex lock_;  // guards address_; never held while printing
    std::string address_;
};

}  // namespace halvex::controller
