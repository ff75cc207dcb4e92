// Switching the PWM outputs off after a user program, on a plugin process of
// its own: the program's client, its plugin and the components the device
// layer holds are not touched, and it works whether or not that plugin still
// runs.
#pragma once

#include <chrono>
#include <set>
#include <string_view>

#include "platform/error.h"
#include "qxsdk_client/proto/vexo_sdk_api.h"

namespace qxsdk_client::launcher {

// The outputs of the PCA9685.
inline constexpr int64_t kPWMOutputs = 16;

// Through `api` (an initialised SDK): finds the adapter (CH341, else CP2112)
// that answers, links the PCA9685 at 0x40 to it and switches off every output
// but those in `keep` (one reset of all when `keep` is empty). No adapter
// connected means, without `adapterRequired`, no PCA9685 anyone could have
// driven: nothing to do; with it (a hardware arm, whose adapter may only be
// out of reach for now) it fails with kNoAdapterText. Any other failure is
// returned; the outputs may then still be on.
platform::Error SwitchPWMOutputsOff(proto::VexoSdkApi& api, const std::set<int64_t>& keep,
                                    bool adapterRequired = false);

// Starts "qxsdk.bin" from `path`, initialises its SDK, runs
// SwitchPWMOutputsOff and kills it. Every call is bounded by
// kResetCallTimeout, the start by the plugin framework's time-outs.
platform::Error SwitchPWMOutputsOffWithOwnPlugin(std::string_view path, const std::set<int64_t>& keep,
                                                bool adapterRequired = false);

inline constexpr std::string_view kNoAdapterText = "адаптер I2C не подключён";

}  // namespace qxsdk_client::launcher
