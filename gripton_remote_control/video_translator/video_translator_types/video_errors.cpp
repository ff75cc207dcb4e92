/*
 * Defines the broadcast's error values and finds the code that belongs to an error. The process
 * name picks a table that leads from a general error to that process's own version, and a second
 * table holds the codes. One general fault can thus get different codes: ErrBusy is 0104-003
 * during a start and 0105-004 during a change. Lookups ask the error what it matches instead of
 * comparing texts here, so an error wrapped with more detail keeps its code.
 */
#include "gripton_remote_control/video_translator/video_translator_types/video_errors.h"

#include <array>
#include <span>
#include <utility>

namespace gripton_remote_control::video_translator::video_translator_types {

namespace {

// Shared by a general error and its per-process versions, so their texts stay equal and the code
// tells them apart.
constexpr const char* kNotSelected = "не выбраны камеры для трансляции";
constexpr const char* kBusy = "камера занята другим приложением, номер камеры";
constexpr const char* kConnectToCamera = "невозможно подключиться к камере";
constexpr const char* kConnectToRoom = "ошибка при подключении к комнате";
constexpr const char* kCreateVideoTrack = "ошибка при создании видео дорожки";
constexpr const char* kTranslateVideoTrack = "ошибка при трансляции видео дорожки";
constexpr const char* kDisconnectedCamera = "ошибка отключения от камеры";
constexpr const char* kDeleteUser = "ошибка удаления пользователя из комнаты";
constexpr const char* kTokenEmpty = "ошибка заполнения входных данных, пустые поля в запросе токена на видеотрансляцию";
constexpr const char* kTokenJWT = "ошибка генерации JWT токена";

}  // namespace

// These general errors have no entry of their own in ErrorCodes; a process table leads from each
// to a value that has one.
const Error ErrNotSelected = Error::New(kNotSelected);
const Error ErrBusy = Error::New(kBusy);
const Error ErrConnectToCamera = Error::New(kConnectToCamera);
const Error ErrConnectToRoom = Error::New(kConnectToRoom);
const Error ErrCreateVideoTrack = Error::New(kCreateVideoTrack);
const Error ErrTranslateVideoTrack = Error::New(kTranslateVideoTrack);
const Error ErrDisconnectedCamera = Error::New(kDisconnectedCamera);
const Error ErrDeleteUser = Error::New(kDeleteUser);

// The publisher and listener errors share their texts but have separate codes, 0101 and 0102.
const Error ErrTokenAuthPublisherEmptyFiled = Error::New(kTokenEmpty);
const Error ErrTokenAuthPublisherJWT = Error::New(kTokenJWT);
const Error ErrTokenAuthListenerEmptyFiled = Error::New(kTokenEmpty);
const Error ErrTokenAuthListenerJWT = Error::New(kTokenJWT);
const Error ErrSourcesNotConnected = Error::New("камеры не подключены к этому ПК");
const Error ErrSourcesGstreamer = Error::New("ошибка gstreamer");
// From here on the values belong to one process each: codes starting with 0104 are for a start,
// 0105 for a change and 0106 for a stop.
const Error ErrStartStreamEmptyFiled = Error::New("ошибка заполнения входных данных, пустые поля");
const Error ErrStartStreamNotSelected = Error::New(kNotSelected);
const Error ErrStartStreamBusy = Error::New(kBusy);
const Error ErrStartStreamConnectToCamera = Error::New(kConnectToCamera);
const Error ErrStartStreamCreateRoom = Error::New("ошибка при создании комнаты");
const Error ErrStartStreamConnectToRoom = Error::New(kConnectToRoom);
const Error ErrStartStreamCreateVideoTrack = Error::New(kCreateVideoTrack);
const Error ErrStartStreamTranslateVideoTrack = Error::New(kTranslateVideoTrack);
const Error ErrChangeStreamNotSelected = Error::New(kNotSelected);
const Error ErrChangeStreamDisconnectedCamera = Error::New(kDisconnectedCamera);
const Error ErrChangeStreamDeleteUser = Error::New(kDeleteUser);
const Error ErrChangeStreamBusy = Error::New(kBusy);
const Error ErrChangeStreamConnectToCamera = Error::New(kConnectToCamera);
const Error ErrChangeStreamConnectToRoom = Error::New(kConnectToRoom);
const Error ErrChangeStreamCreateVideoTrack = Error::New(kCreateVideoTrack);
const Error ErrChangeStreamTranslateVideoTrack = Error::New(kTranslateVideoTrack);
const Error ErrStopStreamDisconnectedCamera = Error::New(kDisconnectedCamera);
const Error ErrStopStreamDeleteUser = Error::New(kDeleteUser);
const Error ErrStopStreamDeleteRoom = Error::New("ошибка удаления комнаты");

namespace {

// Holds the address of an error, which is valid even before the error itself has been constructed.
struct Coded {
  const Error* err;
  const char* code;
};

// Read on each call, never copied at start-up, so the order in which the
// values above are made does not matter.
const std::array<Coded, 25>& ErrorCodes() {
  // The size must equal the number of rows: a missing row would leave a null pointer that
  // errorCode dereferences, while an extra one does not compile. Rows are tried from the top and
  // the first match wins.
  static const std::array<Coded, 25> codes{{
      {&ErrTokenAuthPublisherEmptyFiled, "0101-001"},
      {&ErrTokenAuthPublisherJWT, "0101-002"},
      {&ErrTokenAuthListenerEmptyFiled, "0102-001"},
      {&ErrTokenAuthListenerJWT, "0102-002"},
      {&ErrSourcesNotConnected, "0103-001"},
      {&ErrSourcesGstreamer, "0103-002"},
      {&ErrStartStreamEmptyFiled, "0104-001"},
      {&ErrStartStreamNotSelected, "0104-002"},
      {&ErrStartStreamBusy, "0104-003"},
      {&ErrStartStreamConnectToCamera, "0104-004"},
      {&ErrStartStreamCreateRoom, "0104-005"},
      {&ErrStartStreamConnectToRoom, "0104-006"},
      {&ErrStartStreamCreateVideoTrack, "0104-007"},
      {&ErrStartStreamTranslateVideoTrack, "0104-008"},
      {&ErrChangeStreamNotSelected, "0105-001"},
      {&ErrChangeStreamDisconnectedCamera, "0105-002"},
      {&ErrChangeStreamDeleteUser, "0105-003"},
      {&ErrChangeStreamBusy, "0105-004"},
      {&ErrChangeStreamConnectToCamera, "0105-005"},
      {&ErrChangeStreamConnectToRoom, "0105-006"},
      {&ErrChangeStreamCreateVideoTrack, "0105-007"},
      {&ErrChangeStreamTranslateVideoTrack, "0105-008"},
      {&ErrStopStreamDisconnectedCamera, "0106-001"},
      {&ErrStopStreamDeleteUser, "0106-002"},
      {&ErrStopStreamDeleteRoom, "0106-003"},
  }};
  return codes;
}

// A general error and the error of one process it stands for.
using ProcessTable = std::span<const std::pair<const Error*, const Error*>>;

ProcessTable StartTable() {
  // Static because the returned span only points at the rows; a plain local array would be gone
  // after the return.
  static const std::pair<const Error*, const Error*> t[] = {
      {&ErrNotSelected, &ErrStartStreamNotSelected},
      {&ErrBusy, &ErrStartStreamBusy},
      {&ErrConnectToCamera, &ErrStartStreamConnectToCamera},
      {&ErrConnectToRoom, &ErrStartStreamConnectToRoom},
      {&ErrCreateVideoTrack, &ErrStartStreamCreateVideoTrack},
      {&ErrTranslateVideoTrack, &ErrStartStreamTranslateVideoTrack},
  };
  return t;
}

// Covers the six faults of a start and two more, since a change can also fail while letting go of
// a camera or removing a participant.
ProcessTable ChangeTable() {
  static const std::pair<const Error*, const Error*> t[] = {
      {&ErrNotSelected, &ErrChangeStreamNotSelected},
      {&ErrBusy, &ErrChangeStreamBusy},
      {&ErrConnectToCamera, &ErrChangeStreamConnectToCamera},
      {&ErrConnectToRoom, &ErrChangeStreamConnectToRoom},
      {&ErrCreateVideoTrack, &ErrChangeStreamCreateVideoTrack},
      {&ErrTranslateVideoTrack, &ErrChangeStreamTranslateVideoTrack},
      {&ErrDisconnectedCamera, &ErrChangeStreamDisconnectedCamera},
      {&ErrDeleteUser, &ErrChangeStreamDeleteUser},
  };
  return t;
}

// A failed room deletion needs no row: ErrStopStreamDeleteRoom is itself in the code table and is
// found by the direct search.
ProcessTable StopTable() {
  static const std::pair<const Error*, const Error*> t[] = {
      {&ErrDisconnectedCamera, &ErrStopStreamDisconnectedCamera},
      {&ErrDeleteUser, &ErrStopStreamDeleteUser},
  };
  return t;
}

// Returns null when no row matches, which lets the caller try another way before giving up.
const char* errorCode(const Error& err) {
  for (const auto& c : ErrorCodes()) {
    if (err.Is(*c.err)) return c.code;
  }
  return nullptr;
}

// The process table goes first, because a general error has to be turned into the process's
// version to get a code. For example, a wrapped ErrConnectToRoom during a change leads to
// ErrChangeStreamConnectToRoom and so to 0105-006.
std::string getErrorCode(const Error& err, ProcessTable table) {
  for (const auto& [general, specific] : table) {
    if (err.Is(*general)) {
      if (const char* code = errorCode(*specific)) return code;
    }
  }
  // Reached by errors that already belong to a process or to none, such as ErrSourcesNotConnected
  // with 0103-001.
  if (const char* code = errorCode(err)) return code;
  return "unknown";
}

}  // namespace

// Adds detail to the text and keeps the sentinel as the cause, so the result still matches it:
// ErrBusy with "2" reads as the busy text followed by ": 2".
Error WrapError(const Error& sentinel, std::string_view text) {
  return Error::Wrap(sentinel.Message() + ": " + std::string(text), sentinel);
}

// Joins both texts but keeps just the second error as the cause, so matching and the code follow
// the second; the first survives as text. If either is nil the other is returned unchanged, and
// two nils give nil.
Error ChainErrors(const Error& first, const Error& second) {
  if (!first) return second;
  if (!second) return first;
  return Error::Wrap(first.Message() + ": " + second.Message(), second);
}

std::string DetectedError(const Error& err, std::string_view process) {
  // Stays empty for an unknown process name, which leaves just the direct search for a code.
  ProcessTable table;
  if (process == "start") {
    table = StartTable();
  } else if (process == "change") {
    table = ChangeTable();
  } else if (process == "stop") {
    table = StopTable();
  }
  return getErrorCode(err, table);
}

}  // namespace gripton_remote_control::video_translator::video_translator_types
