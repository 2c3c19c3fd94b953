#include "packet/drops.hpp"

#include <initializer_list>

namespace nb {
namespace {

// Each number from 0 to Count - 1 is one reason's: a gap would leave a
// counter that no reason moves, a number given twice would count two
// reasons as one.
constexpr bool numberedOnceEach() {
  std::array<bool, size_t(Drop::Count)> taken{};
  for (Drop d : {
#define NB_DROP(reason, number, name, kind) Drop::reason,
#include "packet/drop_reasons.inc"
#undef NB_DROP
       }) {
    if (size_t(d) >= taken.size() || taken[size_t(d)]) return false;
    taken[size_t(d)] = true;
  }
  return true;
}
static_assert(numberedOnceEach(), "a new reason takes the next number, Drop::Count's until then");

}  // namespace

std::string_view dropName(Drop d) {
  switch (d) {
#define NB_DROP(reason, number, name, kind) \
  case Drop::reason: return name;
#include "packet/drop_reasons.inc"
#undef NB_DROP
    case Drop::Count: break;
  }
  return "unknown";
}

}  // namespace nb
