// The SDK's panic log: "./log.txt" in the working directory, one report per
// abnormal termination caught at an SDK operation's boundary.
#pragma once

#include <string_view>

namespace qx_sdk::logs {

// Relative to the working directory, as the reports' readers expect.
inline constexpr const char* kPanicLogPath = "./log.txt";

// Appends one report to the panic log: the first report is the file's whole
// content, every later one is preceded by exactly one line feed, and no
// trailing line feed is added. Reports from threads and processes are
// serialised. Progress ("writeLog", the report, "stop") and any failure are
// printed on standard output; WriteLog itself never fails or throws.
void WriteLog(std::string_view s) noexcept;

}  // namespace qx_sdk::logs
