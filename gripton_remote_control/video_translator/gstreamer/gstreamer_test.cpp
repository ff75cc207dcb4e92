// Cameras without hardware: fake devices of a device provider registered in
// this process drive the real device monitor, GStreamer's test source stands
// in for the camera, and GStreamer's own decoders read what the pipelines
// produce.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "gripton_remote_control/video_translator/gstreamer/main_loop.h"
#include "gripton_remote_control/video_translator/gstreamer/pipeline.h"
#include "gripton_remote_control/video_translator/gstreamer/sources.h"
#include "gripton_remote_control/video_translator/video_translator_types/video_errors.h"
#include "platform/chan.h"
#include "tests/support/fake_camera/fake_camera.h"

namespace gripton_remote_control::video_translator::gstreamer {
namespace {

namespace vtt = video_translator_types;
namespace fake = tests::support::fake_camera;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // bound for anything the test waits for

// A live test picture of a known size, in place of /dev/videoN.
constexpr const char* kTestCamera =
    "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! identity name=cam%d";

bool HasElement(const char* name) {
  gst_init(nullptr, nullptr);  // the registry is empty before
  // A found factory comes with a reference, which is released at once since only its existence
  // matters.
  GstElementFactory* f = gst_element_factory_find(name);
  if (f == nullptr) return false;
  gst_object_unref(f);
  return true;
}

// ---- frame sink that keeps what it gets ----

struct Frame {
  // Holds a copy of the bytes, since the sink's view of them ends when WriteFrame returns.
  std::vector<uint8_t> data;
  int64_t timestamp;
  int64_t duration;
  bool key;
};

// Written by the pipeline's streaming thread and read by the test's thread, hence the mutex around
// the frames. A frame is recorded before `fail_` is returned, so a sink set up to fail still
// counts what it was offered.
class RecordingSink : public IFrameSink {
 public:
  explicit RecordingSink(platform::Error fail = {}) : fail_(std::move(fail)) {}
  platform::Error WriteFrame(const frame_sink::EncodedFrame& f) override {
    std::lock_guard lock(mu_);
    frames_.push_back({std::vector<uint8_t>(f.Data.begin(), f.Data.end()), f.Timestamp, f.Duration, f.KeyFrame});
    cv_.notify_all();
    return fail_;
  }
  // Waits until at least `n` frames have come, counting from the sink's creation; false after
  // kWait. More may arrive before the caller looks, so tests should not expect exactly `n`.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return frames_.size() >= n; });
  }
  std::vector<Frame> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }

 private:
  platform::Error fail_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
};

// Decodes `frames` of `caps` with GStreamer's `decoder`; the decoded frames'
// count and the size of the first.
struct Decoded {
  size_t count = 0;
  int width = 0;
  int height = 0;
};
// Feeds the whole recording in, ends the stream, then drains the decoder, so a frame count equal
// to the input shows that no frame was undecodable. It blocks until the stream's end comes out or
// no picture arrives for five seconds.
Decoded Decode(const std::vector<Frame>& frames, const std::string& caps, const std::string& decoder) {
  GError* error = nullptr;
  GstElement* p = gst_parse_launch_full(
      ("appsrc name=in format=time caps=\"" + caps + "\" ! " + decoder + " ! appsink name=out sync=false").c_str(),
      nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
  // The message is evaluated only when the check fails, so a null `error` is not dereferenced on
  // success.
  EXPECT_EQ(error, nullptr) << error->message;
  GstElement* in = gst_bin_get_by_name(GST_BIN(p), "in");
  GstElement* out = gst_bin_get_by_name(GST_BIN(p), "out");
  gst_element_set_state(p, GST_STATE_PLAYING);
  for (const auto& f : frames) {
    // Copies the bytes, so the buffer does not depend on the lifetime of `frames`.
    GstBuffer* b = gst_buffer_new_memdup(f.data.data(), f.data.size());
    GST_BUFFER_PTS(b) = f.timestamp;
    GST_BUFFER_DURATION(b) = f.duration;
    // Marks frames that need earlier ones; an unmarked buffer counts as a key frame.
    if (!f.key) GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
    // The push takes ownership of the buffer, so it is not released here.
    gst_app_src_push_buffer(GST_APP_SRC(in), b);
  }
  // Without the end of stream the decoder could hold back its last pictures, and the loop below
  // would end only by its timeout.
  gst_app_src_end_of_stream(GST_APP_SRC(in));
  Decoded d;
  // Null means end of stream or five seconds without a picture; both end the loop. Only the first
  // sample's size is read.
  while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 5 * GST_SECOND)) {
    if (d.count++ == 0) {
      const GstStructure* st = gst_caps_get_structure(gst_sample_get_caps(s), 0);
      gst_structure_get_int(st, "width", &d.width);
      gst_structure_get_int(st, "height", &d.height);
    }
    gst_sample_unref(s);
  }
  gst_element_set_state(p, GST_STATE_NULL);
  // The two lookups by name returned references of their own, released separately from the
  // pipeline's.
  gst_object_unref(in);
  gst_object_unref(out);
  gst_object_unref(p);
  return d;
}

// Registers the fake devices and runs a main loop for one test; hot-plug handlers are called on
// that loop's thread. The loop goes with the fixture, while the device monitor inside the module
// lives on from test to test.
class GstreamerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Register();
    loop_ = MainLoop::Start();
  }
  std::unique_ptr<MainLoop> loop_;
};

// ---- camera numbers ----

TEST(ExtractNumber, DigitsAfterTheLastSlash) {
  // "/dev/video" and "/" have a slash but no digits after it and give 0, while "video2" has no
  // slash and gives -1. The long row of nines exceeds the int64_t range and also gives -1.
  const struct {
    const char* path;
    int64_t want;
  } cases[] = {
      {"/dev/video2", 2},     {"v4l2:/dev/video2", 2}, {"/dev/video12x3", 12}, {"/dev/video", 0},
      {"/", 0},               {"video2", -1},          {"", -1},               {"/dev/v/4", 4},
      {"/dev/video99999999999999999999", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_number(c.path), c.want) << c.path;
}

// ---- listing and hot-plug ----

struct PlugEvent {
  // An addition carries no number, so the receiver records -2 for it, which differs from the -1 of
  // a removal without a number.
  bool added;
  int64_t id;
  std::string name;
};

// Turns handler calls on the main loop's thread into events that the test can wait for. The
// handlers hold the channel itself rather than a pointer to the Receiver, because the last
// listing's handlers stay installed after the test has ended.
struct Receiver {
  platform::Chan<PlugEvent> events{64};
  DeviceAddHandler add() {
    return [ch = events](const std::string& name) { ch.TrySend({true, -2, name}); };
  }
  DeviceDeleteHandler remove() {
    return [ch = events](int64_t id, const std::string& name) { ch.TrySend({false, id, name}); };
  }
  PlugEvent Next() {
    auto r = events.RecvFor(kWait);
    EXPECT_TRUE(r.ok()) << "no hot-plug event";
    // After a timeout the failure is already recorded, and a default event lets the test go on to
    // its other checks.
    return r.ok() ? *r : PlugEvent{};
  }
};

TEST_F(GstreamerTest, NoCameraFirstThenHotPlugReachesTheLatestListing) {
  Receiver first;
  auto [none, err] = getSources(first.add(), first.remove());
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(err, vtt::ErrSourcesNotConnected) << err.Message();

  // The monitor keeps running after an empty listing.
  const auto cam = fake::Plug({.Name = "USB Cam", .ObjectPath = "v4l2:/dev/video4", .Width = 640, .Height = 480});
  auto e = first.Next();
  EXPECT_TRUE(e.added);
  EXPECT_EQ(e.name, "USB Cam");

  // A new listing takes over the events; the old receivers hear no more.
  Receiver second;
  auto [sources, err2] = getSources(second.add(), second.remove());
  ASSERT_FALSE(err2) << err2.Message();
  ASSERT_EQ(sources.size(), 1u);
  // The 4 comes from "v4l2:/dev/video4", read by extract_number as the digits after the last
  // slash.
  EXPECT_EQ(sources[0], (Source{4, "USB Cam", 640, 480, false}));

  ASSERT_TRUE(fake::Unplug(cam));
  e = second.Next();
  EXPECT_FALSE(e.added);
  EXPECT_EQ(e.id, 4);
  EXPECT_EQ(e.name, "USB Cam");
  // The first receiver's only event was taken above, so an empty queue shows that the removal went
  // to the second listing alone.
  EXPECT_EQ(first.events.Len(), 0u);

  auto [after, err3] = getSources(second.add(), second.remove());
  EXPECT_TRUE(after.empty());
  EXPECT_EQ(err3, vtt::ErrSourcesNotConnected);
}

TEST_F(GstreamerTest, ListingKeepsTheMonitorsOrderSizesAndNumbers) {
  // Both paths are set and differ, so the expected 2 proves that "object.path" wins over
  // "device.path", which would give 9.
  fake::Plug({.Name = "A", .ObjectPath = "v4l2:/dev/video2", .DevicePath = "/dev/video9", .Width = 1280, .Height = 720});
  fake::Plug({.Name = "B", .DevicePath = "/dev/video0", .Width = 640, .Height = 480});
  fake::Plug({.Name = "C", .DevicePath = "/dev/video"});  // no digit: 0; no size: 0
  fake::Plug({.Name = "D"});                               // no path: -1
  Receiver r;
  auto [sources, err] = getSources(r.add(), r.remove());
  ASSERT_FALSE(err) << err.Message();
  const std::vector<Source> want = {
      {2, "A", 1280, 720, false}, {0, "B", 640, 480, false}, {0, "C", 0, 0, false}, {-1, "D", 0, 0, false}};
  EXPECT_EQ(sources, want);
}

TEST_F(GstreamerTest, RemovalNumbersComeFromTheTrailingDigitsOfThePath) {
  const struct {
    fake::Camera cam;
    int64_t want;
  } cases[] = {
      {{.Name = "object", .ObjectPath = "v4l2:/dev/video7", .DevicePath = "/dev/video1"}, 7},
      {{.Name = "device", .DevicePath = "/dev/video11"}, 11},
      // "object.path" wins even without digits; the other path is not tried.
      {{.Name = "no digits", .ObjectPath = "v4l2:/dev/videoX", .DevicePath = "/dev/video3"}, -1},
      {{.Name = "none"}, -1},
  };
  Receiver r;
  // The result is ignored: the call is made only to start the monitor and install the handlers,
  // which happens even when no camera is found.
  getSources(r.add(), r.remove());
  for (const auto& c : cases) {
    const auto h = fake::Plug(c.cam);
    // Taking the addition first keeps the pairs apart, so the next event is this camera's removal.
    EXPECT_TRUE(r.Next().added);
    fake::Unplug(h);
    auto e = r.Next();
    EXPECT_FALSE(e.added);
    EXPECT_EQ(e.id, c.want) << c.cam.Name;
    EXPECT_EQ(e.name, c.cam.Name);
  }
}

// Six changes are made before any event is read; the channel's 64 places hold them until then.
// Additions show the -2 marker, removals the number from the path, so a swapped pair would not
// match.
TEST_F(GstreamerTest, HotPlugSequenceArrivesInOrder) {
  Receiver r;
  getSources(r.add(), r.remove());
  const auto a = fake::Plug({.Name = "A", .DevicePath = "/dev/video0"});
  const auto b = fake::Plug({.Name = "B", .DevicePath = "/dev/video1"});
  fake::Unplug(a);
  const auto c = fake::Plug({.Name = "C", .DevicePath = "/dev/video2"});
  fake::Unplug(b);
  fake::Unplug(c);
  const std::vector<std::tuple<bool, int64_t, std::string>> want = {
      {true, -2, "A"}, {true, -2, "B"}, {false, 0, "A"}, {true, -2, "C"}, {false, 1, "B"}, {false, 2, "C"}};
  for (const auto& w : want) {
    auto e = r.Next();
    EXPECT_EQ(std::tie(e.added, e.id, e.name), w);
  }
}

TEST_F(GstreamerTest, AHandlerThatThrowsDoesNotStopLaterEvents) {
  Receiver r;
  int calls = 0;
  getSources(
      [&, add = r.add()](const std::string& name) {
        // Throws before passing the name on, so "first" never enters the channel and the next
        // event can only be "second". It arrives only if the exception was stopped before reaching
        // GLib.
        if (calls++ == 0) throw std::runtime_error("handler failed");
        add(name);
      },
      r.remove());
  fake::Plug({.Name = "first"});
  fake::Plug({.Name = "second"});
  EXPECT_EQ(r.Next().name, "second");
}

// The good camera is plugged in first, so the empty result also shows that cameras read before the
// failure are discarded.
TEST_F(GstreamerTest, ADeviceWithoutPropertiesFailsTheListing) {
  fake::Plug({.Name = "ok", .DevicePath = "/dev/video0"});
  fake::Plug({.Name = "broken", .NoProperties = true});
  Receiver r;
  auto [sources, err] = getSources(r.add(), r.remove());
  EXPECT_TRUE(sources.empty());
  EXPECT_TRUE(err.Is(vtt::ErrSourcesGstreamer));
  // The wrapped message is the sentinel's text, a colon and the text set by the listing.
  EXPECT_EQ(err.Message(), "ошибка gstreamer: Ошибка Gstreamer: не удалось обнаружить веб-камеру");
}

// ---- probe ----

TEST_F(GstreamerTest, ProbePlaysTheCameraSource) {
  // Checked only where the device is absent, because on a machine with a camera the default
  // element might well play.
  if (access("/dev/video0", F_OK) != 0) {
    // No camera here: v4l2src cannot open it.
    EXPECT_FALSE(checkCameraAvailability(Source{.Id = 0}));
  }
  // The element is one setting for the whole process and outlasts the test, so a test that needs a
  // certain camera must set it itself.
  setCameraElement(kTestCamera);
  EXPECT_TRUE(checkCameraAvailability(Source{.Id = 0}));
  // Fails while the text is parsed, before any state change, so this answer does not take the
  // probe's full bound.
  setCameraElement("nosuchelement device=/dev/video%d");
  EXPECT_FALSE(checkCameraAvailability(Source{.Id = 0}));
}

// A device whose open never returns (a FIFO without writer stands in for a
// hung driver): the probe answers "unavailable" at its bound and the stuck
// open ends on its own once the device gives way.
TEST_F(GstreamerTest, AProbeWhoseDeviceHangsEndsAtTheBound) {
  char dir[] = "/tmp/grprobeXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/video4";
  // Opening a FIFO for reading blocks until someone opens it for writing, which holds the probe
  // inside its state change.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  setCameraElement(std::string("filesrc location=") + dir + "/video%d");
  // With 300 ms the caller returns after about half a second at most: the bound plus the 200 ms
  // grace in boundedProbe.
  setProbeBound(std::chrono::milliseconds(300));
  EXPECT_FALSE(checkCameraAvailability(Source{.Id = 4}));
  // The caller has its answer, yet the probe's thread is still stuck in the open and has been kept
  // for a later join.
  EXPECT_EQ(lateProbes(), 1u);
  // The writer lets the blocked open through; the probe then ends.
  const int w = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  close(w);
  // Polls for up to 500 times 10 ms, about five seconds. Each call joins the probes that have
  // ended, so the count drops to 0 once the thread is through.
  for (int i = 0; i < 500 && lateProbes() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(lateProbes(), 0u);
  // Bound and element are process-wide, so both go back to their defaults; the description test
  // below compares against the default element.
  setProbeBound(std::chrono::milliseconds(5000));
  setCameraElement("v4l2src device=/dev/video%d");
  unlink(fifo.c_str());
  rmdir(dir);
}

// ---- pipelines ----

TEST(PipelineDescription, IsTheSourceTheEncoderAndTheAppsink) {
  // Depends on the default camera element, so a test that changes it earlier in the same process
  // has to restore it.
  EXPECT_EQ(getVideoSrc(3), "v4l2src device=/dev/video3 ! videoconvert");
  const struct {
    const char* codec;
    const char* want;
  } cases[] = {
      {"vp8",
       "v4l2src device=/dev/video3 ! videoconvert ! vp8enc error-resilient=partitions keyframe-max-dist=10 "
       "auto-alt-ref=true cpu-used=5 deadline=1 ! appsink name=appsink"},
      {"vp9", "v4l2src device=/dev/video3 ! videoconvert ! vp9enc ! appsink name=appsink"},
      {"h264",
       "v4l2src device=/dev/video3 ! videoconvert ! video/x-raw,format=I420 ! x264enc speed-preset=ultrafast "
       "tune=zerolatency key-int-max=20 ! video/x-h264,stream-format=byte-stream ! appsink name=appsink"},
      {"VP8", ""},
      {"av1", ""},
  };
  // Codec names are matched with their case: "VP8" gives an empty description just like the
  // unknown "av1".
  for (const auto& c : cases) EXPECT_EQ(pipelineDescription(c.codec, getVideoSrc(3)), c.want) << c.codec;
}

// An unknown codec, a missing element and broken syntax must fail in the same way: an error that
// is ErrSourcesGstreamer and an empty handle with number 0, on which Start and Stop do nothing.
TEST(CreatePipeline, RefusesWhatItCannotBuild) {
  const struct {
    const char* codec;
    std::string src;
    std::string wantPrefix;
  } cases[] = {
      {"av1", "videotestsrc", "ошибка gstreamer: Unhandled codec: av1"},
      {"", "videotestsrc", "ошибка gstreamer: Unhandled codec: "},
      {"vp8", "nosuchelement", "ошибка gstreamer: no element \"nosuchelement\""},
      {"vp8", "videotestsrc ! ! videoconvert", "ошибка gstreamer: "},
  };
  for (const auto& c : cases) {
    auto [p, err] = CreatePipeline(c.codec, {}, c.src, 1);
    EXPECT_TRUE(err.Is(vtt::ErrSourcesGstreamer)) << c.codec << " " << c.src;
    // Compares only the beginning, since the rest of the text may come from GStreamer's parser.
    EXPECT_EQ(err.Message().rfind(c.wantPrefix, 0), 0u) << err.Message();
    EXPECT_TRUE(p.Empty());
    EXPECT_EQ(p.id(), 0);
    p.Start();  // nothing to start
    p.Stop();
  }
}

// Takes an element out of this process's registry while it lives, so that
// the element is missing whatever is installed, and puts it back after.
class HiddenElement {
 public:
  explicit HiddenElement(const char* name) {
    gst_init(nullptr, nullptr);
    // The lookup's reference keeps the factory alive once the registry has let go of it. Null
    // means that the element was not installed, and the destructor then has nothing to put back.
    feature_ = reinterpret_cast<GstPluginFeature*>(gst_element_factory_find(name));
    if (feature_ != nullptr) gst_registry_remove_feature(gst_registry_get(), feature_);
  }
  ~HiddenElement() {
    if (feature_ == nullptr) return;
    gst_registry_add_feature(gst_registry_get(), feature_);
    gst_object_unref(feature_);
  }
  // A copy would put the feature back twice and release the one reference twice.
  HiddenElement(const HiddenElement&) = delete;
  HiddenElement& operator=(const HiddenElement&) = delete;

 private:
  GstPluginFeature* feature_ = nullptr;  // our reference while it is out
};

TEST(CreatePipeline, AMissingEncoderIsAnError) {
  // Remembered because the machine may lack the encoder; the last check then expects it to be
  // missing still.
  const bool installed = HasElement("x264enc");
  {
    // The inner block ends this object's life before the final check, which therefore sees the
    // restored registry.
    HiddenElement hidden("x264enc");
    ASSERT_FALSE(HasElement("x264enc"));
    auto [p, err] = CreatePipeline("h264", {}, "videotestsrc ! videoconvert", 1);
    EXPECT_TRUE(err.Is(vtt::ErrSourcesGstreamer));
    EXPECT_EQ(err.Message(), "ошибка gstreamer: no element \"x264enc\"");
    EXPECT_TRUE(p.Empty());
  }
  EXPECT_EQ(HasElement("x264enc"), installed) << "the encoder is back for the tests after this one";
}

// One codec with what is needed to verify it: the encoder that must be installed, and the caps and
// decoder for Decode. The decoder text may be a chain of elements, as for H.264, where a parser
// comes first.
struct CodecCase {
  const char* codec;
  const char* encoder;
  const char* caps;
  const char* decoder;
  // Lets gtest print the codec's name for a failing case instead of the raw bytes of the struct.
  friend void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.codec; }
};

class EncodedFrames : public GstreamerTest, public ::testing::WithParamInterface<CodecCase> {};

// Runs a real pipeline from test picture to encoder, then decodes the recording with an
// independent decoder. Frame count and size must survive the round trip.
TEST_P(EncodedFrames, DecodeToTheCameraPicture) {
  const auto& c = GetParam();
  // scripts/install_deps.sh installs every encoder of the codec table.
  ASSERT_TRUE(HasElement(c.encoder)) << c.encoder << " is not installed";
  // Has to come before getVideoSrc, which builds its text from the element set at that moment.
  setCameraElement(kTestCamera);
  auto sink = std::make_shared<RecordingSink>();
  auto [p, err] = CreatePipeline(c.codec, {sink}, getVideoSrc(5), 5);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(p.id(), 5);
  EXPECT_EQ(p.codecName(), c.codec);
  EXPECT_EQ(p.clockRate(), 90000.0f);
  p.Start();
  // Twenty frames take about two thirds of a second at 30 per second, and span more than one
  // key-frame interval of the VP8 settings.
  ASSERT_TRUE(sink->WaitFor(20));
  p.Stop();
  const auto frames = sink->Frames();
  // Taken after Stop and compared again once decoding is over, which gives a stray late frame time
  // to show up.
  const size_t afterStop = frames.size();

  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames.front().key) << "a stream starts with a key frame";
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_GT(frames[i].timestamp, frames[i - 1].timestamp) << "frame " << i;
  }
  // One frame lasts 1e9 / 30 = 33333333.3 ns, but durations are whole nanoseconds, hence the
  // tolerance of 1.
  for (const auto& f : frames) EXPECT_NEAR(f.duration, 1e9 / 30, 1) << "30 frames per second";
  const auto d = Decode(frames, c.caps, c.decoder);
  EXPECT_EQ(d.count, frames.size());
  EXPECT_EQ(d.width, 320);
  EXPECT_EQ(d.height, 240);
  EXPECT_EQ(sink->Count(), afterStop) << "no frame after Stop";
}

INSTANTIATE_TEST_SUITE_P(Codecs, EncodedFrames,
                         ::testing::Values(CodecCase{"vp8", "vp8enc", "video/x-vp8", "vp8dec"},
                                           CodecCase{"vp9", "vp9enc", "video/x-vp9", "vp9dec"},
                                           CodecCase{"h264", "x264enc", "video/x-h264,stream-format=byte-stream",
                                                     "h264parse ! openh264dec"}),
                         [](const auto& info) { return std::string(info.param.codec); });

// ---- key-frame requests ----

// Counts the force-key-unit events that pipelines' appsinks send up to their
// encoders, through GStreamer's tracing hook (nothing inside a pipeline is
// reachable from outside it).
struct KeyUnitTracer {
  // GObject requires the parent instance as the first member, and likewise the parent class in the
  // class struct below.
  GstTracer parent;
};
struct KeyUnitTracerClass {
  GstTracerClass parent_class;
};
// Generates key_unit_tracer_get_type and refers to the init and class_init functions, which must
// therefore exist although they have nothing to do.
G_DEFINE_TYPE(KeyUnitTracer, key_unit_tracer, GST_TYPE_TRACER)
void key_unit_tracer_init(KeyUnitTracer*) {}
void key_unit_tracer_class_init(KeyUnitTracerClass*) {}

class KeyUnitEvents {
 public:
  static void Install() {
    // A second hook would count each event twice, so later calls must not register another.
    static std::once_flag once;
    std::call_once(once, [] {
      // The tracer lives as long as the process.
      gst_tracing_register_hook(GST_TRACER(g_object_new(key_unit_tracer_get_type(), nullptr)), "pad-push-event-pre",
                                G_CALLBACK(+[](GObject*, GstClockTime, GstPad* pad, GstEvent* event) {
                                  GstObject* parent = GST_OBJECT_PARENT(pad);
                                  // The event passes several pads on its way up to the encoder.
                                  // Counting it only where it leaves the element named "appsink",
                                  // the name given in the pipeline description, makes one request
                                  // count once.
                                  if (GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM ||
                                      !gst_event_has_name(event, "GstForceKeyUnit") || parent == nullptr ||
                                      std::string_view(GST_OBJECT_NAME(parent)) != "appsink") {
                                    return;
                                  }
                                  std::lock_guard lock(mu_);
                                  ++count_;
                                  cv_.notify_all();
                                }));
    });
  }
  // The count runs for the whole process and is never reset, so tests compare it with a value read
  // just before.
  static int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  static bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return count_ >= n; });
  }

 private:
  // Static because the hook is a plain function pointer without an object to carry the state.
  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  static inline int count_ = 0;
};

// A sink that keeps the pipeline's key-frame request, as a track does.
class RequestingSink : public RecordingSink {
 public:
  void OnKeyFrameRequest(std::function<void()> request) override {
    std::lock_guard lock(mu_);
    request_ = std::move(request);
  }
  void RequestKeyFrame() {
    std::function<void()> request;
    {
      std::lock_guard lock(mu_);
      // Copied so that the request runs with mu_ released; the pipeline's code is then free to
      // call back into this sink.
      request = request_;
    }
    // Returns only from this helper when no request was set; the failure is recorded, but the
    // calling test goes on.
    ASSERT_TRUE(request);
    request();
  }

 private:
  std::mutex mu_;
  std::function<void()> request_;
};

// Requests inside the rate limit are not dropped: the first is sent at once,
// and one key frame at the limit's end answers all the others.
TEST_F(GstreamerTest, KeyFrameRequestsInsideTheLimitAreAnsweredAtItsEnd) {
  KeyUnitEvents::Install();
  setCameraElement(kTestCamera);
  auto sink = std::make_shared<RequestingSink>();
  auto [p, err] = CreatePipeline("vp8", {sink}, getVideoSrc(6), 6);
  ASSERT_FALSE(err) << err.Message();
  p.Start();
  // Waits for a running encoder first, so that the requests below meet a pipeline that is already
  // producing frames.
  ASSERT_TRUE(sink->WaitFor(1));
  const int before = KeyUnitEvents::Count();
  for (int i = 0; i < 4; ++i) sink->RequestKeyFrame();
  // Read without waiting: the first request must have sent its event before RequestKeyFrame
  // returned.
  EXPECT_EQ(KeyUnitEvents::Count(), before + 1) << "the first request goes to the encoder at once";
  // Four requests make two events: one at once and one for the three held back, so the count goes
  // from `before` to `before` + 2.
  ASSERT_TRUE(KeyUnitEvents::WaitFor(before + 2)) << "the others are answered at the limit's end";
  EXPECT_EQ(KeyUnitEvents::Count(), before + 2) << "by one key frame";
  p.Stop();
}

TEST_F(GstreamerTest, ARebuiltCameraPipelineStopsTheOneItReplaces) {
  setCameraElement(kTestCamera);
  auto first = std::make_shared<RecordingSink>();
  auto [p1, err1] = CreatePipeline("vp8", {first}, getVideoSrc(3), 3);
  ASSERT_FALSE(err1);
  p1.Start();
  ASSERT_TRUE(first->WaitFor(2));

  auto second = std::make_shared<RecordingSink>();
  // Uses number 3 again, which makes it the successor of the first pipeline. The first sink's
  // count is read right after this call, before the new pipeline starts, so the old one must
  // already be stopped when the call returns.
  auto [p2, err2] = CreatePipeline("vp8", {second}, getVideoSrc(3), 3);
  ASSERT_FALSE(err2);
  const size_t firstCount = first->Count();
  p2.Start();
  ASSERT_TRUE(second->WaitFor(3));
  // The new pipeline has its own encoder, so a receiver can decode it without any frame of the old
  // one.
  EXPECT_TRUE(second->Frames().front().key);

  // The old handle's Stop leaves the new pipeline alone.
  p1.Stop();
  // The count is read after the old handle's Stop; three more frames prove that the new pipeline
  // is still running.
  const size_t before = second->Count();
  ASSERT_TRUE(second->WaitFor(before + 3));
  EXPECT_EQ(first->Count(), firstCount) << "the replaced pipeline's frames stopped with it";

  p2.Stop();
  // Stop may be called again on a stopped pipeline without effect.
  p2.Stop();
  p2.Start();  // a stopped pipeline is not played again
  const size_t stopped = second->Count();
  // Another camera's pipeline runs meanwhile, so frames would have had time to come.
  auto other = std::make_shared<RecordingSink>();
  // Number 4 keeps it from replacing anything; its five frames serve as a clock for the check
  // below.
  auto [p3, err3] = CreatePipeline("vp8", {other}, getVideoSrc(4), 4);
  ASSERT_FALSE(err3);
  p3.Start();
  ASSERT_TRUE(other->WaitFor(5));
  p3.Stop();
  EXPECT_EQ(second->Count(), stopped);
}

// The failing sink stands first in the list, so its error would keep frames from the second if the
// pipeline gave up at the first error.
TEST_F(GstreamerTest, ASinkThatFailsDoesNotKeepFramesFromTheNext) {
  setCameraElement(kTestCamera);
  auto failing = std::make_shared<RecordingSink>(platform::Error::New("track closed"));
  auto good = std::make_shared<RecordingSink>();
  auto [p, err] = CreatePipeline("vp8", {failing, good}, getVideoSrc(1), 1);
  ASSERT_FALSE(err);
  p.Start();
  ASSERT_TRUE(good->WaitFor(5));
  p.Stop();
  // Read after Stop, when both counts are final. They match because the failing sink records a
  // frame before refusing it and goes on being offered later ones.
  EXPECT_EQ(failing->Count(), good->Count());
}

// Blocks a hot-plug handler, and with it the main loop's thread, while a pipeline is created and
// started. Frames must still arrive, as they come on the pipeline's own streaming thread.
TEST_F(GstreamerTest, FramesFlowWhileAHotPlugHandlerHoldsTheMainLoop) {
  platform::Chan<int> entered(1);
  platform::Chan<int> release(1);
  getSources(
      [&](const std::string&) {
        entered.TrySend(1);
        release.RecvFor(kWait);
      },
      nullptr);
  fake::Plug({.Name = "slow handler"});
  // Makes sure that the handler is already holding the loop before the pipeline is created.
  ASSERT_TRUE(entered.RecvFor(kWait).ok());

  setCameraElement(kTestCamera);
  auto sink = std::make_shared<RecordingSink>();
  auto [p, err] = CreatePipeline("vp8", {sink}, getVideoSrc(2), 2);
  ASSERT_FALSE(err);
  p.Start();
  EXPECT_TRUE(sink->WaitFor(5));
  p.Stop();
  // Frees the handler at once; otherwise it would keep the loop's thread for up to kWait.
  release.TrySend(1);
}

TEST_F(GstreamerTest, ACameraThatCannotBeOpenedGivesNoFrames) {
  // The default camera element on a device that does not exist.
  auto sink = std::make_shared<RecordingSink>();
  auto [p, err] = CreatePipeline("vp8", {sink}, getVideoSrc(99), 99);
  ASSERT_FALSE(err) << "it parses; opening fails only when it plays";
  EXPECT_FALSE(checkCameraAvailability(Source{.Id = 99}));
  p.Start();
  p.Stop();
  EXPECT_EQ(sink->Count(), 0u);
}

TEST_F(GstreamerTest, TheMainLoopStopsAndStartsAgain) {
  // Ends the old loop before the new one starts. Assigning directly would run Start while the old
  // loop still existed.
  loop_.reset();
  loop_ = MainLoop::Start();
  Receiver r;
  getSources(r.add(), r.remove());
  // The monitor's watch is attached to a main context that outlives the loop, so events flow again
  // as soon as a new loop runs it.
  fake::Plug({.Name = "again"});
  EXPECT_EQ(r.Next().name, "again");
}

}  // namespace
}  // namespace gripton_remote_control::video_translator::gstreamer
