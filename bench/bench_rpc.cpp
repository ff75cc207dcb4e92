// Round trip of one cheap rpc (QX_SDK_Device_ModelList) to the real plugin
// qxsdk.bin, from the C++ GRPCClient and, as the baseline in the same run,
// from an independent Python grpcio client against the same plugin process.
// Counters: cpp_us and python_us per call, python_over_cpp their ratio (the
// median over the repetitions is the figure to read).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/process.h"
#include "qxsdk_client/plugin/client.h"
#include "qxsdk_client/plugin/handshake.h"
#include "qxsdk_client/proto/grpc_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// argv: <python dir> <socket path> <calls>; prints the mean nanoseconds per
// call after a warm-up.
constexpr char kPythonClient[] = R"py(
import sys, time
sys.path.insert(0, sys.argv[1])
import grpc, VexoSdk_pb2 as pb, VexoSdk_pb2_grpc as pbg
calls = int(sys.argv[3])
with grpc.insecure_channel("unix:" + sys.argv[2]) as channel:
    stub = pbg.VexoSdkStub(channel)
    request = pb.QX_SDK_Device_ModelListParams(deviceType="servodrive")
    for _ in range(200):
        assert stub.QX_SDK_Device_ModelList(request).errorCode == 0
    start = time.perf_counter_ns()
    for _ in range(calls):
        stub.QX_SDK_Device_ModelList(request)
    print((time.perf_counter_ns() - start) / calls)
)py";

constexpr int kPythonCalls = 5000;

void BM_ModelListRoundTrip(benchmark::State& state) {
  qxsdk_client::plugin::ClientConfig cfg;
  cfg.handshake = qxsdk_client::plugin::Handshake;
  cfg.cmd = {QXSDK_PLUGIN_BIN};
  auto plugin = qxsdk_client::plugin::Client::Start(std::move(cfg));
  if (!plugin) {
    state.SkipWithError(("cannot start qxsdk.bin: " + plugin.error().Message()).c_str());
    return;
  }
  qxsdk_client::proto::GRPCClient client((*plugin)->Channel());
  for (int i = 0; i < 200; ++i) {
    if (!client.QX_SDK_Device_ModelList("servodrive").ok()) {
      state.SkipWithError("QX_SDK_Device_ModelList failed");
      return;
    }
  }

  const auto start = Clock::now();
  for (auto _ : state) {
    auto r = client.QX_SDK_Device_ModelList("servodrive");
    benchmark::DoNotOptimize(r);
  }
  const double cpp_ns =
      std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(state.iterations());

  // The baseline, after the C++ loop so that the two never compete.
  auto py = platform::RunCommand({"/usr/bin/python3", "-c", kPythonClient, QXSDK_PROTO_PYTHON_DIR,
                                  (*plugin)->Address(), std::to_string(kPythonCalls)},
                                 std::chrono::minutes(2));
  (*plugin)->Shutdown();
  if (py.err) {
    state.SkipWithError(("python client: " + py.err.Message() + ": " + py.stderr_text).c_str());
    return;
  }
  const double python_ns = std::strtod(py.stdout_text.c_str(), nullptr);
  state.counters["cpp_us"] = cpp_ns / 1000;
  state.counters["python_us"] = python_ns / 1000;
  state.counters["python_over_cpp"] = python_ns / cpp_ns;
}
// Repeated, each time with a fresh plugin, so that the median evens out the
// load of a shared machine between the two halves of a run.
BENCHMARK(BM_ModelListRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
