// How much the guests' flow buffers may hold (guest_memory.hpp): each
// guest's budget and the gateway's, by default or as -guest-memory and
// -gateway-memory set them.
//
// The defaults keep the worst case of a shared gateway well inside the
// machine. The gateway's budget is a quarter of the memory this process
// may use (the machine's, or less when a control group or a resource
// limit says so): what else a flood makes the gateway hold (flow records,
// the browser links' queues, the allocator's slack) stays below as much
// again, and the rest is left to the machine. A guest of a shared gateway
// gets 64 MiB, enough for a dozen flows at full speed with -tcp-options
// (one holds at most 2 MiB for its guest and 1 MiB for its host), or an
// equal share of the gateway's budget when that is less, but never less
// than 4 MiB (then the guests share the gateway's budget as
// guest_memory.hpp says). A gateway's only guest may use all of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nb {

// The gateway's default budget: the process's memory over this.
inline constexpr uint64_t processMemoryDivisor = 4;
inline constexpr uint64_t sharedGuestMemory = uint64_t(64) << 20;    // bytes
inline constexpr uint64_t minSharedGuestMemory = uint64_t(4) << 20;  // bytes
// The least either option takes (bytes): a flow with -tcp-options needs a
// 64 KiB chunk for each direction, and a few flows should fit.
inline constexpr uint64_t minMemoryBudget = uint64_t(1) << 20;
// With forwarded ports, the part of a guest's budget that the flows of
// forwarded ports have, apart from the rest: a quarter.
inline constexpr uint64_t forwardedMemoryDivisor = 4;

struct MemoryBudgets {
  // Each guest's own flows (bytes), and the flows of its forwarded ports
  // (0 without forwarded ports).
  uint64_t guest = UINT64_MAX;
  uint64_t forwarded = 0;
  // All guests together (bytes).
  uint64_t gateway = UINT64_MAX;
};

// The memory this process may use (bytes): the least of the machine's,
// its control group's limit and its address-space and data limits.
uint64_t processMemoryLimit();

// The budgets for `guests` guests, from the options (0: not given) and
// the defaults above. A guest's budget is never more than the gateway's.
MemoryBudgets memoryBudgets(size_t guests, uint64_t processMemory, uint64_t guestOption,
                            uint64_t gatewayOption, bool forwarding);

// "64 MiB", "1.5 GiB", "512 KiB", "100 B".
std::string bytesText(uint64_t bytes);
// The line printed after the banner.
std::string memoryBudgetsLine(const MemoryBudgets& budgets, uint64_t processMemory,
                              bool gatewayGiven);

}  // namespace nb
