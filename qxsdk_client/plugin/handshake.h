// The handshake the main program and the qxsdk plugin share. Both deliverables
// compile this header, so the two always agree.
#pragma once

#include "qxsdk_client/plugin/plugin.h"

namespace qxsdk_client::plugin {

// Protocol version 1; the cookie travels in the environment variable
// "BASIC_PLUGIN".
inline const HandshakeConfig Handshake{
    .protocol_version = 1,
    .cookie_key = "BASIC_PLUGIN",
    .cookie_value = "Qx5dK",
};

}  // namespace qxsdk_client::plugin
