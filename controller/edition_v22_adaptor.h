#pragma once

#include <functional>
#include <string>
#include <vector>

#include "controller/unit_adaptor.h"

namespace halvex::controller {

// Where a unit listing looks: one address, every address of a range (both ends
// included; the first below the last), or the broadcast address of every local IPv4
// address.
struct UnitSearch {
    enum class Kind { Address, Range, Broadcast };
    Kind kind = Kind::Broadcast;
    std::string first;  // the address, or the range's first
    std::string last;   // the range's last
};

// A unit that answered a listing: free (it gave its serial id) or taken by a bridge
// (it answers without one).
struct ListedUnit {
    std::string address;
    std::string serialId;  // empty when associated
    bool associated = false;
};
using UnitFound = std::function<void(const ListedUnit&)>;

// The unit of halvex-relay-v22: text commands over UDP, sent at once or gathered into
// a batch that leaves as one datagram.
//
// Callers on several threads at once. The query operations (initialize,
// checkAssociation, associate, disable, enterConfigMode, resetWifiToFactory,
// configureWifi) wait for a reply; the adaptor runs them one at a time, so they may
// be called without the controller's lock from any thread, and a second one waits
// for the first (each is bounded). The batch operations (beginBatch, the send, clear
// and wave operations, flushBatch) never wait for a query: they may run while a query
// waits for its reply, but only one thread at a time may build batches (the
// controller's lock); a call made while another thread's batch is open is reported.
// setVerbose and interrupt may be called from any thread.
class V22UnitAdaptor : public UnitAdaptor {
public:
    // The supervision loop's view of the unit's health. A unit that does not answer
    // counts as associated: silence is not taken for a lost unit.
    virtual bool checkAssociation() = 0;
    // Takes the unit for this bridge and enables its output; disable releases it.
    virtual void associate() = 0;
    virtual void disable() = 0;
    // Commands between the two leave together, in as few datagrams as the limit allows.
    virtual void beginBatch() = 0;
    virtual void flushBatch() = 0;
    virtual void sendSpO2Probe(bool attached) = 0;
    virtual void sendSpO2Scale(int value) = 0;
    virtual void sendCo2Wave(std::vector<float>& samples) = 0;
    // What came of the new network's credentials, after a bounded number of looks.
    enum class WifiOutcome {
        Reported,      // the unit answered with its outcome (a reply besides its acknowledgement)
        Acknowledged,  // the unit acknowledged them, but reported no outcome
        Silent,        // nothing came
        Stopped,       // interrupt() ended the looks
    };
    // WiFi set-up: the unit's configuration mode, its WiFi settings back to factory
    // values (true once the unit reported the reset; false when it did not within a
    // bounded number of looks, or interrupt() ended them), and the new network.
    virtual void enterConfigMode() = 0;
    virtual bool resetWifiToFactory() = 0;
    virtual WifiOutcome configureWifi(const std::string& ssid, const std::string& password) = 0;
    // The unit listing: asks the identification of every unit the search reaches and
    // calls `found` once per unit that answered, as it answers; returns how many did.
    // Takes no unit, changes nothing in any and remembers nothing. A query operation,
    // bounded like discovery; interrupt() ends it within one reply wait.
    virtual std::size_t listUnits(const UnitSearch& search, const UnitFound& found) = 0;
};

}  // namespace halvex::controller
