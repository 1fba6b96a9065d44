// Register descriptors that must not compile, one a case (FIELD_CASE), and one that
// must: each bad case is a field the board's registers cannot hold.
#include "register_map.hpp"

using namespace quarnel::io;

#if FIELD_CASE == 0
constexpr Field kCheck = index_field(0xEE7, 3, 3, 7);  // fits: the harness itself works
#elif FIELD_CASE == 1
constexpr Field kCheck = index_field(0xEE7, 6, 3, 7);  // bits 6-8 leave the byte
#elif FIELD_CASE == 2
constexpr Field kCheck = index_field(0xEE5, 0, 3, 8);  // 8 needs four bits
#elif FIELD_CASE == 3
constexpr Field kCheck = index_field(0xEE5, 0, 4, 0);  // nothing to choose
#elif FIELD_CASE == 4
constexpr Field kCheck = bit(0xED2, 8);
#elif FIELD_CASE == 5
constexpr gpio::Line kCheck = gpio::line(0);  // lines are 1-8
#elif FIELD_CASE == 6
constexpr gpio::Line kCheck = gpio::line(9);
#elif FIELD_CASE == 7
constexpr CmosField kCheck = cmos_field(0x80, 0, 2, 3);  // bit 7 of the index is not the byte's
#elif FIELD_CASE == 8
constexpr Field kCheck = index_field(0xEE7, 0, 0, 1);
#endif
