#include "core/base/HostError.h"
#include "platform/DispatchQueue.h"
#include "tests/support/TestSupport.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

namespace tessary {
namespace {

// An exception_ptr handed back by DispatchQueue::sync may be rethrown on several threads at once; every one of them
// reads the same text through what().
TEST(HostError, WhatIsSafeOnAnExceptionSharedBetweenThreads) {
    platform::DispatchQueue queue("errors");
    std::exception_ptr shared;
    try {
        queue.sync([] { throw PosixError(ENOENT); });
    } catch (...) {
        shared = std::current_exception();
    }
    ASSERT_TRUE(shared);
    std::vector<std::string> texts(4);
    std::vector<std::thread> readers;
    for (auto& text : texts)
        readers.emplace_back([&shared, &text] {
            try {
                std::rethrow_exception(shared);
            } catch (const std::exception& error) {
                text = error.what();
            }
        });
    for (auto& reader : readers)
        reader.join();
    for (const auto& text : texts)
        EXPECT_EQ(text, std::strerror(ENOENT));

    // A copy has a text of its own that says the same.
    const PosixError original(EACCES);
    const PosixError copy = original;
    EXPECT_STREQ(copy.what(), original.what());
    EXPECT_NE(static_cast<const void*>(copy.what()), static_cast<const void*>(original.what()));
    // One assigned another says what the other says, not what it said before.
    PosixError assigned(ENOENT);
    EXPECT_STREQ(assigned.what(), std::strerror(ENOENT));
    assigned = original;
    EXPECT_STREQ(assigned.what(), std::strerror(EACCES));
}

} // namespace
} // namespace tessary
