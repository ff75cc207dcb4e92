/*
 * Keeps one process-wide level in a relaxed atomic, so threads may set and read it without
 * locking.
 */
#include "qx_sdk/helpers/vexolog/vexolog.h"

#include <atomic>

namespace qx_sdk::helpers::vexolog {

namespace {
std::atomic<int64_t> logLevel{0};
}  // namespace

void Init(int64_t level) { logLevel.store(level, std::memory_order_relaxed); }

int64_t LogLevel() { return logLevel.load(std::memory_order_relaxed); }

}  // namespace qx_sdk::helpers::vexolog
