/*
 * Implements Registry's record maps and their server-id indexes. One template, bind, serves both
 * inputs and outputs. It moves a record's binding to a new server id, drops the record's old index
 * entry and takes the server id away from any other record that held it, keeping each index
 * one-to-one with bound records. Adding inserts pending records, while removing, releasing and
 * unbinding clear the matching index entries, so the pending counts can subtract index size from
 * record count.
 */
#include "simlink/registry.h"

namespace com_krel {

namespace {

template <class Records>
typename Records::mapped_type* bind(std::map<std::uint32_t, std::string>& byServerId, Records& records,
                                    const std::string& id, std::uint32_t serverId) {
    auto record = records.find(id);
    if (record == records.end()) return nullptr;
    // The old index entry is erased only if it still names this record; a pending record's
    // kUnassignedServerId normally has no entry.
    const std::uint32_t earlier = record->second.serverId;
    if (earlier != serverId) {
        auto old = byServerId.find(earlier);
        if (old != byServerId.end() && old->second == record->first) byServerId.erase(old);
    }
    auto [slot, added] = byServerId.try_emplace(serverId, record->first);
    // The server id belonged to another record: that record becomes pending and the slot now names
    // this one. With a bound to 5 and b bound to 7, binding a to 7 leaves the index {7: a} and b
    // pending.
    if (!added && slot->second != record->first) {
        auto previous = records.find(slot->second);
        if (previous != records.end()) previous->second.serverId = kUnassignedServerId;
        slot->second = record->first;
    }
    record->second.serverId = serverId;
    return &record->second;
}

template <class Records>
void unassignAll(Records& records) {
    for (auto& kv : records) kv.second.serverId = kUnassignedServerId;
}

}  // namespace

const InputRecord& Registry::addInput(const ParameterRequest& request) {
    InputRecord rec{request.id, request.type, request.updateClass, kUnassignedServerId};
    // emplace never overwrites: if the id is already held, the existing record is returned
    // unchanged, which is why callers check holdsInput first.
    return inputs_.emplace(request.id, std::move(rec)).first->second;
}

const OutputRecord& Registry::addOutput(const OutputRecord& output) {
    OutputRecord rec = output;
    // Whatever server id the caller's record carried, the stored copy starts pending.
    rec.serverId = kUnassignedServerId;
    return outputs_.emplace(rec.id, std::move(rec)).first->second;
}

const InputRecord* Registry::bindInput(const std::string& id, std::uint32_t serverId) {
    return bind(inputByServerId_, inputs_, id, serverId);
}

const OutputRecord* Registry::bindOutput(const std::string& id, std::uint32_t serverId) {
    return bind(outputByServerId_, outputs_, id, serverId);
}

const std::string* Registry::inputIdOf(std::uint32_t serverId) const {
    auto it = inputByServerId_.find(serverId);
    return it == inputByServerId_.end() ? nullptr : &it->second;
}

const InputRecord* Registry::input(const std::string& id) const {
    auto it = inputs_.find(id);
    return it == inputs_.end() ? nullptr : &it->second;
}

std::vector<InputRecord> Registry::inputsAmong(const std::vector<std::string>& ids) const {
    std::vector<InputRecord> found;
    for (const std::string& id : ids) {
        if (const InputRecord* r = input(id)) found.push_back(*r);
    }
    return found;
}

void Registry::removeInput(const std::string& id) {
    auto it = inputs_.find(id);
    if (it == inputs_.end()) return;
    auto bound = inputByServerId_.find(it->second.serverId);
    // The index entry is erased only when it names this id, so removing a pending record cannot
    // drop another record's binding.
    if (bound != inputByServerId_.end() && bound->second == id) inputByServerId_.erase(bound);
    inputs_.erase(it);
}

std::vector<ParameterRequest> Registry::releaseInputs() {
    std::vector<ParameterRequest> requests;
    requests.reserve(inputs_.size());
    // Server ids are left out: the requests describe the records as new subscriptions.
    for (const auto& kv : inputs_) requests.push_back({kv.second.id, kv.second.type, kv.second.updateClass});
    inputByServerId_.clear();
    inputs_.clear();
    return requests;
}

std::vector<OutputRecord> Registry::outputs() const {
    std::vector<OutputRecord> all;
    all.reserve(outputs_.size());
    for (const auto& kv : outputs_) all.push_back(kv.second);
    return all;
}

void Registry::forgetServerIds() {
    inputByServerId_.clear();
    unassignAll(inputs_);
    unbindOutputs();
}

void Registry::unbindOutputs() {
    outputByServerId_.clear();
    unassignAll(outputs_);
}

void Registry::clear() {
    inputs_.clear();
    inputByServerId_.clear();
    outputs_.clear();
    outputByServerId_.clear();
}

}  // namespace com_krel
