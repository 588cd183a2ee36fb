// The recording client's backlog: frames handed over and not yet sent, their encoding and the
// order in which they go out.
//
// A frame is numbered when it is handed over. Its images are encoded to JPEG by the backlog's own
// encoder threads, which never touch Python: they read the caller's arrays in place through the
// buffers the frame holds, and hand those buffers back to be released by a thread that holds the
// GIL (the capture thread at its next hand-over). An encoded frame holds only its record batch's memory. Senders (the client's
// pool workers) take frames in hand-over order, up to a bound at a time; an episode's end frame
// goes out alone, once every earlier frame is done, and no later frame goes out before it is done.
// The backlog counts its bytes (the raw images until encoded, then the batch) and refuses a frame
// that would pass the bound, and every frame after it until the backlog has drained to half. Waits on the backlog are for "every frame numbered below n is done";
// a frame is done when sent, when it failed, or when a bounded wait gave it up before it was sent.
#pragma once

#include "recording/frame_batch.hpp"

#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace kx::recording {

using Clock = std::chrono::steady_clock;

// Put the calling thread under batch scheduling (Linux): when another thread wakes it, it does not
// preempt that thread but waits for a free core or its turn. The encoders and the senders run so,
// since the thread that wakes them is the capture thread handing a frame over or giving up the GIL.
void batch_scheduling();

struct Frame {
    enum class State { Encoding, Ready, Sending, Done };

    std::uint64_t seq = 0;
    Clock::time_point handed_at{};  // when it was handed over: its retries end DO_PUT_TIMEOUT later
    bool episode_end = false;
    State state = State::Encoding;
    std::size_t bytes = 0;  // what the backlog counts for it

    // A frame read natively: its values, the buffers of its images (held until each is
    // encoded) and, once encoded, its record batch and the key of its schema.
    bool native = true;
    FrameRecord record;
    std::vector<Py_buffer> views;
    int images_left = 0;
    ArrowArray batch{};
    std::string schema_key;

    // Any other frame: its arguments as a tuple, converted the Python way when it is sent.
    PyObject *args = nullptr;
};

// Python references the backlog is done with, to be dropped by a thread that holds the GIL.
struct Released {
    std::vector<Py_buffer> views;
    std::vector<PyObject *> objects;
    bool empty() const { return views.empty() && objects.empty(); }
    // Release the views and drop the references (GIL held), leaving this empty.
    void drop();
};

// The end of a run of failed sends: the frames whose conversion or send failed while it lasted
// (frames given up or refused have lines of their own) and how long it lasted.
struct FailureRun {
    std::uint64_t failed = 0;
    double seconds = 0;
};

class Backlog {
public:
    enum class Admission { Accepted, Refused, RefusedFirst, Closed };

    // `senders`: the most frames in flight at once, whatever the bound says (the pool's size).
    explicit Backlog(int senders);
    ~Backlog();  // call with the GIL held: drops what the frames still hold
    Backlog(const Backlog &) = delete;
    Backlog &operator=(const Backlog &) = delete;

    // Hand a frame over (GIL held). On refusal the frame, and what it holds, stays the caller's.
    Admission admit(const std::shared_ptr<Frame> &frame, int in_flight_bound, std::size_t byte_bound);

    // Senders. A sender announced by `sender_requested` calls `sender_started` when it runs (or
    // `sender_cancelled` when it never will), then takes frames with `next_to_send` until that
    // gives none (idle for `idle`, or the backlog closed), reports each with `finish`, and ends
    // with `sender_stopped`.
    bool wants_sender() const;
    bool has_no_sender() const;
    void sender_requested();
    void sender_cancelled();
    void sender_started();
    void sender_stopped();
    std::shared_ptr<Frame> next_to_send(Clock::duration idle);
    void finish(const std::shared_ptr<Frame> &frame, bool sent);
    // `finish` then `next_to_send`, in one step.
    std::shared_ptr<Frame> finish_and_next(const std::shared_ptr<Frame> &frame, bool sent, Clock::duration idle);

    // Waits (no GIL needed; call with it released).
    std::uint64_t handed_over() const;              // frames numbered so far
    bool wait_done(std::uint64_t below, Clock::time_point until);
    std::size_t unfinished(std::uint64_t below) const;

    // Bounded drains: while one runs, no send is given a deadline later than the drain's.
    void add_drain(Clock::time_point deadline);
    void remove_drain(Clock::time_point deadline);
    std::optional<Clock::time_point> send_deadline() const;
    // Give up the frames numbered below `below` that no sender has taken; returns how many.
    std::size_t give_up(std::uint64_t below);

    // Refuse new frames, let the senders go, stop the encoder threads.
    void close();
    bool closed() const;

    // What the frames no longer need, to drop with the GIL held.
    Released take_released();

    // Runs of failed sends. A run opens at a failed attempt and ends at the next send that
    // succeeds (or at close). `failure_seen` notes a failed attempt of `kind` (a bit of the
    // caller's) that began at `began`, and tells whether it is the first of its kind in the run,
    // whose line is printed; `end_run` ends the open run, if any.
    bool failure_seen(unsigned kind, Clock::time_point began);
    std::optional<FailureRun> end_run();

    // Counters.
    std::uint64_t frames() const;   // handed over, refused ones included
    std::uint64_t failed() const;   // refused, failed to convert or send, given up
    std::size_t bytes() const;
    int in_flight() const;

private:
    bool can_dispatch_locked() const;
    std::shared_ptr<Frame> dispatchable_locked();
    std::shared_ptr<Frame> next_to_send_locked(std::unique_lock<std::mutex> &lock, Clock::duration idle);
    void finish_locked(Frame &frame, bool sent);
    void mark_done_locked(Frame &frame, bool failed);
    void encoder_loop();
    void start_encoders_locked();

    mutable std::mutex m_;
    // Each wakes only whom it concerns, one thread where one is enough: every wake-up costs the
    // thread that does it (often the capture thread, or a sender holding the GIL).
    std::condition_variable encode_cv_;  // images to encode, for the encoders
    std::condition_variable send_cv_;    // a frame may be ready to go, for the senders
    std::condition_variable done_cv_;    // frames done, for the waits
    int waiters_ = 0;

    const int senders_;
    int in_flight_bound_;
    std::deque<std::shared_ptr<Frame>> queue_;  // numbered, not yet taken by a sender
    std::deque<std::pair<std::shared_ptr<Frame>, std::size_t>> tasks_;  // images to encode
    std::vector<std::thread> encoders_;
    bool stop_encoders_ = false;

    std::uint64_t next_seq_ = 0;
    std::uint64_t done_below_ = 0;     // every frame numbered below is done
    std::set<std::uint64_t> done_ahead_;
    int in_flight_ = 0;
    bool end_in_flight_ = false;
    int requested_ = 0;
    int running_ = 0;
    bool closed_ = false;
    bool refusing_ = false;
    std::multiset<Clock::time_point> drains_;

    bool run_open_ = false;
    unsigned run_kinds_ = 0;           // the kinds of failure whose line the run printed
    Clock::time_point run_since_{};
    std::uint64_t run_failed_ = 0;

    std::uint64_t frames_ = 0;
    std::uint64_t failed_ = 0;
    std::size_t bytes_ = 0;
    Released released_;
};

}  // namespace kx::recording
