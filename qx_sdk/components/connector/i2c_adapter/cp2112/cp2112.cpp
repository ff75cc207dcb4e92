/*
 * Gives the shared adapter-model level the name "cp2112" and its own error codes for opening and
 * linking, while connections and bus choice stay with the wrapped I2CAdapter.
 */
#include "qx_sdk/components/connector/i2c_adapter/cp2112/cp2112.h"

#include "qx_sdk/components/models/models.h"

namespace qx_sdk::components::connector::i2c_adapter::cp2112 {

namespace {
const I2CAdapter::LevelTexts kTexts{
    ErrCodeAddressAlreadyTaken,     "Address %d already taken",
    ErrCodeConnectionCreationError, "Connection creation error: %s",
    ErrCodeConnectionToDeviceAddressAlreadyExists, "A connection to the device at address %d already exists",
};
}  // namespace

CP2112::CP2112(std::shared_ptr<I2CAdapter> adapter) : I2CAdapterModel(std::move(adapter), kModelName, kTexts) {}

std::pair<bool, platform::Error> CP2112::CheckConnection() { return {models::CheckConnectionI2C(kModelName), {}}; }

// An empty `driver` is passed on as it is; the I2CAdapter constructor then puts the system driver
// in its place.
std::shared_ptr<CP2112> NewCP2112(base::Descriptor d, DriverFactory driver) {
  return std::make_shared<CP2112>(NewI2CAdapter(d, std::move(driver)));
}

}  // namespace qx_sdk::components::connector::i2c_adapter::cp2112
