#pragma once
// The listening server and its client list (the extra listening sockets
// of a multi-listen server are in wsocket_server.h).
//
// TCustomWSocketServer is a listening socket that turns every accepted
// connection into a client object (TWSocketClient, or whatever ClientClass
// makes), keeps the live clients, and frees a client after its connection
// has closed. The server owns its clients. A client is freed only while the
// server handles a message of its own: the removal that the client posted
// when its connection closed, or the one that Disconnect/DisconnectAll
// posted. It is never freed while one of its own handlers runs, so any
// handler may disconnect it or stop the server.
//
// Events, in the order one connection sees them:
//   OnClientCreate(server, client)           before the connection is adopted:
//                                            the place to set per-client options
//   OnClientConnect(server, client, error)   after the client has adopted it
//   client.OnSessionClosed                   the connection is gone
//   OnClientDisconnect(server, client, error) as the client leaves the list;
//                                            the client must not be kept
// With MaxClients > 0, a connection beyond the limit gets BannerTooBusy and
// is closed once the text is queued; it still sees every event above.
//
// A listener that cannot take a pending connection for lack of descriptors
// or memory keeps listening: it stops its accept notifications and retries
// from a short timer, so the loop does not spin while the condition lasts and
// serving resumes by itself once descriptors are free again.

#include "net/timeout_wsocket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TWSocketClient;
class TCustomWSocketServer;
class TOrvoTimer;

// Makes the client object for one accepted connection; owner is the server.
using TWSocketClientClass = std::function<std::unique_ptr<TWSocketClient>(TComponent* owner)>;

using TWSocketClientCreateEvent =
    std::function<void(TCustomWSocketServer& sender, TWSocketClient& client)>;
using TWSocketClientConnectEvent =
    std::function<void(TCustomWSocketServer& sender, TWSocketClient& client, std::uint16_t error)>;

// One accepted connection. It sends Banner when started, keeps the peer's
// address and port after the connection closed, and tells its server when
// the connection has closed (once per client).
class TWSocketClient : public TWSocket
{
public:
    explicit TWSocketClient(TComponent* owner = nullptr);
    ~TWSocketClient() override;

    // Called by the server once the client is connected and accepted: sends
    // Banner followed by LineEnd when Banner is not empty. Subclasses start
    // their protocol here and call through.
    virtual void StartConnection();

    // Adopts the accepted handle and captures the peer's address and port.
    void Dup(TSocket newHSocket) override;
    // Dup of a connection just accepted from peer: the address accept
    // reported stands for the peer's, so none is asked for.
    void DupAccepted(TSocket newHSocket, const sockaddr_storage& peer);
    // The captured texts; they stay valid after the connection closed.
    std::string GetPeerAddr() override;
    std::string GetPeerPort() override;

    const std::string& Banner() const { return FBanner; }
    void SetBanner(std::string_view value) { FBanner = value; }
    TCustomWSocketServer* Server() const { return FServer; }
    void SetServer(TCustomWSocketServer* value) { FServer = value; }
    const std::string& CPeerAddr() const { return FPeerAddr; }
    const std::string& CPeerPort() const { return FPeerPort; }
    // The id the server gave the client (1 to 2147483647); 0 once the client
    // is being removed.
    std::int32_t CliId() const { return FCliId; }
    void SetCliId(std::int32_t value) { FCliId = value; }

protected:
    // Posts the removal to the server (once), then fires OnSessionClosed.
    void TriggerSessionClosed(std::uint16_t errCode) override;

private:
    std::string FBanner;
    TCustomWSocketServer* FServer = nullptr;
    std::string FPeerAddr;
    std::string FPeerPort;
    // Set only while DupAccepted runs.
    const sockaddr_storage* FAcceptedPeer = nullptr;
    bool FSessionClosedFlag = false;
    std::int32_t FCliId = 0;
};

class TCustomWSocketServer : public TWSocket
{
public:
    static constexpr std::string_view kDefaultBanner = "Welcome to Marlowen ORVO TcpSrv";
    static constexpr std::string_view kDefaultBannerTooBusy = "Sorry, too many clients";
    static constexpr std::int32_t kMaxClientId = 2147483647;
    static constexpr std::uint32_t kDefaultAcceptRetryInterval = 100; // ms

    explicit TCustomWSocketServer(TComponent* owner = nullptr);
    ~TCustomWSocketServer() override;

    const std::string& Banner() const { return FBanner; }
    void SetBanner(std::string_view value) { FBanner = value; }
    const std::string& BannerTooBusy() const { return FBannerTooBusy; }
    void SetBannerTooBusy(std::string_view value) { FBannerTooBusy = value; }
    const TWSocketClientClass& ClientClass() const { return FClientClass; }
    // An empty factory restores the default (plain TWSocketClient).
    void SetClientClass(TWSocketClientClass value);
    // Simultaneous clients served; 0 = no limit.
    std::int32_t MaxClients() const { return FMaxClients; }
    void SetMaxClients(std::int32_t value) { FMaxClients = value; }
    // The last client id given out.
    std::int32_t ClientNum() const { return FClientNum; }
    // The port actually bound, as decimal text, read back after Listen.
    const std::string& BindPort() const { return FBindPort; }
    // How long a listener that ran out of descriptors waits before it tries
    // to accept again (milliseconds, at least 1).
    std::uint32_t AcceptRetryInterval() const { return FAcceptRetryInterval; }
    void SetAcceptRetryInterval(std::uint32_t value);

    virtual int ClientCount() const;
    // Null when index is out of range.
    virtual TWSocketClient* Client(int index) const;
    bool IsClient(const void* someThing) const;

    // Fires OnClientDisconnect with 10053 and takes the client out of the
    // list at once; its connection closes when the client is freed, from
    // the server's next message. Safe from any handler, the client's own
    // included.
    virtual void Disconnect(TWSocketClient& client);
    virtual void DisconnectAll();

    void Listen() override;
    // Takes one pending connection from the main socket. A failure that
    // passes (no descriptors or memory, the peer gave up, nothing pending)
    // is left in LastError without a report; others report "Accept".
    TSocket Accept() override;

    TWSocketClientCreateEvent OnClientCreate;
    TWSocketClientConnectEvent OnClientConnect;
    TWSocketClientConnectEvent OnClientDisconnect;

protected:
    virtual void TriggerClientCreate(TWSocketClient& client);
    virtual void TriggerClientConnect(TWSocketClient& client, std::uint16_t error);
    virtual void TriggerClientDisconnect(TWSocketClient& client, std::uint16_t error);
    // The removal of a closed client: wParam = error code (low 16 bits) and
    // client id (above), lParam = the client. Ignored when the client is not
    // in the list any more or its id differs. lParam 0 frees the clients
    // that Disconnect retired.
    virtual void HandleClientClosedMsg(TMessage& msg);

    // Accepting: the steps run on every accept notification.
    void TriggerSessionAvailable(std::uint16_t errCode) override;
    void WndProc(TMessage& msg) override;
    int MsgIdsNeeded() override;
    void ClaimMsgIds() override;
    void ReturnMsgIds() override;

    // Whether an accept failure is a passing condition (no descriptors or
    // memory, or the peer gave up first) that must not stop the listener.
    static bool IsTransientAcceptError(int code);
    // The listener whose accept just failed that way stops its accept
    // notifications until the retry timer fires.
    virtual void SuspendAccepting();
    // Lets every suspended listener report pending connections again.
    virtual void ResumeAccepting();

    // Starts the timer after which suspended listeners try again.
    void ArmAcceptRetry();
    // Accepts from a listening handle; connections whose peer already gave
    // up are skipped. Returns the handle, or -1 with the socket error set.
    // The peer's address is also kept for the client that adopts the handle.
    TSocket AcceptPending(TSocket listener, sockaddr_storage& peer, socklen_t peerLen);

    std::uint32_t MsgClientClosed() const { return FMsg_WM_CLIENT_CLOSED; }

    std::int32_t FClientNum = 0;

private:
    friend class TWSocketClient;

    // The peer of the connection AcceptPending took last.
    sockaddr_storage FAcceptedPeer{};

    // Posted by a client whose connection closed.
    void PostClientClosed(TWSocketClient& client, std::uint16_t errCode);
    // Fires OnClientDisconnect, then frees the client (also when the
    // handler raises).
    void RemoveClient(TWSocketClient& client, std::uint16_t error);
    // Takes the client out of the list and destroys it.
    void FreeClient(TWSocketClient& client);
    // Takes the client out of the list, stops its notifications and keeps
    // it until the server's next message frees it.
    void RetireClient(TWSocketClient& client);
    void FreeRetiredClients();

    std::string FBanner{kDefaultBanner};
    std::string FBannerTooBusy{kDefaultBannerTooBusy};
    TWSocketClientClass FClientClass;
    std::vector<std::unique_ptr<TWSocketClient>> FClientList;
    // Disconnected clients waiting to be freed.
    std::vector<std::unique_ptr<TWSocketClient>> FRetiredClients;
    std::int32_t FMaxClients = 0;
    std::uint32_t FMsg_WM_CLIENT_CLOSED = 0;
    std::string FBindPort;
    std::uint32_t FAcceptRetryInterval = kDefaultAcceptRetryInterval;
    std::unique_ptr<TOrvoTimer> FAcceptRetryTimer;
    bool FAcceptSuspended = false;
};
