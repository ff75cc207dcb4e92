// Error values of the video layers and the codes the user sees for them.
//
// Each value is one distinct error made once; two values with the same text
// are still different errors. The layers wrap a value with the text of the
// failure beneath it (WrapError), so callers match on the value with Is()
// while the user reads the whole story. DetectedError turns an error into
// the code shown after "Код ошибки: ".
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace gripton_remote_control::video_translator::video_translator_types {

using platform::Error;

// General errors of the layers (no code of their own).
extern const Error ErrNotSelected;
extern const Error ErrBusy;
extern const Error ErrConnectToCamera;
extern const Error ErrConnectToRoom;
extern const Error ErrCreateVideoTrack;
extern const Error ErrTranslateVideoTrack;
extern const Error ErrDisconnectedCamera;
extern const Error ErrDeleteUser;

// Errors with a code.
extern const Error ErrTokenAuthPublisherEmptyFiled;
extern const Error ErrTokenAuthPublisherJWT;
extern const Error ErrTokenAuthListenerEmptyFiled;
extern const Error ErrTokenAuthListenerJWT;
extern const Error ErrSourcesNotConnected;
extern const Error ErrSourcesGstreamer;
extern const Error ErrStartStreamEmptyFiled;
extern const Error ErrStartStreamNotSelected;
extern const Error ErrStartStreamBusy;
extern const Error ErrStartStreamConnectToCamera;
extern const Error ErrStartStreamCreateRoom;
extern const Error ErrStartStreamConnectToRoom;
extern const Error ErrStartStreamCreateVideoTrack;
extern const Error ErrStartStreamTranslateVideoTrack;
extern const Error ErrChangeStreamNotSelected;
extern const Error ErrChangeStreamDisconnectedCamera;
extern const Error ErrChangeStreamDeleteUser;
extern const Error ErrChangeStreamBusy;
extern const Error ErrChangeStreamConnectToCamera;
extern const Error ErrChangeStreamConnectToRoom;
extern const Error ErrChangeStreamCreateVideoTrack;
extern const Error ErrChangeStreamTranslateVideoTrack;
extern const Error ErrStopStreamDisconnectedCamera;
extern const Error ErrStopStreamDeleteUser;
extern const Error ErrStopStreamDeleteRoom;

// "<sentinel's text>: <text>", matching everything `sentinel` matches.
Error WrapError(const Error& sentinel, std::string_view text);

// "<first's text>: <second's text>", matching only what `second` matches.
Error ChainErrors(const Error& first, const Error& second);

// The code of `err` ("0104-002"), or "unknown". `process` is "start",
// "change" or "stop"; any other word (listings use "") selects no process
// table, so only the error's own code counts.
std::string DetectedError(const Error& err, std::string_view process);

}  // namespace gripton_remote_control::video_translator::video_translator_types
