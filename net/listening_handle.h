#pragma once
// Opening a listening handle: create, set the address options, bind and
// listen, then register for notifications. A socket's own Listen and the
// extra listening sockets of a server run the same sequence; they differ in
// the labels and the path of their error reports and in how their state
// moves, which each hands in as hooks.

#include "net/wsocket.h"

#include <sys/socket.h>

#include <cstdint>
#include <functional>

// The steps whose failure is reported, each named by the caller's label.
enum class TListenStep {
    lsSocket,
    lsReuseAddr,
    lsExclusiveAddr,
    lsBind,
    lsListen,
    lsAsyncSelect,
    lsAddressListNotify,
    lsRoutingNotify,
};

struct TListenHooks
{
    // Reports a failed step with its error code; it may raise.
    std::function<void(TListenStep step, int errCode)> ReportError;
    // Moves the socket to wsBound, then (a stream socket) to wsListening.
    std::function<void(TSocketState newState)> ChangeState;
    // Runs after a failure has dropped the new handle; may be empty.
    std::function<void()> HandleDropped;
    std::function<bool()> SetAddressListChangeNotification;
    std::function<bool()> SetRoutingInterfaceChangeNotification;
};

struct TListenParams
{
    const sockaddr_storage& Address;
    int Type;
    int Protocol;
    int Backlog;
    // SO_REUSEADDR on a datagram socket: several sockets share the address.
    bool ReuseAddr;
    // Exclusive use of the address on a stream socket.
    bool ExclusiveAddr;
};

// Creates the handle into `handle`, sets the address options, binds (state
// wsBound) and, for a stream socket, listens (state wsListening). A failure
// up to the bind drops the new handle, also when the report raises; a failed
// listen leaves it open and bound. False after any failure.
[[nodiscard]] bool OpenListeningHandle(const TListenParams& params, TSocketHandle& handle,
                                       const TListenHooks& hooks);

// Registers the handle for `events` posted as `msg` to `wnd`, then asks for
// the address-list and routing-change notices that `options` name; the first
// failure is reported and ends the sequence.
void RegisterListeningHandle(TSocket handle, TWndHandle wnd, std::uint32_t msg,
                             std::uint32_t events, TWSocketOptions options,
                             const TListenHooks& hooks);
