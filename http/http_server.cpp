// THttpServer: configuration, start and stop, the set-up of each client,
// the event relays and the heartbeat.

#include "http/http_server.h"

#include "http/http_paths.h"
#include "mime/mime_types.h"
#include "net/fd_limit.h"
#include "net/message_loop.h"

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

namespace {

// The document folder and the well-known folder are stored with one
// trailing "/" removed (the root "/" stays) and normalised. Only an
// absolute name serves as a folder: a relative one would depend on the
// working directory, so it is stored empty, and an empty folder holds no
// document.
std::string NormalizeFolder(std::string_view value)
{
    if (value.size() > 1 && value.back() == '/')
        value.remove_suffix(1);
    std::string result = NormalizeDocPath(value);
    if (result.empty() || result.front() != '/')
        return {};
    return result;
}

// Queued answer bytes one platform send may carry: a header with the round
// of copied body blocks that follows it (the number of pieces one send takes
// bounds it as well).
constexpr int kConnectionSendGather = 128 * 1024;
// Emptied send blocks a connection keeps: enough for a header block and a
// small body. The blocks of a larger copied body are released once they have
// left, so an idle connection holds no more than these.
constexpr int kConnectionSendBlocksKept = 2;

} // namespace

THttpServer::THttpServer(TComponent* owner) : TOrvoWndControl(owner)
{
    // The server's window: the heartbeat and the listening socket live on it.
    Handle();
    CreateSocketServer();
    FClientClass = [](TComponent* clientOwner) -> std::unique_ptr<TWSocketClient> {
        return std::make_unique<THttpConnection>(clientOwner);
    };
    FDocDir = "/var/www";
    FTemplateDir = "/var/www/templates";

    FHeartBeat = std::make_unique<TOrvoTimer>(FWSocketServer.get());
    FHeartBeat->SetOnTimer([this](TOrvoTimer& sender) { HeartBeatTick(sender); });
    FHeartBeat->SetInterval(kHeartBeatInterval);
    FHeartBeat->SetEnabled(true);
}

THttpServer::~THttpServer()
{
    FHeartBeat.reset();
    if (FWSocketServer) {
        // The clients go with the listening socket; no event of theirs may
        // reach this half-destroyed server.
        FWSocketServer->OnClientCreate = nullptr;
        FWSocketServer->OnClientConnect = nullptr;
        FWSocketServer->OnClientDisconnect = nullptr;
        FWSocketServer->OnSessionClosed = nullptr;
        FWSocketServer->OnChangeState = nullptr;
        FWSocketServer.reset();
    }
    ReleaseWindowSlot();
}

void THttpServer::CreateSocketServer()
{
    if (FWSocketServer)
        return;
    FWSocketServer = std::make_unique<TWSocketServer>(this);
    FWSocketServer->OnBgException = OnBgException;
}

std::int64_t THttpServer::NewDigestSecret()
{
    std::random_device device;
    const std::uint64_t high = device();
    const std::uint64_t low = device();
    return static_cast<std::int64_t>((high << 32) | low);
}

std::uint32_t THttpServer::TickCount() const
{
    return FTickSource ? FTickSource() : GetTickCount32();
}

// --- Start and stop -----------------------------------------------------------------

std::string THttpServer::Start(bool returnErrs)
{
    std::string result;
    if (!FWSocketServer)
        CreateSocketServer();
    TWSocketServer& server = *FWSocketServer;
    if (server.State() == TSocketState::wsListening)
        return result;

    server.SetClientClass(FClientClass);
    server.OnClientCreate = [this](TCustomWSocketServer& sender, TWSocketClient& client) {
        HandleClientCreate(sender, client);
    };
    server.OnClientConnect = [this](TCustomWSocketServer& sender, TWSocketClient& client,
                                    std::uint16_t error) {
        HandleClientConnect(sender, client, error);
    };
    server.OnClientDisconnect = [this](TCustomWSocketServer& sender, TWSocketClient& client,
                                       std::uint16_t error) {
        HandleClientDisconnect(sender, client, error);
    };
    server.OnSessionClosed = [this](TCustomWSocket& sender, std::uint16_t errCode) {
        HandleServerClosed(sender, errCode);
    };
    server.OnChangeState = [this](TCustomWSocket& sender, TSocketState oldState,
                                  TSocketState newState) {
        HandleServerStateChange(sender, oldState, newState);
    };

    // No greeting: an HTTP client speaks first.
    server.SetBanner("");
    server.SetProto("tcp");
    server.SetPort(FPort);
    server.SetSocketFamily(FSocketFamily);
    server.SetAddr(FAddr);
    server.SetMaxClients(FMaxClients);
    server.SetListenBacklog(FListenBacklog);
    server.SetBannerTooBusy(kBannerTooBusy);
    server.SetBandwidthLimit(FBandwidthLimit);
    server.SetBandwidthSampling(FBandwidthSampling);
    FAuthDigestServerSecret = NewDigestSecret();
    server.SetExclusiveAddr(FExclusiveAddr);
    server.SetSocketErrs(FSocketErrs);

    FOpenFileLimit = OpenFileLimit();

    if (returnErrs)
        server.MultiListenEx(result);
    else
        server.MultiListen();
    return result;
}

void THttpServer::Stop()
{
    if (!FWSocketServer)
        return;
    FWSocketServer->MultiClose();
    FWSocketServer->DisconnectAll();
}

// --- Properties ---------------------------------------------------------------------

void THttpServer::SetMimeTypesList(TMimeTypesList* value)
{
    FMimeTypesList = value;
    FMimeTypesLifetime = value != nullptr ? value->Lifetime() : std::weak_ptr<const void>();
}

void THttpServer::SetPort(std::string_view value)
{
    if (value == FPort)
        return;
    FPort = value;
    RestartIfListening();
}

void THttpServer::SetAddr(std::string_view value)
{
    if (value == FAddr)
        return;
    FAddr = value;
    RestartIfListening();
}

void THttpServer::RestartIfListening()
{
    if (FWSocketServer && FWSocketServer->State() == TSocketState::wsListening) {
        FWSocketServer->MultiClose();
        Start(false);
    }
}

void THttpServer::SetDocDir(std::string_view value)
{
    FDocDir = NormalizeFolder(value);
}

void THttpServer::SetWellKnownPath(std::string_view value)
{
    FWellKnownPath = NormalizeFolder(value);
}

void THttpServer::SetKeepAliveTimeSec(std::uint32_t value)
{
    FKeepAliveTimeSec = std::min(value, kMaxKeepAliveSec);
}

void THttpServer::SetKeepAliveTimeXferSec(std::uint32_t value)
{
    FKeepAliveTimeXferSec = std::min(value, kMaxKeepAliveSec);
}

void THttpServer::SetOnBgException(TOrvoBgExceptionEvent handler)
{
    OnBgException = std::move(handler);
    if (FWSocketServer)
        FWSocketServer->OnBgException = OnBgException;
}

// --- Clients ------------------------------------------------------------------------

int THttpServer::ClientCount() const
{
    return FWSocketServer ? FWSocketServer->ClientCount() : 0;
}

THttpConnection* THttpServer::Client(int index) const
{
    return FWSocketServer ? dynamic_cast<THttpConnection*>(FWSocketServer->Client(index)) : nullptr;
}

bool THttpServer::IsClient(const void* someThing) const
{
    return FWSocketServer && FWSocketServer->IsClient(someThing);
}

bool THttpServer::ListenAllOK() const
{
    return FWSocketServer && FWSocketServer->ListenAllOK();
}

std::string THttpServer::ListenStates() const
{
    return FWSocketServer ? FWSocketServer->ListenStates() : std::string();
}

std::string THttpServer::BindPort() const
{
    return FWSocketServer ? FWSocketServer->BindPort() : std::string();
}

void THttpServer::HandleClientCreate(TCustomWSocketServer&, TWSocketClient& client)
{
    client.SetLingerOnOff(FLingerOnOff);
    client.SetLingerTimeout(FLingerTimeout);
    auto* connection = dynamic_cast<THttpConnection*>(&client);
    if (connection == nullptr)
        throw EInvalidCast();
    connection->SetOptions(FOptions);
    connection->SetServeHidden(FServeHidden);
    // Answers leave in few, large sends. Nagle's algorithm would hold the
    // next part of an answer until the client acknowledges the previous
    // one, and a client delays that acknowledgement while it waits for the
    // rest: each answer would stall for the client's delayed-ack timer.
    connection->SetComponentOptions(
        connection->ComponentOptions().With(TWSocketOption::wsoTcpNoDelay));
    connection->SetSendGather(kConnectionSendGather);
    connection->SetSendBlocksKept(kConnectionSendBlocksKept);
    connection->SetKeepAliveTimeSec(FKeepAliveTimeSec);
    connection->SetKeepAliveTimeXferSec(FKeepAliveTimeXferSec);
    connection->CreateCounter();
    connection->Counter()->SetConnected();
}

void THttpServer::HandleClientConnect(TCustomWSocketServer&, TWSocketClient& client,
                                      std::uint16_t error)
{
    auto* connection = dynamic_cast<THttpConnection*>(&client);
    if (connection == nullptr)
        throw EInvalidCast();
    THttpConnection& c = *connection;

    c.SetHttpServer(this);
    c.SetLineMode(true);
    c.SetLineEdit(false);
    c.SetLineEnd("\n");
    c.SetDocDir(FDocDir);
    c.SetTemplateDir(FTemplateDir);
    c.SetDefaultDoc(FDefaultDoc);

    c.SetMaxRequestsKeepAlive(FMaxRequestsKeepAlive);
    c.SetWellKnownPath(FWellKnownPath);
    // Every relayed event is bound, so the connection always sees its
    // events as assigned.
#define THTTP_BIND_RELAY(Step, ConnectionEvent, ...)                                               \
    c.ConnectionEvent = [this](THttpConnection& s, auto&&... args) { Trigger##Step(s, args...); };
    THTTP_RELAYED_EVENTS(THTTP_BIND_RELAY)
#undef THTTP_BIND_RELAY

    MakeRoomFor(c);
    TriggerHttpClientConnect(c, error);
}

void THttpServer::MakeRoomFor(const THttpConnection& newcomer)
{
    // Descriptors are handed out lowest first, so a new one this close to
    // the limit means the table is nearly full.
    const TSocket handle = newcomer.HSocket();
    if (FFdReserve == 0 || FOpenFileLimit == 0 || handle < 0 || !FWSocketServer ||
        static_cast<std::uint64_t>(handle) + FFdReserve < FOpenFileLimit)
        return;

    // Oldest first: lingering connections have had their answer; then the
    // longest idle, or the head that has been arriving the longest.
    const std::uint32_t now = TickCount();
    std::vector<std::pair<std::uint32_t, THttpConnection*>> candidates;
    for (int i = 0; i < FWSocketServer->ClientCount(); ++i) {
        auto* c = dynamic_cast<THttpConnection*>(FWSocketServer->Client(i));
        if (c == nullptr || c == &newcomer)
            continue;
        if (c->Lingering())
            candidates.emplace_back(0xFFFFFFFFu, c);
        else if (c->ReadingHead())
            candidates.emplace_back(THttpConnection::ElapsedTicks(c->HeadStartTick(), now), c);
        else if (c->IdleBetweenRequests() && c->Counter() != nullptr)
            candidates.emplace_back(
                THttpConnection::ElapsedTicks(c->Counter()->LastAliveTick(), now), c);
    }
    const std::size_t count = std::min(candidates.size(), kEvictBatch);
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count),
                      candidates.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < count; ++i)
        FWSocketServer->Disconnect(*candidates[i].second);
}

void THttpServer::HandleClientDisconnect(TCustomWSocketServer&, TWSocketClient& client,
                                         std::uint16_t error)
{
    if (auto* connection = dynamic_cast<THttpConnection*>(&client); connection != nullptr)
        TriggerHttpClientDisconnect(*connection, error);
}

void THttpServer::HandleServerStateChange(TCustomWSocket&, TSocketState, TSocketState newState)
{
    if (newState == TSocketState::wsListening)
        TriggerServerStarted();
}

void THttpServer::HandleServerClosed(TCustomWSocket&, std::uint16_t)
{
    TriggerServerStopped();
}

// --- Heartbeat ----------------------------------------------------------------------

void THttpServer::HeartBeatTick(TOrvoTimer&)
{
    if (FHeartBeatBusy || !FWSocketServer)
        return;
    FHeartBeatBusy = true;
    struct TBusyReset
    {
        bool& Flag;
        ~TBusyReset() { Flag = false; }
    } busyReset{FHeartBeatBusy};

    const std::uint32_t now = TickCount();
    for (int i = FWSocketServer->ClientCount() - 1; i >= 0; --i) {
        auto* connection = dynamic_cast<THttpConnection*>(FWSocketServer->Client(i));
        if (connection == nullptr)
            continue;
        if (connection->Lingering()) {
            // A connection that answered its last request has had its time to
            // read the answer; closing now may cut nothing of ours short.
            if (THttpConnection::ElapsedTicks(connection->LingerStartTick(), now) >
                std::uint64_t{THttpConnection::kLingerTimeSec} * 1000)
                FWSocketServer->Disconnect(*connection);
            continue;
        }
        if (TooSlow(*connection, now)) {
            FWSocketServer->Disconnect(*connection);
            continue;
        }
        const std::uint32_t limitSec = connection->HttpState() == THttpConnectionState::hcRequest
                                           ? connection->KeepAliveTimeSec()
                                           : connection->KeepAliveTimeXferSec();
        if (limitSec == 0 || connection->Counter() == nullptr)
            continue;
        const std::uint32_t elapsed =
            THttpConnection::ElapsedTicks(connection->Counter()->LastAliveTick(), now);
        if (elapsed > std::uint64_t{limitSec} * 1000)
            FWSocketServer->Disconnect(*connection);
    }
}

bool THttpServer::TooSlow(const THttpConnection& connection, std::uint32_t now) const
{
    if (connection.ReadingHead() && FHeadTimeoutSec != 0) {
        // Each kHeadBytesPerExtraSec bytes received earn one more second.
        const std::uint64_t extraSec =
            static_cast<std::uint64_t>(connection.HeadBytes() / kHeadBytesPerExtraSec);
        const std::uint64_t allowedSec = std::min<std::uint64_t>(
            FHeadTimeoutSec + extraSec, std::max(FHeadTimeoutMaxSec, FHeadTimeoutSec));
        if (THttpConnection::ElapsedTicks(connection.HeadStartTick(), now) > allowedSec * 1000)
            return true;
    }
    if (connection.DroppingBody() && FBodyMinRate != 0) {
        const std::uint64_t elapsedMs =
            THttpConnection::ElapsedTicks(connection.BodyStartTick(), now);
        if (elapsedMs > std::uint64_t{FBodyGraceSec} * 1000 &&
            static_cast<std::uint64_t>(connection.BodyReceived()) * 1000 <
                std::uint64_t{FBodyMinRate} * elapsedMs)
            return true;
    }
    return false;
}

// --- Events -------------------------------------------------------------------------

void THttpServer::TriggerServerStarted()
{
    if (OnServerStarted)
        OnServerStarted(*this);
}

void THttpServer::TriggerServerStopped()
{
    if (OnServerStopped)
        OnServerStopped(*this);
}

void THttpServer::TriggerHttpClientConnect(THttpConnection& client, std::uint16_t error)
{
    if (OnClientConnect)
        OnClientConnect(*this, client, error);
}

void THttpServer::TriggerHttpClientDisconnect(THttpConnection& client, std::uint16_t error)
{
    if (OnClientDisconnect)
        OnClientDisconnect(*this, client, error);
}

#define THTTP_DEFINE_RELAY(Step, ConnectionEvent, ServerEvent, Kind, Specifier, Params, Args,      \
                           Before)                                                                 \
    void THttpServer::Trigger##Step(THTTP_WITH_CLIENT Params)                                      \
    {                                                                                              \
        Before if (ServerEvent) ServerEvent(*this, client THTTP_MORE_ARGS Args);                   \
    }
THTTP_RELAYED_EVENTS(THTTP_DEFINE_RELAY)
#undef THTTP_DEFINE_RELAY

void THttpServer::TriggerAuthGetType(THttpConnection& client)
{
    if (OnAuthGetType)
        OnAuthGetType(*this, client);
}

void THttpServer::TriggerAuthGetPassword(THttpConnection& client, std::string& password)
{
    if (OnAuthGetPassword)
        OnAuthGetPassword(*this, client, password);
}
