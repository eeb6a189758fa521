// halvex-relay-v22: the bridge with the v2.2 edition and its UDP unit adaptor.
#include <memory>

#include "adaptor_v22/halvex_adaptor.h"
#include "app/entry.h"
#include "controller/edition_v22.h"
#include "controller/last_address_store.h"

using halvex::adaptor_v22::HalvexAdaptor;
using halvex::app::Program;
using halvex::configuration::Configuration;
using halvex::controller::V22Edition;
using halvex::controller::WifiSettings;

int main(int argc, char** argv) {
    // One record of the last unit reached for the whole process, in the current folder.
    auto lastAddress = std::make_shared<halvex::controller::LastAddressStore>(".");
    Program program{
        V22Edition::kConfigurationKeys,
        [lastAddress](Configuration& configuration, halvex::controller::StatusBoard* status) {
            halvex::adaptor_v22::AdaptorOptions options;
            options.status = status;
            return std::make_unique<V22Edition>(configuration,
                                                std::make_unique<HalvexAdaptor>(lastAddress, std::move(options)));
        },
        // The adaptor's destructor releases the unit, before the entry point reports.
        [lastAddress](const WifiSettings& settings, halvex::platform::StopRelay& stop) {
            HalvexAdaptor unit(lastAddress);
            return V22Edition::setUpWifi(unit, settings, stop);
        },
        V22Edition::checkConfiguration, true,
        // The unit listing, below.
        {},
        "halvex-relay-v22", halvex::controller::StatusBoard::Edition::V22};
    // The listing's own adaptor; its destructor closes its links before the entry
    // point reports.
    program.listUnits = [lastAddress](const std::string& argument, const Configuration* configuration,
                                      halvex::platform::StopRelay& stop) {
        HalvexAdaptor unit(lastAddress);
        return V22Edition::listUnits(unit, argument, configuration, stop);
    };
    return halvex::app::runEntryPoint(argc, argv, program);
}
