#pragma once
// The asynchronous socket core.
//
// TCustomWSocket wraps one non-blocking TCP (or UDP) handle in a
// TOrvoWndControl. The platform layer posts a notification message to the
// socket's hidden window whenever the handle can be read, written, accepted
// or has closed; HandleAsyncSelect turns each one into state changes and
// events, always from the message loop. The socket owns its handle, its send
// chain (TOrvoBufferHandler) and, when created, its connection counter.
//
// Events (std::function members, empty = unassigned), each fired through a
// virtual Trigger... step that a layer may override to act before or after
// the handler: OnSessionAvailable (a connection waits to be accepted),
// OnSessionConnected, OnDataAvailable (read with Receive/ReceiveStr; without
// the wsoNoReceiveLoop option the handler is called again while bytes are
// readable, so it must read on every call), OnDataSent (the send chain is
// empty right now), OnSendData (bytes handed to the platform),
// OnSessionClosed (once per connection), OnChangeState, OnError (a socket
// error was reported instead of raised) and onException (a socket error
// handed over instead of raised).
//
// A handler may Send, Close, CloseDelayed or Abort its own socket. It must
// not destroy it: the owner frees a socket from a posted message (Release).
// An exception escaping a handler ends in HandleBgException, which aborts
// the socket unless OnBgException clears CanClose.
//
// Sending never blocks: Send appends to the chain and hands as much of it to
// the platform as it takes, one block per platform send; the rest goes when
// the platform reports the handle writable again. OnDataSent is the pacing
// signal: queue a block, wait for OnDataSent, queue the next.
//
// Two opt-ins serve bulk senders. SetSendGather lets one platform send carry
// several blocks (OnSendData then reports that send's larger count), and
// SendFileData hands a region of an open file to the platform behind the
// queued bytes without copying it; both keep the OnDataSent contract.
//
// The socket attaches to a hidden window of the constructing thread at once.
// A layer that adds message numbers of its own re-attaches in its
// constructor (DeallocateSocketWindow then AllocateSocketWindow), because
// the attach made by this constructor only sees this class's ClaimMsgIds.
// Layers that override Receive, Send or PutDataInSendBuffer should add
// `using TCustomWSocket::Receive;` (and so on) to keep the other overloads.

#include "net/buffer_handler.h"
#include "net/socket_platform.h"
#include "net/wnd_control.h"

#include <sys/time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

enum class TSocketState {
    wsInvalidState,
    wsOpened,
    wsBound,
    wsConnecting,
    wsSocksConnected,
    wsConnected,
    wsAccepting,
    wsListening,
    wsClosed,
    wsDnsLookup
};

enum class TSocketFamily { sfAny, sfAnyIPv4, sfAnyIPv6, sfIPv4, sfIPv6 };
enum class TSocketLingerOnOff { wsLingerOff, wsLingerOn, wsLingerNoSet };
enum class TSocketKeepAliveOnOff { wsKeepAliveOff, wsKeepAliveOnCustom, wsKeepAliveOnSystem };
enum class TSocketErrs { wsErrTech, wsErrFriendly };
enum class TSocketSendFlags { wsSendNormal, wsSendUrgent };

enum class TWSocketOption {
    wsoNoReceiveLoop,
    wsoTcpNoDelay,
    wsoSIO_RCVALL,
    wsoNoHttp10Tunnel,
    wsoNotifyAddressListChange,
    wsoNotifyRoutingInterfaceChange,
    wsoAsyncDnsLookup,
    wsoOrvoDnsLookup,
    wsoUseSTD3AsciiRules,
    wsoIgnoreIDNA,
    wsoNoSendException
};

// Display texts, used in status lines ("Connected", "Only IPv4", ...).
[[nodiscard]] std::string_view SocketStateText(TSocketState state);
[[nodiscard]] std::string_view SocketFamilyText(TSocketFamily family);

// A small set over an enum class whose values are bit positions.
template <class E> class TEnumSet
{
public:
    constexpr TEnumSet() = default;
    constexpr TEnumSet(std::initializer_list<E> values)
    {
        for (const E value : values)
            FBits |= Bit(value);
    }

    constexpr bool Contains(E value) const { return (FBits & Bit(value)) != 0; }
    constexpr TEnumSet& Include(E value)
    {
        FBits |= Bit(value);
        return *this;
    }
    constexpr TEnumSet& Exclude(E value)
    {
        FBits &= ~Bit(value);
        return *this;
    }
    constexpr TEnumSet With(E value) const { return TEnumSet(*this).Include(value); }
    constexpr TEnumSet Without(E value) const { return TEnumSet(*this).Exclude(value); }
    constexpr bool Empty() const { return FBits == 0; }
    constexpr std::uint32_t Bits() const { return FBits; }
    friend constexpr bool operator==(TEnumSet, TEnumSet) = default;

private:
    static constexpr std::uint32_t Bit(E value) { return 1u << static_cast<unsigned>(value); }
    std::uint32_t FBits = 0;
};

using TWSocketOptions = TEnumSet<TWSocketOption>;

// Activity of one connection in millisecond ticks (GetTickCount32), read by
// idle checks. The receive primitive stamps LastRecvTick, the send path
// LastSendTick.
class TWSocketCounter
{
public:
    virtual ~TWSocketCounter() = default;
    // A new connection: receive and send ticks cleared, connect tick and
    // date-time set to now.
    virtual void SetConnected();

    double ConnectDT() const { return FConnectDT; }
    std::uint32_t ConnectTick() const { return FConnectTick; }
    std::uint32_t LastRecvTick() const { return FLastRecvTick; }
    std::uint32_t LastSendTick() const { return FLastSendTick; }
    // The largest of the connect, receive and send ticks.
    std::uint32_t LastAliveTick() const;

    void SetConnectTick(std::uint32_t tick) { FConnectTick = tick; }
    void SetLastRecvTick(std::uint32_t tick) { FLastRecvTick = tick; }
    void SetLastSendTick(std::uint32_t tick) { FLastSendTick = tick; }

protected:
    double FConnectDT = 0;
    std::uint32_t FConnectTick = 0;
    std::uint32_t FLastRecvTick = 0;
    std::uint32_t FLastSendTick = 0;
};

// Makes the counter CreateCounter installs (the counter "class").
using TWSocketCounterClass = std::function<std::unique_ptr<TWSocketCounter>()>;

// How a SendFileData call ended.
enum class TFileSendStatus {
    fsAllSent,     // every byte asked for went to the platform
    fsPending,     // the platform takes no more now; OnDataSent comes once it can
    fsFileEnded,   // the file ended before the region did, or could not be read
    fsUnsupported, // the file cannot be sent without copying; copy what is left
    fsFailed       // not connected, or the send failed (already reported or closed)
};

class TCustomWSocket;

using TSessionAvailable = std::function<void(TCustomWSocket& sender, std::uint16_t errCode)>;
using TSessionConnected = std::function<void(TCustomWSocket& sender, std::uint16_t errCode)>;
using TSessionClosed = std::function<void(TCustomWSocket& sender, std::uint16_t errCode)>;
using TDataAvailable = std::function<void(TCustomWSocket& sender, std::uint16_t errCode)>;
using TDataSent = std::function<void(TCustomWSocket& sender, std::uint16_t errCode)>;
using TDnsLookupDone = std::function<void(TCustomWSocket& sender, std::uint16_t errCode)>;
using TAddressListChanged = std::function<void(TCustomWSocket& sender, std::uint16_t errCode)>;
using TRoutingInterfaceChanged = std::function<void(TCustomWSocket& sender, std::uint16_t errCode)>;
using TSendData = std::function<void(TCustomWSocket& sender, int bytesSent)>;
using TChangeState =
    std::function<void(TCustomWSocket& sender, TSocketState oldState, TSocketState newState)>;
using TWSocketErrorEvent = std::function<void(TCustomWSocket& sender)>;
using TOrvoException = std::function<void(TCustomWSocket& sender, ESocketException& socExcept)>;
using TDebugDisplay = std::function<void(TCustomWSocket& sender, std::string& msg)>;

class TCustomWSocket : public TOrvoWndControl
{
public:
    static constexpr int kDefaultListenBacklog = 15;

    explicit TCustomWSocket(TComponent* owner = nullptr);
    ~TCustomWSocket() override;

    // --- Events ---
    TSessionAvailable OnSessionAvailable;
    TSessionConnected OnSessionConnected;
    TSessionClosed OnSessionClosed;
    TChangeState OnChangeState;
    TDataAvailable OnDataAvailable;
    TDataSent OnDataSent;
    TSendData OnSendData;
    TDnsLookupDone OnDnsLookupDone;
    TWSocketErrorEvent OnError;
    TDebugDisplay OnDebugDisplay;
    // Never fired: the platform offers no address-list or routing-change
    // notifications.
    TAddressListChanged OnAddressListChanged;
    TRoutingInterfaceChanged OnRoutingInterfaceChanged;
    TOrvoException onException;

    // --- State and settings ---
    TSocketState State() const { return FState; }
    TSocket HSocket() const { return FHSocket.Get(); }
    int LastError() const { return FLastError; }
    void SetLastError(int code) { FLastError = code; }

    const std::string& Addr() const { return FAddrStr; }
    void SetAddr(std::string_view value);
    const std::string& Port() const { return FPortStr; }
    virtual void SetPort(std::string_view value);
    const std::string& Proto() const { return FProtoStr; }
    virtual void SetProto(std::string_view value);
    TSocketFamily SocketFamily() const { return FSocketFamily; }
    void SetSocketFamily(TSocketFamily value);
    const std::string& LocalAddr() const { return FLocalAddr; }
    void SetLocalAddr(std::string_view value);
    const std::string& LocalAddr6() const { return FLocalAddr6; }
    void SetLocalAddr6(std::string_view value);
    const std::string& LocalPort() const { return FLocalPortStr; }
    void SetLocalPort(std::string_view value);
    std::uint32_t PortNum() const { return FPortNum; }

    int ListenBacklog() const { return FListenBacklog; }
    void SetListenBacklog(int value) { FListenBacklog = value; }
    bool ExclusiveAddr() const { return FExclusiveAddr; }
    void SetExclusiveAddr(bool value) { FExclusiveAddr = value; }
    bool ReuseAddr() const { return FReuseAddr; }
    void SetReuseAddr(bool value) { FReuseAddr = value; }
    TSocketLingerOnOff LingerOnOff() const { return FLingerOnOff; }
    void SetLingerOnOff(TSocketLingerOnOff value) { FLingerOnOff = value; }
    int LingerTimeout() const { return FLingerTimeout; }
    void SetLingerTimeout(int seconds) { FLingerTimeout = seconds; }
    TSocketKeepAliveOnOff KeepAliveOnOff() const { return FKeepAliveOnOff; }
    void SetKeepAliveOnOff(TSocketKeepAliveOnOff value) { FKeepAliveOnOff = value; }
    std::uint32_t KeepAliveTime() const { return FKeepAliveTime; }
    void SetKeepAliveTime(std::uint32_t ms) { FKeepAliveTime = ms; }
    std::uint32_t KeepAliveInterval() const { return FKeepAliveInterval; }
    void SetKeepAliveInterval(std::uint32_t ms) { FKeepAliveInterval = ms; }
    TWSocketOptions ComponentOptions() const { return FComponentOptions; }
    void SetComponentOptions(TWSocketOptions value) { FComponentOptions = value; }
    TSocketErrs SocketErrs() const { return FSocketErrs; }
    void SetSocketErrs(TSocketErrs value) { FSocketErrs = value; }
    TSocketSendFlags SendFlags() const;
    void SetSendFlags(TSocketSendFlags value);
    int FlushTimeout() const { return FFlushTimeout; }
    void SetFlushTimeout(int seconds) { FFlushTimeout = seconds; }

    TWSocketCounter* Counter() const { return FCounter.get(); }
    void SetCounterClass(TWSocketCounterClass counterClass);
    std::int64_t ReadCount() const { return FReadCount; }
    std::int64_t WriteCount() const { return FWriteCount; }
    bool AllSent() const { return bAllSent; }
    bool Paused() const { return FPaused; }
    std::int64_t BufferedByteCount() const { return FBufferedByteCount; }
    std::uint32_t SelectEvent() const { return FSelectEvent; }

    // Capacity of new send-chain blocks (default 1460).
    virtual int BufSize() const;
    virtual void SetBufSize(int value);
    // Largest number of queued bytes one platform send carries, gathered
    // from consecutive blocks; 0 (the default) sends one block per platform
    // send.
    int SendGather() const { return FSendGather; }
    void SetSendGather(int maxBytes) { FSendGather = std::max(maxBytes, 0); }
    // Emptied send-chain blocks kept for reuse; 0 (the default) keeps every
    // one until the socket is destroyed.
    int SendBlocksKept() const;
    void SetSendBlocksKept(int blocks);
    // Releases the emptied send blocks now (the next send allocates again).
    void ReleaseSpareSendBlocks();
    // Platform buffer sizes: read back after Listen, and on first use after
    // Dup (most connections never ask, and the query is a system call).
    int SocketRcvBufSize() const;
    virtual void SetSocketRcvBufSize(int value);
    int SocketSndBufSize() const;
    virtual void SetSocketSndBufSize(int value);

    // Bytes that can be read now (the pending line's length in line mode).
    int RcvdCount() { return GetRcvdCount(); }
    // Reading it is ReceiveStr; assigning it sends the text like SendStr.
    std::string Text() { return ReceiveStr(); }
    void SetText(std::string_view text) { SendStr(text); }

    // --- Session ---
    // Outgoing connection to Addr:Port (numeric addresses and "localhost").
    virtual void Connect();
    virtual void Close();
    // Posts the close to the socket's own window and returns.
    virtual void CloseDelayed();
    // Discards the send chain and closes without shutdown.
    virtual void Abort();
    // Sends until the chain is empty, the handle is gone or FlushTimeout
    // seconds (0 = no limit) passed, processing messages meanwhile.
    virtual void Flush();
    virtual void Listen();
    // Takes one pending connection; -1 on failure.
    virtual TSocket Accept();
    // Adopts an accepted, connected handle: registers it on this socket's
    // window and enters wsConnected.
    virtual void Dup(TSocket newHSocket);
    // How: 0 receive, 1 send (the usual), 2 both. The result is ignored.
    virtual void Shutdown(int how);
    virtual void Pause();
    virtual void Resume();
    virtual void CreateCounter();
    void DestroyCounter();

    // --- Sending ---
    // Queues the bytes and sends what the platform takes; returns the byte
    // count, or -1 when not connected. A zero-length Send asks for one
    // OnDataSent as soon as the chain is empty.
    virtual int Send(std::span<const std::byte> data);
    int Send(const void* data, int len);
    int Send(std::byte dataByte);
    // Sends the bytes of a text (UTF-8); an empty text sends nothing.
    int SendStr(std::string_view str);
    // Converts UTF-8 text to the code page first.
    int SendStr(std::string_view str, int codePage);
    // Queues without trying to send.
    virtual void PutDataInSendBuffer(std::span<const std::byte> data);
    void PutDataInSendBuffer(const void* data, int len);
    int PutStringInSendBuffer(std::string_view str);
    int PutStringInSendBuffer(std::string_view str, int codePage);
    void DeleteBufferedData();
    // Sends count bytes of the open file fd, from offset, behind everything
    // queued, without copying them through the chain; nothing of the file is
    // queued. Returns the bytes of the file the platform took (the caller
    // goes on from offset plus that), or -1 when not connected. The status
    // tells what comes next: after fsAllSent and fsPending exactly one
    // OnDataSent follows, from the loop, once the chain is empty and the
    // platform can take more; after fsFileEnded, fsUnsupported and fsFailed
    // none is promised. While the queued bytes wait, no file byte goes.
    std::int64_t SendFileData(int fd, std::int64_t offset, std::int64_t count,
                              TFileSendStatus& status);

    // --- Receiving ---
    // Reads up to the buffer's size: the count, 0 when the peer closed, -1
    // on error with LastError set (10035 when nothing is there).
    virtual int Receive(std::span<std::byte> buffer);
    int Receive(void* buffer, int bufferSize);
    std::string ReceiveStr();
    std::string ReceiveStrA();
    std::string ReceiveStrW(int codePage);
    // Like Receive, leaving the bytes in place; not counted in ReadCount.
    int PeekData(std::span<std::byte> buffer);
    int PeekData(void* buffer, int bufferSize);

    // --- Addresses ---
    // Address and port texts of the peer; "error" unless connected.
    virtual std::string GetPeerAddr();
    virtual std::string GetPeerPort();
    virtual int GetPeerName(sockaddr_storage& name, socklen_t& nameLen);
    // The bound local address and port; "error" unless bound, connected or listening.
    virtual std::string GetXAddr();
    virtual std::string GetXPort();
    virtual int GetSockName(sockaddr_storage& name, socklen_t& nameLen);
    // The family of the open handle (queried once), else SocketFamily.
    TSocketFamily CurrentSocketFamily();

    // --- Options, applied to the open handle ---
    bool SetLingerOption();
    bool SetKeepAliveOption();
    bool SetTcpNoDelayOption();
    // Not available on this platform: they report failure (false).
    virtual bool SetAddressListChangeNotification();
    virtual bool SetRoutingInterfaceChangeNotification();

    static bool TimerIsSet(const timeval& tv) { return tv.tv_sec != 0 || tv.tv_usec != 0; }
    static void TimerClear(timeval& tv) { tv.tv_sec = tv.tv_usec = 0; }
    static bool TimerCmp(const timeval& tv, const timeval& uv, bool isEqual)
    {
        return ((tv.tv_sec == uv.tv_sec) && (tv.tv_usec == uv.tv_usec)) == isEqual;
    }

    void ThreadAttach() override;
    void ThreadDetach() override;

protected:
    // --- Window ---
    void WndProc(TMessage& msg) override;
    int MsgIdsNeeded() override;
    void ClaimMsgIds() override;
    void ReturnMsgIds() override;
    void AbortOnBgException(const std::exception& e) override;
    virtual void AllocateSocketWindow();
    virtual void DeallocateSocketWindow();

    // --- Core steps ---
    // Reports a socket error (errCode 0 = the thread's last socket error):
    // builds the text, closes a reset or unconnected handle, sets LastError
    // and raises or hands over the exception (RaiseSocketException).
    virtual void ReportSocketError(std::string_view func, int errCode = 0,
                                   std::string_view friendlyMsg = {});
    virtual void HandleAsyncSelect(TMessage& msg);
    virtual void TryToSend();
    virtual void ResetSocketFields();
    virtual void DoClose(bool shutdownFirst, std::uint16_t error);
    virtual void DoAbort(std::uint16_t error);
    virtual int GetRcvdCount();
    // One platform send; returns the platform's result unchanged.
    virtual int RawSend(const void* data, int len);
    // One platform send of several queued pieces, in order (SendGather on).
    virtual int RawSendGather(std::span<const std::span<const std::byte>> parts);
    // One zero-copy platform send of file bytes (SendFileData).
    virtual std::int64_t RawSendFile(int fd, std::int64_t offset, std::int64_t count);
    virtual void RaiseSocketException(std::string_view msg);
    virtual void RaiseSocketException(std::string_view msg, int errCode, std::string_view proto,
                                      std::string_view port, std::string_view addr,
                                      std::string_view func, std::string_view friendlyMsg,
                                      std::string_view errorMsg);
    void ChangeState(TSocketState newState);

    // --- Triggers ---
    virtual void TriggerSendData(int bytesSent);
    // Fires OnDataAvailable; false when no handler is assigned.
    virtual bool TriggerDataAvailable(std::uint16_t errCode);
    virtual void TriggerSessionAvailable(std::uint16_t errCode);
    virtual void NotifySessionConnected(std::uint16_t errCode);
    virtual void TriggerSessionConnected(std::uint16_t errCode);
    virtual void TriggerSessionClosed(std::uint16_t errCode);
    virtual void TriggerDataSent(std::uint16_t errCode);
    virtual void TriggerChangeState(TSocketState oldState, TSocketState newState);
    virtual void TriggerDNSLookupDone(std::uint16_t errCode);
    virtual void TriggerError();
    virtual void TriggerException(ESocketException& e);

    // --- Receive path ---
    // The only platform receive (flags: 0 or MSG_PEEK).
    virtual int DoRecv(std::span<std::byte> buffer, int flags);
    virtual void ASyncReceive(std::uint16_t errCode, TWSocketOptions options);

    // --- Notification steps ---
    virtual void Do_FD_CONNECT(std::uint16_t errCode);
    virtual void Do_FD_READ(std::uint16_t errCode);
    virtual void Do_FD_WRITE(std::uint16_t errCode);
    virtual void Do_FD_ACCEPT(std::uint16_t errCode);
    virtual void Do_FD_CLOSE(std::uint16_t errCode);
    virtual void Do_FD_ROUTING_INTERFACE_CHANGE(std::uint16_t errCode);
    virtual void Do_FD_ADDRESS_LIST_CHANGE(std::uint16_t errCode);
    // An accepted handle was adopted.
    virtual void DupConnected();

    bool InDestructor() const { return FInDestructor; }

    // Resolves Proto, Port and Addr (each only when not resolved yet) into
    // Fsin; raises ESocketException with the resolver's text.
    void ResolveForSocket();
    socklen_t SinLength() const;

    // --- Steps shared with the extra listening sockets of a server ---
    // The socket address of an address text for a family (port 0); raises
    // ESocketException with the resolver's text.
    static sockaddr_storage ResolveSockAddr(std::string_view addr, TSocketFamily family);
    // Stores a port (host order) into an IPv4 or IPv6 socket address.
    static void SetSockAddrPort(sockaddr_storage& address, std::uint32_t port);
    // The friendly text of a failed bind of a listening socket, empty when
    // the error code does not mean that the address is taken.
    static std::string ListenBindFriendlyText(int code, std::string_view addr,
                                              std::string_view port);
    // baseEvents plus the change-notification bits the options ask for.
    std::uint32_t ListenSelectEvents(std::uint32_t baseEvents) const;
    // Handles the bits of one notification in their fixed order, each
    // through its Do_FD_ step, while stillCurrent() holds (a step may close
    // the handle). closeStep, when given, takes the place of Do_FD_CLOSE.
    // FSelectMessage names the bit being handled, and is 0 afterwards.
    void DispatchSelectEvents(std::uint32_t events, std::uint16_t error,
                              const std::function<bool()>& stillCurrent,
                              const std::function<void(std::uint16_t)>& closeStep = {});

    // --- Fields ---
    TSocketFamily FSocketFamily = TSocketFamily::sfIPv4;
    TSocketFamily FOldSocketFamily = TSocketFamily::sfIPv4;
    std::uint16_t FCurrentAddrFamily = 0;
    sockaddr_storage Fsin{};
    int FLastError = 0;
    std::unique_ptr<TWSocketCounter> FCounter;
    TWSocketCounterClass FCounterClass;
    TSocketHandle FHSocket;
    TSocket FASocket = INVALID_SOCKET;

    std::uint32_t FMsg_WM_ASYNCSELECT = 0;
    std::uint32_t FMsg_WM_ASYNCGETHOSTBYNAME = 0;
    std::uint32_t FMsg_WM_ASYNCGETHOSTBYADDR = 0;
    std::uint32_t FMsg_WM_CLOSE_DELAYED = 0;
    std::uint32_t FMsg_WM_TRIGGER_EXCEPTION = 0;
    std::uint32_t FMsg_WM_TRIGGER_DATA_AVAILABLE = 0;

    std::string FAddrStr;
    bool FAddrResolved = false;
    int FAddrFormat = 0;
    bool FAddrAssigned = false;
    int FProto = 6;
    bool FProtoAssigned = true;
    bool FProtoResolved = false;
    std::string FProtoStr = "tcp";
    std::string FPortStr;
    bool FPortAssigned = false;
    bool FPortResolved = false;
    std::uint32_t FPortNum = 0;
    int FType = 1;
    std::string FLocalAddr = "0.0.0.0";
    std::string FLocalAddr6 = "::";
    std::string FLocalPortStr = "0";
    bool FLocalPortResolved = false;

    std::unique_ptr<TOrvoBufferHandler> FBufHandler;
    TSocketLingerOnOff FLingerOnOff = TSocketLingerOnOff::wsLingerOn;
    int FLingerTimeout = 0;
    TSocketKeepAliveOnOff FKeepAliveOnOff = TSocketKeepAliveOnOff::wsKeepAliveOff;
    std::uint32_t FKeepAliveTime = 30000;
    std::uint32_t FKeepAliveInterval = 1000;
    int FListenBacklog = kDefaultListenBacklog;

    bool bAllSent = true;
    std::int64_t FReadCount = 0;
    std::int64_t FWriteCount = 0;
    bool FPaused = false;
    bool FCloseInvoked = false;
    std::int64_t FBufferedByteCount = 0;
    int FFlushTimeout = 60;

    bool FReuseAddr = false;
    bool FExclusiveAddr = false;
    TWSocketOptions FComponentOptions;
    TSocketState FState = TSocketState::wsClosed;
    std::uint32_t FSelectEvent = 0;
    std::uint16_t FSelectMessage = 0;
    // kBufSizeUnknown until read from the platform.
    static constexpr int kBufSizeUnknown = -1;
    mutable int FSocketSndBufSize = 0;
    mutable int FSocketRcvBufSize = 0;
    // The sending side is shut down: closing needs no second shutdown.
    bool FSendShutDown = false;
    TSocketErrs FSocketErrs = TSocketErrs::wsErrTech;
    bool FRcvdFlag = false;
    int FSendFlags = 0;
    int FSendGather = 0;
    // Set while SendFileData drains the chain: file bytes follow at once,
    // so the platform may hold the queued bytes back to send them together.
    bool FSendMoreFollows = false;

private:
    bool FInDestructor = false;
};
