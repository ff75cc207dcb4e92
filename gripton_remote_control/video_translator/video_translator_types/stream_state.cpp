/*
 * Converts the broadcast state and its cameras to and from JSON. A camera's keys come from one
 * shared field list, while the state's keys are handled one by one because an empty camera list
 * has its own written form.
 */
#include "gripton_remote_control/video_translator/video_translator_types/stream_state.h"

namespace gripton_remote_control::video_translator::video_translator_types {

namespace {

using lmf_lib::helpers::json::ReadFields;
using lmf_lib::helpers::json::WriteFields;

// Used for both writing and reading, so a key added or renamed here changes both directions
// together.
constexpr auto kSourceFields = [](auto& v, auto&& f) {
  f("id", v.Id);
  f("name", v.Name);
  f("width", v.Width);
  f("height", v.Height);
  f("selected", v.Selected);
};

}  // namespace

void to_json(Json& j, const Source& v) {
  j = Json::object();
  WriteFields(j, v, kSourceFields);
}

void from_json(const Json& j, Source& v) { ReadFields(j, v, kSourceFields); }

void to_json(Json& j, const StreamState& v) {
  j = Json::object();
  j["state"] = v.State;
  // No camera list is written as null, as the peers expect of an absent list.
  if (v.Sources.empty()) {
    j["sources"] = nullptr;
  } else {
    j["sources"] = v.Sources;
  }
  j["main_source_id"] = v.MainSourceId;
}

void from_json(const Json& j, StreamState& v) {
  lmf_lib::helpers::json::Get(j, "state", v.State);
  lmf_lib::helpers::json::Get(j, "sources", v.Sources);
  lmf_lib::helpers::json::Get(j, "main_source_id", v.MainSourceId);
}

}  // namespace gripton_remote_control::video_translator::video_translator_types
