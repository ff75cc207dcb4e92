// A local video track that names H.264 is offered and sent as H.264: the far
// end is werift knowing no video codec but H.264, GStreamer's test source
// encoded by x264enc stands in for the camera, and GStreamer's decoder reads
// what the far end took out of the RTP packets.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "gripton_remote_control/video_translator/livekit_client/webrtc/peer_connection.h"
#include "platform/chan.h"
#include "tests/support/fake_cloud/fake_cloud.h"
#include "tests/support/turn_server/turn_server.h"

namespace gripton_remote_control::video_translator::livekit_client::webrtc {
namespace {

using tests::fake_cloud::Json;
using namespace std::chrono_literals;

// The camera: videotestsrc encoded as the H.264 camera pipeline encodes,
// each access unit written to the track on the streaming thread.
class H264Camera {
 public:
  // Builds and starts the pipeline at once, so frames reach the track from construction on. Create
  // it only when the track may be written to.
  explicit H264Camera(std::shared_ptr<LocalVideoTrack> track) : track_(std::move(track)) {
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    // key-int-max=20 gives a key frame at least every 20 frames, so 30 frames in a row always
    // include one. FATAL_ERRORS makes a missing element return null instead of a partial pipeline,
    // and pipe_ then stays null for the destructor.
    pipe_ = gst_parse_launch_full(
        "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! videoconvert ! "
        "video/x-raw,format=I420 ! x264enc speed-preset=ultrafast tune=zerolatency key-int-max=20 ! "
        "video/x-h264,stream-format=byte-stream ! appsink name=sink emit-signals=true sync=false",
        nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
    if (error) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe_), "sink");
    // The unary plus turns the lambda into a plain function pointer, which is what a C callback
    // needs. It cannot capture, so the object travels as the user data.
    g_signal_connect(sink, "new-sample", G_CALLBACK(+[](GstElement* s, gpointer self) -> GstFlowReturn {
                       GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(s));
                       if (!sample) return GST_FLOW_OK;
                       GstBuffer* b = gst_sample_get_buffer(sample);
                       GstMapInfo map;
                       if (b && gst_buffer_map(b, &map, GST_MAP_READ)) {
                         // The timestamp is in nanoseconds. GStreamer marks frames that depend on
                         // others as delta units, so the missing flag means a key frame. The span
                         // points into the mapped buffer and is valid only until the unmap.
                         static_cast<H264Camera*>(self)->track_->WriteFrame(
                             std::span<const uint8_t>(map.data, map.size), int64_t(GST_BUFFER_PTS(b)),
                             !GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT));
                         gst_buffer_unmap(b, &map);
                       }
                       // A pulled sample belongs to the caller, so it is released on this path
                       // even when the map failed.
                       gst_sample_unref(sample);
                       return GST_FLOW_OK;
                     }),
                     this);
    // gst_bin_get_by_name returned a reference of its own. Dropping it leaves the sink alive,
    // since the pipeline holds another.
    gst_object_unref(sink);
    gst_element_set_state(pipe_, GST_STATE_PLAYING);
  }
  ~H264Camera() {
    if (!pipe_) return;
    gst_element_set_state(pipe_, GST_STATE_NULL);  // returns once the streaming thread has left the callback
    gst_object_unref(pipe_);
  }

 private:
  std::shared_ptr<LocalVideoTrack> track_;
  GstElement* pipe_ = nullptr;
};

struct Decoded {
  int frames = 0;
  int width = 0;
  int height = 0;
};

// Decodes a raw H.264 file and counts the frames that come out, taking the size from the first. A
// pipeline that cannot be built gives zero frames and a test failure.
Decoded DecodeFile(const std::string& path) {
  Decoded d;
  GError* error = nullptr;
  GstElement* p = gst_parse_launch_full(
      ("filesrc location=\"" + path + "\" ! video/x-h264,stream-format=byte-stream ! h264parse ! openh264dec ! "
       "appsink name=out sync=false")
          .c_str(),
      nullptr,
      GST_PARSE_FLAG_FATAL_ERRORS, &error);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return d;
  }
  GstElement* out = gst_bin_get_by_name(GST_BIN(p), "out");
  gst_element_set_state(p, GST_STATE_PLAYING);
  // A null sample ends the loop: it comes at the end of the file, or after 10 s without a frame,
  // so a stuck decoder cannot hang the test.
  while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 10 * GST_SECOND)) {
    if (d.frames++ == 0) {
      const GstStructure* st = gst_caps_get_structure(gst_sample_get_caps(s), 0);
      gst_structure_get_int(st, "width", &d.width);
      gst_structure_get_int(st, "height", &d.height);
    }
    gst_sample_unref(s);
  }
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(p);
  return d;
}

// The media section of an SDP that carries video, or empty.
std::string VideoSection(const std::string& sdp) {
  const size_t at = sdp.find("m=video");
  if (at == std::string::npos) return "";
  // The section runs up to the next "m=" line. If video is the last one, find gives npos, and npos
  // - at is still more than what is left, so substr stops at the end of the text.
  return sdp.substr(at, sdp.find("\nm=", at + 1) - at);
}

TEST(LocalVideoTrack, H264IsSentAsH264) {
  auto turn = tests::turn_server::TurnServer::Start("user", "pass");
  ASSERT_TRUE(turn);
  tests::fake_cloud::Options o;
  // The script is looked up beside this source file, so the test does not depend on the working
  // directory.
  o.script = (std::filesystem::path(__FILE__).parent_path() / "h264_far_end.js").string();
  auto far = tests::fake_cloud::FakeCloud::Start(o);
  ASSERT_TRUE(far);
  const std::string stream = (std::filesystem::temp_directory_path() /
                              ("h264_far_end_" + std::to_string(getpid()) + ".h264")).string();
  // The process id keeps parallel runs apart. A file left by an earlier process with the same id
  // is removed, so that its frames are not counted.
  std::remove(stream.c_str());

  Configuration cfg;
  cfg.ICEServers.push_back({{turn->URL()}, "user", "pass"});
  auto pc = NewPeerConnection(cfg);
  ASSERT_TRUE(pc) << pc.error().Message();
  // States arrive in a callback while the test is busy with the offer and answer, so they are
  // buffered here until the loop below drains them.
  platform::Chan<ICEConnectionState> states(64);
  (*pc)->OnICEConnectionStateChange([&](ICEConnectionState s) { states.TrySend(s); });
  (*pc)->OnICECandidate([&](const ICECandidateInit& c) {
    // Candidates are passed on as they are found. An absent mid goes out as an empty string and an
    // absent line index as 0.
    far->Command({{"cmd", "candidate"}, {"candidate", c.Candidate}, {"sdpMid", c.SDPMid.value_or("")},
                  {"sdpMLineIndex", c.SDPMLineIndex.value_or(0)}});
  });

  auto track = std::make_shared<LocalVideoTrack>("video", "video_0", "video/h264");
  auto sender = (*pc)->AddTransceiverSendOnly(track);
  ASSERT_TRUE(sender) << sender.error().Message();
  auto offer = (*pc)->CreateOffer();
  ASSERT_TRUE(offer) << offer.error().Message();
  const std::string offered = VideoSection(offer->SDP);
  // 90000 is the RTP clock rate used for video. VP8 must be missing, or the far end could be
  // offered a codec that the track does not carry.
  EXPECT_NE(offered.find("H264/90000"), std::string::npos) << offer->SDP;
  EXPECT_EQ(offered.find("VP8"), std::string::npos) << offer->SDP;
  ASSERT_FALSE((*pc)->SetLocalDescription(*offer));

  Json ice = Json::array();
  ice.push_back(Json{{"urls", Json::array({turn->URL()})}, {"username", "user"}, {"credential", "pass"}});
  far->Command({{"cmd", "offer"}, {"sdp", offer->SDP}, {"iceServers", ice}, {"out", stream}, {"frames", 30}});
  auto answer = far->WaitEvent([](const Json& e) { return e["event"] == "answer" || e["event"] == "error"; }, 20s);
  ASSERT_TRUE(answer);
  ASSERT_EQ((*answer)["event"], "answer") << (*answer).dump();
  const std::string answered = VideoSection((*answer)["sdp"].get<std::string>());
  // An answer rejects a media section by giving it port 0. rfind from position 0 matches only at
  // the start, so this tests the section's first line.
  EXPECT_EQ(answered.rfind("m=video 0 ", 0), std::string::npos) << "the far end took the video";
  EXPECT_NE(answered.find("H264/90000"), std::string::npos) << answered;
  ASSERT_FALSE((*pc)->SetRemoteDescription({SDPType::kAnswer, (*answer)["sdp"].get<std::string>()}));

  // The far end's relay candidates until the connection is up (bounded).
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool connected = false;
  while (!connected && std::chrono::steady_clock::now() < deadline) {
    // The wait is short so that the states and the deadline are looked at even when no candidate
    // comes.
    if (auto c = far->WaitEvent("candidate", 200ms)) {
      ICECandidateInit init;
      init.Candidate = (*c)["candidate"].get<std::string>();
      // A null in the event means that the value is absent, so the optional stays empty rather
      // than holding an empty string or 0.
      if ((*c)["sdpMid"].is_string()) init.SDPMid = (*c)["sdpMid"].get<std::string>();
      if ((*c)["sdpMLineIndex"].is_number()) init.SDPMLineIndex = (*c)["sdpMLineIndex"].get<uint16_t>();
      EXPECT_FALSE((*pc)->AddICECandidate(init));
    }
    // Drains all the states waiting, and a connected one counts even if others follow it.
    // kCompleted is accepted too, as a later state that also means a working path.
    while (auto s = states.TryRecv()) connected = connected || *s == ICEConnectionState::kConnected ||
                                                  *s == ICEConnectionState::kCompleted;
  }
  ASSERT_TRUE(connected);

  // Started only once the path is up, so the first frame, a key frame that decoding depends on, is
  // not written before it can be delivered.
  H264Camera camera(track);
  auto got = far->WaitEvent("stream", 30s);
  ASSERT_TRUE(got) << "no H.264 frames at the far end";
  EXPECT_GE((*got)["frames"].get<int>(), 30);
  EXPECT_GE((*got)["keyFrames"].get<int>(), 1);
  for (int type : {1, 5, 7, 8}) {  // slices, IDR slices, sequence and picture parameter sets
    const auto& types = (*got)["nalTypes"];
    EXPECT_NE(std::find(types.begin(), types.end(), Json(type)), types.end()) << type << " in " << types.dump();
  }
  // Every frame decodes; a packet lost on the way (UDP through the relay on
  // a loaded machine) spoils frames up to the next key frame, but not the
  // first.
  const Decoded d = DecodeFile(stream);
  const int lost = (*got)["lost"].get<int>();
  // With nothing lost and 30 frames reported, at least 30 must decode. After any loss one is
  // enough, which still lets the size be checked.
  EXPECT_GE(d.frames, lost == 0 ? (*got)["frames"].get<int>() : 1) << lost << " packets lost";
  EXPECT_EQ(d.width, 320);
  EXPECT_EQ(d.height, 240);
  EXPECT_FALSE((*pc)->Close());
  std::remove(stream.c_str());
}

// A codec that has no payloader here is refused, and the connection offers
// no media section for it.
TEST(LocalVideoTrack, ACodecThatCannotBeSentIsRefused) {
  auto pc = NewPeerConnection({});
  ASSERT_TRUE(pc) << pc.error().Message();
  // The list covers video codecs without a payloader, an audio type on a video track, and an empty
  // name, whose message has two spaces in a row.
  for (const char* mime : {"video/AV1", "video/vp9", "audio/opus", ""}) {
    auto sender = (*pc)->AddTransceiverSendOnly(std::make_shared<LocalVideoTrack>("video", "video_0", mime));
    ASSERT_FALSE(sender) << mime;
    EXPECT_EQ(sender.error().Message(), std::string("codec ") + mime + " cannot be sent");
  }
  // A refusal must leave nothing behind: no sender here, and no video section in the offer made
  // next.
  EXPECT_TRUE((*pc)->GetSenders().empty());
  auto offer = (*pc)->CreateOffer();
  ASSERT_TRUE(offer) << offer.error().Message();
  EXPECT_EQ(offer->SDP.find("m=video"), std::string::npos) << offer->SDP;
  EXPECT_FALSE((*pc)->Close());
}

}  // namespace
}  // namespace gripton_remote_control::video_translator::livekit_client::webrtc
