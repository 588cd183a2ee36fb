// The clock of the per-frame code.
#pragma once

#include <chrono>

namespace kx {

// Seconds on the monotonic clock (CLOCK_MONOTONIC: the clock of Python's time.monotonic and
// time.perf_counter on Linux), so that a time taken here compares with one taken in Python.
inline double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace kx
