// halvex-relay-json: the bridge with the JSON edition and its TCP unit adaptor.
#include <memory>

#include "adaptor_json/halvex_adaptor.h"
#include "app/entry.h"
#include "controller/edition_json.h"
#include "controller/last_address_store.h"

using halvex::adaptor_json::HalvexAdaptor;
using halvex::app::Program;
using halvex::configuration::Configuration;
using halvex::controller::JsonEdition;
using halvex::controller::WifiSettings;

int main(int argc, char** argv) {
    // One record of the last unit reached for the whole process, in the current folder.
    auto lastAddress = std::make_shared<halvex::controller::LastAddressStore>(".");
    Program program{
        JsonEdition::kConfigurationKeys,
        [lastAddress](Configuration& configuration, halvex::controller::StatusBoard* status) {
            auto unit = std::make_unique<HalvexAdaptor>(lastAddress, halvex::adaptor_json::LinkLimits{}, status);
            return std::make_unique<JsonEdition>(configuration, std::move(unit));
        },
        // The adaptor's destructor releases the unit, before the entry point reports.
        [lastAddress](const WifiSettings& settings, halvex::platform::StopRelay& stop) {
            HalvexAdaptor unit(lastAddress);
            return JsonEdition::setUpWifi(unit, settings, stop);
        },
        JsonEdition::checkConfiguration, false,
        // The unit listing, below.
        {},
        "halvex-relay-json", halvex::controller::StatusBoard::Edition::Json};
    // The listing's own adaptor; its destructor closes its links before the entry
    // point reports.
    program.listUnits = [lastAddress](const std::string& argument, const Configuration* configuration,
                                      halvex::platform::StopRelay& stop) {
        HalvexAdaptor unit(lastAddress);
        return JsonEdition::listUnits(unit, argument, configuration, stop);
    };
    return halvex::app::runEntryPoint(argc, argv, program);
}
