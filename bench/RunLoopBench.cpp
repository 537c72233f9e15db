// The main RunLoop against a plain mutex-protected queue, and the punctuality of its timers.
//
// 1. A million tasks posted to RunLoop::main() from another thread while the main thread runs the loop, against the
//    same million tasks pushed by another thread through a std::mutex + std::condition_variable queue that the main
//    thread drains. Both time from the first post to the last task run; the ratio is printed (goal <= 2).
// 2. One-shot timers of 1 to 20 ms scheduled one after another on an otherwise idle loop: how late each fires, median
//    and worst in milliseconds.
#include "platform/Clock.h"
#include "platform/RunLoop.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using tessary::platform::RunLoop;
using tessary::platform::uptime;

constexpr int taskCount = 1'000'000;

double runLoopSeconds() {
    RunLoop& loop = RunLoop::main();
    long counter = 0;
    const double start = uptime();
    std::thread producer([&] {
        for (int i = 0; i < taskCount; ++i)
            loop.dispatch([&counter] { ++counter; });
        loop.dispatch([&loop] { loop.stop(); });
    });
    loop.run();
    const double seconds = uptime() - start;
    producer.join();
    if (counter != taskCount)
        std::fprintf(stderr, "run loop ran %ld of %d tasks\n", counter, taskCount);
    return seconds;
}

double mutexQueueSeconds() {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> queue;
    long counter = 0;
    bool done = false;
    const double start = uptime();
    std::thread producer([&] {
        for (int i = 0; i < taskCount; ++i) {
            {
                std::lock_guard lock(mutex);
                queue.push_back([&counter] { ++counter; });
            }
            ready.notify_one();
        }
        {
            std::lock_guard lock(mutex);
            queue.push_back([&done] { done = true; });
        }
        ready.notify_one();
    });
    while (!done) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return !queue.empty(); });
            task = std::move(queue.front());
            queue.pop_front();
        }
        task();
    }
    const double seconds = uptime() - start;
    producer.join();
    if (counter != taskCount)
        std::fprintf(stderr, "mutex queue ran %ld of %d tasks\n", counter, taskCount);
    return seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void compareDispatch() {
    std::vector<double> loopTimes;
    std::vector<double> queueTimes;
    for (int round = 0; round < 5; ++round) { // alternated, so that both see the same machine
        loopTimes.push_back(runLoopSeconds());
        queueTimes.push_back(mutexQueueSeconds());
    }
    const double loop = median(loopTimes);
    const double queue = median(queueTimes);
    std::printf("1,000,000 tasks from another thread: RunLoop %.1f ms   mutex queue %.1f ms   ratio %.2f  (goal <= 2, "
                "median of 5)\n",
                loop * 1e3, queue * 1e3, loop / queue);
}

void timerLateness() {
    RunLoop& loop = RunLoop::main();
    constexpr int timerCount = 200;
    std::vector<double> lateness;
    std::function<void(int)> scheduleNext = [&](int index) {
        if (index == timerCount) {
            loop.stop();
            return;
        }
        const double interval = 0.001 * (1 + index % 20);
        const double due = uptime() + interval;
        loop.after(interval, [&, due, index] {
            lateness.push_back(uptime() - due);
            scheduleNext(index + 1);
        });
    };
    loop.dispatch([&] { scheduleNext(0); });
    loop.run();
    std::printf("%d one-shot timers of 1-20 ms on an idle loop: lateness median %.3f ms   worst %.3f ms   earliest "
                "%.3f ms\n",
                timerCount, median(lateness) * 1e3, *std::max_element(lateness.begin(), lateness.end()) * 1e3,
                *std::min_element(lateness.begin(), lateness.end()) * 1e3);
}

} // namespace

int main() {
    compareDispatch();
    timerLateness();
    return 0;
}
