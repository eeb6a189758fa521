/*
 * Implements the SIM engine on top of CSClientProtocol. Requests are built by the sim:: encoders
 * with the current simulatorId_ and passed to sendMessage. Incoming messages are decoded by
 * sim::decode and dispatched by their variant alternative to the handle overloads. Replies and
 * updates go through the base class's acceptInputReply, acceptOutputReply and deliverUpdate, with
 * lambdas that turn a value kind and its bits into a ParameterValue. A server information reply
 * can change the simulator id, after which all inputs and outputs are registered again.
 */
#include "simlink/simulator_protocol.h"

#include <cstring>
#include <sstream>
#include <variant>

#include "simlink/encode.h"

namespace com_krel {

namespace {
// A value as the SIM protocol sends it: kind 0 is a float, any other kind an integer.
ParameterValue simValue(const std::string& id, std::uint32_t kind, std::uint32_t bits) {
    ParameterValue v;
    v.id = id;
    // The 32 bits are stored unchanged; only the type tells how to read them.
    v.value = bits;
    v.type = kind == 0 ? TypeFloat : TypeInteger;
    return v;
}

std::string formatFloat(float f) {
    std::ostringstream s;
    // Default stream formatting with six significant digits, so 1234567.0f prints as 1.23457e+06.
    s << f;
    return s.str();
}
}  // namespace

SimulatorProtocol::SimulatorProtocol(int simulatorId, int flags, std::unique_ptr<CSCommsInterface> transport)
    : CSClientProtocol(flags, std::move(transport)), simulatorId_(simulatorId) {}

SimulatorProtocol::~SimulatorProtocol() { shutdown(); }

int SimulatorProtocol::requestServerInfo() { return sendMessage(sim::buildServerInfoRequest(simulatorId_)); }

int SimulatorProtocol::sendInputSubscription(const std::vector<InputRecord>& records) {
    // Link down: nothing to build, the records go out with the next re-registration.
    if (records.empty() || !linkUp()) return ResultOk;
    return asSubscriptionResult(sendMessage(sim::buildInputSubscription(simulatorId_, records)));
}

int SimulatorProtocol::sendInputUnsubscription(const std::vector<InputRecord>& records) {
    // Unsubscriptions have no link check: an empty list is the only case that skips sendMessage.
    if (records.empty()) return ResultOk;
    return asSubscriptionResult(sendMessage(sim::buildInputUnsubscription(simulatorId_, serverIdsOf(records))));
}

int SimulatorProtocol::sendOutputSubscription(const std::vector<OutputRecord>& records) {
    // Link down: nothing to build, the records go out with the next re-registration.
    if (records.empty() || !linkUp()) return ResultOk;
    return asSubscriptionResult(sendMessage(sim::buildOutputSubscription(simulatorId_, records)));
}

int SimulatorProtocol::sendOutputUnsubscription(const std::vector<OutputRecord>& records) {
    if (records.empty()) return ResultOk;
    return asSubscriptionResult(sendMessage(sim::buildOutputUnsubscription(simulatorId_, serverIdsOf(records))));
}

int SimulatorProtocol::publishOutputs(const std::vector<OutputRecord>& records, int publishMode) {
    if (records.empty()) return ResultOk;
    for (const OutputRecord& r : records) {
        if (r.type == TypeFloat) {
            float f;
            // The stored bits are copied into a float, so a record holding the bits of 1.5f logs
            // 1.5.
            std::memcpy(&f, &r.value, sizeof f);
            info("Publish float parameter " + r.id + "=" + formatFloat(f));
        } else if (r.type == TypeInteger) {
            // The bits are read as a signed integer, so 0xFFFFFFFF logs -1.
            info("Publish int parameter " + r.id + "=" + std::to_string(static_cast<std::int32_t>(r.value)));
        } else {
            // A record with an invalid type is still part of the publish message built below.
            error("Unable to publish output " + r.id + ", type is INVALID!");
        }
    }
    return asSubscriptionResult(sendMessage(sim::buildPublish(simulatorId_, publishMode, records)));
}

void SimulatorProtocol::handleMessage(const RawMessage& m) {
    // A monostate from decode goes to the empty overload and is dropped.
    std::visit([this](const auto& message) { handle(message); }, sim::decode(m));
}

void SimulatorProtocol::handle(const sim::ParameterUpdate& m) {
    deliverUpdate(m.entries,
                  [](const UpdateEntry& e, const std::string& id, const InputRecord*) -> std::optional<ParameterValue> {
                      if (e.serverId == 0) return std::nullopt;  // never a server id
                      return simValue(id, e.valueKind, e.value);
                  });
}

std::string SimulatorProtocol::handshakeOverdue() {
    RegistryHold g(*this);
    // Read under the hold. With no inputs there is no reply to wait for, so the empty string
    // reports nothing overdue.
    if (registry_.inputCount() == 0) return {};
    return "SIM protocol: no reply to the input subscription";
}

void SimulatorProtocol::handle(const sim::InputReply& m) {
    // Every input reply marks the handshake complete before its entries are bound.
    handshakeComplete();
    acceptInputReply(m.entries, "SE input",
                     [](const InputReplyEntry& e, const InputRecord& rec) -> std::optional<ParameterValue> {
                         return simValue(rec.id, e.valueKind, e.value);
                     });
}

void SimulatorProtocol::handle(const sim::OutputReply& m) {
    const std::vector<OutputRecord> publish = acceptOutputReply(m.entries, "SE output");
    // Records flagged publishOnRegistration are published with mode 0 once the outputsRegistered
    // callbacks have run.
    if (!publish.empty()) publishOutputs(publish, 0);
}

void SimulatorProtocol::handle(const sim::ServerInfo& m) {
    // A reply whose validity is not 1 is ignored entirely, version included.
    if (m.validity != 1) return;
    setServerVersion(m.version);
    // The upper 16 bits of simulatorWord, so 0x00050000 gives 5.
    const int newId = static_cast<int>(m.simulatorWord >> 16);
    if (newId != simulatorId_) {
        info("Simulator ID is now " + std::to_string(newId) + " -> reconnecting under the new id");
        // A newId above kMaxSimulatorId leaves simulatorId_ as it was, yet inputs and outputs are
        // still registered again under it.
        if (newId <= kMaxSimulatorId) simulatorId_ = newId;
        reRegisterInputs();
        reRegisterOutputs();
    }
    // Set after re-registration, so anything that reads protocolVersion() during it sees the value
    // from before this reply.
    setProtocolVersion(static_cast<int>(m.protocolVersion));
    info("Found server version: " + m.version);
    info("Found simulator id: " + std::to_string(newId));
    info("Found protocol version: " + std::to_string(protocolVersion()));
}

}  // namespace com_krel
