/*
 * These tests drive a run loop, its timers and the dispatch queues with real threads and short
 * real delays, so the checks rest on order and lower bounds rather than exact times. Most follow
 * one pattern: schedule timers or post work, enter the loop on the test's own thread, let a
 * callback stop it, then examine plain local variables. Those locals need no lock where only
 * callbacks on the loop's thread touch them. Work arrives from other threads through dispatch, and
 * an event source backed by descriptors can replace the loop's own waiting. The queue tests add
 * draining, exceptions and failure reports, which do cross threads and are guarded.
 */
#include "platform/BackgroundFailure.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <ctime>
#include <functional>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tessary::platform {
namespace {

// Counts only the calling thread's processor time, so sleeping adds nothing and work on other
// threads does not disturb the measurement.
double threadCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST(RunLoop, RunsWorkPostedFromOtherThreadsInOrder) {
    RunLoop loop;
    std::vector<int> seen;
    std::thread poster([&] {
        for (int i = 0; i < 1000; ++i)
            loop.dispatch([&seen, i] { seen.push_back(i); });
        // Posted last by the same thread, so if order is kept the loop stops only after all 1000
        // appends have run.
        loop.dispatch([&] { loop.stop(); });
    });
    loop.run();
    poster.join();
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
}

TEST(RunLoop, RepeatingTimerFiresUntilInvalidatedAndOneShotOnce) {
    RunLoop loop;
    int repeats = 0;
    int once = 0;
    auto oneShot = loop.after(0.001, [&] { ++once; });
    loop.scheduleTimer(0.002, true, [&](RunLoop::Timer& timer) {
        if (++repeats == 5) {
            // The fifth firing ends the timer from inside its own callback. The loop then runs
            // another 10 ms, five periods of 2 ms, so a timer that kept firing would push the
            // count past 5.
            timer.invalidate();
            loop.after(0.01, [&] { loop.stop(); });
        }
    });
    loop.run();
    EXPECT_EQ(repeats, 5);
    EXPECT_EQ(once, 1);
    EXPECT_FALSE(oneShot->isValid());
}

TEST(RunLoop, InvalidatedTimerNeverFires) {
    RunLoop loop;
    bool fired = false;
    auto timer = loop.after(0.01, [&] { fired = true; });
    timer->invalidate();
    loop.after(0.05, [&] { loop.stop(); });
    loop.run();
    EXPECT_FALSE(fired);
}

// A modal session: the nested run in the modal-panel mode keeps common-mode timers and posted work going while
// default-mode timers wait for it to end; stop() ends only the innermost run.
TEST(RunLoop, NestedModalRunHoldsBackDefaultModeTimers) {
    RunLoop loop;
    std::vector<std::string> events;
    int modalTicks = 0;
    // Declared out here because the thread starts inside a callback but must be joined after the
    // loop ends; destroying a joinable thread terminates the process.
    std::thread answerer;
    loop.after(0.001, [&] {
        // Due after 1 ms, while the nested run lasts for three ticks of 1 ms, so it would show up
        // before "modal ends" if the mode did not hold it back.
        loop.after(0.001, [&] { events.push_back("default timer"); });
        loop.scheduleTimer(
            0.001, true,
            [&](RunLoop::Timer& timer) {
                if (++modalTicks == 3) {
                    timer.invalidate();
                    answerer = std::thread([&] {
                        loop.dispatch([&] {
                            events.push_back("answer");
                            loop.stop();
                        });
                    });
                }
            },
            RunLoop::commonModes);
        EXPECT_EQ(loop.currentMode(), RunLoop::defaultMode);
        events.push_back("modal begins");
        loop.runInMode(RunLoop::modalPanelMode);
        events.push_back("modal ends");
        // The overdue default-mode timer gets 20 ms to fire before the outer run is stopped.
        loop.after(0.02, [&] { loop.stop(); });
    });
    loop.run();
    answerer.join();
    EXPECT_EQ(modalTicks, 3);
    EXPECT_EQ(events, (std::vector<std::string>{"modal begins", "answer", "modal ends", "default timer"}));
}

TEST(RunLoop, RunUntilReturnsAtTheDeadlineOrWhenStopped) {
    RunLoop loop;
    const double start = uptime();
    // The result tells the two endings apart: false when the deadline passed, true when stop()
    // ended the run.
    EXPECT_FALSE(loop.runUntil(start + 0.05));
    EXPECT_GE(uptime(), start + 0.05);

    loop.dispatch([&] { loop.stop(); });
    EXPECT_TRUE(loop.runUntil(uptime() + 60));

    // A deadline already past still services posted work once.
    bool ran = false;
    loop.dispatch([&] { ran = true; });
    EXPECT_FALSE(loop.runUntil(uptime() - 1));
    EXPECT_TRUE(ran);
}

TEST(RunLoop, StopWithoutARunDoesNotStopTheNextOne) {
    RunLoop loop;
    // If this stop were remembered, the run below would return before the timer had ticked twice.
    loop.stop();
    int ticks = 0;
    loop.scheduleTimer(0.001, true, [&](RunLoop::Timer& timer) {
        if (++ticks == 2) {
            timer.invalidate();
            loop.stop();
        }
    });
    loop.run();
    EXPECT_EQ(ticks, 2);
}

TEST(RunLoop, IdleLoopSleepsInsteadOfSpinning) {
    RunLoop loop;
    const double cpuBefore = threadCPUSeconds();
    loop.after(0.3, [&] { loop.stop(); });
    loop.run();
    // Waiting 0.3 s must cost next to no CPU time; a polling loop would burn most of it.
    EXPECT_LT(threadCPUSeconds() - cpuBefore, 0.1);
}

// Another event system as a window system's would be: events arrive on a descriptor of their own, and each one
// dispatched runs `onEvent` with the loop's mode at that moment.
class DescriptorEventSource final : public RunLoop::EventSource {
public:
    DescriptorEventSource() : events_(eventfd(0, EFD_CLOEXEC)), wakeUps_(eventfd(0, EFD_CLOEXEC)) {}
    ~DescriptorEventSource() override {
        close(events_);
        close(wakeUps_);
    }
    void post() {
        const std::uint64_t one = 1;
        EXPECT_EQ(write(events_, &one, sizeof one), ssize_t(sizeof one));
    }
    void waitAndDispatch(double timeout) override {
        pollfd fds[2] = {{events_, POLLIN, 0}, {wakeUps_, POLLIN, 0}};
        // A negative timeout waits without limit. Otherwise the seconds are cut to whole
        // milliseconds and one is added, so the wait does not end before a timer is due: 0.0105 s
        // becomes 10 + 1 = 11 ms.
        poll(fds, 2, timeout < 0 ? -1 : int(timeout * 1000) + 1);
        std::uint64_t count = 0;
        // Reading resets the counter, so several wake-ups merge into one; left unread, it would
        // make every later poll return at once.
        if ((fds[1].revents & POLLIN) != 0) {
            EXPECT_EQ(read(wakeUps_, &count, sizeof count), ssize_t(sizeof count));
        }
        // The read yields the number of posts since the last one and clears it: three posts give
        // one read of 3 and three onEvent calls. Clearing before dispatching means a nested run
        // started by onEvent does not see the same events again.
        if ((fds[0].revents & POLLIN) != 0 && read(events_, &count, sizeof count) == ssize_t(sizeof count))
            for (std::uint64_t i = 0; i < count; ++i)
                onEvent();
    }
    void wake() override {
        const std::uint64_t one = 1;
        EXPECT_EQ(write(wakeUps_, &one, sizeof one), ssize_t(sizeof one));
    }
    std::function<void()> onEvent;

private:
    // Both descriptors block, which is why each is read only after poll has reported it readable.
    int events_;
    int wakeUps_;
};

TEST(RunLoop, WaitsInAnEventSourceWhoseEventsRunInEveryModeWhileTimersKeepTheirs) {
    RunLoop loop;
    DescriptorEventSource source;
    loop.setEventSource(&source);
    std::vector<RunLoop::Mode> eventModes;
    bool defaultFired = false;
    // Starts as true so that the final check passes only if the modal run was entered and
    // returned.
    bool defaultFiredInModal = true;
    bool posted = false;
    std::thread poster;
    source.onEvent = [&] {
        eventModes.push_back(loop.currentMode());
        if (eventModes.size() == 1) {
            // The first event opens a modal run, as a click that brings up an alert does; a timer of that mode
            // brings the second event.
            loop.after(0, [&] { defaultFired = true; });
            loop.after(0.01, [&] { source.post(); }, RunLoop::modalPanelMode);
            loop.runInMode(RunLoop::modalPanelMode);
            defaultFiredInModal = defaultFired;
            loop.after(0, [&] { loop.stop(); });
        } else {
            // Work posted from another thread reaches the loop while it waits in the source.
            poster = std::thread([&] { loop.dispatch([&] {
                posted = true;
                loop.stop();
            }); });
        }
    };
    // The post is complete before the loop runs; the descriptor holds the count until the first
    // poll finds it.
    std::thread([&] { source.post(); }).join();
    const bool stopped = loop.runUntil(uptime() + 30);
    if (poster.joinable())
        poster.join();
    // The source is declared after the loop and therefore destroyed first, so it is detached while
    // both still exist.
    loop.setEventSource(nullptr);

    EXPECT_TRUE(stopped);
    EXPECT_EQ(eventModes, (std::vector<RunLoop::Mode>{RunLoop::defaultMode, RunLoop::modalPanelMode}));
    EXPECT_TRUE(posted);
    EXPECT_FALSE(defaultFiredInModal);
    EXPECT_TRUE(defaultFired);
}

TEST(DispatchQueue, SerialQueueRunsInOrderOnOneThreadAndDrainsOnDestruction) {
    std::vector<int> seen;
    std::thread::id worker;
    bool oneThread = true;
    {
        // The inner scope matters: the queue's destructor has to finish the pending work before
        // the unguarded locals are read below.
        DispatchQueue queue("com.veltrano.tessary.test");
        EXPECT_EQ(queue.label(), "com.veltrano.tessary.test");
        for (int i = 0; i < 100; ++i) {
            queue.async([&, i] {
                if (i == 0)
                    worker = std::this_thread::get_id();
                else if (worker != std::this_thread::get_id())
                    oneThread = false;
                seen.push_back(i);
            });
        }
    }
    EXPECT_TRUE(oneThread);
    ASSERT_EQ(seen.size(), 100u);
    EXPECT_EQ(seen.back(), 99);
}

TEST(DispatchQueue, BackgroundWorkDeliversOnTheMainQueue) {
    RunLoop& main = RunLoop::main();
    std::atomic<bool> onMainThread{false};
    const auto mainThread = std::this_thread::get_id();
    DispatchQueue::global(DispatchQueue::QualityOfService::userInitiated).async([&] {
        const int value = 42;
        // The value is copied because the outer block's local may be gone when the inner block
        // runs on the main loop.
        DispatchQueue::main().async([&, value] {
            onMainThread = std::this_thread::get_id() == mainThread && value == 42;
            main.stop();
        });
    });
    EXPECT_TRUE(main.runUntil(uptime() + 30));
    EXPECT_TRUE(onMainThread);
}

TEST(DispatchQueue, SyncWaitsAndPassesExceptionsBack) {
    DispatchQueue queue("sync");
    int value = 0;
    queue.sync([&] { value = 7; });
    EXPECT_EQ(value, 7);
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
}

// A timer handle may outlive its loop (the loop of a thread that has ended); asking it then is safe and answers
// that it no longer runs.
TEST(RunLoop, ATimerHandleOutlivesItsLoop) {
    auto loop = std::make_unique<RunLoop>();
    const auto repeating = loop->scheduleTimer(60, true, [](RunLoop::Timer&) {});
    const auto oneShot = loop->after(60, [] {});
    // Both timers are 60 s away, so they are still pending when the loop is destroyed.
    loop.reset();
    EXPECT_FALSE(repeating->isValid());
    EXPECT_FALSE(oneShot->isValid());
    repeating->invalidate();
    oneShot->invalidate();
}

// Collects what background work reports instead of throwing, for as long as it is installed.
class ReportedFailures {
public:
    ReportedFailures() {
        // The reporter captures this object and may be called from worker threads, hence the
        // mutex; the destructor puts the previous reporter back.
        previous_ = setBackgroundFailureReporter([this](std::string_view place, std::exception_ptr failure) {
            std::string what;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& exception) {
                what = exception.what();
            }
            std::lock_guard lock(mutex_);
            reports_.push_back(std::string(place) + ": " + what);
        });
    }
    ~ReportedFailures() { setBackgroundFailureReporter(std::move(previous_)); }

    std::vector<std::string> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    BackgroundFailureReporter previous_;
    std::mutex mutex_;
    std::vector<std::string> reports_;
};

TEST(DispatchQueue, WorkThatThrowsIsReportedAndTheQueueGoesOn) {
    ReportedFailures failures;
    std::atomic<int> ran = 0;
    {
        DispatchQueue queue("throwing");
        queue.async([] { throw std::runtime_error("serial work failed"); });
        queue.async([&] { ++ran; });
        DispatchQueue::global().async([] { throw std::runtime_error("pool work failed"); });
        DispatchQueue::global().async([&] { ++ran; });
        // Leaving the scope ends only the serial queue, so the shared pool's work has to be waited
        // for explicitly.
        ASSERT_TRUE(test::waitUntil([&] { return ran == 2 && failures.reports().size() == 2; }));
    }
    auto reports = failures.reports();
    // The two queues run independently and may report in either order.
    std::sort(reports.begin(), reports.end());
    EXPECT_EQ(reports, (std::vector<std::string>{"dispatch queue work: pool work failed",
                                                 "dispatch queue work: serial work failed"}));
}

} // namespace
} // namespace tessary::platform
