#include "tests/support/TestSupport.h"

#include <csignal>

int main(int argc, char** argv) {
    // Tests write to pipes whose readers may be gone; that must fail with EPIPE, as it does in the host.
    std::signal(SIGPIPE, SIG_IGN);
    tessary::test::prepareRun();
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    tessary::test::finishRun();
    return status;
}
