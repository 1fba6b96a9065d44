// Reading the configuration file. The whole file is checked before any of it is
// taken: every section reads its keys through a Section (config_section.hpp), which
// checks type and range and remembers which keys it asked for, so that anything left
// over is reported as unknown. Rules between keys come after all keys are read.
#include "config.hpp"
#include "board_times.hpp"
#include "config_section.hpp"
#include "path_text.hpp"
#include "quarneld/endpoint.hpp"
#include "quarneld/secret_file.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <utility>

namespace quarneld {
namespace {

using namespace std::chrono_literals;
using namespace config_detail;

// The board cuts the power at most its longest power-off delay after the ignition
// goes off: the countdown, a hold and the shutdown itself must fit in that.
constexpr Ms kLongestBoardDelay{quarnel::times::kLongestPowerOffDelaySeconds * 1000LL};

// The LL factor makes the product a long long before it becomes milliseconds: 30 seconds gives 30
// * 1000 = 30000 ms.
Ms watchdog_timeout(int index) { return Ms{quarnel::times::watchdog_seconds(index) * 1000LL}; }

// Like the other readers, this one gets a Config that already holds the defaults. Limits are
// passed as duration text, the notation of the file itself.
void read_board(Section& s, Config& c) {
  s.duration("poll_interval", c.board.poll_interval, "50ms", "60s");
  s.duration("voltage_interval", c.board.voltage_interval, "1s", "24h");
}

// These limits bound each key on its own. A delay of 1440min may pass here and still be refused by
// check_across(), which adds the countdown, the longest hold and the shutdown together.
void read_ignition(Section& s, Config& c) {
  s.duration("shutdown_delay", c.ignition.shutdown_delay, "0s", "1440min");
  s.duration("startup_grace", c.ignition.startup_grace, "0s", "60min");
  s.duration("shutdown_duration", c.ignition.shutdown_duration, "1s", "30min");
  s.flag("manage_board_delay", c.ignition.manage_board_delay);
}

void read_watchdog(Section& s, Config& c) {
  s.flag("enabled", c.watchdog.enabled);
  // Stays true when the key is absent, since the default index is then a timeout to rely on. It is
  // false only after a timeout that matches none of the board's.
  bool timeout_known = true;
  if (const toml::node* node = s.known("timeout")) {
    Ms d;
    const bool valid = duration_of(*node, d);
    timeout_known = false;
    std::string choices;
    // The loop runs on after a match because choices must list every timeout for the error
    // message. d is compared only when the text was a valid duration.
    for (int i = 0; i < quarnel::times::kWatchdogIndexCount; ++i) {
      choices += (i == 0 ? "" : ", ") + format_duration(watchdog_timeout(i));
      if (valid && d == watchdog_timeout(i)) {
        c.watchdog.timeout_index = i;
        timeout_known = true;
      }
    }
    if (!timeout_known) {
      s.error(*node, "timeout", "must be one of " + choices);
    }
  }
  // At most half the timeout, so that one late clear never lets the board reset the
  // computer; by default a quarter of it.
  const Ms timeout = watchdog_timeout(c.watchdog.timeout_index);
  // Set before the key is read, so that a file without clear_interval gets a value that follows
  // its timeout rather than a fixed one. A timeout of 60s gives 15s here and an upper limit of 30s
  // below.
  c.watchdog.clear_interval = timeout / 4;
  if (timeout_known) {
    s.duration("clear_interval", c.watchdog.clear_interval, "100ms", format_duration(timeout / 2),
               ", half of [watchdog] timeout = \"" + format_duration(timeout) + "\"");
  } else {
    // With a wrong timeout the real limit is unknown. Half the timeout of the highest index is
    // used instead, so that one wrong timeout does not also produce a complaint about a
    // clear_interval measured against the default.
    s.duration("clear_interval", c.watchdog.clear_interval, "100ms",
               format_duration(watchdog_timeout(quarnel::times::kWatchdogIndexMax) / 2));
  }
  s.choice(
      "on_stop", c.watchdog.on_stop,
      {{"disable", WatchdogOnStop::kDisable}, {"leave-running", WatchdogOnStop::kLeaveRunning}});
  s.duration("client_interval_max", c.watchdog.client_interval_max, "100ms", "24h");
}

// The upper limit is only a coarse one; check_across() lowers it to what the countdown and the
// shutdown leave of the board's delay.
void read_holds(Section& s, Config& c) { s.duration("max", c.holds.max, "1s", "1440min"); }

void read_temperature(Section& s, Config& c) {
  s.flag("enabled", c.temperature.enabled);
  // The lowest threshold equals the largest hysteresis, so shutdown_above minus hysteresis cannot
  // fall below 0: the extreme case is 30 - 30.
  s.integer("shutdown_above", c.temperature.shutdown_above, 30, 125, "degrees C");
  s.integer("hysteresis", c.temperature.hysteresis, 1, 30, "degrees C");
  s.duration("for", c.temperature.for_time, "0s", "60min");
}

void read_battery(Section& s, Config& c) {
  s.flag("enabled", c.battery.enabled);
  s.duration("low_for", c.battery.low_for, "0s", "24h");
  s.duration("ok_for", c.battery.ok_for, "0s", "60min");
}

void read_panic(Section& s, Config& c) { s.flag("clear", c.panic.clear); }

void read_acceleration(Section& s, Config& c) {
  s.flag("enabled", c.acceleration.enabled);
  s.number("threshold", c.acceleration.threshold, 0.1, 15.9, "from 0.1 to 15.9 (g)");
  s.duration("quiet", c.acceleration.quiet, "0s", "10min");
}

void read_events(Section& s, Config& c) {
  // The node is taken with known() rather than text(), so that a value of the wrong type and a
  // relative path share one message. On an error the default store stays in the Config.
  if (const toml::node* node = s.known("store")) {
    const auto* text = node->as_string();
    if (text == nullptr || !path_of(text->get()).is_absolute()) {
      s.error(*node, "store", "must be an absolute path");
    } else {
      c.events.store = path_of(text->get());
    }
  }
  s.integer("max_events", c.events.max_events, 100, 10'000'000);
}

void read_interface(Section& s, Config& c) {
  std::string where;
  // A node can come back although its value is not a string. The is_string() test keeps
  // endpoint::problem() from judging a text that was never in the file.
  if (const toml::node* node = s.text(endpoint::kKey, where); node != nullptr && node->is_string()) {
    if (const auto problem = endpoint::problem(where)) {
      s.error(*node, endpoint::kKey, *problem);
    } else {
      c.interface.endpoint = where;
    }
  }
  // Asking for the key marks it as known, so a file that uses it gets this explanation, which
  // names the right key, instead of the general report of an unknown key.
  if (const toml::node* node = s.known(endpoint::kOtherKey)) {
    s.error(*node, endpoint::kOtherKey,
            "is not used on this system; the local interface is [interface] " +
                std::string(endpoint::kKey));
  }
  s.text("group", c.interface.group);
}

void read_shutdown(Section& s, Config& c) {
#if defined(_WIN32)
  // Only the actions of the platform built for are listed, so "logind" is refused here just as
  // "windows" is in the other branch.
  s.choice("action", c.shutdown.action,
           {{"windows", ShutdownAction::kWindows}, {"command", ShutdownAction::kCommand}});
#else
  s.choice("action", c.shutdown.action,
           {{"logind", ShutdownAction::kLogind}, {"command", ShutdownAction::kCommand}});
#endif
  const std::string needs =
      "action = \"command\" needs the program and its arguments, the program as an absolute path";
  // The count is compared after strings() to learn whether it reported a problem itself. If it
  // did, the checks of the command's form are skipped and one mistake gives one message. The
  // action must have been read by now, as the second check depends on it.
  const std::size_t errors_before = s.error_count();
  const toml::node* command = s.strings("command", c.shutdown.command);
  if (s.error_count() == errors_before) {
    // The command's form is checked whether or not the action uses it.
    if (!c.shutdown.command.empty() &&
        !path_of(c.shutdown.command.front()).is_absolute()) {
      s.error(*command, "command", "the first entry must be the program as an absolute path");
    } else if (c.shutdown.action == ShutdownAction::kCommand && c.shutdown.command.empty()) {
      // An absent key has no place in the file to point at, so it is reported through missing();
      // an empty array has one, and the error points there.
      if (command == nullptr) {
        s.missing("command", needs);
      } else {
        s.error(*command, "command", needs);
      }
    }
  }
  s.duration("retry", c.shutdown.retry, "1s", "1h");
}

// Vehicle ids and topic levels: the characters every broker and every consumer's
// tooling take in a topic without escaping (no wildcards, no separators).
bool topic_word(std::string_view w) {
  // The ranges are compared directly rather than with isalnum(), whose answer depends on the
  // locale and which must not be given a negative char. Bytes of non-ASCII UTF-8 characters match
  // none of the ranges and are refused.
  return !w.empty() && w.size() <= 64 && std::all_of(w.begin(), w.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
         });
}

// Splits the prefix at each slash and holds every level to topic_word(). A leading, trailing or
// doubled slash leaves an empty level, which fails there.
bool topic_prefix(std::string_view p) {
  if (p.empty() || p.size() > 128) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = p.find('/', start);
    // For "cars/north" the first slash is at 4 and the level is "cars"; then start is 5, no slash
    // is found, and the huge count npos - 5 is cut by substr() to the rest, "north". After a
    // trailing slash start equals the size, which substr() still accepts and answers with an empty
    // view.
    if (!topic_word(p.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

void read_fleet(Section& s, Config& c) {
  Config::Fleet& f = c.fleet;
  s.flag("enabled", f.enabled);
  std::string text;
  if (const toml::node* node = s.text("vehicle_id", text); node != nullptr && node->is_string()) {
    if (topic_word(text)) {
      f.vehicle_id = text;
    } else {
      s.error(*node, "vehicle_id", "must be 1 to 64 of the characters A-Z a-z 0-9 . _ -");
    }
  }
  // text is shared with vehicle_id and may still hold its value. Without is_string(), prefix = 5
  // after vehicle_id = "van-7" could be taken as the prefix "van-7".
  if (const toml::node* node = s.text("prefix", text); node != nullptr && node->is_string()) {
    if (topic_prefix(text)) {
      f.prefix = text;
    } else {
      s.error(*node, "prefix",
              "must be topic levels separated by /, each of the characters A-Z a-z 0-9 . _ - (no wildcards, "
              "no empty level), at most 128 in all");
    }
  }
  std::vector<std::string> brokers;
  const std::size_t errors_before = s.error_count();
  // The entries are looked at only when strings() added no error, since otherwise the list may not
  // be what the file says.
  if (const toml::node* node = s.strings("brokers", brokers); node != nullptr && s.error_count() == errors_before) {
    if (brokers.empty() || brokers.size() > 8) {
      s.error(*node, "brokers", "must list 1 to 8 brokers, tried in turn");
    }
    // The file's list replaces the brokers held so far instead of adding to them. Their order is
    // kept, as they are tried in turn. Parsing goes on after a wrong count or a bad entry, so that
    // all bad entries are reported in one run.
    f.brokers.clear();
    for (const std::string& b : brokers) {
      BrokerAddress address;
      if (const auto why = parse_broker(b, address, "[fleet] username and password_file")) {
        // The entry is quoted through masked_url() and not as written, because a broker URL can
        // carry a password.
        s.error(*node, "brokers", "\"" + masked_url(b) + "\" " + *why);
      } else {
        f.brokers.push_back(address);
      }
    }
  }
  // Reads an optional path key: an absent key leaves out as it was, and a value that is not a
  // string or not absolute is reported without changing it. Whether the files can be read is left
  // to load_config().
  const auto absolute = [&](std::string_view key, std::filesystem::path& out) {
    if (const toml::node* node = s.known(key)) {
      const auto* t = node->as_string();
      if (t == nullptr || !path_of(t->get()).is_absolute()) {
        s.error(*node, key, "must be an absolute path");
      } else {
        out = path_of(t->get());
      }
    }
  };
  absolute("ca_file", f.ca_file);
  absolute("client_cert", f.client_cert);
  absolute("client_key", f.client_key);
  s.text("username", f.username);
  absolute("password_file", f.password_file);
  s.duration("keepalive", f.keepalive, "5s", "20min");
  s.duration("connect_timeout", f.connect_timeout, "1s", "5min");
  s.duration("heartbeat", f.heartbeat, "10s", "24h");
  s.choice("acceleration", f.acceleration,
           {{"summary", AccelerationReport::kSummary}, {"raw", AccelerationReport::kRaw},
            {"off", AccelerationReport::kOff}});
  s.duration("acceleration_interval", f.acceleration_interval, "1s", "24h");
  s.integer("replay_rate", f.replay_rate, 1, 100'000, "messages a second");
  s.duration("reconnect_min", f.reconnect_min, "100ms", "10min");
  // Each of the two limits is checked alone here; that the maximum is not below the minimum is
  // checked in check_across(), once both are known.
  s.duration("reconnect_max", f.reconnect_max, "100ms", "1h");
  s.integer("store_max_messages", f.store_max_messages, 100, 10'000'000);
  s.integer("store_max_megabytes", f.store_max_megabytes, 1, 4096);
  s.duration("store_max_age", f.store_max_age, "1min", "8760h");
}

struct SectionReader {
  std::string_view name;
  void (*read)(Section&, Config&);
};
// A section exists only through its row here: parse_config() runs the readers from this table and
// reports every other top-level name as unknown, with these names as the candidates for a
// suggestion.
constexpr SectionReader kSections[] = {
    {"board", read_board},         {"ignition", read_ignition},         {"watchdog", read_watchdog},
    {"holds", read_holds},         {"temperature", read_temperature},   {"battery", read_battery},
    {"panic", read_panic},         {"acceleration", read_acceleration}, {"events", read_events},
    {"interface", read_interface}, {"shutdown", read_shutdown},         {"fleet", read_fleet},
};

// Rules that join keys of different sections.
void check_across(const toml::table& root, const Config& c, Errors& errors) {
  // The board must still be powering the computer when the countdown and the
  // shutdown are over, and through the longest hold one request may ask.
  const Ms delay = c.ignition.shutdown_delay;
  const Ms duration = c.ignition.shutdown_duration;
  // Finds a key by its dotted path, such as "holds.max"; null when the file does not set it and
  // the Config therefore holds the default.
  const auto node = [&](std::string_view section, std::string_view key) {
    return root.at_path(std::string(section) + "." + std::string(key)).node();
  };
  // A default has no place in the file, so the error then carries an empty source region.
  const auto where = [&](std::string_view section, std::string_view key) {
    const toml::node* n = node(section, key);
    return n != nullptr ? n->source() : toml::source_region{};
  };
  // As written in the file, or the default.
  const auto value = [&](std::string_view section, std::string_view key, Ms d) {
    const toml::node* n = node(section, key);
    return n != nullptr ? show(*n) : "\"" + format_duration(d) + "\"";
  };
  const std::string pair =
      "[ignition] shutdown_delay = " + value("ignition", "shutdown_delay", delay) +
      " and shutdown_duration = " + value("ignition", "shutdown_duration", duration);
  // This sum is tested first because the next message subtracts both values from the longest
  // delay. Once they are known to fit, the difference cannot be negative. The error points at
  // shutdown_delay but quotes both keys, as lowering either one helps.
  if (delay + duration > kLongestBoardDelay) {
    errors.add(where("ignition", "shutdown_delay"), pair + ": together must be at most " +
                                                        format_duration(kLongestBoardDelay) +
                                                        ", the board's longest power-off delay");
  } else if (delay + c.holds.max + duration > kLongestBoardDelay) {
    // The limit offered is what the other two leave. If the board's longest delay were 60 minutes,
    // a countdown of 10 and a shutdown of 5 would leave 45 minutes for a hold; exactly 45 is
    // accepted.
    errors.add(where("holds", "max"),
               "[holds] max = " + value("holds", "max", c.holds.max) + ": must be at most " +
                   format_duration(kLongestBoardDelay - delay - duration) + ", so that with " +
                   pair + " a hold ends before the board's longest power-off delay (" +
                   format_duration(kLongestBoardDelay) + ")");
  }

  // The fleet's keys that go together.
  const Config::Fleet& f = c.fleet;
  // Falls back to the place of the [fleet] table when the key itself is not written, so that an
  // error caused by a default still leads to the right section.
  const auto fleet_at = [&](std::string_view key) {
    const toml::node* n = node("fleet", key);
    if (n == nullptr) n = root.get("fleet");
    return n != nullptr ? n->source() : toml::source_region{};
  };
  // Only this rule and the next depend on enabled. The others below also apply to a fleet that is
  // switched off, so its settings are already consistent when it is switched on.
  if (f.enabled && f.vehicle_id.empty()) {
    errors.add(fleet_at("enabled"), "[fleet] vehicle_id is missing: the fleet tells its vehicles apart by it");
  }
  if (f.enabled && f.brokers.empty()) {
    errors.add(fleet_at("enabled"), "[fleet] brokers is missing: the fleet needs at least one broker to publish to");
  }
  const bool tls = std::any_of(f.brokers.begin(), f.brokers.end(), [](const BrokerAddress& b) { return b.tls; });
  if (tls && f.ca_file.empty()) {
    errors.add(fleet_at("brokers"),
               "[fleet] ca_file is missing: the certificates of mqtts:// brokers are checked against it");
  }
  // The two differ only when exactly one is given; the error then points at the one that is
  // present.
  if (f.client_cert.empty() != f.client_key.empty()) {
    errors.add(fleet_at(f.client_cert.empty() ? "client_key" : "client_cert"),
               "[fleet] client_cert and client_key: give both (the certificate and its private key) or neither");
  }
  // No secret goes where a local user could take the broker's port first.
  const auto plain = std::find_if(f.brokers.begin(), f.brokers.end(), [](const BrokerAddress& b) { return !b.tls; });
  if (plain != f.brokers.end() && !f.password_file.empty()) {
    errors.add(fleet_at("password_file"), "[fleet] password_file: " + *plain_carries_no(*plain, "password"));
  }
  // Either file alone triggers this, so half a pair beside a plain broker gets two errors: the
  // incomplete pair above and this one.
  if (plain != f.brokers.end() && (!f.client_cert.empty() || !f.client_key.empty())) {
    errors.add(fleet_at(f.client_cert.empty() ? "client_key" : "client_cert"),
               "[fleet] client_cert and client_key: " + *plain_carries_no(*plain, "client certificate"));
  }
  if (!f.password_file.empty() && f.username.empty()) {
    errors.add(fleet_at("password_file"), "[fleet] username is missing: password_file is the password of a user");
  }
  // Equal values are allowed and give a constant limit. A file that sets only one key is compared
  // with the default of the other, which value() then quotes in the message.
  if (f.reconnect_max < f.reconnect_min) {
    errors.add(fleet_at("reconnect_max"), "[fleet] reconnect_max = " + value("fleet", "reconnect_max", f.reconnect_max) +
                                              ": must be at least reconnect_min = " +
                                              value("fleet", "reconnect_min", f.reconnect_min));
  }
}

}  // namespace

// Adds the defaults that differ between platforms to those the Config type brings itself.
// parse_config() starts from this, so a key left out of the file keeps its value from here.
Config default_config() {
  Config c;
#if defined(_WIN32)
  // ProgramData may be missing from the environment, and a path must not be built from a null
  // pointer, hence the usual folder as a fallback.
  const char* program_data = std::getenv("ProgramData");
  c.events.store =
      std::filesystem::path(program_data != nullptr ? program_data : R"(C:\ProgramData)") /
      "quarneld" / "events.db";
  c.shutdown.action = ShutdownAction::kWindows;
#else
  c.events.store = "/var/lib/quarneld/events.db";
  c.shutdown.action = ShutdownAction::kLogind;
#endif
  c.interface.endpoint = endpoint::platform_default();
  return c;
}

// Turns the text into either a complete Config or a list of errors, never both. It reads no files,
// not even those the settings name; source serves as the name of the text and is kept in the
// Config.
ConfigResult parse_config(std::string_view text, const std::filesystem::path& source) {
  ConfigResult result;
  toml::parse_result parsed = toml::parse(text, utf8_text(source));
  if (!parsed) {
    // After a syntax error there is no table to check, so this is the one case where a single
    // error ends the work. The later checks collect all they find.
    const toml::parse_error& e = parsed.error();
    result.errors.push_back("syntax error: " + std::string(e.description()) + " (line " +
                            std::to_string(e.source().begin.line) + ", column " +
                            std::to_string(e.source().begin.column) + ")");
    return result;
  }
  const toml::table& root = parsed.table();

  Config config = default_config();
  config.source = source;
  Errors errors;
  std::vector<std::string_view> names;
  for (const SectionReader& reader : kSections) {
    names.push_back(reader.name);
    const toml::node* node = root.get(reader.name);
    // A name that is present but not a table, such as board = 5, is reported here and then treated
    // like an absent section.
    const toml::table* table = node != nullptr ? node->as_table() : nullptr;
    if (node != nullptr && table == nullptr) {
      errors.add(node->source(), std::string(reader.name) + " = " + show(*node) +
                                     ": must be the table [" + std::string(reader.name) + "]");
    }
    Section section(errors, reader.name, table);
    // The reader runs even without a table, because it may also derive defaults: read_watchdog()
    // computes clear_interval from the timeout whether or not the file has a [watchdog] section.
    reader.read(section, config);
    section.report_unknown();
  }
  // Sections only check their own keys, so stray names at the top level have to be found here.
  // names is complete by now, which the suggestion needs as well.
  for (const auto& [key, node] : root) {
    if (std::find(names.begin(), names.end(), key.str()) == names.end()) {
      errors.add(node.source(), (node.is_table() ? "unknown table [" + std::string(key.str()) + "]"
                                                 : "unknown key " + std::string(key.str())) +
                                    suggestion(key.str(), names));
    }
  }
  // A refused value leaves the default in the Config, so the joint rules would judge settings the
  // file does not contain. A malformed vehicle_id, for example, could be reported a second time as
  // missing.
  if (errors.empty()) {
    check_across(root, config, errors);
  }

  if (errors.empty()) {
    result.config = std::move(config);
  } else {
    result.errors = errors.take();
  }
  return result;
}

// Reads the file, has parse_config() check the text and then, for an enabled fleet, tests the
// files it names. Every failure comes back as an error text in the result.
ConfigResult load_config(const std::filesystem::path& file) {
  std::error_code ec;
  // On Linux a stream can open a folder and fails only at the first read, so the folder is
  // recognised beforehand for a clear message. With ec the test does not throw; if it fails,
  // opening the file below gives the reason.
  if (std::filesystem::is_directory(file, ec)) {
    return {std::nullopt, {"cannot read " + utf8_text(file) + ": it is a folder"}};
  }
  // Cleared so that an error left by an earlier call is not given as the reason when opening fails
  // without setting errno.
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const int error = errno;
    return {std::nullopt,
            {"cannot read " + utf8_text(file) + ": " +
             (error != 0 ? std::strerror(error) : "cannot be opened")}};
  }
  std::string text;
  char chunk[4096];
  // The last read is usually short and sets the fail state although it delivered bytes, so
  // gcount() decides as well. A file of 5000 bytes gives 4096, then 904 with the stream failed,
  // then 0, which ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end also leaves the stream failed, so only bad() tells a real read error from it.
  // Without this test a file cut short by an error would be parsed as if complete.
  if (in.bad()) {
    return {std::nullopt, {"cannot read " + utf8_text(file) + ": a read failed"}};
  }
  ConfigResult result = parse_config(text, file);
  // These files matter only to a connection that will be made, so a disabled fleet may name files
  // that do not exist yet.
  if (result.config && result.config->fleet.enabled) {
    // The files the fleet's connection will read, as it will read them.
    const Config::Fleet& f = result.config->fleet;
    const auto check = [&](std::string_view key, const std::filesystem::path& p, bool secret) {
      if (p.empty()) return;
      // An empty path is a setting not given and has been skipped. The private key and the
      // password file go through the check for secrets, the certificates through the one for plain
      // readability.
      if (const auto problem = secret ? secret_file_problem(p) : readable_file_problem(p)) {
        result.errors.push_back("[fleet] " + std::string(key) + " = \"" + utf8_text(p) + "\": " + *problem);
      }
    };
    check("ca_file", f.ca_file, false);
    check("client_cert", f.client_cert, false);
    check("client_key", f.client_key, true);
    check("password_file", f.password_file, true);
    // Keeps the rule that errors and a Config never come together. f refers into the Config, so
    // the reset has to come after the last check.
    if (!result.errors.empty()) result.config.reset();
  }
  return result;
}

}  // namespace quarneld
