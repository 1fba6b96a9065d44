// Fuzzer of quarnelctl's parsers: its number parser against a model of its documented
// syntax, and whole command lines through its runner on the hooked kit.
//
// The first byte chooses. Numbers: decimal, or hexadecimal after 0x, an optional
// sign, nothing else in the text, within [min, max]; the model accumulates with
// saturation, so no digit count makes it wrap. Command lines: up to eight words from
// the command vocabulary, numbers and any bytes; the run must end with exit code 0, 1
// or 2, say why on its error stream when it does not succeed, and leave the board
// without an invariant violation. "gsensor watch" streams until its count is reached
// and is left out.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "hooked_kit.hpp"
#include "kit.hpp"

namespace {

std::optional<long long> model(std::string_view t, long long min, long long max) {
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  unsigned base = 10;
  if (t.substr(i, 2) == "0x" || t.substr(i, 2) == "0X") {
    base = 16;
    i += 2;
  }
  if (i == t.size()) return std::nullopt;
  unsigned long long magnitude = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    unsigned digit = 99;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    if (digit >= base) return std::nullopt;
    if (__builtin_mul_overflow(magnitude, base, &magnitude) ||
        __builtin_add_overflow(magnitude, digit, &magnitude)) {
      magnitude = ULLONG_MAX;
    }
  }
  if (magnitude > (1ULL << 62)) return std::nullopt;  // beyond every range below
  const long long value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  if (value < min || value > max) return std::nullopt;
  return value;
}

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

std::unique_ptr<quarnel::test::HookedKit> hooked;

std::uint32_t fake_now = 0;
std::uint32_t fake_clock() { return fake_now += 7; }
void no_pause(std::uint32_t) {}

void check_number(FuzzedDataProvider& in) {
  static constexpr std::pair<long long, long long> kRanges[] = {
      {0, 255}, {0, 23}, {0, 59}, {1, 8}, {0, 3}, {0, 65535}, {-32768, 32767}, {1, 1000}};
  auto [min, max] = kRanges[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kRanges) - 1)];
  if (in.ConsumeBool()) {
    min = in.ConsumeIntegralInRange<long long>(-(1LL << 40), 1LL << 40);
    max = in.ConsumeIntegralInRange<long long>(min, 1LL << 40);
  }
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

void check_command_line(FuzzedDataProvider& in) {
  std::vector<std::string> args;
  const auto count = in.ConsumeIntegralInRange<std::size_t>(0, 8);
  for (std::size_t i = 0; i < count; ++i) args.push_back(word(in));
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "gsensor" && args[i + 1] == "watch") return;
  }
  hooked->board.VBoard_Reset();
  hooked->board.VBoard_SetSmbusClockHz(0);
  std::ostringstream out, err;
  int code = -1;
  {
    quarnelctl::Kit kit(hooked->board_folder);
    code = quarnelctl::run(args, kit, out, err);
  }
  std::string line;
  for (const auto& a : args) line += " '" + a + "'";
  if (code < 0 || code > 2 || (code != 0 && err.str().empty())) {
    std::fprintf(stderr, "quarnelctl%s: exit code %d, error stream '%s'\n", line.c_str(), code, err.str().c_str());
    std::abort();
  }
  if (hooked->board.VBoard_ViolationCount() != 0) {
    std::fprintf(stderr, "quarnelctl%s: board violations\n", line.c_str());
    for (const auto& v : hooked->board.violations()) std::fprintf(stderr, "  %s\n", v.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quarnel::test::use_private_board();
  hooked = std::make_unique<quarnel::test::HookedKit>(quarnel::test::program_folder() / "hooked");
  hooked->set_pause(&no_pause);
  hooked->set_clock(&fake_clock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    check_number(in);
  } else {
    check_command_line(in);
  }
  return 0;
}
