/*
 * Runs a server that listens on one main socket plus any number of extra listening sockets. Each
 * extra socket is an item in an owned collection, and the item hands every action to its server.
 * The server routes each async-select notification by its handle, to the main socket or to the
 * matching item. It records the choice in FMultiListenIndex (-1 for the main socket) so that
 * Accept, SuspendAccepting and error reports act on the right socket. ListenItem checks and
 * resolves an item, opens its listening handle through hooks that write the item's state, records
 * the bound port and registers the item for notifications. Pause and resume re-register a handle
 * with no events or with its saved event set.
 */
#include "net/wsocket_server.h"

#include "net/listening_handle.h"

#include "util/text.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Step labels that ReportItemError places after "in" in its message; the kFuncItem ones name the
// steps of ListenItem for an extra socket.
constexpr std::string_view kFuncNotListening = "not a listening socket";
constexpr std::string_view kFuncAccept = "Accept";
constexpr std::string_view kFuncCloseSocket = "Disconnect (closesocket)";
constexpr std::string_view kFuncItemAlreadyListening = "listen: socket is already listening";
constexpr std::string_view kFuncItemProtoUnsupported = "listen: protocol unsupported";
constexpr std::string_view kFuncItemPortNotAssigned = "listen: port not assigned";
constexpr std::string_view kFuncItemAddrNotAssigned = "listen: address not assigned";
constexpr std::string_view kFuncItemSocket = "listen: socket";
constexpr std::string_view kFuncItemReuseAddr = "setsockopt(SO_REUSEADDR)";
constexpr std::string_view kFuncItemExclusiveAddr = "setsockopt(SO_EXCLUSIVEADDRUSE)";
constexpr std::string_view kFuncItemBind = "listen: Bind";
constexpr std::string_view kFuncItemListen = "listen: Listen";
constexpr std::string_view kFuncItemSelect = "listen: WSAASyncSelect";
constexpr std::string_view kFuncItemAddrListNotify = "listen: SetAddressListChangeNotification";
constexpr std::string_view kFuncItemRoutingNotify = "listen: SetRoutingInterfaceChangeNotification";
constexpr std::string_view kListenPrefix = "listen: ";
// Followed by the item's index in the collection, so the first extra socket reports as "Listening
// socket index #0".
constexpr std::string_view kItemErrorPrefix = "Listening socket index #";

// Sets an index for the duration of a step and puts the old value back.
class TIndexScope
{
public:
    // std::exchange saves the previous value and writes the new one in one step; the destructor
    // writes it back on any exit from the scope, including an exception.
    TIndexScope(int& field, int value) : FField(field), FOld(std::exchange(field, value)) {}
    ~TIndexScope() { FField = FOld; }
    TIndexScope(const TIndexScope&) = delete;
    TIndexScope& operator=(const TIndexScope&) = delete;

private:
    // A reference, so a scope must not outlive the int it wraps.
    int& FField;
    int FOld;
};

// The labels an extra listening socket gives its failed steps. An item is
// always a stream socket: the datagram address option never fails there.
std::string_view ItemListenStepFunc(TListenStep step)
{
    switch (step) {
    case TListenStep::lsSocket:
        return kFuncItemSocket;
    case TListenStep::lsReuseAddr:
        return kFuncItemReuseAddr;
    case TListenStep::lsExclusiveAddr:
        return kFuncItemExclusiveAddr;
    case TListenStep::lsBind:
        return kFuncItemBind;
    case TListenStep::lsListen:
        return kFuncItemListen;
    case TListenStep::lsAsyncSelect:
        return kFuncItemSelect;
    case TListenStep::lsAddressListNotify:
        return kFuncItemAddrListNotify;
    case TListenStep::lsRoutingNotify:
        return kFuncItemRoutingNotify;
    }
    // Reached only for a value outside the enumerators; the label is then empty.
    return {};
}

} // namespace

// --- TWSocketMultiListenItem -----------------------------------------------------------------

TWSocketMultiListenItem::TWSocketMultiListenItem(TCustomMultiListenWSocketServer& server)
    : FServer(&server)
{
}

// Closing the handle drops its registration: no event, the server is being
// torn down or the item deleted.
TWSocketMultiListenItem::~TWSocketMultiListenItem() = default;

void TWSocketMultiListenItem::SetAddr(std::string_view value)
{
    // Goes through the server so that the item's family is updated from the text as well.
    FServer->SetItemAddr(*this, value);
}

void TWSocketMultiListenItem::SetPort(std::string_view value)
{
    // Kept as trimmed text; it is resolved to a number only when ListenItem runs.
    FPort = std::string(TrimBlanks(value));
}

void TWSocketMultiListenItem::SetSocketFamily(TSocketFamily value)
{
    FSocketFamily = value;
    // Both are set so that FOldSocketFamily holds the user's choice, which SetItemAddr gives back
    // when the address is a name rather than a literal.
    FOldSocketFamily = value;
}

std::string TWSocketMultiListenItem::AddrResolved() const
{
    // Fsin is filled by ListenItem; before that, or after Reset, it is zeroed storage.
    return WSocketSockAddrToStr(Fsin);
}

void TWSocketMultiListenItem::Listen()
{
    FServer->ListenItem(*this);
}

void TWSocketMultiListenItem::Close()
{
    FServer->CloseItem(*this);
}

void TWSocketMultiListenItem::Pause()
{
    FServer->PauseItem(*this);
}

void TWSocketMultiListenItem::Resume()
{
    FServer->ResumeItem(*this);
}

// Fails on every call with WSAEOPNOTSUPP, stored both as the socket error and as the item's
// FLastError; the listen hooks reach these two methods.
bool TWSocketMultiListenItem::SetAddressListChangeNotification()
{
    // Linux offers no address-list notifications.
    WSocket_WSASetLastError(WSAEOPNOTSUPP);
    FLastError = WSAEOPNOTSUPP;
    return false;
}

bool TWSocketMultiListenItem::SetRoutingInterfaceChangeNotification()
{
    WSocket_WSASetLastError(WSAEOPNOTSUPP);
    FLastError = WSAEOPNOTSUPP;
    return false;
}

// The user's settings (address, port, family, backlog) and FLastError survive, so a closed item
// can listen again without being set up anew.
void TWSocketMultiListenItem::Reset()
{
    FHSocket.Reset();
    FPortNum = 0;
    FState = TSocketState::wsClosed;
    FPaused = false;
    FAcceptSuspended = false;
    FCloseInvoked = false;
    Fsin = sockaddr_storage{};
}

// --- TWSocketMultiListenCollection -----------------------------------------------------------

TWSocketMultiListenCollection::TWSocketMultiListenCollection(TCustomMultiListenWSocketServer& owner)
    : FOwner(&owner)
{
}

TWSocketMultiListenItem& TWSocketMultiListenCollection::Add()
{
    // Items are held by unique_ptr, so references handed out stay valid when the vector grows or
    // shifts.
    FItems.push_back(std::make_unique<TWSocketMultiListenItem>(*FOwner));
    return *FItems.back();
}

TWSocketMultiListenItem& TWSocketMultiListenCollection::Insert(int index)
{
    // Out-of-range positions are clamped: with two items, Insert(-3) puts the new item first and
    // Insert(99) puts it at index 2.
    index = std::clamp(index, 0, Count());
    auto it =
        FItems.insert(FItems.begin() + index, std::make_unique<TWSocketMultiListenItem>(*FOwner));
    return **it;
}

void TWSocketMultiListenCollection::Delete(int index)
{
    // An index outside the collection is ignored without an error.
    if (index < 0 || index >= Count())
        return;
    // Closed before the erase so that CloseItem can still find the item's index for error text and
    // raise the session-closed event.
    FOwner->CloseItem(Items(index));
    FItems.erase(FItems.begin() + index);
}

void TWSocketMultiListenCollection::Clear()
{
    // Unlike Delete, no CloseItem runs here, so no session-closed event is raised for the items
    // destroyed.
    FItems.clear();
}

int TWSocketMultiListenCollection::FindItemIndex(TSocket hSocket) const
{
    // INVALID_SOCKET is never matched, so closed items, whose handles are reset, cannot be found
    // by it.
    if (hSocket == INVALID_SOCKET)
        return -1;
    for (int i = 0; i < Count(); ++i) {
        if (FItems[static_cast<std::size_t>(i)]->HSocket() == hSocket)
            return i;
    }
    return -1;
}

TWSocketMultiListenItem* TWSocketMultiListenCollection::FindItemHandle(TSocket hSocket) const
{
    const int index = FindItemIndex(hSocket);
    // The pointer points into the collection and dangles once Delete or Clear removes that item.
    return index < 0 ? nullptr : FItems[static_cast<std::size_t>(index)].get();
}

// Compares addresses, so it works for items that are not listening; an item of another server
// gives -1.
int TWSocketMultiListenCollection::FindItemID(const TWSocketMultiListenItem& item) const
{
    for (int i = 0; i < Count(); ++i) {
        if (FItems[static_cast<std::size_t>(i)].get() == &item)
            return i;
    }
    return -1;
}

// --- TCustomMultiListenWSocketServer -----------------------------------------------------------

TCustomMultiListenWSocketServer::TCustomMultiListenWSocketServer(TComponent* owner)
    : TCustomWSocketServer(owner),
      FMultiListenSockets(std::make_unique<TWSocketMultiListenCollection>(*this))
{
}

TCustomMultiListenWSocketServer::~TCustomMultiListenWSocketServer()
{
    // Set before the items go so that CloseItem skips TriggerSessionClosed while the collection is
    // destroyed.
    FDestroyingItems = true;
    FMultiListenSockets.reset();
}

void TCustomMultiListenWSocketServer::HandleAsyncSelect(TMessage& msg)
{
    // WParam carries the socket that raised the notification; LParam packs the event bits and the
    // error code.
    const auto handle = static_cast<TSocket>(msg.WParam);
    // A listening socket has nothing to read or write: only accept, close
    // and the change notices are handled.
    const std::uint32_t events =
        WSAGetSelectEvent(msg.LParam) &
        (FD_ACCEPT | FD_CLOSE | FD_ROUTING_INTERFACE_CHANGE | FD_ADDRESS_LIST_CHANGE);
    const auto error = static_cast<std::uint16_t>(WSAGetSelectError(msg.LParam));

    // The main socket is checked first; index -1 makes Accept and SuspendAccepting fall through to
    // the base class.
    if (FHSocket.Valid() && handle == FHSocket.Get()) {
        FMultiListenIndex = -1;
        if (!FPaused)
            DispatchSelectEvents(events, error, [this, handle] { return FHSocket.Get() == handle; });
        return;
    }

    const int index = FMultiListenSockets->FindItemIndex(handle);
    if (index < 0)
        return; // a late notification for a handle that is gone
    // Set before dispatch so that Accept and SuspendAccepting, called from the handlers, act on
    // this item.
    FMultiListenIndex = index;
    if (FMultiListenSockets->Items(index).Paused())
        return;
    // A handler may have closed or deleted the item meanwhile.
    DispatchSelectEvents(
        events, error, [this, handle] { return FMultiListenSockets->FindItemIndex(handle) >= 0; },
        [this, handle](std::uint16_t closeError) {
            // Finds the item again by handle instead of holding a reference across the handlers.
            ItemFdClose(*FMultiListenSockets->FindItemHandle(handle), closeError);
        });
}

TSocket TCustomMultiListenWSocketServer::Accept()
{
    // Index -1 (main socket) or one past the end after deletions falls back to the base class.
    if (FMultiListenIndex < 0 || FMultiListenIndex >= FMultiListenSockets->Count())
        return TCustomWSocketServer::Accept();

    TWSocketMultiListenItem& item = FMultiListenSockets->Items(FMultiListenIndex);
    // A paused item is still wsListening and may accept; a closed or half-opened item gives
    // WSAEINVAL.
    if (item.FState != TSocketState::wsListening) {
        WSocket_WSASetLastError(WSAEINVAL);
        ReportItemError(item, kFuncNotListening);
        return INVALID_SOCKET;
    }
    sockaddr_storage peer{};
    // The length passed is that of an IPv6 address, which holds a peer of either family.
    FASocket = AcceptPending(item.FHSocket.Get(), peer, sizeof(sockaddr_in6));
    if (FASocket == INVALID_SOCKET) {
        const int code = WSocket_WSAGetLastError();
        item.FLastError = code;
        FLastError = code;
        // The error is recorded on the item and the server, but transient codes are not raised, so
        // the caller may simply try again later.
        if (!IsTransientAcceptError(code))
            ReportItemError(item, kFuncAccept, {}, code);
    }
    return FASocket;
}

void TCustomMultiListenWSocketServer::SuspendAccepting()
{
    if (FMultiListenIndex < 0 || FMultiListenIndex >= FMultiListenSockets->Count()) {
        TCustomWSocketServer::SuspendAccepting();
        return;
    }
    TWSocketMultiListenItem& item = FMultiListenSockets->Items(FMultiListenIndex);
    // FAcceptSuspended copies FPaused so it is true only if PauseItem really paused; a failed
    // re-register leaves nothing to resume.
    if (!item.FAcceptSuspended && !item.FPaused && item.FHSocket.Valid()) {
        PauseItem(item);
        item.FAcceptSuspended = item.FPaused;
    }
    // Armed even when the item was already paused, so a retry still happens.
    ArmAcceptRetry();
}

void TCustomMultiListenWSocketServer::ResumeAccepting()
{
    // The main socket resumes first, then every item paused by SuspendAccepting; items paused
    // through Pause have the flag clear and stay paused.
    TCustomWSocketServer::ResumeAccepting();
    for (int i = 0; i < FMultiListenSockets->Count(); ++i) {
        TWSocketMultiListenItem& item = FMultiListenSockets->Items(i);
        if (!item.FAcceptSuspended)
            continue;
        item.FAcceptSuspended = false;
        // An item closed meanwhile only loses its flag.
        if (item.FState == TSocketState::wsListening)
            ResumeItem(item);
    }
}

void TCustomMultiListenWSocketServer::Listen()
{
    // Reset before the base call so that the main socket's errors and events are not charged to
    // the item last handled.
    FMultiListenIndex = -1;
    TCustomWSocketServer::Listen();
}

void TCustomMultiListenWSocketServer::Close()
{
    FMultiListenIndex = -1;
    TCustomWSocketServer::Close();
}

void TCustomMultiListenWSocketServer::MultiListen()
{
    // The main socket starts first; an exception from Listen or ListenItem leaves this loop, so
    // later items stay unstarted.
    if (State() != TSocketState::wsListening)
        Listen();
    for (int i = 0; i < FMultiListenSockets->Count(); ++i) {
        TWSocketMultiListenItem& item = FMultiListenSockets->Items(i);
        if (item.State() != TSocketState::wsListening)
            ListenItem(item);
    }
}

void TCustomMultiListenWSocketServer::MultiListenEx(std::string& errors)
{
    errors.clear();
    if (State() != TSocketState::wsListening) {
        try {
            Listen();
        } catch (const std::exception& e) {
            // The main socket is "Socket 1" and item i is "Socket i+2", so item 0 shows as "Socket
            // 2".
            errors = "Socket 1 Listen Failed: " + Addr() + " port " + Port() + " - " + e.what();
        }
    }
    for (int i = 0; i < FMultiListenSockets->Count(); ++i) {
        TWSocketMultiListenItem& item = FMultiListenSockets->Items(i);
        if (item.State() == TSocketState::wsListening)
            continue;
        try {
            ListenItem(item);
        } catch (const std::exception& e) {
            // CR LF goes only between lines; the text never ends with one.
            if (!errors.empty())
                errors += "\r\n";
            errors += "Socket " + std::to_string(i + 2) + " Listen Failed: " + item.Addr() +
                      " port " + item.Port() + " - " + e.what();
        }
    }
}

void TCustomMultiListenWSocketServer::MultiClose()
{
    // Only sockets not already closed are closed, so a second MultiClose raises no events.
    if (State() != TSocketState::wsClosed)
        Close();
    for (int i = 0; i < FMultiListenSockets->Count(); ++i) {
        TWSocketMultiListenItem& item = FMultiListenSockets->Items(i);
        if (item.State() != TSocketState::wsClosed)
            CloseItem(item);
    }
}

bool TCustomMultiListenWSocketServer::ListenAllOK() const
{
    // With an empty collection the answer is the main socket's state alone.
    if (State() != TSocketState::wsListening)
        return false;
    for (int i = 0; i < FMultiListenSockets->Count(); ++i) {
        if (FMultiListenSockets->Items(i).State() != TSocketState::wsListening)
            return false;
    }
    return true;
}

std::string TCustomMultiListenWSocketServer::ListenStates() const
{
    const auto line = [](int number, TSocketState state, TSocketFamily family,
                         const std::string& addr, const std::string& port) {
        return "Socket " + std::to_string(number) +
               " State: " + std::string(SocketStateText(state)) + " " +
               std::string(SocketFamilyText(family)) + " on " + addr + " port " + port + "\r\n";
    };
    const bool listening = State() == TSocketState::wsListening;
    // A listening socket shows the port it really bound: configured as "0", it shows the number
    // the system assigned.
    std::string result = line(1, State(), SocketFamily(), Addr(), listening ? BindPort() : Port());
    for (int i = 0; i < FMultiListenSockets->Count(); ++i) {
        const TWSocketMultiListenItem& item = FMultiListenSockets->Items(i);
        const bool itemListening = item.State() == TSocketState::wsListening;
        result += line(i + 2, item.State(), item.SocketFamily(), item.Addr(),
                       itemListening ? item.BindPort() : item.Port());
    }
    return result;
}

void TCustomMultiListenWSocketServer::ListenItem(TWSocketMultiListenItem& item)
{
    // The index points at this item for the whole listen, including error reports from the hooks,
    // and is restored on return.
    const TIndexScope scope(FMultiListenIndex, FMultiListenSockets->FindItemID(item));
    // Cleared first so a failed attempt leaves no bound port from an earlier one.
    item.FBindPort.clear();

    if (item.FState != TSocketState::wsClosed) {
        WSocket_WSASetLastError(WSAEINVAL);
        ReportItemError(item, kFuncItemAlreadyListening);
        return;
    }
    // The protocol is the server's own setting and is compared trimmed and in lower case, so " TCP
    // " passes; items are stream sockets only.
    if (AsciiLower(TrimBlanks(Proto())) != "tcp") {
        WSocket_WSASetLastError(WSAEINVAL);
        ReportItemError(item, kFuncItemProtoUnsupported);
        return;
    }
    if (item.FPort.empty()) {
        WSocket_WSASetLastError(WSAEINVAL);
        ReportItemError(item, kFuncItemPortNotAssigned);
        return;
    }
    if (item.FAddr.empty()) {
        WSocket_WSASetLastError(WSAEINVAL);
        ReportItemError(item, kFuncItemAddrNotAssigned);
        return;
    }

    try {
        // A service name resolves through the "tcp" entries; the address resolves in the item's
        // family and the port is then written into it.
        item.FPortNum = static_cast<int>(WSocketResolvePort(item.FPort, "tcp"));
        item.Fsin = ResolveSockAddr(item.FAddr, item.FSocketFamily);
        SetSockAddrPort(item.Fsin, static_cast<std::uint32_t>(item.FPortNum));
    } catch (const ESocketException& e) {
        // Reset drops any partial resolution before the error is raised again with the "listen: "
        // prefix.
        item.Reset();
        RaiseSocketException(std::string(kListenPrefix) + e.what());
        return;
    }

    DeleteBufferedData();
    const TListenHooks hooks{
        .ReportError =
            [this, &item](TListenStep step, int code) {
                const std::string friendly =
                    step == TListenStep::lsBind
                        ? ListenBindFriendlyText(code, item.FAddr, item.FPort)
                        : std::string();
                // Only a failed bind gets the friendly text built from the item's address and
                // port.
                ReportItemError(item, ItemListenStepFunc(step), friendly, code);
            },
        // Item states change without OnChangeState: that event belongs to
        // the main socket.
        .ChangeState = [&item](TSocketState state) { item.FState = state; },
        .HandleDropped = [&item] { item.FState = TSocketState::wsClosed; },
        .SetAddressListChangeNotification =
            [&item] { return item.SetAddressListChangeNotification(); },
        .SetRoutingInterfaceChangeNotification =
            [&item] { return item.SetRoutingInterfaceChangeNotification(); },
    };
    const TListenParams params{item.Fsin,           SOCK_STREAM, IPPROTO_TCP,
                               item.FListenBacklog, false,       ExclusiveAddr()};
    // On failure the hooks have already reported and set the item's state.
    if (!OpenListeningHandle(params, item.FHSocket, hooks))
        return;

    sockaddr_storage bound{};
    socklen_t boundLen = sizeof(bound);
    // getsockname gives the port actually bound, which differs from FPort when that was "0";
    // "error" marks a failed query.
    if (WSocket_GetSockName(item.FHSocket.Get(), reinterpret_cast<sockaddr*>(&bound), &boundLen) ==
        0)
        item.FBindPort = std::to_string(WSocketSockAddrPort(bound));
    else
        item.FBindPort = "error";

    // Saved on the item so that ResumeItem and ThreadAttach register the same event set again.
    item.FSelectEvent = ListenSelectEvents(FD_ACCEPT | FD_CLOSE);
    RegisterListeningHandle(item.FHSocket.Get(), Handle(), FMsg_WM_ASYNCSELECT, item.FSelectEvent,
                            FComponentOptions, hooks);
}

void TCustomMultiListenWSocketServer::ReportItemError(TWSocketMultiListenItem& item,
                                                      std::string_view func,
                                                      std::string_view friendlyMsg, int errCode)
{
    // An item outside the collection gives -1, which shows as "#-1" in the message.
    const int index = FMultiListenSockets->FindItemID(item);
    const TIndexScope scope(FMultiListenIndex, index);
    // Zero means the caller set the socket error just before, for example the WSAEINVAL of a
    // refused listen.
    const int code = errCode != 0 ? errCode : WSocket_WSAGetLastError();
    const std::string desc = WSocketErrorDesc(code);
    // Always the technical form: the index says which socket failed.
    const std::string text = std::string(kItemErrorPrefix) + std::to_string(index) + " " + desc +
                             " (#" + std::to_string(code) + " in " + std::string(func) + ")";
    // A reset or unconnected socket is dropped; the session-closed event fires only if the item
    // was not closed already.
    if (code == WSAECONNRESET || code == WSAENOTCONN) {
        item.FHSocket.Reset();
        if (item.FState != TSocketState::wsClosed)
            TriggerSessionClosed(static_cast<std::uint16_t>(code));
        item.FState = TSocketState::wsClosed;
    }
    item.FLastError = code;
    FLastError = code;
    // The item's and the server's last errors are stored before raising, so they can be read in a
    // handler.
    RaiseSocketException(text, code, Proto(), item.FPort, item.FAddr, func, friendlyMsg, desc);
}

void TCustomMultiListenWSocketServer::CloseItem(TWSocketMultiListenItem& item)
{
    // Without a handle there is nothing to close and no event; the item is only reset.
    if (!item.FHSocket.Valid()) {
        item.Reset();
        return;
    }
    if (item.FState != TSocketState::wsClosed) {
        const TIndexScope scope(FMultiListenIndex, FMultiListenSockets->FindItemID(item));
        // Linux releases the descriptor whatever close answers; an error is
        // reported, the handle is gone either way.
        if (WSocket_CloseSocket(item.FHSocket.Release()) != 0) {
            const int code = WSocket_WSAGetLastError();
            // WSANOTINITIALISED is not reported.
            if (code != WSANOTINITIALISED)
                ReportItemError(item, kFuncCloseSocket, {}, code);
        }
        item.FState = TSocketState::wsClosed;
        // FCloseInvoked, shared with ItemFdClose, makes the event fire once per close; Reset
        // clears it for the next listen.
        if (!FDestroyingItems && !item.FCloseInvoked) {
            item.FCloseInvoked = true;
            TriggerSessionClosed(0);
        }
    }
    item.Reset();
}

void TCustomMultiListenWSocketServer::ItemFdClose(TWSocketMultiListenItem& item,
                                                  std::uint16_t errCode)
{
    // A close notice for an item without a handle is ignored.
    if (!item.FHSocket.Valid())
        return;
    // The event carries the notice's error code and fires before the close, and the flag then
    // stops CloseItem from firing it again.
    if (!item.FCloseInvoked) {
        item.FCloseInvoked = true;
        TriggerSessionClosed(errCode);
    }
    if (item.FState != TSocketState::wsClosed)
        CloseItem(item);
}

void TCustomMultiListenWSocketServer::PauseItem(TWSocketMultiListenItem& item)
{
    if (item.FPaused || !item.FHSocket.Valid())
        return;
    // Registering zero events stops notifications but keeps the handle open; FPaused is set only
    // when that succeeds.
    if (WSocket_WSAAsyncSelect(item.FHSocket.Get(), HandleIfAttached(), 0, 0) == 0)
        item.FPaused = true;
}

void TCustomMultiListenWSocketServer::ResumeItem(TWSocketMultiListenItem& item)
{
    if (!item.FPaused || !item.FHSocket.Valid())
        return;
    // Registers the saved event set again; on failure the item stays paused.
    if (WSocket_WSAAsyncSelect(item.FHSocket.Get(), Handle(), FMsg_WM_ASYNCSELECT, item.FSelectEvent) ==
        0)
        item.FPaused = false;
}

void TCustomMultiListenWSocketServer::SetItemAddr(TWSocketMultiListenItem& item,
                                                  std::string_view value)
{
    const std::string text(TrimBlanks(value));
    item.FAddr = text;
    // The family follows the text, as it does on a socket: a literal forces
    // its own, a name gives back the family the user chose.
    if (WSocketIsIPv4Literal(text))
        item.FSocketFamily = TSocketFamily::sfIPv4;
    else if (WSocketIsIPv6Literal(text))
        item.FSocketFamily = TSocketFamily::sfIPv6;
    else
        item.FSocketFamily = item.FOldSocketFamily;
}

void TCustomMultiListenWSocketServer::ThreadDetach()
{
    // Only the thread that owns the socket unregisters the items, and it does so before the base
    // detach.
    if (CurrentThreadId() == ThreadID()) {
        for (int i = 0; i < FMultiListenSockets->Count(); ++i) {
            const TWSocketMultiListenItem& item = FMultiListenSockets->Items(i);
            if (item.FHSocket.Valid())
                WSocket_WSAAsyncSelect(item.FHSocket.Get(), 0, 0, 0);
        }
    }
    TCustomWSocketServer::ThreadDetach();
}

void TCustomMultiListenWSocketServer::ThreadAttach()
{
    // The base attach runs first so that Handle() is the new thread's window; paused items stay
    // unregistered.
    TCustomWSocketServer::ThreadAttach();
    for (int i = 0; i < FMultiListenSockets->Count(); ++i) {
        const TWSocketMultiListenItem& item = FMultiListenSockets->Items(i);
        if (item.FHSocket.Valid() && !item.FPaused)
            WSocket_WSAAsyncSelect(item.FHSocket.Get(), Handle(), FMsg_WM_ASYNCSELECT, item.FSelectEvent);
    }
}

// --- TWSocketServer ------------------------------------------------------------------------------

TWSocketServer::TWSocketServer(TComponent* owner) : TCustomMultiListenWSocketServer(owner) {}

TWSocketServer::~TWSocketServer() = default;
