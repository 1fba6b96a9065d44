/*
 * Keeps two bounded logs in the board state. The trace is a ring that overwrites its oldest entry
 * once full, while the violation list keeps its earliest texts and merely counts later ones. The
 * read-modify-write check compares a written value with the last read and reports through the
 * violation list.
 */
#include "trace_violations.h"

#include <cstdio>

#include "register_map.h"

namespace vboard {

void trace_append(BoardState& s, std::uint64_t now, std::uint16_t port, std::uint8_t value,
                  char kind) {
  Trace& t = s.trace;
  const std::uint64_t at = t.next % VBOARD_TRACE_CAPACITY;
  t.entry[at] = VBoardAccess{now, port, value, kind};
  t.next = (at + 1) % VBOARD_TRACE_CAPACITY;
  if (t.count < VBOARD_TRACE_CAPACITY) {
    ++t.count;
  } else {
    // The ring is full, so the entry just stored replaced the oldest one, which counts as dropped.
    t.count = VBOARD_TRACE_CAPACITY;
    ++t.dropped;
  }
}

void trace_clear(BoardState& s) {
  s.trace.next = 0;
  s.trace.count = 0;
  s.trace.dropped = 0;
}

void violation(BoardState& s, const AccessText& access, const char* rule) {
  Violations& v = s.violations;
  if (v.count < VBOARD_VIOLATION_CAPACITY) {
    const auto slot = slot_of(access.port);
    const char* name = slot ? kPorts[*slot].name : "unmapped";
    if (access.kind == 'W') {
      std::snprintf(v.text[v.count], kViolationTextSize, "write 0x%02X to 0x%X (%s): %s",
                    unsigned{access.value}, unsigned{access.port}, name, rule);
    } else {
      std::snprintf(v.text[v.count], kViolationTextSize, "read 0x%02X from 0x%X (%s): %s",
                    unsigned{access.value}, unsigned{access.port}, name, rule);
    }
  }
  // Counts past the capacity too, so the count can exceed the number of texts stored.
  ++v.count;
}

void violations_clear(BoardState& s) { s.violations.count = 0; }

// The three tests are independent, so one write can record up to three violations.
void check_against_last_read(BoardState& s, const AccessText& access, std::uint8_t last,
                             std::uint8_t value, std::uint8_t owned, std::uint8_t set_only,
                             std::uint8_t clear_only) {
  char rule[96];
  // Last read 0x01, written 0x13, owned 0x02: the changed bits are 0x12, and 0x10 is foreign.
  const auto foreign = static_cast<std::uint8_t>((value ^ last) & ~owned);
  if (foreign != 0) {
    std::snprintf(rule, sizeof rule, "changes bits 0x%02X the kit does not own (last read 0x%02X)",
                  unsigned{foreign}, unsigned{last});
    violation(s, access, rule);
  }
  const auto cleared = static_cast<std::uint8_t>(last & ~value & set_only);
  if (cleared != 0) {
    std::snprintf(rule, sizeof rule, "clears set-only bits 0x%02X (last read 0x%02X)",
                  unsigned{cleared}, unsigned{last});
    violation(s, access, rule);
  }
  const auto set = static_cast<std::uint8_t>(value & ~last & clear_only);
  if (set != 0) {
    std::snprintf(rule, sizeof rule, "sets clear-only bits 0x%02X (last read 0x%02X)",
                  unsigned{set}, unsigned{last});
    violation(s, access, rule);
  }
}

}  // namespace vboard
