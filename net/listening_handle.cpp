#include "net/listening_handle.h"

#include <netinet/in.h>

bool OpenListeningHandle(const TListenParams& params, TSocketHandle& handle,
                         const TListenHooks& hooks)
{
    const int family = params.Address.ss_family;
    const TSocket s = WSocket_Socket(family, params.Type, params.Protocol);
    if (s == INVALID_SOCKET) {
        hooks.ReportError(TListenStep::lsSocket, WSocket_WSAGetLastError());
        return false;
    }
    handle.Reset(s);

    // A failure before the handle is bound leaves no handle behind, also
    // when the report raises (an OnError handler still sees it open).
    const auto reportAndDropHandle = [&](TListenStep step, int code) {
        const auto drop = [&] {
            handle.Reset();
            if (hooks.HandleDropped)
                hooks.HandleDropped();
        };
        try {
            hooks.ReportError(step, code);
        } catch (...) {
            drop();
            throw;
        }
        drop();
    };

    const int on = 1;
    if (params.Type == SOCK_DGRAM && params.ReuseAddr &&
        WSocket_SetSockOpt(handle.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        reportAndDropHandle(TListenStep::lsReuseAddr, WSocket_WSAGetLastError());
        return false;
    }
    // Exclusive use of the address is SO_REUSEADDR on a listening TCP
    // socket: Linux still refuses a second listener on the same address and
    // port, and a restarted server can bind while old connections sit in
    // TIME_WAIT. SO_REUSEPORT would let another process share the port.
    if (params.ExclusiveAddr && params.Type == SOCK_STREAM &&
        WSocket_SetSockOpt(handle.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        reportAndDropHandle(TListenStep::lsExclusiveAddr, WSocket_WSAGetLastError());
        return false;
    }
    const socklen_t addrLen = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (WSocket_Bind(handle.Get(), reinterpret_cast<const sockaddr*>(&params.Address), addrLen) != 0) {
        reportAndDropHandle(TListenStep::lsBind, WSocket_WSAGetLastError());
        return false;
    }
    hooks.ChangeState(TSocketState::wsBound);

    if (params.Type != SOCK_STREAM)
        return true;
    if (WSocket_Listen(handle.Get(), params.Backlog) != 0) {
        hooks.ReportError(TListenStep::lsListen, WSocket_WSAGetLastError());
        return false;
    }
    hooks.ChangeState(TSocketState::wsListening);
    return true;
}

void RegisterListeningHandle(TSocket handle, TWndHandle wnd, std::uint32_t msg,
                             std::uint32_t events, TWSocketOptions options,
                             const TListenHooks& hooks)
{
    if (WSocket_WSAAsyncSelect(handle, wnd, msg, events) != 0) {
        hooks.ReportError(TListenStep::lsAsyncSelect, WSocket_WSAGetLastError());
        return;
    }
    if (options.Contains(TWSocketOption::wsoNotifyAddressListChange) &&
        !hooks.SetAddressListChangeNotification()) {
        hooks.ReportError(TListenStep::lsAddressListNotify, WSocket_WSAGetLastError());
        return;
    }
    if (options.Contains(TWSocketOption::wsoNotifyRoutingInterfaceChange) &&
        !hooks.SetRoutingInterfaceChangeNotification())
        hooks.ReportError(TListenStep::lsRoutingNotify, WSocket_WSAGetLastError());
}
