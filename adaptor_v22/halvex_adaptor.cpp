/*
 * Implements HalvexAdaptor by handing each call to one of its parts. Query operations first take
 * CommandPath's query turn through an OperationScope, then run in UnitFinder, WifiExchanges or
 * UnitLister. Batch operations take no turn: they clamp each value to the unit's bounds, format it
 * as a payload, send it through CommandPath and report the value they sent to the optional status
 * board. Each batch-side call first checks whether another thread's batch is open and, if so,
 * counts and prints the overlap.
 */
#include "adaptor_v22/halvex_adaptor.h"

#include <stdexcept>

#include "adaptor_v22/command_text.h"
#include "adaptor_v22/run_values.h"
#include "platform/line_sink.h"
#include "unit_values/value_bounds.h"

namespace halvex::adaptor_v22 {

using unit_values::clamped;
using unit_values::clampedTemperature;
using unit_values::kBloodPressureBounds;
using unit_values::kHeartRateBounds;
using unit_values::kRespirationRateBounds;

// One query operation: it waits for its turn, so two queries never share the reply
// slot (see halvex_adaptor.h).
class HalvexAdaptor::OperationScope {
public:
    // The operation name is accepted but not kept; only the turn matters.
    OperationScope(HalvexAdaptor& adaptor, const char* /*operation*/) : turn_(adaptor.path_) {}
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

private:
    // Taken when the scope is built and held until it is destroyed, so a second query blocks in
    // its constructor until the first query's scope ends.
    CommandPath::QueryTurn turn_;
};

// A batch-side call while another thread's batch is open would mix two builders'
// commands in one datagram: the caller broke the rule, and is told so.
void HalvexAdaptor::noteBatchCall(const char* operation) {
    if (!path_.batchOpenOnAnotherThread())
        return;
    // This counter is what overlappingCalls() reads; the call itself still goes ahead after the
    // report.
    overlaps_.fetch_add(1);
    platform::printErr(std::string("HX>ERROR>Halvex v2.2 adaptor: ") + operation +
                       " called while another thread's batch was open");
}

namespace {

// Runs inside the member initialiser list, so a null store throws before finder_ is built and
// before any discovery can try to remember an address.
std::shared_ptr<LastAddressStore> required(std::shared_ptr<LastAddressStore> store) {
    if (!store)
        throw std::invalid_argument("HalvexAdaptor needs a last-connected-address store");
    return store;
}

}  // namespace

// Members are built in declaration order (status_, overlaps_, path_, finder_, wifi_, lister_), not
// in the order written here. That makes path_ exist before finder_ and wifi_ take their references
// to it, and makes finder_ copy localAddresses before lister_ moves it away.
HalvexAdaptor::HalvexAdaptor(std::shared_ptr<LastAddressStore> lastAddress, AdaptorOptions options)
    : status_(options.status),
      path_(options.transport),
      finder_(path_, required(std::move(lastAddress)), options.localAddresses, options.discovery),
      wifi_(path_, options.wifi),
      lister_(options.transport, std::move(options.localAddresses), options.discovery) {
    if (status_) {
        // Captures the board pointer rather than this. Every send counts as unitSent; a batch send
        // also reports its datagram size in bytes.
        path_.setSendObserver([status = status_](std::size_t bytes, bool batch) {
            status->unitSent();
            if (batch)
                status->datagram(bytes);
        });
    }
}

void HalvexAdaptor::noteValue(const char* name, double value, bool refreshed) {
    // Values are reported only while the unit is enabled, because CommandPath drops commands
    // otherwise and the board should show what the unit actually got.
    if (status_ && path_.enabled())
        status_->value(name, value, refreshed);
}

HalvexAdaptor::~HalvexAdaptor() = default;  // path_ releases the transport, then the I/O service

bool HalvexAdaptor::initialize(const std::string& serialId, const std::string& ipAddress,
                               const std::string& rangeStart, const std::string& rangeEnd, bool retryForever) {
    OperationScope scope(*this, "initialize");
    if (status_)
        status_->unitConnecting(!ipAddress.empty() ? ipAddress
                                : !rangeStart.empty() ? rangeStart + "-" + rangeEnd
                                                      : std::string("broadcast"));
    const bool found = finder_.initialize(serialId, ipAddress, rangeStart, rangeEnd, retryForever);
    // Connected and enabled are reported only on success; after a failed search the board still
    // shows connecting.
    if (found && status_) {
        status_->unitConnected(finder_.unitAddress(), finder_.serialId());
        status_->unitEnabled(path_.enabled());
    }
    return found;
}

void HalvexAdaptor::setVerbose() { path_.setVerbose(); }

// Takes no OperationScope, since it must reach a query that already holds the turn; each part only
// sets its own flag.
void HalvexAdaptor::interrupt() {
    finder_.interrupt();
    wifi_.interrupt();
    lister_.interrupt();
}

bool HalvexAdaptor::checkAssociation() {
    OperationScope scope(*this, "checkAssociation");
    const bool associated = finder_.checkAssociation();
    // The supervision takes silence for association; the status board shows it as a
    // unit that does not answer (an associated unit answers the check).
    if (status_) {
        // A true result without an answer (silence) still shows as lost, so the board only says
        // answering when the unit really replied.
        if (associated && finder_.lastCheckAnswered())
            status_->unitAnswering();
        else
            status_->unitLost();
    }
    return associated;
}

void HalvexAdaptor::associate() {
    OperationScope scope(*this, "associate");
    finder_.associate();
    if (status_)
        status_->unitEnabled(path_.enabled());
}

void HalvexAdaptor::disable() {
    OperationScope scope(*this, "disable");
    finder_.disable();
    if (status_)
        status_->unitEnabled(path_.enabled());
}

void HalvexAdaptor::beginBatch() {
    noteBatchCall("beginBatch");
    path_.beginBatch();
}

void HalvexAdaptor::flushBatch() {
    noteBatchCall("flushBatch");
    path_.flushBatch();
}

void HalvexAdaptor::sendHeartRate(int value) {
    noteBatchCall("sendHeartRate");
    // Clamped once, so the unit and the board get the same number: a value above the heart-rate
    // bounds is sent as the upper bound.
    const int shown = clamped(value, kHeartRateBounds);
    path_.sendCommand("HR", integerPayload(shown));
    noteValue("hr", shown);
}

void HalvexAdaptor::sendRespirationRate(int value) {
    noteBatchCall("sendRespirationRate");
    const int shown = clamped(value, kRespirationRateBounds);
    path_.sendCommand("RR", integerPayload(shown));
    noteValue("rr", shown);
}

void HalvexAdaptor::sendBloodPressure(int systolic, int diastolic, int mean) {
    noteBatchCall("sendBloodPressure");
    const int sbp = clamped(systolic, kBloodPressureBounds);
    const int dbp = clamped(diastolic, kBloodPressureBounds);
    const int mbp = clamped(mean, kBloodPressureBounds);
    // Sent as three separate commands in systolic, diastolic, mean order; inside an open batch
    // they share one datagram.
    path_.sendCommand("SBP", integerPayload(sbp));
    path_.sendCommand("DBP", integerPayload(dbp));
    path_.sendCommand("MBP", integerPayload(mbp));
    noteValue("sbp", sbp);
    noteValue("dbp", dbp);
    noteValue("mbp", mbp);
}

void HalvexAdaptor::clearBloodPressure() {
    noteBatchCall("clearBloodPressure");
    // The unit clears in this order, unlike the order values are sent in.
    path_.sendCommand("SBP", integerPayload(0));
    path_.sendCommand("MBP", integerPayload(0));
    path_.sendCommand("DBP", integerPayload(0));
    noteValue("sbp", 0);
    noteValue("mbp", 0);
    noteValue("dbp", 0);
}

void HalvexAdaptor::sendSpO2(int value) {
    noteBatchCall("sendSpO2");
    const int shown = clamped(value, kSpO2Bounds);
    path_.sendCommand("SPO2", integerPayload(shown));
    noteValue("spo2", shown);
}

void HalvexAdaptor::sendSpO2Probe(bool attached) {
    noteBatchCall("sendSpO2Probe");
    path_.sendCommand("SPO2_PROBE", integerPayload(attached ? 1 : 0));
    noteValue("probe", attached ? 1 : 0);
}

void HalvexAdaptor::sendSpO2Scale(int value) {
    noteBatchCall("sendSpO2Scale");
    const int shown = clamped(value, kSpO2ScaleBounds);
    path_.sendCommand("SPO2_SCALE", integerPayload(shown));
    noteValue("spo2_scale", shown, false);
}

void HalvexAdaptor::sendTemperature1(float value) {
    noteBatchCall("sendTemperature1");
    path_.sendCommand("T1", temperaturePayload(clampedTemperature(value)));
    // clampedTemperature is recomputed here, so the board gets the same clamped value the payload
    // carried.
    noteValue("t1", clampedTemperature(value));
}

void HalvexAdaptor::sendTemperature2(float value) {
    noteBatchCall("sendTemperature2");
    path_.sendCommand("T2", temperaturePayload(clampedTemperature(value)));
    noteValue("t2", clampedTemperature(value));
}

void HalvexAdaptor::clearTemperature1() {
    noteBatchCall("clearTemperature1");
    // A clear sends a plain real zero through realPayload, not through the temperature format the
    // send path uses.
    path_.sendCommand("T1", realPayload(0.0f));
    noteValue("t1", 0);
}

void HalvexAdaptor::clearTemperature2() {
    noteBatchCall("clearTemperature2");
    path_.sendCommand("T2", realPayload(0.0f));
    noteValue("t2", 0);
}

void HalvexAdaptor::clearCo2() {
    noteBatchCall("clearCo2");
    path_.sendCommand("CO2", integerPayload(0));
    noteValue("co2", 0);
}

void HalvexAdaptor::sendWave(Wave wave, std::vector<float>& samples) {
    // An empty list from the resampling means nothing goes out and the board is not told either.
    const std::string list = resampleWave(wave, samples);
    if (list.empty())
        return;
    // The board gets the samples as the unit gets them, after the resampling.
    if (status_ && path_.enabled()) {
        // Indexed by Wave's underlying value, so this array's order must match the Wave
        // enumerators, and every enumerator needs a name here.
        static const char* const names[] = {"pleth", "abp", "pap", "cvp", "co2"};  // by Wave
        status_->waveSent(names[static_cast<int>(wave)], list);
    }
    // The board hears the wave before the command leaves; it is reported whether the command is
    // batched or sent at once.
    path_.sendCommand(waveWord(wave), list);
}

void HalvexAdaptor::sendAbpWave(std::vector<float>& samples) {
    // The overlap check sits in each public wrapper rather than in sendWave, so a report names the
    // call the caller made.
    noteBatchCall("sendAbpWave");
    sendWave(Wave::Abp, samples);
}

void HalvexAdaptor::sendCvpWave(std::vector<float>& samples) {
    noteBatchCall("sendCvpWave");
    sendWave(Wave::Cvp, samples);
}

void HalvexAdaptor::sendPapWave(std::vector<float>& samples) {
    noteBatchCall("sendPapWave");
    sendWave(Wave::Pap, samples);
}

void HalvexAdaptor::sendPlethWave(std::vector<float>& samples) {
    noteBatchCall("sendPlethWave");
    sendWave(Wave::Pleth, samples);
}

void HalvexAdaptor::sendCo2Wave(std::vector<float>& samples) {
    noteBatchCall("sendCo2Wave");
    sendWave(Wave::Co2, samples);
}

void HalvexAdaptor::enterConfigMode() {
    OperationScope scope(*this, "enterConfigMode");
    wifi_.enterConfigMode();
}

bool HalvexAdaptor::resetWifiToFactory() {
    OperationScope scope(*this, "resetWifiToFactory");
    return wifi_.resetWifiToFactory();
}

HalvexAdaptor::WifiOutcome HalvexAdaptor::configureWifi(const std::string& ssid, const std::string& password) {
    OperationScope scope(*this, "configureWifi");
    return wifi_.configureWifi(ssid, password);
}

std::size_t HalvexAdaptor::listUnits(const controller::UnitSearch& search, const controller::UnitFound& found) {
    OperationScope scope(*this, "listUnits");
    // Checked under the turn, so no query can create a transport between this test and the
    // listing's own links.
    if (path_.hasTransport())
        throw std::logic_error("the unit listing needs an adaptor without a link to a unit");
    return lister_.list(search, found);
}

}  // namespace halvex::adaptor_v22
