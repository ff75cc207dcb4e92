/*
 * Runs VideoTranslator through starts, changes, stops, camera removals and lost connections, with
 * listing, probing, joining and the room service replaced by in-memory fakes while the GStreamer
 * pipelines stay real and encode a test source. The fixture's backend lambdas work on the
 * fixture's own members: a test sets a failure there or in FakeRooms, calls the translator, then
 * checks what the fakes recorded. Two smaller tests cover compareSources and the track sink by
 * themselves. The last test uses DefaultBackend against a fake camera, a TURN server and a fake
 * LiveKit server, replacing just the configuration and token steps.
 */
#include "gripton_remote_control/video_translator/translator/video_translator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "gripton_remote_control/video_translator/gstreamer/main_loop.h"
#include "gripton_remote_control/video_translator/livekit_client/webrtc/peer_connection.h"
#include "gripton_remote_control/video_translator/livekit_client/access_token.h"
#include "gripton_remote_control/video_translator/video_translator_types/video_errors.h"
#include "tests/support/fake_camera/fake_camera.h"
#include "tests/support/fake_livekit/fake_livekit.h"
#include "tests/support/turn_server/turn_server.h"

namespace gripton_remote_control::video_translator::translator {
namespace {

namespace vt = video_translator_types;

// is-live=true makes videotestsrc produce buffers at the clock's pace, 30 a second here, as a
// camera would, instead of as fast as the encoder takes them.
constexpr const char* kTestCamera =
    "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=30/1 ! identity name=cam%d";

// The selection defaults to false, so an expected camera written without the third argument
// asserts that it is unselected.
Source cam(int64_t id, std::string name, bool selected = false) {
  Source s;
  s.Id = id;
  s.Name = std::move(name);
  s.Selected = selected;
  return s;
}

// Lets the test thread wait until a camera's pipeline has really delivered a frame; frames are
// written from outside that thread, hence the mutex and the condition variable.
class CountingSink : public frame_sink::IFrameSink {
 public:
  Error WriteFrame(const frame_sink::EncodedFrame& f) override {
    std::lock_guard lock(mu_);
    // A frame without bytes does not count, so WaitFrame proves that encoded data came through.
    if (!f.Data.empty()) ++frames_;
    cv_.notify_all();
    return nullptr;
  }
  bool WaitFrame() {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping, so a frame that arrived earlier returns true at
    // once; after 20 seconds without one the result is false.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return frames_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int frames_ = 0;
};

// Answers as the flags say and records the room calls in order. The methods lock mu, while the
// tests read and set the fields directly between translator calls.
class FakeRooms : public IRoomService {
 public:
  std::pair<std::string, Error> CreateRoom(const std::string& name) override {
    std::lock_guard lock(mu);
    // Recorded before the failure check, so an empty `created` means that creation was not even
    // tried, not that it was refused.
    created.push_back(name);
    if (failCreate) return {"", Error::New("create refused")};
    return {name, nullptr};
  }
  std::pair<std::vector<std::string>, Error> ListRooms(const std::string& name) override {
    std::lock_guard lock(mu);
    // An empty list without an error: the room is missing, which differs from a listing that
    // failed.
    if (noRooms) return {{}, nullptr};
    // Echoes the asked name, so a room seems to exist whether or not it was created or has been
    // deleted.
    return {{name}, nullptr};
  }
  std::pair<std::vector<std::string>, Error> ListParticipants(const std::string&) override {
    std::lock_guard lock(mu);
    if (failList) return {{}, Error::New("list refused")};
    return {inRoom, nullptr};
  }
  Error RemoveParticipant(const std::string& room, const std::string& identity) override {
    std::lock_guard lock(mu);
    // Joined as "room/identity", for example "room-pin/publisher_ch_1", so one comparison checks
    // both. inRoom is left unchanged by a removal.
    removed.push_back(room + "/" + identity);
    return nullptr;
  }
  Error DeleteRoom(const std::string& room) override {
    std::lock_guard lock(mu);
    deleted.push_back(room);
    return nullptr;
  }

  std::mutex mu;
  bool failCreate = false, failList = false, noRooms = false;
  // inRoom is the scripted answer of ListParticipants; joins do not fill it, so a test that needs
  // occupants sets it by hand.
  std::vector<std::string> inRoom, created, removed, deleted;
};

// Gives each test a fresh translator over the fakes. mu_ guards what the probe and publish lambdas
// share, since a participant's start may run on another thread.
class TranslatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = gstreamer::MainLoop::Start();
    gstreamer::setCameraElement(kTestCamera);
    rooms_ = std::make_shared<FakeRooms>();
    TranslatorBackend b;
    b.listCameras = [this](DeviceAddHandler, DeviceDeleteHandler) {
      // Reads listed_ at call time, so a test can replace the camera list after SetUp.
      return std::pair<std::vector<Source>, Error>{listed_, nullptr};
    };
    b.probeCamera = [this](const Source& s) {
      std::lock_guard lock(mu_);
      probed_.push_back(s.Id);
      return !busy_.contains(s.Id);
    };
    // Nothing connects to this address: the fake publish ignores its url argument.
    b.videoConfig = [] { return std::expected<VideoConfig, Error>(VideoConfig{"ws://127.0.0.1:1", "", "", ""}); };
    b.getToken = [](const std::string&, const std::string&, int64_t) {
      return std::pair<std::string, Error>{"token", nullptr};
    };
    b.publish = [this](const std::string&, const std::string&, int64_t n,
                       std::function<void()> lost) -> std::pair<Publisher, Error> {
      // A shared int stands in for the connection. The fixture keeps just a weak_ptr to it, so
      // expired() later shows that the translator has let go of it.
      auto conn = std::make_shared<int>(static_cast<int>(n));
      auto sink = std::make_shared<CountingSink>();
      std::lock_guard lock(mu_);
      // The report, connection and sink are recorded before the refusal below, so a refused join
      // leaves a trace too. A second publish of the same camera replaces its entries in lost_ and
      // sinks_ but adds one to connections_.
      lost_[n] = std::move(lost);
      connections_.push_back(conn);
      sinks_[n] = sink;
      if (unjoinable_.contains(n)) {
        return {{}, vt::WrapError(vt::ErrStartStreamConnectToRoom, "join refused")};
      }
      return {Publisher{conn, sink}, nullptr};
    };
    b.rooms = rooms_;
    tr_ = std::make_unique<VideoTranslator>(std::move(b));
  }
  void TearDown() override {
    // The translator goes first, so its pipelines end while the main loop still runs.
    tr_.reset();
    loop_.reset();
  }

  // The pin "pin" leads to the room "room-pin", and the channel "ch" with camera 3 to the
  // participant "publisher_ch_3"; the expectations below are built on these.
  std::pair<NewStreamResult, Error> start(std::vector<Source> selected) {
    return tr_->StartStream(NewStreamData{"pin", "ch", std::move(selected)}, nullptr, nullptr);
  }
  std::pair<ChangeStreamResult, Error> change(std::vector<Source> selected) {
    return tr_->ChangeStream(ChangeStreamData{"ch", std::move(selected)}, nullptr, nullptr);
  }

  std::unique_ptr<gstreamer::MainLoop> loop_;
  std::shared_ptr<FakeRooms> rooms_;
  std::unique_ptr<VideoTranslator> tr_;
  std::vector<Source> listed_ = {cam(1, "Cam A"), cam(2, "Cam B"), cam(3, "Cam C")};
  std::mutex mu_;
  std::set<int64_t> busy_, unjoinable_;
  std::vector<int64_t> probed_;
  std::vector<std::weak_ptr<int>> connections_;
  std::map<int64_t, std::shared_ptr<CountingSink>> sinks_;
  std::map<int64_t, std::function<void()>> lost_;  // each camera's connection-lost report
};

using Names = std::vector<std::string>;

// Identity is the pair, not its joined text: "Cam" with 12 and "Cam1" with 2 both read "Cam12" yet
// are different cameras. In the append case the reported B is marked selected and still comes out
// unselected, because selection is taken from the current list alone.
TEST(CompareSources, KeysOnTheNameAndNumberPair) {
  struct Case {
    const char* what;
    std::vector<Source> reported, current, want;
  };
  const Case cases[] = {
      {"the same camera keeps its choice", {cam(2, "Cam1")}, {cam(2, "Cam1", true)}, {cam(2, "Cam1", true)}},
      {"same concatenated text is another camera", {cam(12, "Cam")}, {cam(2, "Cam1", true)}, {cam(12, "Cam")}},
      {"same number under another name is another camera", {cam(2, "Other")}, {cam(2, "Cam", true)},
       {cam(2, "Other")}},
      {"a new camera is appended unselected", {cam(1, "A"), cam(2, "B", true)}, {cam(1, "A", true)},
       {cam(1, "A", true), cam(2, "B")}},
      {"an unplugged camera is dropped", {cam(2, "B")}, {cam(1, "A", true), cam(2, "B", true)}, {cam(2, "B", true)}},
      {"nothing reported empties the list", {}, {cam(1, "A", true)}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(compareSources(c.reported, c.current), c.want) << c.what;
}

TEST_F(TranslatorTest, StartsOnlyCamerasListedUnderTheSameNameAndNumberThatPassTheProbe) {
  struct Case {
    const char* what;
    Source wanted;
    bool started;
  };
  // Camera 12 "Cam" is listed so that asking for 2 "Cam1" collides with it in joined text; camera
  // 4 is listed but fails the probe.
  listed_ = {cam(12, "Cam"), cam(3, "Cam C"), cam(4, "Busy")};
  busy_ = {4};
  const Case cases[] = {
      {"name and number match", cam(3, "Cam C"), true},
      {"name+number text matches, pair does not", cam(2, "Cam1"), false},
      {"number listed under another name", cam(3, "Other"), false},
      {"listed but held by another program", cam(4, "Busy"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fakes keep recording across the cases, so both records are emptied before each.
    rooms_->created.clear();
    probed_.clear();
    auto [res, err] = start({c.wanted});
    EXPECT_EQ(probed_, std::vector<int64_t>{c.wanted.Id});  // probed whether listed or not
    if (c.started) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(res, (NewStreamResult{"room-pin", {"publisher_ch_3"}}));
      // A start appends to the participant list, so without this stop the later cases would find
      // camera 3 still in it.
      EXPECT_FALSE(tr_->StopStream());
    } else {
      EXPECT_TRUE(err.Is(vt::ErrNotSelected)) << err.Message();
      // The refusal comes before the room step, so a wrong choice of camera leaves no empty room
      // on the server.
      EXPECT_TRUE(rooms_->created.empty());
      EXPECT_TRUE(tr_->GetTotalUsers().empty());
    }
  }
}

TEST_F(TranslatorTest, AFailedStartStopsAndRemovesTheParticipantsItBegan) {
  // Camera 1 can join and camera 2 cannot, so the rollback has to cover a participant that did
  // start.
  unjoinable_ = {2};
  auto [res, err] = start({cam(1, "Cam A"), cam(2, "Cam B")});
  EXPECT_TRUE(err.Is(vt::ErrStartStreamConnectToRoom)) << err.Message();
  EXPECT_EQ(vt::DetectedError(err, "start"), "0104-006");
  // The result still names the room and both participants, although the start failed and they have
  // been removed.
  EXPECT_EQ(res.RoomName, "room-pin");
  EXPECT_EQ(res.Users, (Names{"publisher_ch_1", "publisher_ch_2"}));
  // Nothing of the failed start is left: not in the list, not in the room,
  // no open connection.
  EXPECT_TRUE(tr_->GetTotalUsers().empty());
  // Sorted because the order in which the two are removed is not part of what is tested.
  std::sort(rooms_->removed.begin(), rooms_->removed.end());
  EXPECT_EQ(rooms_->removed, (Names{"room-pin/publisher_ch_1", "room-pin/publisher_ch_2"}));
  for (const auto& c : connections_) EXPECT_TRUE(c.expired());
}

// The fake publish records even refused joins, so an empty connections_ proves that no join was
// tried.
TEST_F(TranslatorTest, AFailedRoomCreationStartsNoParticipant) {
  rooms_->failCreate = true;
  auto [res, err] = start({cam(1, "Cam A")});
  EXPECT_TRUE(err.Is(vt::ErrStartStreamCreateRoom)) << err.Message();
  EXPECT_EQ(res, NewStreamResult{});
  EXPECT_TRUE(connections_.empty());
}

TEST_F(TranslatorTest, StartPublishesFramesAndChangeAddsAndRemovesCameras) {
  auto [res, err] = start({cam(1, "Cam A"), cam(2, "Cam B")});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.Users, (Names{"publisher_ch_1", "publisher_ch_2"}));
  // StartStream may return before the first frame is encoded, so the test waits for each sink.
  ASSERT_TRUE(sinks_[1]->WaitFrame());
  ASSERT_TRUE(sinks_[2]->WaitFrame());
  EXPECT_EQ(tr_->GetMainParticipantName(2), "publisher_ch_2");
  // No camera has the number -1, which the stream manager uses for "no main camera"; the name is
  // then empty.
  EXPECT_EQ(tr_->GetMainParticipantName(-1), "");

  // Choosing the running cameras again must not take them out of the room, so viewers see no
  // interruption.
  auto same = change({cam(1, "Cam A"), cam(2, "Cam B")});
  EXPECT_FALSE(same.second);
  EXPECT_EQ(same.first.Users, (Names{"publisher_ch_1", "publisher_ch_2"}));
  EXPECT_TRUE(rooms_->removed.empty());

  // From {1, 2} to {2, 3}: 1 leaves, 2 stays untouched and 3 joins. Kept participants come before
  // added ones in the result.
  auto swapped = change({cam(2, "Cam B"), cam(3, "Cam C")});
  EXPECT_FALSE(swapped.second) << swapped.second.Message();
  EXPECT_EQ(swapped.first.Users, (Names{"publisher_ch_2", "publisher_ch_3"}));
  EXPECT_EQ(rooms_->removed, (Names{"room-pin/publisher_ch_1"}));
  EXPECT_TRUE(sinks_[3]->WaitFrame());

  busy_ = {1};
  auto refused = change({cam(1, "Cam A")});
  EXPECT_TRUE(refused.second.Is(vt::ErrNotSelected));
  EXPECT_TRUE(tr_->GetTotalUsers().empty());  // the deselected ones went first

  // The room listing succeeds but is empty. Camera 1 is freed as well, so the probe passes and the
  // error can come from the missing room alone.
  rooms_->noRooms = true;
  busy_.clear();
  auto roomless = change({cam(1, "Cam A")});
  EXPECT_TRUE(roomless.second.Is(vt::ErrChangeStreamConnectToRoom)) << roomless.second.Message();
  EXPECT_EQ(vt::DetectedError(roomless.second, "change"), "0105-006");
}

// The media server connection of one camera is given up: the handler hears
// its number once, and EndLostParticipants stops that camera alone. A
// participant stopped on purpose (its camera deselected) reports nothing.
TEST_F(TranslatorTest, ALostConnectionEndsOnlyThatCamera) {
  std::mutex mu;
  std::vector<int64_t> heard;
  // In this test the handler runs on the test's own thread, because the stored reports are called
  // directly.
  tr_->SetOnParticipantLost([&](int64_t n) {
    std::lock_guard lock(mu);
    heard.push_back(n);
  });
  ASSERT_FALSE(start({cam(1, "Cam A"), cam(2, "Cam B"), cam(3, "Cam C")}).second);
  ASSERT_TRUE(sinks_[1]->WaitFrame());
  EXPECT_TRUE(tr_->EndLostParticipants().empty());

  // A report tells the handler but ends nothing: camera 2 stays in the list through the change
  // below until EndLostParticipants takes it out.
  lost_[2]();
  lost_[2]();  // reported once
  ASSERT_FALSE(change({cam(1, "Cam A"), cam(2, "Cam B")}).second);  // 3 stops on purpose
  // Camera 3 was stopped by the change, so this late report must not reach the handler.
  lost_[3]();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(heard, std::vector<int64_t>{2});
  }
  // Drops the removal of camera 3 made by the change, leaving just what EndLostParticipants
  // removes.
  rooms_->removed.clear();
  EXPECT_EQ(tr_->EndLostParticipants(), std::vector<int64_t>{2});
  EXPECT_EQ(tr_->GetTotalUsers(), (Names{"publisher_ch_1"}));
  EXPECT_EQ(rooms_->removed, (Names{"room-pin/publisher_ch_2"}));
  EXPECT_TRUE(tr_->EndLostParticipants().empty());
}

TEST_F(TranslatorTest, DeleteDeviceTranslationRemovesEveryParticipantOfTheCamera) {
  ASSERT_FALSE(start({cam(1, "Cam A")}).second);
  ASSERT_FALSE(start({cam(1, "Cam A"), cam(2, "Cam B")}).second);  // a second start appends
  EXPECT_EQ(tr_->GetTotalUsers(), (Names{"publisher_ch_1", "publisher_ch_1", "publisher_ch_2"}));

  // A camera without participants is a success that changes nothing, not an error.
  EXPECT_FALSE(tr_->DeleteDeviceTranslation(7));
  EXPECT_EQ(tr_->GetTotalUsers().size(), 3u);
  EXPECT_TRUE(rooms_->removed.empty());

  // Camera 1 has two participants under one identity, so the room service is asked to remove that
  // identity twice.
  EXPECT_FALSE(tr_->DeleteDeviceTranslation(1));
  EXPECT_EQ(tr_->GetTotalUsers(), (Names{"publisher_ch_2"}));
  EXPECT_EQ(rooms_->removed, (Names{"room-pin/publisher_ch_1", "room-pin/publisher_ch_1"}));
}

TEST_F(TranslatorTest, StopKeepsTheListWhenTheRoomCannotBeListedAndEmptiesItOtherwise) {
  ASSERT_FALSE(start({cam(1, "Cam A")}).second);
  // With the occupants unknown, the stop fails before deleting the room and keeps the list, so a
  // second stop still has something to work on.
  rooms_->failList = true;
  Error err = tr_->StopStream();
  EXPECT_TRUE(err.Is(vt::ErrDeleteUser)) << err.Message();
  EXPECT_EQ(tr_->GetTotalUsers(), (Names{"publisher_ch_1"}));
  EXPECT_TRUE(rooms_->deleted.empty());

  rooms_->failList = false;
  // Removal follows the server's list, not the translator's own, so "someone" is put out as well
  // before the room is deleted.
  rooms_->inRoom = {"publisher_ch_1", "someone"};
  EXPECT_FALSE(tr_->StopStream());
  EXPECT_TRUE(tr_->GetTotalUsers().empty());
  EXPECT_EQ(rooms_->removed, (Names{"room-pin/publisher_ch_1", "room-pin/someone"}));
  EXPECT_EQ(rooms_->deleted, (Names{"room-pin"}));
}

TEST(TrackFrameSink, WritesEachFrameToTheTrack) {
  auto track = std::make_shared<livekit_client::webrtc::LocalVideoTrack>("video", "video_1");
  std::vector<uint8_t> got;
  int64_t ts = 0;
  bool key = false;
  // The bound writer copies the bytes, because a span does not own them.
  track->Bind([&](std::span<const uint8_t> f, int64_t t, bool k) {
    got.assign(f.begin(), f.end());
    ts = t;
    key = k;
    return Error();
  });
  const std::vector<uint8_t> bytes = {1, 2, 3};
  auto sink = NewTrackFrameSink(track);
  // 5,000,000,000 does not fit in 32 bits, so a timestamp narrowed on the way would fail the check
  // below.
  EXPECT_FALSE(sink->WriteFrame(frame_sink::EncodedFrame{bytes, 5'000'000'000, 33, true}));
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(ts, 5'000'000'000);
  EXPECT_TRUE(key);
}

// The whole road of one camera: listed by the device monitor, probed, its
// room made and its participant joined through the media server's APIs, and
// its pipeline's VP8 frames arriving at the far end of the room.
TEST(TranslatorEndToEnd, AFakeCameraPublishesIntoTheRoom) {
  using tests::fake_livekit::Json;
  using namespace std::chrono_literals;
  constexpr const char* kKey = "APIkey1";
  constexpr const char* kSecret = "a-secret-long-enough-for-hs256-signing";
  tests::support::fake_camera::Register();
  auto loop = gstreamer::MainLoop::Start();
  gstreamer::setCameraElement(kTestCamera);
  // The 4 at the end of the device path becomes the camera number, which is why the Id 4 and the
  // identity publisher_ch_4 appear below.
  tests::support::fake_camera::Plug({.Name = "USB Cam", .ObjectPath = "v4l2:/dev/video4", .Width = 320, .Height = 240});

  auto turn = tests::turn_server::TurnServer::Start("turnuser", "turn+pass/=");
  ASSERT_TRUE(turn);
  auto server = tests::fake_livekit::StartFakeLivekit(kKey, kSecret);
  ASSERT_TRUE(server);
  // Waits for the server's "done" after each command, so the scripted replies are in place before
  // the translator connects.
  auto command = [&](const Json& cmd) {
    server->Command(cmd);
    return server->WaitEvent("done").has_value();
  };
  Json ice = Json::array();
  // The same ICE list goes to the server's media side and into the join message, so both ends use
  // the one TURN server.
  ice.push_back(Json{{"urls", Json::array({turn->URL()})}, {"username", "turnuser"}, {"credential", "turn+pass/="}});
  ASSERT_TRUE(command({{"cmd", "sfu"}, {"iceServers", ice}}));
  Json join = {{"join",
                {{"room", {{"sid", "RM_1"}, {"name", "room-pin"}}},
                 {"participant", {{"sid", "PA_self"}, {"identity", "publisher_ch_4"}}},
                 {"otherParticipants", Json::array()},
                 {"iceServers", ice}}}};
  Json send = Json::array();
  send.push_back(Json{{"json", join}, {"text", false}});
  ASSERT_TRUE(command({{"cmd", "on_connect"}, {"send", send}}));
  ASSERT_TRUE(command({{"cmd", "twirp_reply"}, {"method", "CreateRoom"}, {"json", {{"name", "room-pin"}}}}));

  VideoConfig cfg{"ws://127.0.0.1:" + std::to_string(server->port()), "", kKey, kSecret};
  TranslatorBackend b = DefaultBackend(cfg);
  // Configuration and token are replaced so that they point at the fake server; listing, probing,
  // joining and the room calls stay those of DefaultBackend.
  b.videoConfig = [cfg] { return std::expected<VideoConfig, Error>(cfg); };
  b.getToken = [&](const std::string& room, const std::string& channel, int64_t n) {
    livekit_client::VideoGrant g;
    g.RoomJoin = true;
    g.Room = room;
    g.CanPublish = true;
    // The identity must equal the one in the scripted join message, and the grant allows joining
    // and publishing in this one room.
    auto jwt = livekit_client::AccessToken(kKey, kSecret)
                   .SetIdentity("publisher_" + channel + "_" + std::to_string(n))
                   .AddGrant(g)
                   .ToJWT();
    return std::pair<std::string, Error>{jwt.value_or(""), nullptr};
  };
  // Declared after the loop and the servers, so it is destroyed before them.
  VideoTranslator tr(std::move(b));

  auto [sources, listErr] = tr.GetSources(nullptr, nullptr);
  ASSERT_FALSE(listErr) << listErr.Message();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].Id, 4);

  auto [res, err] = tr.StartStream(NewStreamData{"pin", "ch", sources}, nullptr, nullptr);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res, (NewStreamResult{"room-pin", {"publisher_ch_4"}}));
  auto add = server->WaitEvent([](const Json& e) { return e["event"] == "signal" && e["kind"] == "addTrack"; });
  ASSERT_TRUE(add);
  EXPECT_EQ((*add)["value"]["cid"], "video");
  ASSERT_TRUE(server->WaitEvent("sfu_track", 30s));
  auto stats = server->WaitEvent("sfu_rtp", 30s);
  ASSERT_TRUE(stats);
  EXPECT_GE((*stats)["frames"].get<int>(), 1);
  // A VP8 receiver cannot begin decoding without a key frame, so frames alone would not prove a
  // watchable stream.
  EXPECT_GE((*stats)["keyFrames"].get<int>(), 1);

  EXPECT_FALSE(tr.StopStream());
  EXPECT_TRUE(tr.GetTotalUsers().empty());
  EXPECT_TRUE(server->WaitEvent([](const Json& e) { return e["event"] == "twirp" && e["method"] == "DeleteRoom"; }));
}

}  // namespace
}  // namespace gripton_remote_control::video_translator::translator
