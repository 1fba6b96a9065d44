// How the configuration file is read: one [section] at a time through a Section,
// which checks each key's type and range, names the key, the value and what is
// allowed in every error, and remembers the keys it asked for so that the rest can
// be reported as unknown; the errors of the file kept with their place.
#pragma once

#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "durations.hpp"

namespace quarneld::config_detail {

// The pieces the readers share (config_section.cpp).
std::filesystem::path path_of(std::string_view utf8);
bool duration_of(const toml::node& node, Ms& out);
std::string masked_url(std::string_view text);
std::string show(const toml::node& node);
std::size_t distance(std::string_view a, std::string_view b);
std::string suggestion(std::string_view word, const std::vector<std::string_view>& known);
std::string one_of(const std::vector<std::string_view>& names);

// The errors of one file, each with where it was found.
class Errors {
 public:
  void add(const toml::source_region& at, std::string message) {
    items_.push_back({at.begin.line, at.begin.column, std::move(message)});
  }
  bool empty() const { return items_.empty(); }
  std::size_t count() const { return items_.size(); }
  // In the file's order, each with its line.
  std::vector<std::string> take() {
    std::stable_sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
      return std::pair(a.line, a.column) < std::pair(b.line, b.column);
    });
    std::vector<std::string> out;
    for (Item& i : items_) {
      out.push_back(i.line == 0 ? std::move(i.message)
                                : std::move(i.message) + " (line " + std::to_string(i.line) + ")");
    }
    return out;
  }

 private:
  struct Item {
    std::uint32_t line;
    std::uint32_t column;
    std::string message;
  };
  std::vector<Item> items_;
};

// One [section] of the file. Each reader returns the key's node when the key is
// there (valid or not), leaves `out` alone when it is missing or wrong, and
// reports what is wrong naming the key, the value and what is allowed.
class Section {
 public:
  Section(Errors& errors, std::string_view name, const toml::table* table)
      : errors_(errors), name_(name), table_(table) {}

  // `why` follows the range when the range comes from another key.
  const toml::node* duration(std::string_view key, Ms& out, std::string_view min,
                             std::string_view max, std::string_view why = {}) {
    const toml::node* node = find(key);
    if (node == nullptr) {
      return nullptr;
    }
    const Ms lo = *parse_duration(min);
    const Ms hi = *parse_duration(max);
    Ms d;
    const bool valid = duration_of(*node, d);
    const std::string range =
        "from " + std::string(min) + " to " + std::string(max) + std::string(why);
    if (!valid) {
      error(*node, key,
            "must be a duration with its unit (ms, s, min, h) " + range + ", such as \"" +
                format_duration(hi / 2) + "\"");
    } else if (d < lo || d > hi) {
      error(*node, key, "must be " + range);
    } else {
      out = d;
    }
    return node;
  }

  const toml::node* flag(std::string_view key, bool& out) {
    const toml::node* node = find(key);
    if (node == nullptr) {
      return nullptr;
    }
    if (const auto* b = node->as_boolean()) {
      out = b->get();
    } else {
      error(*node, key, "must be true or false");
    }
    return node;
  }

  const toml::node* integer(std::string_view key, int& out, int min, int max,
                            std::string_view unit = {}) {
    const toml::node* node = find(key);
    if (node == nullptr) {
      return nullptr;
    }
    const std::string range = "from " + std::to_string(min) + " to " + std::to_string(max) +
                              (unit.empty() ? "" : " " + std::string(unit));
    if (const auto* i = node->as_integer(); i == nullptr) {
      error(*node, key, "must be a whole number " + range);
    } else if (i->get() < min || i->get() > max) {
      error(*node, key, "must be " + range);
    } else {
      out = static_cast<int>(i->get());
    }
    return node;
  }

  const toml::node* number(std::string_view key, double& out, double min, double max,
                           std::string_view range) {
    const toml::node* node = find(key);
    if (node == nullptr) {
      return nullptr;
    }
    std::optional<double> v;
    if (const auto* d = node->as_floating_point()) {
      v = d->get();
    } else if (const auto* i = node->as_integer()) {
      v = static_cast<double>(i->get());
    }
    if (!v) {
      error(*node, key, "must be a number " + std::string(range));
    } else if (!(*v >= min && *v <= max)) {  // also refuses nan
      error(*node, key, "must be " + std::string(range));
    } else {
      out = *v;
    }
    return node;
  }

  const toml::node* text(std::string_view key, std::string& out) {
    const toml::node* node = find(key);
    if (node == nullptr) {
      return nullptr;
    }
    if (const auto* s = node->as_string()) {
      out = s->get();
    } else {
      error(*node, key, "must be a string");
    }
    return node;
  }

  template <typename T>
  const toml::node* choice(std::string_view key, T& out,
                           std::initializer_list<std::pair<std::string_view, T>> choices) {
    const toml::node* node = find(key);
    if (node == nullptr) {
      return nullptr;
    }
    const auto* s = node->as_string();
    std::vector<std::string_view> names;
    for (const auto& [name, value] : choices) {
      if (s != nullptr && s->get() == name) {
        out = value;
        return node;
      }
      names.push_back(name);
    }
    error(*node, key, "must be " + one_of(names));
    return node;
  }

  const toml::node* strings(std::string_view key, std::vector<std::string>& out) {
    const toml::node* node = find(key);
    if (node == nullptr) {
      return nullptr;
    }
    const auto* a = node->as_array();
    const bool all_strings =
        a != nullptr &&
        std::all_of(a->begin(), a->end(), [](const toml::node& n) { return n.is_string(); });
    if (!all_strings) {
      error(*node, key, "must be a list of strings");
      return node;
    }
    out.clear();
    for (const toml::node& item : *a) {
      out.push_back(item.as_string()->get());
    }
    return node;
  }

  // Takes the key as known without reading it: it is checked elsewhere.
  const toml::node* known(std::string_view key) { return find(key); }

  std::size_t error_count() const { return errors_.count(); }

  // "[ignition] shutdown_delay = \"25h\": must be ..."
  void error(const toml::node& node, std::string_view key, const std::string& what) {
    errors_.add(node.source(), name(key) + " = " + show(node) + ": " + what);
  }
  // An error about a key that is missing: reported at the section's header.
  void missing(std::string_view key, const std::string& what) {
    errors_.add(table_ != nullptr ? table_->source() : toml::source_region{},
                name(key) + " is missing: " + what);
  }

  std::string name(std::string_view key) const {
    return "[" + std::string(name_) + "] " + std::string(key);
  }

  // Reports every key of the section that no reader asked for.
  void report_unknown() {
    if (table_ == nullptr) {
      return;
    }
    for (const auto& [key, node] : *table_) {
      if (!asked_.contains(key.str())) {
        errors_.add(node.source(),
                    "unknown key " + name(key.str()) + suggestion(key.str(), asked_list_));
      }
    }
  }

 private:
  const toml::node* find(std::string_view key) {
    asked_.insert(std::string(key));
    asked_list_.push_back(key);
    return table_ != nullptr ? table_->get(key) : nullptr;
  }

  Errors& errors_;
  std::string_view name_;
  const toml::table* table_;
  std::set<std::string, std::less<>> asked_;
  std::vector<std::string_view> asked_list_;
};

}  // namespace quarneld::config_detail
