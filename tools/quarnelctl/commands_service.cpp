// quarneld's commands: service status, shutdown and reload, events, the watched
// clients (watch ...) and shutdown holds. Each is one request over the service's
// local interface (watch keepalive: many); the service decides what a caller may do.
// Text from the service goes to the terminal escaped (rules::escaped): a name, a
// reason or a stored event may hold an escape sequence meant for the reader's terminal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "quarneld/operations.hpp"
#include "quarneld/request_rules.hpp"
#include "service_link.hpp"
#include "stop_signals.hpp"

namespace quarnelctl::commands {

namespace {

using nlohmann::json;

// A time still running, to the whole second once it is a second or more: "272s", not
// "272400ms".
std::string time_left(long long ms) { return duration_text(ms < 1000 ? ms : ms / 1000 * 1000); }

// A member that is there and not null.
const json* member(const json& object, const char* key) {
  // A missing key, a null and an object that is no object at all give the same nullptr, so callers
  // need one test. The pointer refers into the object passed in, which must outlive it; that is
  // why callers keep the service's answer in a named variable.
  if (!object.is_object() || !object.contains(key)) return nullptr;
  const json& m = object.at(key);
  return m.is_null() ? nullptr : &m;
}

std::optional<long long> integer(const json& object, const char* key) {
  const json* m = member(object, key);
  // A JSON string of digits is not taken as a number. A fractional number is accepted and loses
  // its fraction: 2.9 becomes 2.
  return m != nullptr && m->is_number() ? std::optional<long long>(m->get<long long>()) : std::nullopt;
}

std::optional<double> real(const json& object, const char* key) {
  const json* m = member(object, key);
  return m != nullptr && m->is_number() ? std::optional<double>(m->get<double>()) : std::nullopt;
}

// Only a JSON true or false counts; a 0 or 1 gives no value, so each caller's own fallback
// applies.
std::optional<bool> flag(const json& object, const char* key) {
  const json* m = member(object, key);
  return m != nullptr && m->is_boolean() ? std::optional<bool>(m->get<bool>()) : std::nullopt;
}

using quarneld::rules::escaped;

// A text member, escaped for the terminal.
std::string text(const json& object, const char* key, const std::string& otherwise = "unknown") {
  const json* m = member(object, key);
  // A member of the wrong type is treated like a missing one. The fallback is returned as it is,
  // without escaping, so it should be a fixed text; several callers pass "" and leave that part of
  // the line out when they get it back.
  return m != nullptr && m->is_string() ? escaped(m->get<std::string>()) : otherwise;
}

// A wall time (milliseconds since 1970) as this computer's local time.
std::string local_time(long long ms) {
  // Division truncates toward zero, so a negative time with a remainder needs one second less to
  // round down: -1 ms gives 0 - 1 = -1, the second before 1970, while -1000 ms has no remainder
  // and stays -1.
  const auto seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
#if defined(_WIN32)
  // The two platforms take the arguments in opposite order. Both variants fill the tm given here
  // instead of a buffer shared by the whole process.
  localtime_s(&tm, &seconds);
#else
  localtime_r(&seconds, &tm);
#endif
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return buffer;
}

// A number with two decimals.
std::string decimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

// An event's detail as "key=value ..." (text with blanks or quotes in JSON quotes,
// objects and lists as compact JSON); a detail that is no object as it is. Escaped.
std::string detail_text(const json& detail) {
  // The empty text tells events to print no separating blank after the line.
  if (detail.is_null()) return "";
  // Compact output on one line, with non-ASCII characters kept. The replace handler substitutes
  // invalid UTF-8, where the default would throw and lose the whole listing over one bad string.
  const auto dumped = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
  if (!detail.is_object()) return escaped(detail.is_string() ? detail.get<std::string>() : dumped(detail));
  std::string line;
  for (const auto& [key, value] : detail.items()) {
    // Starts from the JSON form and swaps in the bare string only where that is unambiguous.
    // Before escaping, {"n": 3, "to": "on", "why": "low voltage"} becomes n=3 to=on why="low
    // voltage".
    std::string shown = dumped(value);
    if (value.is_string()) {
      const std::string& s = value.get_ref<const std::string&>();
      // An empty string keeps its quotes, so key="" is visibly a value. A string containing = is
      // quoted as well, or it could be read as another pair.
      if (!s.empty() && s.find_first_of(" \"=\\\t\r\n") == std::string::npos) shown = s;
    }
    // Keys are escaped along with the values, since both arrive in the service's answer.
    line += (line.empty() ? "" : " ") + escaped(key) + "=" + escaped(shown);
  }
  return line;
}

// parse_number leaves the reason in error; the prefix tells the user which option it belongs to.
long long number_option(const std::string& value, const char* what, long long min, long long max) {
  long long n = 0;
  std::string error;
  if (!parse_number(value, min, max, n, error)) throw UsageError(std::string(what) + " " + error);
  return n;
}

std::string client_name(const Context& c) {
  const std::string& name = c.args.at(0);
  // A leading dash most likely means that the name was left out and an option stands in its place,
  // so it is refused before "--interval" can be registered as a client.
  if (name.empty() || name.front() == '-') {
    throw UsageError("the client's name comes first, and does not start with '-': '" + name + "'");
  }
  return name;
}

// Shared by watch register and watch keepalive, so both send the same request. Options are read
// from position 1, after the name, and the lower bound of 1 ms rules out an interval of zero.
json register_request(const Context& c) {
  const std::string name = client_name(c);
  const auto options = c.args.options(1, {"--interval"});
  return {{"op", "register"}, {"client", name}, {"interval_ms", duration_option(options.at("--interval"), "interval", 1, kLongestOption)}};
}

// ---- service status ----

void board_lines(Report& r, const json& board) {
  // Three outcomes, not two: a reading the service does not give shows as "unknown" and is never
  // passed off as the "no" text.
  const auto yes_no = [&](const char* key, const char* yes, const char* no) {
    const auto value = flag(board, key);
    return value ? (*value ? yes : no) : "unknown";
  };
  r.text("ignition", yes_no("ignition", "on", "off"));
  r.text("car_battery", yes_no("battery_low", "low", "ok"));
  const auto mv = integer(board, "voltage_mv");
  // The service reports millivolts: 12600 is divided by 1000 and shown as "12.60 V".
  r.text("voltage", mv ? decimals(static_cast<double>(*mv) / 1000.0) + " V" : "unknown");
  const auto celsius = integer(board, "temperature_c");
  r.text("temperature", celsius ? std::to_string(*celsius) + " C" : "unknown");
  std::string acceleration = "unknown";
  if (const json* a = member(board, "acceleration_g")) {
    const auto x = real(*a, "x");
    const auto y = real(*a, "y");
    const auto z = real(*a, "z");
    // One missing axis leaves the whole reading "unknown", so a partial vector is never shown.
    if (x && y && z) acceleration = "x " + decimals(*x) + " g, y " + decimals(*y) + " g, z " + decimals(*z) + " g";
  }
  r.text("acceleration", acceleration);
  r.text("panic", yes_no("panic", "recorded", "none"));
  std::string delay = "unknown";
  if (const json* d = member(board, "power_off_delay")) {
    const auto seconds = integer(*d, "seconds");
    const auto enabled = flag(*d, "enabled");
    // Seconds and the enabled flag are both needed; a delay without its state could be mistaken
    // for one in force.
    if (seconds && enabled) delay = duration_text(*seconds * 1000) + (*enabled ? ", enabled" : ", disabled");
  }
  r.text("board_power_off_delay", delay);
}

void watchdog_lines(Report& r, const json& watchdog) {
  // A missing flag counts as disabled, and the return also skips the list of watched clients.
  if (!flag(watchdog, "enabled").value_or(false)) {
    r.text("watchdog", "disabled");
    return;
  }
  std::string line = "enabled";
  if (const auto timeout = integer(watchdog, "timeout_s")) line += ", timeout " + std::to_string(*timeout) + "s";
  if (const auto clear = integer(watchdog, "clear_interval_ms")) line += ", cleared every " + duration_text(*clear);
  if (const auto failed = integer(watchdog, "clear_failures"); failed && *failed > 0) {
    line += ", " + std::to_string(*failed) + " clear(s) failed";
  }
  // The fallback is true, so only an explicit false prints the warning; an answer without this
  // member does not raise a false alarm.
  if (!flag(watchdog, "clearing").value_or(true)) line += "; clearing stopped: a watched client missed its check-in";
  r.text("watchdog", line);
  const json* clients = member(watchdog, "clients");
  // Unlike holds and alarms, an absent client list adds no line at all.
  if (clients == nullptr || !clients->is_array()) return;
  for (const json& client : *clients) {
    std::string l = text(client, "name", "?");
    // Each part of the line is added only if the service sent it, so an entry with nothing but a
    // name still prints cleanly.
    if (const std::string user = text(client, "user", ""); !user.empty()) l += " of " + user;
    if (const auto interval = integer(client, "interval_ms")) l += ": every " + duration_text(*interval);
    if (const auto last = integer(client, "last_checkin_ms")) l += ", last check-in " + local_time(*last);
    if (flag(client, "overdue").value_or(false)) l += ", OVERDUE";
    r.text("watch_client", l);
  }
}

void hold_lines(Report& r, const json& status) {
  const json* holds = member(status, "holds");
  // A missing list and an empty one both read "none", so the report always has a line about holds.
  if (holds == nullptr || !holds->is_array() || holds->empty()) {
    r.text("holds", "none");
    return;
  }
  for (const json& hold : *holds) {
    std::string l = text(hold, "by", "?");
    if (const std::string user = text(hold, "user", ""); !user.empty()) l += " of " + user;
    // A process id of zero or below is left out, as it names no single process.
    if (const auto pid = integer(hold, "pid"); pid && *pid > 0) l += " (pid " + std::to_string(*pid) + ")";
    if (const auto until = integer(hold, "until_ms")) l += " until " + local_time(*until);
    if (const std::string reason = text(hold, "reason", ""); !reason.empty()) l += ": " + reason;
    r.text("hold", l);
  }
}

// What keeps the service from doing its whole job, one line each.
void alarm_lines(Report& r, const json& status) {
  const json* alarms = member(status, "alarms");
  if (alarms == nullptr || !alarms->is_array() || alarms->empty()) {
    r.text("alarms", "none");
    return;
  }
  for (const json& alarm : *alarms) {
    std::string l = text(alarm, "message", "?");
    if (const auto since = integer(alarm, "since_ms")) l += " (since " + local_time(*since) + ")";
    r.text("alarm", l);
  }
}

}  // namespace

void service_status(Context& c) {
  ServiceLink link(c.endpoint);
  // Has to stay alive to the end of the function, because s and the pointers taken from it below
  // refer into it.
  const json answer = link.ask({{"op", "status"}});
  const json* s = member(answer, "status");
  // The status object is the one part that must be there. Members inside it are optional, and
  // their lines fall back to texts such as "unknown" or "none".
  if (s == nullptr || !s->is_object()) throw ServiceError("quarneld's answer holds no status");
  if (c.json) {
    // Prints the status object alone, without the answer around it, and returns before anything is
    // added to the report.
    c.out << s->dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    return;
  }
  Report& r = c.report;
  r.text("state", text(*s, "state"));
  alarm_lines(r, *s);
  if (const auto since = integer(*s, "since_ms")) r.text("since", local_time(*since));
  r.text("config", text(*s, "config"));
  // Without a board member an empty object is passed on, so its lines still appear and read
  // "unknown". The test comes first because operator[] on a constant object must not be used with
  // a missing key.
  board_lines(r, member(*s, "board") != nullptr ? (*s)["board"] : json::object());

  const json* countdown = member(*s, "countdown");
  // No countdown member is the normal case and means that no shutdown is pending, not that the
  // answer is incomplete.
  if (countdown == nullptr) {
    r.text("countdown", "no shutdown pending");
  } else {
    const auto remaining = integer(*countdown, "remaining_ms");
    r.text("countdown", "shutdown in " + (remaining ? time_left(*remaining) : std::string("?")) + " (" +
                            text(*countdown, "reason") + ")");
    if (const auto held = integer(*countdown, "held_until_ms")) r.text("held_until", local_time(*held));
  }
  // A missing grace time counts as 0 and is shown as "over".
  const long long grace = integer(*s, "grace_remaining_ms").value_or(0);
  r.text("grace", grace > 0 ? time_left(grace) + " left" : "over");
  watchdog_lines(r, member(*s, "watchdog") != nullptr ? (*s)["watchdog"] : json::object());
  hold_lines(r, *s);

  std::string conditions;
  if (const json* cond = member(*s, "conditions")) {
    if (flag(*cond, "over_temperature").value_or(false)) conditions = "over-temperature";
    if (flag(*cond, "battery_low").value_or(false)) {
      // The separator depends on what is already there: both flags give "over-temperature, car
      // battery low", the second alone just "car battery low".
      conditions += std::string(conditions.empty() ? "" : ", ") + "car battery low";
    }
  }
  r.text("conditions", conditions.empty() ? "none" : conditions);
  if (const json* last = member(*s, "last_shutdown")) {
    const auto time = integer(*last, "time_ms");
    const std::string why = text(*last, "text", "");
    // The reason leads; the longer text and the time follow only where the service recorded them.
    r.text("last_shutdown", text(*last, "reason") + (why.empty() ? std::string() : " (" + why + ")") +
                                (time ? " at " + local_time(*time) : std::string()));
  } else {
    r.text("last_shutdown", "none recorded");
  }
  if (const json* e = member(*s, "events")) {
    r.text("events", "last " + std::to_string(integer(*e, "last_seq").value_or(0)) + ", " +
                         std::to_string(integer(*e, "stored").value_or(0)) + " stored, " +
                         std::to_string(integer(*e, "dropped").value_or(0)) + " dropped");
  }
  const json* fleet = member(*s, "fleet");
  if (fleet == nullptr) {
    r.text("fleet", "off");
  } else {
    // Put together before the connection is tested, because both the connected and the unconnected
    // line end with these counts.
    const std::string counts = std::to_string(integer(*fleet, "waiting").value_or(0)) + " waiting, " +
                               std::to_string(integer(*fleet, "dropped").value_or(0)) + " dropped";
    if (flag(*fleet, "connected").value_or(false)) {
      r.text("fleet", "connected to " + text(*fleet, "broker") + " as " + text(*fleet, "vehicle") + ", " + counts);
    } else {
      const std::string why = text(*fleet, "last_error", "");
      r.text("fleet", "not connected" + (why.empty() ? std::string() : " (" + why + ")") + ", " + counts);
    }
  }
}

void service_shutdown(Context& c) {
  const auto options = c.args.options(0, {"--reason"});
  const auto reason = options.find("--reason");
  ServiceLink(c.endpoint).ask({{"op", "shutdown"}, {"reason", reason != options.end() ? reason->second : ""}});
}

void service_reload(Context& c) { ServiceLink(c.endpoint).ask({{"op", "reload"}}); }

// The service answers a page of at most protocol::kEventsMax events: a larger --limit
// is asked page by page, each after the last event of the one before, until there are
// that many or no more (a page short of what was asked is the last).
void events(Context& c) {
  const auto options = c.args.options(0, {"--after", "--limit"});
  json request{{"op", "events"}};
  if (const auto after = options.find("--after"); after != options.end()) {
    // 2 to the power of 53 is the limit up to which a double represents each integer exactly, so a
    // sequence number in this range survives JSON readers that store numbers as doubles.
    request["after"] = number_option(after->second, "--after", 0, 1LL << 53);
  }
  // Stays empty without --limit; the loop below then makes one request and leaves the page size to
  // the service.
  std::optional<long long> wanted;
  if (const auto limit = options.find("--limit"); limit != options.end()) {
    wanted = number_option(limit->second, "--limit", 1, 1000000);
    request["limit"] = *wanted;
  }
  ServiceLink link(c.endpoint);
  // Pages are collected before any output, so an error on a later page leaves no partial listing
  // or broken JSON behind.
  json all = json::array();
  for (;;) {
    const json answer = link.ask(request);
    const json* list = member(answer, "events");
    if (list == nullptr || !list->is_array()) throw ServiceError("quarneld's answer holds no list of events");
    for (const json& e : *list) all.push_back(e);
    const auto got = static_cast<long long>(list->size());
    // The size a full page would have. If kEventsMax were 1000, --limit 2500 would run as 1000,
    // 1000 and 500: wanted falls to 1500, then to 500, and the third page satisfies got >= *wanted
    // and ends the loop.
    const long long page = std::min(wanted.value_or(0), static_cast<long long>(quarneld::protocol::kEventsMax));
    if (!wanted || got == 0 || got < page || got >= *wanted) break;
    // The sequence number of the last event is the cursor for the next page. It must exceed the
    // previous "after", which counts as 0 if the user gave none.
    const std::optional<long long> last = integer(list->back(), "seq");
    // A page that does not move on would be asked for again and again.
    if (!last || *last <= request.value("after", 0LL)) throw ServiceError("quarneld's events are out of order");
    *wanted -= got;
    request["after"] = *last;
    // Only the remainder is asked for, so the last page cannot bring more than the user's limit.
    request["limit"] = *wanted;
  }
  if (c.json) {
    c.out << all.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    return;
  }
  for (const json& e : all) {
    std::string line = std::to_string(integer(e, "seq").value_or(0)) + " " +
                       (integer(e, "time_ms") ? local_time(*integer(e, "time_ms")) : std::string("?")) + " " +
                       text(e, "kind", "?");
    // An entry that is no object is still listed, with 0 and question marks in its fields; the
    // is_object test keeps operator[] away from it.
    const std::string detail = detail_text(e.is_object() && e.contains("detail") ? e["detail"] : json());
    c.out << line << (detail.empty() ? "" : " ") << detail << '\n';
  }
  c.out.flush();
}

void watch_register(Context& c) { ServiceLink(c.endpoint).ask(register_request(c)); }

void watch_checkin(Context& c) { ServiceLink(c.endpoint).ask({{"op", "checkin"}, {"client", client_name(c)}}); }

void watch_unregister(Context& c) {
  ServiceLink(c.endpoint).ask({{"op", "unregister"}, {"client", client_name(c)}});
}

// Registers, then checks in every third of the interval until SIGINT or SIGTERM, and
// unregisters. The first registration must be taken; later, a lost service is
// waited for (and registered with again: a restarted service knows no clients), and
// a check-in the service refuses (it forgot the client) registers again.
void watch_keepalive(Context& c) {
  // Built and checked once, then sent unchanged for each later registration, so a client returns
  // with the same name and interval.
  const json registration = register_request(c);
  const std::string name = registration["client"];
  // An interval of 30000 ms gives a check-in every 10000 ms, which leaves room for a late one. The
  // minimum of 1 matters for intervals of 1 or 2 ms, where the division yields 0 and the loop
  // would never sleep.
  const auto period = std::chrono::milliseconds(std::max(1LL, registration["interval_ms"].get<long long>() / 3));
  const std::string who = "quarnelctl: watch keepalive: " + name + ": ";
  // Created before the registration, so a stop requested while that is under way is seen by the
  // loop and still leads to the unregister at the end.
  const StopSignals stop;
  ServiceLink link(c.endpoint);
  link.ask(registration);
  bool lost = false;
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    while (!stop.requested() && std::chrono::steady_clock::now() < next) {
      // Sleeps in slices of at most 20 ms, so a stop request is noticed quickly even with a long
      // period. The type is spelled out because std::min needs both operands to have the same one.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          next - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
    }
    if (stop.requested()) break;
    // Advancing from the previous due time keeps the rhythm from drifting by the length of each
    // request. After a long stall the maximum drops the missed turns: 35 s late with a 10 s
    // period, one more check-in follows at once instead of three.
    next = std::max(next + period, std::chrono::steady_clock::now());
    try {
      // While the service is lost the check-in is skipped and registration is tried directly. An
      // answer without a true "ok" counts as a refusal.
      if (lost || !flag(link.request({{"op", "checkin"}, {"client", name}}), "ok").value_or(false)) {
        link.ask(registration);
        if (lost) c.err << who << "quarneld answers again; registered anew\n";
        // Reached only when the registration has gone through; if ask throws, lost stays set and
        // the next turn tries again.
        lost = false;
      }
    } catch (const ServiceUnreachable& e) {
      // Printed on the change from reachable to lost, so a long outage gives one line and not one
      // per period.
      if (!lost) c.err << who << e.what() << "; trying again every " << duration_text(period.count()) << '\n';
      lost = true;
    }
  }
  // Stopped during an outage, the command says that the registration was left in place and does
  // not attempt a request to a service that was not answering.
  if (lost) {
    c.err << who << "not unregistered: quarneld does not answer\n";
    return;
  }
  link.ask({{"op", "unregister"}, {"client", name}});
}

void hold(Context& c) {
  const auto options = c.args.options(0, {"--for", "--reason", "--by"});
  const auto duration = options.find("--for");
  // The duration has no default, while a missing --by falls back to default_holder() and a missing
  // --reason to an empty text.
  if (duration == options.end()) throw UsageError("--for is needed: how long to hold the shutdown");
  const auto by = options.find("--by");
  const auto reason = options.find("--reason");
  const json answer = ServiceLink(c.endpoint).ask({{"op", "hold"},
                                                   {"by", by != options.end() ? by->second : default_holder()},
                                                   {"duration_ms", duration_option(duration->second, "hold time", 1, kLongestOption)},
                                                   {"reason", reason != options.end() ? reason->second : ""}});
  // The end of the hold is taken from the service's answer and not worked out from the requested
  // duration, so the report shows what was granted.
  const auto until = integer(answer, "until_ms");
  if (!until) throw ServiceError("quarneld granted the hold without saying until when");
  c.report.time("until", local_time(*until), *until);
}

void hold_release(Context& c) {
  const auto options = c.args.options(0, {"--by"});
  const auto by = options.find("--by");
  // Uses the same default_holder() as hold, so a hold placed without --by can be released without
  // it.
  ServiceLink(c.endpoint).ask({{"op", "release"}, {"by", by != options.end() ? by->second : default_holder()}});
}

}  // namespace quarnelctl::commands
