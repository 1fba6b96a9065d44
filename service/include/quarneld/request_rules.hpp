// The rules of what the local interface's requests name: watched clients' and
// holders' names, the reasons given, and how many clients and holds one user may
// have. The service refuses a request that breaks them (service/requests/); its
// readers show text that came from the service through escaped().
//
// Text is UTF-8, counted in characters. A control character (C0, DEL, C1, and the
// marks that turn or break a line: U+061C, U+200E/F, U+2028..U+202E, U+2066..U+2069)
// is never taken: in the system log a NUL cuts the line and a new line forges one,
// and on a terminal an escape sequence rewrites what the reader sees.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarneld::rules {

// A watched client's and a holder's name: 1 to kNameMax characters. Long enough for
// a program's name with an instance or a user and a process id ("nav-1",
// "alice:4242"), short enough for one line of the status.
inline constexpr std::size_t kNameMax = 64;
// A hold's or a shutdown's reason: up to kReasonMax characters, empty when not given.
// A sentence or two for the operator; longer text belongs in the program's own log.
inline constexpr std::size_t kReasonMax = 256;

// Watched clients and holds one user (one uid; on Windows one account) may have at
// once. A computer runs a handful of watched programs and a few holders each; 16
// leaves room for those, while one user cannot grow the service's state (and the
// status everyone reads) without bound. Re-registering a client or renewing a hold
// of one's own counts once.
inline constexpr std::size_t kClientsPerUser = 16;
inline constexpr std::size_t kHoldsPerUser = 16;

namespace detail {

// The character at `text[at]` and its length in bytes; nothing when the bytes there
// are no character of UTF-8 (a stray or missing continuation, an overlong form, a
// surrogate, past U+10FFFF).
struct Decoded {
  char32_t code;
  std::size_t length;
};
constexpr std::optional<Decoded> decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(at);
  if (first < 0x80) return Decoded{first, 1};
  // The length from the first byte, with the bits it carries and the least code a
  // form of that length may hold.
  struct Form {
    unsigned char mask, lead;
    std::size_t length;
    char32_t least;
  };
  constexpr Form kForms[] = {{0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
  const Form* form = nullptr;
  for (const Form& f : kForms) {
    if ((first & f.mask) == f.lead) form = &f;
  }
  if (form == nullptr) return std::nullopt;
  const std::size_t length = form->length;
  const char32_t least = form->least;
  auto code = static_cast<char32_t>(first & (0xFF ^ form->mask));
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Decoded{code, length};
}

constexpr bool control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The characters of `text`, or nothing when it is no UTF-8 or holds a control
// character.
constexpr std::optional<std::size_t> characters(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) {
    const auto c = decode(text, at);
    if (!c || control(c->code)) return std::nullopt;
    at += c->length;
  }
  return count;
}

}  // namespace detail

// Why `name` is no name for the field `field` ("client", "by") of the operation `op`;
// empty when it is one.
inline std::string name_refusal(std::string_view op, std::string_view field, std::string_view name) {
  const auto n = detail::characters(name);
  if (n && *n >= 1 && *n <= kNameMax) return {};
  return std::string(op) + ": \"" + std::string(field) + "\" must be 1 to " + std::to_string(kNameMax) +
         " characters of UTF-8 text without control characters";
}

// Why `reason` is no reason for `op`; empty when it is one.
inline std::string reason_refusal(std::string_view op, std::string_view reason) {
  const auto n = detail::characters(reason);
  if (!n) return std::string(op) + ": \"reason\" must be UTF-8 text without control characters";
  if (*n > kReasonMax) return std::string(op) + ": \"reason\" must be at most " + std::to_string(kReasonMax) + " characters";
  return {};
}

// `text` as it may go into a log line or onto a terminal: each byte of a control
// character or of what is no UTF-8 as \xHH, the rest as it is. Used on all text that
// came from a request, a store or the service's answers: a store an older version
// wrote, or a field added later, may hold any.
inline std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto c = detail::decode(text, at);
    const std::size_t length = c ? c->length : 1;
    if (c && !detail::control(c->code)) {
      out.append(text.substr(at, length));
    } else {
      for (std::size_t i = 0; i < length; ++i) {
        constexpr char kHex[] = "0123456789ABCDEF";
        const auto b = static_cast<unsigned char>(text[at + i]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
      }
    }
    at += length;
  }
  return out;
}

}  // namespace quarneld::rules
