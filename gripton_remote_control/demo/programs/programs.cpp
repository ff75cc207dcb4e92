/*
 * Plays fixed choreographies, each a table of steps, on a newly made arm. Action picks the player
 * for a program; the player clears or claims that program's flag, takes an arm and hands the table
 * to playSteps, which runs each step's moves and then, where the step asks for it, tests the flag.
 * The flags are the state shared with the threads that request a stop, and true means both "stop"
 * and "not running". A player must therefore clear its flag before it makes the arm, or a request
 * arriving meanwhile would be lost.
 */
#include "gripton_remote_control/demo/programs/programs.h"

#include <array>
#include <atomic>
#include <chrono>
#include <span>
#include <vector>

#include "gripton_remote_control/logger/logger.h"
#include "lmf_lib/log/errors.h"

namespace gripton_remote_control::demo::programs {
namespace {

using namespace std::chrono_literals;
using lmf_lib::log::Errorf;
using platform::Error;

// One move of every servo at once; 0 is "stays" for an absolute move.
struct Move {
  bool absolute = true;
  int16_t a = 0, b = 0, base = 0, claw = 0;
};

// A step of a choreography: an optional pause, its moves, the texts that wrap
// a failure (the move's own, then the step's when it has one) and whether a
// stop test follows.
struct Step {
  // Steps are filled by position further down, so the order of these fields matters. An empty list
  // of moves is allowed and leaves just the pause and the stop test.
  std::vector<Move> moves;
  const char* moveFail = "ошибка движения [%v]";
  const char* stepFail = nullptr;
  bool test = true;
  std::chrono::milliseconds pauseBefore{0};
};

// These are format strings: playStep puts the inner error in place of the %v.
constexpr const char* kMoveFail = "ошибка движения [%v]";
constexpr const char* kBodyFail = "ошибка движения телом [%v]";
constexpr const char* kSimultaneousFail = "ошибка одновременного движения [%v]";

// Builds a step of one absolute move: abs(0, 50, 12, 140, true) sends the stick to 50, the body to
// 12 and the claw to 140, while the boom stays.
Step abs(int16_t a, int16_t b, int16_t base, int16_t claw, bool test, const char* fail = kMoveFail) {
  return Step{{Move{true, a, b, base, claw}}, fail, nullptr, test};
}

// ---- moving cubes ----

std::vector<Step> pose1() {
  // Both the moving cubes and the pyramid begin with this pose: the claw goes to 140 on the way in
  // and to 21 once boom and stick are in place.
  return {abs(0, 50, 12, 140, true), abs(54, 95, 0, 0, true), abs(73, 25, 0, 0, true), abs(0, 0, 0, 21, true)};
}

std::vector<Step> movingCubes() {
  std::vector<Step> s = pose1();
  const Step rest[] = {
      // pose 8
      abs(40, 0, 126, 0, true), abs(60, 20, 0, 0, true), abs(0, 0, 0, 140, true), abs(30, 0, 0, 0, true),
      abs(56, 0, 0, 21, true),
      // pose 2
      abs(73, 75, 0, 0, true), abs(0, 80, 30, 0, true), abs(90, 55, 0, 0, true), abs(0, 0, 0, 140, true),
      abs(0, 0, 0, 21, true),
      // pose 7
      abs(10, 0, 115, 0, true), abs(50, 20, 0, 0, true), abs(0, 0, 0, 140, true), abs(103, 50, 0, 0, false),
      // start pose
      abs(103, 103, 90, 90, false)};
  // The last two steps have no stop test, so a stop requested during them does not change the
  // result: the arm ends at 103, 103, 90, 90 and no error is returned.
  s.insert(s.end(), std::begin(rest), std::end(rest));
  return s;
}

// ---- pyramid ----

// A stop test of its own, between poses.
Step stopTest() { return Step{{}, kMoveFail, nullptr, true}; }

// The first argument is the stick's opening angle and the second the boom's later one; pyramid
// lowers both from call to call: 95 and 60, 40 and 45, 36 and 15. The closing boom target is 1
// because 0 would leave the boom where it is.
std::vector<Step> pose9(int16_t b1, int16_t a3) {
  return {abs(0, b1, 0, 0, true), abs(0, 0, 140, 0, true), abs(a3, 0, 0, 0, true),
          abs(0, 25, 0, 0, true), abs(0, 0, 0, 140, true), abs(1, 0, 0, 0, false)};
}

std::vector<Step> pyramid() {
  // Catches a stop requested while the arm was being made, before any move is played.
  std::vector<Step> s = {stopTest()};
  auto add = [&s](std::vector<Step> pose) {
    s.insert(s.end(), pose.begin(), pose.end());
    // Gives each pose a test at its end, which covers those whose last step has none of its own.
    s.push_back(stopTest());
  };
  add(pose1());
  add(pose9(95, 60));
  add({abs(0, 50, 48, 0, true, kBodyFail), abs(80, 20, 0, 0, true), abs(0, 0, 0, 21, true, kBodyFail),
       abs(10, 60, 0, 0, false, kBodyFail)});
  add(pose9(40, 45));
  add({abs(0, 50, 88, 0, true, kBodyFail), abs(60, 20, 0, 0, true), abs(0, 0, 0, 21, true, kBodyFail),
       abs(1, 85, 0, 0, false, kBodyFail)});
  add(pose9(36, 15));
  Step home = abs(103, 103, 90, 90, false, kBodyFail);
  home.pauseBefore = 500ms;
  add({home});
  return s;
}

// ---- the cycle ----

Move rel(int16_t a, int16_t b, int16_t base, int16_t claw) { return Move{false, a, b, base, claw}; }

// Takes (m = -1, get) or puts down (m = 1, up) a cube.
Step cubeManipulation(int m) {
  // The third move undoes the first, so boom and stick end where they began and only the claw
  // changes: from 120, get takes it to 20 and up returns it to 120.
  return Step{{rel(-40, 40, 0, 0), rel(0, 0, 0, static_cast<int16_t>(100 * m)), rel(40, -40, 0, 0)},
              kSimultaneousFail, "ошибка манипуляции [%v]", true};
}

// Moves from (d1 = 1) or back to (d1 = -1) a side of the work area.
Step boundaryAct(int d1, int d2) {
  // The product decides the boom's part, d1 alone the body's direction. For (1, 1) boom and stick
  // turn by 25 and -10 first, then the body by 36 and the claw by -10. For (1, -1) the body turns
  // by 36 and the claw by 10, then the boom by -25.
  const int p = d1 * d2;
  Step s{{}, kSimultaneousFail, "ошибка первого движения [%v]", true};
  if (p == 1) s.moves.push_back(rel(25, -10, 0, 0));
  s.moves.push_back(rel(0, 0, static_cast<int16_t>(d1 == 1 ? 36 : -36), static_cast<int16_t>(-10 * p)));
  if (p == -1) s.moves.push_back(rel(-25, 0, 0, 0));
  return s;
}

constexpr int get = -1, up = 1;
// The names only label signs: finish and left are both -1, so boundaryAct(left, left) equals
// boundaryAct(finish, finish).
constexpr int start = 1, finish = -1, right = 1, left = -1;

std::vector<Step> cyclePass() {
  Step claw{{Move{true, 0, 0, 0, 130}}, kSimultaneousFail, nullptr, false};
  Step back = boundaryAct(left, left);
  back.pauseBefore = 500ms;
  // Over a pass the relative moves cancel for boom, body and claw. The stick keeps -10 from each
  // of the two boundaryAct calls whose product is 1, so a pass begun at 90, 90, 90 ends at 90, 70,
  // 90 with the claw back at 130.
  return {claw,
          boundaryAct(start, right),
          cubeManipulation(get),
          Step{{rel(0, 0, -60, 0)}, kBodyFail, nullptr, true},
          cubeManipulation(up),
          boundaryAct(start, finish),
          back,
          cubeManipulation(get),
          Step{{rel(0, 0, 60, 0)}, kBodyFail, nullptr, true},
          cubeManipulation(up),
          boundaryAct(finish, right)};
}

// ---- playing ----

constexpr std::array<Program, 6> kPrograms = {Program::Demo4_1, Program::Demo4_2, Program::Demo4_3,
                                              Program::Demo5_1, Program::Demo5_2, Program::Demo5_3};

// The stop flags, one per package; true at start: nothing plays.
std::array<std::atomic<bool>, 6> stopFlags = {true, true, true, true, true, true};

// The enumerator's value is the index, so the array needs one flag for each Program, numbered from
// 0 without gaps.
std::atomic<bool>& flagOf(Program p) { return stopFlags[static_cast<size_t>(p)]; }

Error stopped() { return Error::New(std::string(kStoppedText)); }

// When a stop was asked for: the arm stops and returns to its start position.
bool stopTestHit(Gripton& arm, std::atomic<bool>& stop) {
  if (!stop.load()) return false;
  // A failure to stop is only logged; the choreography still ends as stopped. The flag is left
  // true, which marks the program as not running.
  if (auto err = arm.Stop()) logger::Error().Err(err).Msg("Ошибка остановки демо-программы");
  return true;
}

Error playMove(Gripton& arm, const Move& m, AngularSpeed speed) {
  // The claw rotation gets 0 either way: "stay" for an absolute move, a turn by 0 for a relative
  // one.
  return m.absolute ? arm.SimultaneousActionAbsolute(m.a, m.b, m.base, m.claw, 0, speed)
                    : arm.SimultaneousAction(m.a, m.b, m.base, m.claw, 0, speed);
}

Error playStep(Gripton& arm, const Step& step, AngularSpeed speed) {
  Error err;
  // A failed pause skips all the moves and is wrapped like a failed move.
  if (step.pauseBefore.count() > 0) err = arm.Pause(step.pauseBefore);
  for (const Move& m : step.moves) {
    if (err) break;
    err = playMove(arm, m, speed);
  }
  if (!err) return nullptr;
  err = Errorf(step.moveFail, err);
  // The step's text goes outermost, so a failure in cubeManipulation reads "ошибка манипуляции
  // [ошибка одновременного движения [...]]".
  return step.stepFail ? Errorf(step.stepFail, err) : err;
}

Error playSteps(Gripton& arm, std::span<const Step> steps, std::atomic<bool>& stop, AngularSpeed speed) {
  for (const Step& step : steps) {
    if (auto err = playStep(arm, step, speed)) return err;
    // The test follows the whole step, so a step of three moves finishes all three before a stop
    // is noticed.
    if (step.test && stopTestHit(arm, stop)) return stopped();
  }
  return nullptr;
}

std::pair<std::shared_ptr<Gripton>, Error> takeArm(const platform::Context& ctx) {
  auto [arm, err] = GetGripton(ctx);
  if (err) return {nullptr, Errorf("ошибка взятия объекта [%v]", err)};
  return {arm, nullptr};
}

Error playMovingCubes(std::atomic<bool>& stop, const platform::Context& ctx, AngularSpeed speed) {
  stop.store(false);
  auto [arm, err] = takeArm(ctx);
  if (err) return err;
  // Built on the first call and only read afterwards, so later calls can share it.
  static const std::vector<Step> steps = movingCubes();
  return playSteps(*arm, steps, stop, speed);
}

Error playPyramid(std::atomic<bool>& stop, const platform::Context& ctx, AngularSpeed speed) {
  stop.store(false);
  auto [arm, err] = takeArm(ctx);
  if (err) return err;
  static const std::vector<Step> steps = pyramid();
  if (auto e = playSteps(*arm, steps, stop, speed)) return e;
  // Reached only after a full play; a stopped one leaves earlier with its flag already true.
  stop.store(true);
  return nullptr;
}

Error playCycle(std::atomic<bool>& stop, const platform::Context& ctx, AngularSpeed speed) {
  // The flag doubles as "not running": clearing it claims the cycle, in one
  // step so that two requests cannot both start.
  bool idle = true;
  if (!stop.compare_exchange_strong(idle, false)) return Error::New(std::string(kAlreadyRunningText));
  auto [arm, err] = takeArm(ctx);
  if (err) return err;
  // The pass consists mainly of relative moves, so it needs a known pose to start from.
  if (auto e = arm->StartPositionDefault()) return Errorf("ошибка привода гриптона в стартовое положение [%v]", e);
  static const std::vector<Step> pass = cyclePass();
  for (int count = 0;; ++count) {
    // The stick ends every pass 20° lower; every fourth pass starts afresh.
    if (count == 4) {
      if (auto e = arm->StartPositionDefault()) return Errorf("ошибка привода гриптона в стартовое положение [%v]", e);
      count = 0;
    }
    // Catches a stop requested while the arm was being made or during the pause between passes,
    // before another pass begins.
    if (stopTestHit(*arm, stop)) return stopped();
    if (auto e = playSteps(*arm, pass, stop, speed)) return e;
    if (auto e = arm->Pause(500ms)) return Errorf(kMoveFail, e);
  }
}

}  // namespace

Program ProgramFor(Demo demo, int64_t servodriveCount) {
  const bool four = servodriveCount == 4;
  switch (demo) {
    case Demo::Easy:
      return four ? Program::Demo4_1 : Program::Demo5_1;
    case Demo::Hard:
      return four ? Program::Demo4_2 : Program::Demo5_2;
    case Demo::Cycle:
      break;
  }
  // Cycle ends up here. Any count other than 4 takes the second program of each pair.
  return four ? Program::Demo4_3 : Program::Demo5_3;
}

// On an arm without four servos, Hard and Cycle play the same pyramid but under separate flags.
Error Action(Program program, const platform::Context& ctx, AngularSpeed speed) {
  auto& stop = flagOf(program);
  switch (program) {
    case Program::Demo4_1:
    case Program::Demo5_1:
      return playMovingCubes(stop, ctx, speed);
    case Program::Demo4_2:
    case Program::Demo5_2:
    case Program::Demo5_3:
      return playPyramid(stop, ctx, speed);
    case Program::Demo4_3:
      break;
  }
  return playCycle(stop, ctx, speed);
}

void StopAllDemos() {
  // Programs that are not playing are marked too, which does not hold up a later start:
  // playMovingCubes and playPyramid clear the flag first, and playCycle needs it true.
  for (Program p : kPrograms) flagOf(p).store(true);
}

bool StopRequested(Program program) { return flagOf(program).load(); }

}  // namespace gripton_remote_control::demo::programs
