#pragma once
// TUniqueFd owns one file descriptor (socket, epoll, eventfd, timerfd, file)
// and closes it when it goes away. It is move-only: exactly one owner closes
// a descriptor, so a number that Linux hands out again at once can never be
// closed twice by accident.

#include <unistd.h>

#include <utility>

class TUniqueFd
{
public:
    TUniqueFd() = default;
    explicit TUniqueFd(int fd) : FFd(fd) {}
    TUniqueFd(TUniqueFd&& other) noexcept : FFd(other.Release()) {}
    TUniqueFd& operator=(TUniqueFd&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    TUniqueFd(const TUniqueFd&) = delete;
    TUniqueFd& operator=(const TUniqueFd&) = delete;
    ~TUniqueFd() { Reset(); }

    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    explicit operator bool() const { return Valid(); }

    // Gives the descriptor up without closing it.
    [[nodiscard]] int Release() { return std::exchange(FFd, -1); }

    // Closes the current descriptor (if any) and takes `fd`. close() is not
    // retried on EINTR: Linux releases the number even then, and a retry could
    // close a descriptor that another thread has just been given.
    void Reset(int fd = -1)
    {
        const int old = std::exchange(FFd, fd);
        if (old >= 0)
            ::close(old);
    }

private:
    int FFd = -1;
};
