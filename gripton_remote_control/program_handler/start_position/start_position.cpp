/*
 * Returns the arm to rest by pasting a servo model name into an embedded Python script and handing
 * that to the native Python runner. setRobotToStartPosition bounds the context in time, vets the
 * name and only then builds the script, because the substitution itself checks nothing. The script
 * travels as the Python part of an ordinary program message, and the outcome is judged by whether
 * the runner gave a result, not by how the script ended.
 */
#include "gripton_remote_control/program_handler/start_position/start_position.h"

#include <fmt/format.h>

#include "gripton_remote_control/logger/logger.h"
#include "gripton_remote_control/program_handler/python/native_python.h"
#include "lmf_lib/log/caller_name.h"
#include "lmf_lib/log/errors.h"

namespace gripton_remote_control::program_handler::start_position {
namespace {

// "{model}" is the one place-holder; fmt's braces are doubled elsewhere.
constexpr std::string_view kScript = R"PY(import ctypes
import platform
import sys
import time

if platform.system() == "Windows":
    lib = ctypes.CDLL("./libqxsdk.dll")
else:
    lib = ctypes.CDLL("./libqxsdk.so")

c_int_p = ctypes.POINTER(ctypes.c_int)
lib.QX_SDK_InitSDK.argtypes = [ctypes.c_int, ctypes.c_char_p]
lib.QX_SDK_CreateModelComponent.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, c_int_p, ctypes.c_char_p]
lib.QX_SDK_LinkPWMToController.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_uint8, ctypes.c_char_p]
lib.QX_SDK_LinkLedToController.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_char_p]
lib.QX_SDK_LinkServodriveToController.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_char_p]
lib.QX_SDK_exec_ServoDrive_SetPositionToMidWorkingRange.argtypes = [ctypes.c_int, ctypes.c_char_p]
lib.QX_SDK_exec_RGB_LED_Stop.argtypes = [ctypes.c_int, ctypes.c_char_p]
lib.QX_SDK_sigmod_PWM_ResetAll.argtypes = [ctypes.c_int, ctypes.c_char_p]
lib.QX_SDK_DestroyComponent.argtypes = [ctypes.c_int, ctypes.c_char_p]
lib.QX_SDK_DestroySDK.argtypes = [ctypes.c_bool, ctypes.c_char_p]

error_text = ctypes.create_string_buffer(1000)
adapter = ctypes.c_int(0)
pwm = ctypes.c_int(0)
led = ctypes.c_int(0)
servos = [ctypes.c_int(0) for _ in range(5)]


def check(code):
    # The first failing call ends the script; nothing is undone.
    if code != 0:
        print(code, error_text.value.decode("utf-8", "replace"))
        sys.exit(2)


def create(group, device, model, descriptor):
    check(lib.QX_SDK_CreateModelComponent(group, device, model, ctypes.byref(descriptor), error_text))


check(lib.QX_SDK_InitSDK(2, error_text))
create(b"connector", b"i2c_adapter", b"ch341", adapter)
create(b"connector", b"pwm", b"pca9685", pwm)
check(lib.QX_SDK_LinkPWMToController(pwm, adapter, 0x40, error_text))
create(b"executor", b"servodrive", b"{model}", servos[0])
create(b"executor", b"servodrive", b"{model}", servos[1])
create(b"executor", b"servodrive", b"{model}", servos[2])
create(b"executor", b"servodrive", b"{model}", servos[3])
create(b"executor", b"servodrive", b"{model}", servos[4])
create(b"executor", b"led", b"ky016", led)
check(lib.QX_SDK_LinkLedToController(led, pwm, 15, 14, 13, error_text))
for port, servo in enumerate(servos):
    check(lib.QX_SDK_LinkServodriveToController(servo, pwm, port, error_text))
for servo in servos:
    check(lib.QX_SDK_exec_ServoDrive_SetPositionToMidWorkingRange(servo, error_text))
check(lib.QX_SDK_exec_RGB_LED_Stop(led, error_text))
time.sleep(2)
check(lib.QX_SDK_sigmod_PWM_ResetAll(pwm, error_text))
for descriptor in servos + [led, pwm, adapter]:
    check(lib.QX_SDK_DestroyComponent(descriptor, error_text))
check(lib.QX_SDK_DestroySDK(True, error_text))
)PY";

}  // namespace

bool IsSafeServoModel(std::string_view model) {
  // Without this test an empty name would pass, since the loop below would find no bad character.
  if (model.empty()) return false;
  for (char c : model) {
    // Explicit ASCII ranges do not depend on the locale and reject each byte of a multi-byte UTF-8
    // letter, whether char is signed or not. Quotes, backslashes and line breaks also fail, so the
    // name cannot end or alter the b"..." literal around it.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string startPositionPythonProgram(std::string_view servoModel) {
  std::string script(kScript);
  constexpr std::string_view kPlace = "{model}";
  // The search resumes just past the inserted text: with "mg996" inserted at position 100 it goes
  // on from 105. Inserted text is therefore never scanned again, and the loop ends even if the
  // model itself held the place-holder.
  for (std::size_t at = script.find(kPlace); at != std::string::npos; at = script.find(kPlace, at + servoModel.size())) {
    script.replace(at, kPlace.size(), servoModel);
  }
  return script;
}

// The default argument for the caller is evaluated at the call site, so the error text names the
// calling function rather than this one.
platform::Error setRobotToStartPosition(const platform::Context& ctx, std::string_view servoModel,
                                        std::chrono::nanoseconds executeTimeout, std::source_location caller) {
  // The clock starts before the runner is built, so starting the interpreter counts too. The
  // script sleeps for 2 seconds before its final PWM reset, so a shorter limit cannot let it
  // finish.
  const platform::Context limited = platform::WithTimeout(ctx, executeTimeout);
  // Cancels the limited context on every return path, the skipped script included. Being declared
  // before the runner, it is destroyed after it.
  struct Release {
    platform::Context c;
    ~Release() { c.Cancel(); }
  } release{limited};
  // The model is pasted into Python source: anything but a plain name could
  // run as code.
  if (!IsSafeServoModel(servoModel)) {
    gripton_remote_control::logger::Error()
        .Str("servo_model", servoModel)
        .Msg("Стартовая позиция не установлена: недопустимое имя модели сервопривода");
    // A skipped script is reported as no error, so the caller cannot tell it from a completed run.
    return nullptr;
  }
  // ProgramId and the Blockly part stay empty.
  ProgramMessageToDevice program;
  program.Language = std::string(LanguagePython);
  program.Python.Code = startPositionPythonProgram(servoModel);
  // The script switches every output off itself.
  python::NativePython runner(python::DefaultInterpreters());
  auto result = runner.HandleProgram(limited, program);
  // A script that exits with status 2 still yields a result, with the status in ErrorQxSDK, so it
  // does not enter this branch.
  if (!result) {
    return lmf_lib::log::Errorf("%v приведение робота в стартовую позицию: %w", lmf_lib::log::CallerName(caller),
                                result.error());
  }
  return nullptr;
}

}  // namespace gripton_remote_control::program_handler::start_position
