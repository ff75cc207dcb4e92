/*
 * Reports whether looking up a model's I2C bus succeeds; the bus found is discarded.
 */
#include "qx_sdk/components/models/models.h"

#include "qx_sdk/components/connector/i2c_adapter/i2c_driver.h"

namespace qx_sdk::components::models {

bool CheckConnectionI2C(std::string_view model) {
  auto [bus, err] = connector::i2c_adapter::getBus(model);
  return !err;
}

}  // namespace qx_sdk::components::models
