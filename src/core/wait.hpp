// Blocking waits from threads that hold the GIL.
//
// The GIL is released while the thread sleeps and re-taken between short slices to run the
// interpreter's signal handlers, so a Ctrl-C reaches a waiting main thread as KeyboardInterrupt
// (thrown here as py::error_already_set). Other threads wait the same way; only the main thread
// ever sees a signal.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace kx {

// Wait in slices of at most 50 ms. `slice(until)` runs without the GIL, waits at most until
// `until` and says whether the wait is over; `between()` runs with the GIL after every slice.
// Returns true when a slice said so, false once `deadline` (if any) has passed. Call with the GIL
// held.
template <typename Clock, typename Slice, typename Between>
bool wait_sliced(std::optional<typename Clock::time_point> deadline, Slice slice, Between between) {
    using namespace std::chrono_literals;
    for (;;) {
        auto until = Clock::now() + 50ms;
        if (deadline && *deadline < until) until = *deadline;
        bool done;
        {
            pybind11::gil_scoped_release nogil;
            done = slice(until);
        }
        between();
        if (done) return true;
        if (deadline && Clock::now() >= *deadline) return false;
        if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    }
}

// Wait on `cv` (guarding its state with `m`) until `ready()` holds. `ready` runs with `m`
// held and without the GIL: it may only read C++ state. Call with the GIL held.
template <typename Pred>
void wait_released(std::mutex &m, std::condition_variable &cv, Pred ready) {
    using Clock = std::chrono::steady_clock;
    wait_sliced<Clock>(
        std::nullopt,
        [&](Clock::time_point until) {
            std::unique_lock<std::mutex> lock(m);
            return cv.wait_until(lock, until, ready);
        },
        [] {});
}

}  // namespace kx
