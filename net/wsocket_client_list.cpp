#include "net/wsocket_client_list.h"

#include "net/timer.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr std::string_view kSourceServerWndProc = "TCustomWSocketServer.WndProc";
constexpr std::string_view kFuncNotListening = "not a listening socket";
constexpr std::string_view kFuncAccept = "Accept";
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


} // namespace

// --- TWSocketClient ------------------------------------------------------------------------

TWSocketClient::TWSocketClient(TComponent* owner) : TWSocket(owner) {}

TWSocketClient::~TWSocketClient() = default;

void TWSocketClient::StartConnection()
{
    if (!FBanner.empty())
        SendStr(FBanner + LineEnd());
}

void TWSocketClient::DupAccepted(TSocket newHSocket, const sockaddr_storage& peer)
{
    FAcceptedPeer = &peer;
    try {
        Dup(newHSocket);
    } catch (...) {
        FAcceptedPeer = nullptr;
        throw;
    }
    FAcceptedPeer = nullptr;
}

void TWSocketClient::Dup(TSocket newHSocket)
{
    TWSocket::Dup(newHSocket);
    // Kept as text so they stay readable after the connection is gone. One
    // query gives both (none when accept has told them); when it fails the
    // regular getters report why.
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof(peer);
    const bool accepted = FAcceptedPeer != nullptr && (FAcceptedPeer->ss_family == AF_INET ||
                                                       FAcceptedPeer->ss_family == AF_INET6);
    if (accepted)
        peer = *FAcceptedPeer;
    if (accepted || TWSocket::GetPeerName(peer, peerLen) == 0) {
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
        if (s != INVALID_SOCKET) {
            FAcceptedPeer = sockaddr_storage{};
            std::memcpy(&FAcceptedPeer, &peer, std::min<std::size_t>(len, sizeof(FAcceptedPeer)));
            return s;
        }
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
        client->DupAccepted(accepted.Release(), FAcceptedPeer);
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
