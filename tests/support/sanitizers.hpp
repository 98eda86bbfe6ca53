#pragma once
// What tests do differently in a build with AddressSanitizer (the asan
// preset): VARROWICK_TEST_UNDER_ASAN is defined there, and waits are longer.
// Every allocation and memory access is checked, so the code runs several
// times slower: a wait that only bounds how long a correct run may take goes
// through `scaled`; a wait whose length is itself what the test checks does
// not.
//
//   const Json done = node.wait_event("message-updated", match, scaled(60s));

#include <chrono>

namespace varrowick::test {

#if defined(__SANITIZE_ADDRESS__)
#define VARROWICK_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARROWICK_TEST_UNDER_ASAN 1
#endif
#endif

#ifdef VARROWICK_TEST_UNDER_ASAN
inline constexpr int kSanitizerSlowdown = 4;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

template <class Rep, class Period>
[[nodiscard]] constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> wait) {
  return wait * kSanitizerSlowdown;
}

// The shortest protocol time-out a test may set when the time-out must not
// fire in a correct run (a heartbeat's dead bound between answered PINGs, a
// watchdog beside a busy task): a loaded machine can hold a thread for
// hundreds of milliseconds, never for this long.
inline constexpr std::chrono::milliseconds kMustNotFire = scaled(std::chrono::milliseconds(2'000));

}  // namespace varrowick::test
