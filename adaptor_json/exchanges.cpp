/*
 * Runs the request/answer exchanges with the unit. exchange() sends one request through an
 * AnswerPort and tests each answer with an Acceptance predicate. It prints and re-reads past
 * rejected answers until one fits or kMaxSkippedAnswers have been skipped. The three public
 * requests differ only in their request text and predicate, and calList builds the predicate for
 * both calibration lists. A status answer is then read by networkStatusMembers, which flattens its
 * Message object into dotted paths, or by reportWifiJoined.
 */
#include "adaptor_json/exchanges.h"

#include "adaptor_json/frame_reader.h"
#include "adaptor_json/answer_reading.h"
#include "adaptor_json/json_tree.h"
#include "adaptor_json/wire_texts.h"
#include "platform/line_sink.h"

#include <stdexcept>

namespace halvex::adaptor_json {

namespace {

// Accepts an answer, or sets the line that reports why it was skipped.
using Acceptance = std::function<bool(const std::string& body, std::string& rejection)>;

// The first answer comes from sendAndReceive and every later one from receive, each passed through
// checkResponseLength before the predicate sees it. With kMaxSkippedAnswers at 16 the throw comes
// when the 17th answer is rejected (skipped == 16), which is why the message counts
// kMaxSkippedAnswers + 1.
std::string exchange(const AnswerPort& port, const std::string& request, const Acceptance& accept) {
    std::string body = checkResponseLength(port.sendAndReceive(request));
    for (int skipped = 0;; ++skipped) {
        std::string rejection;
        if (accept(body, rejection)) {
            return body;
        }
        // The rejected answer is printed whole, under the reason the predicate set.
        platform::printOut(rejection + "\n" + body + "\nre-reading incoming messages");
        if (skipped == kMaxSkippedAnswers)
            throw std::runtime_error("no expected answer from the Halvex unit among " +
                                     std::to_string(kMaxSkippedAnswers + 1) + " answers");
        body = checkResponseLength(port.receive());
    }
}

// Captures the three texts by copy, so the predicate outlives its arguments. MessageType is
// checked before calType, and `other` only names the wrong kind in the second line, e.g. a CO2
// list arriving for the SpO2 request.
Acceptance calList(const std::string& wanted, const std::string& operation, const std::string& other) {
    return [=](const std::string& body, std::string& rejection) {
        if (getJsonValue(body, "MessageType") != "CalList") {
            rejection = operation + " Re-request: something other than cal message received; something else..";
            return false;
        }
        if (getJsonValue(body, "Message.calType") != wanted) {
            rejection = operation + " Re-request: " + other + " cal result received by mistake...";
            return false;
        }
        return true;
    };
}

}  // namespace

std::string requestNetworkStatus(const AnswerPort& port) {
    return exchange(port, kStatusRequest, [](const std::string& body, std::string& rejection) {
        const std::string type = getJsonValue(body, "MessageType");
        if (type == "NetworkStatusData") {
            return true;
        }
        rejection = "sendRequestNetworkStatus Re-request: Received " + type + ", looking for NetworkStatusData..";
        return false;
    });
}

std::string requestCalListSpO2(const AnswerPort& port) {
    return exchange(port, kCalListRequestSpO2, calList("SpO2", "sendRequestStoredCalibrationNamesSpO2", "CO2"));
}

std::string requestCalListCO2(const AnswerPort& port) {
    return exchange(port, kCalListRequestCO2, calList("CO2", "sendRequestStoredCalibrationNamesCO2", "SpO2"));
}

namespace {

// Walks the tree depth first in stored order, recording each childless node's text. index counts
// every child, so array elements get 0, 1, 2. Example: {"a":{"b":"1"},"c":["x","y"]} yields a.b=1,
// c.0=x, c.1=y.
void flatten(const boost::property_tree::ptree& tree, const std::string& path,
             std::vector<std::pair<std::string, std::string>>& members) {
    std::size_t index = 0;
    for (const auto& [key, child] : tree) {
        // Array elements have no key of their own.
        const std::string name = path + (path.empty() ? "" : ".") + (key.empty() ? std::to_string(index) : key);
        ++index;
        if (child.empty())
            members.emplace_back(name, child.data());
        else
            flatten(child, name, members);
    }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> networkStatusMembers(const std::string& networkStatus) {
    std::vector<std::pair<std::string, std::string>> members;
    const boost::property_tree::ptree tree = readJsonTree(networkStatus);
    // A text without Message gives an empty list rather than an error, while whatever readJsonTree
    // raises for a text that is no JSON passes through.
    if (const auto message = tree.get_child_optional("Message"))
        flatten(*message, "", members);
    return members;
}

bool reportWifiJoined(const std::string& networkStatus) {
    const std::string name = getJsonValue(networkStatus, "Message.ssid");
    const std::string address = getJsonValue(networkStatus, "Message.ipAddress");
    const std::string joined = getJsonValue(networkStatus, "Message.wifiConnected");
    const std::string status = getJsonValue(networkStatus, "Message.wifiStatus");
    // Both members are compared as text, so wifiConnected must read exactly "true". Otherwise the
    // result is false and nothing is printed.
    if (status == "Success" && joined == "true") {
        platform::printOut("Successful connection!\nssid: " + name + "\nipAddress: " + address +
                           "\nwifiConnected: " + joined + "\nwifiStatus: " + status);
        return true;
    }
    return false;
}

}  // namespace halvex::adaptor_json
