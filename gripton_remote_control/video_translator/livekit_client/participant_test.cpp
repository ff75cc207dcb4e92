#include "gripton_remote_control/video_translator/livekit_client/participant.h"

#include <gtest/gtest.h>

#include "gripton_remote_control/video_translator/livekit_client/logger.h"
#include "platform/chan.h"

namespace gripton_remote_control::video_translator::livekit_client {
namespace {

using namespace std::chrono_literals;

// An RTP receiver whose RTCP the test hands in; Close ends its reads.
class FakeReceiver final : public webrtc::RTPReceiver {
 public:
  uint32_t SSRC() const override { return 7; }
  std::expected<std::vector<webrtc::RTCPPacket>, platform::Error> ReadRTCP(const platform::Context& ctx) override {
    reads.TrySend(std::monostate{});
    auto r = batches.Recv(ctx);
    if (r) return *r;
    if (r.status == platform::ChanStatus::kClosed) return std::unexpected(webrtc::ErrReceiverClosed());
    return std::unexpected(platform::StatusError(r.status, &ctx));
  }
  platform::Chan<std::vector<webrtc::RTCPPacket>> batches{8};
  platform::Chan<std::monostate> reads{64};  // one entry per read begun
};

livekit::ParticipantInfo Info(std::initializer_list<const char*> trackSIDs) {
  livekit::ParticipantInfo info;
  info.set_sid("PA_pub");
  info.set_identity("camera-1");
  for (const char* sid : trackSIDs) {
    auto* t = info.add_tracks();
    t->set_sid(sid);
    t->set_type(livekit::VIDEO);
  }
  return info;
}

webrtc::RemoteTrack Track(const std::string& sid) { return {sid, "PA_pub|" + sid, "video", "0", 7}; }

class RemoteParticipantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    *room_ = NewRoomCallback();
    room_->Participant.OnTrackSubscribed = [this](const webrtc::RemoteTrack& t, auto pub, auto) {
      subscribed_.TrySend(t.ID + "/" + pub->SID());
    };
    room_->Participant.OnTrackSubscriptionFailed = [this](const std::string& sid, auto) { failed_.TrySend(sid); };
  }
  std::shared_ptr<RemoteParticipant> New(const livekit::ParticipantInfo& info) {
    return RemoteParticipant::New(info, room_, nullptr, [this](uint32_t ssrc) { plis_.TrySend(ssrc); });
  }

  std::shared_ptr<RoomCallback> room_ = std::make_shared<RoomCallback>();
  platform::Chan<std::string> subscribed_{8};
  platform::Chan<std::string> failed_{8};
  platform::Chan<uint32_t> plis_{8};
};

// A track whose publication is known is attached at once: receiver and
// track stored, "track subscribed" logged, OnTrackSubscribed fired once.
TEST_F(RemoteParticipantTest, KnownPublicationIsAttachedAtOnce) {
  auto p = New(Info({"TR_v"}));
  auto receiver = std::make_shared<FakeReceiver>();
  testing::internal::CaptureStderr();
  p->addSubscribedMediaTrack(Track("TR_v"), "TR_v", receiver);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(FormatLogLine(nullptr, "track subscribed",
                                   {{"participant", "camera-1"}, {"track", "TR_v"}, {"kind", "video"}})),
            std::string::npos)
      << log;
  EXPECT_EQ(*subscribed_.TryRecv(), "TR_v/TR_v");
  EXPECT_FALSE(subscribed_.TryRecv());
  auto pub = std::dynamic_pointer_cast<RemoteTrackPublication>(p->getPublication("TR_v"));
  ASSERT_TRUE(pub);
  EXPECT_TRUE(pub->IsSubscribed());
  EXPECT_EQ(pub->Receiver(), receiver);
  EXPECT_EQ(pub->TrackRemote()->SSRC, 7u);
  p->WritePLI(pub->TrackRemote()->SSRC);
  EXPECT_EQ(*plis_.TryRecv(), 7u);
}

// The publication arrives after the track: the waiting task attaches the
// track at its first look-up afterwards, once.
TEST_F(RemoteParticipantTest, TrackWaitsForItsPublication) {
  auto p = New(Info({}));
  p->addSubscribedMediaTrack(Track("TR_late"), "TR_late", std::make_shared<FakeReceiver>());
  EXPECT_FALSE(subscribed_.RecvFor(120ms));  // a few look-ups find nothing
  p->updateInfo(Info({"TR_late"}));
  auto s = subscribed_.RecvFor(2s);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "TR_late/TR_late");
  EXPECT_FALSE(subscribed_.RecvFor(200ms));
  EXPECT_FALSE(failed_.TryRecv());
}

// No publication within 5 s: OnTrackSubscriptionFailed once, nothing attached.
TEST_F(RemoteParticipantTest, SubscriptionFailsAfterFiveSeconds) {
  auto p = New(Info({}));
  const auto start = std::chrono::steady_clock::now();
  p->addSubscribedMediaTrack(Track("TR_never"), "TR_never", std::make_shared<FakeReceiver>());
  auto f = failed_.RecvFor(RemoteParticipant::kSubscriptionWait + 10s);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, "TR_never");
  EXPECT_GE(std::chrono::steady_clock::now() - start, RemoteParticipant::kSubscriptionWait);
  EXPECT_FALSE(subscribed_.TryRecv());
  EXPECT_FALSE(failed_.RecvFor(100ms));
  EXPECT_EQ(p->getPublication("TR_never"), nullptr);
}

// A participant dropped while a track waits ends the wait without a callback.
TEST_F(RemoteParticipantTest, DroppingTheParticipantEndsTheWait) {
  auto p = New(Info({}));
  p->addSubscribedMediaTrack(Track("TR_x"), "TR_x", std::make_shared<FakeReceiver>());
  p.reset();  // joins the waiting task
  EXPECT_FALSE(failed_.TryRecv());
  EXPECT_FALSE(subscribed_.TryRecv());
}

// The RTCP task hands every packet of every batch to OnRTCP in order, and
// ends when the receiver closes.
TEST_F(RemoteParticipantTest, RTCPReachesTheHandlerInOrder) {
  auto p = New(Info({"TR_v"}));
  auto pub = std::dynamic_pointer_cast<RemoteTrackPublication>(p->getPublication("TR_v"));
  ASSERT_TRUE(pub);
  platform::Chan<uint32_t> got(16);
  pub->OnRTCP([&](const webrtc::RTCPPacket& pk) { got.TrySend(pk.MediaSSRC); });
  auto receiver = std::make_shared<FakeReceiver>();
  pub->setReceiverAndTrack(receiver, Track("TR_v"));
  receiver->batches.Send({webrtc::PictureLossIndication(1, 10), webrtc::PictureLossIndication(1, 11)});
  receiver->batches.Send({webrtc::PictureLossIndication(1, 12)});
  for (uint32_t want : {10u, 11u, 12u}) {
    auto v = got.RecvFor(5s);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, want);
  }
  receiver->batches.Close();
  pub.reset();
  p.reset();  // the publication goes with its participant and joins its ended task
  EXPECT_FALSE(got.TryRecv());
}

// A publication dropped while its task waits for RTCP ends that wait.
TEST_F(RemoteParticipantTest, DroppingThePublicationEndsItsRTCPTask) {
  auto pub = std::make_shared<RemoteTrackPublication>("PA_pub", nullptr);
  auto receiver = std::make_shared<FakeReceiver>();
  pub->setReceiverAndTrack(receiver, Track("TR_v"));
  ASSERT_TRUE(receiver->reads.RecvFor(5s));  // the task is reading
  pub.reset();                               // cancels and joins it
  EXPECT_EQ(receiver.use_count(), 1);
  // Without a receiver no task starts.
  auto bare = std::make_shared<RemoteTrackPublication>("PA_pub", nullptr);
  bare->setReceiverAndTrack(nullptr, Track("TR_w"));
  EXPECT_TRUE(bare->IsSubscribed());
  EXPECT_EQ(bare->Receiver(), nullptr);
}

}  // namespace
}  // namespace gripton_remote_control::video_translator::livekit_client
