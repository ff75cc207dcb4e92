// The SDK's API: one plain function per SDK operation, in the namespace
// qx_sdk::api::main_api. Each takes plain values (descriptors, numbers, texts,
// flags, byte buffers) and returns its value results, then the error text and
// the error code (results.h). No function lets a fault escape: every one runs
// inside its own boundary (frame.h). The API keeps no state and takes no lock
// of its own; operations may run concurrently, also on one component.
#pragma once

#include "qx_sdk/api/main_api/connector.h"
#include "qx_sdk/api/main_api/executor.h"
#include "qx_sdk/api/main_api/frame.h"
#include "qx_sdk/api/main_api/lifecycle.h"
#include "qx_sdk/api/main_api/pwm.h"
#include "qx_sdk/api/main_api/results.h"
#include "qx_sdk/api/main_api/sensor.h"
