// The state of the video broadcast as the web interface and the feedback
// records show it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lmf_lib/helpers/json/json.h"

namespace gripton_remote_control::video_translator::video_translator_types {

using lmf_lib::helpers::json::Json;

// One camera.
struct Source {
  int64_t Id = 0;         // "id": N of /dev/videoN
  std::string Name;       // "name"
  int64_t Width = 0;      // "width"
  int64_t Height = 0;     // "height"
  bool Selected = false;  // "selected"

  friend bool operator==(const Source&, const Source&) = default;
};

// 0 not broadcasting, 1 broadcasting.
using VideoStreamState = int64_t;

struct StreamState {
  VideoStreamState State = 0;   // "state"
  std::vector<Source> Sources;  // "sources": null when there is none
  int64_t MainSourceId = 0;     // "main_source_id": -1 when there is no main camera

  friend bool operator==(const StreamState&, const StreamState&) = default;
};

void to_json(Json& j, const Source& v);
void from_json(const Json& j, Source& v);
void to_json(Json& j, const StreamState& v);
void from_json(const Json& j, StreamState& v);

}  // namespace gripton_remote_control::video_translator::video_translator_types
