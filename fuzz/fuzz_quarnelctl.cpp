// Fuzzer of quarnelctl's parsers and commands: its number parser against a model of
// its documented syntax, whole command lines through its runner on the hooked kit,
// and valid command lines whose effect is checked on the board.
//
// The first byte chooses. Numbers: decimal, or hexadecimal after 0x, an optional
// sign, nothing else in the text, within [min, max]; the model accumulates with
// saturation, so no digit count makes it wrap. Command lines: up to eight words from
// the command vocabulary, numbers and any bytes; the run must end with exit code 0 or
// 1 (the board is healthy, so never 2), say why on its error stream when it does not
// succeed, print JSON without raw control characters, and leave the board without an
// invariant violation. Valid commands: a command with valid arguments in any of their
// spellings, on a board whose registers and CMOS bytes hold any values; it must exit
// 0, change exactly the bits it names (register and CMOS mirror), commit when it is a
// stored setting, and print what the board holds. "gsensor watch" streams until its
// count is reached and is left out, as are the service commands (they ask quarneld).
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "hooked_kit.hpp"
#include "kit.hpp"
#include "parser.hpp"

namespace {

// Reference for parse_number, written independently of it. Takes an optional sign, then an
// optional 0x or 0X, then at least one digit of the chosen base up to the end of the text. "-0X1f"
// gives base 16 and 1 * 16 + 15 = 31, so -31: accepted for {-32768, 32767} and refused for {0,
// 255}. An empty result means the parser must reject.
std::optional<long long> model(std::string_view t, long long min, long long max) {
  std::size_t i = 0;
  bool negative = false;
  // The index moves past either sign, while negative becomes true just for '-'. A second sign is
  // then met as a digit and refused.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  unsigned base = 10;
  if (t.substr(i, 2) == "0x" || t.substr(i, 2) == "0X") {
    base = 16;
    i += 2;
  }
  // Catches the empty text, a lone sign and a bare prefix such as "+0x", which would otherwise
  // count as zero.
  if (i == t.size()) return std::nullopt;
  unsigned long long magnitude = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    // 99 is above both bases, so a character that none of the tests below recognises ends in a
    // rejection. So does a letter in a decimal number.
    unsigned digit = 99;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    if (digit >= base) return std::nullopt;
    // The builtins store the wrapped result when they overflow, hence the replacement by
    // ULLONG_MAX. From there each further digit overflows again, so the value stays saturated,
    // while the loop goes on looking for invalid characters.
    if (__builtin_mul_overflow(magnitude, base, &magnitude) ||
        __builtin_add_overflow(magnitude, digit, &magnitude)) {
      magnitude = ULLONG_MAX;
    }
  }
  // Must come before the conversion to signed: a saturated magnitude does not fit long long. The
  // widest range check_number asks for ends at 2^40, so nothing valid is lost here.
  if (magnitude > (1ULL << 62)) return std::nullopt;  // beyond every range below
  const long long value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  if (value < min || value > max) return std::nullopt;
  return value;
}

// One word of a random command line. The upper bound of the draw is one past the table, and that
// extra value selects a string of up to 24 arbitrary bytes instead of a vocabulary word.
std::string word(FuzzedDataProvider& in) {
  static const char* const kWords[] = {
      "status", "version", "watchdog", "switch", "timeout", "clear", "power", "wwan", "wlan", "12v",
      "bypass", "on", "off", "sim", "internal", "external", "1", "2", "serial", "rs422", "rs485",
      "wake", "rtc", "23:59", "07:5", ":", "24:00", "delay", "enable", "disable", "10s", "1h", "18h",
      "voltage", "type", "select", "measure", "can", "reset", "power-reset", "link", "gpio", "set",
      "get", "direction", "in", "out", "high", "low", "8", "0", "9", "interface", "cn17", "gps",
      "mcu", "panic", "gsensor", "init", "read", "write", "axes", "temp", "board", "show",
      "ignition", "battery", "ok", "gpio-in", "mcu-in", "can-link", "voltage-type", "0x1D", "-1",
      "0xff", "65535", "-32768", "--json", "--help", "-h", "", "+0x", "0x10000000000000000"};
  const auto pick = in.ConsumeIntegralInRange<std::size_t>(0, std::size(kWords));
  return pick < std::size(kWords) ? kWords[pick] : in.ConsumeRandomLengthString(24);
}

// The one board shared by all inputs, built in LLVMFuzzerInitialize. Its state outlives an input,
// so both command checks call healthy_board() before they use it; without that, a failure could
// depend on earlier inputs and not reproduce alone.
std::unique_ptr<quarnel::test::HookedKit> hooked;

// Time for the hooked kit: each reading moves it on by 7, so a loop that polls the clock for a
// deadline gets there without real waiting. The count is not reset between inputs and wraps as
// unsigned arithmetic does.
std::uint32_t fake_now = 0;
std::uint32_t fake_clock() { return fake_now += 7; }
void no_pause(std::uint32_t) {}

// Compares parse_number with model() on three points: the verdict, the value when accepted, and
// the presence of an error text when rejected.
void check_number(FuzzedDataProvider& in) {
  static constexpr std::pair<long long, long long> kRanges[] = {
      {0, 255}, {0, 23}, {0, 59}, {1, 8}, {0, 3}, {0, 65535}, {-32768, 32767}, {1, 1000}};
  auto [min, max] = kRanges[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kRanges) - 1)];
  if (in.ConsumeBool()) {
    // max is drawn from min upwards, so the range is never inverted, and both ends stay within
    // 2^40 either way, well inside the limit of the model.
    min = in.ConsumeIntegralInRange<long long>(-(1LL << 40), 1LL << 40);
    max = in.ConsumeIntegralInRange<long long>(min, 1LL << 40);
  }
  // Takes whatever is left of the input, so each other draw has to come before it.
  const std::string text = in.ConsumeRemainingBytesAsString();
  long long value = LLONG_MIN;
  std::string error;
  const bool accepted = quarnelctl::parse_number(text, min, max, value, error);
  const std::optional<long long> want = model(text, min, max);
  if (accepted != want.has_value() || (accepted && value != *want) || (!accepted && error.empty())) {
    std::fprintf(stderr, "parse_number(\"%s\", %lld, %lld): %s %lld, model %s %lld\n", text.c_str(), min, max,
                 accepted ? "accepted" : "rejected", value, want ? "accepts" : "rejects", want.value_or(0));
    std::abort();
  }
}

struct Run {
  int code;
  std::string out;
  std::string err;
};

// Runs one command line in this process and collects its exit code and both streams. A fresh Kit
// is opened on the shared board folder each time.
Run run_line(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  // The block destroys the Kit before the caller looks at the board, so the checks see the state
  // after the command has let go of it.
  int code = -1;
  {
    quarnelctl::Kit kit(hooked->board_folder);
    code = quarnelctl::run(args, kit, out, err);
  }
  return {code, out.str(), err.str()};
}

// Quotes each word, so that empty words and words with spaces can be told apart in a failure
// report.
std::string show(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) line += " '" + a + "'";
  return line;
}

// Reports the command line with all it produced, then aborts, which is how libFuzzer learns of a
// failure and keeps the input. It does not return, so callers need no code after it.
[[noreturn]] void fail(const std::vector<std::string>& args, const Run& r, const std::string& what) {
  std::fprintf(stderr, "quarnelctl%s: %s\n  exit code %d\n  output '%s'\n  error stream '%s'\n", show(args).c_str(),
               what.c_str(), r.code, r.out.c_str(), r.err.c_str());
  std::abort();
}

// Called last by both command checks, so a more specific failure is reported ahead of the
// violations list.
void check_board(const std::vector<std::string>& args, const Run& r) {
  if (hooked->board.VBoard_ViolationCount() == 0) return;
  std::string text = "board violations";
  for (const auto& v : hooked->board.violations()) text += "\n  " + v;
  fail(args, r, text);
}

// A healthy board, at once: power-on state, transfers that end at once, measurements
// done at once.
void healthy_board() {
  hooked->board.VBoard_Reset();
  hooked->board.VBoard_SetSmbusClockHz(0);
  hooked->board.VBoard_SetMeasurementTime(0);
}

// Checks what must hold for any command line, valid or not. The effect on registers is not
// examined here; check_valid_command does that.
void check_command_line(FuzzedDataProvider& in) {
  std::vector<std::string> args;
  const auto count = in.ConsumeIntegralInRange<std::size_t>(0, 8);
  for (std::size_t i = 0; i < count; ++i) args.push_back(word(in));
  // Written as i + 1 < size because size - 1 would wrap to a huge number for an empty command
  // line.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "gsensor" && args[i + 1] == "watch") return;
  }
  // The service commands ask quarneld, not the board (and exit 2 without it).
  for (const std::string& a : args) {
    // Whole words are compared, so "watchdog" still goes through. None of these four is in the
    // vocabulary; they can come only from the arbitrary strings of word().
    if (a == "service" || a == "events" || a == "watch" || a == "hold") return;
  }
  healthy_board();
  const Run r = run_line(args);
  if (r.code < 0 || r.code > 1) fail(args, r, "exit code other than 0 or 1 on a healthy board");
  if (r.code != 0 && r.err.empty()) fail(args, r, "failure without a message");
  for (std::size_t i = 0; i < r.out.size(); ++i) {
    // Through unsigned char, since with a signed char the bytes of non-ASCII text would be
    // negative and count as control characters.
    const auto c = static_cast<unsigned char>(r.out[i]);
    if (c < 0x20 && c != '\n') fail(args, r, "a raw control character in the output");
  }
  check_board(args, r);
}

// ---- Valid commands and their effect on the board -------------------------------------

// A place of the board that commands change: a controller register or a CMOS byte.
struct Place {
  // Tells the two address spaces apart. Register addresses need the 16 bits of where; CMOS offsets
  // fit in a byte and are narrowed on use.
  bool cmos;
  std::uint16_t where;
};
// Each place here is filled before a valid command and compared after it, so a stray change is
// noticed just for the places listed. A command that changes another place needs an entry first,
// or place_index aborts. The order also fixes which input bytes fill which place, so a change to
// it gives saved inputs another meaning.
constexpr Place kPlaces[] = {
    {false, 0xED1}, {false, 0xED2}, {false, 0xED4}, {false, 0xED6}, {false, 0xED7}, {false, 0xED8},
    {false, 0xEE5}, {false, 0xEE6}, {false, 0xEE7}, {false, 0xEEA}, {false, 0xEEE}, {false, 0xEEF},
    {true, 0x46},   {true, 0x47},   {true, 0x48},   {true, 0x4E},   {true, 0x4F}};
constexpr std::size_t kPlaceCount = std::size(kPlaces);

int place_index(bool cmos, std::uint16_t where) {
  for (std::size_t i = 0; i < kPlaceCount; ++i) {
    if (kPlaces[i].cmos == cmos && kPlaces[i].where == where) return static_cast<int>(i);
  }
  // Reached when a case of valid_command names a place that kPlaces lacks: an error in the fuzzer,
  // not in the command under test.
  std::abort();
}

int read_place(const Place& p) {
  return p.cmos ? hooked->board.VBoard_GetCmos(static_cast<std::uint8_t>(p.where))
                : hooked->board.VBoard_GetRegister(p.where);
}

// What a command line should do: the bits it sets in each place, the output it prints
// (text), and whether it commits.
struct Expected {
  // valid_command copies the whole board in here first, then set() edits the bits the command
  // names. Places left alone keep their old value, and that is how unwanted changes show up.
  std::vector<std::string> args;
  std::uint8_t board[kPlaceCount];  // every place as it should be afterwards
  std::string out;
  bool commits = false;
  // Runs after the command, when valid_command has returned, so the lambdas must capture its
  // locals by value.
  std::function<std::string()> extra;  // a further check; an empty text when it holds
  // Replaces the bits under mask and keeps the rest: 0xFF with mask 0xC0 and bits 0x40 becomes
  // (0xFF & 0x3F) | 0x40 = 0x7F.
  void set(bool cmos, std::uint16_t where, std::uint8_t mask, unsigned bits) {
    std::uint8_t& b = board[place_index(cmos, where)];
    b = static_cast<std::uint8_t>((b & ~mask) | (bits & mask));
  }
  std::uint8_t at(bool cmos, std::uint16_t where) const { return board[place_index(cmos, where)]; }
};

// A number as a user may spell it: decimal, hexadecimal in either case, with a sign.
std::string spell(FuzzedDataProvider& in, long long value) {
  char text[32];
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 1:
      std::snprintf(text, sizeof text, "0x%llx", value);
      break;
    case 2:
      std::snprintf(text, sizeof text, "0X%04llX", value);
      break;
    case 3:
      std::snprintf(text, sizeof text, "+%lld", value);
      break;
    case 4:
      std::snprintf(text, sizeof text, "%s%lld", value == 0 ? "-" : "", value);
      break;
    default:
      std::snprintf(text, sizeof text, "%lld", value);
  }
  return text;
}

// Draws an index into a word table; the array is passed just so that its length can be deduced.
// The callers use the index both as the word to type and as the bits to expect, so the order of
// each table matters.
template <std::size_t N>
int pick(FuzzedDataProvider& in, const char* const (&)[N]) {
  return in.ConsumeIntegralInRange<int>(0, static_cast<int>(N) - 1);
}

std::string hex(long long value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%02llX", value);
  return text;
}

std::string number(long long value) { return std::to_string(value); }

// Types 0 and 1 share the last text.
const char* nominal(unsigned type) { return type == 2 ? "24V" : type == 3 ? "12V" : "9V~36V"; }

// Registers that "gsensor write" is tried on. The excluded ones are 0x00 to 0x1C, 0x2B, 0x30, 0x32
// to 0x37 and 0x39; everything else up to 0xFF counts as writable.
bool writable_register(unsigned r) {
  return !(r <= 0x1C || r == 0x2B || r == 0x30 || (r >= 0x32 && r <= 0x37) || r == 0x39);
}

// One valid command line, on the board as it stands, and what it must do.
Expected valid_command(FuzzedDataProvider& in) {
  Expected e;
  for (std::size_t i = 0; i < kPlaceCount; ++i) e.board[i] = static_cast<std::uint8_t>(read_place(kPlaces[i]));
  auto& b = hooked->board;
  // In these tables the word for a cleared bit comes first, so the index is the bit value itself.
  static const char* const kOnOff[] = {"off", "on"};
  static const char* const kEnable[] = {"disable", "enable"};
  static const char* const kLevel[] = {"low", "high"};
  // 27 is the default case, and 8 and 9 share a body, so delays are drawn twice as often. A new
  // case needs the upper bound raised too, or another number takes over the default.
  switch (in.ConsumeIntegralInRange<int>(0, 27)) {
    case 0: {
      const int on = pick(in, kEnable);
      e.args = {"watchdog", "switch", kEnable[on]};
      e.set(false, 0xEE5, 0x10, static_cast<unsigned>(on) << 4);
      break;
    }
    case 1: {
      static const char* const kTimeouts[] = {"1", "2", "4", "8", "16", "32", "64", "128", "256"};
      const int index = pick(in, kTimeouts);
      e.args = {"watchdog", "timeout", kTimeouts[index]};
      // The index is stored, not the number typed: "16" is entry 4, so the low four bits become 4.
      // The largest index is 8.
      e.set(false, 0xEE5, 0x0F, static_cast<unsigned>(index));
      break;
    }
    case 2: {
      e.args = {"watchdog", "clear"};
      // Counted before the run because the counter may not be zero; the check is for exactly one
      // more.
      const auto before = b.VBoard_WatchdogRestarts();
      e.extra = [before] {
        return hooked->board.VBoard_WatchdogRestarts() == before + 1 ? "" : "the watchdog was not restarted once";
      };
      break;
    }
    case 3: {
      static const char* const kOutputs[] = {"wwan", "wlan", "12v", "bypass"};
      const int output = pick(in, kOutputs);
      const int on = pick(in, kOnOff);
      e.args = {"power", kOutputs[output], kOnOff[on]};
      // The position in kOutputs is the bit number: "12v" is entry 2, hence mask 0x04.
      e.set(false, 0xEE6, static_cast<std::uint8_t>(1u << output), static_cast<unsigned>(on) << output);
      break;
    }
    case 4: {
      static const char* const kSources[] = {"internal", "external"};
      const int source = pick(in, kSources);
      const long long slot = in.ConsumeIntegralInRange<long long>(1, 2);
      e.args = {"sim", kSources[source], spell(in, slot)};
      // Bit 6 holds the source and bit 7 the slot less one: "internal 2" gives 0x80, "external 1"
      // gives 0x40 and "external 2" gives 0xC0.
      e.set(false, 0xEE6, 0xC0, (static_cast<unsigned>(source) << 6) | (static_cast<unsigned>(slot - 1) << 7));
      break;
    }
    case 5: {
      static const char* const kModes[] = {"rs422", "rs485"};
      const int mode = pick(in, kModes);
      e.args = {"serial", kModes[mode]};
      e.set(false, 0xED4, 0x01, static_cast<unsigned>(mode));
      break;
    }
    case 6: {
      const int on = pick(in, kOnOff);
      e.args = {"wake", "wwan", kOnOff[on]};
      e.set(false, 0xEE6, 0x10, static_cast<unsigned>(on) << 4);
      // The same bit in the CMOS mirror. A stored setting must reach both places and be committed
      // once.
      e.set(true, 0x46, 0x10, static_cast<unsigned>(on) << 4);
      e.commits = true;
      break;
    }
    case 7: {
      const int on = pick(in, kOnOff);
      const long long hour = in.ConsumeIntegralInRange<long long>(0, 23);
      const long long minute = in.ConsumeIntegralInRange<long long>(0, 59);
      // Hour and minute are spelled independently, so "0x17:+5" is a valid 23:05. They are
      // expected as plain binary, 23 as 0x17, and the time is stored for "off" as well.
      e.args = {"wake", "rtc", kOnOff[on], spell(in, hour) + ":" + spell(in, minute)};
      e.set(false, 0xEE6, 0x20, static_cast<unsigned>(on) << 5);
      e.set(true, 0x46, 0x20, static_cast<unsigned>(on) << 5);
      e.set(false, 0xEEE, 0xFF, static_cast<unsigned>(hour));
      e.set(false, 0xEEF, 0xFF, static_cast<unsigned>(minute));
      e.set(true, 0x4E, 0xFF, static_cast<unsigned>(hour));
      e.set(true, 0x4F, 0xFF, static_cast<unsigned>(minute));
      e.commits = true;
      break;
    }
    case 8:
    case 9: {
      static const char* const kOn[] = {"10s", "30s", "1min", "5min", "10min", "15min", "30min", "1h"};
      static const char* const kOff[] = {"20s", "1min", "5min", "10min", "30min", "1h", "6h", "18h"};
      const bool power_on = in.ConsumeBool();
      const int enable = pick(in, kEnable);
      // One draw serves both tables, which must therefore keep the same length of eight; an index
      // of 0 to 7 also fits the three bits it is stored in.
      const int index = pick(in, kOn);
      e.args = {"delay", power_on ? "on" : "off", kEnable[enable], power_on ? kOn[index] : kOff[index]};
      // The two delays share one byte without overlapping: power-on has bit 7 for enable and bits
      // 3 to 5 for the index, power-off has bit 6 and bits 0 to 2. "on enable 5min" is entry 3, so
      // 0x80 | 0x18 = 0x98; "off enable 18h" gives 0x40 | 7 = 0x47. The index is expected even
      // with "disable".
      const auto mask = static_cast<std::uint8_t>(power_on ? 0xB8 : 0x47);
      const unsigned bits = power_on ? (static_cast<unsigned>(enable) << 7) | (static_cast<unsigned>(index) << 3)
                                     : (static_cast<unsigned>(enable) << 6) | static_cast<unsigned>(index);
      e.set(false, 0xEE7, mask, bits);
      e.set(true, 0x47, mask, bits);
      e.commits = true;
      break;
    }
    case 10: {
      const long long selection = in.ConsumeIntegralInRange<long long>(0, 3);
      e.args = {"voltage", "select", spell(in, selection)};
      // Changes the CMOS byte alone, with no register beside it, and must not commit.
      e.set(true, 0x48, 0x03, static_cast<unsigned>(selection));
      break;
    }
    case 11: {
      const bool power = in.ConsumeBool();
      const int on = pick(in, kOnOff);
      e.args = {"can", power ? "power-reset" : "reset", kOnOff[on]};
      e.set(false, 0xEEA, power ? 0x08 : 0x02, static_cast<unsigned>(on) << (power ? 3 : 1));
      break;
    }
    case 12: {
      const long long line = in.ConsumeIntegralInRange<long long>(1, 8);
      const int level = pick(in, kLevel);
      e.args = {"gpio", "set", spell(in, line), kLevel[level]};
      e.set(false, 0xED2, static_cast<std::uint8_t>(1u << (line - 1)), static_cast<unsigned>(level) << (line - 1));
      break;
    }
    case 13: {
      static const char* const kDirections[] = {"in", "out"};
      const long long line = in.ConsumeIntegralInRange<long long>(1, 8);
      e.args = {"gpio", "direction", spell(in, line)};
      if (in.ConsumeBool()) {
        const int out = pick(in, kDirections);
        e.args.push_back(kDirections[out]);
        e.set(false, 0xED6, static_cast<std::uint8_t>(1u << (line - 1)), static_cast<unsigned>(out) << (line - 1));
      }
      // Worked out after the optional set() above, so it shows the new direction when one was
      // given and the present one otherwise.
      e.out = "gpio_" + number(line) + "_direction: " +
              ((e.at(false, 0xED6) >> (line - 1)) & 1 ? "out" : "in") + "\n";
      break;
    }
    case 14: {
      static const char* const kInterfaces[] = {"cn17", "cn25", "usb13", "usb3", "gps"};
      const int which = pick(in, kInterfaces);
      const int on = pick(in, kOnOff);
      e.args = {"interface", kInterfaces[which], kOnOff[on]};
      // The interfaces take bits 3 to 7 in table order, from 0x08 for "cn17" to 0x80 for "gps".
      e.set(false, 0xED7, static_cast<std::uint8_t>(0x08u << which), static_cast<unsigned>(on) << (which + 3));
      break;
    }
    case 15: {
      const long long output = in.ConsumeIntegralInRange<long long>(1, 2);
      const int level = pick(in, kLevel);
      e.args = {"mcu", "set", spell(in, output), kLevel[level]};
      e.set(false, 0xED8, static_cast<std::uint8_t>(1u << (output - 1)), static_cast<unsigned>(level) << (output - 1));
      break;
    }
    case 16:
      e.args = {"panic", "clear"};
      e.set(false, 0xED8, 0x80, 0);
      e.out = "panic: none\n";
      break;
    case 17: {
      const long long line = in.ConsumeIntegralInRange<long long>(1, 8);
      e.args = {"gpio", "get", spell(in, line)};
      // Levels are read from 0xED1, whereas "gpio set" writes 0xED2.
      e.out = "gpio_" + number(line) + ": " + kLevel[(e.at(false, 0xED1) >> (line - 1)) & 1] + "\n";
      break;
    }
    case 18: {
      const long long input = in.ConsumeIntegralInRange<long long>(1, 2);
      e.args = {"mcu", "get", spell(in, input)};
      // Input 1 is bit 4 and input 2 is bit 5; the outputs of "mcu set" are bits 0 and 1 of the
      // same register.
      e.out = "mcu_input_" + number(input) + ": " + kLevel[(e.at(false, 0xED8) >> (input + 3)) & 1] + "\n";
      break;
    }
    case 19:
      e.args = {"can", "link"};
      e.out = std::string("can_data_link: ") + ((e.at(false, 0xEEA) & 0x10) ? "active" : "none") + "\n";
      break;
    case 20: {
      // The type sits in bits 2 and 3, above the selection: a byte of 0x0B gives type 2, nominal
      // 24V.
      const unsigned type = (e.at(true, 0x48) >> 2) & 3u;
      e.args = {"voltage", "type"};
      e.out = "input_voltage_type: " + number(type) + "\n" + "nominal: " + nominal(type) + "\n";
      break;
    }
    case 21: {
      const auto tenths = in.ConsumeIntegral<std::uint16_t>();
      b.VBoard_SetMeasuredVoltage(tenths);
      e.args = {"voltage", "measure"};
      char text[64];
      // The board takes tenths of a volt: 123 gives 12300 / 1000.0 and prints 12.3. The product is
      // computed as int, and even 65535 * 100 fits.
      std::snprintf(text, sizeof text, "input_voltage_volts: %.1f\n", tenths * 100 / 1000.0);
      e.out = text;
      break;
    }
    case 22: {
      const auto t = in.ConsumeIntegral<std::uint8_t>();
      b.VBoard_SetTemperature(t);
      e.args = {"temp"};
      e.out = "temperature: " + number(t) + "\n";
      break;
    }
    case 23: {
      auto reg = in.ConsumeIntegral<std::uint8_t>();
      // A register that cannot take the value is swapped for one that can, so each draw still
      // gives a usable command.
      if (!writable_register(reg)) reg = 0x2C;
      const auto value = in.ConsumeIntegral<std::uint8_t>();
      e.args = {"gsensor", "write", spell(in, reg), spell(in, value)};
      e.extra = [reg, value] {
        return hooked->board.VBoard_GetAccelRegister(reg) == value ? "" : "the accelerometer register does not hold the value";
      };
      break;
    }
    case 24: {
      auto reg = in.ConsumeIntegral<std::uint8_t>();
      // 0x01 to 0x1C are not read; such a draw falls back to register 0x00.
      if (reg >= 0x01 && reg <= 0x1C) reg = 0x00;
      const auto value = in.ConsumeIntegral<std::uint8_t>();
      b.VBoard_SetAccelRegister(reg, value);
      e.args = {"gsensor", "read", spell(in, reg)};
      char text[32];
      std::snprintf(text, sizeof text, "value: 0x%02X\n", value);
      e.out = text;
      break;
    }
    case 25:
      e.args = {"gsensor", "init"};
      e.extra = [] { return hooked->board.VBoard_GetAccelRegister(0x2D) == 0x08 ? "" : "register 0x2D is not 0x08"; };
      break;
    case 26: {
      const auto x = in.ConsumeIntegral<std::int16_t>();
      const auto y = in.ConsumeIntegral<std::int16_t>();
      const auto z = in.ConsumeIntegral<std::int16_t>();
      b.VBoard_SetAxes(x, y, z);
      e.args = {"gsensor", "axes"};
      e.out = "x: " + number(x) + "\ny: " + number(y) + "\nz: " + number(z) + "\n";
      break;
    }
    default: {
      const auto levels = in.ConsumeIntegral<std::uint8_t>();
      e.args = {"board", "gpio-in", spell(in, levels)};
      e.set(false, 0xED1, 0xFF, levels);
      break;
    }
  }
  // Options may stand anywhere; --json changes nothing for a command without output.
  if (e.out.empty() && in.ConsumeBool()) {
    // The upper bound is the size itself, so the option may also come after the last word.
    const auto at = in.ConsumeIntegralInRange<std::size_t>(0, e.args.size());
    e.args.insert(e.args.begin() + static_cast<std::ptrdiff_t>(at), "--json");
  }
  return e;
}

// The order matters: reset, fill the places, let valid_command take its snapshot, note the commit
// count, run, then compare. A reset or a fill after the snapshot would make the expectation stale.
void check_valid_command(FuzzedDataProvider& in) {
  healthy_board();
  for (const Place& p : kPlaces) {
    auto value = in.ConsumeIntegral<std::uint8_t>();
    // The watchdog's timeout index never holds more than 8: the board takes a larger
    // one written back as an error.
    if (!p.cmos && p.where == 0xEE5) value = static_cast<std::uint8_t>((value & 0xF0) | ((value & 0x0F) % 9));
    if (p.cmos) {
      hooked->board.VBoard_SetCmos(static_cast<std::uint8_t>(p.where), value);
    } else {
      hooked->board.VBoard_SetRegister(p.where, value);
    }
  }
  const Expected e = valid_command(in);
  const auto commits = hooked->board.VBoard_CommitCount();
  const Run r = run_line(e.args);
  if (r.code != 0) fail(e.args, r, "a valid command on a healthy board did not succeed");
  // An exact comparison, so a command with no expected text must print nothing at all, with --json
  // too.
  if (r.out != e.out) fail(e.args, r, "output is not '" + e.out + "'");
  for (std::size_t i = 0; i < kPlaceCount; ++i) {
    const int now = read_place(kPlaces[i]);
    if (now != e.board[i]) {
      fail(e.args, r, std::string(kPlaces[i].cmos ? "CMOS byte " : "register ") + hex(kPlaces[i].where) + " holds " +
                          hex(now) + ", not " + hex(e.board[i]));
    }
  }
  // Counts just the commits made by this run. A missing commit, a repeated one and one for a
  // setting that is not stored all fail.
  if ((hooked->board.VBoard_CommitCount() - commits) != (e.commits ? 1u : 0u)) {
    fail(e.args, r, e.commits ? "the setting was not committed once" : "a commit where none belongs");
  }
  if (e.extra) {
    const std::string problem = e.extra();
    if (!problem.empty()) fail(e.args, r, problem);
  }
  check_board(e.args, r);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quarnel::test::use_private_board();
  // No command line of the fuzzer may reach a service running on this machine.
  setenv("QUARNELD_ENDPOINT", "/nonexistent/quarneld-fuzz.sock", 1);
  // Lives until the process ends and serves every input. The pause and clock replacements are set
  // once here, before the first input arrives.
  hooked = std::make_unique<quarnel::test::HookedKit>(quarnel::test::program_folder() / "hooked");
  hooked->set_pause(&no_pause);
  hooked->set_clock(&fake_clock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // FuzzedDataProvider takes booleans and integers from the end of the data and strings from its
  // front, which matters when writing a seed by hand. Once the data runs out it returns false or
  // the lower bound, so an empty input ends in check_valid_command with all places zero and
  // "watchdog switch disable".
  if (in.ConsumeBool()) {
    check_number(in);
  } else if (in.ConsumeBool()) {
    check_command_line(in);
  } else {
    check_valid_command(in);
  }
  return 0;
}
