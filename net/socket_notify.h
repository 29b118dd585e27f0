#pragma once
// The readiness notifications of socket handles, emulated over epoll.
//
// Notifications follow the asynchronous-select contract: after
// WSocket_WSAAsyncSelect(handle, wnd, msg, events) the layer posts
// (msg, wParam = handle, lParam = FD_* bits | error << 16) to wnd:
//   FD_READ    when bytes are readable; not again until the owner has called a
//              receive on the handle; after a receive that filled its buffer
//              (bytes may be left) it is posted again.
//   FD_WRITE   once right after a connected handle is registered, afterwards
//              only when a send would have blocked (or took only part of its
//              bytes) and the socket can take data again.
//   FD_ACCEPT  when a connection is pending; again after each accept that
//              leaves another one waiting.
//   FD_CONNECT when an outgoing connection completes or fails.
//   FD_CLOSE   once, when the peer has closed (error 0) or reset (10054).
// Deregistering (events 0) or closing the handle drops the notifications
// still queued for it: Linux hands out the same descriptor number again at
// once, and a stale notification must never reach the socket that owns the
// number next. Registering again reports the readiness that holds then.
//
// Underneath, the handle is watched edge-triggered by the loop's epoll
// instance with per-handle enable flags, so a notification costs no system
// call beyond the receive or send the owner makes anyway: epoll_ctl runs only
// when a handle is registered or deregistered. The registration records live

#include "net/message_loop.h"
#include "net/socket_calls.h"

#include <cstdint>

// Notification bits in the low word of a notification's lParam.
inline constexpr std::uint32_t FD_READ = 0x01;
inline constexpr std::uint32_t FD_WRITE = 0x02;
inline constexpr std::uint32_t FD_OOB = 0x04;
inline constexpr std::uint32_t FD_ACCEPT = 0x08;
inline constexpr std::uint32_t FD_CONNECT = 0x10;
inline constexpr std::uint32_t FD_CLOSE = 0x20;
inline constexpr std::uint32_t FD_ROUTING_INTERFACE_CHANGE = 0x100;
inline constexpr std::uint32_t FD_ADDRESS_LIST_CHANGE = 0x200;

// lParam of a notification: events in the low 16 bits, error in the high 16.
constexpr std::intptr_t WSAMakeSelectReply(std::uint32_t events, std::uint32_t error)
{
    return static_cast<std::intptr_t>((events & 0xFFFFu) | ((error & 0xFFFFu) << 16));
}
constexpr std::uint32_t WSAGetSelectEvent(std::intptr_t lParam)
{
    return static_cast<std::uint32_t>(lParam) & 0xFFFFu;
}
constexpr std::uint32_t WSAGetSelectError(std::intptr_t lParam)
{
    return (static_cast<std::uint32_t>(lParam) >> 16) & 0xFFFFu;
}

// Registers the handle for notifications (events != 0; the handle becomes
// non-blocking) or deregisters it (events == 0 or wnd == 0). Registering a
// registered handle replaces its registration.
int WSocket_WSAAsyncSelect(TSocket s, TWndHandle wnd, std::uint32_t msg, std::uint32_t events);
// Called by the owner when it takes a notification message from its queue,
// before acting on it: an FD_READ that has been taken no longer holds back
// the next one.
void WSocket_NoteAsyncSelectTaken(TSocket s, TWndHandle wnd, std::uint32_t msg,
                                  std::uintptr_t lParam);
// Whether the handle is registered in the calling thread.
[[nodiscard]] bool WSocket_IsAsyncSelectRegistered(TSocket s);

// What the system-call wrappers tell the notification records, so that the
// next notification is posted exactly when the contract asks for it.

// A receive (or peek) of len bytes returned result.
void WSocketNoteReceive(TSocket s, int result, int len, int flags);
// An accept on a listening handle ended; accepted tells whether it took a
// connection.
void WSocketNoteAccept(TSocket s, bool accepted);
// An accept handed out the connection handle s, created non-blocking: its
// registration, which normally follows at once, need not switch it.
void WSocketNoteAcceptedNonBlocking(TSocket s);
// A send would have blocked or took only part of its bytes: the next
// FD_WRITE is due once the socket can take data again.
void WSocketNoteSendBlocked(TSocket s);
// The owner asked how many bytes wait to be read.
void WSocketNoteReadable(TSocket s, unsigned long count);
// Drops the handle's registration and its queued notifications (before it
// is closed).
void WSocketDeregister(TSocket s);
