// A test's hold of one step of a process: while the site registry's
// [Testing] <key> is "1" the caller waits, reading the registry again each
// second of the clock, up to a limit of more than a day; onFirstWait runs
// once when the wait starts, so that a test can see the step held. quit,
// when given, ends the wait once it answers true.
// Threads: any; no state. A registry that cannot be read holds nothing.
#pragma once

#include <functional>

void WaitWhileTestingHolds(const char* key, const std::function<void()>& onFirstWait,
                           const std::function<bool()>& quit = {});
