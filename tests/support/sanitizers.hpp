// Whether the tests run under AddressSanitizer. Its runtime keeps freed
// memory in quarantine and needs free descriptors of its own, so tests of
// resident memory or of descriptor exhaustion say nothing under it.
#pragma once

namespace nb::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool addressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool addressSanitizer = true;
#else
inline constexpr bool addressSanitizer = false;
#endif
#else
inline constexpr bool addressSanitizer = false;
#endif

}  // namespace nb::test
