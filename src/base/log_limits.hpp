// Limits of the log, in one place: how fast a kind of line may come, how
// much waits for a slow reader, how much of a client's text a line shows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace nb {

// -log: every event, or only the gateway's life, its limits and failures.
enum class LogLevel : uint8_t { Events, Quiet };

}  // namespace nb

namespace nb::logging {

using namespace std::chrono_literals;

// The window of the line limiter: a kind of line gets so many lines per
// window, and the first line of the next window says how many were held
// back.
inline constexpr auto lineWindow = 1s;
// Lines per window a guest's per-event kind (ARP, DHCP, DNS, each flow,
// each browser) may write, and the gateway's per-request kinds (each
// refused upgrade). Ten times what a busy guest makes: a page load's few
// dozen lookups and connections never meet it, while an ARP storm writes
// 200 lines a second instead of half a million.
inline constexpr uint32_t eventLinesPerWindow = 200;
// Lines per window of a kind that only says a bound was reached.
inline constexpr uint32_t limitLinesPerWindow = 1;

// Bytes of lines waiting for the writer thread; beyond them lines are left
// out, whole, and counted. About 3,000 lines: a few seconds of the most the
// limiter lets a handful of guests write.
inline constexpr size_t bufferBytes = 256 * 1024;
// How long the end of the process waits for a stalled reader to take what
// is still buffered.
inline constexpr auto exitWait = 2s;

// Bytes of a client's own text (an Origin header, a request path) that one
// line shows; the rest is cut and its length said, so that a 15 KiB header
// cannot become 30 KiB of log.
inline constexpr size_t clientTextBytes = 256;

}  // namespace nb::logging
