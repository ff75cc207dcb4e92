// The room client's shared error values; callers compare against them with
// Error::Is.
#pragma once

#include "platform/error.h"

namespace gripton_remote_control::video_translator::livekit_client {

const platform::Error& ErrURLNotProvided();            // "URL was not provided"
const platform::Error& ErrConnectionTimeout();         // "could not connect after timeout"
const platform::Error& ErrTrackPublishTimeout();       // "timed out publishing track"
const platform::Error& ErrUnsupportedSimulcastKind();  // "simulcast is only supported for video"
const platform::Error& ErrInvalidSimulcastTrack();     // "simulcast track was not initiated correctly"
const platform::Error& ErrCannotFindTrack();           // "could not find the track"
const platform::Error& ErrSignalError();               // "signal error"

}  // namespace gripton_remote_control::video_translator::livekit_client
