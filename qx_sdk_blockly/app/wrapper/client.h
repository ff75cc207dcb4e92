// The SDK client of the Blockly bindings: every bound SDK function calls the
// plugin through it. The device layer sets it when it makes the program's
// client and empties it when it resets that client.
#pragma once

#include <memory>

#include "qxsdk_client/launcher/client_rpc.h"

namespace qx_sdk_blockly::app::wrapper {

// The shared client, or null.
std::shared_ptr<qxsdk_client::launcher::ClientRPC> Client();
void SetClient(std::shared_ptr<qxsdk_client::launcher::ClientRPC> client);

}  // namespace qx_sdk_blockly::app::wrapper
