/*
 * Drives the calling thread's message loop for tests. RunLoop alternates between checking the
 * predicate, dispatching pending work, and polling the loop's descriptor plus any extra sockets,
 * until a deadline passes. RunLoopUntil and DrainLoopUntil differ only in whether each round runs
 * one ProcessPending pass or repeats it while work remains.
 */
#include "net/support/loop_test.h"

#include <poll.h>

#include <algorithm>
#include <vector>

using namespace std::chrono_literals;

bool LoopFdReadable(std::chrono::milliseconds timeout)
{
    pollfd pfd{TMessageLoop::ForCurrentThread().Fd(), POLLIN, 0};
    // True only when poll reports a ready descriptor whose events include POLLIN; a timeout or an
    // error gives false.
    return ::poll(&pfd, 1, static_cast<int>(timeout.count())) > 0 && (pfd.revents & POLLIN) != 0;
}

namespace {

bool RunLoop(const std::function<bool()>& predicate, std::chrono::milliseconds timeout, bool drain,
             const std::vector<int>& readFds, const std::vector<int>& writeFds)
{
    TMessageLoop& loop = TMessageLoop::ForCurrentThread();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (predicate())
            return true;
        // With drain false the && stops after one ProcessPending call; with drain true it repeats
        // while ProcessPending reports work.
        while (loop.ProcessPending() && drain) {
        }
        if (predicate())
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The deadline is checked only after both predicate checks, so a zero timeout still gets
        // one dispatch pass.
        if (left <= 0ms)
            return false;
        // The poll result is not inspected: the call only sleeps until some descriptor is ready,
        // or for at most 20 ms or the time left.
        std::vector<pollfd> fds;
        fds.push_back({loop.Fd(), POLLIN, 0});
        for (const int fd : readFds)
            fds.push_back({fd, POLLIN, 0});
        for (const int fd : writeFds)
            fds.push_back({fd, POLLOUT, 0});
        ::poll(fds.data(), fds.size(),
               static_cast<int>(std::min<std::chrono::milliseconds>(left, 20ms).count()));
    }
}

} // namespace

bool RunLoopUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    return RunLoop(predicate, timeout, false, {}, {});
}

bool DrainLoopUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
                    const std::vector<int>& readFds, const std::vector<int>& writeFds)
{
    return RunLoop(predicate, timeout, true, readFds, writeFds);
}

void LoopTest::Drain()
{
    // Repeats until ProcessPending returns false, so work that handlers post during dispatch also
    // runs.
    while (Loop().ProcessPending()) {
    }
}
