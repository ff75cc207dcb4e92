/* A C11 program against the library's header: every export has exactly the C
   type that callers in other languages declare for it (checked at compile
   time: a differing parameter type or order fails the build), and a few
   calls show the conventions from C. */
#include "qx_sdk/api/shared/export/qxsdk.h"

#include <stdbool.h>
#include <stdio.h>
#include <string.h>

/* _Generic compares types at compile time and never calls the function. If the pointer's type is
   not compatible with `type`, the default 0 is chosen and the assertion fails with the export's
   name in its message. Parameter names do not matter, but `const char*` in place of `char*` does. */
#define EXPECT_TYPE(fn, type) _Static_assert(_Generic(&(fn), type: 1, default: 0), #fn " has the wrong C type")

/* The usual shape of an export: the return value is the error code, 0 for success, and the last
   parameter is the caller's buffer for the error text. */
EXPECT_TYPE(QX_SDK_InitSDK, int (*)(int, char*));
/* `bool` is C's _Bool here; an export declared with int in this place would not match. */
EXPECT_TYPE(QX_SDK_DestroySDK, int (*)(bool, char*));
/* A new descriptor comes back through the int pointer, since the return value is taken by the
   error code. */
EXPECT_TYPE(QX_SDK_CreateBasic, int (*)(int*, char*));
/* Input strings are plain `char*` as well, so they look just like the error buffer and only their
   position tells them apart. */
EXPECT_TYPE(QX_SDK_CreateGroupComponent, int (*)(char*, int*, char*));
EXPECT_TYPE(QX_SDK_CreateDeviceComponent, int (*)(char*, char*, int*, char*));
EXPECT_TYPE(QX_SDK_CreateModelComponent, int (*)(char*, char*, char*, int*, char*));
EXPECT_TYPE(QX_SDK_DestroyComponent, int (*)(int, char*));
EXPECT_TYPE(QX_SDK_Device_ModelList, int (*)(char*, char*, char*));
EXPECT_TYPE(QX_SDK_connector_Extend, int (*)(int, int*, char*));
EXPECT_TYPE(QX_SDK_executor_Extend, int (*)(int, int*, char*));
EXPECT_TYPE(QX_SDK_Sensor_Extend, int (*)(int, int*, char*));
EXPECT_TYPE(QX_SDK_executor_State, int (*)(int, int*, char*));
/* The bus address is an unsigned char, which C treats as a different type from both char and
   signed char; channel numbers, as in the servo link below, are ints. */
EXPECT_TYPE(QX_SDK_LinkPWMToController, int (*)(int, int, unsigned char, char*));
EXPECT_TYPE(QX_SDK_LinkServodriveToController, int (*)(int, int, int, char*));
EXPECT_TYPE(QX_SDK_LinkRServodriveToController, int (*)(int, int, int, char*));
/* Two descriptors, then one channel for each of the three colours. */
EXPECT_TYPE(QX_SDK_LinkLedToController, int (*)(int, int, int, int, int, char*));
EXPECT_TYPE(QX_SDK_LinkVoltageSensorToController, int (*)(int, int, unsigned char, char*));
EXPECT_TYPE(QX_SDK_LinkGPIODeviceToController, int (*)(int, int, char*));
EXPECT_TYPE(QX_SDK_LinkGPIOI2CAdapterToController, int (*)(int, int, unsigned char, char*));
/* The one export that returns nothing and has no error buffer: its `char*` is the memory to
   release. */
EXPECT_TYPE(QX_SDK_FreeMemorySDK, void (*)(char*));
EXPECT_TYPE(QX_SDK_connector_i2c_Extend, int (*)(int, int*, char*));
EXPECT_TYPE(QX_SDK_connector_i2c_ExtendToModel, int (*)(int, char*, int*, char*));
EXPECT_TYPE(QX_SDK_connector_i2c_Check_Connection, int (*)(int, bool*, char*));
EXPECT_TYPE(QX_SDK_connector_i2c_Open, int (*)(int, unsigned char, char*));
EXPECT_TYPE(QX_SDK_connector_i2c_State, int (*)(int, int*, char*));
EXPECT_TYPE(QX_SDK_connector_i2c_CloseAll, int (*)(int, char*));
EXPECT_TYPE(QX_SDK_connector_i2c_Close, int (*)(int, unsigned char, char*));
/* The data parameter of a write is a 64-bit integer passed by value, not a pointer type; the int
   after it is the length and the int pointer receives the count. */
EXPECT_TYPE(QX_SDK_connector_i2c_WriteBytes, int (*)(int, unsigned char, unsigned long long, int, int*, char*));
/* A read takes a pointer to the 64-bit integer, because the library fills it in; otherwise the
   order is that of the write. */
EXPECT_TYPE(QX_SDK_connector_i2c_ReadBytes, int (*)(int, unsigned char, unsigned long long*, int, int*, char*));
EXPECT_TYPE(QX_SDK_connector_i2c_WriteByte, int (*)(int, unsigned char, unsigned long long, char*));
EXPECT_TYPE(QX_SDK_connector_i2c_ReadByte, int (*)(int, unsigned char, unsigned long long*, char*));
/* Besides the new bus number, two int pointers carry values back to the caller. */
EXPECT_TYPE(QX_SDK_connector_i2c_SetBus, int (*)(int, int, int*, int*, char*));
EXPECT_TYPE(QX_SDK_Connector_GPIO_Extend, int (*)(int, int*, char*));
/* Takes two strings before the descriptor pointer, where the other ExtendToModel exports take one. */
EXPECT_TYPE(QX_SDK_Connector_GPIO_ExtendToModel, int (*)(int, char*, char*, int*, char*));
EXPECT_TYPE(QX_SDK_Connector_GPIO_chardev_SetChipPath, int (*)(int, char*, char*));
EXPECT_TYPE(QX_SDK_Connector_GPIO_I2C_Extend, int (*)(int, int*, char*));
EXPECT_TYPE(QX_SDK_Connector_GPIO_I2C_ExtendToModel, int (*)(int, char*, int*, char*));
EXPECT_TYPE(QX_SDK_Connector_GPIO_I2C_SetAddr, int (*)(int, unsigned char, char*));
EXPECT_TYPE(QX_SDK_sigmod_PWM_Extend, int (*)(int, int*, char*));
EXPECT_TYPE(QX_SDK_sigmod_PWM_ExtendToModel, int (*)(int, char*, int*, char*));
EXPECT_TYPE(QX_SDK_sigmod_PWM_GetResolution, int (*)(int, int*, char*));
EXPECT_TYPE(QX_SDK_sigmod_PWM_SetFreq, int (*)(int, int, char*));
EXPECT_TYPE(QX_SDK_sigmod_PWM_GetFreq, int (*)(int, int*, char*));
EXPECT_TYPE(QX_SDK_sigmod_PWM_WriteRegBytes, int (*)(int, unsigned char, unsigned long long, int, int*, char*));
EXPECT_TYPE(QX_SDK_sigmod_PWM_ReadRegBytes, int (*)(int, unsigned char, unsigned long long*, int, int*, char*));
EXPECT_TYPE(QX_SDK_sigmod_PWM_WriteByte, int (*)(int, unsigned char, unsigned long long, char*));
EXPECT_TYPE(QX_SDK_sigmod_PWM_ReadByte, int (*)(int, unsigned char, unsigned long long*, char*));
EXPECT_TYPE(QX_SDK_sigmod_PWM_SetPortFreq, int (*)(int, int, int, char*));
EXPECT_TYPE(QX_SDK_sigmod_PWM_GetPortFreq, int (*)(int, int, int*, char*));
EXPECT_TYPE(QX_SDK_sigmod_PWM_ResetPort, int (*)(int, int, char*));
EXPECT_TYPE(QX_SDK_sigmod_PWM_ResetAll, int (*)(int, char*));
EXPECT_TYPE(QX_SDK_sigmod_PWM_SetPortDutyCycle, int (*)(int, int, int, int, char*));
/* The two counts that the setter above takes by value come back through pointers. */
EXPECT_TYPE(QX_SDK_sigmod_PWM_GetPortDutyCycle, int (*)(int, int, int*, int*, char*));
EXPECT_TYPE(QX_SDK_sigmod_PWM_Close, int (*)(int, char*));
EXPECT_TYPE(QX_SDK_exec_ServoDrive_Extend, int (*)(int, int*, char*));
EXPECT_TYPE(QX_SDK_exec_ServoDrive_ExtendToModel, int (*)(int, char*, int*, char*));
EXPECT_TYPE(QX_SDK_exec_ServoDrive_CustomDeviceInit, int (*)(int, int, int, int, int, char*));
EXPECT_TYPE(QX_SDK_exec_ServoDrive_TurnByDutyCycle, int (*)(int, int, char*));
EXPECT_TYPE(QX_SDK_exec_ServoDrive_TurnByPulse, int (*)(int, int, char*));
EXPECT_TYPE(QX_SDK_exec_ServoDrive_GetCurrentAngle, int (*)(int, int*, char*));
EXPECT_TYPE(QX_SDK_exec_ServoDrive_GetState, int (*)(int, int*, char*));
EXPECT_TYPE(QX_SDK_exec_ServoDrive_SetPositionToMidWorkingRange, int (*)(int, char*));
EXPECT_TYPE(QX_SDK_exec_ServoDrive_MinStepRotate, int (*)(int, int, int, bool, char*));
EXPECT_TYPE(QX_SDK_exec_ServoDrive_Turn, int (*)(int, int, int, bool, char*));
EXPECT_TYPE(QX_SDK_exec_ServoDrive_Stop, int (*)(int, char*));
EXPECT_TYPE(QX_SDK_exec_ServoDrive_Rotate, int (*)(int, int, int, bool, char*));
EXPECT_TYPE(QX_SDK_exec_ServoDrive_RotateWithRelativeSpeed, int (*)(int, int, int, bool, char*));
EXPECT_TYPE(QX_SDK_exec_ServoDrive_TurnWithRelativeSpeed, int (*)(int, int, int, bool, char*));
EXPECT_TYPE(QX_SDK_exec_RServoDrive_Extend, int (*)(int, int*, char*));
EXPECT_TYPE(QX_SDK_exec_RServoDrive_ExtendToModel, int (*)(int, char*, int*, char*));
EXPECT_TYPE(QX_SDK_exec_RServoDrive_CustomDeviceInit, int (*)(int, int, int, int, int, char*));
EXPECT_TYPE(QX_SDK_exec_RServoDrive_GetState, int (*)(int, int*, char*));
EXPECT_TYPE(QX_SDK_exec_RServoDrive_Stop, int (*)(int, char*));
EXPECT_TYPE(QX_SDK_exec_RServoDrive_RotateWithRelativeSpeed, int (*)(int, int, int, bool, char*));
/* The OverTime form has one more int before the flag than the plain form. */
EXPECT_TYPE(QX_SDK_exec_RServoDrive_RotateWithRelativeSpeedOverTime, int (*)(int, int, int, int, bool, char*));
EXPECT_TYPE(QX_SDK_exec_RServoDrive_RotateByPulse, int (*)(int, int, bool, char*));
EXPECT_TYPE(QX_SDK_exec_RServoDrive_RotateByPulseOverTime, int (*)(int, int, int, bool, char*));
EXPECT_TYPE(QX_SDK_exec_RGB_LED_Extend, int (*)(int, int*, char*));
EXPECT_TYPE(QX_SDK_exec_RGB_LED_ExtendToModel, int (*)(int, char*, int*, char*));
EXPECT_TYPE(QX_SDK_exec_RGB_LED_SinglePulse, int (*)(int, int, int, int, int, bool, char*));
EXPECT_TYPE(QX_SDK_exec_RGB_LED_Stop, int (*)(int, char*));
EXPECT_TYPE(QX_SDK_exec_RGB_LED_GetState, int (*)(int, int*, char*));
EXPECT_TYPE(QX_SDK_exec_RGB_LED_GetColor, int (*)(int, int*, int*, int*, char*));
EXPECT_TYPE(QX_SDK_exec_RGB_LED_FlashingWithFrequency, int (*)(int, int, int, int, int, int, bool, char*));
/* One int more than the frequency form above; that form and Flicker share the same C type. */
EXPECT_TYPE(QX_SDK_exec_RGB_LED_FlashingWithPause, int (*)(int, int, int, int, int, int, int, bool, char*));
EXPECT_TYPE(QX_SDK_exec_RGB_LED_Flicker, int (*)(int, int, int, int, int, int, bool, char*));
EXPECT_TYPE(QX_SDK_sensor_VoltageSensor_Extend, int (*)(int, int*, char*));
EXPECT_TYPE(QX_SDK_sensor_VoltageSensor_ExtendToModel, int (*)(int, char*, int*, char*));
/* The exception to the usual order: the `char*` comes before the two register numbers, not last.
   The scaling values are floats here, although the C++ operation takes doubles. */
EXPECT_TYPE(QX_SDK_sensor_VoltageSensor_CustomDeviceInit, int (*)(int, float, float, float, char*, unsigned char, unsigned char));
EXPECT_TYPE(QX_SDK_sensor_VoltageSensor_Voltage, int (*)(int, float*, char*));
EXPECT_TYPE(QX_SDK_sensor_VoltageSensor_VoltageShunt, int (*)(int, float*, char*));
EXPECT_TYPE(QX_SDK_sensor_VoltageSensor_Current, int (*)(int, float*, char*));
EXPECT_TYPE(QX_SDK_sensor_VoltageSensor_Power, int (*)(int, float*, char*));
/* Four separate float pointers stand for the struct that the C++ operation returns. */
EXPECT_TYPE(QX_SDK_sensor_VoltageSensor_Sense, int (*)(int, float*, float*, float*, float*, char*));
EXPECT_TYPE(QX_SDK_sensor_VoltageSensor_WriteRegBytes, int (*)(int, unsigned char, unsigned long long, int, int*, char*));
EXPECT_TYPE(QX_SDK_sensor_VoltageSensor_ReadRegBytes, int (*)(int, unsigned char, unsigned long long*, int, int*, char*));
EXPECT_TYPE(QX_SDK_Sensor_DistanceSensor_Extend, int (*)(int, int*, char*));
EXPECT_TYPE(QX_SDK_Sensor_DistanceSensor_ExtendToModel, int (*)(int, char*, int*, char*));
EXPECT_TYPE(QX_SDK_Sensor_DistanceSensor_SetPins, int (*)(int, int, int, char*));
EXPECT_TYPE(QX_SDK_Sensor_DistanceSensor_Distance, int (*)(int, float*, char*));

/* Counts failed checks so that one run reports all of them; main turns it into the exit status. */
static int failures = 0;

/* Reports a failure and carries on. The do-while wrapper makes the macro a single statement, so it
   can be used with a semicolon after an if without braces. */
#define CHECK(cond)                                               \
  do {                                                            \
    if (!(cond)) {                                                \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                 \
    }                                                             \
  } while (0)

/* The first `n` bytes of `buf` hold `text` and the rest, up to byte 999, NUL. */
static bool holds_text(const char* buf, const char* text) {
  const size_t n = strlen(text);
  if (memcmp(buf, text, n) != 0) return false;
  /* The end is fixed at 1000, so `buf` must be at least that long. Because the callers' buffers
     held other bytes before, this shows that the library clears the rest and does not just end the
     text. */
  for (size_t i = n; i < 1000; i++) {
    if (buf[i] != 0) return false;
  }
  return true;
}

int main(void) {
  char err[1000];
  char list[1000];

  /* The first call of a fresh process gets descriptor 0. */
  int d = -1;
  /* Fills the buffer with a byte that is neither NUL nor part of an expected text, so that any
     write to it shows. */
  memset(err, 0x7F, sizeof err);
  /* There is no QX_SDK_InitSDK before this: creating a component has to work without it. */
  CHECK(QX_SDK_CreateBasic(&d, err) == 0);
  CHECK(d == 0);
  CHECK(err[0] == 0x7F && err[999] == 0x7F); /* untouched on success */

  /* A failure: its code, its text followed by NULs, no out-parameter. */
  int state = 12345;
  /* Only descriptor 0 has been handed out, so 500 cannot exist. The buffer still holds the fill
     from above, which makes the check for trailing NULs meaningful. */
  CHECK(QX_SDK_executor_State(500, &state, err) == 110002);
  CHECK(holds_text(err, "ComponentNotFound"));
  CHECK(state == 12345);

  memset(list, 0x7F, sizeof list);
  CHECK(QX_SDK_Device_ModelList("x", list, err) == 140001);
  CHECK(holds_text(err, "Invalid device type"));
  /* On failure the list stays as it was; only the error buffer is written. */
  CHECK(list[0] == 0x7F);
  CHECK(QX_SDK_Device_ModelList("led", list, err) == 0);
  /* The list follows the same rule as an error text: the names, then NULs up to the end of the
     1000 bytes. */
  CHECK(holds_text(list, "ky016"));

  /* A byte read refused before anything is allocated. */
  unsigned long long buffer = 42;
  int count = 7;
  /* The component is a basic one without I2C and the length is 0, so the call has to fail; the
     exact code is left open. */
  CHECK(QX_SDK_connector_i2c_ReadBytes(d, 0x40, &buffer, 0, &count, err) != 0);
  /* Both out-parameters keep their values, so a caller has nothing to free after a failed read. */
  CHECK(buffer == 42 && count == 7);

  /* Freeing NULL has to be harmless, as with free() in C. */
  QX_SDK_FreeMemorySDK(NULL);
  CHECK(QX_SDK_DestroyComponent(d, err) == 0);
  /* The forced form also succeeds when no component is left. */
  CHECK(QX_SDK_DestroySDK(true, err) == 0);

  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    /* The non-zero exit status is what tells the build or test run that a check failed. */
    return 1;
  }
  printf("ok\n");
  return 0;
}
