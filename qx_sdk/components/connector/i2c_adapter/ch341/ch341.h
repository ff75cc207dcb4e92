// The CH341 adapter model ("ch341"): an I2C adapter whose bus is the one the bus
// list of the i2c-dev class (as `i2cdetect -l` prints it) names with "ch341".
#pragma once

#include "qx_sdk/components/connector/i2c_adapter/adapter_model.h"

namespace qx_sdk::components::connector::i2c_adapter::ch341 {

inline constexpr ErrorCode ErrCodeAddressAlreadyTaken = 211101;
inline constexpr ErrorCode ErrCodeConnectionCreationError = 211102;
inline constexpr ErrorCode ErrCOdeConnectionToDeviceAddressAlreadyExists = 211103;

inline constexpr char kModelName[] = "ch341";

class CH341 final : public I2CAdapterModel {
 public:
  // Wraps an existing adapter: its connections, bus and bus mode stay.
  explicit CH341(std::shared_ptr<I2CAdapter> adapter);

  // (CheckConnectionI2C("ch341"), success).
  std::pair<bool, platform::Error> CheckConnection() override;
};

// A new CH341 over a new plain adapter with the descriptor `d`.
std::shared_ptr<CH341> NewCH341(base::Descriptor d, DriverFactory driver = {});

}  // namespace qx_sdk::components::connector::i2c_adapter::ch341
