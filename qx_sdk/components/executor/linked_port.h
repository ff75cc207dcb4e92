// The state a single-port executing device (a servo of either kind) keeps
// under one lock: the PWM port it is linked to, its pulse settings and the
// last failure of its worker. Callers take a copy under the lock and talk to
// the port outside it, so no port call is ever made while the lock is held.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "platform/error.h"

namespace qx_sdk::components::executor {

template <class Port, class Settings>
class LinkedPort {
 public:
  struct Snapshot {
    std::shared_ptr<Port> port;  // nullptr: not linked
    Settings settings;
  };

  Snapshot Get() const {
    std::lock_guard lock(mu_);
    return {port_, settings_};
  }

  Settings GetSettings() const {
    std::lock_guard lock(mu_);
    return settings_;
  }

  void SetSettings(const Settings& s) {
    std::lock_guard lock(mu_);
    settings_ = s;
  }

  // Changes the settings in place, under the lock.
  template <class F>
  void UpdateSettings(F&& change) {
    std::lock_guard lock(mu_);
    change(settings_);
  }

  // Keeps `port` and gives the settings of that moment, from which the caller
  // hands the port its pulse range.
  Settings Link(std::shared_ptr<Port> port) {
    std::lock_guard lock(mu_);
    port_ = std::move(port);
    return settings_;
  }

  // Resets the linked port; nothing to do without one.
  platform::Error ResetPort() const {
    std::shared_ptr<Port> port;
    {
      std::lock_guard lock(mu_);
      port = port_;
    }
    if (!port) return {};
    return port->Reset();
  }

  platform::Error LastError() const {
    std::lock_guard lock(mu_);
    return err_;
  }

  void SetLastError(platform::Error err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<Port> port_;
  Settings settings_;
  platform::Error err_;
};

}  // namespace qx_sdk::components::executor
