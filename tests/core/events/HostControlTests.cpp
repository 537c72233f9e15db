/*
 * Checks the command lines sent to the host and the counting of control periods per process.
 * Encoding is compared with literal text and with the JSON library's own output, so key order,
 * escaping and the closing line feed are all fixed. The lease tests follow a process from its
 * first begin to its last end, where the return values mark the moments its control starts and
 * stops.
 */
#include "core/base/JSONDecoding.h"
#include "core/events/ControlLease.h"
#include "core/events/HostControl.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tessary {
namespace {

using std::nullopt;

TEST(HostControl, EncodesCompactSortedLines) {
    // The optional arguments after the command are client, session, pid, allApps, request and
    // features, in that order. An absent one leaves out its key, while an empty string, false or
    // an empty list is still written.
    const struct {
        std::string line;
        std::string expected;
    } cases[] = {
        {HostControl::encode("stop"), "{\"command\":\"stop\"}\n"},
        {HostControl::encode("pair_allow", "c1", nullopt, nullopt, true),
         "{\"allApps\":true,\"clientId\":\"c1\",\"command\":\"pair_allow\"}\n"},
        {HostControl::encode("pair_deny", "", ""),
         "{\"clientId\":\"\",\"command\":\"pair_deny\",\"sessionId\":\"\"}\n"},
        {HostControl::encode("host_features", nullopt, nullopt, nullopt, nullopt, nullopt, HostControl::features),
         "{\"command\":\"host_features\",\"features\":[\"grant_request\",\"grant_request_context\"]}\n"},
        {HostControl::encode("control_ready", nullopt, nullopt, 4242),
         "{\"command\":\"control_ready\",\"pid\":4242}\n"},
        {HostControl::encode("grant_allow", "c1", "s1", 7, false, "r1", std::vector<std::string>{}),
         "{\"allApps\":false,\"clientId\":\"c1\",\"command\":\"grant_allow\",\"features\":[],\"pid\":7,"
         "\"requestId\":\"r1\",\"sessionId\":\"s1\"}\n"},
    };
    for (const auto& item : cases)
        EXPECT_EQ(item.line, item.expected);
}

TEST(HostControl, ABareCommandWithItsProcessIsWrittenAsTheGeneralFormWritesIt) {
    // The general form, for comparison: the same document dumped by the JSON library.
    const auto general = [](const std::string& command, std::optional<std::int64_t> pid) {
        nlohmann::json line = nlohmann::json::object();
        line["command"] = command;
        if (pid)
            line["pid"] = *pid;
        return line.dump() + "\n";
    };
    // Zero, a negative number and both 64-bit extremes show that sign and digits come out as the
    // library writes them.
    const std::vector<std::int64_t> pids{0, 1, -1, 4242, 2147483647, std::numeric_limits<std::int64_t>::max(),
                                         std::numeric_limits<std::int64_t>::min()};
    // Quotes, backslashes and the tab need escapes, while 0x7f and the two-byte é mark the edges
    // of plain ASCII text.
    for (const std::string command : {"control_ready", "stop", "", "a b~", "quote\"d", "back\\slash", "tab\t",
                                      "\x7f", "caf\xC3\xA9"}) {
        EXPECT_EQ(HostControl::encode(command), general(command, nullopt)) << command;
        for (const std::int64_t pid : pids)
            EXPECT_EQ(HostControl::encode(command, nullopt, nullopt, pid), general(command, pid)) << command << pid;
    }
}

TEST(HostControl, EscapesStringsAndRoundTrips) {
    const std::string awkward = "a\"b\\c/d\ne\tf\x01 客户端";
    const std::string line = HostControl::encode("revoke", awkward);
    // The line feed inside the string must be escaped as \n, because a raw one would split the
    // command into two lines for a reader that frames by line feed.
    ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line, "{\"clientId\":\"a\\\"b\\\\c/d\\ne\\tf\\u0001 客户端\",\"command\":\"revoke\"}\n");
    EXPECT_EQ(json::parse(line)["clientId"], awkward);
}

TEST(HostControl, RefusesStringsThatAreNotUTF8) {
    try {
        // The byte 0xff never occurs in UTF-8, so encoding has to throw instead of writing a
        // broken line.
        HostControl::encode("revoke", std::string("c\xff"));
        FAIL() << "encoded";
    } catch (const HostControl::EncodingError& error) {
        EXPECT_EQ(error.domain(), "NSCocoaErrorDomain");
        EXPECT_EQ(error.code(), 4866);
    }
}

TEST(ControlLease, CountsPeriodsPerProcess) {
    ControlLease lease;
    // Begin is true only for the first open period of a process, and end only for the one that
    // closes the last. Process 7 counts 1, 2, 1, 0 here, giving true, false, false, true; a
    // further end gives false.
    EXPECT_TRUE(lease.begin(7));
    EXPECT_TRUE(lease.begin(8));
    EXPECT_FALSE(lease.begin(7));
    EXPECT_FALSE(lease.end(7));
    EXPECT_TRUE(lease.end(7));
    EXPECT_FALSE(lease.end(7));
    // A process whose count reaches zero leaves the map, so only 8 remains.
    EXPECT_EQ(lease.counts(), (std::map<std::int64_t, std::int64_t>{{8, 1}}));

    ControlLease empty;
    EXPECT_FALSE(empty.end(9));
    EXPECT_TRUE(empty.counts().empty());
}

TEST(ControlLease, EndAllReportsEveryProcessOnce) {
    ControlLease lease;
    lease.begin(5);
    lease.begin(5);
    lease.begin(6);
    std::vector<std::int64_t> ended = lease.endAll();
    // Sorting keeps the test independent of the order in which endAll lists the processes.
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (std::vector<std::int64_t>{5, 6}));
    EXPECT_TRUE(lease.counts().empty());
    // Process 5 had two periods open before endAll, so true here shows that its count restarted
    // from nothing.
    EXPECT_TRUE(lease.begin(5));
    EXPECT_TRUE(ControlLease().endAll().empty());
}

} // namespace
} // namespace tessary
