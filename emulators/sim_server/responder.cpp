/*
 * Answers SIM and APP requests and builds value updates for an emulated simulator server over one
 * parameter table shared by both protocols. answer() dispatches on the client's protocol. The
 * subscribe handlers look ids up by text, record server ids in the Client's subscribed set and
 * reply with current values. update() later sends a client only the entries from setValues() that
 * it subscribed to. A server id is a block number times the table size plus the table index.
 * restart() or a newly active SCE takes a new block, so ids held by old clients stop matching.
 * mutex_ guards the table, blocks, patient and error log; the Client passed in is not guarded
 * here.
 */
#include "emulators/sim_server/responder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace halvex::emulators::sim_server {

namespace {

// SIM message types.
constexpr std::uint16_t kSimSubscribeInputs = 0x0001;
constexpr std::uint16_t kSimUnsubscribeInputs = 0x0004;
constexpr std::uint16_t kSimUnsubscribeOutputs = 0x0005;
constexpr std::uint16_t kSimServerInfo = 0x0006;
constexpr std::uint16_t kSimUpdate = 0x0003;
constexpr std::uint16_t kSimInputReply = 0x0101;
constexpr std::uint16_t kSimInfoReply = 0x0106;

// APP message types, by service.
constexpr std::uint8_t kAppServiceSession = 1;
constexpr std::uint8_t kAppServiceParameters = 2;
constexpr std::uint8_t kAppServiceEvents = 3;
constexpr std::uint16_t kAppPatientListRequest = 0x0001;
constexpr std::uint16_t kAppPatientList = 0x0002;
constexpr std::uint16_t kAppSubscribeAllEvents = 0x0020;
constexpr std::uint16_t kAppSubscribeInputs = 0x0006;
constexpr std::uint16_t kAppUnsubscribeInputs = 0x0014;
constexpr std::uint16_t kAppVersionRequest = 0x0051;
constexpr std::uint16_t kAppUpdate = 0x0008;
constexpr std::uint16_t kAppInputReply = 0x0106;
constexpr std::uint16_t kAppAnnouncement = 0x0102;
constexpr std::uint16_t kAppEndNotice = 0x0103;
constexpr std::uint16_t kAppDetailNotice = 0x0150;
constexpr std::uint16_t kAppVersionReply = 0x0151;
constexpr std::uint16_t kAppEventStarted = 0x0112;
constexpr std::uint16_t kAppEventPaused = 0x0113;
constexpr std::uint16_t kAppEventEnded = 0x0114;

// Entry sizes of the subscription requests the server reads.
constexpr std::size_t kSimInputEntry = 44;
constexpr std::size_t kAppInputEntry = 40;

// The flow-control request starts with 0; the periodic message (3, ...) is not answered.
constexpr std::uint32_t kFlowControlRequestWord = 0;

// Server ids start here so that a client reading 0 or a small number by mistake does
// not hit a real parameter.
constexpr std::uint32_t kFirstServerId = 101;

// For example, 6 gives "0x0006"; the 8-byte buffer holds these six characters and the terminator.
std::string hex4(std::uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(v));
    return text;
}

// The event payload is the SCE id followed by the status, sent as an application frame.
Bytes eventFrame(std::uint16_t type, std::uint32_t sceId, std::uint32_t status) {
    PayloadWriter w(kFamilyApp, kAppServiceEvents, type);
    w.u32(sceId).u32(status);
    return frameApplication(w.finish());
}

// How many entries of `size` bytes from `offset` the payload really holds, at most
// `count`: a count larger than the payload is not trusted.
std::size_t entriesPresent(const Bytes& payload, std::size_t offset, std::uint32_t count, std::size_t size) {
    // An offset past the end gives 0 entries. For example, a 100-byte payload, offset 20 and
    // 44-byte entries hold (100 − 20) / 44 = 1 entry, even if the count says 5.
    if (payload.size() < offset) return 0;
    return std::min<std::size_t>(count, (payload.size() - offset) / size);
}

}  // namespace

const char* protocolName(Protocol p) { return p == Protocol::Sim ? "SIM" : "APP"; }

// Float parameters take any value. Integer ones need a finite whole number within int32: 80 fits,
// while 80.5 and 3e9 do not.
bool valueFits(const Parameter& p, double v) {
    if (p.isFloat) return true;
    return std::isfinite(v) && v == std::trunc(v) && v >= std::numeric_limits<std::int32_t>::min() &&
           v <= std::numeric_limits<std::int32_t>::max();
}

Responder::Responder(Settings settings)
    : versionText_(std::move(settings.versionText)),
      protocolVersion_(settings.protocolVersion),
      simulatorId_(settings.simulatorId),
      patient_(settings.patient),
      appPublishMode_(settings.appPublishMode) {
    for (const Parameter& p : settings.parameters) {
        if (indexes_.count(p.id)) continue;  // the first definition of an id wins
        // indexes_ maps each id to its slot in table_, which keeps the settings' order without the
        // later duplicates.
        indexes_[p.id] = table_.size();
        table_.push_back(p);
    }
}

// --- server ids ---------------------------------------------------------------------------

std::uint32_t Responder::idOf(std::uint32_t block, std::size_t index) const {
    // The size is at least 1, so even an empty table gives each block its own ids. With 10
    // parameters, block 2 and index 3 give 101 + 2 × 10 + 3 = 124.
    const std::uint32_t size = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(table_.size()));
    return kFirstServerId + block * size + static_cast<std::uint32_t>(index);
}

std::optional<std::uint32_t> Responder::currentId(std::size_t index) const {
    // SIM parameters always have an id. APP parameters have one only while an SCE is active.
    if (table_[index].protocol == Protocol::Sim) return idOf(simBlock_, index);
    if (!sceActive()) return std::nullopt;
    return idOf(appBlock_, index);
}

const Parameter& Responder::parameterOf(std::uint32_t serverId) const {
    const std::uint32_t size = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(table_.size()));
    // This inverts idOf modulo the table size: 124 gives (124 − 101) % 10 = 3. The block is not
    // checked, so an id from an old block still names the same parameter.
    return table_[(serverId - kFirstServerId) % size];
}

// --- requests -------------------------------------------------------------------------

Responder::Answer Responder::answer(Client& client, int kind, const Bytes& payload) {
    if (client.protocol == Protocol::Sim) return answerSim(client, payload);
    return answerApp(client, kind, payload);
}

Responder::Answer Responder::answerSim(Client& client, const Bytes& p) {
    // Anything shorter than the header, of another family or with a second byte other than 2 gets
    // no answer and no log line.
    if (p.size() < kAppHeaderSize || p[0] != kFamilySim || p[1] != 2) return {};
    const std::uint16_t type = readU16(p, 10);
    // Every request names the simulator it is for; only the information request is
    // answered under any id, so that a client can learn the server's.
    if (type >= kSimSubscribeInputs && type <= kSimUnsubscribeOutputs) {
        // The requested simulator id is the upper 16 bits of the word at offset 12. It is compared
        // with the lower 16 bits of simulatorId_.
        const std::uint32_t asked = readU32(p, 12) >> 16;
        std::uint32_t own;
        {
            std::lock_guard<std::mutex> g(mutex_);
            own = simulatorId_ & 0xFFFF;
        }
        if (asked != own)
            return clientError("SIM request " + hex4(type) + " for simulator id " + std::to_string(asked) +
                               ", not the server's " + std::to_string(own) + "; refused");
    }
    switch (type) {
        case kSimServerInfo: {
            std::uint32_t simId;
            {
                std::lock_guard<std::mutex> g(mutex_);
                simId = simulatorId_;
            }
            PayloadWriter w(kFamilySim, 2, kSimInfoReply);
            // The reply holds the simulator id in the upper half of a word, the version text
            // padded to kVersionTextSize, the protocol version and then 1.
            w.u32(simId << 16).text(versionText_, kVersionTextSize).u32(protocolVersion_).u32(1);
            return {{frameApplication(w.finish())}, "SIM client asked for server information"};
        }
        case kSimSubscribeInputs: return subscribeSim(client, p);
        case kSimUnsubscribeInputs: return unsubscribe(client, p);
        default: return {};  // outputs and publishing are recorded only
    }
}

Responder::Answer Responder::subscribeSim(Client& client, const Bytes& p) {
    // The entry count is the word at offset 16 and the entries start at 20. entriesPresent caps
    // the count at what the payload holds.
    const std::size_t n = entriesPresent(p, 20, readU32(p, 16), kSimInputEntry);
    std::uint32_t simId;
    std::size_t refused = 0;
    std::vector<Bytes> entries;
    {
        std::lock_guard<std::mutex> g(mutex_);
        simId = simulatorId_;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = 20 + i * kSimInputEntry;
            // The id text sits 12 bytes into each 44-byte entry. Unknown ids and ids of APP
            // parameters are counted as refused; they do not fail the request.
            const std::string id = readText(p, at + 12, kIdFieldSize);
            auto it = indexes_.find(id);
            if (it == indexes_.end() || table_[it->second].protocol != Protocol::Sim) {
                ++refused;
                continue;
            }
            // currentId always has a value for a SIM parameter, so the dereference holds under the
            // lock.
            const std::uint32_t sid = *currentId(it->second);
            client.subscribed.insert(sid);
            const Parameter& par = table_[it->second];
            PayloadWriter e;
            // The client's words at entry offsets 0 and 8 are echoed after the server id.
            e.u32(sid).u32(readU32(p, at)).u32(readU32(p, at + 8));
            // A type word of 0 is followed by a float value; 1 is followed by the value as an
            // int32.
            if (par.isFloat)
                e.u32(0).f32(static_cast<float>(par.value));
            else
                e.u32(1).u32(static_cast<std::uint32_t>(static_cast<std::int32_t>(par.value)));
            e.id32(id);
            entries.push_back(e.finish());
        }
    }
    PayloadWriter w(kFamilySim, 2, kSimInputReply);
    w.u32(simId << 16).u32(static_cast<std::uint32_t>(entries.size()));
    for (const Bytes& e : entries) w.bytes(e);
    std::string line = "SIM client subscribed " + std::to_string(entries.size()) + " ids";
    if (refused) line += " (" + std::to_string(refused) + " not offered)";
    return {{frameApplication(w.finish())}, line};
}

Responder::Answer Responder::unsubscribe(Client& client, const Bytes& p) {
    // Both protocols use this: 4-byte server ids from offset 20. Erasing an id the client does not
    // hold does nothing, and the count in the log line is the number of entries read, not the
    // number removed.
    const std::size_t n = entriesPresent(p, 20, readU32(p, 16), 4);
    for (std::size_t i = 0; i < n; ++i) client.subscribed.erase(readU32(p, 20 + i * 4));
    return {{}, std::string(protocolName(client.protocol)) + " client unsubscribed " + std::to_string(n) + " ids"};
}

Responder::Answer Responder::answerApp(Client& client, int kind, const Bytes& p) {
    if (kind == KindFlowControl) {
        // Only a request whose first word is 0 completes the exchange and gets the fixed reply.
        // Later application requests depend on flowControlDone.
        if (p.size() >= 4 && readU32(p, 0) == kFlowControlRequestWord) {
            client.flowControlDone = true;
            PayloadWriter w;
            w.u32(1).u32(0xFFFFFFFF).u32(0xFFFFFFFF).u32(0xFFFFFFFF).u32(3);
            return {{frameFlowControl(w.finish())}, "APP client flow control accepted"};
        }
        return {};
    }
    if (kind != KindApplication) return {};
    // A payload of 0 or 1 bytes gives service 0, which matches no branch below.
    const std::uint8_t service = p.size() > 1 ? p[1] : 0;
    const std::uint16_t type = readU16(p, 10);
    // The flow-control exchange opens an APP connection; nothing is taken before it.
    if (!client.flowControlDone)
        return clientError("APP request " + hex4(type) + " (service " + std::to_string(service) +
                           ") before the flow-control exchange; refused");
    if (p.size() < kAppHeaderSize) return {};
    if (service == kAppServiceSession && type == kAppSubscribeAllEvents) {
        return {{}, "APP client subscribed to all events"};
    } else if (service == kAppServiceSession && type == kAppPatientListRequest) {
        PatientInfo pi = patient();
        PayloadWriter w(kFamilyApp, kAppServiceSession, kAppPatientList);
        // The count word is pi.count. The entries that follow start from the reported SCE and
        // patient ids.
        w.u32(pi.count);
        // Further patients are listed after the first, with following SCE and patient ids.
        for (std::uint32_t i = 0; i < pi.count && i < 16; ++i)
            w.u32(pi.sceId + i).u32(pi.patientId + i).u32(pi.state).f32(pi.speed);
        return {{frameApplication(w.finish())},
                "APP client asked for the patient list (" + std::to_string(pi.count) + " patients)"};
    } else if (service == kAppServiceParameters && type == kAppVersionRequest) {
        PayloadWriter w(kFamilyApp, kAppServiceParameters, kAppVersionReply);
        // The text ends at 140; validity is read at 144, so one word (the protocol
        // version, as in the SIM reply) sits between them.
        w.text(versionText_, kVersionTextSize).u32(protocolVersion_).u32(1);
        return {{frameApplication(w.finish())}, "APP client asked for the server version"};
    } else if (service == kAppServiceParameters && type == kAppSubscribeInputs) {
        return subscribeApp(client, p);
    } else if (service == kAppServiceParameters && type == kAppUnsubscribeInputs) {
        return unsubscribe(client, p);
    }
    return {};
}

Responder::Answer Responder::subscribeApp(Client& client, const Bytes& p) {
    // The SCE id is the word at offset 12 and the entry count the word at 16. The entries are 40
    // bytes each, from offset 20.
    const std::uint32_t sce = readU32(p, 12);
    const std::size_t n = entriesPresent(p, 20, readU32(p, 16), kAppInputEntry);
    std::size_t refused = 0;
    std::vector<Bytes> entries;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Only the active SCE takes subscriptions.
        if (!sceActive() || sce != patient_.sceId)
            return {{}, "APP client subscribed for SCE " + std::to_string(sce) + ", which is not active; ignored"};
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = 20 + i * kAppInputEntry;
            // The id text sits 8 bytes into each entry. Ids that are unknown or belong to SIM
            // parameters are counted as refused.
            const std::string id = readText(p, at + 8, kIdFieldSize);
            auto it = indexes_.find(id);
            if (it == indexes_.end() || table_[it->second].protocol != Protocol::App) {
                ++refused;
                continue;
            }
            const std::uint32_t sid = *currentId(it->second);
            client.subscribed.insert(sid);
            PayloadWriter e;
            // APP entries always carry the value as a float, after the client's word at entry
            // offset 0 and a 0 word.
            e.u32(sid).u32(readU32(p, at)).u32(0).f32(static_cast<float>(table_[it->second].value)).id32(id);
            entries.push_back(e.finish());
        }
    }
    PayloadWriter w(kFamilyApp, kAppServiceParameters, kAppInputReply);
    w.u32(sce).u32(static_cast<std::uint32_t>(entries.size()));
    for (const Bytes& e : entries) w.bytes(e);
    std::string line = "APP client subscribed " + std::to_string(entries.size()) + " ids";
    if (refused) line += " (" + std::to_string(refused) + " not offered)";
    return {{frameApplication(w.finish())}, line};
}

// --- values ---------------------------------------------------------------------------

std::optional<Responder::Changes> Responder::setValues(const std::vector<std::pair<std::string, double>>& values) {
    Changes changes;
    std::lock_guard<std::mutex> g(mutex_);
    // Every pair is validated before any is applied. A batch with one unknown id or one value that
    // does not fit changes nothing and returns nullopt.
    for (const auto& [id, v] : values) {
        auto it = indexes_.find(id);
        if (it == indexes_.end() || !valueFits(table_[it->second], v)) return std::nullopt;
    }
    for (const auto& [id, v] : values) {
        const std::size_t index = indexes_.at(id);
        Parameter& par = table_[index];
        par.value = v;
        // Without an active SCE no APP client holds an id that is valid now.
        if (std::optional<std::uint32_t> sid = currentId(index))
            (par.protocol == Protocol::Sim ? changes.sim : changes.app).emplace_back(*sid, v);
    }
    return changes;
}

// Only the entries whose id the client subscribed to are written. For example, changes for ids 124
// and 125 to a client holding only 124 give a count of 1.
std::optional<Bytes> Responder::update(const Client& client, const Entries& entries) const {
    const Protocol protocol = client.protocol;
    std::uint32_t simId, sce, mode;
    PayloadWriter body;
    std::uint32_t count = 0;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // APP values belong to a running SCE.
        if (protocol == Protocol::App && !sceActive()) return std::nullopt;
        simId = simulatorId_;
        sce = patient_.sceId;
        mode = appPublishMode_;
        for (const auto& [sid, v] : entries) {
            if (!client.subscribed.count(sid)) continue;
            ++count;
            // APP entries are id and float. SIM entries add a type word: 0 for a float, 1 for an
            // int32.
            if (protocol == Protocol::App)
                body.u32(sid).f32(static_cast<float>(v));
            else if (parameterOf(sid).isFloat)
                body.u32(sid).u32(0).f32(static_cast<float>(v));
            else
                body.u32(sid).u32(1).u32(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
        }
    }
    // No matching entry means no frame, so an idle client is not sent empty updates.
    if (count == 0) return std::nullopt;
    PayloadWriter w = protocol == Protocol::App ? PayloadWriter(kFamilyApp, kAppServiceParameters, kAppUpdate)
                                                : PayloadWriter(kFamilySim, 2, kSimUpdate);
    // The APP header words are the SCE id and the publish mode. The SIM header words are the
    // simulator id in the upper half and 0.
    if (protocol == Protocol::App)
        w.u32(sce).u32(mode);
    else
        w.u32(simId << 16).u32(0);
    w.u32(count).bytes(body.finish());
    return frameApplication(w.finish());
}

std::optional<Parameter> Responder::parameter(const std::string& id) const {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = indexes_.find(id);
    if (it == indexes_.end()) return std::nullopt;
    return table_[it->second];
}

std::optional<std::uint32_t> Responder::serverId(const std::string& id) const {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = indexes_.find(id);
    if (it == indexes_.end()) return std::nullopt;
    return currentId(it->second);
}

Responder::Answer Responder::clientError(const std::string& what) {
    const std::string line = "client error: " + what;
    std::lock_guard<std::mutex> g(mutex_);
    errors_.push_back(line);
    // errors_ keeps only the last kMaxClientErrors lines, while errorCount_ counts every error
    // ever logged.
    if (errors_.size() > kMaxClientErrors) errors_.pop_front();
    ++errorCount_;
    return {{}, line};
}

Responder::ClientErrors Responder::clientErrors() const {
    std::lock_guard<std::mutex> g(mutex_);
    return {std::vector<std::string>(errors_.begin(), errors_.end()), errorCount_};
}

void Responder::restart() {
    std::lock_guard<std::mutex> g(mutex_);
    // A new SIM block makes every SIM id held by a client stale. The patient count drops to 0, as
    // when an SCE ends.
    simBlock_ = nextBlock_++;
    patient_.count = 0;
}

void Responder::setSimulatorId(std::uint32_t id) {
    std::lock_guard<std::mutex> g(mutex_);
    simulatorId_ = id;
}

void Responder::setPatient(const PatientInfo& pi) {
    std::lock_guard<std::mutex> g(mutex_);
    // Another SCE reported as active has ids of its own.
    if (pi.count > 0 && (!sceActive() || pi.sceId != patient_.sceId)) appBlock_ = nextBlock_++;
    patient_ = pi;
}

PatientInfo Responder::patient() const {
    std::lock_guard<std::mutex> g(mutex_);
    return patient_;
}

void Responder::setAppPublishMode(std::uint32_t mode) {
    std::lock_guard<std::mutex> g(mutex_);
    appPublishMode_ = mode;
}

// --- SCE life -------------------------------------------------------------------------

Responder::SceNotice Responder::sceEvent(SceEvent ev, std::uint32_t sceId, std::uint32_t status,
                                         std::uint32_t patientId, float speed) {
    // The frame's message type is the enum value itself. Created adds the patient id and Speed
    // adds the speed before the status.
    PayloadWriter w(kFamilyApp, kAppServiceEvents, static_cast<std::uint16_t>(ev));
    w.u32(sceId);
    switch (ev) {
        case SceEvent::Created: w.u32(patientId).u32(status); break;
        case SceEvent::Speed: w.f32(speed).u32(status); break;
        default: w.u32(status); break;
    }
    SceNotice notice{frameApplication(w.finish()), false};
    if (status != 1) return notice;  // a failed event changes nothing
    std::lock_guard<std::mutex> g(mutex_);
    switch (ev) {
        case SceEvent::Started:
            // A start for an SCE other than the active one activates it with a new APP block and
            // sets ended, so callers drop the subscriptions held for the old SCE.
            if (!sceActive() || sceId != patient_.sceId) {
                activate(sceId);
                notice.ended = true;  // whatever was subscribed belongs to another SCE
            } else {
                patient_.state = 5;
                if (patient_.speed == 0.0f) patient_.speed = 1.0f;
            }
            break;
        case SceEvent::Paused:
            // Pause and speed events for an SCE that is not the current one are ignored.
            if (sceId == patient_.sceId) patient_.speed = 0.0f;
            break;
        case SceEvent::Speed:
            if (sceId == patient_.sceId) patient_.speed = speed;
            break;
        case SceEvent::Ended:
            if (sceActive() && sceId == patient_.sceId) {
                patient_.count = 0;
                notice.ended = true;
            }
            break;
        default: break;
    }
    return notice;
}

void Responder::activate(std::uint32_t sceId) {
    // The count is raised to 1 only from 0, so a patient list of several entries keeps its count.
    // Each activation takes a new APP block.
    if (patient_.count == 0) patient_.count = 1;
    patient_.sceId = sceId;
    patient_.state = 5;
    patient_.speed = 1.0f;
    appBlock_ = nextBlock_++;
}

// mutex_ must be held by the caller. The result carries the announcement, then the started event.
Responder::SceChange Responder::startLocked(std::uint32_t sceId) {
    SceChange change;
    // The same SCE started again keeps its ids; any other gets new ones.
    const bool same = sceActive() && sceId == patient_.sceId;
    if (same) {
        patient_.state = 5;
        patient_.speed = 1.0f;
    } else {
        activate(sceId);
        change.forget = true;
    }
    change.frames.push_back(sceAnnouncement(patient_.patientId, sceId, std::nullopt));
    change.frames.push_back(eventFrame(kAppEventStarted, sceId, 1));
    change.event = "SCE " + std::to_string(sceId) + " started (announcement 0x0102, event 0x0112)";
    change.done = true;
    return change;
}

Responder::SceChange Responder::endLocked(std::uint32_t sceId, bool byNotice) {
    SceChange change;
    if (!sceActive() || sceId != patient_.sceId) {
        change.event = "SCE " + std::to_string(sceId) + " is not the active SCE; not ended";
        return change;
    }
    patient_.count = 0;
    // byNotice picks the end notice with error 0; otherwise the ended event with status 1 is sent.
    change.frames.push_back(byNotice ? sceEndNotice(sceId, 0) : eventFrame(kAppEventEnded, sceId, 1));
    change.forget = true;
    change.event = "SCE " + std::to_string(sceId) + " ended (" + (byNotice ? "end notice 0x0103" : "event 0x0114") +
                   "); no patient loaded";
    change.done = true;
    return change;
}

Responder::SceChange Responder::startSce(std::uint32_t sceId) {
    // Id 0 is rejected before locking. The fields are frames, forget, event text and done.
    if (sceId == 0) return {{}, false, "SCE id 0 names no SCE; not started", false};
    std::lock_guard<std::mutex> g(mutex_);
    return startLocked(sceId);
}

Responder::SceChange Responder::pauseSce() {
    std::lock_guard<std::mutex> g(mutex_);
    if (!sceActive()) return {{}, false, "no SCE is active; nothing to pause", false};
    // Speed 0 marks the pause; resumeSce() restores speed 1 and state 5.
    patient_.speed = 0.0f;
    const std::uint32_t sce = patient_.sceId;
    return {{eventFrame(kAppEventPaused, sce, 1)}, false, "SCE " + std::to_string(sce) + " paused (event 0x0113)",
            true};
}

Responder::SceChange Responder::resumeSce() {
    std::lock_guard<std::mutex> g(mutex_);
    if (!sceActive()) return {{}, false, "no SCE is active; nothing to resume", false};
    patient_.state = 5;
    patient_.speed = 1.0f;
    const std::uint32_t sce = patient_.sceId;
    return {{eventFrame(kAppEventStarted, sce, 1)}, false, "SCE " + std::to_string(sce) + " resumed (event 0x0112)",
            true};
}

Responder::SceChange Responder::endSce(std::uint32_t sceId) {
    std::lock_guard<std::mutex> g(mutex_);
    return endLocked(sceId, false);
}

Responder::SceChange Responder::endSceByNotice(std::uint32_t sceId) {
    std::lock_guard<std::mutex> g(mutex_);
    return endLocked(sceId, true);
}

Responder::SceChange Responder::switchSce(std::uint32_t sceId) {
    if (sceId == 0) return {{}, false, "SCE id 0 names no SCE; not switched", false};
    std::lock_guard<std::mutex> g(mutex_);
    // With no active SCE this is a plain start. Otherwise the end and the start happen under one
    // lock, so no other call sees the gap between them. Switching to the active SCE's own id still
    // ends it and gives it new ids, since sceActive() is false by the time startLocked runs.
    if (!sceActive()) return startLocked(sceId);
    const std::uint32_t from = patient_.sceId;
    SceChange change = endLocked(from, false);
    SceChange start = startLocked(sceId);
    // The end's forget flag is kept, so callers drop all subscriptions. The started frames follow
    // the end frame.
    for (Bytes& f : start.frames) change.frames.push_back(std::move(f));
    change.event = "SCE " + std::to_string(from) + " ended (event 0x0114), then " + start.event;
    return change;
}

Bytes Responder::sceAnnouncement(std::uint32_t patientId, std::uint32_t sceId, std::optional<std::uint32_t> status) {
    PayloadWriter w(kFamilyApp, kAppServiceParameters, kAppAnnouncement);
    // The payload is a leading 0 word, the patient id and the SCE id, with the status word only
    // when one is given.
    w.u32(0).u32(patientId).u32(sceId);
    if (status) w.u32(*status);
    return frameApplication(w.finish());
}

Bytes Responder::sceEndNotice(std::uint32_t sceId, std::uint32_t error) {
    PayloadWriter w(kFamilyApp, kAppServiceParameters, kAppEndNotice);
    w.u32(sceId).u32(error);
    return frameApplication(w.finish());
}

Bytes Responder::sceDetail(std::uint32_t patientId, std::uint32_t detail, std::uint32_t sceId, std::uint32_t status) {
    PayloadWriter w(kFamilyApp, kAppServiceParameters, kAppDetailNotice);
    // The payload holds four words: patient id, detail, SCE id and status.
    w.u32(patientId).u32(detail).u32(sceId).u32(status);
    return frameApplication(w.finish());
}

}  // namespace halvex::emulators::sim_server
