// The socket core: construction and destruction, notification routing,
// state changes, the close family, pause/resume and error reporting. The
// data path is in wsocket_send.cpp, listening/accepting/options in
// wsocket_listen.cpp.

#include "net/wsocket.h"

#include "util/http_date.h"

#include <sys/socket.h>

#include <algorithm>
#include <string>

namespace {

constexpr const char* kTestException = "Test exception in WSocket";
constexpr const char* kSourceWndProc = "TCustomWSocket.WndProc, Msg=";
constexpr const char* kFuncCloseSocket = "Disconnect (closesocket)";

} // namespace

std::string_view SocketStateText(TSocketState state)
{
    switch (state) {
    case TSocketState::wsInvalidState:
        return "Invalid";
    case TSocketState::wsOpened:
        return "Opened";
    case TSocketState::wsBound:
        return "Bound";
    case TSocketState::wsConnecting:
        return "Connecting";
    case TSocketState::wsSocksConnected:
        return "SocksConnected";
    case TSocketState::wsConnected:
        return "Connected";
    case TSocketState::wsAccepting:
        return "Accepting";
    case TSocketState::wsListening:
        return "Listening";
    case TSocketState::wsClosed:
        return "Closed";
    case TSocketState::wsDnsLookup:
        return "DnsLookup";
    }
    return "Invalid";
}

std::string_view SocketFamilyText(TSocketFamily family)
{
    switch (family) {
    case TSocketFamily::sfAny:
        return "Any";
    case TSocketFamily::sfAnyIPv4:
        return "Prefer IPv4";
    case TSocketFamily::sfAnyIPv6:
        return "Prefer IPv6";
    case TSocketFamily::sfIPv4:
        return "Only IPv4";
    case TSocketFamily::sfIPv6:
        return "Only IPv6";
    }
    return "Only IPv4";
}

// --- TWSocketCounter -------------------------------------------------------------

void TWSocketCounter::SetConnected()
{
    FLastRecvTick = 0;
    FLastSendTick = 0;
    FConnectTick = GetTickCount32();
    FConnectDT = Now();
}

std::uint32_t TWSocketCounter::LastAliveTick() const
{
    return std::max({FConnectTick, FLastRecvTick, FLastSendTick});
}

// --- Construction -------------------------------------------------------------------

TCustomWSocket::TCustomWSocket(TComponent* owner)
    : TOrvoWndControl(owner), FCounterClass([] { return std::make_unique<TWSocketCounter>(); }),
      FBufHandler(std::make_unique<TOrvoBufferHandler>(TOrvoBuffer::kDefaultBufSize))
{
    // The virtual calls made while this constructor runs resolve to this class's overrides, so
    // AllocateSocketWindow claims the base number plus this class's six even when a further
    // derived class exists.
    AllocateSocketWindow();
    ResetSocketFields();
    // Paired with WSocketRemoveLiveSocket in the destructor, which runs after the handle is reset.
    WSocketAddLiveSocket();
}

TCustomWSocket::~TCustomWSocket()
{
    // Events are not fired from here: the layers above this one are already
    // gone, and a handler would see a half-destroyed object.
    FInDestructor = true;
    // Owned components are destroyed before the socket closes. With FInDestructor already set, the
    // close below fires neither OnChangeState nor OnSessionClosed.
    DestroyComponents();
    // Only a socket that is still open is closed; a failure is reported and swallowed because a
    // destructor must not throw.
    if (FState != TSocketState::wsInvalidState && FState != TSocketState::wsClosed) {
        try {
            Close();
        } catch (const std::exception& e) {
            // A destructor cannot raise; the handle is released below anyway.
            ReportUnhandled(e);
        }
    }
    // Runs whether or not Close succeeded, so no handle survives the object.
    FHSocket.Reset();
    WSocketRemoveLiveSocket();
    FCounter.reset();
    // The six numbers must go back while this class's ReturnMsgIds is still
    // the one that runs.
    ReleaseWindowSlot();
}

void TCustomWSocket::AllocateSocketWindow()
{
    AttachMsgWindow();
}

void TCustomWSocket::DeallocateSocketWindow()
{
    DetachMsgWindow();
}

int TCustomWSocket::MsgIdsNeeded()
{
    // The base needs one number (Release), so each socket holds seven. With the default 100
    // numbers per window, 14 sockets fit in one window and 2 numbers are left over.
    return TOrvoWndControl::MsgIdsNeeded() + 6;
}

void TCustomWSocket::ClaimMsgIds()
{
    // The base number is taken first, then the six in this fixed order. On a fresh window Release
    // gets 1025 and FMsg_WM_ASYNCSELECT through FMsg_WM_TRIGGER_DATA_AVAILABLE get 1026 to 1031.
    TOrvoWndControl::ClaimMsgIds();
    TOrvoWndHandler& handler = *WndHandler();
    FMsg_WM_ASYNCSELECT = handler.AllocateMsgHandler(*this);
    FMsg_WM_ASYNCGETHOSTBYNAME = handler.AllocateMsgHandler(*this);
    FMsg_WM_ASYNCGETHOSTBYADDR = handler.AllocateMsgHandler(*this);
    FMsg_WM_CLOSE_DELAYED = handler.AllocateMsgHandler(*this);
    FMsg_WM_TRIGGER_EXCEPTION = handler.AllocateMsgHandler(*this);
    FMsg_WM_TRIGGER_DATA_AVAILABLE = handler.AllocateMsgHandler(*this);
}

void TCustomWSocket::ReturnMsgIds()
{
    // No handler means the socket is detached and holds no numbers. UnregisterMessage zeroes each
    // field, so a repeated call only meets zeros, which do nothing. The base's number goes last,
    // and giving it back may destroy the window.
    if (TOrvoWndHandler* handler = WndHandler(); handler != nullptr) {
        handler->UnregisterMessage(FMsg_WM_ASYNCSELECT);
        handler->UnregisterMessage(FMsg_WM_ASYNCGETHOSTBYNAME);
        handler->UnregisterMessage(FMsg_WM_ASYNCGETHOSTBYADDR);
        handler->UnregisterMessage(FMsg_WM_CLOSE_DELAYED);
        handler->UnregisterMessage(FMsg_WM_TRIGGER_EXCEPTION);
        handler->UnregisterMessage(FMsg_WM_TRIGGER_DATA_AVAILABLE);
    }
    TOrvoWndControl::ReturnMsgIds();
}

void TCustomWSocket::ThreadAttach()
{
    // The base attaches to the new thread's window first. The socket is then registered with that
    // window, unless it is paused, because a paused socket stays registered with message 0.
    TOrvoWndControl::ThreadAttach();
    if (FHSocket.Valid() && !FPaused)
        WSocket_WSAAsyncSelect(FHSocket.Get(), Handle(), FMsg_WM_ASYNCSELECT, FSelectEvent);
}

void TCustomWSocket::ThreadDetach()
{
    // Deregistration happens only when called from the thread that owns the window; from any other
    // thread the registration is left in place.
    if (CurrentThreadId() == ThreadID() && FHSocket.Valid())
        WSocket_WSAAsyncSelect(FHSocket.Get(), 0, 0, 0);
    TOrvoWndControl::ThreadDetach();
}

void TCustomWSocket::ResetSocketFields()
{
    FSendShutDown = false;
    // Only sfIPv6 selects the IPv6 address format here; every other family, including the "any"
    // and "prefer" choices, starts with IPv4.
    const int family = FSocketFamily == TSocketFamily::sfIPv6 ? AF_INET6 : AF_INET;
    Fsin = sockaddr_storage{};
    Fsin.ss_family = static_cast<sa_family_t>(family);
    FAddrFormat = family;
    FCurrentAddrFamily = 0;
    FPortAssigned = false;
    FAddrAssigned = false;
    FAddrResolved = false;
    FPortResolved = false;
    FProtoResolved = false;
    FLocalPortResolved = false;
    // The defaults describe a TCP stream socket until a protocol is assigned.
    FProtoAssigned = true;
    FProto = IPPROTO_TCP;
    FProtoStr = "tcp";
    FType = SOCK_STREAM;
    FLocalPortStr = "0";
    FLocalAddr6 = "::";
    FLocalAddr = "0.0.0.0";
    FLingerOnOff = TSocketLingerOnOff::wsLingerOn;
    FLingerTimeout = 0;
    FHSocket.Reset();
    FSelectEvent = 0;
    // This also clears FCloseInvoked and FPaused, so the next session can fire OnSessionClosed
    // again.
    FState = TSocketState::wsClosed;
    bAllSent = true;
    FPaused = false;
    FCloseInvoked = false;
    FFlushTimeout = 60;
}

// --- Messages ------------------------------------------------------------------------

void TCustomWSocket::WndProc(TMessage& msg)
{
    try {
        // The six numbers are private to this window, so a plain comparison identifies which
        // socket message arrived.
        if (msg.Msg == FMsg_WM_ASYNCSELECT) {
            WSocket_NoteAsyncSelectTaken(static_cast<TSocket>(msg.WParam), HandleIfAttached(),
                                         msg.Msg, static_cast<std::uintptr_t>(msg.LParam));
            HandleAsyncSelect(msg);
        } else if (msg.Msg == FMsg_WM_ASYNCGETHOSTBYNAME || msg.Msg == FMsg_WM_ASYNCGETHOSTBYADDR) {
            // Name lookups run synchronously here; nothing is ever posted.
        } else if (msg.Msg == FMsg_WM_CLOSE_DELAYED) {
            // CloseDelayed posts this message, so the close runs only after the handler that asked
            // for it has returned.
            Close();
        } else if (msg.Msg == FMsg_WM_TRIGGER_EXCEPTION) {
            // Raised on purpose so that the background-exception path below can be exercised.
            throw ESocketException(kTestException);
        } else {
            // Every other number, Release included, is handled by the base.
            TOrvoWndControl::WndProc(msg);
        }
    } catch (const std::exception& e) {
        // The source names the message, e.g. "TCustomWSocket.WndProc, Msg=1026".
        HandleBgException(e, kSourceWndProc + std::to_string(msg.Msg));
    }
}

void TCustomWSocket::AbortOnBgException(const std::exception& e)
{
    // A failure while closing goes back to HandleBgException, which reports
    // it after the exception that caused the abort.
    TOrvoWndControl::AbortOnBgException(e);
    // The base runs first; Abort then discards buffered data and closes without a shutdown.
    Abort();
}

void TCustomWSocket::HandleAsyncSelect(TMessage& msg)
{
    // WParam carries the socket handle; LParam packs the event bits together with the error code.
    const auto handle = static_cast<TSocket>(msg.WParam);
    // A notification for another (closed, possibly reused) handle, or any
    // notification while paused, is dropped.
    if (!FHSocket.Valid() || handle != FHSocket.Get() || FPaused)
        return;
    // The closure compares against the handle captured here. Once a step closes or replaces the
    // handle, the remaining bits of this message are skipped.
    DispatchSelectEvents(WSAGetSelectEvent(msg.LParam),
                         static_cast<std::uint16_t>(WSAGetSelectError(msg.LParam)),
                         [this, handle] { return FHSocket.Get() == handle; });
}

void TCustomWSocket::DispatchSelectEvents(std::uint32_t events, std::uint16_t error,
                                          const std::function<bool()>& stillCurrent,
                                          const std::function<void(std::uint16_t)>& closeStep)
{
    // Clears FSelectMessage on every exit from this method, including an exception thrown by a
    // step.
    struct TSelectMessageReset
    {
        std::uint16_t& Field;
        ~TSelectMessageReset() { Field = 0; }
    } reset{FSelectMessage};

    // The bits are handled in this fixed order. Once a step has closed the
    // handle (a handler called Close, say) the rest of the message belongs to
    // a connection that is gone: OnDataSent after the close would invite a
    // send on a closed socket.
    using TStep = void (TCustomWSocket::*)(std::uint16_t);
    struct TBitStep
    {
        std::uint32_t Bit;
        TStep Step;
    };
    static constexpr TBitStep kSteps[] = {
        {FD_CONNECT, &TCustomWSocket::Do_FD_CONNECT},
        {FD_READ, &TCustomWSocket::Do_FD_READ},
        {FD_WRITE, &TCustomWSocket::Do_FD_WRITE},
        {FD_ACCEPT, &TCustomWSocket::Do_FD_ACCEPT},
        {FD_CLOSE, &TCustomWSocket::Do_FD_CLOSE},
        {FD_ROUTING_INTERFACE_CHANGE, &TCustomWSocket::Do_FD_ROUTING_INTERFACE_CHANGE},
        {FD_ADDRESS_LIST_CHANGE, &TCustomWSocket::Do_FD_ADDRESS_LIST_CHANGE},
    };
    for (const auto& step : kSteps) {
        if ((events & step.Bit) == 0)
            continue;
        // This is checked before each set bit. For example, with FD_READ|FD_WRITE|FD_CLOSE set and
        // an OnDataAvailable handler that calls Close, the handle changes, so FD_WRITE and
        // FD_CLOSE never run.
        if (!stillCurrent())
            break;
        // While a step runs, FSelectMessage holds the bit that step is handling.
        FSelectMessage = static_cast<std::uint16_t>(step.Bit);
        // A caller may supply its own FD_CLOSE step; HandleAsyncSelect passes none, so Do_FD_CLOSE
        // runs.
        if (step.Bit == FD_CLOSE && closeStep)
            closeStep(error);
        else
            (this->*step.Step)(error);
    }
}

// --- Notification steps ------------------------------------------------------------------

void TCustomWSocket::Do_FD_CONNECT(std::uint16_t errCode)
{
    // A repeated connect notification for an already connected socket is ignored.
    if (FState == TSocketState::wsConnected)
        return;
    ChangeState(TSocketState::wsConnected);
    NotifySessionConnected(errCode);
    // A failed connect still passes through wsConnected, so the handler sees the error. The socket
    // is then closed, unless the handler already closed it.
    if (errCode != 0 && FState != TSocketState::wsClosed)
        Close();
}

void TCustomWSocket::Do_FD_READ(std::uint16_t errCode)
{
    // Data may be reported before the connect; the first read then performs the connect transition
    // and fires its event.
    if (FState != TSocketState::wsConnected) {
        ChangeState(TSocketState::wsConnected);
        NotifySessionConnected(errCode);
    }
    ASyncReceive(errCode, FComponentOptions);
}

void TCustomWSocket::Do_FD_WRITE(std::uint16_t errCode)
{
    // OnDataSent fires only once TryToSend has emptied the send buffer (bAllSent).
    TryToSend();
    if (bAllSent)
        TriggerDataSent(errCode);
}

void TCustomWSocket::Do_FD_ACCEPT(std::uint16_t errCode)
{
    TriggerSessionAvailable(errCode);
}

void TCustomWSocket::Do_FD_CLOSE(std::uint16_t errCode)
{
    // A close notification is ignored while the socket is connecting or once the handle is gone.
    if (FState == TSocketState::wsConnecting || !FHSocket.Valid())
        return;
    // Every byte that arrived before the close is offered first.
    if (FState != TSocketState::wsListening) {
        // The drain forces the receive loop on even when wsoNoReceiveLoop is set, and it passes
        // error 0.
        ASyncReceive(0, FComponentOptions.Without(TWSocketOption::wsoNoReceiveLoop));
        // A handler that closed or aborted the socket while draining has
        // already ended the session (and fired OnSessionClosed for it).
        if (!FHSocket.Valid())
            return;
    }
    // FCloseInvoked is shared with DoClose, so each session fires OnSessionClosed at most once;
    // the Close below finds it set and does not fire again.
    if (!FCloseInvoked) {
        FCloseInvoked = true;
        TriggerSessionClosed(errCode);
    }
    if (FState != TSocketState::wsClosed)
        Close();
}

void TCustomWSocket::Do_FD_ROUTING_INTERFACE_CHANGE(std::uint16_t errCode)
{
    if (OnRoutingInterfaceChanged)
        OnRoutingInterfaceChanged(*this, errCode);
}

void TCustomWSocket::Do_FD_ADDRESS_LIST_CHANGE(std::uint16_t errCode)
{
    if (OnAddressListChanged)
        OnAddressListChanged(*this, errCode);
}

// --- Triggers ----------------------------------------------------------------------------

void TCustomWSocket::TriggerSendData(int bytesSent)
{
    if (OnSendData)
        OnSendData(*this, bytesSent);
}

bool TCustomWSocket::TriggerDataAvailable(std::uint16_t errCode)
{
    if (!OnDataAvailable)
        return false;
    OnDataAvailable(*this, errCode);
    return true;
}

void TCustomWSocket::TriggerSessionAvailable(std::uint16_t errCode)
{
    if (OnSessionAvailable)
        OnSessionAvailable(*this, errCode);
}

void TCustomWSocket::NotifySessionConnected(std::uint16_t errCode)
{
    // The counter records a connect only for a successful stream socket.
    if (FCounter != nullptr && FType == SOCK_STREAM && errCode == 0)
        FCounter->SetConnected();
    TriggerSessionConnected(errCode);
}

void TCustomWSocket::TriggerSessionConnected(std::uint16_t errCode)
{
    // The read and write counts start at zero for every new session.
    FReadCount = 0;
    FWriteCount = 0;
    if (OnSessionConnected)
        OnSessionConnected(*this, errCode);
}

void TCustomWSocket::TriggerSessionClosed(std::uint16_t errCode)
{
    if (OnSessionClosed)
        OnSessionClosed(*this, errCode);
}

void TCustomWSocket::TriggerDataSent(std::uint16_t errCode)
{
    if (OnDataSent)
        OnDataSent(*this, errCode);
}

void TCustomWSocket::TriggerChangeState(TSocketState oldState, TSocketState newState)
{
    if (OnChangeState)
        OnChangeState(*this, oldState, newState);
}

void TCustomWSocket::TriggerDNSLookupDone(std::uint16_t errCode)
{
    if (OnDnsLookupDone)
        OnDnsLookupDone(*this, errCode);
}

void TCustomWSocket::TriggerError()
{
    if (OnError)
        OnError(*this);
}

void TCustomWSocket::TriggerException(ESocketException& e)
{
    if (onException)
        onException(*this, e);
}

void TCustomWSocket::ChangeState(TSocketState newState)
{
    const TSocketState oldState = FState;
    FState = newState;
    // No event fires when the state does not change or while the object is being destroyed.
    if (oldState != newState && !FInDestructor)
        TriggerChangeState(oldState, newState);
}

// --- Closing ------------------------------------------------------------------------------

void TCustomWSocket::Close()
{
    // The graceful close shuts down the send side first.
    DoClose(true, 0);
}

void TCustomWSocket::CloseDelayed()
{
    // Handle() attaches the socket to a window first if it is detached; the close runs when
    // WndProc receives the message.
    TMessageLoop::PostMessage(Handle(), FMsg_WM_CLOSE_DELAYED, 0, 0);
}

void TCustomWSocket::Abort()
{
    DoAbort(0);
}

void TCustomWSocket::Shutdown(int how)
{
    // FSendShutDown is set only after a successful shutdown that covers the send side (SHUT_WR or
    // SHUT_RDWR).
    if (FHSocket.Valid() && WSocket_Shutdown(FHSocket.Get(), how) == 0 && how != SHUT_RD)
        FSendShutDown = true;
}

namespace {

// The platform's buffer size of a connected socket; 0 when it cannot be read.
int ReadBufSize(TSocket s, int option)
{
    int size = 0;
    socklen_t sizeLen = sizeof(size);
    if (s == INVALID_SOCKET || WSocket_GetSockOpt(s, SOL_SOCKET, option, &size, &sizeLen) != 0)
        return 0;
    return size;
}

} // namespace

int TCustomWSocket::SocketRcvBufSize() const
{
    // The size is read once and cached. A failed read stores 0, and later calls return that 0
    // without reading again.
    if (FSocketRcvBufSize == kBufSizeUnknown)
        FSocketRcvBufSize = ReadBufSize(FHSocket.Get(), SO_RCVBUF);
    return FSocketRcvBufSize;
}

int TCustomWSocket::SocketSndBufSize() const
{
    if (FSocketSndBufSize == kBufSizeUnknown)
        FSocketSndBufSize = ReadBufSize(FHSocket.Get(), SO_SNDBUF);
    return FSocketSndBufSize;
}

void TCustomWSocket::DoClose(bool shutdownFirst, std::uint16_t error)
{
    // Without a handle there is nothing to close; only the state and fields are made consistent,
    // and no OnSessionClosed fires.
    if (!FHSocket.Valid()) {
        if (FState != TSocketState::wsClosed) {
            ChangeState(TSocketState::wsClosed);
            ResetSocketFields();
        }
        return;
    }
    if (FState == TSocketState::wsClosed)
        return;
    // The shutdown is skipped when the send side is already shut down, or when called from
    // DoAbort.
    if (shutdownFirst && !FSendShutDown)
        Shutdown(SHUT_WR);
    // Closing drops the registration and every notification still queued
    // for the handle. Linux releases the descriptor whatever close()
    // answers, so there is no would-block retry to make.
    if (WSocket_CloseSocket(FHSocket.Release()) != 0) {
        // Release has already emptied the holder, so the field no longer holds the handle even
        // when close fails. Any error other than WSANOTINITIALISED is reported, and the method
        // returns without changing the state.
        FLastError = WSocket_WSAGetLastError();
        if (FLastError != WSANOTINITIALISED) {
            ReportSocketError(kFuncCloseSocket);
            return;
        }
    }
    ChangeState(TSocketState::wsClosed);
    // The event fires only outside the destructor and only once per session; ResetSocketFields
    // then clears the flag.
    if (!FInDestructor && !FCloseInvoked) {
        FCloseInvoked = true;
        TriggerSessionClosed(error);
    }
    ResetSocketFields();
}

void TCustomWSocket::DoAbort(std::uint16_t error)
{
    // Outgoing data that has not been sent yet is dropped.
    DeleteBufferedData();
    // Linger is switched off before the close, but only for a connected TCP socket.
    if (FState == TSocketState::wsConnected && FProto == IPPROTO_TCP) {
        FLingerOnOff = TSocketLingerOnOff::wsLingerOff;
        SetLingerOption();
    }
    // The close passes false, so no shutdown precedes it, and the caller's error goes to
    // OnSessionClosed.
    DoClose(false, error);
}

// --- Pause and resume -----------------------------------------------------------------------

void TCustomWSocket::Pause()
{
    // Registering with message 0 stops notifications but keeps the handle open; any notification
    // already queued is dropped by HandleAsyncSelect while paused.
    FPaused = true;
    if (FHSocket.Valid())
        WSocket_WSAAsyncSelect(FHSocket.Get(), Handle(), 0, 0);
}

void TCustomWSocket::Resume()
{
    FPaused = false;
    // Registering again reports the readiness that holds now (bytes waiting,
    // room to write), which is what a paused socket waits for.
    if (FHSocket.Valid())
        WSocket_WSAAsyncSelect(FHSocket.Get(), Handle(), FMsg_WM_ASYNCSELECT, FSelectEvent);
}

// --- Counter ---------------------------------------------------------------------------------

void TCustomWSocket::SetCounterClass(TWSocketCounterClass counterClass)
{
    // A null factory falls back to the plain TWSocketCounter.
    FCounterClass = counterClass
                        ? std::move(counterClass)
                        : TWSocketCounterClass([] { return std::make_unique<TWSocketCounter>(); });
}

void TCustomWSocket::CreateCounter()
{
    // The counter is created only on request; NotifySessionConnected skips a missing counter.
    FCounter = FCounterClass();
}

void TCustomWSocket::DestroyCounter()
{
    FCounter.reset();
}

// --- Errors ----------------------------------------------------------------------------------

void TCustomWSocket::ReportSocketError(std::string_view func, int errCode,
                                       std::string_view friendlyMsg)
{
    // An errCode of 0 means the platform's last error is used instead.
    const int code = errCode != 0 ? errCode : WSocket_WSAGetLastError();
    const std::string desc = WSocketErrorDesc(code);
    std::string text;
    // Friendly mode gives "<desc> in Send"; otherwise the text is "<desc> (#5 in Send)" for code
    // 5.
    if (FSocketErrs == TSocketErrs::wsErrFriendly)
        text = desc + " in " + std::string(func);
    else
        text = desc + " (#" + std::to_string(code) + " in " + std::string(func) + ")";

    // A reset or unconnected handle is closed here, before anything is
    // raised, so the caller meets a consistent closed socket.
    if (code == WSAECONNRESET || code == WSAENOTCONN) {
        // A reset or unconnected socket is marked closed before anything is raised.
        // OnSessionClosed fires here only when the state was not already closed, and FCloseInvoked
        // is not consulted.
        FHSocket.Reset();
        if (FState != TSocketState::wsClosed)
            TriggerSessionClosed(static_cast<std::uint16_t>(code));
        ChangeState(TSocketState::wsClosed);
    }
    FLastError = code;
    // This may return normally (when OnError or onException is set), so callers must expect
    // execution to continue.
    RaiseSocketException(text, code, FProtoStr, FPortStr, FAddrStr, func, friendlyMsg, desc);
}

void TCustomWSocket::RaiseSocketException(std::string_view msg)
{
    RaiseSocketException(msg, 0, {}, {}, {}, {}, {}, {});
}

void TCustomWSocket::RaiseSocketException(std::string_view msg, int errCode, std::string_view proto,
                                          std::string_view port, std::string_view addr,
                                          std::string_view func, std::string_view friendlyMsg,
                                          std::string_view errorMsg)
{
    // OnError takes precedence: no exception object is built and nothing is thrown.
    if (OnError) {
        TriggerError();
        return;
    }
    const std::string text(
        FSocketErrs == TSocketErrs::wsErrFriendly && !friendlyMsg.empty() ? friendlyMsg : msg);
    ESocketException e(text, errCode, errorMsg, friendlyMsg, func, addr, port, proto);
    // The exception is thrown only when onException is unset; otherwise the handler receives it
    // and the call returns.
    if (!onException)
        throw e;
    TriggerException(e);
}
