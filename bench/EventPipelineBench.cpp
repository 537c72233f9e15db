// Times the runtime event pipeline against plain JSON parsing of the same lines.
//
//   build/default/bench/EventPipelineBench
//
// The pipeline is what the host's reader loop does with the runtime's output: the bytes arrive in chunks of 64 KiB,
// the line framer splits them, and every line is decoded and checked as a host event. The baseline splits the same
// bytes with memchr and hands each line to nlohmann::json::parse, so the ratio shows what framing, decoding into
// records and the event rules add on top of parsing. Both run in alternating rounds timed in thread CPU time; each
// side's fastest round counts, which keeps other load on the machine out of the ratio as far as possible. As in the
// host, one framer serves the whole stream of a shape, so its storage is reused from line to line.

#include "core/events/HostEvent.h"
#include "core/events/LineFramer.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <time.h>
#include <vector>

namespace {

constexpr std::size_t chunkSize = 65536;
constexpr std::size_t lineLimit = 1048576;

// Deterministic stand-ins for the runtime's output.

std::string uuidText(unsigned seed) {
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-4%03X-8%03X-%012X", seed * 2654435761u, seed & 0xFFFF, seed % 0xFFF,
                  (seed * 7) % 0xFFF, seed * 40503u);
    return text;
}

// Status lines, control periods and decisions, about 55 bytes on average.
std::string smallEvents(std::size_t totalBytes) {
    std::string bytes;
    for (unsigned i = 0; bytes.size() < totalBytes; ++i) {
        switch (i % 5) {
        case 0:
            bytes += R"({"event":"status","message":"Local MCP: http://127.0.0.1:)" + std::to_string(40000 + i % 9999) +
                     R"(/mcp"})";
            break;
        case 1:
            bytes += R"({"event":"control_begin","pid":)" + std::to_string(1000 + i % 60000) + "}";
            break;
        case 2:
            bytes += R"({"event":"control_end","pid":)" + std::to_string(1000 + i % 60000) + "}";
            break;
        case 3:
            bytes += R"({"event":"decision_finished","requestId":"req-)" + std::to_string(i) + R"(","approved":true})";
            break;
        default:
            bytes +=
                R"({"event":"status","message":"Paused new actions for session )" + std::to_string(i % 997) + R"("})";
            break;
        }
        bytes += '\n';
    }
    return bytes;
}

std::string clientRecord(unsigned i) {
    return R"({"id":")" + uuidText(i) + R"(","name":"Agent )" + std::to_string(i) +
           R"( on workstation","appIds":["com.apple.Safari","com.example.editor)" + std::to_string(i % 13) +
           R"(","org.mozilla.firefox"],"allApps":false,"browser":true,"foreground":)" + (i % 2 ? "true" : "false") +
           R"(,"profiles":["work","personal"],"lastUsedAt":)" + std::to_string(1700000000000ull + i * 977ull) + "}";
}

// "clients" events of about 100 KiB, each answering a grant.
std::string clientsEvents(std::size_t totalBytes) {
    std::string bytes;
    unsigned next = 0;
    while (bytes.size() < totalBytes) {
        std::string line = R"({"event":"clients","clients":[)";
        for (bool first = true; line.size() < 100 * 1024; first = false) {
            if (!first)
                line += ',';
            line += clientRecord(next++);
        }
        line += R"(],"operation":{"command":"grant_all_apps","requestId":")" + uuidText(next) + R"(","clientId":")" +
                uuidText(next - 1) + R"(","ok":true}})";
        bytes += line;
        bytes += '\n';
    }
    return bytes;
}

// One status line of exactly the largest size the framer accepts, spread over 17 chunks.
std::string oneHugeLine() {
    const std::string head = R"({"event":"status","message":")";
    const std::string tail = R"("})";
    const std::string words = R"(runtime status \"quoted\" text with some words, numbers 1234567890 and \u00e9 )";
    const std::size_t length = lineLimit - head.size() - tail.size();
    std::string message;
    // Whole copies of the words, then plain padding, so that no escape sequence is cut.
    while (message.size() + words.size() <= length)
        message += words;
    message.append(length - message.size(), 'x');
    std::string line = head + message + tail;
    return line + '\n';
}

// Every round ends on a line boundary, so the framer carries nothing from one round into the next.
std::size_t runPipeline(tessary::LineFramer& framer, std::string_view input) {
    std::size_t events = 0;
    for (std::size_t offset = 0; offset < input.size(); offset += chunkSize) {
        for (std::string_view line : framer.frame(input.substr(offset, chunkSize))) {
            tessary::HostEvent event = tessary::HostEvent::parse(line);
            benchmark::DoNotOptimize(event);
            ++events;
        }
    }
    return events;
}

std::size_t runBaseline(std::string_view input) {
    std::size_t events = 0;
    const char* data = input.data();
    const char* end = data + input.size();
    while (data < end) {
        const char* feed = static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
        if (feed == nullptr)
            break;
        if (feed > data) {
            nlohmann::json value = nlohmann::json::parse(data, feed);
            benchmark::DoNotOptimize(value);
            ++events;
        }
        data = feed + 1;
    }
    return events;
}

// CPU time of this thread, kernel time included: time the scheduler gives to other programs is not counted.
double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double secondsOf(const std::function<std::size_t()>& run, std::size_t expectedEvents) {
    const double start = threadSeconds();
    const std::size_t events = run();
    const double seconds = threadSeconds() - start;
    if (events != expectedEvents) {
        std::fprintf(stderr, "event count mismatch: %zu, expected %zu\n", events, expectedEvents);
        std::exit(1);
    }
    return seconds;
}

struct Shape {
    const char* name;
    std::string input;
    int passes; // how often one round walks the input, so that every round lasts long enough to time
};

} // namespace

int main() {
    Shape shapes[] = {
        {"small events (~60 B)", smallEvents(2 * 1024 * 1024), 1},
        {"clients events (~100 KiB)", clientsEvents(2 * 1024 * 1024), 1},
        {"one line of 1 MiB", oneHugeLine(), 2},
    };
    // Short rounds, many of them: on a busy machine some rounds of each side run undisturbed.
    constexpr int rounds = 25;
    std::printf("%-28s %8s %8s %12s %12s %8s\n", "shape", "lines", "MiB", "pipeline ms", "baseline ms", "ratio");
    bool withinGoal = true;
    for (Shape& shape : shapes) {
        const std::size_t lines = runBaseline(shape.input);
        tessary::LineFramer framer(lineLimit);
        const auto pipeline = [&] {
            std::size_t events = 0;
            for (int pass = 0; pass < shape.passes; ++pass)
                events += runPipeline(framer, shape.input);
            return events;
        };
        const auto baseline = [&] {
            std::size_t events = 0;
            for (int pass = 0; pass < shape.passes; ++pass)
                events += runBaseline(shape.input);
            return events;
        };
        const std::size_t expected = lines * static_cast<std::size_t>(shape.passes);
        secondsOf(pipeline, expected); // warm caches and the allocator
        secondsOf(baseline, expected);
        double bestPipeline = 1e9;
        double bestBaseline = 1e9;
        for (int round = 0; round < rounds; ++round) {
            bestPipeline = std::min(bestPipeline, secondsOf(pipeline, expected));
            bestBaseline = std::min(bestBaseline, secondsOf(baseline, expected));
        }
        const double ratio = bestPipeline / bestBaseline;
        withinGoal = withinGoal && ratio <= 1.3;
        std::printf("%-28s %8zu %8.2f %12.2f %12.2f %8.2f\n", shape.name, lines,
                    static_cast<double>(shape.input.size()) / (1024.0 * 1024.0), bestPipeline * 1000 / shape.passes,
                    bestBaseline * 1000 / shape.passes, ratio);
    }
    std::printf("goal: every ratio (pipeline / baseline) at most 1.30: %s\n", withinGoal ? "met" : "NOT met");
    return 0;
}
