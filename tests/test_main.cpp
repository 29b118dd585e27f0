// The entry of every test program. Like both Tamberlux programs, a test
// program ignores SIGPIPE for the whole process before anything else runs: a
// zero-copy send to a connection the peer closed raises it, and the engine
// expects it to come back as an error code.

#include <gtest/gtest.h>

#include <signal.h>

int main(int argc, char** argv)
{
    struct sigaction action
    {
    };
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
