#pragma once
// TUniqueHandle owns one descriptor and closes it, through the close call
// it is made with, when it goes away. It is move-only: exactly one owner
// closes a descriptor, so a number that Linux hands out again at once can
// never be closed twice by accident. TUniqueFd is the plain form (epoll,
// eventfd, timerfd, signalfd, files, raw test sockets); the socket layer
// makes its own form whose close also drops the socket's registration.

#include <unistd.h>

#include <utility>

template <auto CloseFn>
class TUniqueHandle
{
public:
    TUniqueHandle() = default;
    explicit TUniqueHandle(int fd) : FFd(fd) {}
    TUniqueHandle(TUniqueHandle&& other) noexcept : FFd(other.Release()) {}
    TUniqueHandle& operator=(TUniqueHandle&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    TUniqueHandle(const TUniqueHandle&) = delete;
    TUniqueHandle& operator=(const TUniqueHandle&) = delete;
    ~TUniqueHandle() { Reset(); }

    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    explicit operator bool() const { return Valid(); }

    // Gives the descriptor up without closing it.
    [[nodiscard]] int Release() { return std::exchange(FFd, -1); }

    // Closes the current descriptor (if any) and takes `fd`. A close is not
    // retried on EINTR: Linux releases the number even then, and a retry
    // could close a descriptor that another thread has just been given.
    void Reset(int fd = -1)
    {
        const int old = std::exchange(FFd, fd);
        if (old >= 0)
            CloseFn(old);
    }

private:
    int FFd = -1;
};

using TUniqueFd = TUniqueHandle<&::close>;
