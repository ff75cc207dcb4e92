// A live test video: videotestsrc encoded by vp8enc, each whole frame handed
// to a callback on GStreamer's streaming thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace tests::vp8_source {

class Vp8Source {
 public:
  using OnFrame = std::function<void(std::span<const uint8_t> frame, int64_t timestampNs, bool keyFrame)>;
  // 320x240 at 30 frames per second, a key frame at least every 30 frames.
  static std::unique_ptr<Vp8Source> Start(OnFrame onFrame);
  ~Vp8Source();

 private:
  Vp8Source() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tests::vp8_source
