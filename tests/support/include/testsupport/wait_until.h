// WaitUntil: the real-time guard of every test wait and stepping loop. A
// test's outcome never rests on real time: the limit only ends a wait that
// would otherwise hang the binary, and the failure it adds names what the
// test was waiting for. Runs on the caller's thread; done (and whatever
// stepping it does) is called there, never concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

// Long enough for a loaded two-core machine under a sanitizer.
inline constexpr std::chrono::milliseconds kWaitGuard{90000};

// Calls done until it returns true (then true), napping nap between calls
// (zero: yields). Once limit of real time has passed, adds the test failure
// "gave up after <s> s waiting for <what>" and returns false.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               const std::string& what,
               std::chrono::milliseconds nap = std::chrono::milliseconds(1));

}  // namespace testsupport
