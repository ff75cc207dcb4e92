// Small pieces the generated RPC adapters share: the one-byte wire form, and
// the conversions between gRPC statuses, call errors and exceptions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <grpcpp/support/status.h>

#include "platform/error.h"

namespace qxsdk_client::proto {

// The call error of a call that did not go through: the gRPC status it ended
// with. Message() reads "rpc error: code = Unavailable desc = ...".
class RpcError final : public platform::ErrorBase {
 public:
  RpcError(grpc::StatusCode code, std::string desc) : code_(code), desc_(std::move(desc)) {}
  std::string Message() const override;
  grpc::StatusCode code() const { return code_; }
  const std::string& desc() const { return desc_; }

 private:
  grpc::StatusCode code_;
  std::string desc_;
};

// The usual name of a status code ("OK", "Unavailable", "DeadlineExceeded", ...).
std::string_view StatusCodeName(grpc::StatusCode code);

platform::Error CallErrorFromStatus(const grpc::Status& status);
// The status with which a handler answers when its implementation returned a
// call error: the error's text under code Unknown.
grpc::Status StatusFromCallError(const platform::Error& err);

// A single byte as the wire carries it: a byte sequence of length one.
inline std::string OneByte(uint8_t b) { return std::string(1, static_cast<char>(b)); }
// The first byte of a sequence the caller has checked to be non-empty.
inline uint8_t FirstByte(const std::string& s) { return static_cast<uint8_t>(s.front()); }

// Text of the answer to a request whose one-byte field arrived empty.
std::string EmptyByteInRequest(std::string_view method, std::string_view field);
// Call error for a reply whose one-byte field arrived empty.
platform::Error EmptyByteInReply(std::string_view method, std::string_view field);

// The text of the exception being handled; call only inside a catch block.
std::string CurrentExceptionText();

}  // namespace qxsdk_client::proto
