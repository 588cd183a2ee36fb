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

namespace kx {

// Wait on `cv` (guarding its state with `m`) until `ready()` holds. `ready` runs with `m`
// held and without the GIL: it may only read C++ state. Call with the GIL held.
template <typename Pred>
void wait_released(std::mutex &m, std::condition_variable &cv, Pred ready) {
    using namespace std::chrono_literals;
    for (;;) {
        {
            pybind11::gil_scoped_release nogil;
            std::unique_lock<std::mutex> lock(m);
            if (cv.wait_for(lock, 50ms, ready)) return;
        }
        if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    }
}

}  // namespace kx
