/*
 * Checks the two halves of the shared video vocabulary: how errors are wrapped, matched and turned
 * into user codes, and how the records look as JSON. The error tests build values with WrapError
 * and ChainErrors and look at their text, their matching and the code DetectedError gives. The
 * JSON tests compare whole strings, so a change of key order, escaping or empty-list form fails
 * them.
 */
#include <gtest/gtest.h>

#include <string>

#include "gripton_remote_control/video_translator/video_translator_types/video_errors.h"
#include "gripton_remote_control/video_translator/video_translator_types/video_types.h"
#include "lmf_lib/helpers/json/json.h"

namespace gripton_remote_control::video_translator::video_translator_types {
namespace {

using lmf_lib::helpers::json::Marshal;
using lmf_lib::helpers::json::Unmarshal;

// One row of the code table: the error and process given to DetectedError, the code expected, and
// a name that identifies the row when it fails.
struct CodeCase {
  const char* name;
  Error err;
  const char* process;
  const char* code;
};

TEST(VideoErrors, DetectedErrorPicksTheProcessCodeThenTheOwnCode) {
  // Both halves have a code under "stop": the user deletion alone gives 0106-002, the room
  // deletion 0106-003. The chain matches only its second half, so 0106-003 is expected.
  const Error stopChain = ChainErrors(WrapError(ErrDeleteUser, "participant gone"),
                                      WrapError(ErrStopStreamDeleteRoom, "twirp: 500"));
  // Two layers lie over the sentinel here, so the lookup has to search the whole wrap chain and
  // not just the outermost value.
  const Error deep = Error::Wrap("outer", WrapError(ErrNotSelected, "no camera passed the check"));
  // The rows show the lookup rule: ErrNotSelected is 0104-002 under "start", 0105-001 under
  // "change" and unknown under "stop", while ErrSourcesNotConnected stays 0103-001 whatever the
  // process word is.
  const CodeCase cases[] = {
      {"general wrapped, start", WrapError(ErrNotSelected, "x"), "start", "0104-002"},
      {"general wrapped, change", WrapError(ErrNotSelected, "x"), "change", "0105-001"},
      {"general wrapped, stop", WrapError(ErrNotSelected, "x"), "stop", "unknown"},
      {"general through two wraps", deep, "start", "0104-002"},
      {"own code, start", ErrSourcesNotConnected, "start", "0103-001"},
      {"own code, change", ErrSourcesNotConnected, "change", "0103-001"},
      {"own code, stop", ErrSourcesNotConnected, "stop", "0103-001"},
      {"own code, listing", ErrSourcesNotConnected, "", "0103-001"},
      {"own code, other word", WrapError(ErrSourcesGstreamer, "no element"), "restart", "0103-002"},
      {"general under listing", ErrDeleteUser, "", "unknown"},
      {"delete user, change", ErrDeleteUser, "change", "0105-003"},
      {"delete user, stop", ErrDeleteUser, "stop", "0106-002"},
      {"chain keeps the last failure", stopChain, "stop", "0106-003"},
      {"room join has its own start code in a change", ErrStartStreamConnectToRoom, "change", "0104-006"},
      {"publisher token", WrapError(ErrTokenAuthPublisherJWT, "HTTP 500"), "change", "0101-002"},
      {"track creation, start", ErrCreateVideoTrack, "start", "0104-007"},
      {"publishing, change", ErrTranslateVideoTrack, "change", "0105-008"},
      {"unrelated error", Error::New("config: cannot read"), "start", "unknown"},
      {"no error", Error(), "start", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectedError(c.err, c.process), c.code) << c.name;
  }
}

// Matching goes by the identity of the value, so equal text must not make a general error pass for
// the one with its own code, in either direction.
TEST(VideoErrors, SameTextIsNotTheSameError) {
  EXPECT_EQ(ErrNotSelected.Message(), ErrStartStreamNotSelected.Message());
  EXPECT_FALSE(ErrNotSelected.Is(ErrStartStreamNotSelected));
  EXPECT_FALSE(ErrStartStreamNotSelected.Is(ErrNotSelected));
  EXPECT_FALSE(ErrTokenAuthPublisherJWT.Is(ErrTokenAuthListenerJWT));
}

TEST(VideoErrors, WrapAndChainTexts) {
  const Error wrapped = WrapError(ErrDeleteUser, "participant gone");
  EXPECT_EQ(wrapped.Message(), "ошибка удаления пользователя из комнаты: participant gone");
  EXPECT_TRUE(wrapped.Is(ErrDeleteUser));

  const Error chain = ChainErrors(wrapped, WrapError(ErrStopStreamDeleteRoom, "twirp: 500"));
  EXPECT_EQ(chain.Message(),
            "ошибка удаления пользователя из комнаты: participant gone: ошибка удаления комнаты: twirp: 500");
  // Only the second error can still be matched, although the message above carries the text of
  // both.
  EXPECT_TRUE(chain.Is(ErrStopStreamDeleteRoom));
  EXPECT_FALSE(chain.Is(ErrDeleteUser)) << "the first error of a chain survives as text only";

  // An empty error on either side drops out: the other comes back equal to what went in, with no
  // stray ": " in its text.
  EXPECT_EQ(ChainErrors(Error(), wrapped), wrapped);
  EXPECT_EQ(ChainErrors(wrapped, Error()), wrapped);
}

// The keys are expected in the order they are written, not alphabetically: "cameras" follows
// "room_name".
TEST(VideoTypes, GoldenJSON) {
  VideoStreamContext ctx{"room-1234", {{"publisher_ch_0"}, {"publisher_ch_2"}}, "publisher_ch_0"};
  EXPECT_EQ(*Marshal(ctx),
            R"({"room_name":"room-1234","cameras":[{"participant_name":"publisher_ch_0"},)"
            R"({"participant_name":"publisher_ch_2"}],"main_camera_name":"publisher_ch_0"})");
  EXPECT_EQ(*Marshal(VideoStreamContext{}), R"({"room_name":"","cameras":[],"main_camera_name":""})");

  EXPECT_EQ(*Marshal(VideoStreamConnectionDeniedMessage{"нет мест"}), R"({"message":"нет мест"})");
  EXPECT_EQ(*Marshal(NewStreamResult{"room-1", {"publisher_c_0"}}), R"({"RoomName":"room-1","Users":["publisher_c_0"]})");
  // No list gives null here, whereas the empty context above gives [] for its cameras.
  EXPECT_EQ(*Marshal(ChangeStreamResult{}), R"({"Users":null})");
  EXPECT_EQ(*Marshal(ChangeStreamResult{std::vector<std::string>{"a"}}), R"({"Users":["a"]})");
}

TEST(VideoTypes, StreamDataReadsTheRequestBody) {
  // The body has "SOURCES" in capitals and an unknown "extra" key: the first must still fill
  // Sources, the second must be ignored.
  auto data = Unmarshal<StreamData>(
      R"({"SOURCES":[{"id":2,"name":"Cam <2>","width":640,"height":480,"selected":true}],"main_source_id":2,"extra":1})");
  ASSERT_TRUE(data.has_value()) << data.error().Message();
  // A fatal check, because the next line reads element 0.
  ASSERT_EQ(data->Sources.size(), 1u);
  EXPECT_EQ(data->Sources[0], (Source{2, "Cam <2>", 640, 480, true}));
  EXPECT_EQ(data->MainSourceId, 2);
  EXPECT_EQ(*Marshal(*data),
            R"({"sources":[{"id":2,"name":"Cam \u003c2\u003e","width":640,"height":480,"selected":true}],)"
            R"("main_source_id":2})");

  // Values of the wrong type fail the whole read; the text "2" is not converted to the number 2.
  EXPECT_FALSE(Unmarshal<StreamData>(R"({"sources":"cam"})").has_value());
  EXPECT_FALSE(Unmarshal<StreamData>(R"({"main_source_id":"2"})").has_value());
}

}  // namespace
}  // namespace gripton_remote_control::video_translator::video_translator_types
