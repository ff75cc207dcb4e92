// Test peer for the grpcio tests (rpc_peers_test.py): the C++ adapters as one
// side of a call whose other side is an independent implementation.
//
//   qxsdk_rpc_test_peer serve <target>
//     Serves GRPCServer around the recording fake on <target> (for example
//     unix:/tmp/d/sock). Prints "listening" once it serves, then one JSON line
//     {"method": ..., "args": [...]} for every call that reaches the fake, which
//     answers with zero results, an empty text and code 0. Stops when its
//     standard input closes.
//
//   qxsdk_rpc_test_peer call <target> <method> <arg>...
//     Calls one GRPCClient method and prints one JSON line
//     {"results": [...], "errorText": ..., "errorCode": ..., "callError": ...}.
//     Arguments by kind: integers in decimal or 0x-hex, bool as true/false,
//     floats in decimal, text as given, bytes as hex digits. Bytes results are
//     printed as hex; callError is "" when there is none.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "qxsdk_client/proto/grpc_client.h"
#include "qxsdk_client/proto/grpc_server.h"
#include "qxsdk_client/proto/vexo_sdk_api_testing.h"

namespace {

namespace qp = qxsdk_client::proto;
namespace qt = qxsdk_client::proto::testing;
using json = nlohmann::ordered_json;

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits: " + hex);
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

json ToJson(qt::Kind kind, const qt::Value& v) {
  switch (kind) {
    case qt::Kind::Bytes:
      return Hex(std::get<std::string>(v));
    case qt::Kind::Text:
      return std::get<std::string>(v);
    default:
      return std::visit(
          [](const auto& x) -> json {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, uint8_t>) {
              return static_cast<unsigned>(x);
            } else {
              return x;
            }
          },
          v);
  }
}

qt::Value Parse(qt::Kind kind, const std::string& s) {
  switch (kind) {
    case qt::Kind::Int64:
    case qt::Kind::Int:
      return qt::Value(std::in_place_type<int64_t>, std::stoll(s, nullptr, 0));
    case qt::Kind::Uint64:
      return qt::Value(std::in_place_type<uint64_t>, std::stoull(s, nullptr, 0));
    case qt::Kind::Uint8: {
      unsigned long v = std::stoul(s, nullptr, 0);
      if (v > 255) throw std::out_of_range("not a byte: " + s);
      return qt::Value(std::in_place_type<uint8_t>, static_cast<uint8_t>(v));
    }
    case qt::Kind::Bool:
      if (s != "true" && s != "false") throw std::invalid_argument("not a bool: " + s);
      return qt::Value(std::in_place_type<bool>, s == "true");
    case qt::Kind::Float32:
      return qt::Value(std::in_place_type<float>, std::stof(s));
    case qt::Kind::Float64:
      return qt::Value(std::in_place_type<double>, std::stod(s));
    case qt::Kind::Text:
      return qt::Value(std::in_place_type<std::string>, s);
    case qt::Kind::Bytes:
      return qt::Value(std::in_place_type<std::string>, Unhex(s));
  }
  throw std::invalid_argument("unknown kind");
}

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

int Serve(const std::string& target) {
  std::mutex out_mu;
  auto fake = std::make_shared<qt::RecordingVexoSdkApi>([&out_mu](const qt::Call& call) {
    const qt::MethodInfo* info = qt::FindMethod(call.method);
    json args = json::array();
    for (size_t i = 0; i < call.args.size(); ++i) args.push_back(ToJson(info->args[i], call.args[i]));
    std::string line = Dump(json{{"method", call.method}, {"args", args}});
    std::lock_guard lock(out_mu);
    std::cout << line << std::endl;
    return qt::Reply{};
  });
  qp::GRPCServer service(fake);
  grpc::ServerBuilder builder;
  builder.AddListeningPort(target, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::cerr << "cannot serve on " << target << "\n";
    return 1;
  }
  {
    std::lock_guard lock(out_mu);
    std::cout << "listening" << std::endl;
  }
  // Serve until whoever started us closes our standard input.
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  server->Shutdown();
  server->Wait();
  return 0;
}

int CallOne(const std::string& target, const std::string& method, const std::vector<std::string>& raw) {
  const qt::MethodInfo* info = qt::FindMethod(method);
  if (!info) {
    std::cerr << "unknown method " << method << "\n";
    return 2;
  }
  if (raw.size() != info->args.size()) {
    std::cerr << method << " takes " << info->args.size() << " arguments\n";
    return 2;
  }
  std::vector<qt::Value> args;
  for (size_t i = 0; i < raw.size(); ++i) args.push_back(Parse(info->args[i], raw[i]));
  qp::GRPCClient client(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  qt::Reply reply = qt::Invoke(client, method, args);
  json results = json::array();
  for (size_t i = 0; i < reply.results.size(); ++i) results.push_back(ToJson(info->results[i], reply.results[i]));
  std::cout << Dump(json{{"results", results},
                         {"errorText", reply.errorText},
                         {"errorCode", reply.errorCode},
                         {"callError", reply.callError ? reply.callError.Message() : ""}})
            << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 2 && a[0] == "serve") return Serve(a[1]);
    if (a.size() >= 3 && a[0] == "call") return CallOne(a[1], a[2], std::vector<std::string>(a.begin() + 3, a.end()));
    std::cerr << "usage: qxsdk_rpc_test_peer serve <target> | call <target> <method> <arg>...\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "qxsdk_rpc_test_peer: " << e.what() << "\n";
    return 2;
  }
}
