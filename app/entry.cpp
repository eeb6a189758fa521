#include "app/entry.h"

#include <boost/program_options.hpp>

#include <exception>
#include <sstream>

#include "controller/simulator_sample.h"
#include "platform/console.h"
#include "platform/instance_guard.h"
#include "platform/line_sink.h"
#include "platform/log_file.h"
#include "platform/stop_requests.h"
#include "webview/status_server.h"
#include "webview/web_server.h"

namespace halvex::app {

namespace po = boost::program_options;
using controller::SimulatorSample;
using halvex::platform::printErr;
using halvex::platform::printOut;

namespace {

struct CommandLine {
    bool debug = false;
    std::string configPath;
    std::vector<std::string> wifi;
    std::string checkPath;
    std::string listArgument;
    std::string logPath;
    // --status: where the status page is served.
    bool status = false;
    std::string statusText;
    std::string statusAddress;
    unsigned short statusPort = 0;
};

std::string usageText(const po::options_description& options) {
    std::ostringstream text;
    text << options;
    return text.str();
}

// Normal mode: the outer loop that rebuilds the controller whenever it gives up on
// the unit, until the operator stops the bridge (Ctrl-C, SIGTERM): then the
// controller's teardown releases the unit and disconnects from the simulator, and
// the status is 0.
int runBridge(const CommandLine& commandLine, const std::string& usage, const Program& program) {
    if (commandLine.configPath.empty()) {
        printErr("HX>Missing configuration file path in parameters");
        printOut("\n" + usage);
        return 1;
    }
    // The relay first: the stop requests, declared after it, are destroyed before it
    // and join their listener then, so a request in the listener's last look never
    // reaches a relay that is gone.
    halvex::platform::StopRelay stop;
    // Before any thread starts (see stop_requests.h); outlives every controller.
    halvex::platform::StopRequests stopRequests;
    stopRequests.onRequest([&stop](const std::string&) { stop.request(); });

    // The status page: one board for the whole run, so its counters survive the
    // controllers the loop rebuilds, and its server up before the first controller.
    // Declared in this order, the server stops before the board goes.
    std::unique_ptr<controller::StatusBoard> board;
    std::unique_ptr<webview::StatusServer> server;
    if (commandLine.status) {
        board = std::make_unique<controller::StatusBoard>(program.name, program.statusEdition);
        try {
            server = std::make_unique<webview::StatusServer>(
                commandLine.statusAddress, commandLine.statusPort, [status = board.get()] { return status->json(); },
                program.name);
            server->start();
        } catch (const std::exception& error) {
            printErr("HX>ERROR>Unable to serve the status page on " + commandLine.statusAddress + ":" +
                     std::to_string(commandLine.statusPort) + ": " + error.what());
            return 1;
        }
        board->setWaveListener([page = server.get()](const std::string& wave, const std::vector<double>& samples) {
            page->waveSamples(wave, samples);
        });
        printOut("HX>Status page on " + server->url());
    }

    Configuration configuration(commandLine.configPath, program.configurationKeys);
    while (!stop.requested()) {
        SimulatorSample::Options controllerOptions;
        controllerOptions.status = board.get();
        SimulatorSample controller(&configuration, program.makeEdition(configuration, board.get()),
                                   std::move(controllerOptions));
        // After the controller: detached before it goes.
        const halvex::platform::StopRelay::Attachment attached(stop, [&controller] { controller.stop(); });
        if (!controller.init(commandLine.debug)) {
            if (controller.stopping())
                break;
            printErr("HX>ERROR>Unable to initialize the Halvex interface module. Leaving now!");
            return 1;
        }
        if (controller.stopping())
            break;
        printOut("HX>Running...");
        if (!controller.run())
            break;  // stopped
        printOut("HX>Disconnected!!");
    }
    // Every controller is gone: its threads joined, the unit released.
    if (server)
        server->stop();
    printOut("HX>Stopped (" + stopRequests.reason() +
             "): the Halvex unit is released and the simulator disconnected.");
    return 0;
}

}  // namespace

int runEntryPoint(int argc, char** argv, const Program& program) {
    CommandLine commandLine;
    po::options_description options("PatientSimulatorHalvex Usage");
    options.add_options()
        ("help,h", "Print usage message")
        ("debug,d", "Print debug info")
        ("nogui,n", "Hide the console, Windows only")
        ("configfile,f", po::value<std::string>(&commandLine.configPath), "Pathname to the configuration XML file")
        ("wifi,w", po::value<std::vector<std::string>>(&commandLine.wifi)->multitoken(),
         "Configure WIFI settings (arg: HX_IP WIFI_SSID WIFI_PWD)")
        ("check-config", po::value<std::string>(&commandLine.checkPath),
         "Check a configuration XML file and exit (arg: FILE)")
        ("log", po::value<std::string>(&commandLine.logPath),
         "Also write every line to a log file (arg: FILE)")
        ("status", po::value<std::string>(&commandLine.statusText),
         "Serve a status page and /status.json on a loopback address (arg: [ADDRESS:]PORT; port 0 picks one)")
        ("list-units", po::value<std::string>(&commandLine.listArgument)->implicit_value(""),
         "List the units that answer and exit (arg: ADDRESS, or for v2.2 also START-END or broadcast; none: "
         "where the configuration file says)");
    const std::string usage = usageText(options);

    // A command line that cannot be parsed ends with status 1: a script that started
    // the bridge must not take a typo for success.
    po::variables_map values;
    try {
        // No positional arguments are declared, so a stray argument is an error
        // rather than silently ignored.
        const po::positional_options_description noPositionals;
        po::store(po::command_line_parser(argc, argv).options(options).positional(noPositionals).run(), values);
    } catch (const std::exception& error) {
        printErr(std::string("HX>ERROR>") + error.what());
        printOut("HX>ERROR>" + usage);
        return 1;
    }
    if (values.count("help")) {
        printOut("\n" + usage);
        return 0;
    }
    try {
        po::notify(values);
    } catch (const std::exception& error) {
        printErr(std::string("HX>ERROR>") + error.what());
        printOut("HX>ERROR>" + usage);
        return 1;
    }

    // First, so the log holds every line that follows; it lasts until the process
    // ends, after every thread of the bridge has been joined.
    std::unique_ptr<halvex::platform::LogFile> log;
    if (values.count("log")) {
        try {
            log = std::make_unique<halvex::platform::LogFile>(commandLine.logPath);
        } catch (const std::exception& error) {
            printErr(std::string("HX>ERROR>") + error.what());
            return 1;
        }
    }

    if (values.count("status")) {
        std::string error;
        if (!webview::parseHttpAddress(commandLine.statusText, commandLine.statusAddress, commandLine.statusPort,
                                       error)) {
            printErr("HX>ERROR>--status: " + error);
            return 1;
        }
        commandLine.status = true;
    }

    if (values.count("debug")) {
        printOut("HX>Debug mode enabled");
        commandLine.debug = true;
    }
    if (values.count("nogui")) {
        halvex::platform::hideConsoleWindow();
    }

    const bool listing = values.count("list-units") > 0;
    if (listing && (!commandLine.wifi.empty() || values.count("check-config"))) {
        printErr("HX>ERROR>--list-units cannot be given together with --wifi or --check-config");
        return 1;
    }

    // Before the guard: a check beside a running bridge is what an operator does.
    if (values.count("check-config")) {
        if (!commandLine.wifi.empty()) {
            printErr("HX>ERROR>--check-config and --wifi cannot be given together");
            return 1;
        }
        try {
            return runConfigurationCheck(commandLine.checkPath, program);
        } catch (const std::exception& error) {
            printErr(std::string("HX>ERROR>") + error.what());
            return 1;
        }
    }

    try {
        // Held until the process ends; the operating system releases it then.
        static halvex::platform::InstanceGuard guard(kInstanceGuardName);
        if (!guard.tryAcquire()) {
            printErr("HX>ERROR>PatientSimulatorHalvex is already running somewhere. Leaving now.");
            // The listing talks to the units as the bridge does: a v2.2 unit answers to
            // the unit port, where only one of two programs gets each reply, and a JSON
            // unit takes one connection at a time, so the bridge's would be dropped.
            if (listing)
                printErr("HX>ERROR>The units cannot be listed beside a running bridge: it would take the "
                         "bridge's unit replies or connection. Stop the bridge first.");
            return 1;
        }
        if (listing) {
            return runUnitListing(commandLine.listArgument, commandLine.configPath, usage, program);
        }
        if (!commandLine.wifi.empty()) {
            return runWifiSetup(commandLine.wifi, usage, program);
        }
        return runBridge(commandLine, usage, program);
    } catch (const std::exception& error) {
        printErr(std::string("HX>ERROR>") + error.what());
        return 1;
    } catch (...) {
        printErr("HX>ERROR>Unknown error. Leaving now.");
        return 1;
    }
}

}  // namespace halvex::app
