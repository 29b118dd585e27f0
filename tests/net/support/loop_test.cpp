#include "net/support/loop_test.h"

#include <poll.h>

#include <algorithm>

using namespace std::chrono_literals;

bool LoopFdReadable(std::chrono::milliseconds timeout)
{
    pollfd pfd{TMessageLoop::ForCurrentThread().Fd(), POLLIN, 0};
    return ::poll(&pfd, 1, static_cast<int>(timeout.count())) > 0 && (pfd.revents & POLLIN) != 0;
}

bool RunLoopUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    TMessageLoop& loop = TMessageLoop::ForCurrentThread();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (predicate())
            return true;
        loop.ProcessPending();
        if (predicate())
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            return false;
        LoopFdReadable(std::min<std::chrono::milliseconds>(left, 20ms));
    }
}

void LoopTest::Drain()
{
    while (Loop().ProcessPending()) {
    }
}
