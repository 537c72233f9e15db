/*
 * Turns posted functions and timers into calls on the thread that runs the loop. dispatch() and
 * scheduleTimer() queue under the mutex and then wake the loop, whether it waits in an event
 * source or on the condition variable. runFrame(), which run(), runUntil() and runInMode() share,
 * repeats one cycle: posted work, one due timer of its mode, the deadline check, then a wait. It
 * releases the mutex around callbacks, so they may dispatch, schedule, stop or start a nested run.
 * Frames form a stack, and stop() ends the innermost.
 */
#include "platform/Clock.h"
#include "platform/RunLoop.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace tessary::platform {
namespace {

std::chrono::steady_clock::time_point timePointFor(double uptimeSeconds) {
    // The steady clock is CLOCK_MONOTONIC, the same clock as uptime(); convert through the remaining interval so
    // the two need not share an epoch.
    const double remaining = uptimeSeconds - uptime();
    const auto now = std::chrono::steady_clock::now();
    if (remaining <= 0)
        return now;
    // An interval this long could overflow the clock's integer duration in the cast below.
    if (remaining > 1e9)
        return std::chrono::steady_clock::time_point::max();
    return now +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(remaining));
}

} // namespace

void RunLoop::Timer::invalidate() {
    std::lock_guard lock(*mutex_);
    if (valid_)
        loop_->removeTimerLocked(*this);
    valid_ = false;
}

bool RunLoop::Timer::isValid() const {
    std::lock_guard lock(*mutex_);
    return valid_;
}

RunLoop::RunLoop() = default;

RunLoop::~RunLoop() {
    std::lock_guard lock(mutex_);
    for (auto& [key, timer] : timers_)
        timer->valid_ = false;
    timers_.clear();
}

RunLoop& RunLoop::main() {
    // Never destroyed: work may still be posted to it while the process exits.
    static RunLoop* loop = new RunLoop();
    return *loop;
}

void RunLoop::dispatch(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(work));
        wakeLocked();
    }
    wake_.notify_one();
}

// The caller holds the mutex. The flag is set before the loop unlocks to wait, so work queued
// between that unlock and the wait still calls wake().
void RunLoop::wakeLocked() {
    if (waitingInSource_)
        eventSource_->wake();
}

void RunLoop::setEventSource(EventSource* source) {
    std::lock_guard lock(mutex_);
    eventSource_ = source;
}

std::shared_ptr<RunLoop::Timer> RunLoop::scheduleTimer(double interval, bool repeats,
                                                       std::function<void(Timer&)> action, Modes modes) {
    // Written as a negation so that NaN, which fails every comparison, also becomes 0.
    if (!(interval >= 0) || !std::isfinite(interval))
        interval = 0;
    // A repeating timer needs some interval, or it would keep the loop busy forever.
    if (repeats && interval < 1e-4)
        interval = 1e-4;
    auto timer = std::shared_ptr<Timer>(new Timer(*this, interval, repeats, modes, std::move(action)));
    {
        std::lock_guard lock(mutex_);
        timer->fireTime_ = uptime() + interval;
        addTimerLocked(timer);
        wakeLocked();
    }
    wake_.notify_one();
    return timer;
}

std::shared_ptr<RunLoop::Timer> RunLoop::after(double interval, std::function<void()> action, Modes modes) {
    return scheduleTimer(
        interval, false, [action = std::move(action)](Timer&) { action(); }, modes);
}

void RunLoop::addTimerLocked(const std::shared_ptr<Timer>& timer) {
    // A fresh number keeps timers with equal fire times apart as map keys.
    timer->sequence_ = nextSequence_++;
    timers_.emplace(TimerKey{timer->fireTime_, timer->sequence_}, timer);
}

void RunLoop::removeTimerLocked(Timer& timer) {
    // The key is rebuilt from the timer, so its fire time and sequence must not change while it is
    // in the map.
    timers_.erase(TimerKey{timer.fireTime_, timer.sequence_});
}

std::shared_ptr<RunLoop::Timer> RunLoop::takeDueTimerLocked(Mode mode, double now, double* nextFire) {
    *nextFire = std::numeric_limits<double>::infinity();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        const std::shared_ptr<Timer>& timer = it->second;
        if ((timer->modes_ & mode) == 0)
            continue;
        if (timer->fireTime_ > now) {
            *nextFire = timer->fireTime_;
            return nullptr;
        }
        std::shared_ptr<Timer> due = timer;
        timers_.erase(it);
        if (due->repeats_) {
            // Missed firings collapse into one while the timer keeps its rhythm: due at 10 with
            // interval 1 and taken at 12.5, it missed 2 and is next due at 13.
            const double missed = std::floor((now - due->fireTime_) / due->interval_);
            due->fireTime_ += (missed + 1) * due->interval_;
            addTimerLocked(due);
        } else {
            // Cleared before the action runs, so an invalidate() from inside it finds nothing to
            // remove.
            due->valid_ = false;
        }
        return due;
    }
    return nullptr;
}

void RunLoop::run() {
    runFrame(defaultMode, nullptr);
}

bool RunLoop::runUntil(double deadline, Mode mode) {
    return runFrame(mode, &deadline);
}

void RunLoop::runInMode(Mode mode) {
    runFrame(mode, nullptr);
}

// Returns true when stop() ended this frame and false when the deadline came first.
bool RunLoop::runFrame(Mode mode, const double* deadline) {
    Frame frame{mode};
    std::unique_lock lock(mutex_);
    if (frames_.empty())
        thread_ = std::this_thread::get_id();
    frames_.push_back(&frame);
    struct Pop {
        RunLoop& loop;
        std::unique_lock<std::mutex>& lock;
        // A callback that throws leaves the mutex released, so it is taken again before the frame
        // stack changes.
        ~Pop() {
            if (!lock.owns_lock())
                lock.lock();
            loop.frames_.pop_back();
        }
    } pop{*this, lock};

    while (!frame.stopped) {
        // Posted work first. A nested run started by one task takes over the rest of the batch, so work posted
        // before a modal session still runs first inside it.
        if (taken_.empty() && !posted_.empty())
            taken_.swap(posted_);
        if (!taken_.empty()) {
            lock.unlock();
            while (!taken_.empty() && !frame.stopped) {
                // Moved out and removed before the call, since a nested run inside it drains the
                // same queue. If the frame stops midway, the rest stays there for the next frame
                // that runs.
                std::function<void()> work = std::move(taken_.front());
                taken_.pop_front();
                work();
            }
            lock.lock();
            continue;
        }
        const double now = uptime();
        double nextFire = 0;
        if (std::shared_ptr<Timer> due = takeDueTimerLocked(mode, now, &nextFire)) {
            lock.unlock();
            due->action_(*due);
            lock.lock();
            continue;
        }
        // Checked only after posted work and due timers, so a deadline already past still lets
        // those run once.
        if (deadline != nullptr && now >= *deadline)
            break;
        const double wakeAt = deadline != nullptr ? std::min(nextFire, *deadline) : nextFire;
        if (eventSource_ != nullptr) {
            EventSource* source = eventSource_;
            waitingInSource_ = true;
            lock.unlock();
            source->waitAndDispatch(std::isinf(wakeAt) ? -1.0 : std::max(0.0, wakeAt - now));
            lock.lock();
            waitingInSource_ = false;
            continue;
        }
        if (std::isinf(wakeAt))
            wake_.wait(lock);
        else
            wake_.wait_until(lock, timePointFor(wakeAt));
    }
    return frame.stopped;
}

void RunLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        if (frames_.empty())
            return;
        // An outer run carries on once the nested one has returned.
        frames_.back()->stopped = true;
        wakeLocked();
    }
    wake_.notify_all();
}

bool RunLoop::isRunning() const {
    std::lock_guard lock(mutex_);
    return !frames_.empty();
}

RunLoop::Mode RunLoop::currentMode() const {
    std::lock_guard lock(mutex_);
    return frames_.empty() ? defaultMode : frames_.back()->mode;
}

bool RunLoop::isCurrent() const {
    std::lock_guard lock(mutex_);
    // The thread id stays set after the last run ends, so the frame check is needed too.
    return !frames_.empty() && thread_ == std::this_thread::get_id();
}

} // namespace tessary::platform
