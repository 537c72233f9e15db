#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tessary::platform {

// Queues of work in the manner of the platform's dispatch queues: the main queue (the main RunLoop), named serial
// queues (one thread each, work in order) and two global concurrent pools.
class DispatchQueue {
public:
    enum class QualityOfService { utility, userInitiated };

    // A serial queue with its own thread. Destroying it runs the work already queued, then joins the thread.
    explicit DispatchQueue(std::string label);
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    // Work posted here runs on the main RunLoop, in every mode.
    static DispatchQueue& main();
    static DispatchQueue& global(QualityOfService quality = QualityOfService::utility);

    // On a serial or global queue, an exception escaping `work` is contained and handed to reportBackgroundFailure;
    // the queue goes on with its next work. On the main queue it leaves the RunLoop's run, as any main-thread work.
    void async(std::function<void()> work);
    // Runs `work` on the queue and waits for it; what `work` throws is rethrown here. Never call it for a queue from
    // that queue's own thread.
    void sync(const std::function<void()>& work);

    const std::string& label() const { return label_; }

    class Executor;

private:
    DispatchQueue(std::string label, std::unique_ptr<Executor> executor);

    std::string label_;
    std::unique_ptr<Executor> executor_;
};

} // namespace tessary::platform
