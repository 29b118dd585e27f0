#include "net/wsocket_server.h"

#include "net/timer.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

namespace {

constexpr std::string_view kSourceServerWndProc = "TCustomWSocketServer.WndProc";
constexpr std::string_view kFuncNotListening = "not a listening socket";
constexpr std::string_view kFuncAccept = "Accept";
constexpr std::string_view kFuncCloseSocket = "Disconnect (closesocket)";
constexpr std::string_view kFuncItemAlreadyListening = "listen: socket is already listening";
constexpr std::string_view kFuncItemProtoUnsupported = "listen: protocol unsupported";
constexpr std::string_view kFuncItemPortNotAssigned = "listen: port not assigned";
constexpr std::string_view kFuncItemAddrNotAssigned = "listen: address not assigned";
constexpr std::string_view kFuncItemSocket = "listen: socket";
constexpr std::string_view kFuncItemExclusiveAddr = "setsockopt(SO_EXCLUSIVEADDRUSE)";
constexpr std::string_view kFuncItemBind = "listen: Bind";
constexpr std::string_view kFuncItemListen = "listen: Listen";
constexpr std::string_view kFuncItemSelect = "listen: WSAASyncSelect";
constexpr std::string_view kFuncItemAddrListNotify = "listen: SetAddressListChangeNotification";
constexpr std::string_view kFuncItemRoutingNotify = "listen: SetRoutingInterfaceChangeNotification";
constexpr std::string_view kListenPrefix = "listen: ";
constexpr std::string_view kAnotherServer = "Another server is already listening on ";
constexpr std::string_view kItemErrorPrefix = "Listening socket index #";
constexpr std::string_view kClientNamePart = "Client";
constexpr std::string_view kNoClientMade = "The client class made no client";

// Connections whose peer gave up between the handshake and the accept, or
// whose network failed meanwhile, are skipped in a row up to this count;
// each attempt takes one of them off the queue.
constexpr int kMaxSkippedInARow = 64;

enum class TAcceptFailure {
    afReport,         // a real fault of the listening socket: reported
    afNothingPending, // a notification without a connection behind it
    afSkipConnection, // this connection is gone; the next one may be fine
    afNoResources,    // out of descriptors or memory: try again later
};

TAcceptFailure ClassifyAcceptFailure(int code)
{
    switch (code) {
    case WSAEWOULDBLOCK:
        return TAcceptFailure::afNothingPending;
    case WSAEMFILE:  // EMFILE and ENFILE
    case WSAENOBUFS: // ENOBUFS and ENOMEM
        return TAcceptFailure::afNoResources;
    case WSAECONNABORTED:
    case WSAENETDOWN:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENOPROTOOPT:
    case WSAEOPNOTSUPP:
        return TAcceptFailure::afSkipConnection;
    default:
        break;
    }
    // Linux reports network errors already pending on the new connection
    // through accept; those without a Winsock number keep their errno.
    if (code == EPROTO || code == ENONET || code == WSocketErrnoToCode(EHOSTDOWN))
        return TAcceptFailure::afSkipConnection;
    return TAcceptFailure::afReport;
}

// Sets an index for the duration of a step and puts the old value back.
class TIndexScope
{
public:
    TIndexScope(int& field, int value) : FField(field), FOld(std::exchange(field, value)) {}
    ~TIndexScope() { FField = FOld; }
    TIndexScope(const TIndexScope&) = delete;
    TIndexScope& operator=(const TIndexScope&) = delete;

private:
    int& FField;
    int FOld;
};

std::string Trimmed(std::string_view text)
{
    const auto isBlank = [](unsigned char ch) { return std::isspace(ch) != 0; };
    while (!text.empty() && isBlank(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return std::string(text);
}

std::string Lowered(std::string_view text)
{
    std::string result = Trimmed(text);
    for (char& ch : result)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return result;
}

} // namespace

// --- TWSocketClient ------------------------------------------------------------------------

TWSocketClient::TWSocketClient(TComponent* owner) : TWSocket(owner) {}

TWSocketClient::~TWSocketClient() = default;

void TWSocketClient::StartConnection()
{
    if (!FBanner.empty())
        SendStr(FBanner + LineEnd());
}

void TWSocketClient::Dup(TSocket newHSocket)
{
    TWSocket::Dup(newHSocket);
    // Kept as text so they stay readable after the connection is gone. One
    // query gives both; when it fails the regular getters report why.
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof(peer);
    if (TWSocket::GetPeerName(peer, peerLen) == 0) {
        FPeerAddr = WSocketSockAddrToStr(peer);
        FPeerPort = std::to_string(WSocketSockAddrPort(peer));
    } else {
        FPeerAddr = TWSocket::GetPeerAddr();
        FPeerPort = TWSocket::GetPeerPort();
    }
}

std::string TWSocketClient::GetPeerAddr()
{
    return FPeerAddr;
}

std::string TWSocketClient::GetPeerPort()
{
    return FPeerPort;
}

void TWSocketClient::TriggerSessionClosed(std::uint16_t errCode)
{
    if (FSessionClosedFlag)
        return;
    FSessionClosedFlag = true;
    // The server frees the client later, from its own message: the client's
    // handlers, this one included, must be over by then.
    if (FServer != nullptr)
        FServer->PostClientClosed(*this, errCode);
    TWSocket::TriggerSessionClosed(errCode);
}

// --- TCustomWSocketServer --------------------------------------------------------------------

TCustomWSocketServer::TCustomWSocketServer(TComponent* owner) : TWSocket(owner)
{
    SetClientClass({});
    // The attach made by the socket core only claimed the core's numbers.
    DeallocateSocketWindow();
    AllocateSocketWindow();
    // Made now rather than when descriptors or memory have run out: the
    // retry must not itself need anything that is short then.
    FAcceptRetryTimer = std::make_unique<TOrvoTimer>(this);
    FAcceptRetryTimer->SetEnabled(false);
    FAcceptRetryTimer->SetOnTimer([this](TOrvoTimer& timer) {
        timer.SetEnabled(false);
        ResumeAccepting();
    });
}

TCustomWSocketServer::~TCustomWSocketServer()
{
    // The latest client first. Destroying a client closes its handle without
    // firing OnSessionClosed, so nothing is posted back here meanwhile.
    while (!FClientList.empty()) {
        std::unique_ptr<TWSocketClient> client = std::move(FClientList.back());
        FClientList.pop_back();
        client.reset();
    }
    FreeRetiredClients();
    FAcceptRetryTimer.reset();
    ReleaseWindowSlot();
}

void TCustomWSocketServer::SetClientClass(TWSocketClientClass value)
{
    if (value)
        FClientClass = std::move(value);
    else
        FClientClass = [](TComponent* owner) { return std::make_unique<TWSocketClient>(owner); };
}

void TCustomWSocketServer::SetAcceptRetryInterval(std::uint32_t value)
{
    FAcceptRetryInterval = std::max<std::uint32_t>(value, 1);
}

int TCustomWSocketServer::ClientCount() const
{
    return static_cast<int>(FClientList.size());
}

TWSocketClient* TCustomWSocketServer::Client(int index) const
{
    if (index < 0 || index >= static_cast<int>(FClientList.size()))
        return nullptr;
    return FClientList[static_cast<std::size_t>(index)].get();
}

bool TCustomWSocketServer::IsClient(const void* someThing) const
{
    // Compares addresses only: the pointer may name a client that is gone.
    return std::ranges::any_of(FClientList,
                               [&](const auto& client) { return client.get() == someThing; });
}

int TCustomWSocketServer::MsgIdsNeeded()
{
    return TWSocket::MsgIdsNeeded() + 1;
}

void TCustomWSocketServer::ClaimMsgIds()
{
    TWSocket::ClaimMsgIds();
    FMsg_WM_CLIENT_CLOSED = WndHandler()->AllocateMsgHandler(*this);
}

void TCustomWSocketServer::ReturnMsgIds()
{
    if (TOrvoWndHandler* handler = WndHandler(); handler != nullptr)
        handler->UnregisterMessage(FMsg_WM_CLIENT_CLOSED);
    TWSocket::ReturnMsgIds();
}

void TCustomWSocketServer::WndProc(TMessage& msg)
{
    if (msg.Msg != 0 && msg.Msg == FMsg_WM_CLIENT_CLOSED) {
        try {
            HandleClientClosedMsg(msg);
        } catch (const std::exception& e) {
            HandleBgException(e, kSourceServerWndProc);
        }
        return;
    }
    TWSocket::WndProc(msg);
}

void TCustomWSocketServer::PostClientClosed(TWSocketClient& client, std::uint16_t errCode)
{
    // The message carries the client's address and its id, nothing on the
    // heap: a message that never arrives leaks nothing, and one that
    // arrives late is recognised by the list lookup and the id.
    //   wParam: [ client id (31 bits) | error code (16 bits) ]
    //   lParam: the client
    const TWndHandle wnd = HandleIfAttached();
    if (wnd == 0)
        return;
    const auto wParam =
        (static_cast<std::uintptr_t>(static_cast<std::uint32_t>(client.CliId())) << 16) | errCode;
    TMessageLoop::PostMessage(wnd, FMsg_WM_CLIENT_CLOSED, wParam,
                              reinterpret_cast<std::intptr_t>(&client));
}

void TCustomWSocketServer::HandleClientClosedMsg(TMessage& msg)
{
    if (msg.LParam == 0) {
        FreeRetiredClients();
        return;
    }
    const auto* client = reinterpret_cast<const TWSocketClient*>(msg.LParam);
    const auto id = static_cast<std::int32_t>(msg.WParam >> 16);
    const auto error = static_cast<std::uint16_t>(msg.WParam & 0xFFFFu);
    // A client already freed, or a new client that happens to live at the
    // same address, is left alone.
    if (!IsClient(client))
        return;
    auto& listed = const_cast<TWSocketClient&>(*client);
    if (listed.CliId() != id)
        return;
    RemoveClient(listed, error);
}

void TCustomWSocketServer::RemoveClient(TWSocketClient& client, std::uint16_t error)
{
    try {
        TriggerClientDisconnect(client, error);
    } catch (...) {
        FreeClient(client);
        throw;
    }
    FreeClient(client);
}

void TCustomWSocketServer::FreeClient(TWSocketClient& client)
{
    client.SetCliId(0);
    const auto it = std::ranges::find_if(
        FClientList, [&](const auto& listed) { return listed.get() == &client; });
    if (it == FClientList.end())
        return;
    // Out of the list first, so the list is consistent while it dies.
    std::unique_ptr<TWSocketClient> doomed = std::move(*it);
    FClientList.erase(it);
    doomed.reset();
}

void TCustomWSocketServer::RetireClient(TWSocketClient& client)
{
    client.SetCliId(0);
    const auto it = std::ranges::find_if(
        FClientList, [&](const auto& listed) { return listed.get() == &client; });
    if (it == FClientList.end())
        return;
    // The caller may be one of this client's own handlers (a request handler
    // that stops the server, say), which goes on using the object when this
    // returns. So the client leaves the list now, hears nothing more from
    // its connection, and is freed from the server's own message.
    FRetiredClients.push_back(std::move(*it));
    FClientList.erase(it);
    client.Pause();
    if (FRetiredClients.size() == 1) {
        if (const TWndHandle wnd = HandleIfAttached(); wnd != 0)
            TMessageLoop::PostMessage(wnd, FMsg_WM_CLIENT_CLOSED, 0, 0);
    }
}

void TCustomWSocketServer::FreeRetiredClients()
{
    // Taken out first: a client's destructor must find the list consistent.
    std::vector<std::unique_ptr<TWSocketClient>> retired = std::move(FRetiredClients);
    FRetiredClients.clear();
    while (!retired.empty())
        retired.pop_back();
}

void TCustomWSocketServer::Disconnect(TWSocketClient& client)
{
    if (!IsClient(&client))
        return;
    try {
        TriggerClientDisconnect(client, WSAECONNABORTED);
    } catch (...) {
        RetireClient(client);
        throw;
    }
    RetireClient(client);
}

void TCustomWSocketServer::DisconnectAll()
{
    while (ClientCount() > 0)
        Disconnect(*Client(0));
}

void TCustomWSocketServer::Listen()
{
    FAcceptSuspended = false;
    TWSocket::Listen();
    FBindPort = GetXPort();
}

bool TCustomWSocketServer::IsTransientAcceptError(int code)
{
    return ClassifyAcceptFailure(code) != TAcceptFailure::afReport;
}

TSocket TCustomWSocketServer::AcceptPending(TSocket listener, sockaddr_storage& peer,
                                            socklen_t peerLen)
{
    for (int skipped = 0;; ++skipped) {
        socklen_t len = peerLen;
        const TSocket s = WSocket_Accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
        if (s != INVALID_SOCKET)
            return s;
        if (ClassifyAcceptFailure(WSocket_WSAGetLastError()) != TAcceptFailure::afSkipConnection ||
            skipped >= kMaxSkippedInARow)
            return INVALID_SOCKET;
    }
}

TSocket TCustomWSocketServer::Accept()
{
    if (FState != TSocketState::wsListening) {
        WSocket_WSASetLastError(WSAEINVAL);
        ReportSocketError(kFuncNotListening);
        return INVALID_SOCKET;
    }
    // The peer's address lands in this socket's address record.
    const socklen_t len = FAddrFormat == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    FASocket = AcceptPending(FHSocket.Get(), Fsin, len);
    if (FASocket == INVALID_SOCKET) {
        const int code = WSocket_WSAGetLastError();
        FLastError = code;
        // Running out of descriptors must not end the listener: reporting
        // would raise, and the background handling would abort it.
        if (!IsTransientAcceptError(code))
            ReportSocketError(kFuncAccept, code);
    }
    return FASocket;
}

void TCustomWSocketServer::ArmAcceptRetry()
{
    FAcceptRetryTimer->SetInterval(FAcceptRetryInterval);
    FAcceptRetryTimer->SetEnabled(true);
}

void TCustomWSocketServer::SuspendAccepting()
{
    // The connection that could not be taken is still pending, and the
    // platform would report it again at once: no notifications until the
    // timer lets the listener try again.
    if (!FAcceptSuspended && !FPaused && FHSocket.Valid()) {
        FAcceptSuspended = true;
        Pause();
    }
    ArmAcceptRetry();
}

void TCustomWSocketServer::ResumeAccepting()
{
    if (!FAcceptSuspended)
        return;
    FAcceptSuspended = false;
    // Registering again reports a connection that is still waiting.
    if (FState == TSocketState::wsListening)
        Resume();
}

void TCustomWSocketServer::TriggerSessionAvailable(std::uint16_t errCode)
{
    TWSocket::TriggerSessionAvailable(errCode);
    if (errCode != 0)
        return;

    // The connection is taken before the client object exists, so a failure
    // to take it costs no client, no id and no events.
    TSocketHandle accepted(Accept());
    if (!accepted.Valid()) {
        const TAcceptFailure failure = ClassifyAcceptFailure(FLastError);
        if (failure == TAcceptFailure::afNoResources || failure == TAcceptFailure::afSkipConnection)
            SuspendAccepting();
        return;
    }

    if (FClientNum >= kMaxClientId)
        FClientNum = 0;
    ++FClientNum;
    const std::int32_t id = FClientNum;

    TWSocketClient* client = nullptr;
    {
        std::unique_ptr<TWSocketClient> made = FClientClass(this);
        if (!made)
            throw EOrvoException(std::string(kNoClientMade));
        client = made.get();
        FClientList.push_back(std::move(made));
    }
    try {
        client->SetCliId(id);
        client->OnBgException = OnBgException;
        client->SetSocketErrs(SocketErrs());
        client->SetBandwidthLimit(BandwidthLimit());
        client->SetBandwidthSampling(BandwidthSampling());
        TriggerClientCreate(*client);
    } catch (...) {
        if (IsClient(client))
            FreeClient(*client);
        throw; // the pending connection closes with `accepted`
    }
    if (!IsClient(client))
        return; // OnClientCreate disconnected it

    client->SetName(Name() + std::string(kClientNamePart) + std::to_string(id));
    client->SetBanner(FBanner);
    client->SetServer(this);

    try {
        client->Dup(accepted.Release());
    } catch (const std::exception& e) {
        // The connection could not be adopted (no memory for its
        // registration, say). That is this client's end, not the
        // listener's: it is reported and dropped, and the server goes on
        // accepting.
        ReportUnhandled(e);
        if (IsClient(client))
            Disconnect(*client);
        return;
    }

    TriggerClientConnect(*client, errCode);

    // A handler may have closed or disconnected the client meanwhile.
    if (!IsClient(client) || client->State() != TSocketState::wsConnected)
        return;
    if (FMaxClients > 0 && FMaxClients < ClientCount()) {
        client->SetBanner(FBannerTooBusy);
        client->StartConnection();
        client->CloseDelayed();
    } else {
        client->StartConnection();
    }
}

void TCustomWSocketServer::TriggerClientCreate(TWSocketClient& client)
{
    if (OnClientCreate)
        OnClientCreate(*this, client);
}

void TCustomWSocketServer::TriggerClientConnect(TWSocketClient& client, std::uint16_t error)
{
    if (OnClientConnect)
        OnClientConnect(*this, client, error);
}

void TCustomWSocketServer::TriggerClientDisconnect(TWSocketClient& client, std::uint16_t error)
{
    if (OnClientDisconnect)
        OnClientDisconnect(*this, client, error);
}

// --- TWSocketMultiListenItem -----------------------------------------------------------------

TWSocketMultiListenItem::TWSocketMultiListenItem(TCustomMultiListenWSocketServer& server)
    : FServer(&server)
{
}

TWSocketMultiListenItem::~TWSocketMultiListenItem()
{
    // Dropping the registration with the handle: no event, the server is
    // being torn down or the item deleted.
    if (FHSocket != INVALID_SOCKET)
        WSocket_CloseSocket(std::exchange(FHSocket, INVALID_SOCKET));
}

void TWSocketMultiListenItem::SetAddr(std::string_view value)
{
    FServer->SetItemAddr(*this, value);
}

void TWSocketMultiListenItem::SetPort(std::string_view value)
{
    FPort = Trimmed(value);
}

void TWSocketMultiListenItem::SetSocketFamily(TSocketFamily value)
{
    FSocketFamily = value;
    FOldSocketFamily = value;
}

std::string TWSocketMultiListenItem::AddrResolved() const
{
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

void TWSocketMultiListenItem::Reset()
{
    FHSocket = INVALID_SOCKET;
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
    FItems.push_back(std::make_unique<TWSocketMultiListenItem>(*FOwner));
    return *FItems.back();
}

TWSocketMultiListenItem& TWSocketMultiListenCollection::Insert(int index)
{
    index = std::clamp(index, 0, Count());
    auto it =
        FItems.insert(FItems.begin() + index, std::make_unique<TWSocketMultiListenItem>(*FOwner));
    return **it;
}

void TWSocketMultiListenCollection::Delete(int index)
{
    if (index < 0 || index >= Count())
        return;
    FOwner->CloseItem(Items(index));
    FItems.erase(FItems.begin() + index);
}

void TWSocketMultiListenCollection::Clear()
{
    FItems.clear();
}

int TWSocketMultiListenCollection::FindItemIndex(TSocket hSocket) const
{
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
    return index < 0 ? nullptr : FItems[static_cast<std::size_t>(index)].get();
}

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
    FDestroyingItems = true;
    FMultiListenSockets.reset();
}

void TCustomMultiListenWSocketServer::HandleAsyncSelect(TMessage& msg)
{
    const auto handle = static_cast<TSocket>(msg.WParam);
    const std::uint32_t events = WSAGetSelectEvent(msg.LParam);
    const auto error = static_cast<std::uint16_t>(WSAGetSelectError(msg.LParam));
    struct TSelectMessageReset
    {
        std::uint16_t& Field;
        ~TSelectMessageReset() { Field = 0; }
    } reset{FSelectMessage};

    if (FHSocket.Valid() && handle == FHSocket.Get()) {
        FMultiListenIndex = -1;
        if (FPaused)
            return;
        // A listening socket has nothing to read or write: only accept,
        // close and the change notices are handled, in this order.
        if ((events & FD_ACCEPT) != 0) {
            FSelectMessage = FD_ACCEPT;
            Do_FD_ACCEPT(error);
        }
        if ((events & FD_CLOSE) != 0 && FHSocket.Get() == handle) {
            FSelectMessage = FD_CLOSE;
            Do_FD_CLOSE(error);
        }
        if ((events & FD_ROUTING_INTERFACE_CHANGE) != 0 && FHSocket.Get() == handle) {
            FSelectMessage = FD_ROUTING_INTERFACE_CHANGE;
            Do_FD_ROUTING_INTERFACE_CHANGE(error);
        }
        if ((events & FD_ADDRESS_LIST_CHANGE) != 0 && FHSocket.Get() == handle) {
            FSelectMessage = FD_ADDRESS_LIST_CHANGE;
            Do_FD_ADDRESS_LIST_CHANGE(error);
        }
        return;
    }

    const int index = FMultiListenSockets->FindItemIndex(handle);
    if (index < 0)
        return; // a late notification for a handle that is gone
    FMultiListenIndex = index;
    if (FMultiListenSockets->Items(index).Paused())
        return;
    if ((events & FD_ACCEPT) != 0) {
        FSelectMessage = FD_ACCEPT;
        Do_FD_ACCEPT(error);
    }
    // A handler may have closed or deleted the item meanwhile.
    const auto itemStillThere = [&] { return FMultiListenSockets->FindItemIndex(handle) >= 0; };
    if ((events & FD_CLOSE) != 0 && itemStillThere()) {
        FSelectMessage = FD_CLOSE;
        ItemFdClose(*FMultiListenSockets->FindItemHandle(handle), error);
    }
    if ((events & FD_ROUTING_INTERFACE_CHANGE) != 0 && itemStillThere()) {
        FSelectMessage = FD_ROUTING_INTERFACE_CHANGE;
        Do_FD_ROUTING_INTERFACE_CHANGE(error);
    }
    if ((events & FD_ADDRESS_LIST_CHANGE) != 0 && itemStillThere()) {
        FSelectMessage = FD_ADDRESS_LIST_CHANGE;
        Do_FD_ADDRESS_LIST_CHANGE(error);
    }
}

TSocket TCustomMultiListenWSocketServer::Accept()
{
    if (FMultiListenIndex < 0 || FMultiListenIndex >= FMultiListenSockets->Count())
        return TCustomWSocketServer::Accept();

    TWSocketMultiListenItem& item = FMultiListenSockets->Items(FMultiListenIndex);
    if (item.FState != TSocketState::wsListening) {
        WSocket_WSASetLastError(WSAEINVAL);
        ReportItemError(item, kFuncNotListening);
        return INVALID_SOCKET;
    }
    sockaddr_storage peer{};
    FASocket = AcceptPending(item.FHSocket, peer, sizeof(sockaddr_in6));
    if (FASocket == INVALID_SOCKET) {
        const int code = WSocket_WSAGetLastError();
        item.FLastError = code;
        FLastError = code;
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
    if (!item.FAcceptSuspended && !item.FPaused && item.FHSocket != INVALID_SOCKET) {
        PauseItem(item);
        item.FAcceptSuspended = item.FPaused;
    }
    ArmAcceptRetry();
}

void TCustomMultiListenWSocketServer::ResumeAccepting()
{
    TCustomWSocketServer::ResumeAccepting();
    for (int i = 0; i < FMultiListenSockets->Count(); ++i) {
        TWSocketMultiListenItem& item = FMultiListenSockets->Items(i);
        if (!item.FAcceptSuspended)
            continue;
        item.FAcceptSuspended = false;
        if (item.FState == TSocketState::wsListening)
            ResumeItem(item);
    }
}

void TCustomMultiListenWSocketServer::Listen()
{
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
            if (!errors.empty())
                errors += "\r\n";
            errors += "Socket " + std::to_string(i + 2) + " Listen Failed: " + item.Addr() +
                      " port " + item.Port() + " - " + e.what();
        }
    }
}

void TCustomMultiListenWSocketServer::MultiClose()
{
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
    const TIndexScope scope(FMultiListenIndex, FMultiListenSockets->FindItemID(item));
    item.FBindPort.clear();

    if (item.FState != TSocketState::wsClosed) {
        WSocket_WSASetLastError(WSAEINVAL);
        ReportItemError(item, kFuncItemAlreadyListening);
        return;
    }
    if (Lowered(Proto()) != "tcp") {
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
        item.FPortNum = static_cast<int>(WSocketResolvePort(item.FPort, "tcp"));
        sockaddr_storage address{};
        if (item.FSocketFamily == TSocketFamily::sfIPv4) {
            auto& v4 = reinterpret_cast<sockaddr_in&>(address);
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = WSocketResolveHost(item.FAddr);
        } else {
            int family = AF_UNSPEC;
            int preferred = AF_UNSPEC;
            if (item.FSocketFamily == TSocketFamily::sfIPv6)
                family = preferred = AF_INET6;
            else if (item.FSocketFamily == TSocketFamily::sfAnyIPv4)
                preferred = AF_INET;
            else if (item.FSocketFamily == TSocketFamily::sfAnyIPv6)
                preferred = AF_INET6;
            WSocketResolveHostFamily(item.FAddr, family, preferred, address);
        }
        const std::uint16_t port = htons(static_cast<std::uint16_t>(item.FPortNum));
        if (address.ss_family == AF_INET6)
            reinterpret_cast<sockaddr_in6&>(address).sin6_port = port;
        else
            reinterpret_cast<sockaddr_in&>(address).sin_port = port;
        item.Fsin = address;
    } catch (const ESocketException& e) {
        item.Reset();
        RaiseSocketException(std::string(kListenPrefix) + e.what());
        return;
    }

    DeleteBufferedData();
    const int family = item.Fsin.ss_family;
    const TSocket s = WSocket_Socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        ReportItemError(item, kFuncItemSocket);
        return;
    }
    item.FHSocket = s;

    // A failure before the handle is listening leaves no handle behind,
    // also when the report raises.
    const auto reportAndDropHandle = [&](std::string_view func, std::string_view friendly,
                                         int code) {
        const auto dropHandle = [&] {
            if (item.FHSocket != INVALID_SOCKET)
                WSocket_CloseSocket(std::exchange(item.FHSocket, INVALID_SOCKET));
            item.FState = TSocketState::wsClosed;
        };
        try {
            ReportItemError(item, func, friendly, code);
        } catch (...) {
            dropHandle();
            throw;
        }
        dropHandle();
    };

    // Exclusive use of the address, as on the main socket (SO_REUSEADDR on
    // a listening TCP socket; never SO_REUSEPORT).
    const int on = 1;
    if (ExclusiveAddr() && WSocket_SetSockOpt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        reportAndDropHandle(kFuncItemExclusiveAddr, {}, WSocket_WSAGetLastError());
        return;
    }
    const socklen_t addrLen = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (WSocket_Bind(s, reinterpret_cast<const sockaddr*>(&item.Fsin), addrLen) != 0) {
        const int code = WSocket_WSAGetLastError();
        std::string friendly;
        if (code == WSAEADDRINUSE || code == WSAEACCES)
            friendly = std::string(kAnotherServer) + item.FAddr + ":" + item.FPort;
        reportAndDropHandle(kFuncItemBind, friendly, code);
        return;
    }
    // Item states change without OnChangeState: that event belongs to the
    // main socket.
    item.FState = TSocketState::wsBound;
    if (WSocket_Listen(s, item.FListenBacklog) != 0) {
        ReportItemError(item, kFuncItemListen);
        return;
    }
    item.FState = TSocketState::wsListening;

    sockaddr_storage bound{};
    socklen_t boundLen = sizeof(bound);
    if (WSocket_GetSockName(s, reinterpret_cast<sockaddr*>(&bound), &boundLen) == 0)
        item.FBindPort = std::to_string(WSocketSockAddrPort(bound));
    else
        item.FBindPort = "error";

    item.FSelectEvent = FD_ACCEPT | FD_CLOSE;
    if (FComponentOptions.Contains(TWSocketOption::wsoNotifyAddressListChange))
        item.FSelectEvent |= FD_ADDRESS_LIST_CHANGE;
    if (FComponentOptions.Contains(TWSocketOption::wsoNotifyRoutingInterfaceChange))
        item.FSelectEvent |= FD_ROUTING_INTERFACE_CHANGE;
    if (WSocket_WSAAsyncSelect(s, Handle(), FMsg_WM_ASYNCSELECT, item.FSelectEvent) != 0) {
        ReportItemError(item, kFuncItemSelect);
        return;
    }
    if (FComponentOptions.Contains(TWSocketOption::wsoNotifyAddressListChange) &&
        !item.SetAddressListChangeNotification()) {
        ReportItemError(item, kFuncItemAddrListNotify);
        return;
    }
    if (FComponentOptions.Contains(TWSocketOption::wsoNotifyRoutingInterfaceChange) &&
        !item.SetRoutingInterfaceChangeNotification())
        ReportItemError(item, kFuncItemRoutingNotify);
}

void TCustomMultiListenWSocketServer::ReportItemError(TWSocketMultiListenItem& item,
                                                      std::string_view func,
                                                      std::string_view friendlyMsg, int errCode)
{
    const int index = FMultiListenSockets->FindItemID(item);
    const TIndexScope scope(FMultiListenIndex, index);
    const int code = errCode != 0 ? errCode : WSocket_WSAGetLastError();
    const std::string desc = WSocketErrorDesc(code);
    // Always the technical form: the index says which socket failed.
    const std::string text = std::string(kItemErrorPrefix) + std::to_string(index) + " " + desc +
                             " (#" + std::to_string(code) + " in " + std::string(func) + ")";
    if (code == WSAECONNRESET || code == WSAENOTCONN) {
        if (item.FHSocket != INVALID_SOCKET)
            WSocket_CloseSocket(std::exchange(item.FHSocket, INVALID_SOCKET));
        if (item.FState != TSocketState::wsClosed)
            TriggerSessionClosed(static_cast<std::uint16_t>(code));
        item.FState = TSocketState::wsClosed;
    }
    item.FLastError = code;
    FLastError = code;
    RaiseSocketException(text, code, Proto(), item.FPort, item.FAddr, func, friendlyMsg, desc);
}

void TCustomMultiListenWSocketServer::CloseItem(TWSocketMultiListenItem& item)
{
    if (item.FHSocket == INVALID_SOCKET) {
        item.Reset();
        return;
    }
    if (item.FState != TSocketState::wsClosed) {
        const TIndexScope scope(FMultiListenIndex, FMultiListenSockets->FindItemID(item));
        // Linux releases the descriptor whatever close answers; an error is
        // reported, the handle is gone either way.
        if (WSocket_CloseSocket(std::exchange(item.FHSocket, INVALID_SOCKET)) != 0) {
            const int code = WSocket_WSAGetLastError();
            if (code != WSANOTINITIALISED)
                ReportItemError(item, kFuncCloseSocket, {}, code);
        }
        item.FState = TSocketState::wsClosed;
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
    if (item.FHSocket == INVALID_SOCKET)
        return;
    if (!item.FCloseInvoked) {
        item.FCloseInvoked = true;
        TriggerSessionClosed(errCode);
    }
    if (item.FState != TSocketState::wsClosed)
        CloseItem(item);
}

void TCustomMultiListenWSocketServer::PauseItem(TWSocketMultiListenItem& item)
{
    if (item.FPaused || item.FHSocket == INVALID_SOCKET)
        return;
    if (WSocket_WSAAsyncSelect(item.FHSocket, HandleIfAttached(), 0, 0) == 0)
        item.FPaused = true;
}

void TCustomMultiListenWSocketServer::ResumeItem(TWSocketMultiListenItem& item)
{
    if (!item.FPaused || item.FHSocket == INVALID_SOCKET)
        return;
    if (WSocket_WSAAsyncSelect(item.FHSocket, Handle(), FMsg_WM_ASYNCSELECT, item.FSelectEvent) ==
        0)
        item.FPaused = false;
}

void TCustomMultiListenWSocketServer::SetItemAddr(TWSocketMultiListenItem& item,
                                                  std::string_view value)
{
    const std::string text = Trimmed(value);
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
    if (CurrentThreadId() == ThreadID()) {
        for (int i = 0; i < FMultiListenSockets->Count(); ++i) {
            const TWSocketMultiListenItem& item = FMultiListenSockets->Items(i);
            if (item.FHSocket != INVALID_SOCKET)
                WSocket_WSAAsyncSelect(item.FHSocket, 0, 0, 0);
        }
    }
    TCustomWSocketServer::ThreadDetach();
}

void TCustomMultiListenWSocketServer::ThreadAttach()
{
    TCustomWSocketServer::ThreadAttach();
    for (int i = 0; i < FMultiListenSockets->Count(); ++i) {
        const TWSocketMultiListenItem& item = FMultiListenSockets->Items(i);
        if (item.FHSocket != INVALID_SOCKET && !item.FPaused)
            WSocket_WSAAsyncSelect(item.FHSocket, Handle(), FMsg_WM_ASYNCSELECT, item.FSelectEvent);
    }
}

// --- TWSocketServer ------------------------------------------------------------------------------

TWSocketServer::TWSocketServer(TComponent* owner) : TCustomMultiListenWSocketServer(owner) {}

TWSocketServer::~TWSocketServer() = default;
