"""The C exports of libqxsdk as a Python program declares them for ctypes:
the parameter types of the library's export table, in order. Test support
for ctypes_test.py and the programs it runs under the simulated I2C bus."""

import ctypes
from ctypes import POINTER as P, c_bool, c_char_p, c_float, c_int, c_ubyte, c_ulonglong

ERROR_TEXT_SIZE = 1000

# Every export returns int except QX_SDK_FreeMemorySDK, which returns nothing.
SIGNATURES = {
    "QX_SDK_InitSDK": [c_int, c_char_p],
    "QX_SDK_DestroySDK": [c_bool, c_char_p],
    "QX_SDK_CreateBasic": [P(c_int), c_char_p],
    "QX_SDK_CreateGroupComponent": [c_char_p, P(c_int), c_char_p],
    "QX_SDK_CreateDeviceComponent": [c_char_p, c_char_p, P(c_int), c_char_p],
    "QX_SDK_CreateModelComponent": [c_char_p, c_char_p, c_char_p, P(c_int), c_char_p],
    "QX_SDK_DestroyComponent": [c_int, c_char_p],
    "QX_SDK_Device_ModelList": [c_char_p, c_char_p, c_char_p],
    "QX_SDK_connector_Extend": [c_int, P(c_int), c_char_p],
    "QX_SDK_executor_Extend": [c_int, P(c_int), c_char_p],
    "QX_SDK_Sensor_Extend": [c_int, P(c_int), c_char_p],
    "QX_SDK_executor_State": [c_int, P(c_int), c_char_p],
    "QX_SDK_LinkPWMToController": [c_int, c_int, c_ubyte, c_char_p],
    "QX_SDK_LinkServodriveToController": [c_int, c_int, c_int, c_char_p],
    "QX_SDK_LinkRServodriveToController": [c_int, c_int, c_int, c_char_p],
    "QX_SDK_LinkLedToController": [c_int, c_int, c_int, c_int, c_int, c_char_p],
    "QX_SDK_LinkVoltageSensorToController": [c_int, c_int, c_ubyte, c_char_p],
    "QX_SDK_LinkGPIODeviceToController": [c_int, c_int, c_char_p],
    "QX_SDK_LinkGPIOI2CAdapterToController": [c_int, c_int, c_ubyte, c_char_p],
    "QX_SDK_FreeMemorySDK": [c_char_p],
    "QX_SDK_connector_i2c_Extend": [c_int, P(c_int), c_char_p],
    "QX_SDK_connector_i2c_ExtendToModel": [c_int, c_char_p, P(c_int), c_char_p],
    "QX_SDK_connector_i2c_Check_Connection": [c_int, P(c_bool), c_char_p],
    "QX_SDK_connector_i2c_Open": [c_int, c_ubyte, c_char_p],
    "QX_SDK_connector_i2c_State": [c_int, P(c_int), c_char_p],
    "QX_SDK_connector_i2c_CloseAll": [c_int, c_char_p],
    "QX_SDK_connector_i2c_Close": [c_int, c_ubyte, c_char_p],
    "QX_SDK_connector_i2c_WriteBytes": [c_int, c_ubyte, c_ulonglong, c_int, P(c_int), c_char_p],
    "QX_SDK_connector_i2c_ReadBytes": [c_int, c_ubyte, P(c_ulonglong), c_int, P(c_int), c_char_p],
    "QX_SDK_connector_i2c_WriteByte": [c_int, c_ubyte, c_ulonglong, c_char_p],
    "QX_SDK_connector_i2c_ReadByte": [c_int, c_ubyte, P(c_ulonglong), c_char_p],
    "QX_SDK_connector_i2c_SetBus": [c_int, c_int, P(c_int), P(c_int), c_char_p],
    "QX_SDK_Connector_GPIO_Extend": [c_int, P(c_int), c_char_p],
    "QX_SDK_Connector_GPIO_ExtendToModel": [c_int, c_char_p, c_char_p, P(c_int), c_char_p],
    "QX_SDK_Connector_GPIO_chardev_SetChipPath": [c_int, c_char_p, c_char_p],
    "QX_SDK_Connector_GPIO_I2C_Extend": [c_int, P(c_int), c_char_p],
    "QX_SDK_Connector_GPIO_I2C_ExtendToModel": [c_int, c_char_p, P(c_int), c_char_p],
    "QX_SDK_Connector_GPIO_I2C_SetAddr": [c_int, c_ubyte, c_char_p],
    "QX_SDK_sigmod_PWM_Extend": [c_int, P(c_int), c_char_p],
    "QX_SDK_sigmod_PWM_ExtendToModel": [c_int, c_char_p, P(c_int), c_char_p],
    "QX_SDK_sigmod_PWM_GetResolution": [c_int, P(c_int), c_char_p],
    "QX_SDK_sigmod_PWM_SetFreq": [c_int, c_int, c_char_p],
    "QX_SDK_sigmod_PWM_GetFreq": [c_int, P(c_int), c_char_p],
    "QX_SDK_sigmod_PWM_WriteRegBytes": [c_int, c_ubyte, c_ulonglong, c_int, P(c_int), c_char_p],
    "QX_SDK_sigmod_PWM_ReadRegBytes": [c_int, c_ubyte, P(c_ulonglong), c_int, P(c_int), c_char_p],
    "QX_SDK_sigmod_PWM_WriteByte": [c_int, c_ubyte, c_ulonglong, c_char_p],
    "QX_SDK_sigmod_PWM_ReadByte": [c_int, c_ubyte, P(c_ulonglong), c_char_p],
    "QX_SDK_sigmod_PWM_SetPortFreq": [c_int, c_int, c_int, c_char_p],
    "QX_SDK_sigmod_PWM_GetPortFreq": [c_int, c_int, P(c_int), c_char_p],
    "QX_SDK_sigmod_PWM_ResetPort": [c_int, c_int, c_char_p],
    "QX_SDK_sigmod_PWM_ResetAll": [c_int, c_char_p],
    "QX_SDK_sigmod_PWM_SetPortDutyCycle": [c_int, c_int, c_int, c_int, c_char_p],
    "QX_SDK_sigmod_PWM_GetPortDutyCycle": [c_int, c_int, P(c_int), P(c_int), c_char_p],
    "QX_SDK_sigmod_PWM_Close": [c_int, c_char_p],
    "QX_SDK_exec_ServoDrive_Extend": [c_int, P(c_int), c_char_p],
    "QX_SDK_exec_ServoDrive_ExtendToModel": [c_int, c_char_p, P(c_int), c_char_p],
    "QX_SDK_exec_ServoDrive_CustomDeviceInit": [c_int, c_int, c_int, c_int, c_int, c_char_p],
    "QX_SDK_exec_ServoDrive_TurnByDutyCycle": [c_int, c_int, c_char_p],
    "QX_SDK_exec_ServoDrive_TurnByPulse": [c_int, c_int, c_char_p],
    "QX_SDK_exec_ServoDrive_GetCurrentAngle": [c_int, P(c_int), c_char_p],
    "QX_SDK_exec_ServoDrive_GetState": [c_int, P(c_int), c_char_p],
    "QX_SDK_exec_ServoDrive_SetPositionToMidWorkingRange": [c_int, c_char_p],
    "QX_SDK_exec_ServoDrive_MinStepRotate": [c_int, c_int, c_int, c_bool, c_char_p],
    "QX_SDK_exec_ServoDrive_Turn": [c_int, c_int, c_int, c_bool, c_char_p],
    "QX_SDK_exec_ServoDrive_Stop": [c_int, c_char_p],
    "QX_SDK_exec_ServoDrive_Rotate": [c_int, c_int, c_int, c_bool, c_char_p],
    "QX_SDK_exec_ServoDrive_RotateWithRelativeSpeed": [c_int, c_int, c_int, c_bool, c_char_p],
    "QX_SDK_exec_ServoDrive_TurnWithRelativeSpeed": [c_int, c_int, c_int, c_bool, c_char_p],
    "QX_SDK_exec_RServoDrive_Extend": [c_int, P(c_int), c_char_p],
    "QX_SDK_exec_RServoDrive_ExtendToModel": [c_int, c_char_p, P(c_int), c_char_p],
    "QX_SDK_exec_RServoDrive_CustomDeviceInit": [c_int, c_int, c_int, c_int, c_int, c_char_p],
    "QX_SDK_exec_RServoDrive_GetState": [c_int, P(c_int), c_char_p],
    "QX_SDK_exec_RServoDrive_Stop": [c_int, c_char_p],
    "QX_SDK_exec_RServoDrive_RotateWithRelativeSpeed": [c_int, c_int, c_int, c_bool, c_char_p],
    "QX_SDK_exec_RServoDrive_RotateWithRelativeSpeedOverTime": [c_int, c_int, c_int, c_int, c_bool, c_char_p],
    "QX_SDK_exec_RServoDrive_RotateByPulse": [c_int, c_int, c_bool, c_char_p],
    "QX_SDK_exec_RServoDrive_RotateByPulseOverTime": [c_int, c_int, c_int, c_bool, c_char_p],
    "QX_SDK_exec_RGB_LED_Extend": [c_int, P(c_int), c_char_p],
    "QX_SDK_exec_RGB_LED_ExtendToModel": [c_int, c_char_p, P(c_int), c_char_p],
    "QX_SDK_exec_RGB_LED_SinglePulse": [c_int, c_int, c_int, c_int, c_int, c_bool, c_char_p],
    "QX_SDK_exec_RGB_LED_Stop": [c_int, c_char_p],
    "QX_SDK_exec_RGB_LED_GetState": [c_int, P(c_int), c_char_p],
    "QX_SDK_exec_RGB_LED_GetColor": [c_int, P(c_int), P(c_int), P(c_int), c_char_p],
    "QX_SDK_exec_RGB_LED_FlashingWithFrequency": [c_int, c_int, c_int, c_int, c_int, c_int, c_bool, c_char_p],
    "QX_SDK_exec_RGB_LED_FlashingWithPause": [c_int, c_int, c_int, c_int, c_int, c_int, c_int, c_bool, c_char_p],
    "QX_SDK_exec_RGB_LED_Flicker": [c_int, c_int, c_int, c_int, c_int, c_int, c_bool, c_char_p],
    "QX_SDK_sensor_VoltageSensor_Extend": [c_int, P(c_int), c_char_p],
    "QX_SDK_sensor_VoltageSensor_ExtendToModel": [c_int, c_char_p, P(c_int), c_char_p],
    "QX_SDK_sensor_VoltageSensor_CustomDeviceInit": [c_int, c_float, c_float, c_float, c_char_p, c_ubyte, c_ubyte],
    "QX_SDK_sensor_VoltageSensor_Voltage": [c_int, P(c_float), c_char_p],
    "QX_SDK_sensor_VoltageSensor_VoltageShunt": [c_int, P(c_float), c_char_p],
    "QX_SDK_sensor_VoltageSensor_Current": [c_int, P(c_float), c_char_p],
    "QX_SDK_sensor_VoltageSensor_Power": [c_int, P(c_float), c_char_p],
    "QX_SDK_sensor_VoltageSensor_Sense": [c_int, P(c_float), P(c_float), P(c_float), P(c_float), c_char_p],
    "QX_SDK_sensor_VoltageSensor_WriteRegBytes": [c_int, c_ubyte, c_ulonglong, c_int, P(c_int), c_char_p],
    "QX_SDK_sensor_VoltageSensor_ReadRegBytes": [c_int, c_ubyte, P(c_ulonglong), c_int, P(c_int), c_char_p],
    "QX_SDK_Sensor_DistanceSensor_Extend": [c_int, P(c_int), c_char_p],
    "QX_SDK_Sensor_DistanceSensor_ExtendToModel": [c_int, c_char_p, P(c_int), c_char_p],
    "QX_SDK_Sensor_DistanceSensor_SetPins": [c_int, c_int, c_int, c_char_p],
    "QX_SDK_Sensor_DistanceSensor_Distance": [c_int, P(c_float), c_char_p],
}


def load(path):
    """The library with every export declared."""
    lib = ctypes.CDLL(path)
    for name, argtypes in SIGNATURES.items():
        fn = getattr(lib, name)
        fn.argtypes = argtypes
        fn.restype = None if name == "QX_SDK_FreeMemorySDK" else c_int
    return lib


def text_buffer(fill=0xFF):
    """A caller's 1000-byte text buffer, every byte set to `fill`."""
    return ctypes.create_string_buffer(bytes([fill]) * ERROR_TEXT_SIZE, ERROR_TEXT_SIZE)


def address(buffer):
    """The address of a ctypes buffer, as the write exports take it."""
    return ctypes.addressof(buffer)
