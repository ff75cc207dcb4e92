// What the adapter models (CH341, CP2112) share: a level over one I2CAdapter
// that opens its connections with the model's name, so the bus is found in
// the bus list by that name, and reports its own codes for Open and
// LinkToController. Every other operation is the adapter's.
#pragma once

#include "qx_sdk/components/connector/i2c_adapter/i2c_adapter.h"

namespace qx_sdk::components::connector::i2c_adapter {

class I2CAdapterModel : public base::Level<I2CAdapter>,
                        public virtual IComponentI2C,
                        public core::link::protocol::I2C {
 public:
  I2CAdapterModel(std::shared_ptr<I2CAdapter> adapter, I2cModel model, const I2CAdapter::LevelTexts& texts)
      : Level(std::move(adapter)), model_(std::move(model)), texts_(texts) {}

  // The model's name, codes and texts.
  std::pair<std::shared_ptr<I2CConnection>, platform::Error> Open(uint8_t address) override {
    return upper_->OpenAs(address, model_, texts_);
  }
  std::pair<std::shared_ptr<core::link::controller::I2CController>, platform::Error> LinkToController(
      const std::shared_ptr<core::link::linkable::I2CLinkableDevice>&, uint8_t addr) override {
    return upper_->LinkAs(addr, model_, texts_);
  }
  // Releases every connection of the adapter.
  platform::Error Destructor() override { return upper_->CloseAll(); }

  // The adapter's own.
  std::pair<int64_t, platform::Error> BusQuantity(std::string_view driver) override {
    return upper_->BusQuantity(driver);
  }
  platform::Error Close(uint8_t address) override { return upper_->Close(address); }
  platform::Error CloseAll() override { return upper_->CloseAll(); }
  std::pair<std::shared_ptr<I2CConnection>, platform::Error> Connection(uint8_t address) override {
    return upper_->Connection(address);
  }
  i2c_adapter::Connections Connections() override { return upper_->Connections(); }
  std::tuple<std::vector<uint8_t>, int64_t, platform::Error> FindDevices(int64_t bus,
                                                                         std::string_view driver) override {
    return upper_->FindDevices(bus, driver);
  }
  int64_t GetConnectionsCount() override { return upper_->GetConnectionsCount(); }
  std::tuple<int64_t, int64_t, platform::Error> SetBus(int64_t bus) override { return upper_->SetBus(bus); }
  void SetConnection(uint8_t address, std::shared_ptr<I2CConnection> connection) override {
    upper_->SetConnection(address, std::move(connection));
  }
  void SetModel(I2cModel model) override { upper_->SetModel(std::move(model)); }
  std::pair<ConnectorState, platform::Error> State() override { return upper_->State(); }

 private:
  const I2cModel model_;
  const I2CAdapter::LevelTexts texts_;
};

}  // namespace qx_sdk::components::connector::i2c_adapter
