"""A Python program driving the arm's chips through libqxsdk, as a user's
program would: run by ctypes_test.py under sim_i2c_host, which serves a CH341
adapter (bus 3: PCA9685 at 0x40, INA219 at 0x41, PCF8574 at 0x27) and a second
adapter (bus 9: PCF8574 at 0x27). Prints what it saw as one JSON object; the
test compares it with the chips' state after the program has ended. The
program destroys nothing, so the chips keep what the last commands set.

usage: ctypes_sim_child.py --lib libqxsdk.so
"""

import argparse
import ctypes
import json
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qxsdk_ctypes as q  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--lib", required=True)
lib = q.load(ap.parse_args().lib)
err = q.text_buffer()
seen = {"failures": []}


def call(name, *args, expect=0):
    """Calls an export; a code other than `expect` is recorded as a failure."""
    code = getattr(lib, name)(*args)
    if code != expect:
        seen["failures"].append("%s: code %d (expected %d): %s" % (
            name, code, expect, err.raw.split(b"\0")[0].decode("utf-8", "replace")))
    return code


def model(group, device, name):
    d = ctypes.c_int(-1)
    call("QX_SDK_CreateModelComponent", group, device, name, ctypes.byref(d), err)
    return d.value


def out_int():
    return ctypes.c_int(-7)


call("QX_SDK_InitSDK", 1, err)
adapter = model(b"connector", b"i2c_adapter", b"ch341")
connected = ctypes.c_bool(False)
call("QX_SDK_connector_i2c_Check_Connection", adapter, ctypes.byref(connected), err)
seen["connected"] = connected.value

# PCA9685 at 0x40 and a servo on its port 3: a synchronous turn.
pwm = model(b"connector", b"pwm", b"pca9685")
call("QX_SDK_LinkPWMToController", pwm, adapter, 0x40, err)
servo = model(b"executor", b"servodrive", b"mg90s")
call("QX_SDK_LinkServodriveToController", servo, pwm, 3, err)
call("QX_SDK_exec_ServoDrive_Turn", servo, 90, 400, False, err)
angle = out_int()
call("QX_SDK_exec_ServoDrive_GetCurrentAngle", servo, ctypes.byref(angle), err)
on, off = out_int(), out_int()
call("QX_SDK_sigmod_PWM_GetPortDutyCycle", pwm, 3, ctypes.byref(on), ctypes.byref(off), err)
seen["servo"] = {"angle": angle.value, "on": on.value, "off": off.value}
call("QX_SDK_sigmod_PWM_SetPortDutyCycle", pwm, 5, 0, 1000, err)

# Register bytes out of and into the modulator; the handed-out buffers stay
# valid across later calls until they are released.
channel1 = (ctypes.c_ubyte * 4)(0x10, 0x00, 0x20, 0x01)
wrote = out_int()
call("QX_SDK_sigmod_PWM_WriteRegBytes", pwm, 0x0A, q.address(channel1), 4, ctypes.byref(wrote), err)
regs, mode2 = ctypes.c_ulonglong(0), ctypes.c_ulonglong(0)
read = out_int()
call("QX_SDK_sigmod_PWM_ReadRegBytes", pwm, 0x0A, ctypes.byref(regs), 4, ctypes.byref(read), err)
call("QX_SDK_sigmod_PWM_ReadByte", pwm, 0x01, ctypes.byref(mode2), err)
call("QX_SDK_sigmod_PWM_GetPortDutyCycle", pwm, 5, ctypes.byref(on), ctypes.byref(off), err)
seen["pwm_bytes"] = {
    "wrote": wrote.value,
    "read": read.value,
    "regs": list(ctypes.string_at(regs.value, 4)),
    "mode2": list(ctypes.string_at(mode2.value, 1)),
    "distinct": regs.value != mode2.value and regs.value != 0 and mode2.value != 0,
}
lib.QX_SDK_FreeMemorySDK(ctypes.cast(regs.value, ctypes.c_char_p))
lib.QX_SDK_FreeMemorySDK(ctypes.cast(mode2.value, ctypes.c_char_p))

# The adapter's own transfers to the expander at 0x27.
call("QX_SDK_connector_i2c_Open", adapter, 0x27, err)
latch_bytes = (ctypes.c_ubyte * 2)(0xF0, 0xA5)
call("QX_SDK_connector_i2c_WriteBytes", adapter, 0x27, q.address(latch_bytes), 2, ctypes.byref(wrote), err)
pins, count = ctypes.c_ulonglong(0), out_int()
call("QX_SDK_connector_i2c_ReadBytes", adapter, 0x27, ctypes.byref(pins), 4, ctypes.byref(count), err)
seen["i2c_bytes"] = {"wrote": wrote.value, "read": count.value, "pins": list(ctypes.string_at(pins.value, 4))}
lib.QX_SDK_FreeMemorySDK(ctypes.cast(pins.value, ctypes.c_char_p))
one = ctypes.c_ubyte(0x3C)
call("QX_SDK_connector_i2c_WriteByte", adapter, 0x27, q.address(one), err)
pin = ctypes.c_ulonglong(0)
call("QX_SDK_connector_i2c_ReadByte", adapter, 0x27, ctypes.byref(pin), err)
seen["i2c_byte"] = list(ctypes.string_at(pin.value, 1))
lib.QX_SDK_FreeMemorySDK(ctypes.cast(pin.value, ctypes.c_char_p))

# The bus cannot change under open connections.
next_bus, prev_bus = out_int(), out_int()
seen["setbus_busy"] = call("QX_SDK_connector_i2c_SetBus", adapter, 9, ctypes.byref(next_bus), ctypes.byref(prev_bus),
                           err, expect=211012)
seen["setbus_busy_text"] = err.raw.split(b"\0")[0].decode()
seen["setbus_busy_out"] = [next_bus.value, prev_bus.value]

# A second CH341 adapter told to use bus 9 opens that bus, not the one the
# bus list names for the model.
other = model(b"connector", b"i2c_adapter", b"ch341")
call("QX_SDK_connector_i2c_SetBus", other, 9, ctypes.byref(next_bus), ctypes.byref(prev_bus), err)
seen["setbus"] = [next_bus.value, prev_bus.value]
call("QX_SDK_connector_i2c_Open", other, 0x27, err)
one.value = 0x5A
call("QX_SDK_connector_i2c_WriteByte", other, 0x27, q.address(one), err)

# The voltage sensor: Sense's four readings in the C order (voltage, shunt,
# current, power), then a custom scaling with the register numbers swapped.
sensor = model(b"sensor", b"voltage_sensor", b"ina219")
call("QX_SDK_LinkVoltageSensorToController", sensor, adapter, 0x41, err)
readings = [ctypes.c_float(-1) for _ in range(4)]
call("QX_SDK_sensor_VoltageSensor_Sense", sensor, *[ctypes.byref(r) for r in readings], err)
seen["sense"] = [r.value for r in readings]
call("QX_SDK_sensor_VoltageSensor_CustomDeviceInit", sensor, 0.002, 0.00002, 0.5, err, 0x02, 0x01)
custom = {}
for what in ("Voltage", "VoltageShunt", "Current", "Power"):
    result = ctypes.c_float(-1)
    call("QX_SDK_sensor_VoltageSensor_" + what, sensor, ctypes.byref(result), err)
    custom[what] = result.value
seen["custom"] = custom

print(json.dumps(seen))
