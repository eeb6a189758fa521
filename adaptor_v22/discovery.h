#pragma once

// Finding the unit, taking it and watching it: discovery by fixed address, address
// range or broadcast; identification by serial id; association, enabling, disabling,
// the watchdog and the association check. Works through a CommandPath; remembers the
// address that last led to a unit in the process-wide LastAddressStore.
//
// Every operation but interrupt() is a query operation: it runs while its caller holds
// the adaptor's query turn, one at a time (see halvex_adaptor.h). Waiting is done by
// the transport's bounded waits, on the caller's thread.

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "adaptor_v22/command_path.h"
#include "adaptor_v22/local_addresses.h"
#include "controller/edition_v22_adaptor.h"
#include "controller/last_address_store.h"

namespace halvex::adaptor_v22 {

using controller::LastAddressStore;

// How hard discovery tries. Budgets count silent waits for an identification reply
// (ReplyWaits: about 600 ms each).
struct DiscoveryLimits {
    static constexpr int kAttempts = 10;
    static constexpr std::chrono::milliseconds kAttemptPause{100};
    static constexpr int kFixedBudget = 10;
    static constexpr int kRangeBudget = 3;  // each range address and the last address
    static constexpr int kBroadcastBudget = 10;
    // Replies that carry no serial id or another unit's do not count against the
    // budget; this many of them end the identification, so a chattering peer cannot
    // hold it for ever.
    static constexpr int kIgnoredReplies = 64;

    int attempts = kAttempts;
    std::chrono::milliseconds attemptPause = kAttemptPause;
    int fixedBudget = kFixedBudget;
    int rangeBudget = kRangeBudget;
    int broadcastBudget = kBroadcastBudget;
    int ignoredReplies = kIgnoredReplies;
};

// A range whose start is not below its end. The entry point prints "HX>ERROR>" and the
// text, and ends the process with status 1.
class InvalidRangeError : public std::runtime_error {
public:
    InvalidRangeError() : std::runtime_error("IP Range incorrect, end address > start address") {}
};

// The serial id in an identification reply: the text between its last ':' and its
// last '@'; empty when there is none.
std::string serialIdOfReply(const std::string& reply);

class UnitFinder {
public:
    static constexpr const char* kIdentificationRequest = "[ID]Halvex v2.2@";
    static constexpr const char* kIdentificationMark = "Halvex v2.2:";

    UnitFinder(CommandPath& path, std::shared_ptr<LastAddressStore> lastAddress, LocalAddressSource localAddresses,
               DiscoveryLimits limits);

    bool initialize(const std::string& serialId, const std::string& fixedAddress, const std::string& rangeStart,
                    const std::string& rangeEnd, bool retryForever);
    bool identifyUnit(const std::string& serialId, const std::string& address, int budget);
    // Raises InvalidRangeError, or boost::system::system_error for a text that is no
    // dotted IPv4 address.
    bool scanAddressRange(const std::string& serialId, const std::string& start, const std::string& end);
    bool detectByBroadcast(const std::string& serialId);

    void associate();
    void disable();
    bool checkAssociation();
    // The last checkAssociation got an answer from the unit (not silence, nor its own
    // request heard back on the shared port).
    bool lastCheckAnswered() const { return lastCheckAnswered_; }
    void enableWatchdog();

    // Any thread: discovery gives up at its next wait for a reply (within about
    // ReplyWaits' 600 ms) and every later search fails at once, without its lines.
    void interrupt() { interrupted_ = true; }

    const std::string& serialId() const { return serialId_; }
    const std::string& unitAddress() const { return unitAddress_; }
    bool found() const { return found_; }

private:
    void take(const std::string& serialId, const std::string& sender);

    CommandPath& path_;
    const std::shared_ptr<LastAddressStore> lastAddress_;
    const LocalAddressSource localAddresses_;
    const DiscoveryLimits limits_;
    std::string serialId_;
    std::string unitAddress_;
    bool found_ = false;
    bool lastCheckAnswered_ = false;
    std::atomic<bool> interrupted_{false};
};

// The unit listing: the identification request of discovery, with its reply waits
// and budgets, to one address, every address of a range, or the broadcast address of
// every local address, taking no unit. Every unit that answers is reported once, by
// the address it answered from: with its serial id when it offers itself, as
// associated when it answers without one (a unit taken by a bridge). A probed address
// is left as soon as it answered; a broadcast address is listened to for its whole
// budget, so every unit within reach has its say.
//
// Nothing changes in a unit or on this machine: no association, enabling or
// disabling, no "[STOPME]@" when a link ends, and the last connected address is
// neither read nor written. Its links are its own (a transport per address, on its
// own I/O service), bound like the bridge's; they and the caller's thread are the
// only threads, and every link is released before list() returns.
class UnitLister {
public:
    UnitLister(TransportOptions transport, LocalAddressSource localAddresses, DiscoveryLimits limits);

    // Reports each unit through `found` as it answers; returns how many answered.
    // Raises InvalidRangeError for a range whose first address is not below its last,
    // and boost::system::system_error for an address text that is no dotted IPv4
    // address (a fixed address may be a host name) or a port that cannot be bound.
    std::size_t list(const controller::UnitSearch& search, const controller::UnitFound& found);

    // Any thread: the listing ends at its next wait for replies (within about
    // ReplyWaits' 600 ms).
    void interrupt() { interrupted_ = true; }

private:
    // One identification request to `address` and its replies, for `budget` silent
    // waits, or until `address` itself answered when `untilAnswered`.
    void probe(const std::string& address, int budget, bool untilAnswered, const controller::UnitFound& found);

    TransportOptions transport_;
    const LocalAddressSource localAddresses_;
    const DiscoveryLimits limits_;
    std::set<std::string> listed_;  // the caller's thread only, during list()
    std::atomic<bool> interrupted_{false};
    boost::asio::io_context io_;
};

}  // namespace halvex::adaptor_v22
