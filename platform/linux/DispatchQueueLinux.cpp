#include "platform/BackgroundFailure.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tessary::platform {

class DispatchQueue::Executor {
public:
    virtual ~Executor() = default;
    virtual void post(std::function<void()> work) = 0;
};

namespace {

class MainExecutor final : public DispatchQueue::Executor {
public:
    void post(std::function<void()> work) override { RunLoop::main().dispatch(std::move(work)); }
};

// Worker threads that take work from one shared list; one thread makes a serial queue.
class ThreadExecutor final : public DispatchQueue::Executor {
public:
    explicit ThreadExecutor(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i)
            workers_.emplace_back([this] { work(); });
    }

    ~ThreadExecutor() override {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        ready_.notify_all();
        for (std::thread& worker : workers_)
            worker.join();
    }

    void post(std::function<void()> work) override {
        // Notified under the lock: once the work can run, it may end the queue's owner's wait and the queue may be
        // destroyed, so the poster must be done with the condition variable before a worker can take the work.
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        ready_.notify_one();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            ready_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            if (queue_.empty())
                return; // closing, and everything queued has run
            std::function<void()> next = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            runContained("dispatch queue work", next);
            // The work is destroyed outside the lock too: its captures may post more work.
            next = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool closing_ = false;
    std::vector<std::thread> workers_;
};

unsigned poolSize() {
    return std::max(2u, std::thread::hardware_concurrency());
}

} // namespace

DispatchQueue::DispatchQueue(std::string label)
    : DispatchQueue(std::move(label), std::make_unique<ThreadExecutor>(1)) {}

DispatchQueue::DispatchQueue(std::string label, std::unique_ptr<Executor> executor)
    : label_(std::move(label)), executor_(std::move(executor)) {}

DispatchQueue::~DispatchQueue() = default;

DispatchQueue& DispatchQueue::main() {
    // Never destroyed, like the main RunLoop it posts to.
    static DispatchQueue* queue = new DispatchQueue("main", std::make_unique<MainExecutor>());
    return *queue;
}

DispatchQueue& DispatchQueue::global(QualityOfService quality) {
    // Never destroyed: background work may still be running while the process exits.
    if (quality == QualityOfService::userInitiated) {
        static DispatchQueue* userInitiated =
            new DispatchQueue("global.user-initiated", std::make_unique<ThreadExecutor>(poolSize()));
        return *userInitiated;
    }
    static DispatchQueue* utility = new DispatchQueue("global.utility", std::make_unique<ThreadExecutor>(poolSize()));
    return *utility;
}

void DispatchQueue::async(std::function<void()> work) {
    executor_->post(std::move(work));
}

void DispatchQueue::sync(const std::function<void()>& work) {
    std::promise<void> done;
    executor_->post([&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    done.get_future().get();
}

} // namespace tessary::platform
