#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessary::platform {

// An event loop in the manner of the application main loop: work posted from any thread, timers that fire only in
// the modes they were scheduled for, and nested runs in one mode (a modal alert runs the loop again in the
// modal-panel mode, where default-mode timers wait). An idle loop sleeps until its next timer or posted work.
class RunLoop {
public:
    enum Mode : unsigned {
        defaultMode = 1u << 0,
        modalPanelMode = 1u << 1,
    };
    using Modes = unsigned;
    static constexpr Modes commonModes = defaultMode | modalPanelMode;

    // A scheduled timer. Holding the handle is optional: the loop keeps a timer until it is invalidated or, for a
    // one-shot timer, until it has fired.
    class Timer {
    public:
        // Stops the timer for good; safe from any thread, also from inside its own callback.
        void invalidate();
        bool isValid() const;
        double interval() const { return interval_; }
        bool repeats() const { return repeats_; }

    private:
        friend class RunLoop;
        Timer(RunLoop& loop, double interval, bool repeats, Modes modes, std::function<void(Timer&)> action)
            : mutex_(loop.sharedMutex_), loop_(&loop), interval_(interval), repeats_(repeats), modes_(modes),
              action_(std::move(action)) {}

        // A handle may outlive its loop (a loop of another thread that has ended). The loop's mutex lives as long as
        // the handle; the loop marks every timer invalid as it goes, so `loop_` is only used while `valid_` holds.
        std::shared_ptr<std::mutex> mutex_;
        RunLoop* loop_;
        double interval_;
        bool repeats_;
        Modes modes_;
        std::function<void(Timer&)> action_;
        bool valid_ = true;   // guarded by the loop's mutex
        double fireTime_ = 0; // guarded by the loop's mutex
        std::uint64_t sequence_ = 0;
    };

    // Another event system whose events this loop waits for and dispatches, in every mode, beside its own work and
    // timers: a window system's connection and its toolkit's own timers, which must keep a dialog painted and
    // answering while the loop runs nested in the modal-panel mode. Our own modes stay ours: the source decides
    // nothing about which of this loop's timers fire.
    class EventSource {
    public:
        virtual ~EventSource() = default;
        // Waits until the source has events, wake() is called, or `timeout` seconds have passed (a negative timeout
        // waits without limit), then dispatches what is ready. Called on the loop's thread without the loop's lock;
        // what it dispatches may run this loop again, nested.
        virtual void waitAndDispatch(double timeout) = 0;
        // Ends a wait in progress, or makes the next one return at once; from any thread.
        virtual void wake() = 0;
    };

    RunLoop();
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The loop of the application's main thread.
    static RunLoop& main();

    // Posts `work` from any thread. Posted work runs in order, in every mode, on the thread that runs the loop.
    void dispatch(std::function<void()> work);

    // Schedules a timer that first fires `interval` seconds from now (uptime clock) and, when `repeats`, every
    // `interval` seconds after that; a repeating timer that falls behind skips the fires it missed.
    std::shared_ptr<Timer> scheduleTimer(double interval, bool repeats, std::function<void(Timer&)> action,
                                         Modes modes = defaultMode);
    std::shared_ptr<Timer> after(double interval, std::function<void()> action, Modes modes = defaultMode);

    // Runs in the default mode until stop().
    void run();
    // Runs in `mode` until stop() or until the uptime clock reaches `deadline`. Returns true when stopped.
    bool runUntil(double deadline, Mode mode = defaultMode);
    // A nested run in `mode` until stop(): what a modal session does.
    void runInMode(Mode mode);
    // Ends the innermost run; safe from any thread. Without a run in progress it does nothing.
    void stop();

    // Waits in `source` instead of sleeping on its own from now on (null: back to sleeping on its own). From the
    // loop's thread; the source must outlive its use.
    void setEventSource(EventSource* source);

    bool isRunning() const;
    // The mode of the innermost run (default mode when not running).
    Mode currentMode() const;
    // Whether the calling thread is the one running this loop.
    bool isCurrent() const;

private:
    struct Frame {
        Mode mode;
        std::atomic<bool> stopped{false}; // set by stop() from any thread
    };
    using TimerKey = std::pair<double, std::uint64_t>;

    bool runFrame(Mode mode, const double* deadline);
    void wakeLocked();
    void addTimerLocked(const std::shared_ptr<Timer>& timer);
    void removeTimerLocked(Timer& timer);
    std::shared_ptr<Timer> takeDueTimerLocked(Mode mode, double now, double* nextFire);

    // Shared with the timers' handles, which may outlive the loop.
    std::shared_ptr<std::mutex> sharedMutex_ = std::make_shared<std::mutex>();
    std::mutex& mutex_ = *sharedMutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> posted_;
    // Work taken from `posted_` in one batch, run in order by whichever run is innermost; only the loop's thread
    // touches it, so most tasks cost no lock at all.
    std::deque<std::function<void()>> taken_;
    std::map<TimerKey, std::shared_ptr<Timer>> timers_;
    std::uint64_t nextSequence_ = 0;
    std::vector<Frame*> frames_;
    std::thread::id thread_;
    EventSource* eventSource_ = nullptr;
    // Whether a run waits in the event source now, so that only then does new work cost a wake-up of it.
    bool waitingInSource_ = false;
};

} // namespace tessary::platform
