// How long an agent's foreground action waits on the host: from the moment the runtime writes "control_begin" to the
// moment its read of the host's "control_ready" returns, timed inside the stand-in runtime of the development
// package (its agent request "control_series", docs/standins.md) against a running TessaryHost. The baseline is the
// bare minimum of the same exchange: a line written into a pipe, read by a second process that writes a line back
// on another pipe, read again; both ends wait in poll and read as the runtime does.
//
// A second baseline shows what the host's threading alone costs: the second process answers as the host is built,
// reading on a serial dispatch queue and writing the answer from a task posted to its main run loop, with nothing
// decoded or handled in between. The host's ratio to it is what the host's own work adds.
//
//   ControlLatencyBench [rounds] [periods per round] [pause in whole milliseconds]
//
// Rounds alternate between the two sides so that both see the same machine load. Each period ends with
// "control_end", then a pause (1 ms by default), as an agent's action takes some time between two periods; the
// baseline pauses as long between its exchanges. The pause is whole milliseconds because the runtime waits in poll,
// which rounds a shorter one up to a millisecond. Without a pause (0) everything stays in the caches; with one, each
// period starts as an agent's action does, after other programs ran.

#include "bench/HostBenchSupport.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"

#include <cstring>
#include <nlohmann/json.hpp>
#include <poll.h>

namespace {

using namespace tessary::bench;
using json = nlohmann::json;

// Reads from `descriptor` (waiting in poll first, as the runtime does) until a line feed arrived.
void readLine(int descriptor) {
    char chunk[4096];
    while (true) {
        pollfd wait{descriptor, POLLIN, 0};
        if (::poll(&wait, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        const ssize_t count = ::read(descriptor, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            std::_Exit(0);
        if (std::memchr(chunk, '\n', static_cast<std::size_t>(count)) != nullptr)
            return;
    }
}

void writeLine(int descriptor, const std::string& line) {
    if (::write(descriptor, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        fail("pipe write");
}

const std::string& answer() {
    static const std::string line = R"({"command":"control_ready","pid":2147483647})"
                                    "\n";
    return line;
}

// The second process of a baseline: answers every line with a line, until end of input; directly, or through a
// reader queue and the main run loop as the host does.
class PingPong {
public:
    explicit PingPong(bool throughRunLoop) {
        int there[2];
        int back[2];
        if (::pipe2(there, O_CLOEXEC) != 0 || ::pipe2(back, O_CLOEXEC) != 0)
            fail("pipe2");
        pid_ = ::fork();
        if (pid_ < 0)
            fail("fork");
        if (pid_ == 0) {
            ::close(there[1]);
            ::close(back[0]);
            const int input = there[0];
            const int output = back[1];
            if (!throughRunLoop) {
                while (true) {
                    readLine(input);
                    writeLine(output, answer());
                }
            }
            tessary::platform::DispatchQueue reader("bench.reader");
            reader.async([input, output] {
                while (true) {
                    readLine(input);
                    tessary::platform::RunLoop::main().dispatch([output] { writeLine(output, answer()); });
                }
            });
            tessary::platform::RunLoop::main().run();
            std::_Exit(0);
        }
        ::close(there[0]);
        ::close(back[1]);
        out_ = there[1];
        in_ = back[0];
    }
    ~PingPong() {
        ::close(out_);
        ::close(in_);
        reap(pid_, 5);
    }

    // Nanoseconds from the write of one line to the return of the read that brought the answer.
    std::int64_t exchange() {
        const std::string line = R"({"event":"control_begin","pid":2147483647})"
                                 "\n";
        const auto begun = Clock::now();
        writeLine(out_, line);
        readLine(in_);
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begun).count();
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
};

void sleepFor(int milliseconds) {
    if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void report(const char* name, const std::vector<double>& micro, double baseMedian, double base99) {
    const double median = percentile(micro, 0.5);
    const double p99 = percentile(micro, 0.99);
    std::printf("  %-44s median %8.1f us  p99 %8.1f us  max %8.1f us  ratio %5.2f (p99 %5.2f)\n", name, median, p99,
                percentile(micro, 1.0), median / baseMedian, p99 / base99);
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int periods = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 100000) : 250;
    const int pauseMilliseconds = argc > 3 ? std::clamp(std::atoi(argv[3]), 0, 1000) : 1;

    // The baseline's second process is forked before the host exists, so that it carries nothing of it.
    PingPong pingPong(false);
    PingPong relay(true);
    BenchUser user;
    BenchHost host(user);
    host.waitUntilReady();
    LineConnection agent(user.runtimeSocket());

    std::vector<double> hostMicro;
    std::vector<double> pipeMicro;
    std::vector<double> relayMicro;
    for (int round = 0; round < rounds; ++round) {
        agent.send(json{{"op", "control_series"},
                        {"count", periods},
                        {"pid", ::getpid()},
                        {"pauseSeconds", pauseMilliseconds / 1000.0}});
        if (const json pending = agent.receive(); pending.value("pending", false) != true)
            fail("the runtime refused the control series: " + pending.dump() + "\n" + host.describe());
        const json result = agent.receive();
        if (result.value("ok", false) != true || !result.contains("nanoseconds"))
            fail("the control series failed: " + result.dump() + "\n" + host.describe());
        for (const auto& sample : result["nanoseconds"])
            hostMicro.push_back(sample.get<double>() / 1000);

        for (int period = 0; period < periods; ++period) {
            pipeMicro.push_back(static_cast<double>(pingPong.exchange()) / 1000);
            sleepFor(pauseMilliseconds);
        }
        for (int period = 0; period < periods; ++period) {
            relayMicro.push_back(static_cast<double>(relay.exchange()) / 1000);
            sleepFor(pauseMilliseconds);
        }
    }

    const double baseMedian = percentile(pipeMicro, 0.5);
    const double base99 = percentile(pipeMicro, 0.99);
    std::printf("%d alternating rounds of %d periods each, %d ms apart\n", rounds, periods, pauseMilliseconds);
    report("control_begin -> control_ready (TessaryHost)", hostMicro, baseMedian, base99);
    report("pipe ping-pong between two processes", pipeMicro, baseMedian, base99);
    report("the same through a reader queue + run loop", relayMicro, baseMedian, base99);
    const double hostMedian = percentile(hostMicro, 0.5) / baseMedian;
    const double host99 = percentile(hostMicro, 0.99) / percentile(relayMicro, 0.99);
    std::printf("  goal: the host's median ratio to the pipe ping-pong <= 2.0 (%.2f, %s); its p99 <= 2 x the reader "
                "queue + run loop's p99 (%.2f x, %s)\n",
                hostMedian, hostMedian <= 2.0 ? "met" : "not met", host99, host99 <= 2.0 ? "met" : "not met");
    return 0;
}
