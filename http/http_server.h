#pragma once
// THttpServer: the HTTP server component.
//
// It owns one listening socket (TWSocketServer) and holds every HTTP
// setting. Start hands the listening settings to that socket and tells it to
// listen; the socket then creates one THttpConnection per accepted client.
// The server copies its settings into each new connection and binds every
// connection event to a relay of its own, so application code handles only
// the server's events: they receive the server as Sender and the connection
// as Client, and a relay whose server event is unassigned does nothing (the
// out parameters keep what the connection put into them). The server itself
// never reads or writes HTTP.
//
// A heartbeat of 5000 ms, registered with the listening socket and running from
// construction to destruction, drops clients that stayed idle too long:
// KeepAliveTimeSec while a client waits for a request line,
// KeepAliveTimeXferSec inside a request (0 = no limit), measured from the
// latest of the client's connect, receive and send ticks. It also ends the
// lingering close of connections that have answered their last request, and
// drops slow clients: a request head must be whole within HeadTimeoutSec of
// its first byte (one second more per kHeadBytesPerExtraSec bytes received,
// up to HeadTimeoutMaxSec), and a body that is read and dropped must keep
// BodyMinRate bytes per second once BodyGraceSec have passed.
//
// When an accepted connection's descriptor comes within FdReserve of the
// process's limit, connections that lose nothing by closing (idle between
// requests, still sending their head, or lingering) are closed to make
// room, oldest first: a flood of unfinished requests cannot lock well-behaved
// clients out.
//
// Everything runs on the thread that owns the server's window; handlers may
// call Stop, change settings or disconnect clients.

#include "http/http_connection.h"
#include "net/timer.h"
#include "net/wnd_control.h"
#include "net/wsocket_server.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class TMimeTypesList;
class THttpServer;

using THttpServerNotifyEvent = std::function<void(THttpServer& sender)>;
using THttpClientNotifyEvent = std::function<void(THttpServer& sender, THttpConnection& client)>;
using THttpClientConnectEvent =
    std::function<void(THttpServer& sender, THttpConnection& client, std::uint16_t error)>;
using THttpServerGetDocumentEvent =
    std::function<void(THttpServer& sender, THttpConnection& client, THttpGetFlag& flags)>;
using THttpServerPostedDataEvent =
    std::function<void(THttpServer& sender, THttpConnection& client, std::uint16_t error)>;
using THttpServerFilterDirEntryEvent =
    std::function<void(THttpServer& sender, THttpConnection& client, THttpDirEntry& dirEntry)>;
using THttpServerContentEncodeEvent = std::function<void(
    THttpServer& sender, THttpConnection& client, std::string& contentEncoding, bool& handled)>;
using THttpServerUnknownRequestMethodEvent =
    std::function<void(THttpServer& sender, THttpConnection& client, bool& handled)>;
using THttpServerMimeContentTypeEvent =
    std::function<void(THttpServer& sender, THttpConnection& client, std::string_view fileName,
                       std::string& contentType)>;
using THttpServerWellKnownDirEvent = std::function<void(
    THttpServer& sender, THttpConnection& client, std::string_view path, std::string& bodyStr)>;
using THttpServerRespHdrEvent =
    std::function<void(THttpServer& sender, THttpConnection& client, std::string_view header)>;
using THttpServerAuthGetPasswordEvent =
    std::function<void(THttpServer& sender, THttpConnection& client, std::string& password)>;

// Creates the client object of one accepted connection.
using THttpClientClass = std::function<std::unique_ptr<TWSocketClient>(TComponent* owner)>;

class THttpServer : public TOrvoWndControl
{
public:
    static constexpr std::uint32_t kHeartBeatInterval = 5000;
    // The largest idle limit in seconds whose milliseconds fit 32 bits.
    static constexpr std::uint32_t kMaxKeepAliveSec = 4294967;
    static constexpr std::string_view kSrcVersion = "8.70";
    // Defaults of the settings; the program keeps them (http_program_settings),
    // and a connection without a server falls back on them.
    static constexpr std::uint32_t kDefaultKeepAliveTimeSec = 10;
    static constexpr std::uint32_t kDefaultKeepAliveTimeXferSec = 300;
    static constexpr int kDefaultMaxRequestsKeepAlive = 100;
    static constexpr int kDefaultSizeCompressMin = 5000;
    static constexpr int kDefaultSizeCompressMax = 5000000;
    static constexpr int kDefaultMaxBlkSize = THttpConnection::kDefaultSndBlkSize;
    static constexpr std::uint32_t kDefaultBandwidthSampling = 1000;
    // Slow-client limits (0 turns a check off).
    static constexpr std::uint32_t kHeadTimeoutSec = 20;
    static constexpr std::uint32_t kHeadTimeoutMaxSec = 40;
    static constexpr std::int64_t kHeadBytesPerExtraSec = 500;
    static constexpr std::uint32_t kBodyGraceSec = 20;
    static constexpr std::uint32_t kBodyMinRate = 500; // bytes per second
    // Descriptors kept free for new clients, and how many connections one
    // accept near the limit closes at most.
    static constexpr std::uint32_t kFdReserve = 32;
    static constexpr std::size_t kEvictBatch = 16;
    static constexpr std::string_view kBannerTooBusy =
        "HTTP/1.0 503 Service Unavailable\r\nContent-type: text/plain\r\nContent-length: "
        "33\r\n\r\nServer overloaded. Retry later.\r\n";

    explicit THttpServer(TComponent* owner = nullptr);
    ~THttpServer() override;

    // Listens with the current settings. Listen errors are raised, or with
    // returnErrs returned as text (empty when nothing failed). Does nothing
    // when already listening.
    virtual std::string Start(bool returnErrs = false);
    // Closes every listener and disconnects every client.
    virtual void Stop();

    // ---- Properties ---------------------------------------------------------
    TWSocketServer* WSocketServer() const { return FWSocketServer.get(); }
    int ListenBacklog() const { return FListenBacklog; }
    void SetListenBacklog(int value) { FListenBacklog = value; }
    std::string SrcVersion() const { return std::string(kSrcVersion); }
    const std::string& Port() const { return FPort; }
    // A different text restarts a listening server on the new port.
    void SetPort(std::string_view value);
    const std::string& Addr() const { return FAddr; }
    void SetAddr(std::string_view value);
    TSocketFamily SocketFamily() const { return FSocketFamily; }
    void SetSocketFamily(TSocketFamily value) { FSocketFamily = value; }
    int MaxClients() const { return FMaxClients; }
    void SetMaxClients(int value) { FMaxClients = value; }
    const std::string& DocDir() const { return FDocDir; }
    // One trailing "/" removed, then normalised; a relative or empty name
    // gives an empty folder (which serves nothing: every document counts as
    // outside it).
    void SetDocDir(std::string_view value);
    const std::string& TemplateDir() const { return FTemplateDir; }
    void SetTemplateDir(std::string_view value) { FTemplateDir = value; }
    const std::string& DefaultDoc() const { return FDefaultDoc; }
    void SetDefaultDoc(std::string_view value) { FDefaultDoc = value; }
    TSocketLingerOnOff LingerOnOff() const { return FLingerOnOff; }
    void SetLingerOnOff(TSocketLingerOnOff value) { FLingerOnOff = value; }
    int LingerTimeout() const { return FLingerTimeout; }
    void SetLingerTimeout(int value) { FLingerTimeout = value; }
    THttpOptions Options() const { return FOptions; }
    void SetOptions(THttpOptions value) { FOptions = value; }
    // Whether names beginning with "." are served and listed. Off by default:
    // a shared home folder would otherwise hand out ~/.ssh and ~/.config.
    bool ServeHidden() const { return FServeHidden; }
    void SetServeHidden(bool value) { FServeHidden = value; }
    std::uint32_t KeepAliveTimeSec() const { return FKeepAliveTimeSec; }
    // Values above kMaxKeepAliveSec are stored as kMaxKeepAliveSec.
    void SetKeepAliveTimeSec(std::uint32_t value);
    std::uint32_t KeepAliveTimeXferSec() const { return FKeepAliveTimeXferSec; }
    void SetKeepAliveTimeXferSec(std::uint32_t value);
    std::uint32_t HeadTimeoutSec() const { return FHeadTimeoutSec; }
    void SetHeadTimeoutSec(std::uint32_t value) { FHeadTimeoutSec = value; }
    std::uint32_t HeadTimeoutMaxSec() const { return FHeadTimeoutMaxSec; }
    void SetHeadTimeoutMaxSec(std::uint32_t value) { FHeadTimeoutMaxSec = value; }
    std::uint32_t BodyGraceSec() const { return FBodyGraceSec; }
    void SetBodyGraceSec(std::uint32_t value) { FBodyGraceSec = value; }
    std::uint32_t BodyMinRate() const { return FBodyMinRate; }
    void SetBodyMinRate(std::uint32_t value) { FBodyMinRate = value; }
    std::uint32_t FdReserve() const { return FFdReserve; }
    void SetFdReserve(std::uint32_t value) { FFdReserve = value; }
    int MaxRequestsKeepAlive() const { return FMaxRequestsKeepAlive; }
    void SetMaxRequestsKeepAlive(int value) { FMaxRequestsKeepAlive = value; }
    int SizeCompressMin() const { return FSizeCompressMin; }
    void SetSizeCompressMin(int value) { FSizeCompressMin = value; }
    int SizeCompressMax() const { return FSizeCompressMax; }
    void SetSizeCompressMax(int value) { FSizeCompressMax = value; }
    // Complete header lines, each ending in CR LF, added to every answer.
    const std::string& PersistentHeader() const { return FPersistentHeader; }
    void SetPersistentHeader(std::string_view value) { FPersistentHeader = value; }
    int MaxBlkSize() const { return FMaxBlkSize; }
    void SetMaxBlkSize(int value) { FMaxBlkSize = value; }
    // Not owned: the table must outlive the server's use of it.
    // Not owned. Null once the table has been destroyed, so the table and
    // the server may go in either order.
    TMimeTypesList* MimeTypesList() const
    {
        return FMimeTypesLifetime.expired() ? nullptr : FMimeTypesList;
    }
    void SetMimeTypesList(TMimeTypesList* value);
    std::uint32_t BandwidthLimit() const { return FBandwidthLimit; }
    void SetBandwidthLimit(std::uint32_t value) { FBandwidthLimit = value; }
    std::uint32_t BandwidthSampling() const { return FBandwidthSampling; }
    void SetBandwidthSampling(std::uint32_t value) { FBandwidthSampling = value; }
    // One complete header line without its CR LF.
    const std::string& ServerHeader() const { return FServerHeader; }
    void SetServerHeader(std::string_view value) { FServerHeader = value; }
    TAuthenticationTypes AuthTypes() const { return FAuthTypes; }
    void SetAuthTypes(TAuthenticationTypes value) { FAuthTypes = value; }
    const std::string& AuthRealm() const { return FAuthRealm; }
    void SetAuthRealm(std::string_view value) { FAuthRealm = value; }
    TAuthDigestMethod AuthDigestMethod() const { return FAuthDigestMethod; }
    void SetAuthDigestMethod(TAuthDigestMethod value) { FAuthDigestMethod = value; }
    int AuthDigestNonceLifeTimeMin() const { return FAuthDigestNonceLifeTimeMin; }
    void SetAuthDigestNonceLifeTimeMin(int value) { FAuthDigestNonceLifeTimeMin = value; }
    TSocketErrs SocketErrs() const { return FSocketErrs; }
    void SetSocketErrs(TSocketErrs value) { FSocketErrs = value; }
    bool ExclusiveAddr() const { return FExclusiveAddr; }
    void SetExclusiveAddr(bool value) { FExclusiveAddr = value; }
    const std::string& WellKnownPath() const { return FWellKnownPath; }
    // As SetDocDir.
    void SetWellKnownPath(std::string_view value);
    const THttpClientClass& ClientClass() const { return FClientClass; }
    void SetClientClass(THttpClientClass value) { FClientClass = std::move(value); }
    // Also sets the listening socket's handler.
    void SetOnBgException(TOrvoBgExceptionEvent handler);

    // ---- Clients ------------------------------------------------------------
    int ClientCount() const;
    // The client at that position; null when out of range.
    THttpConnection* Client(int index) const;
    bool IsClient(const void* someThing) const;
    bool ListenAllOK() const;
    std::string ListenStates() const;
    // The port actually bound (useful after listening on port 0).
    std::string BindPort() const;

    // The heartbeat's tick source (milliseconds, 32 bits, wrapping); empty
    // means GetTickCount32.
    void SetTickSource(std::function<std::uint32_t()> source) { FTickSource = std::move(source); }
    [[nodiscard]] std::uint32_t TickCount() const;
    TOrvoTimer* HeartBeat() const { return FHeartBeat.get(); }
    // One heartbeat pass: drops idle clients and ends lingering closes that
    // took too long.
    virtual void HeartBeatTick(TOrvoTimer& sender);

    // ---- Events -------------------------------------------------------------
    THttpServerNotifyEvent OnServerStarted;
    THttpServerNotifyEvent OnServerStopped;
    THttpClientConnectEvent OnClientConnect;
    THttpClientConnectEvent OnClientDisconnect;
    THttpServerGetDocumentEvent OnGetDocument;
    THttpServerGetDocumentEvent OnHeadDocument;
    THttpServerGetDocumentEvent OnPostDocument;
    THttpServerGetDocumentEvent OnOptionsDocument;
    THttpServerGetDocumentEvent OnPutDocument;
    THttpServerGetDocumentEvent OnDeleteDocument;
    THttpServerGetDocumentEvent OnTraceDocument;
    THttpServerGetDocumentEvent OnPatchDocument;
    THttpServerGetDocumentEvent OnConnectDocument;
    THttpServerPostedDataEvent OnPostedData;
    THttpClientNotifyEvent OnHttpRequestDone;
    THttpClientNotifyEvent OnBeforeProcessRequest;
    THttpServerFilterDirEntryEvent OnFilterDirEntry;
    THttpClientNotifyEvent OnBeforeAnswer;
    THttpClientNotifyEvent OnAfterAnswer;
    THttpServerContentEncodeEvent OnHttpContentEncode;
    THttpClientNotifyEvent OnHttpContEncoded;
    THttpServerUnknownRequestMethodEvent OnUnknownRequestMethod;
    THttpServerMimeContentTypeEvent OnHttpMimeContentType;
    THttpServerWellKnownDirEvent onWellKnownDir;
    THttpServerRespHdrEvent OnHttpRespHdr;
    THttpClientNotifyEvent OnAuthGetType;
    THttpServerAuthGetPasswordEvent OnAuthGetPassword;

    // ---- Relays (the connection's events land here) -------------------------
    // Generated from http_relayed_events.h; the non-virtual ones are those
    // whose row has no specifier.
#define THTTP_DECLARE_RELAY(Step, ConnectionEvent, ServerEvent, Kind, Specifier, Params, Args,     \
                            Before)                                                                \
    Specifier void Trigger##Step(THTTP_WITH_CLIENT Params);
    THTTP_RELAYED_EVENTS(THTTP_DECLARE_RELAY)
#undef THTTP_DECLARE_RELAY
    void TriggerAuthGetType(THttpConnection& client);
    void TriggerAuthGetPassword(THttpConnection& client, std::string& password);

protected:
    virtual std::int64_t NewDigestSecret();
    virtual void CreateSocketServer();
    // After the handle is adopted: line mode, folders, relays, then
    // OnClientConnect.
    virtual void HandleClientConnect(TCustomWSocketServer& sender, TWSocketClient& client,
                                     std::uint16_t error);
    // Before the handle is adopted: linger, options, keep-alive limits,
    // counter.
    virtual void HandleClientCreate(TCustomWSocketServer& sender, TWSocketClient& client);
    virtual void TriggerServerStarted();
    virtual void TriggerServerStopped();
    virtual void TriggerHttpClientConnect(THttpConnection& client, std::uint16_t error);
    virtual void TriggerHttpClientDisconnect(THttpConnection& client, std::uint16_t error);

private:
    void HandleServerStateChange(TCustomWSocket& sender, TSocketState oldState,
                                 TSocketState newState);
    void HandleServerClosed(TCustomWSocket& sender, std::uint16_t errCode);
    void HandleClientDisconnect(TCustomWSocketServer& sender, TWSocketClient& client,
                                std::uint16_t error);
    // A listening server listens again with the current port and address.
    void RestartIfListening();
    // A slow client past its head deadline or below the body rate.
    [[nodiscard]] bool TooSlow(const THttpConnection& connection, std::uint32_t now) const;
    // Closes idle and unfinished connections, oldest first, when the
    // newcomer's descriptor shows the table nearly full.
    void MakeRoomFor(const THttpConnection& newcomer);

    std::unique_ptr<TWSocketServer> FWSocketServer;
    // Registered with the listening socket as its owner; destroyed before it.
    std::unique_ptr<TOrvoTimer> FHeartBeat;
    bool FHeartBeatBusy = false;
    std::int64_t FAuthDigestServerSecret = 0;
    THttpClientClass FClientClass;
    std::function<std::uint32_t()> FTickSource;

    int FListenBacklog = 15;
    std::string FPort{"80"};
    std::string FAddr{"0.0.0.0"};
    TSocketFamily FSocketFamily = TSocketFamily::sfIPv4;
    int FMaxClients = 0;
    std::string FDocDir;
    std::string FTemplateDir;
    std::string FDefaultDoc{"index.html"};
    TSocketLingerOnOff FLingerOnOff = TSocketLingerOnOff::wsLingerNoSet;
    int FLingerTimeout = 0;
    THttpOptions FOptions;
    bool FServeHidden = false;
    std::uint32_t FKeepAliveTimeSec = kDefaultKeepAliveTimeSec;
    std::uint32_t FKeepAliveTimeXferSec = kDefaultKeepAliveTimeXferSec;
    int FMaxRequestsKeepAlive = kDefaultMaxRequestsKeepAlive;
    std::uint32_t FHeadTimeoutSec = kHeadTimeoutSec;
    std::uint32_t FHeadTimeoutMaxSec = kHeadTimeoutMaxSec;
    std::uint32_t FBodyGraceSec = kBodyGraceSec;
    std::uint32_t FBodyMinRate = kBodyMinRate;
    std::uint32_t FFdReserve = kFdReserve;
    // The descriptor limit read at Start.
    std::uint64_t FOpenFileLimit = 0;
    int FSizeCompressMin = kDefaultSizeCompressMin;
    int FSizeCompressMax = kDefaultSizeCompressMax;
    std::string FPersistentHeader;
    int FMaxBlkSize = kDefaultMaxBlkSize;
    TMimeTypesList* FMimeTypesList = nullptr;
    std::weak_ptr<const void> FMimeTypesLifetime;
    std::uint32_t FBandwidthLimit = 0;
    std::uint32_t FBandwidthSampling = kDefaultBandwidthSampling;
    std::string FServerHeader{"Server: ORVO-HttpServer-8.70"};
    TAuthenticationTypes FAuthTypes;
    std::string FAuthRealm{"orvo"};
    TAuthDigestMethod FAuthDigestMethod = TAuthDigestMethod::daAuth;
    int FAuthDigestNonceLifeTimeMin = 1;
    TSocketErrs FSocketErrs = TSocketErrs::wsErrTech;
    bool FExclusiveAddr = true;
    std::string FWellKnownPath;
};
