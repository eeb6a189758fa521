// The unit listing: which units the program's unit link reaches, and what they say of
// themselves. What is asked, and how, is the edition's (listUnits in edition_json.h and
// edition_v22.h); the program's main supplies it.
#include <memory>

#include "app/entry.h"
#include "platform/line_sink.h"
#include "platform/stop_requests.h"

namespace halvex::app {

using halvex::platform::printErr;
using halvex::platform::printOut;

int runUnitListing(const std::string& argument, const std::string& configPath, const std::string& usage,
                   const Program& program) {
    // Without an argument the units are looked for where the bridge would look.
    std::unique_ptr<Configuration> configuration;
    if (argument.empty()) {
        if (configPath.empty()) {
            printErr("HX>ERROR>--list-units without an address needs the configuration file (--configfile) "
                     "that says where to look");
            printOut("\n" + usage);
            return 1;
        }
        configuration = std::make_unique<Configuration>(configPath, program.configurationKeys);
        if (!configuration->load())
            return 1;  // load() printed why
    }
    // As in the WiFi set-up: the relay first, so the stop requests go first and join
    // their listener; a stop interrupts the edition's adaptor through the relay.
    halvex::platform::StopRelay stop;
    // Before any thread starts (see stop_requests.h).
    halvex::platform::StopRequests stopRequests;
    stopRequests.onRequest([&stop](const std::string&) { stop.request(); });

    const int status = program.listUnits(argument, configuration.get(), stop);
    // The adaptor is gone by now, its links closed. A stop that came after the listing
    // had finished changes nothing.
    if (status != 0 && stop.requested()) {
        printOut("HX>Stopped (" + stopRequests.reason() + "): the unit listing was not completed.");
        return 1;
    }
    return status;
}

}  // namespace halvex::app
