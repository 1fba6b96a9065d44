// Fuzzer of the utility's field number (the text of the wake-up hour and minute
// fields turned into one byte) against a model built on the C library's wcstoll: the
// first 31 characters, the value clamped to the signed 32-bit range, its low byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <limits>
#include <string>

#include "field_number.hpp"

namespace {

std::uint8_t model(std::wstring_view text) {
  const std::wstring first(text.substr(0, 31));
  wchar_t* end = nullptr;
  long long value = std::wcstoll(first.c_str(), &end, 10);
  value = std::max<long long>(value, std::numeric_limits<std::int32_t>::min());
  value = std::min<long long>(value, std::numeric_limits<std::int32_t>::max());
  return static_cast<std::uint8_t>(static_cast<unsigned long long>(value) & 0xFFu);
}

// Mostly the characters that steer the conversion, sometimes any character.
wchar_t next_character(FuzzedDataProvider& in) {
  static constexpr wchar_t kSteering[] = L"0123456789 \t\n\v\f\r+-x.e\u00a0\u0663\uff11";
  const auto pick = in.ConsumeIntegralInRange<std::size_t>(0, std::size(kSteering) - 1);
  if (pick < std::size(kSteering) - 1) return kSteering[pick];
  return static_cast<wchar_t>(in.ConsumeIntegralInRange<std::uint32_t>(1, 0xFFFF));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::wstring text;
  while (in.remaining_bytes() > 0 && text.size() < 64) text.push_back(next_character(in));
  const std::uint8_t got = quarnel::utility::field_number(text);
  const std::uint8_t want = model(text);
  if (got != want) {
    std::fprintf(stderr, "field_number gave %u, the model %u, for:", unsigned{got}, unsigned{want});
    for (const wchar_t c : text) std::fprintf(stderr, " U+%04X", static_cast<unsigned>(c));
    std::fprintf(stderr, "\n");
    std::abort();
  }
  return 0;
}
