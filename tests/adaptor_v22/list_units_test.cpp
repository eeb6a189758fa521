// The unit listing: every unit that answers the identification request is reported
// once, free with its serial id or associated without one, and no unit hears anything
// but the request: no association, no enabling, no "[STOPME]@" when a link ends, and
// the last connected address is left alone.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "tests/adaptor_v22/v22_test_support.h"
#include "tests/support/console_capture.h"

namespace {

using halvex::controller::ListedUnit;
using halvex::controller::UnitSearch;
using halvex::emulators::unit_v22::UnitEmulator;
using halvex::test::ConsoleCapture;
using namespace v22test;

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::unique_ptr<UnitEmulator> standIn(const std::string& address, const std::string& serial,
                                      std::vector<std::string> alsoListenOn = {}) {
    UnitEmulator::Options options;
    options.address = address;
    options.serialId = serial;
    options.alsoListenOn = std::move(alsoListenOn);
    auto unit = std::make_unique<UnitEmulator>(options);
    unit->start();
    return unit;
}

// Everything the stand-in received, by command word.
std::map<std::string, std::uint64_t> commandsOf(const UnitEmulator& unit) { return unit.snapshot().commandCounts; }

// What `found` was called with, in order, as "<address> <serial id>" or
// "<address> associated".
struct Found {
    std::vector<std::string> units;
    halvex::controller::UnitFound callback() {
        return [this](const ListedUnit& unit) {
            units.push_back(unit.address + (unit.associated ? " associated" : " " + unit.serialId));
        };
    }
};

class ListUnits : public UnitFixture {};

// Host 2 is free, host 3 taken by another bridge, host 4 only echoes the request
// (that is no unit), host 5 is silent.
TEST_F(ListUnits, RangeReportsEveryUnitThatAnsweredAndTakesNone) {
    const Block net{20};
    startUnit(net);
    auto taken = standIn(net.host(3), "HX22-0003");
    taken->setAssociated(true);
    auto echo = standIn(net.host(4), "HX22-0004");
    echo->overrideReply("ID", {{"[ID]Halvex v2.2@"}});
    dir.write(halvex::controller::LastAddressStore::kFileName, net.host(9));

    ConsoleCapture console;
    auto adaptor = makeAdaptor();
    Found found;
    EXPECT_EQ(adaptor->listUnits({UnitSearch::Kind::Range, net.host(2), net.host(5)}, found.callback()), 2u);
    EXPECT_EQ(found.units,
              (std::vector<std::string>{net.host(2) + " " + kSerial, net.host(3) + " associated"}));
    for (int host = 2; host <= 5; ++host)
        EXPECT_EQ(console.count("Scanning " + net.host(host)), 1u) << console.out();

    // Only the identification request reached the units; nothing was remembered.
    const std::map<std::string, std::uint64_t> onlyTheRequest{{"ID", 1}};
    EXPECT_EQ(commandsOf(*unit), onlyTheRequest);
    EXPECT_EQ(commandsOf(*taken), onlyTheRequest);
    EXPECT_EQ(commandsOf(*echo), onlyTheRequest);
    EXPECT_FALSE(unit->snapshot().associated);
    EXPECT_EQ(console.count("Trying last successful IP address"), 0u);
    EXPECT_EQ(fileText(store->filePath()), net.host(9));
    EXPECT_FALSE(adaptor->hasTransport());
}

// A fixed address that does not answer costs its budget of waits, and nothing is
// listed; an invalid range is refused before anything is sent.
TEST_F(ListUnits, SilentAddressAndInvalidRange) {
    const Block net{21};
    startUnit(net);
    unit->setSilent(true);
    auto options = optionsFor(net);
    options.discovery.fixedBudget = 2;
    auto adaptor = makeAdaptor(options);
    Found found;
    EXPECT_EQ(adaptor->listUnits({UnitSearch::Kind::Address, net.unit(), ""}, found.callback()), 0u);
    EXPECT_EQ(unit->snapshot().ignoredWhileSilent, 1u);
    EXPECT_THROW(adaptor->listUnits({UnitSearch::Kind::Range, net.host(3), net.host(3)}, found.callback()),
                 halvex::adaptor_v22::InvalidRangeError);
    EXPECT_TRUE(found.units.empty());
    EXPECT_EQ(unit->snapshot().ignoredWhileSilent, 1u);
}

}  // namespace
