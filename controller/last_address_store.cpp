/*
 * Remembers one unit address in memory, guarded by a mutex, and mirrors it into a file. load
 * replaces the memory with the file's parsed address, or with empty. save updates the memory first
 * and then the file. Both pass the address through mayBeBroadcast, so one whose last byte is 255
 * never enters either.
 */
#include "controller/last_address_store.h"

#include <fstream>
#include <iterator>

#include <boost/asio/ip/address_v4.hpp>

#include "platform/line_sink.h"

namespace halvex::controller {

LastAddressStore::LastAddressStore(std::string folder) : folder_(std::move(folder)) {}

std::string LastAddressStore::filePath() const {
    if (folder_.empty()) {
        return kFileName;
    }
    const char last = folder_.back();
    // A folder that already ends in either separator gets none added: "data/" and "data" both give
    // "data/_lastconnectedIPAddress.txt".
    return folder_ + (last == '/' || last == '\\' ? "" : "/") + kFileName;
}

std::string LastAddressStore::address() const {
    std::lock_guard<std::mutex> guard(lock_);
    return address_;
}

void LastAddressStore::setAddress(const std::string& address) {
    std::lock_guard<std::mutex> guard(lock_);
    address_ = address;
}

void LastAddressStore::load() {
    std::string loaded;
    std::ifstream file(filePath(), std::ios::binary);
    if (file) {
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        boost::system::error_code code;
        const boost::asio::ip::address_v4 parsed = boost::asio::ip::make_address_v4(text, code);
        if (!code && !mayBeBroadcast(parsed.to_string())) {
            loaded = parsed.to_string();
        }
    }
    // This runs even when the file is missing or unreadable, so an address already in memory is
    // cleared then.
    setAddress(loaded);
    if (!loaded.empty()) {
        platform::printOut("Loaded last connected IP " + loaded);
    }
}

bool LastAddressStore::mayBeBroadcast(const std::string& address) {
    boost::system::error_code code;
    const boost::asio::ip::address_v4 parsed = boost::asio::ip::make_address_v4(address, code);
    return !code && (parsed.to_uint() & 0xFFu) == 0xFFu;
}

bool LastAddressStore::save(const std::string& address) {
    if (mayBeBroadcast(address)) {
        return false;
    }
    setAddress(address);
    std::ofstream file(filePath(), std::ios::binary | std::ios::trunc);
    if (!file) {
        return false;
    }
    file << address;
    file.flush();
    return static_cast<bool>(file);
}

}  // namespace halvex::controller
