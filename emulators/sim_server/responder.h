#pragma once
// Responder: the simulator server's state and its answers, free of I/O. Frames in,
// frames out: the host hands it each request a client sent and sends back what it
// returns; value changes and SCE events come out as frames for the host to deliver.
//
// What it serves: a table of parameters (id, protocol, value type, value). A client's
// input subscription is answered with the ids of its protocol that the table offers;
// ids it does not offer are left out of the reply. Each client remembers what it
// subscribed (its Client record, kept by the host), and value changes go only to
// clients that subscribed them.
//
// Server ids are handed out in blocks: the SIM ids belong to the server's life (a
// restart gives new ones), the APP ids to the active SCE in that life (each SCE that
// becomes active gets new ones). No id is ever handed out twice, so a client still
// holding ids of an ended SCE or an earlier life matches nothing.
//
// Like a real server it is strict with clients: a SIM request under another
// simulator id than the server's, or an APP request before the flow-control
// exchange, is refused (not answered) and recorded as a client error.
//
// Thread-safe: one lock guards the server state; it is never held while the caller
// gets the result. A Client record belongs to the host's I/O thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "emulators/sim_server/wire.h"

namespace halvex::emulators::sim_server {

enum class Protocol { Sim, App };
const char* protocolName(Protocol p);  // "SIM" or "APP"

struct Parameter {
    std::string id;
    Protocol protocol = Protocol::App;
    bool isFloat = false;
    double value = 0;
};

// What the patient list reports. count 0 means "no patient".
struct PatientInfo {
    std::uint32_t count = 1;
    std::uint32_t sceId = 1;
    std::uint32_t patientId = 1;
    std::uint32_t state = 5;   // 5 = started
    float speed = 1.0f;
};

// SCE events of the APP protocol's service 3.
enum class SceEvent : std::uint16_t {
    Created = 0x0111,
    Started = 0x0112,
    Paused = 0x0113,
    Ended = 0x0114,
    Generic = 0x0115,
    Speed = 0x0117,
};

// Whether v can be served for p: an integer parameter takes whole numbers that fit a
// signed 32-bit word; a float parameter takes any value (it travels as its bits).
bool valueFits(const Parameter& p, double v);

class Responder {
public:
    struct Settings {
        std::vector<Parameter> parameters;  // the first definition of an id wins
        std::uint32_t simulatorId = 1;
        std::string versionText;
        std::uint32_t protocolVersion = 2;
        PatientInfo patient;
        std::uint32_t appPublishMode = 0;
    };

    // One client connection's part of the server state.
    struct Client {
        explicit Client(Protocol p) : protocol(p) {}
        Protocol protocol;
        std::set<std::uint32_t> subscribed;  // server ids
        bool flowControlDone = false;        // APP: requests are taken only after it
    };

    // The client errors seen so far: the last kMaxClientErrors lines (each as the
    // event line, "client error: ..."), oldest first, and how many there were in all.
    static constexpr std::size_t kMaxClientErrors = 100;
    struct ClientErrors {
        std::vector<std::string> last;
        std::size_t total = 0;
    };

    // What a request makes the server do: frames back to the client that sent it, and
    // one line for the event sink (empty when the request is only recorded).
    struct Answer {
        std::vector<Bytes> frames;
        std::string event;
    };

    // Server ids of changed values, by protocol, in the order they were set.
    using Entries = std::vector<std::pair<std::uint32_t, double>>;
    struct Changes {
        Entries sim;
        Entries app;
    };

    // An SCE event's frame, for every APP client; `ended` when the active SCE ended or
    // another one became active (the APP clients' subscriptions are then forgotten:
    // see forget()).
    struct SceNotice {
        Bytes frame;
        bool ended = false;
    };

    // What an SCE step makes the server do: frames for every APP client, in order;
    // `forget` when the APP clients' subscriptions are void afterwards; one event
    // line. `done` is false when the step did not apply (nothing to pause, an SCE that
    // is not the active one); nothing is sent then.
    struct SceChange {
        std::vector<Bytes> frames;
        bool forget = false;
        std::string event;
        bool done = false;
    };

    explicit Responder(Settings settings);

    // --- requests ---------------------------------------------------------------------
    // The answer to one frame (kind from the frame header, payload after it).
    Answer answer(Client& client, int kind, const Bytes& payload);
    // Forgets what the client subscribed (the SCE it subscribed for has ended).
    static void forget(Client& client) { client.subscribed.clear(); }

    // --- values -------------------------------------------------------------------------
    // Sets the values; nothing, and nothing is changed, when any entry is refused (an
    // id not offered, an integer value out of range).
    std::optional<Changes> setValues(const std::vector<std::pair<std::string, double>>& values);
    // The update frame for one client with the entries (of its protocol) it
    // subscribed; nothing when it subscribed none of them, or for APP when no SCE is
    // active.
    std::optional<Bytes> update(const Client& client, const Entries& entries) const;

    std::optional<Parameter> parameter(const std::string& id) const;
    // The server id valid now: a SIM id of the current life, an APP id of the active
    // SCE (nothing while no SCE is active).
    std::optional<std::uint32_t> serverId(const std::string& id) const;

    ClientErrors clientErrors() const;

    // --- server life ---------------------------------------------------------------------
    // A new life: new server ids, no patient loaded until an SCE is started. Values are
    // kept. The host drops every connection with it (their Client records go too).
    void restart();

    // --- what the server announces --------------------------------------------------------
    void setSimulatorId(std::uint32_t id);
    void setPatient(const PatientInfo& patient);
    PatientInfo patient() const;
    void setAppPublishMode(std::uint32_t mode);

    // --- SCE life -------------------------------------------------------------------------
    // The steps of a session, as a server runs them:
    //   startSce:       announcement 0x0102 (24 bytes), then event 0x0112; the SCE is
    //                   active, started, at speed 1.
    //   pauseSce:       event 0x0113 for the active SCE; speed 0.
    //   resumeSce:      event 0x0112 for the active SCE; speed 1.
    //   endSce:         event 0x0114; no patient loaded.
    //   endSceByNotice: end notice 0x0103 (error 0); no patient loaded.
    //   switchSce:      endSce of the active SCE (if any), then startSce.
    // An SCE id of 0 is refused (0 means "none" to a client); the end steps apply only
    // to the active SCE. startSce while another SCE is active replaces it without
    // ending it (switchSce ends it first); starting the active SCE again keeps its ids.
    SceChange startSce(std::uint32_t sceId);
    SceChange pauseSce();
    SceChange resumeSce();
    SceChange endSce(std::uint32_t sceId);
    SceChange endSceByNotice(std::uint32_t sceId);
    SceChange switchSce(std::uint32_t sceId);

    // One raw event. Also updates the patient model: Started makes sceId the active,
    // started SCE (new APP ids when it was not active), Paused sets speed 0, Speed sets
    // the speed, Ended leaves no patient.
    SceNotice sceEvent(SceEvent event, std::uint32_t sceId, std::uint32_t status, std::uint32_t patientId,
                       float speed);
    // 0x0102; with a status the payload is 28 bytes long, without it 24.
    static Bytes sceAnnouncement(std::uint32_t patientId, std::uint32_t sceId, std::optional<std::uint32_t> status);
    static Bytes sceEndNotice(std::uint32_t sceId, std::uint32_t error);                                  // 0x0103
    static Bytes sceDetail(std::uint32_t patientId, std::uint32_t detail, std::uint32_t sceId, std::uint32_t status);  // 0x0150

private:
    Answer answerSim(Client& client, const Bytes& payload);
    Answer answerApp(Client& client, int kind, const Bytes& payload);
    Answer subscribeSim(Client& client, const Bytes& payload);
    Answer subscribeApp(Client& client, const Bytes& payload);
    static Answer unsubscribe(Client& client, const Bytes& payload);
    Answer clientError(const std::string& what);

    // With mutex_ held.
    std::uint32_t idOf(std::uint32_t block, std::size_t index) const;
    std::optional<std::uint32_t> currentId(std::size_t index) const;
    const Parameter& parameterOf(std::uint32_t serverId) const;  // an id this server handed out
    bool sceActive() const { return patient_.count > 0; }
    void activate(std::uint32_t sceId);  // sceId becomes the active SCE, started, speed 1
    SceChange startLocked(std::uint32_t sceId);
    SceChange endLocked(std::uint32_t sceId, bool byNotice);

    const std::string versionText_;
    const std::uint32_t protocolVersion_;

    // Guards everything below.
    mutable std::mutex mutex_;
    std::vector<Parameter> table_;                // in order of first definition
    std::map<std::string, std::size_t> indexes_;  // id -> place in table_
    std::uint32_t simulatorId_;
    PatientInfo patient_;
    std::uint32_t appPublishMode_;
    // Id blocks: block b holds the ids kFirstServerId + b * table size + index. The SIM
    // ids use one block per life, the APP ids one per active SCE; nextBlock_ is the
    // first never used.
    std::uint32_t simBlock_ = 0;
    std::uint32_t appBlock_ = 0;
    std::uint32_t nextBlock_ = 1;
    std::deque<std::string> errors_;
    std::size_t errorCount_ = 0;
};

}  // namespace halvex::emulators::sim_server
