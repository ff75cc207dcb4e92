/*
 * Drives an RGB LED through three PWM ports. Each public light operation packs its arguments into
 * an LEDDriveCommand and hands it to light, which launches a worker through the executor; the
 * worker repeats one pulse routine until the count is reached, a stop arrives or a port fails. The
 * ports, the pulse range and the last error are guarded by mu_, which is released before any port
 * is called. The channel values are atomics updated after each successful port write, and the
 * flicker ramp computes its next colour from them.
 */
#include "qx_sdk/components/executor/led/led.h"

#include <algorithm>

#include <fmt/format.h>

#include <cstdio>

#include "qx_sdk/components/executor/numeric.h"

namespace qx_sdk::components::executor::led {

namespace qe = qx_sdk::qxsdk_error;

namespace {

// The step of a flicker ramp.
constexpr nanoseconds kFlickerStep = std::chrono::milliseconds(5);

led::Color ColorOf(int64_t r, int64_t g, int64_t b) {
  return {static_cast<float>(r), static_cast<float>(g), static_cast<float>(b)};
}

// Both bounds are allowed, and NaN fails because every comparison with it is false.
bool InRange(float v) { return v >= 0 && v <= 255; }

}  // namespace

// Needs a frequency above 0. The result is cut to whole milliseconds: 64 Hz gives 15.625 * 0.5 =
// 7.8125, so 7 ms, and above 500 Hz it is 0, which means no pause at all.
nanoseconds FlashingHalfPeriod(int64_t frequency) {
  return std::chrono::milliseconds(TruncToInt64(1000.0f / static_cast<float>(frequency) * 0.5f));
}

Led::Led(std::shared_ptr<Executor> executor) : Level(std::move(executor)) {}

// The worker writes this LED's fields: it must end first.
Led::~Led() { upper_->StopWorker(); }

// Takes no lock, so it does not wait for a running command. The channels are loaded one by one, so
// a read during a colour change can mix old and new values.
std::tuple<float, float, float> Led::Color() { return {red_.load(), green_.load(), blue_.load()}; }

std::pair<float, float> Led::PulseRange() const {
  std::lock_guard lock(mu_);
  return {minPulse_, maxPulse_};
}

// The worker sets this when a pulse fails; a later successful command does not clear it.
platform::Error Led::LastError() const {
  std::lock_guard lock(mu_);
  return err_;
}

// The value is stored and the ports are copied under one lock, so a port being linked meanwhile
// gets the new value from here or from SetController. Channels without a port are skipped.
void Led::SetMinPulse(float pulse) {
  Ports p;
  {
    std::lock_guard lock(mu_);
    minPulse_ = pulse;
    p = {rcontroller_, gcontroller_, bcontroller_};
  }
  for (const auto& port : {p.r, p.g, p.b}) {
    if (port) port->SetMinPulse(pulse);
  }
}

void Led::SetMaxPulse(float pulse) {
  Ports p;
  {
    std::lock_guard lock(mu_);
    maxPulse_ = pulse;
    p = {rcontroller_, gcontroller_, bcontroller_};
  }
  for (const auto& port : {p.r, p.g, p.b}) {
    if (port) port->SetMaxPulse(pulse);
  }
}

void Led::InitProperties(float minPulse, float maxPulse) {
  SetMinPulse(minPulse);
  SetMaxPulse(maxPulse);
}

// Fills red, then green, then blue, and ignores a fourth port. A null controller leaves its slot
// empty, so the next call fills that same slot.
void Led::SetController(std::shared_ptr<PWModController> c) {
  float minPulse, maxPulse;
  {
    std::lock_guard lock(mu_);
    if (!rcontroller_) {
      rcontroller_ = c;
    } else if (!gcontroller_) {
      gcontroller_ = c;
    } else if (!bcontroller_) {
      bcontroller_ = c;
    } else {
      return;
    }
    minPulse = minPulse_;
    maxPulse = maxPulse_;
  }
  if (!c) return;
  c->SetMaxPulse(maxPulse);
  c->SetMinPulse(minPulse);
}

// Gives all three ports or an error, never a partial set. The copies share ownership, so the ports
// stay alive while the caller writes to them without the lock.
std::pair<Led::Ports, platform::Error> Led::ports() const {
  Ports p;
  {
    std::lock_guard lock(mu_);
    p = {rcontroller_, gcontroller_, bcontroller_};
  }
  if (!p.r || !p.g || !p.b) {
    return {{}, qe::New(ErrCodeControllersSpecifiedForOneOfLEDConnectionPorts,
                        "no controllers are specified for one of the LED connection ports")};
  }
  return {p, {}};
}

std::tuple<int64_t, int64_t, int64_t, platform::Error> Led::Port() {
  auto [p, err] = ports();
  if (err) return {0, 0, 0, err};
  return {p.r->Port(), p.g->Port(), p.b->Port(), {}};
}

// Sends each value as a fraction of 255, so 51 becomes 0.2. The stored value changes only after
// its port accepted the write; if green fails, red keeps its new colour and blue its old one.
platform::Error Led::writeColor(const led::Color& c) {
  auto [p, err] = ports();
  if (err) return err;
  struct Channel {
    PWModController* port;
    float value;
    std::atomic<float>* stored;
  };
  for (const Channel& ch : {Channel{p.r.get(), c.Red, &red_}, Channel{p.g.get(), c.Green, &green_},
                            Channel{p.b.get(), c.Blue, &blue_}}) {
    if (auto werr = ch.port->SetFraction(ch.value / 255.0f)) return werr;
    ch.stored->store(ch.value);
  }
  return {};
}

// Stops at the first port that fails, leaving that channel and the ones after it with their stored
// values.
platform::Error Led::switchOff() {
  auto [p, err] = ports();
  if (err) return err;
  for (auto [port, stored] : {std::pair{p.r.get(), &red_}, std::pair{p.g.get(), &green_}, std::pair{p.b.get(), &blue_}}) {
    if (auto rerr = port->Reset()) return rerr;
    stored->store(0);
  }
  return {};
}

platform::Error Led::checkAndWrite(const led::Color& c) {
  if (!InRange(c.Red) || !InRange(c.Green) || !InRange(c.Blue)) {
    return qe::New(ErrCodeWrongColorValue, "Wrong color value");
  }
  return writeColor(c);
}

// The worker has to end first, or it could light the LED again after the ports are reset.
platform::Error Led::Reset() {
  (void)upper_->Stop();
  return switchOff();
}

// A duration of zero keeps the LED lit until the command is stopped, so a synchronous call then
// blocks until another thread stops or replaces it.
platform::Error Led::SinglePulse(int64_t r, int64_t g, int64_t b, nanoseconds duration, bool async) {
  LEDDriveCommand cmd;
  cmd.CommandType = SimplePulse;
  cmd.Color = ColorOf(r, g, b);
  cmd.Pulses = 1;
  cmd.DurationPulse = duration;
  return light(StateSinglePulse, cmd, async);
}

platform::Error Led::FlashingWithPause(int64_t r, int64_t g, int64_t b, int64_t pulses, nanoseconds duration,
                                       nanoseconds pause, bool async) {
  LEDDriveCommand cmd;
  cmd.CommandType = FlashingType;
  cmd.Flashing.Color = ColorOf(r, g, b);
  cmd.Flashing.PulseDuration = duration;
  cmd.Flashing.Pause = pause;
  cmd.Pulses = pulses;
  return light(StateFlashing, cmd, async);
}

platform::Error Led::FlashingWithFrequency(int64_t r, int64_t g, int64_t b, int64_t pulses, int64_t frequency,
                                           bool async) {
  // Refused before Launch, so a bad frequency does not disturb the command that is running.
  if (frequency <= 0) {
    return qe::New(ErrCodeFlashingFrequencyIsNotPositive, "the flashing frequency must be greater than 0");
  }
  auto half = FlashingHalfPeriod(frequency);
  LEDDriveCommand cmd;
  cmd.CommandType = FlashingType;
  cmd.Flashing.Color = ColorOf(r, g, b);
  cmd.Flashing.PulseDuration = half;
  cmd.Flashing.Pause = half;
  cmd.Flashing.Frequency = frequency;
  cmd.Pulses = pulses;
  return light(StateFlashing, cmd, async);
}

// `duration` is the length of one ramp, so a full cycle up and down takes about twice as long. The
// command type is the flashing one; light picks the flicker routine by the state passed with it.
platform::Error Led::Flicker(int64_t r, int64_t g, int64_t b, int64_t pulses, nanoseconds duration, bool async) {
  LEDDriveCommand cmd;
  cmd.CommandType = FlashingType;
  cmd.Flicker.Color = ColorOf(r, g, b);
  cmd.Flicker.ChangeTime = duration;
  cmd.Pulses = pulses;
  cmd.DurationPulse = kFlickerStep;
  return light(StateFlicker, cmd, async);
}

platform::Error Led::light(::qx_sdk::components::executor::State s, const LEDDriveCommand& cmd, bool async) {
  auto [c, err] = upper_->Launch(s, [&]() -> std::pair<Executor::Body, platform::Error> {
    // Flicker ramps up from dark.
    if (s == StateFlicker) {
      // The ramp adds to the stored values, so they must be zero before it starts. A failing port
      // refuses the command here, after the previous one has already been stopped.
      if (auto werr = writeColor({})) return {nullptr, werr};
    }
    Routine routine;
    switch (cmd.CommandType) {
      case SimplePulse:
        routine = Routine::kSinglePulse;
        break;
      case FlashingType:
        routine = s == StateFlicker ? Routine::kFlicker : Routine::kFlashing;
        break;
      case FlickerType:
        routine = Routine::kFlicker;
        break;
      default:
        return {nullptr, qe::New(ErrCodeTypeOfCommandReceivedIsNotDefined, "The type of command received is not defined")};
    }
    // The command is copied into the body because an asynchronous caller returns while the worker
    // still runs. The plain `this` holds because the LED's destructor joins the worker first.
    return {[this, cmd, routine](Command& c) { return worker(c, cmd, routine); }, {}};
  });
  if (err) return err;
  return Executor::Await(c, async);
}

platform::Error Led::worker(Command& c, const LEDDriveCommand& cmd, Routine routine) {
  // Pulses of 0 or below never complete.
  for (int64_t done = 0; cmd.Pulses <= 0 || done < cmd.Pulses;) {
    // Catches a stop that arrived between two pulses, before the LED is lit again.
    if (c.StopRequested()) return {};
    std::pair<Outcome, platform::Error> r;
    switch (routine) {
      case Routine::kSinglePulse:
        r = singlePulse(c, cmd);
        break;
      case Routine::kFlashing:
        r = flashing(c, cmd);
        break;
      case Routine::kFlicker:
        r = flicker(c, cmd);
        break;
    }
    // A stop counts as success and skips the final switch-off below; of the three routines only
    // flashing darkens the LED itself when stopped.
    if (r.first == Outcome::kStopped) return {};
    if (r.first == Outcome::kFailed) {
      // Kept for LastError because an asynchronous caller never sees the returned error.
      std::lock_guard lock(mu_);
      err_ = r.second;
      return r.second;
    }
    if (cmd.Pulses > 0) ++done;
  }
  // Whoever waits is told only that the program ended.
  if (auto err = switchOff()) fmt::print("{}\n", err.Message());
  return {};
}

// The colour is checked here on the worker, so a wrong value reaches a synchronous caller through
// Await, after the previous command has been stopped.
std::pair<Led::Outcome, platform::Error> Led::singlePulse(Command& c, const LEDDriveCommand& cmd) {
  if (auto err = checkAndWrite(cmd.Color)) return {Outcome::kFailed, err};
  if (cmd.DurationPulse == nanoseconds::zero()) {
    c.AwaitStop();
    return {Outcome::kStopped, {}};
  }
  return {c.Pause(cmd.DurationPulse) ? Outcome::kCompleted : Outcome::kStopped, {}};
}

// One cycle is lit time, then dark time. A zero span passes without waiting, unlike in a single
// pulse, where zero means hold.
std::pair<Led::Outcome, platform::Error> Led::flashing(Command& c, const LEDDriveCommand& cmd) {
  if (auto err = checkAndWrite(cmd.Flashing.Color)) return {Outcome::kFailed, err};
  if (!c.Pause(cmd.Flashing.PulseDuration)) {
    // Stopped while lit: dark, as at the end of the lit time.
    if (auto err = switchOff()) fmt::print("{}\n", err.Message());
    return {Outcome::kStopped, {}};
  }
  if (auto err = switchOff()) return {Outcome::kFailed, err};
  if (!c.Pause(cmd.Flashing.Pause)) return {Outcome::kStopped, {}};
  return {Outcome::kCompleted, {}};
}

std::pair<Led::Outcome, platform::Error> Led::flicker(Command& c, const LEDDriveCommand& cmd) {
  // The division drops the remainder: 1 s at 5 ms a step gives 200 steps, and 12 ms gives 2.
  const int64_t steps = cmd.DurationPulse > nanoseconds::zero() ? cmd.Flicker.ChangeTime / cmd.DurationPulse : 0;
  if (steps <= 0) {
    // A ramp shorter than one step has nothing to show. Repeated until
    // stopped, it still waits one step per cycle rather than spin.
    if (cmd.Pulses > 0) return {Outcome::kCompleted, {}};
    const nanoseconds step = std::max(cmd.DurationPulse, kFlickerStep);
    return {c.Pause(step) ? Outcome::kCompleted : Outcome::kStopped, {}};
  }
  // The whole part of colour / steps, by way of tenths.
  auto increment = [steps](float colour) {
    // The division by 10 is an integer one, so the increment is whole: 255 over 200 steps gives
    // 12.75, then 12, then 1, and the ramp peaks at 200, not 255. A colour smaller than the number
    // of steps gives 0.
    return static_cast<float>(TruncToInt64(colour * 10.0f / static_cast<float>(steps)) / 10);
  };
  const led::Color inc{increment(cmd.Flicker.Color.Red), increment(cmd.Flicker.Color.Green),
                       increment(cmd.Flicker.Color.Blue)};
  // The way down subtracts the same whole increments as often as the way up added them, so the
  // ramp ends exactly at zero and the next cycle starts from dark.
  for (float sign : {1.0f, -1.0f}) {
    for (int64_t i = 0; i < steps; ++i) {
      if (c.StopRequested()) return {Outcome::kStopped, {}};
      // Works from the stored values, which writeColor updates after each accepted write, so each
      // step builds on the one before.
      led::Color next{red_.load() + sign * inc.Red, green_.load() + sign * inc.Green, blue_.load() + sign * inc.Blue};
      if (auto err = writeColor(next)) return {Outcome::kFailed, err};
      if (!c.Pause(cmd.DurationPulse)) return {Outcome::kStopped, {}};
    }
  }
  return {Outcome::kCompleted, {}};
}

}  // namespace qx_sdk::components::executor::led
