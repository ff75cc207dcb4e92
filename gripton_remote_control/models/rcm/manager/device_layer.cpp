#include "gripton_remote_control/models/rcm/manager/device_layer.h"

namespace gripton_remote_control::models::rcm {

// The device workers factory and the drivers are connected here as the
// device layer provides them; until then the manager runs without them.
std::shared_ptr<IDeviceWorkersFactory> DeviceWorkersFactory() { return nullptr; }

DriverMakers DeviceDrivers() { return {}; }

}  // namespace gripton_remote_control::models::rcm
