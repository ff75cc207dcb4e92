/*
 * Gives the shared adapter-model level the name "ch341" and its own error codes for opening and
 * linking, while connections and bus choice stay with the wrapped I2CAdapter.
 */
#include "qx_sdk/components/connector/i2c_adapter/ch341/ch341.h"

#include "qx_sdk/components/models/models.h"

namespace qx_sdk::components::connector::i2c_adapter::ch341 {

namespace {
// Pairs of code and text, matched by position: address taken, creation failed, link to an address
// already open.
const I2CAdapter::LevelTexts kTexts{
    ErrCodeAddressAlreadyTaken,     "Address %d already taken",
    ErrCodeConnectionCreationError, "Connection creation error: %s",
    ErrCOdeConnectionToDeviceAddressAlreadyExists, "A connection to the device at address %d already exists",
};
}  // namespace

CH341::CH341(std::shared_ptr<I2CAdapter> adapter) : I2CAdapterModel(std::move(adapter), kModelName, kTexts) {}

std::pair<bool, platform::Error> CH341::CheckConnection() { return {models::CheckConnectionI2C(kModelName), {}}; }

std::shared_ptr<CH341> NewCH341(base::Descriptor d, DriverFactory driver) {
  return std::make_shared<CH341>(NewI2CAdapter(d, std::move(driver)));
}

}  // namespace qx_sdk::components::connector::i2c_adapter::ch341
