/*
 * Runs a real manager against an in-memory translator and mode manager, and checks what it
 * returns, which records it queues and which mode calls it makes. The fixture wires the fakes in;
 * a test sets their answers, calls the manager or fires a handler the fake translator has
 * captured, then reads the records and logged calls. Records stay queued until read, so several
 * tests drain those of their setup steps before the step they check. Hot-plug handlers are
 * captured by a listing, so a test that fires one must call GetStreamState first. Losses of a
 * media server are handled on another thread, so that test waits for its records instead of
 * draining.
 */
#include "gripton_remote_control/video_translator/video_stream_manager/video_stream_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "gripton_remote_control/video_translator/video_translator_types/video_errors.h"

namespace gripton_remote_control::video_translator::video_stream_manager {
namespace {

using models::scm::ModeContext;
using vtt::Source;

// Records the manager's calls; each operation answers what the test set.
struct FakeTranslator : IVideoTranslator {
  // The cameras "plugged in" now. Tests change this before firing a hot-plug handler, because the
  // record that follows is expected to show the new list.
  std::vector<Source> sources;
  Error sourcesErr;
  // A set error is returned by its operation, and the call is still logged. A failed start, change
  // or stop leaves users as it was, while DeleteDeviceTranslation removes the participant even
  // when it returns an error.
  Error startErr, changeErr, stopErr, deleteErr;
  // Participants now in the room, named "publisher_<channel>_<camera number>". Lookups and
  // removals go by the ending.
  std::vector<std::string> users;
  std::vector<std::string> calls;
  vtt::NewStreamData lastStart;
  vtt::ChangeStreamData lastChange;
  // Filled by GetSources alone and empty until then; StartStream and ChangeStream ignore the
  // handlers they are given.
  gstreamer::DeviceAddHandler add;
  gstreamer::DeviceDeleteHandler del;
  std::function<void(int64_t)> lost;
  std::vector<int64_t> lostCameras;  // what EndLostParticipants ends
  // When set, StartStream waits here first (a media server that stalls).
  std::function<void()> startGate;
  // Needed because StateAnswersWhileAStartWaits lists cameras while a start runs on another
  // thread, and both append to calls.
  std::mutex callsMu;

  void SetOnParticipantLost(std::function<void(int64_t)> h) override { lost = std::move(h); }
  // Reports each prepared loss once: the list is emptied, so a second call without new cameras
  // returns nothing.
  std::vector<int64_t> EndLostParticipants() override {
    auto ended = std::move(lostCameras);
    lostCameras.clear();
    for (int64_t n : ended) {
      // The underscore keeps numbers apart: "_2" matches "publisher_chan_2" but not
      // "publisher_chan_12".
      std::erase_if(users, [&](const std::string& u) { return u.ends_with("_" + std::to_string(n)); });
    }
    return ended;
  }

  std::pair<std::vector<Source>, Error> GetSources(gstreamer::DeviceAddHandler a,
                                                   gstreamer::DeviceDeleteHandler d) override {
    {
      std::lock_guard g(callsMu);
      calls.push_back("GetSources");
    }
    // Stored before the error check, so a listing that fails still leaves the test handlers to
    // fire.
    add = std::move(a);
    del = std::move(d);
    if (sourcesErr) return {{}, sourcesErr};
    return {sources, nullptr};
  }
  std::pair<vtt::NewStreamResult, Error> StartStream(const vtt::NewStreamData& data, gstreamer::DeviceAddHandler,
                                                     gstreamer::DeviceDeleteHandler) override {
    // Waits before taking callsMu, so a stalled start does not block a listing that needs the same
    // lock.
    if (startGate) startGate();
    {
      std::lock_guard g(callsMu);
      calls.push_back("StartStream");
    }
    lastStart = data;
    // The room name shows which token arrived: pin "1234" gives "room-1234".
    vtt::NewStreamResult r{"room-" + data.Token, {}};
    for (const auto& s : data.SelectedSources) r.Users.push_back("publisher_" + data.ChannelId + "_" + std::to_string(s.Id));
    // The result carries the names even on failure, but the room gains participants only on
    // success.
    if (!startErr) users = r.Users;
    return {r, startErr};
  }
  std::pair<vtt::ChangeStreamResult, Error> ChangeStream(const vtt::ChangeStreamData& data,
                                                         gstreamer::DeviceAddHandler,
                                                         gstreamer::DeviceDeleteHandler) override {
    calls.push_back("ChangeStream");
    lastChange = data;
    std::vector<std::string> u;
    for (const auto& s : data.SelectedSources) u.push_back("publisher_" + data.ChannelId + "_" + std::to_string(s.Id));
    // The new selection replaces the whole participant list; there is no step-by-step join and
    // leave here.
    if (!changeErr) users = u;
    return {vtt::ChangeStreamResult{u}, changeErr};
  }
  Error StopStream() override {
    calls.push_back("StopStream");
    if (!stopErr) users.clear();
    return stopErr;
  }
  Error DeleteDeviceTranslation(int64_t n) override {
    calls.push_back("DeleteDeviceTranslation " + std::to_string(n));
    std::erase_if(users, [&](const std::string& u) { return u.ends_with("_" + std::to_string(n)); });
    return deleteErr;
  }
  // A camera without a participant gives an empty name, and so does -1, the number for no main
  // camera.
  std::string GetMainParticipantName(int64_t n) const override {
    for (const auto& u : users) {
      if (u.ends_with("_" + std::to_string(n))) return u;
    }
    return "";
  }
  std::vector<std::string> GetTotalUsers() const override { return users; }
};

// Logs each call as "<operation> <mode>" and its context at the same index, so the last entries of
// both lists belong together. DisableAllModes and GetState are not logged. The call is recorded
// even when fail is set, so a test can still see what was attempted.
struct FakeModes : models::scm::IStateControlManager {
  std::vector<std::string> calls;
  std::vector<ModeContext> contexts;
  Error fail;
  Error ConnectionAccepted(std::string_view m, const ModeContext& c) override { return rec("accepted", m, c); }
  Error ConnectionDenied(std::string_view m, const ModeContext& c) override { return rec("denied", m, c); }
  Error Disable(std::string_view m) override { return rec("disable", m, {}); }
  void DisableAllModes() override {}
  Error Enable(std::string_view m) override { return rec("enable", m, {}); }
  std::pair<models::scm::ModeState, Error> GetState(std::string_view) override { return {{}, nullptr}; }
  Error Update(std::string_view m, const ModeContext& c) override { return rec("update", m, c); }
  Error rec(std::string op, std::string_view m, const ModeContext& c) {
    calls.push_back(op + " " + std::string(m));
    contexts.push_back(c);
    return fail;
  }
};

Source cam(int64_t id, std::string name, bool selected = false) { return Source{id, std::move(name), 640, 480, selected}; }

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tr = std::make_shared<FakeTranslator>();
    ManagerDeps d;
    d.systemEvents = events;
    d.translator = tr;
    d.modes = &modes;
    d.pin = "1234";
    d.channelId = "chan";
    // Read at the moment of the call, so a test can drop the link after the manager is built.
    d.linkDisconnected = [this] { return linkDown; };
    d.forget = [this] { ++forgotten; };
    // Keeps a test from hanging for the default ten seconds if a record cannot be handed over.
    d.eventSendTimeout = std::chrono::seconds(1);
    m = VideoStreamManager::New(d);
  }
  // Takes what is queued now and does not wait for more, which suits calls that queue their
  // records before they return.
  std::vector<Feedback> drain() {
    std::vector<Feedback> out;
    while (auto r = events.TryRecv()) out.push_back(*r);
    return out;
  }
  // Nobody reads while a manager call runs, so the buffer has to hold all the records of one step.
  platform::Chan<Feedback> events{64};
  std::shared_ptr<FakeTranslator> tr;
  FakeModes modes;
  bool linkDown = false;
  int forgotten = 0;
  // Declared last and so destroyed first: the manager holds a raw pointer to modes and callbacks
  // that use this fixture, which must outlive it.
  std::shared_ptr<VideoStreamManager> m;
};

// The first two cases lack several pieces at once, which fixes the order of the checks; the last
// two lack just the pin or just the channel.
TEST(CheckManagerConfig, ReportsTheFirstMissingPiece) {
  struct Case {
    bool queue, config;
    std::string pin, channel, want;
  } cases[] = {
      {false, false, "", "", "канал для прослушивания системных событий не инициализирован"},
      {true, false, "", "", "настройки для видеотрансляции не определены"},
      {true, true, "", "c", "пин-код для удаленного доступа не определен"},
      {true, true, "p", "", "идентификатор клиент-канала не определен"},
  };
  for (const auto& c : cases) {
    Error err = CheckManagerConfig(c.queue, c.config, c.pin, c.channel);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "инициализация менеджера видеотрансляций: " + c.want);
  }
  EXPECT_FALSE(CheckManagerConfig(true, true, "p", "c"));
}

// A failed listing still returns a usable state, with no cameras and main camera -1. Adding the
// code to the text must not stop the error from matching its original value.
TEST_F(ManagerTest, StateWithoutCamerasIsAnEmptyListAndCodedError) {
  tr->sourcesErr = vtt::ErrSourcesNotConnected;
  auto [st, err] = m->GetStreamState();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(vtt::ErrSourcesNotConnected));
  EXPECT_EQ(err.Message(), "камеры не подключены к этому ПК: Код ошибки: 0103-001");
  EXPECT_TRUE(st.Sources.empty());
  EXPECT_EQ(st.MainSourceId, -1);
}

TEST_F(ManagerTest, ListingKeepsChoiceAndDefaultSelectsFirst) {
  EXPECT_TRUE(m->SetDefaultChooseState().Sources.empty());
  tr->sources = {cam(0, "A"), cam(2, "B")};
  ASSERT_FALSE(m->GetStreamState().second);
  // The selection is stored as well as returned: the next listing must still show A as selected.
  auto st = m->SetDefaultChooseState();
  ASSERT_EQ(st.Sources.size(), 2u);
  EXPECT_TRUE(st.Sources[0].Selected);
  EXPECT_FALSE(st.Sources[1].Selected);
  // B reappears under another number: a new unselected entry, old one gone.
  tr->sources = {cam(0, "A"), cam(3, "B")};
  auto [st2, err] = m->GetStreamState();
  ASSERT_FALSE(err);
  ASSERT_EQ(st2.Sources.size(), 2u);
  EXPECT_TRUE(st2.Sources[0].Selected);
  // The name alone does not identify a camera: B under number 3 is not taken for the B that had
  // number 2.
  EXPECT_EQ(st2.Sources[1].Id, 3);
  EXPECT_FALSE(st2.Sources[1].Selected);
  EXPECT_TRUE(drain().empty());
}

TEST_F(ManagerTest, FailedStartKeepsStateAndSendsNothing) {
  tr->startErr = vtt::ErrStartStreamNotSelected;
  vtt::StreamData req{{cam(0, "A")}, 0};
  auto [res, err] = m->StartStream(req);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "не выбраны камеры для трансляции: Код ошибки: 0104-002");
  auto st = m->SetDefaultChooseState();
  EXPECT_EQ(st.State, 0);
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(modes.calls.empty());
}

// Follows one broadcast from start to stop, checking after each step the record for the interface
// and the call to the mode manager.
TEST_F(ManagerTest, StartChangeStopAcrossTheModeManager) {
  vtt::StreamData req{{cam(0, "A", true), cam(1, "B"), cam(2, "C", true)}, 2};
  auto [res, err] = m->StartStream(req);
  ASSERT_FALSE(err);
  EXPECT_EQ(res.RoomName, "room-1234");
  EXPECT_EQ(tr->lastStart.Token, "1234");
  EXPECT_EQ(tr->lastStart.ChannelId, "chan");
  // The request lists three cameras, but the translator receives just the selected A and C, so
  // index 1 holds camera 2.
  ASSERT_EQ(tr->lastStart.SelectedSources.size(), 2u);
  EXPECT_EQ(tr->lastStart.SelectedSources[1].Id, 2);
  auto ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Event, "VIDEO_STREAM_STATE");
  EXPECT_EQ(ev[0].TypeMessage, "Device");
  EXPECT_EQ(ev[0].VideoStreamState.State, 1);
  EXPECT_EQ(modes.calls, std::vector<std::string>{"enable VIDEO_STREAM"});

  // Change to B only: the event carries the new choice before the change.
  vtt::StreamData change{{cam(0, "A"), cam(1, "B", true), cam(2, "C")}, 1};
  auto [cres, cerr] = m->ChangeStream(change);
  ASSERT_FALSE(cerr);
  ASSERT_TRUE(cres.Users);
  EXPECT_EQ(*cres.Users, std::vector<std::string>{"publisher_chan_1"});
  ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].VideoStreamState.Sources[1].Selected);
  ASSERT_EQ(modes.calls.back(), "update VIDEO_STREAM");
  // std::get throws if the context holds another type, so this also checks which kind of context
  // was sent.
  const auto ctx = std::get<vtt::VideoStreamContext>(modes.contexts.back());
  EXPECT_EQ(ctx.RoomName, "room-1234");
  EXPECT_EQ(ctx.MainCameraName, "publisher_chan_1");
  ASSERT_EQ(ctx.Cameras.size(), 1u);

  m->SendConnectionAccepted();
  EXPECT_EQ(modes.calls.back(), "accepted VIDEO_STREAM");
  // Nothing changed since the update, so a viewer's admission must carry the same room, main
  // camera and camera list.
  EXPECT_EQ(std::get<vtt::VideoStreamContext>(modes.contexts.back()), ctx);
  m->SendConnectionDenied("Отказано в доступе");
  EXPECT_EQ(std::get<vtt::VideoStreamConnectionDeniedMessage>(modes.contexts.back()).Message, "Отказано в доступе");

  ASSERT_FALSE(m->StopStream());
  ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].VideoStreamState.State, 0);
  EXPECT_EQ(modes.calls.back(), "disable VIDEO_STREAM");
  EXPECT_EQ(forgotten, 0);
}

// Errors from the mode manager are not passed on: the start still succeeds and the state becomes
// 1.
TEST_F(ManagerTest, ModeManagerFailuresChangeNothing) {
  modes.fail = Error::New("нет связи");
  auto [res, err] = m->StartStream({{cam(0, "A", true)}, 0});
  EXPECT_FALSE(err);
  EXPECT_EQ(m->SetDefaultChooseState().State, 1);
}

// With no broadcast, a change is saved and announced by one record, but the translator is not
// called and Users stays unset, which differs from an empty list.
TEST_F(ManagerTest, ChangeWhileIdleStoresChoiceOnly) {
  auto [res, err] = m->ChangeStream({{cam(0, "A", true)}, 0});
  ASSERT_FALSE(err);
  EXPECT_FALSE(res.Users);
  EXPECT_EQ(drain().size(), 1u);
  EXPECT_TRUE(m->SetDefaultChooseState().Sources[0].Selected);
  EXPECT_EQ(std::count(tr->calls.begin(), tr->calls.end(), "ChangeStream"), 0);
}

TEST_F(ManagerTest, ChangeRoomErrorIsCoded) {
  ASSERT_FALSE(m->StartStream({{cam(0, "A", true)}, 0}).second);
  // The detail added by WrapError must not hide the error from the code lookup.
  tr->changeErr = vtt::WrapError(vtt::ErrChangeStreamConnectToRoom, "список комнат пуст");
  auto [res, err] = m->ChangeStream({{cam(0, "A", true), cam(1, "B", true)}, 0});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Код ошибки: 0105-006"), std::string::npos) << err.Message();
}

// The idle stop does not reach the translator, as the room has no participants. Whether the
// manager is forgotten depends on the link at each stop, so the count goes from 0 to 1.
TEST_F(ManagerTest, StopWhileIdleSendsNothingAndForgetsWhenLinkIsDown) {
  ASSERT_FALSE(m->StopStream());
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(std::count(tr->calls.begin(), tr->calls.end(), "StopStream"), 0);
  EXPECT_EQ(forgotten, 0);
  linkDown = true;
  ASSERT_FALSE(m->StopStream());
  EXPECT_EQ(forgotten, 1);
}

// A stop that fails in the translator still sets the state to 0, but no state record is sent. The
// caller learns of the failure from the returned error.
TEST_F(ManagerTest, FailedStopLeavesStateZeroAndStillForgetsOnLinkDown) {
  ASSERT_FALSE(m->StartStream({{cam(0, "A", true)}, 0}).second);
  drain();
  tr->stopErr = vtt::ErrStopStreamDeleteRoom;
  linkDown = true;
  Error err = m->StopStream();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Код ошибки: "), std::string::npos);
  EXPECT_EQ(m->SetDefaultChooseState().State, 0);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(forgotten, 1);
}

TEST_F(ManagerTest, StopTearsDownLeftoverParticipantsWhileIdle) {
  // The state is 0 while a participant remains, so the state alone cannot decide whether there is
  // anything to tear down.
  tr->users = {"publisher_chan_0"};
  ASSERT_FALSE(m->StopStream());
  EXPECT_EQ(std::count(tr->calls.begin(), tr->calls.end(), "StopStream"), 1);
  EXPECT_TRUE(tr->users.empty());
  EXPECT_TRUE(drain().empty());
}

TEST_F(ManagerTest, HotPlugDuringBroadcast) {
  tr->sources = {cam(0, "A"), cam(1, "B")};
  ASSERT_FALSE(m->GetStreamState().second);
  ASSERT_FALSE(m->StartStream({{cam(0, "A", true), cam(1, "B", true)}, 0}).second);
  drain();

  // Plug C in: appended unselected, broadcast unchanged.
  tr->sources.push_back(cam(2, "C"));
  tr->add("C");
  auto ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Event, "SOURCES_LIST");
  EXPECT_EQ(ev[0].Message, "Была подключена камера: C");
  ASSERT_EQ(ev[0].VideoStreamState.Sources.size(), 3u);
  EXPECT_FALSE(ev[0].VideoStreamState.Sources[2].Selected);
  EXPECT_EQ(ev[0].VideoStreamState.State, 1);

  // Unplug the main camera A while B still broadcasts.
  tr->sources = {cam(1, "B"), cam(2, "C")};
  tr->del(0, "A");
  ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Message, "Была отключена камера: A");
  // Losing the main camera leaves none in its place: B goes on broadcasting but is not promoted,
  // so the main number is -1 and the context's main name is empty.
  EXPECT_EQ(ev[0].VideoStreamState.MainSourceId, -1);
  EXPECT_EQ(ev[0].VideoStreamState.State, 1);
  const auto ctx = std::get<vtt::VideoStreamContext>(modes.contexts.back());
  EXPECT_EQ(ctx.MainCameraName, "");
  EXPECT_EQ(ctx.Cameras.size(), 1u);

  // Unplug B, the last selected one: the broadcast stops before the listing.
  tr->sources = {cam(2, "C")};
  tr->del(1, "B");
  ev = drain();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Event, "VIDEO_STREAM_STATE");
  EXPECT_EQ(ev[0].VideoStreamState.State, 0);
  EXPECT_EQ(ev[1].Event, "SOURCES_LIST");
  EXPECT_EQ(modes.calls.back(), "disable VIDEO_STREAM");
}

TEST_F(ManagerTest, HotPlugErrorsBecomeErrorEvents) {
  tr->sourcesErr = vtt::ErrSourcesNotConnected;
  // Called just to have the handlers captured; its error is expected.
  m->GetStreamState();
  tr->add("A");
  auto ev = drain();
  // The error does not replace the listing: both records are sent, the error first.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Event, "VIDEO_STREAM_ERROR");
  EXPECT_EQ(ev[0].Error.Text, "камеры не подключены к этому ПК: Код ошибки: 0103-001");
  EXPECT_EQ(ev[1].Event, "SOURCES_LIST");
}

TEST_F(ManagerTest, HandlersDoNotOutliveTheManager) {
  tr->sources = {cam(0, "A")};
  m->GetStreamState();
  // Copies stand for a device monitor that still holds the handlers after the manager is gone.
  auto add = tr->add;
  auto del = tr->del;
  // The copied handlers must not keep the manager alive, and calling them afterwards must do
  // nothing.
  m.reset();
  add("B");
  del(0, "A");
  EXPECT_TRUE(drain().empty());
}

}  // namespace
}  // namespace gripton_remote_control::video_translator::video_stream_manager

namespace gripton_remote_control::video_translator::video_stream_manager {
namespace {

// A start that waits on the media server holds the broadcast operations only:
// the state, the default choice and the viewers' admission answer meanwhile.
TEST_F(ManagerTest, StateAnswersWhileAStartWaits) {
  tr->sources = {cam(1, "A")};
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  tr->startGate = [&] {
    entered.set_value();
    released.wait();
  };
  auto starting = std::async(std::launch::async, [&] { return m->StartStream({{cam(1, "A", true)}, 1}); });
  // Waits until the start is inside the translator, so the calls below surely overlap with it.
  entered.get_future().wait();
  auto [st, err] = m->GetStreamState();
  // EXPECT rather than ASSERT until the release: an early return would destroy the async future,
  // which waits for a start that nobody lets go.
  EXPECT_FALSE(err);
  EXPECT_EQ(st.State, 0);
  EXPECT_EQ(m->SetDefaultChooseState().Sources.size(), 1u);
  m->SendConnectionAccepted();
  release.set_value();
  EXPECT_FALSE(starting.get().second);
  EXPECT_EQ(m->GetStreamState().first.State, 1);
}

// The room gives up its media server: that camera's broadcast ends, and with
// the last camera the state becomes 0, the error and the state are announced
// and the mode is disabled; a later stop succeeds.
TEST_F(ManagerTest, ALostMediaServerEndsTheBroadcast) {
  ASSERT_FALSE(m->StartStream({{cam(1, "A", true), cam(2, "B", true)}, 1}).second);
  drain();
  // Drops the "enable" of the start, so the final comparison sees just the calls caused by the
  // losses.
  modes.calls.clear();
  ASSERT_TRUE(tr->lost);

  // Waits up to five seconds for a record from the other thread. On a timeout it reports a failure
  // and returns an empty record, so the checks after it fail instead of crashing.
  auto next = [&] {
    auto r = events.RecvFor(std::chrono::seconds(5));
    EXPECT_EQ(r.status, platform::ChanStatus::kOk);
    return r.value.value_or(Feedback{});
  };
  // Set before the handler fires, because the other thread may ask for the list at once.
  tr->lostCameras = {2};
  tr->lost(2);
  auto first = next();
  EXPECT_EQ(first.Event, "VIDEO_STREAM_ERROR");
  EXPECT_NE(first.Error.Text.find("камера 2"), std::string::npos) << first.Error.Text;
  // Camera 1 still has a participant, so the broadcast goes on.
  EXPECT_EQ(m->GetStreamState().first.State, 1);

  tr->lostCameras = {1};
  tr->lost(1);
  EXPECT_EQ(next().Event, "VIDEO_STREAM_ERROR");
  auto state = next();
  EXPECT_EQ(state.Event, "VIDEO_STREAM_STATE");
  EXPECT_EQ(state.VideoStreamState.State, 0);
  EXPECT_EQ(m->GetStreamState().first.State, 0);
  // The stop waits for the ending to finish, then has nothing left to do.
  EXPECT_FALSE(m->StopStream());
  // The first loss updates the mode and the second disables it; the stop must not add another
  // "disable".
  EXPECT_EQ(modes.calls, (std::vector<std::string>{"update VIDEO_STREAM", "disable VIDEO_STREAM"}));
}

}  // namespace
}  // namespace gripton_remote_control::video_translator::video_stream_manager
