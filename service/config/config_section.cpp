#include "config_section.hpp"

#include <sstream>

#include "path_text.hpp"

namespace quarneld::config_detail {

// The file's text is UTF-8, and so are messages, on every system.
std::filesystem::path path_of(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The node's duration, when it is a string holding one.
bool duration_of(const toml::node& node, Ms& out) {
  const auto* text = node.as_string();
  const std::optional<Ms> d = text != nullptr ? parse_duration(text->get()) : std::nullopt;
  out = d.value_or(Ms{-1});
  return d.has_value();
}

// A URL's password replaced by *** ("mqtts://bus:***@host"): whatever stands between
// the first : after the scheme and the last @ is taken for one, so that no way of
// writing it reaches a message or a log. A user name alone is kept.
std::string masked_url(std::string_view text) {
  const std::size_t scheme = text.find("://");
  if (scheme == std::string_view::npos) return std::string(text);
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < scheme + 3) return std::string(text);
  const std::size_t colon = text.find(':', scheme + 3);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + "***" + std::string(text.substr(at));
}

// A TOML value as the file would show it, for messages; a password in a URL masked.
std::string show(const toml::node& node) {
  std::ostringstream out;
  if (const auto* s = node.as_string()) {
    out << '"';
    for (const char c : masked_url(s->get())) {
      if (c == '"' || c == '\\') {
        out << '\\' << c;
      } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        constexpr char kHex[] = "0123456789ABCDEF";
        out << "\\u00" << kHex[(c >> 4) & 0xF] << kHex[c & 0xF];
      } else {
        out << c;
      }
    }
    out << '"';
  } else if (const auto* d = node.as_floating_point()) {
    char buf[32];
    const auto [end, ec] = std::to_chars(std::begin(buf), std::end(buf), d->get());
    std::string text(buf, ec == std::errc{} ? end : buf);
    if (text.find_first_of(".eni") == std::string::npos) {
      text += ".0";
    }
    out << text;
  } else if (const auto* a = node.as_array()) {
    out << '[';
    for (std::size_t i = 0; i < a->size(); ++i) {
      out << (i > 0 ? ", " : "") << show(*a->get(i));
    }
    out << ']';
  } else if (node.is_table()) {
    out << "{...}";
  } else {
    node.visit([&out](const auto& v) { out << v; });  // integers, booleans, dates, times
  }
  return out.str();
}

// Edit distance, for "did you mean" on a misspelt key.
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string suggestion(std::string_view word, const std::vector<std::string_view>& known) {
  std::string_view best;
  std::size_t best_distance = 3;  // more than two edits away is another word ...
  for (const std::string_view k : known) {
    const std::size_t d = distance(word, k);
    // ... and so is one edit in every four letters of a short one ("on" is not "for")
    if (d < best_distance && d <= std::max<std::size_t>(1, k.size() / 4)) {
      best = k;
      best_distance = d;
    }
  }
  return best.empty() ? std::string() : " (did you mean " + std::string(best) + "?)";
}

// "a", "b" or "c"
std::string one_of(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += i == 0 ? "" : i + 1 == names.size() ? " or " : ", ";
    out += '"' + std::string(names[i]) + '"';
  }
  return out;
}

}  // namespace quarneld::config_detail
