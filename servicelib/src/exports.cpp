// The library's C exports over its handles (session.hpp): arguments checked, the
// answers turned into C values, every failure into a result code and the words of
// Service_LastError. No exception leaves an export.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "QUARNEL_Service.h"
#include "quarneld/endpoint.hpp"
#include "quarneld/operations.hpp"
#include "session.hpp"

// The waits the header promises are the operations' own.
static_assert(std::chrono::milliseconds(quarneld::protocol::kAnswerTimeout).count() == SERVICE_ANSWER_WAIT_MS);
// The reload wait is looked up by name in the operations' table at compile time, so a change to
// that entry or to the header's macro alone stops the build.
static_assert(std::chrono::milliseconds(quarneld::protocol::find_operation("reload")->answer_timeout).count() ==
              SERVICE_RELOAD_WAIT_MS);

// The type the C header only declares. It stands at global scope because the header's typedef
// names it there; inside a namespace it would be a different type.
struct Service_Handle {
  explicit Service_Handle(std::string endpoint) : session(std::move(endpoint)) {}
  quarnel::service::Session session;
};

namespace {

using nlohmann::json;
using quarnel::service::Failure;

// One string per thread, so a failure on one thread never overwrites the words another is reading.
// Service_LastError hands out a pointer into it, which holds until the next guarded call on the
// same thread changes the text.
std::string& last_error() {
  thread_local std::string text;
  return text;
}

// Runs `call`, which throws Failure for what it could not do; its result code.
template <class Call>
Service_Result guarded(Call&& call) {
  // The order of the handlers matters: json::exception and std::bad_alloc both derive from
  // std::exception, so after that handler they would never be reached, and an answer of the wrong
  // form would come back as SERVICE_FAILED instead of SERVICE_PROTOCOL.
  try {
    call();
    last_error().clear();
    return SERVICE_OK;
  } catch (const Failure& f) {
    last_error() = f.message;
    return static_cast<Service_Result>(f.code);
  } catch (const json::exception& e) {
    last_error() = std::string("quarneld's answer was not understood: ") + e.what();
    return SERVICE_PROTOCOL;
  } catch (const std::bad_alloc&) {
    last_error() = "out of memory";
  } catch (const std::exception& e) {
    last_error() = e.what();
  } catch (...) {
    last_error() = "an unknown failure";
  }
  // Reached from the last three handlers, which set the text but do not return.
  return SERVICE_FAILED;
}

// Reports by throwing, so it belongs inside guarded. `what` begins the sentence: "the handle"
// gives "the handle is null".
void need(bool given, const char* what) {
  if (!given) throw Failure{SERVICE_BAD_ARG, std::string(what) + " is null"};
}

std::string text_or_empty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// Copies `text` with its NUL into the caller's buffer of *size bytes; *size gets the
// bytes it takes either way.
void give_text(const std::string& text, char* buffer, std::size_t* size) {
  // Read before the next line overwrites it, since the caller's size is both input and output. For
  // the text "{}" a size of 2 becomes 3 and the call fails with the buffer untouched; a size of 3
  // is enough.
  const std::size_t capacity = *size;
  *size = text.size() + 1;
  if (buffer == nullptr || capacity < text.size() + 1) {
    throw Failure{SERVICE_BUFFER_TOO_SMALL, "the text takes " + std::to_string(text.size() + 1) +
                                                " bytes, and the buffer has " + std::to_string(capacity)};
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
}

// N comes from the array itself, so the cut follows the field's declared size: state[16] takes 15
// bytes and the NUL, and "shutting-down" (13) fits whole.
template <std::size_t N>
void copy_text(char (&to)[N], const std::string& from) {
  const std::size_t n = std::min(from.size(), N - 1);
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

// The fields of Service_Status from the status object; throws json::exception for
// an answer of another form.
Service_Status status_fields(const json& s) {
  // Zeroed first, so with no countdown its fields stay 0 and empty. Filled as a local and returned
  // whole: when at() or get() throws, the caller's struct has not been touched.
  Service_Status out{};
  copy_text(out.state, s.at("state").get<std::string>());
  const json& ignition = s.at("board").at("ignition");
  out.ignition = ignition.is_null() ? -1 : (ignition.get<bool>() ? 1 : 0);
  if (const json& c = s.at("countdown"); !c.is_null()) {
    out.countdown = 1;
    copy_text(out.countdown_reason, c.at("reason").get<std::string>());
    out.countdown_remaining_ms = c.at("remaining_ms").get<long long>();
    // The key must be there even when no hold applies; null then becomes 0, while a missing key
    // throws.
    const json& held = c.at("held_until_ms");
    out.held_until_ms = held.is_null() ? 0 : held.get<long long>();
  }
  out.grace_remaining_ms = s.at("grace_remaining_ms").get<long long>();
  out.holds = static_cast<int>(s.at("holds").size());
  const json& watchdog = s.at("watchdog");
  out.watchdog_enabled = watchdog.at("enabled").get<bool>() ? 1 : 0;
  const json& clients = watchdog.at("clients");
  out.watched_clients = static_cast<int>(clients.size());
  // Three clients with one overdue give 3 and 1. A client without a boolean "overdue" fails the
  // whole status.
  out.overdue_clients = static_cast<int>(
      std::count_if(clients.begin(), clients.end(), [](const json& c) { return c.at("overdue").get<bool>(); }));
  return out;
}

}  // namespace

extern "C" {

const char* Service_LastError(void) { return last_error().c_str(); }

void Service_GetVersion(int* major, int* minor) {
  if (major != nullptr) *major = QUARNEL_VERSION_MAJOR;
  if (minor != nullptr) *minor = QUARNEL_VERSION_MINOR;
}

Service_Result Service_Open(const char* endpoint, Service_Handle** out) {
  return guarded([&] {
    need(out != nullptr, "the handle's place");
    std::string where = endpoint != nullptr ? std::string(endpoint) : quarneld::endpoint::for_clients();
    // Checked before anything is allocated, so *out is written only on success.
    if (const auto problem = quarneld::endpoint::problem(where)) {
      throw Failure{SERVICE_BAD_ARG, "the endpoint '" + where + "' " + *problem};
    }
    *out = new Service_Handle(std::move(where));
  });
}

void Service_Close(Service_Handle* service) { delete service; }

Service_Result Service_Register(Service_Handle* service, const char* client, unsigned interval_ms) {
  return guarded([&] {
    need(service != nullptr && client != nullptr, "the handle or the client's name");
    service->session.register_client(client, interval_ms);
  });
}

Service_Result Service_CheckIn(Service_Handle* service, const char* client) {
  return guarded([&] {
    need(service != nullptr && client != nullptr, "the handle or the client's name");
    // Nothing is recorded in the session. If this call has to connect, Session::renew sends the
    // registrations first, so the check-in follows its client's registration after a restart.
    service->session.ask({{"op", "checkin"}, {"client", client}});
  });
}

Service_Result Service_Unregister(Service_Handle* service, const char* client) {
  return guarded([&] {
    need(service != nullptr && client != nullptr, "the handle or the client's name");
    service->session.unregister_client(client);
  });
}

Service_Result Service_Hold(Service_Handle* service, const char* by, unsigned duration_ms, const char* reason,
                            long long* until_ms) {
  return guarded([&] {
    need(service != nullptr && by != nullptr, "the handle or the holder's name");
    const json answer = service->session.hold(by, duration_ms, text_or_empty(reason));
    // Session::hold has already checked that until_ms is an integer, and keeps it for renewals
    // even when the caller passes null here.
    if (until_ms != nullptr) *until_ms = answer.at("until_ms").get<long long>();
  });
}

Service_Result Service_Release(Service_Handle* service, const char* by) {
  return guarded([&] {
    need(service != nullptr && by != nullptr, "the handle or the holder's name");
    // The session forgets the hold even when this request fails, so no later connection renews it.
    service->session.release(by);
  });
}

Service_Result Service_GetStatus(Service_Handle* service, Service_Status* status) {
  return guarded([&] {
    need(service != nullptr && status != nullptr, "the handle or the status");
    *status = status_fields(service->session.ask({{"op", "status"}}).at("status"));
  });
}

Service_Result Service_StatusJson(Service_Handle* service, char* buffer, size_t* size) {
  return guarded([&] {
    need(service != nullptr && size != nullptr, "the handle or the size");
    // Each call asks the service anew, so the text may have grown between learning the size and
    // fetching it; a caller must be ready for SERVICE_BUFFER_TOO_SMALL again.
    give_text(service->session.ask({{"op", "status"}}).at("status").dump(), buffer, size);
  });
}

Service_Result Service_Events(Service_Handle* service, long long after, unsigned limit, char* buffer,
                              size_t* size) {
  return guarded([&] {
    need(service != nullptr && size != nullptr, "the handle or the size");
    json request{{"op", "events"}, {"after", after}};
    // Left out rather than sent as 0, so the service applies its own default page.
    if (limit != 0) request["limit"] = limit;
    json answer = service->session.ask(request);
    // The session has already acted on "ok"; the caller's text carries only the answer's data.
    answer.erase("ok");
    give_text(answer.dump(), buffer, size);
  });
}

Service_Result Service_Shutdown(Service_Handle* service, const char* reason) {
  return guarded([&] {
    need(service != nullptr, "the handle");
    json request{{"op", "shutdown"}};
    if (reason != nullptr && *reason != '\0') request["reason"] = reason;
    service->session.ask(request);
  });
}

Service_Result Service_Reload(Service_Handle* service) {
  return guarded([&] {
    need(service != nullptr, "the handle");
    // Session::ask keeps the handle's mutex until the answer comes, so a check-in from another
    // thread on this handle waits behind a slow reload.
    service->session.ask({{"op", "reload"}});
  });
}

}  // extern "C"
