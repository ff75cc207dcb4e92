/*
 * Defines the room client's error values through one macro, each a function that hands out the
 * same object on every call.
 */
#include "gripton_remote_control/video_translator/livekit_client/errors.h"

namespace gripton_remote_control::video_translator::livekit_client {

// The function-local static is built on first use, thread-safely, so other static initialisers may
// call these functions without depending on initialisation order.
#define LIVEKIT_ERROR(name, text)                                 \
  const platform::Error& name() {                                 \
    static const platform::Error e = platform::Error::New(text);  \
    return e;                                                     \
  }
LIVEKIT_ERROR(ErrURLNotProvided, "URL was not provided")
LIVEKIT_ERROR(ErrConnectionTimeout, "could not connect after timeout")
LIVEKIT_ERROR(ErrTrackPublishTimeout, "timed out publishing track")
LIVEKIT_ERROR(ErrUnsupportedSimulcastKind, "simulcast is only supported for video")
LIVEKIT_ERROR(ErrInvalidSimulcastTrack, "simulcast track was not initiated correctly")
LIVEKIT_ERROR(ErrCannotFindTrack, "could not find the track")
LIVEKIT_ERROR(ErrSignalError, "signal error")
#undef LIVEKIT_ERROR

}  // namespace gripton_remote_control::video_translator::livekit_client
