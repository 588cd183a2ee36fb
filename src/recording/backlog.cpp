/*
 * Keeps a recording's frames from hand-over until they are sent, with one mutex m_ guarding every
 * field. admit numbers a frame and queues it, and for a frame with images it also queues one task
 * per image. Encoder threads run those tasks and lay out the Arrow batch with the lock released.
 * Senders take frames only from the queue's front, so frames leave in seq order, and they report
 * each one through finish, which advances done_below_ for wait_done and unfinished. Python
 * references the frames no longer need collect in released_, for a GIL holder to drop through
 * take_released.
 */
#include "recording/backlog.hpp"

#include <algorithm>

#ifdef __linux__
#include <sched.h>
#endif

namespace kx::recording {
namespace {

// Encoder threads: enough to encode a frame's images side by side, no more than the cores.
int encoder_count() {
    // hardware_concurrency may report 0 when the count is unknown; the clamp turns that into 1 and
    // caps larger counts at 4, so 8 cores give 4 and 2 give 2.
    unsigned hw = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(hw, 1u, 4u));
}

// A zero-initialized batch has no release callback, and the Arrow C interface nulls release once a
// batch has been released, so this frees a batch at most once.
void release_batch(ArrowArray &batch) {
    if (batch.release) batch.release(&batch);
}

}  // namespace

// At least one sender, so the in-flight cap min(bound, senders) is never 0.
Backlog::Backlog(int senders) : senders_(std::max(1, senders)), in_flight_bound_(senders_) {}

Backlog::~Backlog() {
    // close joins the encoders first, so no thread touches the queue below. A view whose obj is
    // null was already handed back by an encoder and is skipped.
    close();
    // No thread uses the frames any more: drop what they hold.
    for (auto &f : queue_) {
        release_batch(f->batch);
        for (Py_buffer &v : f->views)
            if (v.obj) released_.views.push_back(v);
        if (f->args) released_.objects.push_back(f->args);
    }
    released_.drop();
}

// Each view is released and each reference dropped once; the vectors are then cleared, so a second
// call does nothing.
void Released::drop() {
    for (Py_buffer &v : views) PyBuffer_Release(&v);
    for (PyObject *o : objects) Py_DECREF(o);
    views.clear();
    objects.clear();
}

Backlog::Admission Backlog::admit(const std::shared_ptr<Frame> &f, int in_flight_bound,
                                  std::size_t byte_bound) {
    // Only native frames with images go to the encoders. A non-native frame is Ready as it is, and
    // its args are converted when it is sent.
    bool encode = f->native && !f->record.images.empty();
    if (f->native && !encode) {  // nothing to encode: lay the batch out now
        f->schema_key = schema_key(f->record);
        export_batch(std::move(f->record), &f->batch);
    }
    {
        std::lock_guard<std::mutex> lock(m_);
        if (closed_) return Admission::Closed;
        // The caller passes the bound with each frame, so a changed bound takes effect from this
        // admission on.
        in_flight_bound_ = std::max(1, in_flight_bound);
        ++frames_;
        // Once full, refuse until the backlog has drained to half the bound, so that a run of
        // refusals is one run, not refusals and admissions in turn at the edge.
        if (refusing_ && bytes_ > byte_bound / 2) {
            ++failed_;
            return Admission::Refused;
        }
        // This line is reached when not refusing, or once the backlog has drained to half, and the
        // frame is then checked against the full bound. For example, with a 100 MB bound and 90 MB
        // held, a 20 MB frame is RefusedFirst, and later frames are Refused until bytes_ falls to
        // 50 MB.
        refusing_ = false;
        if (bytes_ + f->bytes > byte_bound) {
            ++failed_;
            refusing_ = true;
            return Admission::RefusedFirst;
        }
        // Only accepted frames are numbered, so seqs have no gaps and done_below_ can step through
        // all of them.
        f->seq = next_seq_++;
        f->handed_at = Clock::now();
        bytes_ += f->bytes;
        queue_.push_back(f);
        if (encode) {
            f->state = Frame::State::Encoding;
            // One task per image lets a frame's images encode side by side. The encoder that
            // brings images_left to 0 lays out the batch.
            f->images_left = static_cast<int>(f->record.images.size());
            for (std::size_t i = 0; i < f->record.images.size(); ++i) tasks_.emplace_back(f, i);
            start_encoders_locked();
        } else {
            f->state = Frame::State::Ready;
        }
    }
    // One wake-up on the caller's thread; an encoder that finds more work wakes the next one.
    if (encode)
        encode_cv_.notify_one();
    else
        send_cv_.notify_one();
    return Admission::Accepted;
}

void Backlog::start_encoders_locked() {
    // Encoders start with the first frame that has images, and they start only once;
    // stop_encoders_ keeps them from starting again after close.
    if (!encoders_.empty() || stop_encoders_) return;
    int n = encoder_count();
    for (int i = 0; i < n; ++i) encoders_.emplace_back([this] { encoder_loop(); });
}

void batch_scheduling() {
#ifdef __linux__
    // pid 0 means the calling thread; on other platforms this function does nothing.
    sched_param param{};
    sched_setscheduler(0, SCHED_BATCH, &param);  // this thread only
#endif
}

void Backlog::encoder_loop() {
    batch_scheduling();
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        encode_cv_.wait(lock, [&] { return stop_encoders_ || !tasks_.empty(); });
        // After close the loop still works through the tasks left, so each view is handed back
        // before the thread ends.
        if (tasks_.empty()) return;  // stopping, and nothing left to hand back
        auto [f, i] = std::move(tasks_.front());
        tasks_.pop_front();
        // This chains the wake-up, so the capture thread need not notify each encoder.
        if (!tasks_.empty()) encode_cv_.notify_one();
        Image &image = f->record.images[i];
        // A frame given up meanwhile is Done, so its image is not encoded, but its view is still
        // handed back.
        if (f->state == Frame::State::Encoding) {
            lock.unlock();
            encode(image);  // reads the caller's pixels through the buffer the frame holds
            lock.lock();
        }
        // obj is nulled so that the destructor does not release this view a second time.
        released_.views.push_back(f->views[i]);
        f->views[i].obj = nullptr;
        if (--f->images_left > 0 || f->state != Frame::State::Encoding) continue;

        // The frame's last image: lay out its record batch.
        lock.unlock();
        std::string key = schema_key(f->record);
        ArrowArray batch{};
        std::size_t bytes = export_batch(std::move(f->record), &batch);
        lock.lock();
        // give_up may have marked the frame Done while the lock was free. Its bytes were already
        // taken off then, so the new batch is only released.
        if (f->state != Frame::State::Encoding) {  // given up meanwhile
            release_batch(batch);
            continue;
        }
        f->batch = batch;
        f->schema_key = std::move(key);
        // This swaps the raw size for the batch size. With 3,000,000 raw bytes and a 200,000-byte
        // batch, bytes_ drops by 2,800,000.
        bytes_ = bytes_ - f->bytes + bytes;
        f->bytes = bytes;
        f->state = Frame::State::Ready;
        // The frame may now be a Ready front of the queue, so one sender is woken.
        send_cv_.notify_one();
    }
}

bool Backlog::wants_sender() const {
    std::lock_guard<std::mutex> lock(m_);
    // Requested senders count along with running ones, so a sender already on its way is not asked
    // for again. For example, with 4 senders, a bound of 2, one running and one requested, the
    // result is false.
    return !closed_ && running_ + requested_ < std::min(in_flight_bound_, senders_);
}

bool Backlog::has_no_sender() const {
    std::lock_guard<std::mutex> lock(m_);
    return running_ + requested_ == 0;
}

void Backlog::sender_requested() {
    std::lock_guard<std::mutex> lock(m_);
    ++requested_;
}

void Backlog::sender_cancelled() {
    std::lock_guard<std::mutex> lock(m_);
    --requested_;
}

void Backlog::sender_started() {
    std::lock_guard<std::mutex> lock(m_);
    // A requested sender becomes a running one, so running_ + requested_ stays the same.
    --requested_;
    ++running_;
}

void Backlog::sender_stopped() {
    std::lock_guard<std::mutex> lock(m_);
    --running_;
}

bool Backlog::can_dispatch_locked() const {
    if (queue_.empty()) return false;
    // A frame past the earliest drain deadline stays queued for give_up to take.
    if (!drains_.empty() && Clock::now() >= *drains_.begin()) return false;  // about to be given up
    const auto &f = queue_.front();
    // Only the front is looked at, so a front still encoding holds back Ready frames behind it,
    // and nothing leaves while an end frame is in flight.
    if (f->state != Frame::State::Ready || end_in_flight_) return false;
    if (in_flight_ >= std::min(in_flight_bound_, senders_)) return false;
    return !(f->episode_end && in_flight_ > 0);  // the end frame goes out last, alone
}

std::shared_ptr<Frame> Backlog::dispatchable_locked() {
    if (!can_dispatch_locked()) return nullptr;
    std::shared_ptr<Frame> taken = std::move(queue_.front());
    queue_.pop_front();
    taken->state = Frame::State::Sending;
    ++in_flight_;
    end_in_flight_ = taken->episode_end;
    // The taker wakes the next sender only when another frame could go out too.
    if (can_dispatch_locked()) send_cv_.notify_one();  // more to send: one more sender
    return taken;
}

std::shared_ptr<Frame> Backlog::next_to_send_locked(std::unique_lock<std::mutex> &lock, Clock::duration idle) {
    // The deadline is fixed once, so idle bounds the whole wait and not each wake-up; a spurious
    // wake-up simply loops.
    auto until = Clock::now() + idle;
    for (;;) {
        if (closed_) return nullptr;
        if (auto f = dispatchable_locked()) return f;
        // On timeout one last attempt is made, in case a frame became dispatchable just as the
        // wait ended.
        if (send_cv_.wait_until(lock, until) == std::cv_status::timeout)
            return closed_ ? nullptr : dispatchable_locked();
    }
}

std::shared_ptr<Frame> Backlog::next_to_send(Clock::duration idle) {
    std::unique_lock<std::mutex> lock(m_);
    return next_to_send_locked(lock, idle);
}

void Backlog::mark_done_locked(Frame &f, bool failed) {
    f.state = Frame::State::Done;
    if (failed) ++failed_;
    bytes_ -= f.bytes;
    // args is a Python reference, so it goes to released_ and is not dropped here without the GIL.
    if (f.args) {
        released_.objects.push_back(f.args);
        f.args = nullptr;
    }
    // For example, with done_below_ at 5, frame 7 finishing goes into done_ahead_. When 6 then
    // finishes, done_below_ moves to 7, and the loop erases 7 and moves it on to 8.
    if (f.seq == done_below_) {
        ++done_below_;
        while (done_ahead_.erase(done_below_)) ++done_below_;
    } else {
        done_ahead_.insert(f.seq);
    }
    // Counting waiters lets the common case, with nobody waiting, skip the notify.
    if (waiters_) done_cv_.notify_all();
}

void Backlog::finish_locked(Frame &f, bool sent) {
    release_batch(f.batch);  // when the batch never reached pyarrow
    --in_flight_;
    if (f.episode_end) end_in_flight_ = false;
    // A failed send counts toward run_failed_ only while a run is open.
    if (!sent && run_open_) ++run_failed_;
    mark_done_locked(f, !sent);
}

void Backlog::finish(const std::shared_ptr<Frame> &f, bool sent) {
    std::lock_guard<std::mutex> lock(m_);
    finish_locked(*f, sent);
    if (can_dispatch_locked()) send_cv_.notify_one();  // the sender of this frame does not go on
}

std::shared_ptr<Frame> Backlog::finish_and_next(const std::shared_ptr<Frame> &f, bool sent,
                                                Clock::duration idle) {
    std::unique_lock<std::mutex> lock(m_);
    finish_locked(*f, sent);
    return next_to_send_locked(lock, idle);
}

std::uint64_t Backlog::handed_over() const {
    std::lock_guard<std::mutex> lock(m_);
    // Seqs run from 0, so next_seq_ is the number to pass to wait_done to cover every frame handed
    // over so far.
    return next_seq_;
}

bool Backlog::wait_done(std::uint64_t below, Clock::time_point until) {
    std::unique_lock<std::mutex> lock(m_);
    ++waiters_;
    // Returns false if the deadline passes first. close also wakes it, but only the predicate
    // decides the result.
    bool done = done_cv_.wait_until(lock, until, [&] { return done_below_ >= below; });
    --waiters_;
    return done;
}

std::size_t Backlog::unfinished(std::uint64_t below) const {
    std::lock_guard<std::mutex> lock(m_);
    if (done_below_ >= below) return 0;
    // For example, with done_below_ 5, done_ahead_ {7, 9, 12} and below 10, two entries lie below
    // 10, so 10 - 5 - 2 = 3 are unfinished (5, 6 and 8).
    std::size_t ahead = std::distance(done_ahead_.begin(), done_ahead_.lower_bound(below));
    return static_cast<std::size_t>(below - done_below_) - ahead;
}

void Backlog::add_drain(Clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(m_);
    // drains_ is a multiset, so equal deadlines each hold an entry and removing one erases only
    // one.
    drains_.insert(deadline);
}

void Backlog::remove_drain(Clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(m_);
    auto it = drains_.find(deadline);
    if (it != drains_.end()) drains_.erase(it);
    // With a drain gone the earliest deadline may be later, so sending may resume.
    if (can_dispatch_locked()) send_cv_.notify_one();
}

std::optional<Clock::time_point> Backlog::send_deadline() const {
    std::lock_guard<std::mutex> lock(m_);
    if (drains_.empty()) return std::nullopt;
    return *drains_.begin();
}

std::size_t Backlog::give_up(std::uint64_t below) {
    std::lock_guard<std::mutex> lock(m_);
    std::size_t n = 0;
    // The queue holds the frames no sender took, in order: those below `below` are its front.
    while (!queue_.empty() && queue_.front()->seq < below) {
        std::shared_ptr<Frame> f = std::move(queue_.front());
        queue_.pop_front();
        // Frames still encoding are taken too; their encoders later find them Done and skip the
        // batch.
        release_batch(f->batch);
        mark_done_locked(*f, true);  // an encoder still busy with it hands its buffers back
        ++n;
    }
    if (can_dispatch_locked()) send_cv_.notify_one();
    return n;
}

void Backlog::close() {
    std::vector<std::thread> encoders;
    {
        std::lock_guard<std::mutex> lock(m_);
        closed_ = true;
        stop_encoders_ = true;
        // The threads are moved out under the lock and joined after it is released, because the
        // encoders need m_ to finish.
        encoders.swap(encoders_);
        send_cv_.notify_all();
        encode_cv_.notify_all();
        done_cv_.notify_all();
    }
    for (std::thread &t : encoders) t.join();
}

bool Backlog::closed() const {
    std::lock_guard<std::mutex> lock(m_);
    return closed_;
}

Released Backlog::take_released() {
    std::lock_guard<std::mutex> lock(m_);
    Released out;
    // The swap leaves released_ empty, so the caller can drop these after the lock is released.
    std::swap(out, released_);
    return out;
}

bool Backlog::failure_seen(unsigned kind, Clock::time_point began) {
    std::lock_guard<std::mutex> lock(m_);
    // The first failure opens the run, with its clock starting at that attempt's start and its
    // count at 0.
    if (!run_open_) {
        run_open_ = true;
        run_kinds_ = 0;
        run_since_ = began;
        run_failed_ = 0;
    }
    // kind is a bit, so the kinds 1, 2, 1 in one run return true, true, false.
    bool first = !(run_kinds_ & kind);
    run_kinds_ |= kind;
    return first;
}

std::optional<FailureRun> Backlog::end_run() {
    std::lock_guard<std::mutex> lock(m_);
    if (!run_open_) return std::nullopt;
    run_open_ = false;
    // seconds runs from the start of the first failed attempt to this call.
    return FailureRun{run_failed_,
                      std::chrono::duration<double>(Clock::now() - run_since_).count()};
}

std::uint64_t Backlog::frames() const {
    std::lock_guard<std::mutex> lock(m_);
    return frames_;
}

std::uint64_t Backlog::failed() const {
    std::lock_guard<std::mutex> lock(m_);
    return failed_;
}

// Counts raw image bytes while a frame is encoding, and its batch bytes once it is encoded.
std::size_t Backlog::bytes() const {
    std::lock_guard<std::mutex> lock(m_);
    return bytes_;
}

int Backlog::in_flight() const {
    std::lock_guard<std::mutex> lock(m_);
    return in_flight_;
}

}  // namespace kx::recording
