// The SDK's component model.
//
// Every hardware object the SDK drives is a component, stored in the registry
// (core/registry) under a descriptor. A component is built in up to three
// levels over one shared BasicComponent: a group (Connector and Sensor here;
// Executor, which owns a worker, with the executing devices), a device of that group (I2CAdapter, PWM, Servodrive, ...) and a
// model of that device (CH341, PCA9685, MG90S, ...). Each level holds the
// level above it (Level<Upper>), so all levels of one component share one
// descriptor and extension flag, and a level answers the operations of the
// levels above by delegation.
//
// How a component type is written (a device of the connector group, say):
//
//   class I2CAdapter : public base::Level<base::Connector>,   // holds the group
//                      public IComponentI2C,                   // its API view
//                      public link::protocol::I2C {            // carrier role
//    public:
//     using Level::Level;
//     platform::Error Destructor() override;  // only if it releases something
//   };
//
// An API view that includes the identity operations (Descriptor, IsExtended,
// Destructor) derives from them virtually, so one Level answers them all:
//
//   class IComponentI2C : public virtual base::IBasicComponent { ... };
//
//   // one step (builder): every level made fresh over a new base
//   auto basic = base::BasicComponent::New(d);
//   auto c = std::make_shared<I2CAdapter>(std::make_shared<base::Connector>(basic));
//   registry::Registry()->Set(d, c);
//   // stepwise (API Extend): wrap what the registry holds, same descriptor
//   auto group = std::dynamic_pointer_cast<base::Connector>(found);
//   group->AcceptExtend();
//   registry::Registry()->Update(d, std::make_shared<I2CAdapter>(group));
//
// Roles are plain interfaces: the API asks for a capability with
// std::dynamic_pointer_cast<IComponentI2C>(component) and for an exact kind
// with IsExactly<base::Connector>(component); the link dispatcher asks for the
// roles of core/link/linkable and core/link/protocol the same way. Always
// create components with std::make_shared: a carrier that is its own
// controller hands itself out through shared_from_this().
//
// Naming: inside a component class the method Descriptor() hides the type of
// the same name; write base::Descriptor there for the type.
//
// Lifetime: the registry holds components by shared ownership and hands out
// shared references, so a component stays alive while any caller uses it.
// Destructor() is the SDK-level release (close devices, stop workers); the
// registry calls it once when the component is removed or the SDK torn down,
// never under its own lock, possibly while another thread still uses the
// component; each component guards its own state. The C++ destructor runs
// when the last reference goes.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <typeinfo>

#include "platform/error.h"

namespace qx_sdk::components::base {

// The number of a component's row in the registry, issued from 0.
using Descriptor = int64_t;
// Where no component exists (on the main program's side) or none could be issued.
inline constexpr Descriptor kNoDescriptor = -1;

// What the registry stores.
class IComponent : public std::enable_shared_from_this<IComponent> {
 public:
  IComponent() = default;
  IComponent(const IComponent&) = delete;
  IComponent& operator=(const IComponent&) = delete;
  virtual ~IComponent() = default;

  // Releases what the component holds (open files, devices, running work).
  virtual platform::Error Destructor() = 0;
};

class BasicComponent;

// The identity every level of a component answers for its shared base.
class IBasicComponent : public virtual IComponent {
 public:
  virtual ::qx_sdk::components::base::Descriptor Descriptor() const = 0;
  virtual bool IsExtended() const = 0;
  // Marks the component as extended by one level (stepwise building).
  virtual void AcceptExtend() = 0;
  // The one BasicComponent all levels of this component share.
  virtual std::shared_ptr<BasicComponent> Basic() const = 0;
};

// The base of every component; can also be stored by itself (CreateBasic).
class BasicComponent final : public virtual IBasicComponent {
  struct Key {};

 public:
  static std::shared_ptr<BasicComponent> New(::qx_sdk::components::base::Descriptor d) {
    return std::make_shared<BasicComponent>(Key{}, d);
  }
  BasicComponent(Key, ::qx_sdk::components::base::Descriptor d) : descriptor_(d) {}

  ::qx_sdk::components::base::Descriptor Descriptor() const override { return descriptor_; }
  bool IsExtended() const override { return isExtended_.load(std::memory_order_acquire); }
  void AcceptExtend() override { isExtended_.store(true, std::memory_order_release); }
  std::shared_ptr<BasicComponent> Basic() const override {
    return std::dynamic_pointer_cast<BasicComponent>(std::const_pointer_cast<IComponent>(shared_from_this()));
  }
  // The base holds nothing.
  platform::Error Destructor() override { return {}; }

 private:
  const ::qx_sdk::components::base::Descriptor descriptor_;
  std::atomic<bool> isExtended_{false};
};

// One level over another: a group over the base, a device over its group, a
// model over its device.
template <class Upper>
  requires std::derived_from<Upper, IBasicComponent>
class Level : public virtual IBasicComponent {
 public:
  explicit Level(std::shared_ptr<Upper> upper) : upper_(std::move(upper)), basic_(upper_->Basic()) {}

  ::qx_sdk::components::base::Descriptor Descriptor() const override { return basic_->Descriptor(); }
  bool IsExtended() const override { return basic_->IsExtended(); }
  void AcceptExtend() override { basic_->AcceptExtend(); }
  std::shared_ptr<BasicComponent> Basic() const override { return basic_; }
  // A level that holds nothing of its own releases what the level above holds.
  platform::Error Destructor() override { return upper_->Destructor(); }

  // The level this one is built on.
  const std::shared_ptr<Upper>& Above() const { return upper_; }

 protected:
  const std::shared_ptr<Upper> upper_;

 private:
  const std::shared_ptr<BasicComponent> basic_;
};

// The connector group ("connector"): I2C adapters, PWM modulators, GPIO
// adapters and expanders. Holds nothing; Destructor does nothing.
class Connector : public Level<BasicComponent> {
 public:
  using Level::Level;
};

// The sensor group ("sensor"): voltage and distance sensors. Holds nothing;
// Destructor does nothing.
class Sensor : public Level<BasicComponent> {
 public:
  using Level::Level;
};

// Whether `c` is exactly of type T, not a more specific component built on it.
template <class T>
bool IsExactly(const IComponent* c) {
  return c != nullptr && typeid(*c) == typeid(T);
}
template <class T>
bool IsExactly(const std::shared_ptr<IComponent>& c) {
  return IsExactly<T>(c.get());
}

}  // namespace qx_sdk::components::base
