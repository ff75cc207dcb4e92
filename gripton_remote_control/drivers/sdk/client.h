// The main program's one client of the SDK plugin (package drivers): made on
// first use, forgotten by a reset, and the rule that turns every SDK reply
// into an error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "qxsdk_client/launcher/client_rpc.h"

namespace gripton_remote_control::drivers {

using qxsdk_client::launcher::ClientRPC;

// The directory "qxsdk.bin" is started from: the executable's directory, noted
// when the program starts (a failure to find it is ignored).
std::string Path();
// For tests and tools that keep the plugin elsewhere; takes effect with the
// next client made.
void SetPath(std::string path);

// The live client, made (the plugin started) when there is none or when its
// plugin has ended by itself (logged). A plugin that cannot be had ends the
// process with status 1. Also hands the client to
// the Blockly bindings when they have none. Callers keep the returned
// reference for the calls they make; a reset does not free a client still in
// use, but kills its plugin, so their further calls fail as calls.
std::shared_ptr<ClientRPC> Client();

// Called (outside any lock) after Client has found that the plugin ended by
// itself and has started it again; the program tells the sessions.
void SetPluginRestartNotice(std::function<void()> notice);

// Kills the live plugin (without switching the outputs off), ends its signal
// watcher and forgets the client here and in the Blockly bindings. Nothing
// when there is no client.
void ResetClient();

// The end of the program's use of the plugin, called once the program has
// stopped everything else: switches every output off through the live plugin
// and kills it (Kill of ClientRPC). A signal watcher that is already doing so
// is waited for instead; it then ends the process itself. Nothing when there
// is no client. Later calls through the client fail as calls.
void ShutdownClient();

// The SDK result rule: a non-zero code gives "errorCode:%d - errorText:%s";
// with code 0 the call error, when set, is the error; otherwise none.
platform::Error SDKResultError(int64_t errorCode, std::string_view errorText, const platform::Error& callError);

template <class Result>
platform::Error SDKResultError(const Result& r) {
  return SDKResultError(r.errorCode, r.errorText, r.callError);
}

}  // namespace gripton_remote_control::drivers
