#include "qx_sdk_blockly/app/wrapper/client.h"

#include <mutex>
#include <utility>

namespace qx_sdk_blockly::app::wrapper {
namespace {

// Never destroyed: bindings may still run while the process exits.
struct Slot {
  std::mutex mu;
  std::shared_ptr<qxsdk_client::launcher::ClientRPC> client;  // guarded by mu
};

Slot& slot() {
  static Slot* s = new Slot;
  return *s;
}

}  // namespace

std::shared_ptr<qxsdk_client::launcher::ClientRPC> Client() {
  std::lock_guard lk(slot().mu);
  return slot().client;
}

void SetClient(std::shared_ptr<qxsdk_client::launcher::ClientRPC> client) {
  std::shared_ptr<qxsdk_client::launcher::ClientRPC> old;
  {
    std::lock_guard lk(slot().mu);
    old = std::exchange(slot().client, std::move(client));
  }
  // A client dropped here may be the last reference; it is freed outside the lock.
}

}  // namespace qx_sdk_blockly::app::wrapper
