// The controller's lifecycle: construction, init(), stop() and the teardown, and the
// simulator clients' callbacks.

#include "controller/simulator_sample.h"

#include "platform/line_sink.h"

namespace halvex::controller {

using com_krel::ParameterRequest;
using com_krel::ParameterValue;
using halvex::platform::printErr;
using halvex::platform::printOut;

namespace {

// Only moves into or out of Ready print. Connecting to Connected prints nothing, Connected to
// Ready prints "Connected", Ready to any other state prints "Disconnected", and an unchanged state
// prints nothing.
void printStateLine(int oldState, int newState, const char* protocol) {
    if (oldState == newState || (oldState != com_krel::Ready && newState != com_krel::Ready))
        return;
    printOut(std::string(newState == com_krel::Ready ? "Zephra> Connected (" : "Zephra> Disconnected (") + protocol +
             ")");
}

}  // namespace

void SimulatorSample::SimClientCallback::connectionStateChanged(int oldState, int newState) {
    printStateLine(oldState, newState, "SIM Protocol");
    owner_->noteLinkState(StatusBoard::SimulatorLink::Sim, newState);
}

void SimulatorSample::SimClientCallback::parametersUpdated(const std::vector<ParameterValue>& values) {
    // The board hears of the batch before it is applied, even when the controller is closing and
    // parametersUpdated then ignores it.
    if (StatusBoard* status = owner_->options.status)
        status->simulatorUpdate(StatusBoard::SimulatorLink::Sim);
    owner_->parametersUpdated(values);
}

void SimulatorSample::AppClientCallback::connectionStateChanged(int oldState, int newState) {
    printStateLine(oldState, newState, "APP Protocol");
    owner_->noteLinkState(StatusBoard::SimulatorLink::App, newState);
}

void SimulatorSample::AppClientCallback::parametersUpdated(const std::vector<ParameterValue>& values) {
    if (StatusBoard* status = owner_->options.status)
        status->simulatorUpdate(StatusBoard::SimulatorLink::App);
    owner_->parametersUpdated(values);
}

// The SCE notifications change nothing the bridge does; the status board shows them.
// Status 0 is success.
void SimulatorSample::AppClientCallback::sceStatusReport(int sceId, int, int, int status) {
    if (StatusBoard* board = owner_->options.status) {
        if (status == 0)
            board->scenario(sceId);
        else
            board->scenarioEnded(sceId);  // an end notice, or an announcement refused
    }
}

void SimulatorSample::AppClientCallback::sceAdopted(int sceId, int, int) {
    if (StatusBoard* board = owner_->options.status) {
        board->scenario(sceId);
        // An adopted scenario shows as announced until sceRunStateChanged reports a successful
        // change.
        board->scenarioRunState(sceId, static_cast<int>(com_krel::AppRunState::Announced));
    }
}

void SimulatorSample::AppClientCallback::sceCleared(int, int, int, int) {
    if (StatusBoard* board = owner_->options.status)
        board->scenario(0);
}

void SimulatorSample::AppClientCallback::sceRunStateChanged(int sceId, int runState, int status) {
    // A run-state change reported with a nonzero status leaves the board as it was.
    if (StatusBoard* board = owner_->options.status; board && status == 0)
        board->scenarioRunState(sceId, runState);
}

void SimulatorSample::AppClientCallback::noActiveSce() {
    if (StatusBoard* board = owner_->options.status)
        board->scenario(0);
}

// Ready is up; the handshake's states are on the way there; anything else is a link
// that went away (and, with AutoReconnect, waits to come back).
void SimulatorSample::noteLinkState(StatusBoard::SimulatorLink link, int state) {
    if (!options.status)
        return;
    // Any state other than the three named here, including one not known to this code, shows as
    // Lost.
    StatusBoard::LinkState shown = StatusBoard::LinkState::Lost;
    if (state == com_krel::Ready)
        shown = StatusBoard::LinkState::Connected;
    else if (state == com_krel::Connecting || state == com_krel::Connected)
        shown = StatusBoard::LinkState::Connecting;
    options.status->simulatorLinkState(link, shown);
}

SimulatorSample::SimulatorSample(Configuration* config, std::unique_ptr<Edition> unitEdition)
    : SimulatorSample(config, std::move(unitEdition), Options{}) {}

SimulatorSample::SimulatorSample(Configuration* config, std::unique_ptr<Edition> unitEdition, Options opts)
    : options(std::move(opts)), configuration(config), edition(std::move(unitEdition)), adaptor(edition->unit()) {}

SimulatorSample::~SimulatorSample() {
    {
        std::lock_guard<std::mutex> guard(lock);
        // Set under `lock`, so a batch already inside parametersUpdated finishes first and any
        // later one returns at once.
        closing = true;
    }
    // The clients are stopped with `lock` released, since their receiving threads take it in
    // parametersUpdated.
    appClient.stopFlowControl();
    simClient.disconnect();
    appClient.disconnect();
    // No batch can start a calibration any more; end the running one before the
    // fields it uses go away.
    stopCalibrationThread();
    std::lock_guard<std::mutex> guard(lock);
    // `lock` is taken again after the join, so the release cannot overlap a batch's edition calls.
    edition->unitStep(UnitStep::Release);
    if (options.status)
        options.status->unitReleased();
}

const std::vector<ParameterRequest>& SimulatorSample::simInputs() {
    // A function-local static: it is built once, on the first call, with thread-safe
    // initialization, and returned by reference for the program's life.
    static const std::vector<ParameterRequest> inputs = {
        {"HW_PATSPEED", com_krel::TypeInteger, 0},
        {"HW_PATMON_ENABLED", com_krel::TypeInteger, 0},
        {"HW_PATMON_CALIB_ACTION", com_krel::TypeInteger, 0},
        {"HW_PATMON_CALIB_ARG1", com_krel::TypeInteger, 0},
    };
    return inputs;
}

bool SimulatorSample::init(bool debugFlag) {
    std::lock_guard<std::mutex> guard(lock);
    debug = debugFlag;
    edition->setDebug(debug);
    // Each failure below returns false with `lock` released by the guard. Steps already done, such
    // as a registered callback or an opened connection, stay as they are for the destructor.
    if (!configuration->load()) {
        printErr("HX>ERROR>Unable to read the configuration!");
        return false;
    }
    if (debug)
        adaptor.setVerbose();
    // Returns only once the unit has been reached, or the bridge is stopping.
    if (stopping() || !edition->initializeUnit()) {
        if (!stopping())
            printErr("HX>ERROR>Unable to initialize the connection with the Halvex unit!");
        return false;
    }
    // The callbacks are owned here and registered before connect, so the first state change and
    // batch already have somewhere to go.
    simCallback = std::make_unique<SimClientCallback>(this);
    if (!simClient.registerCallback(simCallback.get())) {
        printErr("HX>ERROR>Unable to register Sim client interface for callbacks.");
        return false;
    }
    appCallback = std::make_unique<AppClientCallback>(this);
    if (!appClient.registerCallback(appCallback.get())) {
        printErr("HX>ERROR>Unable to register App client interface for callbacks.");
        return false;
    }
    const SimulatorLinks links = edition->simulatorLinks();
    // An address given in Options overrides the edition's. The ports always come from Options,
    // whose defaults are kSimPort and kAppPort.
    if (simClient.connect(options.simAddress.empty() ? links.simAddress : options.simAddress, options.simPort) != 0) {
        printErr("HX>ERROR>Failed to open connection to server (SIM protocol).");
        return false;
    }
    if (appClient.connect(options.appAddress.empty() ? links.appAddress : options.appAddress, options.appPort) != 0) {
        printErr("HX>ERROR>Failed to open connection to server (APP protocol).");
        return false;
    }
    // Flow control starts only once the APP connection has opened. The destructor stops it before
    // disconnecting.
    appClient.startFlowControl();
    // The clients send the subscriptions whenever their link becomes ready.
    if (simClient.subscribeInputs(simInputs()) != 0) {
        printErr("HX>ERROR>Zephra> Input subscription failed (SIM protocol)!");
        return false;
    }
    if (appClient.subscribeInputs(links.appInputs) != 0) {
        printErr("HX>ERROR>Zephra> Input subscription failed (APP protocol)!");
        return false;
    }
    return true;
}

void SimulatorSample::stop() {
    {
        std::lock_guard<std::mutex> guard(stopLock);
        // The flag is set under stopLock before notify_all, so a waiter that checks it under the
        // same lock cannot miss the signal.
        stopRequested = true;
    }
    stopSignal.notify_all();
    // Without `lock`: init holds it while it waits for the unit.
    edition->interrupt();
}

bool SimulatorSample::stopping() const {
    // Takes stopLock, which may nest under `lock`: init calls this with `lock` held.
    std::lock_guard<std::mutex> guard(stopLock);
    return stopRequested;
}

}  // namespace halvex::controller
