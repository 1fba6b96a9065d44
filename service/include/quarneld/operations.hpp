// The operations of the local interface: their names, who may ask them and how long a
// client waits for the answer. The service binds a handler to each (service/requests/);
// clients read the names and waits from here.
//
// Requests and answers (a "reason" not given is empty, "after" 0, "limit" kEventsDefault):
//   status                                  -> {"ok":true,"status":{...,"protocol":kVersion}}
//   events   {"after":N,"limit":N}          -> {"ok":true,"events":[{seq,time_ms,kind,detail}],"dropped":N}
//                                              (a page holds at most kEventsMax events)
//   register {"client":"name","interval_ms":N}     (again: changes the interval)
//   checkin  {"client":"name"}
//   unregister {"client":"name"}
//   hold     {"by":"name","duration_ms":N,"reason":"text"}  -> {"ok":true,"until_ms":wall}
//   release  {"by":"name"}
//   shutdown {"reason":"text"}              -> {"ok":true} (+ "starts_in_ms" during the start-up grace)
//   reload
// Every other answer is {"ok":true}; a refusal is {"ok":false,"error":"<clear message>"}.
// Names ("client", "by"), reasons, the clients and holds one user may have, and whose
// they are: request_rules.hpp. The status lists each client's and hold's "user".
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace quarneld::protocol {

// The version of this protocol, in every status answer (status.protocol). A field
// added to a request or an answer keeps the version: it never changes what the fields
// before it mean, and clients ignore the fields they do not know. A field removed, or
// one whose type or meaning changes, takes the next version.
inline constexpr int kVersion = 1;

struct Operation {
  std::string_view name;
  // Only root, Administrators or a member of the configured group may ask it.
  bool privileged;
  // How long a client waits for the answer.
  std::chrono::seconds answer_timeout;
};

// The wait for every answer but a reload's, and for a connection.
inline constexpr std::chrono::seconds kAnswerTimeout{5};
// A reload may set the board's power-off delay (a 500 ms commit, after waiting for
// other programs' calls of the board I/O library): the service gives it kReloadWithin
// before it answers that it did not finish, and the client waits for that answer.
inline constexpr std::chrono::seconds kReloadWithin{30};
inline constexpr std::chrono::seconds kReloadAnswerTimeout = kReloadWithin + std::chrono::seconds{10};

inline constexpr std::array<Operation, 9> kOperations{{
    {"status", false, kAnswerTimeout},
    {"events", false, kAnswerTimeout},
    {"register", true, kAnswerTimeout},
    {"checkin", true, kAnswerTimeout},
    {"unregister", true, kAnswerTimeout},
    {"hold", true, kAnswerTimeout},
    {"release", true, kAnswerTimeout},
    {"shutdown", true, kAnswerTimeout},
    {"reload", true, kReloadAnswerTimeout},
}};

// The events a page holds when the request names no limit, and at most: a larger
// limit gets a page of the largest size, and the caller asks again after it.
inline constexpr std::size_t kEventsDefault = 100;
inline constexpr std::size_t kEventsMax = 1000;

// The operation of that name, or nullptr.
constexpr const Operation* find_operation(std::string_view name) {
  for (const Operation& op : kOperations) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

}  // namespace quarneld::protocol
