/*
 * Keeps this client's parameter subscriptions in registry_ and turns them into requests to the
 * server and calls to the registered callbacks. Every registry access happens inside a
 * RegistryHold, which takes registryLock_, counts nesting in registryDepth_ and, when the
 * outermost hold ends, runs a connection loss recorded in lossDeferred_ once the lock is free.
 * Subscribing checks each id, adds it as a pending record and hands the new records to the
 * protocol's send hooks. Replies bind records to server ids, and updates map server ids back to
 * parameter ids. In the reply and update paths, values and registrations are gathered under the
 * hold and the callbacks run after it is released.
 */
#include "simlink/cs_client_protocol.h"

// Subscriptions, replies and updates: the registry under registryLock, the requests
// they send and the callbacks they call.

namespace com_krel {

// ---- registry hold ---------------------------------------------------------------

CSClientProtocol::RegistryHold::RegistryHold(CSClientProtocol& e) : e_(e) {
    // The lock is taken on every construction, but only the outermost hold (depth 0 to 1) records
    // the owning thread, so a nested hold leaves registryOwner_ as it was.
    e_.registryLock_.lock();
    if (e_.registryDepth_++ == 0) e_.registryOwner_ = std::this_thread::get_id();
}

CSClientProtocol::RegistryHold::~RegistryHold() {
    bool runLoss = false;
    // Only the release that brings the depth back to zero clears the owner and collects the
    // deferred loss; the flag is read and reset while the lock is still held, so one deferred loss
    // runs once.
    if (--e_.registryDepth_ == 0) {
        e_.registryOwner_ = std::thread::id();
        runLoss = e_.lossDeferred_;
        e_.lossDeferred_ = false;
    }
    e_.registryLock_.unlock();
    // handleConnectionLoss runs from the local copy of the flag after the lock is released, so it
    // starts with no hold taken.
    if (runLoss) e_.handleConnectionLoss();
}

// ---- subscribing -------------------------------------------------------------------

bool CSClientProtocol::newIdAccepted(const std::string& id, bool alreadyHeld) {
    // The length check comes first, so an overlong id that is also already held reports only its
    // length; either failure logs the reason and returns false.
    if (id.size() > kMaxParameterIdLength) {
        error("Length of parameter id string '" + id + "' exceeds maximum " +
              std::to_string(kMaxParameterIdLength + 1));
        return false;
    }
    if (alreadyHeld) {
        error("Parameter '" + id + "' already registered.");
        return false;
    }
    return true;
}

int CSClientProtocol::subscribeInputs(const std::vector<ParameterRequest>& inputs) {
    RegistryHold g(*this);
    if (inputs.empty()) return ResultOk;
    std::vector<InputRecord> toSend;
    toSend.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const ParameterRequest& r = inputs[i];
        if (r.type == TypeInvalid) {
            error("Subscription type of parameter id string '" + r.id + "' is invalid!");
            return ResultInvalid;
        }
        if (!newIdAccepted(r.id, registry_.holdsInput(r.id))) return ResultInvalid;
        // Later entries are compared before this one is added. For ids {a, b, a} the call fails at
        // i = 0 with this message; without the scan, the third entry would instead fail the
        // holdsInput check as already registered.
        for (std::size_t j = i + 1; j < inputs.size(); ++j) {
            if (inputs[j].id == r.id) {
                error("Parameter '" + r.id + "' is requested more than once in the same subscription call.");
                return ResultInvalid;
            }
        }
        // Added as pending, with kUnassignedServerId, until the server's input reply binds it.
        toSend.push_back(registry_.addInput(r));
    }
    // The send runs while the hold is still taken. A send hook may return ResultOk without
    // sending, as the SIM one does when the link is down, which leaves the records pending.
    return sendInputSubscription(toSend);
}

int CSClientProtocol::subscribeOutputs(const std::vector<OutputRecord>& outputs) {
    RegistryHold g(*this);
    if (outputs.empty()) return ResultOk;
    std::vector<OutputRecord> toSend;
    toSend.reserve(outputs.size());
    for (const OutputRecord& o : outputs) {
        // A repeated id within outputs is rejected by holdsOutput once its first copy has been
        // added.
        if (!newIdAccepted(o.id, registry_.holdsOutput(o.id))) return ResultInvalid;
        toSend.push_back(registry_.addOutput(o));
    }
    return sendOutputSubscription(toSend);
}

void CSClientProtocol::reRegisterInputs() {
    std::vector<ParameterRequest> requests;
    {
        RegistryHold g(*this);
        if (registry_.inputCount() != 0) {
            info("Registering " + std::to_string(registry_.inputCount()) + " input parameters with server...");
            // releaseInputs empties the registry and returns its requests in id order; being map
            // keys they are unique, so subscribeInputs below accepts all of them and adds them
            // again as pending.
            requests = registry_.releaseInputs();
        }
    }
    // Called after the hold above has ended; subscribeInputs takes its own.
    if (!requests.empty()) subscribeInputs(requests);
}

void CSClientProtocol::reRegisterOutputs() {
    RegistryHold g(*this);
    if (registry_.outputCount() == 0) return;
    info("Registering " + std::to_string(registry_.outputCount()) + " output parameters with server...");
    // Unlike inputs, output records stay in place with their values and publish flags; only their
    // server ids are dropped before all of them are sent again.
    registry_.unbindOutputs();
    sendOutputSubscription(registry_.outputs());
}

// Ids that are not held are ignored, and the result is ResultOk whatever the send returns.
int CSClientProtocol::unsubscribeInputs(const std::vector<std::string>& ids) {
    if (ids.empty()) return ResultOk;
    std::vector<InputRecord> found;
    {
        RegistryHold g(*this);
        found = registry_.inputsAmong(ids);
    }
    if (found.empty()) return ResultOk;
    std::vector<InputRecord> assigned;
    for (const InputRecord& r : found) {
        // A pending record has no server id to name, so only bound records go into the
        // unsubscription; pending ones are just removed below.
        if (r.serverId != kUnassignedServerId) assigned.push_back(r);
    }
    if (!assigned.empty()) sendInputUnsubscription(assigned);
    // The hold is taken again after the send, and every found record is removed by id, whether
    // bound or pending.
    RegistryHold g(*this);
    for (const InputRecord& r : found) registry_.removeInput(r.id);
    return ResultOk;
}

void CSClientProtocol::clearRegistry() {
    RegistryHold g(*this);
    registry_.clear();
}

void CSClientProtocol::forgetServerIds() {
    RegistryHold g(*this);
    registry_.forgetServerIds();
}

int CSClientProtocol::pendingInputs() {
    RegistryHold g(*this);
    // Records minus bound server ids: 3 inputs of which 2 are bound gives 1.
    return registry_.pendingInputs();
}

int CSClientProtocol::pendingOutputs() {
    RegistryHold g(*this);
    return registry_.pendingOutputs();
}

// ---- replies and updates --------------------------------------------------------

void CSClientProtocol::acceptInputReply(const std::vector<InputReplyEntry>& entries, const char* what,
                                        const ReplyValue& valueOf) {
    std::vector<ParameterRequest> registered;
    std::vector<ParameterValue> values;
    {
        RegistryHold g(*this);
        for (const InputReplyEntry& entry : entries) {
            // An entry whose id is no longer held, for example one unsubscribed while the reply
            // was on its way, is skipped without a message.
            if (!registry_.holdsInput(entry.id)) continue;
            info(std::string("Successful registration of ") + what + " " + entry.id + " as ID " +
                 std::to_string(entry.serverId));
            // holdsInput was checked just above, so bindInput returns a record here.
            const InputRecord& rec = *registry_.bindInput(entry.id, entry.serverId);
            registered.push_back({rec.id, rec.type, rec.updateClass});
            // valueOf decides from the reply entry whether the registration carries a first value.
            if (auto v = valueOf(entry, rec)) values.push_back(std::move(*v));
        }
    }
    // Each callback in the snapshot gets inputsRegistered and then parametersUpdated before the
    // next one; both are called even when the lists are empty.
    for (Callback* cb : callbacks_.snapshot()) {
        callbacks_.call(cb, "inputsRegistered", [&](Callback* c) { c->inputsRegistered(registered); });
        callbacks_.call(cb, "parametersUpdated", [&](Callback* c) { c->parametersUpdated(values); });
    }
}

std::vector<OutputRecord> CSClientProtocol::acceptOutputReply(const std::vector<OutputReplyEntry>& entries,
                                                              const char* what) {
    std::vector<OutputRegistration> registered;
    std::vector<OutputRecord> publish;
    {
        RegistryHold g(*this);
        for (const OutputReplyEntry& entry : entries) {
            // Unlike input replies, an output id that is not held is logged as an error.
            if (!registry_.holdsOutput(entry.id)) {
                error("Parameter not found: " + entry.id + "(" + std::to_string(entry.serverId) + ")");
                continue;
            }
            info(std::string("Successful registration of ") + what + " " + entry.id + " as ID " +
                 std::to_string(entry.serverId));
            const OutputRecord& rec = *registry_.bindOutput(entry.id, entry.serverId);
            registered.push_back({entry.id, rec.type});
            // The copy is taken after binding, so it carries the new server id; the caller
            // publishes these.
            if (rec.publishOnRegistration) publish.push_back(rec);
        }
    }
    callbacks_.forEach("outputsRegistered", [&](Callback* c) { c->outputsRegistered(registered); });
    return publish;
}

void CSClientProtocol::deliverUpdate(const std::vector<UpdateEntry>& entries, const UpdateValue& valueOf) {
    std::vector<ParameterValue> values;
    {
        RegistryHold g(*this);
        values.reserve(entries.size());
        for (const UpdateEntry& entry : entries) {
            // Update entries address inputs by server id; an entry with no bound input is dropped.
            const std::string* id = registry_.inputIdOf(entry.serverId);
            if (!id) continue;
            if (auto v = valueOf(entry, *id, registry_.input(*id))) values.push_back(std::move(*v));
        }
    }
    // No callback runs when no entry yielded a value.
    if (values.empty()) return;
    callbacks_.forEach("parametersUpdated", [&](Callback* c) { c->parametersUpdated(values); });
}

}  // namespace com_krel
