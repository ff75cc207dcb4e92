/*
 * Converts failures between the forms the RPC adapters use: a gRPC status becomes an RpcError, a
 * call error becomes a status, and a caught exception becomes text. Only the text of a call error
 * survives the trip through a status and back, since its type and code are replaced.
 */
#include "qxsdk_client/proto/rpc_support.h"

#include <exception>
#include <memory>

namespace qxsdk_client::proto {

std::string RpcError::Message() const {
  return "rpc error: code = " + std::string(StatusCodeName(code_)) + " desc = " + desc_;
}

std::string_view StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // Also covers integers outside the enum, so every input yields a name.
    default: return "Unknown";
  }
}

platform::Error CallErrorFromStatus(const grpc::Status& status) {
  // An OK status would be wrapped as well, so check for failure first.
  return platform::Error(std::make_shared<RpcError>(status.error_code(), status.error_message()));
}

grpc::Status StatusFromCallError(const platform::Error& err) {
  // An RpcError passed on here nests: its whole "rpc error: code = Unavailable desc = x" becomes
  // the description under Unknown.
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

std::string EmptyByteInRequest(std::string_view method, std::string_view field) {
  return std::string(method) + ": request field " + std::string(field) +
         " is empty; it must hold exactly one byte";
}

platform::Error EmptyByteInReply(std::string_view method, std::string_view field) {
  return platform::Error::New(std::string(method) + ": reply field " + std::string(field) +
                              " is empty; it must hold exactly one byte");
}

std::string CurrentExceptionText() {
  try {
    // Rethrows the current exception so the handlers below can match its type; with none being
    // handled, this ends the program through std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace qxsdk_client::proto
