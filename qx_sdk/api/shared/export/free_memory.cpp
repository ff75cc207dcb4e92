// QX_SDK_FreeMemorySDK: the one export that is not generated from the table.
#include <cstdlib>

#include "qx_sdk/api/shared/export/qxsdk.h"

extern "C" void QX_SDK_FreeMemorySDK(char* pointer) noexcept {
  // The read exports allocate with the C allocator; free(NULL) does nothing.
  std::free(pointer);
}
