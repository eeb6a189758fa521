// The WiFi set-up mode: hands a network name and password to the unit at the address
// given on the command line and ends. What is sent, and how, is the edition's
// (setUpWifi in edition_json.h and edition_v22.h); the program's main supplies it.
#include "app/entry.h"
#include "platform/line_sink.h"
#include "platform/stop_requests.h"

namespace halvex::app {

using halvex::platform::printErr;
using halvex::platform::printOut;

int runWifiSetup(const std::vector<std::string>& wifi, const std::string& usage, const Program& program) {
    if (wifi.size() != 3) {
        printErr("HX>Incorrect parameters for wifi configuration mode");
        printOut("\n" + usage);
        return 1;
    }
    // This mode waits on the unit for up to a few minutes: a stop must release the unit
    // (the edition interrupts its adaptor through the relay) rather than end the
    // process by the signal. The relay first, as in normal mode: the stop requests go
    // first and join their listener, so no request reaches a relay that is gone.
    halvex::platform::StopRelay stop;
    // Before any thread starts (see stop_requests.h).
    halvex::platform::StopRequests stopRequests;
    stopRequests.onRequest([&stop](const std::string&) { stop.request(); });

    const controller::WifiSettings settings{wifi[0], wifi[1], wifi[2]};
    printOut("HX>>Configuration of the HX unit @ IP <" + settings.unitAddress + "> for SSID <" + settings.ssid +
             "> and password <" + settings.password + ">");
    const int status = program.setUpWifi(settings, stop);
    // The adaptor is gone by now: the unit released. A stop that came after the set-up
    // had finished changes nothing.
    if (status != 0 && stop.requested()) {
        printOut("HX>Stopped (" + stopRequests.reason() +
                 "): the WiFi set-up was not completed; the Halvex unit is released.");
        return 1;
    }
    return status;
}

}  // namespace halvex::app
