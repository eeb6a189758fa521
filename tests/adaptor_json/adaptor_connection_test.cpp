// The connection procedure, the last-connected-address file and reading answers.
#include "adaptor_json/halvex_adaptor.h"

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "tests/adaptor_json/adaptor_test_support.h"
#include "tests/support/console_capture.h"
#include "tests/support/loopback.h"

namespace {

using adaptor_test::framesReceived;
using adaptor_test::HalvexAdaptor;
using adaptor_test::startUnit;
using adaptor_test::StoreFolder;
using halvex::controller::LastAddressStore;
using halvex::test::ConsoleCapture;
using namespace std::chrono_literals;

// Limit for waits on the loopback unit, such as seeing a connection or a number of frames.
constexpr auto kLong = 5s;

// Tests take distinct host numbers from this block, so no two of them share a listening unit; host
// 6 has no unit at all.
const halvex::test::Loopback kNet(halvex::test::LoopbackBlock::AdaptorJsonConnection);

// Binary mode writes the text byte for byte, which the trailing-newline case of the address file
// relies on.
void writeFile(const std::string& name, const std::string& text) { std::ofstream(name, std::ios::binary) << text; }

std::string readFile(const std::string& name) {
    std::ifstream file(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(AdaptorInitialize, EmptyAddressRaisesTheAssertionBeforeAnyAttempt) {
    StoreFolder folder;
    const std::regex report(
        "We've got a problem, you reached here\\.: Unreachable code assertion failed in file "
        "'halvex_adaptor\\.cpp:([0-9]+)'");
    int lines[2] = {0, 0};
    for (int withRange = 0; withRange < 2; ++withRange) {
        HalvexAdaptor adaptor(folder.store);
        ConsoleCapture console;
        try {
            // Both runs give an empty fixed address; only the second adds a start and an end
            // address.
            adaptor.initialize("", "", withRange ? "127.0.4.1" : "", withRange ? "127.0.4.9" : "", false);
            ADD_FAILURE() << "no exception";
        } catch (const halvex::adaptor_json::AssertionFailureException& error) {
            std::smatch match;
            const std::string text = error.what();
            ASSERT_TRUE(std::regex_match(text, match, report)) << text;
            // The capture group is the source line of the assertion; the two runs must report
            // different lines.
            lines[withRange] = std::stoi(match[1]);
            EXPECT_EQ(error.condition(), "false");
        }
        // Only the initialization banner reaches stdout, so no address was announced or tried.
        EXPECT_EQ(console.out(), "HX>Initialization of the Halvex adapter...\n");
        EXPECT_TRUE(std::regex_match(console.err(), std::regex("We've got a problem.*'\n"))) << console.err();
    }
    EXPECT_NE(lines[0], lines[1]);  // the range check is a check of its own
}

TEST(AdaptorInitialize, TextThatIsNoAddressFailsBeforeAnyAttempt) {
    StoreFolder folder;
    HalvexAdaptor adaptor(folder.store);
    ConsoleCapture console;
    // A host name is not taken as an address: it is announced as configured, then initialize
    // throws before any "Connecting to".
    EXPECT_THROW(adaptor.initialize("", "unit.local", "", "", false), boost::system::system_error);
    EXPECT_NE(console.out().find("Fixed IP configured: unit.local\n"), std::string::npos) << console.out();
    EXPECT_EQ(console.out().find("Connecting to "), std::string::npos) << console.out();
}

TEST(AdaptorInitialize, RefusingUnitGivesUpAfterTenCyclesOfTenAttempts) {
    StoreFolder folder;
    const std::string file = folder.store->filePath();
    const std::string remembered = kNet.host(7);
    // Every attempt here is refused. Ten cycles each announce the address and report failure once,
    // and ten attempts per cycle give a hundred connection lines and a hundred refusals.
    const std::string refusing = kNet.host(6);  // nothing listens there
    writeFile(file, remembered);
    HalvexAdaptor adaptor(folder.store);
    ConsoleCapture console;
    EXPECT_FALSE(adaptor.initialize("", refusing, "", "", false));
    EXPECT_FALSE(adaptor.isConnected());
    // The remembered address is loaded once, before the first cycle, not once per cycle.
    EXPECT_EQ(console.count("Loaded last connected IP " + remembered + "\n"), 1u);
    EXPECT_EQ(console.count("Fixed IP configured: " + refusing + "\n"), 10u);
    EXPECT_EQ(console.count("Connecting to " + refusing + ":14997...\n"), 100u);
    EXPECT_EQ(console.count("HalvexAdaptor::connectIP: Error occured! Error code = system:111. Message: connect: "
                            "Connection refused\n"),
              100u);
    EXPECT_EQ(console.count("HX>Failed to find or could not connect to Halvex on IP " + refusing + "\n"), 10u);
    // A failed connection does not change the remembered address.
    EXPECT_EQ(readFile(file), remembered);
}

TEST(AdaptorInitialize, SuccessRemembersTheAddressWithoutALineEnd) {
    StoreFolder folder;
    const std::string address = kNet.host(0);
    auto unit = startUnit(address);
    HalvexAdaptor adaptor(folder.store);
    ConsoleCapture console;
    EXPECT_TRUE(adaptor.initialize("", address, "", "", true));
    EXPECT_TRUE(adaptor.isConnected());
    // Announcement, attempt on port 14997 and success must appear as consecutive lines.
    EXPECT_NE(console.out().find("Fixed IP configured: " + address + "\nConnecting to " + address + ":14997...\nConnected.\n"),
              std::string::npos)
        << console.out();
    EXPECT_EQ(folder.store->address(), address);
    // The file holds the address alone, with no line end.
    EXPECT_EQ(readFile(folder.store->filePath()), address);
}

TEST(LastConnectedAddress, LoadsOnlyExactlyOneDottedAddress) {
    StoreFolder folder;
    struct Case {
        const char* content;  // nullptr: no file
        const char* loaded;
    };
    // Only a file holding exactly one dotted IPv4 address, other than the broadcast one, sets the
    // address. Everything else, including the same address followed by a newline, loads as empty.
    const Case cases[] = {
        {"127.0.4.5", "127.0.4.5"},
        {"255.255.255.255", ""},  // a broadcast address is never the last connected one
        {"127.0.4.5\n", ""},
        {"", ""},
        {"::1", ""},
        {"unit", ""},
        {nullptr, ""},
    };
    LastAddressStore& store = *folder.store;
    for (const Case& c : cases) {
        // Removing the file first gives the nullptr case no file and the other cases a fresh one.
        std::remove(store.filePath().c_str());
        if (c.content) {
            writeFile(store.filePath(), c.content);
        }
        // Set to a stale value so that each case shows load replacing it, with an empty string on
        // failure.
        store.setAddress("stale");
        ConsoleCapture console;
        store.load();
        const std::string content = c.content ? c.content : "(none)";
        EXPECT_EQ(store.address(), c.loaded) << content;
        // The load message is printed only when an address was loaded.
        EXPECT_EQ(console.out(), *c.loaded ? std::string("Loaded last connected IP ") + c.loaded + "\n" : "")
            << content;
    }
    // Saved as the address alone, in the store's folder.
    EXPECT_TRUE(store.save("127.0.4.6"));
    EXPECT_EQ(readFile(folder.folder.file(LastAddressStore::kFileName)), "127.0.4.6");
    // A store whose folder does not exist reports failure from save instead of throwing.
    EXPECT_FALSE(LastAddressStore(folder.folder.file("no-such-folder")).save("127.0.4.6"));
}

TEST(AdaptorWire, BeforeAnyConnectionWritesFailAndReadsRaise) {
    StoreFolder folder;
    HalvexAdaptor adaptor(folder.store);
    ConsoleCapture console;
    // A write without a connection does not throw; it is reported on stdout as a writeToWire error
    // with category and code.
    adaptor.sendMessage("{}");
    EXPECT_FALSE(adaptor.isConnected());
    // A read without a connection logs the error and then throws the system_error from read_until.
    EXPECT_THROW(adaptor.receiveHXResponse(), boost::system::system_error);
    const std::string out = console.out();
    EXPECT_TRUE(std::regex_search(out, std::regex("^HalvexAdaptor::writeToWire: Error occured! Error code = "
                                                  "[a-z.]+:[0-9]+\\. Message: write: .+\n")))
        << out;
    EXPECT_NE(out.find("ERROR: Exception thrown within receiveHXResponse!\nread_until: "), std::string::npos) << out;
}

TEST(AdaptorWire, FramesOutAndAnswersBackToBackInOneRead) {
    StoreFolder folder;
    const std::string address = kNet.host(1);
    auto unit = startUnit(address);
    HalvexAdaptor adaptor(folder.store);
    ConsoleCapture console;
    ASSERT_TRUE(adaptor.initialize("", address, "", "", false));
    adaptor.setVerbose();
    ASSERT_TRUE(unit->waitForConnections(1, kLong));
    // Two frames, each a start byte, a four-digit length, JSON and an end byte, arrive in one
    // write.
    ASSERT_TRUE(unit->sendRaw("\x02" "0002{}\x03\x02" "0007{\"a\":1}\x03"));
    // sendAndReceive returns the first answer with its length prefix but without the frame bytes;
    // the second stays buffered for the next read.
    EXPECT_EQ(adaptor.sendAndReceive("{\"q\":1}"), "0002{}");
    EXPECT_EQ(adaptor.receiveHXResponse(), "0007{\"a\":1}");
    adaptor.sendCalSelect();
    const std::string calSelect =
        "{\"MessageType\":\"CalSelect\",\"Message\":{\"calName\":\"Default Temperature\",\"calType\":\"Temp\"}}";
    ASSERT_TRUE(unit->waitForFrames(2, kLong));
    const auto frames = framesReceived(*unit);
    EXPECT_EQ(frames[0], "\x02" "0007{\"q\":1}\x03");
    // Outgoing frames use the same format, with the length being that of the JSON text.
    EXPECT_EQ(frames[1], "\x02" "0088" + calSelect + "\x03");
    // Only sendMessage traces, with the time of day.
    const std::string out = console.out();
    // The traced line is the time of day to milliseconds followed by the message in square
    // brackets; braces and brackets in calSelect are escaped for the pattern.
    EXPECT_TRUE(std::regex_search(out, std::regex("\n[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}: \\[" +
                                                  std::regex_replace(calSelect, std::regex("[{}\\[\\]]"), "\\$&") +
                                                  "\\]\n$")))
        << out;
    // The request sent through sendAndReceive is not traced, even in verbose mode.
    EXPECT_EQ(out.find("{\"q\":1}"), std::string::npos);
}

TEST(AdaptorWire, ANewConnectionStartsWithAnEmptyReceiveBuffer) {
    StoreFolder folder;
    const std::string address = kNet.host(2);
    auto unit = startUnit(address);
    HalvexAdaptor adaptor(folder.store);
    ConsoleCapture console;
    ASSERT_TRUE(adaptor.initialize("", address, "", "", false));
    ASSERT_TRUE(unit->waitForConnections(1, kLong));
    // The half frame after the first answer is left in the receive buffer.
    ASSERT_TRUE(unit->sendRaw("\x02" "0002{}\x03\x02" "0010{\"half"));  // an answer and half of the next one
    EXPECT_EQ(adaptor.receiveHXResponse(), "0002{}");
    // Initializing again to the same address opens a second connection, and the half frame from
    // the first must not prefix the next answer.
    ASSERT_TRUE(adaptor.initialize("", address, "", "", false));
    ASSERT_TRUE(unit->waitForConnections(2, kLong));
    ASSERT_TRUE(unit->sendRaw("\x02" "0002[]\x03"));
    EXPECT_EQ(adaptor.receiveHXResponse(), "0002[]");
}

// A bad frame leaves the connection up; a reset takes it down at once, without a write.
TEST(AdaptorWire, ReadErrorsReachTheCallerAndAResetConnectionIsDown) {
    StoreFolder folder;
    const std::string address = kNet.host(3);
    auto unit = startUnit(address);
    HalvexAdaptor adaptor(folder.store);
    ConsoleCapture console;
    ASSERT_TRUE(adaptor.initialize("", address, "", "", false));
    ASSERT_TRUE(unit->waitForConnections(1, kLong));
    ASSERT_TRUE(unit->sendRaw("\x03"));  // a frame end with no frame start
    // An end byte with no start byte makes the read throw std::out_of_range, and the connection
    // stays up.
    EXPECT_THROW(adaptor.receiveHXResponse(), std::out_of_range);
    EXPECT_TRUE(adaptor.isConnected());
    // After the reset, the read fails in read_until and the adaptor counts as disconnected without
    // any write being tried.
    unit->resetConnection();
    try {
        adaptor.receiveHXResponse();
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("read_until", 0), 0u) << error.what();
    }
    EXPECT_FALSE(adaptor.isConnected());
    // Both failures are logged, once each.
    EXPECT_EQ(console.count("ERROR: Exception thrown within receiveHXResponse!\n"), 2u) << console.out();
}

// A unit that reads requests and never answers costs the answer limit, not the thread:
// bracketed by an answer that comes within it.
TEST(AdaptorExchanges, SilentUnitRaisesAfterTheAnswerLimit) {
    StoreFolder folder;
    const std::string address = kNet.host(5);
    auto unit = startUnit(address);
    halvex::adaptor_json::LinkLimits limits;
    // The answer limit is shortened for this test only.
    limits.exchange = 300ms;
    HalvexAdaptor adaptor(folder.store, limits);
    ConsoleCapture console;
    ASSERT_TRUE(adaptor.initialize("", address, "", "", false));
    // The unit reads the request but sends no answer.
    unit->setSilent(true);
    try {
        adaptor.sendRequestNetworkStatus();
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& error) {
        // The timeout surfaces as timed_out with the limit in the message, and the connection
        // stays up.
        EXPECT_EQ(error.code(), boost::asio::error::timed_out);
        EXPECT_EQ(std::string(error.what()).rfind("read_until: no answer from the unit within 300 ms", 0), 0u)
            << error.what();
    }
    EXPECT_TRUE(adaptor.isConnected());
    unit->setSilent(false);
    // An answer 100 ms late is within the 300 ms limit, so the same connection serves the next
    // request.
    unit->setAnswerDelay(100ms);
    const std::string status = adaptor.sendRequestNetworkStatus();
    EXPECT_NE(status.find("\"MessageType\":\"NetworkStatusData\""), std::string::npos) << status;
    // Only the silent exchange was logged as an error.
    EXPECT_EQ(console.count("ERROR: Exception thrown within receiveHXResponse!\nread_until: no answer"), 1u)
        << console.out();
}

TEST(AdaptorExchanges, CalListSkipsAnswersOfTheWrongKind) {
    StoreFolder folder;
    const std::string address = kNet.host(4);
    auto unit = startUnit(address);
    HalvexAdaptor adaptor(folder.store);
    ConsoleCapture console;
    ASSERT_TRUE(adaptor.initialize("", address, "", "", false));
    ASSERT_TRUE(unit->waitForConnections(1, kLong));
    // With the unit silent, the only answers are the three frames queued below.
    unit->setSilent(true);
    const std::string co2 = "{\"MessageType\":\"CalList\",\"Message\":{\"calType\":\"CO2\"}}";
    const std::string status = "{\"MessageType\":\"NetworkStatusData\",\"Message\":{}}";
    const std::string spo2 = "{\"MessageType\":\"CalList\",\"Message\":{\"calType\":\"SpO2\",\"names\":[]}}";
    auto frame = [](const std::string& json) {
        // Zero-padded to four digits, so a 50-character JSON gets the length 0050.
        std::string length = std::to_string(json.size());
        return "\x02" + std::string(4 - length.size(), '0') + length + json + "\x03";
    };
    ASSERT_TRUE(unit->sendRaw(frame(co2) + frame(status) + frame(spo2)));
    // The CO2 list and the status message are read and skipped with a message each, and the SpO2
    // list is returned.
    EXPECT_EQ(adaptor.sendRequestStoredCalibrationNamesSpO2(), spo2);
    const std::string out = console.out();
    EXPECT_NE(out.find("sendRequestStoredCalibrationNamesSpO2 Re-request: CO2 cal result received by mistake...\n" +
                       co2 + "\nre-reading incoming messages\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("sendRequestStoredCalibrationNamesSpO2 Re-request: something other than cal message "
                       "received; something else..\n" +
                       status + "\nre-reading incoming messages\n"),
              std::string::npos)
        << out;
    ASSERT_TRUE(unit->waitForFrames(1, kLong));
    // The first frame the unit received is the SpO2 calibration list request.
    EXPECT_EQ(framesReceived(*unit)[0],
              frame("{\"MessageType\":\"CalListRequest\",\"Message\":{\"calType\":\"SpO2\"}}"));
}

}  // namespace
