// Sending to a broadcast address needs the permission on the socket, and every unit
// that hears it answers at once. The loopback interface's own broadcast address is
// used; the tests are serialised because every socket bound to all addresses on port
// 14996 (a bridge under test) also hears it.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <map>

#include "adaptor_v22/udp_transport.h"
#include "tests/adaptor_v22/v22_test_support.h"

namespace {

using namespace v22test;

TEST(BroadcastPermission, DatagramToTheLoopbackBroadcastAddressLeaves) {
    const Block net{78};
    const std::string broadcast = "127.255.255.255";
    halvex::emulators::unit_v22::UnitEmulator::Options unitOptions;
    unitOptions.address = net.unit();
    unitOptions.alsoListenOn = {broadcast};
    halvex::emulators::unit_v22::UnitEmulator unit(unitOptions);
    unit.start();

    boost::asio::io_context io;
    halvex::adaptor_v22::TransportOptions options;
    options.localAddress = net.bridge();
    halvex::adaptor_v22::UdpAdaptor transport(io, broadcast, options);
    transport.startReceiving();
    transport.request("[ID]Halvex v2.2@");
    std::string reply, sender;
    ASSERT_TRUE(transport.waitReplyWithSender(reply, sender));
    EXPECT_EQ(reply, std::string("Halvex v2.2:") + halvex::emulators::unit_v22::kDefaultSerialId + "@");
    EXPECT_EQ(sender, net.unit());
}

// Two units answer one broadcast within a moment of each other, each of two local
// addresses leads to the same broadcast address: both units are listed, once each.
TEST(BroadcastListing, EveryUnitThatAnswersIsListedOnce) {
    const Block net{22};
    const std::string broadcast = "127.255.255.255";
    std::vector<std::unique_ptr<halvex::emulators::unit_v22::UnitEmulator>> units;
    for (int host : {2, 3}) {
        halvex::emulators::unit_v22::UnitEmulator::Options unitOptions;
        unitOptions.address = net.host(host);
        unitOptions.serialId = "HX22-000" + std::to_string(host);
        unitOptions.alsoListenOn = {broadcast};
        units.push_back(std::make_unique<halvex::emulators::unit_v22::UnitEmulator>(unitOptions));
        units.back()->start();
    }
    units[1]->setAssociated(true);

    halvex::test::TempDir dir;
    auto options = optionsFor(net);
    options.discovery.broadcastBudget = 3;
    // Both give 127.255.255.255 (every bit outside 255.255.0.0 set).
    options.localAddresses = halvex::adaptor_v22::fixedLocalAddresses({"127.255.0.1", "127.255.7.7"});
    halvex::adaptor_v22::HalvexAdaptor adaptor(std::make_shared<halvex::controller::LastAddressStore>(dir.path()),
                                               options);
    std::vector<std::string> found;
    const std::size_t count = adaptor.listUnits(
        {halvex::controller::UnitSearch::Kind::Broadcast, "", ""}, [&](const halvex::controller::ListedUnit& unit) {
            found.push_back(unit.address + (unit.associated ? " associated" : " " + unit.serialId));
        });
    EXPECT_EQ(count, 2u);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{net.host(2) + " HX22-0002", net.host(3) + " associated"}));
    for (const auto& unit : units) {
        EXPECT_EQ(unit->snapshot().commandCounts, (std::map<std::string, std::uint64_t>{{"ID", 2}}))
            << "only the two requests, no [STOPME]@";
    }
}

}  // namespace
