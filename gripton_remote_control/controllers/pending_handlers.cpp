// Handlers whose work belongs to parts of the program that are not built in
// yet: each answers an envelope of status 0 naming the route. A handler that
// is built moves out of this file into its own.
#include "gripton_remote_control/controllers/handlers.h"
#include "lmf_lib/response/response.h"

namespace gripton_remote_control::controllers {
namespace {

void Pending(ResponseWriter& w, Request& r) {
  lmf_lib::response::FailedError("маршрут " + r.Path + " пока недоступен").Write(w);
  w.Write("\n");
}

}  // namespace

#define GR_PENDING(Record, Method) \
  void Record::Method(ResponseWriter& w, Request& r) { Pending(w, r); }


#undef GR_PENDING

}  // namespace gripton_remote_control::controllers
