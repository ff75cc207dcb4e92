/*
 * Converts the arm's configuration to JSON, and single servo records back as well. One field list
 * drives both directions for a servo, so its keys cannot drift apart.
 */
#include "gripton_remote_control/models/rcm/config/config.h"

namespace gripton_remote_control::models::rcm::config {

namespace {

using lmf_lib::helpers::json::ReadFields;
using lmf_lib::helpers::json::WriteFields;

// Generic so that it accepts a const record for writing and a mutable one for reading.
constexpr auto kServoDriveConfigFields = [](auto& v, auto&& f) {
  f("token", v.Token);
  f("min_angle", v.MinAngle);
  f("max_angle", v.MaxAngle);
  f("max_speed", v.MaxSpeed);
  f("name", v.Name);
  f("start_position", v.StartPosition);
  f("position", v.Position);
  f("reversed", v.Reversed);
};

}  // namespace

void to_json(Json& j, const ServoDriveConfig& v) {
  j = Json::object();
  WriteFields(j, v, kServoDriveConfigFields);
}

void from_json(const Json& j, ServoDriveConfig& v) { ReadFields(j, v, kServoDriveConfigFields); }

// A servo the arm lacks still appears, with its default values.
void to_json(Json& j, const GriptonConfig& v) {
  j = Json::object();
  j["base_sd"] = v.BaseSD;
  j["arrow_a"] = v.ArrowA;
  j["arrow_b"] = v.ArrowB;
  j["claw"] = v.Claw;
  j["claw_rotate"] = v.ClawRotate;
  j["claw_up_down"] = v.ClawUpDown;
}

}  // namespace gripton_remote_control::models::rcm::config
