#pragma once
// THttpConnection: one accepted client connection of the HTTP server.
//
// The listening socket creates it and THttpServer configures it (settings
// copied, every event bound to a relay of the server). It collects the
// request head line by line in line mode (LineEnd a single LF) and, at its
// empty line, has ParseRequestHead judge the whole head: a head that cannot
// be served is refused (400, 501, 505) and the connection closed; otherwise
// every piece of the request goes into fields that the later steps read, the
// Connection field decides whether the connection stays open after the
// answer, a body (Content-Length or chunked) is read raw, and the request is
// handed to DispatchRequest. Once the answer has left, the connection returns
// to waiting for the next request line:
//
//   hcRequest --line--> hcHeader --empty line--> hcSendData   (dispatch)
//                                           \--> hcPostedData (body, dispatch)
//   hcPostedData --last body byte--> (answer done?) --> hcRequest
//   hcSendData --answer sent completely (HandleDataSent)--> hcRequest
//
// Answers are queued with SendHeader followed by a body; the send buffer's
// OnDataSent (HandleDataSent) paces document bodies block by block and ends
// the answer: OnAfterAnswer, then the request-done message, whose handling
// fires OnHttpRequestDone from the loop, never inside the send step.
//
// Requests on one connection are answered strictly in order. A request that
// arrives while an answer is still under way is held, bytes and all, and no
// more bytes are taken from the network until that answer has left; the held
// bytes are then served by Receive ahead of the network, as if they had just
// arrived. What is held is bounded by what one read brought in. The header
// block of one request (request line and fields) may hold at most
// kMaxHeaderBlockSize bytes; a larger one is answered 400 and the connection
// closed.
//
// A client that half-closes after writing its requests still gets every
// answer: the close is held back until nothing is left to answer.
//
// A connection that ends after its answer never closes while the client may
// still be sending: closing a socket with unread bytes makes the kernel send
// a reset, which can destroy the answer in the client's buffers. It shuts its
// sending side down once the answer has left, then reads and drops what still
// arrives until the client closes, kLingerMaxBytes have been dropped, or the
// server's heartbeat finds it lingering for more than kLingerTimeSec seconds.
//
// Every event handler runs on the connection's thread, from the loop. The
// server binds each connection event to a relay; application code handles
// the server's events, which receive the server as Sender and this
// connection as Client.

#include "http/http_chunked_body.h"
#include "http/http_dirlist.h"
#include "http/http_ranges.h"
#include "http/http_relayed_events.h"
#include "http/http_request_head.h"
#include "http/http_template.h"
#include "net/timer.h"
#include "net/wsocket_server.h"
#include "util/file_snapshot.h"
#include "util/http_date.h"
#include "util/stream.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class THttpServer;
class THttpConnection;
class TOrvoBufferedFileStream;

enum class THttpConnectionState { hcRequest, hcHeader, hcPostedData, hcSendData };

enum class THttpMethod {
    httpMethodNone,
    httpMethodGet,
    httpMethodPost,
    httpMethodHead,
    httpMethodOptions,
    httpMethodPut,
    httpMethodDelete,
    httpMethodTrace,
    httpMethodPatch,
    httpMethodConnect
};

enum class THttpSendType { httpSendHead, httpSendDoc };

// The outcome a method step chooses and its event may change.
enum class THttpGetFlag {
    hgSendDoc,
    hgSendStream,
    hgWillSendMySelf,
    hg404,
    hg403,
    hg401,
    hg400,
    hgAcceptData,
    hgSendDirList,
    hg501
};

enum class THttpOption {
    hoAllowDirList,
    hoAllowOutsideRoot,
    hoContentEncoding,
    hoAllowOptions,
    hoAllowPut,
    hoAllowDelete,
    hoAllowTrace,
    hoAllowPatch,
    hoAllowConnect,
    hoSendServerHdr,
    hoIgnoreIfModSince
};

enum class TAuthenticationType { atNone, atBasic, atDigest, atNtlm, atDigestSha2 };

enum class TAuthDigestMethod { daAuth, daAuthInt, daBoth };

using THttpOptions = TEnumSet<THttpOption>;
using TAuthenticationTypes = TEnumSet<TAuthenticationType>;

// Events of the connection (Sender is the connection).
using THttpConnectionNotifyEvent = std::function<void(THttpConnection& sender)>;
using THttpGetDocumentEvent = std::function<void(THttpConnection& sender, THttpGetFlag& flags)>;
using THttpPostedDataEvent = std::function<void(THttpConnection& sender, std::uint16_t errCode)>;
using THttpUnknownRequestMethodEvent = std::function<void(THttpConnection& sender, bool& handled)>;
using THttpWellKnownDirEvent =
    std::function<void(THttpConnection& sender, std::string_view path, std::string& bodyStr)>;
using THttpFilterDirEntryEvent =
    std::function<void(THttpConnection& sender, THttpDirEntry& dirEntry)>;
using THttpMimeContentTypeEvent = std::function<void(
    THttpConnection& sender, std::string_view fileName, std::string& contentType)>;
// contentEncoding starts empty; a handler that compressed the stream itself
// names the encoding and sets handled.
using THttpContentEncodeEvent =
    std::function<void(THttpConnection& sender, std::string& contentEncoding, bool& handled)>;
using THttpRespHdrEvent = std::function<void(THttpConnection& sender, std::string_view header)>;
using THttpGetRowDataEvent =
    std::function<void(THttpConnection& sender, std::string_view tableName, int row,
                       TStringIndex& tagData, bool& more, void* userData)>;

// Raised when a client object of the wrong class reaches the server.
class EInvalidCast : public std::runtime_error
{
public:
    EInvalidCast() : std::runtime_error("Invalid class typecast") {}
};

class THttpConnection : public TWSocketClient
{
public:
    // Largest header block (request line and fields, line ends included).
    static constexpr std::size_t kMaxHeaderBlockSize = 65536;
    // Bounds of the lingering close that follows an answer which ends the
    // connection.
    static constexpr std::int64_t kLingerMaxBytes = 4 * 1024 * 1024;
    static constexpr std::uint32_t kLingerTimeSec = 5;
    static constexpr int kPostRcvBufSize = 1024;
    static constexpr int kDefaultSndBlkSize = 8192;

    explicit THttpConnection(TComponent* owner = nullptr);
    ~THttpConnection() override;

    // ---- The request --------------------------------------------------------
    const std::string& Method() const { return FMethod; }
    const std::string& ReqTarget() const { return FReqTarget; }
    void SetReqTarget(std::string_view value) { FReqTarget = value; }
    // The target after the absolute-URI cut and without the query; still
    // percent-encoded.
    const std::string& Path() const { return FPath; }
    void SetPath(std::string_view value) { FPath = value; }
    const std::string& Params() const { return FParams; }
    void SetParams(std::string_view value) { FParams = value; }
    const std::string& Version() const { return FVersion; }
    int HttpVerNum() const { return FHttpVerNum; }
    // Every header line of the request as received, line end removed.
    const std::vector<std::string>& RequestHeader() const { return FRequestHeader; }
    const std::string& RequestContentType() const { return FRequestContentType; }
    const std::string& RequestAccept() const { return FRequestAccept; }
    const std::string& RequestReferer() const { return FRequestReferer; }
    const std::string& RequestAcceptLanguage() const { return FRequestAcceptLanguage; }
    const std::string& RequestAcceptEncoding() const { return FRequestAcceptEncoding; }
    const std::string& RequestUserAgent() const { return FRequestUserAgent; }
    const std::string& RequestAuth() const { return FRequestAuth; }
    const std::string& RequestCookies() const { return FRequestCookies; }
    const std::string& RequestConnection() const { return FRequestConnection; }
    const std::string& RequestUpgrade() const { return FRequestUpgrade; }
    const std::string& RequestIfRange() const { return FRequestIfRange; }
    const std::string& RequestIfMatch() const { return FRequestIfMatch; }
    const std::string& RequestIfNoneMatch() const { return FRequestIfNoneMatch; }
    // 0 when absent; a head whose length is not a plain number of up to 63
    // bits (or whose lengths disagree) is refused before dispatch.
    std::int64_t RequestContentLength() const { return FRequestContentLength; }
    bool RequestHasContentLength() const { return FRequestHasContentLength; }
    const std::string& RequestHost() const { return FRequestHost; }
    const std::string& RequestHostName() const { return FRequestHostName; }
    const std::string& RequestHostPort() const { return FRequestHostPort; }
    const THttpRangeList& RequestRangeValues() const { return FRequestRangeValues; }
    // If-Modified-Since as a date-time; 0 when absent or unreadable.
    [[nodiscard]] TDateTime RequestIfModSince() const;
    const std::string& RequestProtocol() const { return FRequestProtocol; }
    std::uint32_t RequestStartTick() const { return FRequestStartTick; }
    THttpMethod RequestMethod() const { return FRequestMethod; }
    THttpSendType SendType() const { return FSendType; }
    bool KeepAlive() const { return FKeepAlive; }
    void SetKeepAlive(bool value) { FKeepAlive = value; }
    bool KeepAliveRequested() const { return FKeepAliveRequested; }
    THttpConnectionState HttpState() const { return FState; }
    int AnswerStatus() const { return FAnswerStatus; }
    bool ShutDownFlag() const { return FShutDownFlag; }

    // ---- Settings copied from the server ------------------------------------
    THttpServer* HttpServer() const { return FServer; }
    void SetHttpServer(THttpServer* value) { FServer = value; }
    THttpOptions Options() const { return FOptions; }
    void SetOptions(THttpOptions value) { FOptions = value; }
    bool ServeHidden() const { return FServeHidden; }
    void SetServeHidden(bool value) { FServeHidden = value; }
    const std::string& DocDir() const { return FDocDir; }
    void SetDocDir(std::string_view value) { FDocDir = value; }
    const std::string& TemplateDir() const { return FTemplateDir; }
    void SetTemplateDir(std::string_view value) { FTemplateDir = value; }
    const std::string& DefaultDoc() const { return FDefaultDoc; }
    void SetDefaultDoc(std::string_view value) { FDefaultDoc = value; }
    const std::string& WellKnownPath() const { return FWellKnownPath; }
    void SetWellKnownPath(std::string_view value) { FWellKnownPath = value; }
    std::uint32_t KeepAliveTimeSec() const { return FKeepAliveTimeSec; }
    void SetKeepAliveTimeSec(std::uint32_t value) { FKeepAliveTimeSec = value; }
    std::uint32_t KeepAliveTimeXferSec() const { return FKeepAliveTimeXferSec; }
    void SetKeepAliveTimeXferSec(std::uint32_t value) { FKeepAliveTimeXferSec = value; }
    // Requests still allowed on this connection; counts down.
    int MaxRequestsKeepAlive() const { return FMaxRequestsKeepAlive; }
    void SetMaxRequestsKeepAlive(int value) { FMaxRequestsKeepAlive = value; }

    // ---- The answer ---------------------------------------------------------
    const std::string& Document() const { return FDocument; }
    void SetDocument(std::string_view value) { FDocument = value; }
    bool OutsideFlag() const { return FOutsideFlag; }
    // The body of the answer under way; owned, freed when the answer ends.
    TStream* DocStream() const { return FDocStream.get(); }
    // Body bytes of the answer under way: its length, and how many of them
    // were handed to the socket so far.
    std::int64_t DocSize() const { return FDocSize; }
    std::int64_t DataSent() const { return FDataSent; }
    void SetDocStream(std::unique_ptr<TStream> value) { FDocStream = std::move(value); }
    int SndBlkSize() const { return FSndBlkSize; }
    // Resizes an existing block buffer to the new size.
    void SetSndBlkSize(int value);

    // ---- Authentication (no type is enabled: every request passes) ---------
    TAuthenticationTypes AuthTypes() const { return FAuthTypes; }
    void SetAuthTypes(TAuthenticationTypes value) { FAuthTypes = value; }
    const std::string& AuthRealm() const { return FAuthRealm; }
    bool Authenticated() const { return FAuthenticated; }
    const std::string& AuthUserName() const { return FAuthUserName; }
    const std::string& AuthPassword() const { return FAuthPassword; }

    // ---- Closing and pipelining, visible for tests and the server ----------
    // The sending side is shut down and what still arrives is dropped.
    bool Lingering() const { return FLingering; }
    std::uint32_t LingerStartTick() const { return FLingerStartTick; }
    std::int64_t LingerDiscarded() const { return FLingerDiscarded; }
    // Later requests wait until the answer under way has left; nothing more
    // is read from the network meanwhile.
    bool Holding() const { return FHolding; }
    // Bytes held for later requests and not delivered again yet.
    std::size_t HeldInputSize() const { return FHeldInput.size() - FHeldPos + FCaptured.size(); }
    // The header block of the request being read so far, line ends included.
    std::size_t HeaderBlockSize() const { return FHeaderBlockSize; }
    // The request body comes in the chunked transfer coding.
    bool RequestChunked() const { return FRequestChunked; }

    // ---- Slow-client deadlines, read by the server's heartbeat ------------
    // A request head is arriving: its first byte came at HeadStartTick and
    // HeadBytes have come since. Not while an earlier answer is under way.
    bool ReadingHead() const { return FHeadArmed && !FAnswerPending && !FLingering; }
    std::uint32_t HeadStartTick() const { return FHeadStartTick; }
    std::int64_t HeadBytes() const { return FHeadBytes; }
    // A request body is being read and dropped: it began at BodyStartTick
    // and BodyReceived bytes of it have come.
    bool DroppingBody() const
    {
        return FState == THttpConnectionState::hcPostedData && !FAcceptPostedData && !FLingering;
    }
    std::uint32_t BodyStartTick() const { return FBodyStartTick; }
    std::int64_t BodyReceived() const { return FBodyReceived; }
    // Waiting for a request with nothing of it received: closing it loses
    // nothing. Such connections make room when descriptors run short.
    bool IdleBetweenRequests() const
    {
        return FState == THttpConnectionState::hcRequest && !FAnswerPending && !FHolding &&
               !FHeadArmed && !FLingering;
    }
    // The peer has closed its sending side; the connection closes once
    // everything it asked for has been answered.
    bool PeerClosed() const { return FPeerClosed; }

    // ---- Events (each bound by the server to a relay) ----------------------
    THttpGetDocumentEvent OnGetDocument;
    THttpGetDocumentEvent OnHeadDocument;
    THttpGetDocumentEvent OnPostDocument;
    THttpGetDocumentEvent OnOptionsDocument;
    THttpGetDocumentEvent OnPutDocument;
    THttpGetDocumentEvent OnDeleteDocument;
    THttpGetDocumentEvent OnTraceDocument;
    THttpGetDocumentEvent OnPatchDocument;
    THttpGetDocumentEvent OnConnectDocument;
    THttpPostedDataEvent OnPostedData;
    THttpConnectionNotifyEvent OnHttpRequestDone;
    THttpConnectionNotifyEvent OnBeforeProcessRequest;
    THttpFilterDirEntryEvent OnFilterDirEntry;
    THttpConnectionNotifyEvent OnBeforeAnswer;
    THttpConnectionNotifyEvent OnAfterAnswer;
    THttpContentEncodeEvent OnContentEncode;
    THttpConnectionNotifyEvent OnContEncoded;
    THttpUnknownRequestMethodEvent OnUnknownRequestMethod;
    THttpMimeContentTypeEvent OnMimeContentType;
    THttpWellKnownDirEvent onWellKnownDir;
    THttpRespHdrEvent OnRespHdr;
    THttpGetRowDataEvent OnGetRowData;

    // ---- Answers -------------------------------------------------------------
    // Queues a header block (nothing is sent yet): the server's
    // PersistentHeader goes in just before the final CR LF. Fires OnRespHdr.
    virtual void SendHeader(std::string header);
    // Zero, one or two keep-alive lines for the current request, each ending
    // in CR LF.
    [[nodiscard]] std::string GetKeepAliveHdrLines() const;
    // Answers with a text body (system code page / bodyCodePage) through
    // AnswerStream.
    virtual void AnswerString(THttpGetFlag& flags, std::string_view status,
                              std::string_view contType, std::string_view header,
                              std::string_view body, TDateTime lastModified = 0);
    virtual void AnswerStringEx(THttpGetFlag& flags, std::string_view status,
                                std::string_view contType, std::string_view header,
                                std::string_view body, int bodyCodePage,
                                TDateTime lastModified = 0);

    // Document answers.
    // Sends DocStream from position 0 as the body (an empty body without
    // one); sends no header.
    virtual void SendStream();
    virtual void SendDocument();
    virtual void SendDocument(std::string_view customHeaders);
    virtual void SendDocument(THttpSendType sendType);
    virtual void SendDocument(THttpSendType sendType, std::string_view customHeaders);
    virtual void AnswerStream(THttpGetFlag& flags, std::string_view status,
                              std::string_view contType, std::string_view header,
                              TDateTime lastModified = 0);
    virtual void AnswerStreamAcceptRange(THttpGetFlag& flags, std::string_view contType,
                                         TDateTime lastModified = 0);
    virtual void AnswerStreamAcceptRange(THttpGetFlag& flags, std::string_view contType,
                                         std::string_view header, TDateTime lastModified);

    // Template pages.
    virtual void AnswerPage(THttpGetFlag& flags, std::string_view status, std::string_view header,
                            std::string_view htmlFile, void* userData, const TTagList& tags,
                            int fileCodepage = kCodePageAnsi, int dstCodepage = kCodePageAnsi,
                            TDateTime lastModified = 0);
    virtual void AnswerPage(THttpGetFlag& flags, std::string_view status, std::string_view header,
                            std::string_view resName, std::string_view resType, void* userData,
                            const TTagList& tags, int resCodepage = kCodePageAnsi,
                            int dstCodepage = kCodePageAnsi, TDateTime lastModified = 0);
    [[nodiscard]] virtual std::string HtmlPageProducerToString(std::string_view htmlFile,
                                                               void* userData, const TTagList& tags,
                                                               int fileCodepage = kCodePageAnsi);
    virtual void HtmlPageProducerToStream(std::string_view htmlFile, void* userData,
                                          const TTagList& tags, TStream& destStream,
                                          int fileCodepage = kCodePageAnsi,
                                          int dstCodepage = kCodePageAnsi);
    virtual void HtmlPageProducerToStream(std::string_view resName, std::string_view resType,
                                          void* userData, const TTagList& tags, TStream& destStream,
                                          int resCodepage = kCodePageAnsi,
                                          int dstCodepage = kCodePageAnsi);

    // For an application that read a request body itself: back to line mode,
    // waiting for the next request.
    virtual void PostedDataReceived();
    // The connection ends after the answer queued next: once it has left,
    // OnAfterAnswer fires and the sending side is shut down (then the
    // lingering close drops what still arrives).
    virtual void PrepareGraceFullShutDown();

    // Outside hcPostedData the inherited receive. In hcPostedData it takes
    // at most the body bytes still expected and, once the last one is in,
    // returns to line mode and hcRequest. Held bytes are served before the
    // network; while holding, the network is not read.
    int Receive(std::span<std::byte> buffer) override;
    using TWSocketClient::Receive;

    // The elapsed milliseconds between two 32-bit tick counts, wrap included.
    [[nodiscard]] static std::uint32_t ElapsedTicks(std::uint32_t last, std::uint32_t now)
    {
        return TicksElapsed(last, now);
    }

protected:
    void WndProc(TMessage& msg) override;
    int MsgIdsNeeded() override;
    void ClaimMsgIds() override;
    void ReturnMsgIds() override;
    // A request line or header field longer than the line limit: the
    // header block is too large.
    void TriggerLineLimitExceeded(int rcvdLength, bool& clearData) override;

    // ---- Request intake -----------------------------------------------------
    virtual bool VerifyCredentials();
    virtual bool PasswordMatches(std::string_view srcPassword);
    // The connection's OnDataAvailable: one line in line mode, raw bytes
    // otherwise.
    virtual void HandleIncomingData(TCustomWSocket& sender, std::uint16_t errCode);
    // The connection's OnDataSent: the send buffer has been emptied.
    virtual void HandleDataSent(TCustomWSocket& sender, std::uint16_t errCode);
    // Takes one received line (with its line end, at the end of FHeadBuf)
    // in the current state: it starts a head, continues it, or ends it; a
    // whole head is parsed and the request dispatched or refused.
    void ProcessRequestLine(std::string_view rawLine);
    // Clears the previous request's fields for a new request.
    void StartRequest();
    // The parsed head's request line into method, target, path, query and
    // version, and the keep-alive decision of its Connection field.
    void ApplyRequestLine();
    // Records one header field line of the parsed head.
    void ProcessHeaderField(std::string_view line);
    // A head that cannot be served: 400, 501 or 505, then close.
    void RejectRequestHead(int status);
    // A peer's close is held back while requests it sent are still to be
    // answered (a client that half-closes after writing them).
    void Do_FD_CLOSE(std::uint16_t errCode) override;

    // ---- Dispatch -----------------------------------------------------------
    virtual void DispatchRequest();
    virtual void ServeGet();
    virtual void ServeHead();
    virtual void ServePost();
    virtual void ServeOptions();
    virtual void ServePut();
    virtual void ServeDelete();
    virtual void ServeTrace();
    virtual void ServePatch();
    virtual void ServeConnect();
    virtual void ServeDocumentRequest();
    virtual void ServeBodyRequest();
    void ServeWellKnown();
    // Maps FPath to FDocument and FOutsideFlag (default document included).
    void MapRequestPath();
    // The mapping's look-up, while FDocument is still the name it mapped;
    // nullptr otherwise.
    [[nodiscard]] const TFileSnapshot* MappedLookUp() const;
    // Whether FDocument names a directory, from the mapping's look-up when
    // nothing may have changed since.
    [[nodiscard]] bool DocumentIsDirectory();
    // The look-up of FDocument a file answer starts from: the mapping's own
    // when nothing can have acted since, else a new one.
    [[nodiscard]] TFileSnapshot LookUpDocument() const;
    // The probe of a file answer: FDocument is a regular file that opens for
    // reading. The open stream is kept for SendDocument.
    [[nodiscard]] bool ProbeDocument();
    // The stream SendDocument serves FDocument from: the probe's when it
    // opened that very name, else a newly opened one (throws EFOpenError).
    [[nodiscard]] std::unique_ptr<TStream> OpenDocumentStream();

    // ---- Fixed answers ------------------------------------------------------
    virtual void SendRangeNotSatisfiable();
    virtual void SendNotFound();
    virtual void SendNotModified();
    virtual void SendPreconditionFailed();
    // 503 with Retry-After: the server is short of descriptors or memory.
    virtual void SendServiceUnavailable();
    // The answer for a document the probe could not open (FProbeError):
    // 404 when it does not exist, 403 when it may not be read, 503 when the
    // server lacks descriptors or memory.
    void SendProbeFailure();
    // An OPTIONS request with Origin and Access-Control-Request-Method:
    // a browser asks whether it may send a cross-origin request.
    [[nodiscard]] bool IsCorsPreflight() const;
    // 204 with the methods a cross-origin request may use.
    void SendCorsPreflight();
    virtual void SendForbidden();
    virtual void SendAccessDenied();
    virtual void SendBadRequest();
    virtual void SendNotImplemented();
    virtual void SendVersionNotSupported();

    virtual void HandleRequestDoneMessage(TMessage& msg);

    // ---- Event steps --------------------------------------------------------
    // The steps of the relayed events (http_relayed_events.h), all virtual.
#define THTTP_CONNECTION_STEP_Step(Step, Params) virtual void Trigger##Step Params;
#define THTTP_CONNECTION_STEP_Inline(Step, Params)
#define THTTP_DECLARE_CONNECTION_STEP(Step, ConnectionEvent, ServerEvent, Kind, Specifier, Params, \
                                      Args, Before)                                                \
    THTTP_CONNECTION_STEP_##Kind(Step, Params)
    THTTP_RELAYED_EVENTS(THTTP_DECLARE_CONNECTION_STEP)
#undef THTTP_DECLARE_CONNECTION_STEP
#undef THTTP_CONNECTION_STEP_Inline
#undef THTTP_CONNECTION_STEP_Step
    virtual void TriggerAuthGetPassword(std::string& passwdBuf);
    virtual void TriggerGetRowData(std::string_view tableName, int row, TStringIndex& tagData,
                                   bool& more, void* userData);
    void TriggerAuthGetType();

    // ---- Document, listing and content-encoding steps -----------------------
    // True when the answer's stream may be compressed for this content type.
    [[nodiscard]] virtual bool CanCompressAnswer(std::string_view contentType);
    // Replaces FDocStream by its compressed form; returns the
    // "Content-Encoding: ..." line with its CR LF, empty when it did not
    // compress.
    virtual std::string CompressAnswerStream();
    // FEntityTag from FLastModified and docSize, unless already set.
    virtual void BuildEntityTag(std::int64_t docSize);
    // Evaluates the request's conditions against FEntityTag and
    // FLastModified and answers 304 or 412 when they decide (true); else
    // applies If-Range to the range list and returns false.
    // checkModifiedSince false leaves If-Modified-Since out.
    bool AnswerConditions(bool checkModifiedSince);
    // The block loop of document answers, run by HandleDataSent while
    // FDocStream is set: hands the next part of FDocStream to the socket
    // (copied blocks, or a zero-copy round for a file body; for an empty
    // body, an empty send) and returns false; returns true when the
    // whole body has been handed over, and then HandleDataSent ends the
    // answer (OnAfterAnswer, FDocStream freed, shutdown when not kept,
    // request-done). It never frees FDocStream itself. A stream that ends
    // before FDocSize aborts the connection and returns false.
    virtual bool SendNextDocumentBlock();
    // The shared end of SendDocument and AnswerStreamAcceptRange, once the
    // conditions have passed and FDocStream holds the whole document: the
    // range decision (206, whole 200, or 416), content encoding, the header
    // block with lastModifiedText and customHeaders, then the body.
    void AnswerDocumentStream(std::string_view lastModifiedText, std::string_view customHeaders);
    virtual void AnswerDirList(THttpSendType sendType);
    // 301 to the request path with "/" added (query kept), for a folder
    // requested without its trailing slash.
    virtual void SendMovedPermanently();
    [[nodiscard]] virtual std::string BuildDirList();
    [[nodiscard]] virtual std::string FormatDirEntry(const THttpDirEntry& dirEntry);

    // ---- Closing ------------------------------------------------------------
    // The answer queued so far ends the connection: once it has left,
    // OnAfterAnswer fires and the lingering close starts. Incoming bytes are
    // dropped from now on. Used wherever an answer is followed by a close.
    void CloseAfterAnswer();
    // Shuts the sending side down and drops what still arrives.
    void StartLingeringClose();

    // ---- Request data -------------------------------------------------------
    // The head of the request being read, as received; FHead's views point
    // into it.
    std::string FHeadBuf;
    THttpRequestHead FHead;
    std::string FMethod;
    std::string FReqTarget;
    std::string FPath;
    std::string FParams;
    std::string FVersion{"HTTP/1.0"};
    int FHttpVerNum = 11;
    std::vector<std::string> FRequestHeader;
    std::string FRequestContentType;
    std::string FRequestAccept;
    std::string FRequestReferer;
    std::string FRequestAcceptLanguage;
    std::string FRequestAcceptEncoding;
    std::string FRequestUserAgent;
    std::string FRequestAuth;
    std::string FRequestCookies;
    std::string FRequestConnection;
    std::string FRequestUpgrade;
    std::string FRequestIfRange;
    std::string FRequestIfMatch;
    std::string FRequestIfNoneMatch;
    std::int64_t FRequestContentLength = 0;
    bool FRequestHasContentLength = false;
    bool FRequestChunked = false;
    std::string FRequestHost;
    std::string FRequestHostName;
    std::string FRequestHostPort;
    THttpRangeList FRequestRangeValues;
    std::string FRequestProtocol{"http"};
    std::uint32_t FRequestStartTick = 0;
    THttpMethod FRequestMethod = THttpMethod::httpMethodNone;
    THttpSendType FSendType = THttpSendType::httpSendDoc;
    bool FKeepAlive = false;
    bool FKeepAliveRequested = false;
    THttpConnectionState FState = THttpConnectionState::hcRequest;
    int FAnswerStatus = 0;
    std::int64_t FPostCounter = 0;
    bool FAcceptPostedData = false;
    bool FShutDownFlag = false;
    std::uint32_t FMsg_WM_HTTP_DONE = 0;

    // ---- Settings copied from the server ------------------------------------
    THttpServer* FServer = nullptr;
    THttpOptions FOptions;
    bool FServeHidden = false;
    std::string FDocDir;
    std::string FTemplateDir;
    std::string FDefaultDoc;
    std::string FWellKnownPath;
    std::uint32_t FKeepAliveTimeSec = 0;
    std::uint32_t FKeepAliveTimeXferSec = 0;
    int FMaxRequestsKeepAlive = 0;

    // ---- The answer ---------------------------------------------------------
    std::string FDocument;
    std::unique_ptr<TStream> FDocStream;
    // Allocated for a body's blocks, released when the answer ends.
    std::vector<std::byte> FDocBuf;
    int FSndBlkSize = kDefaultSndBlkSize;
    std::int64_t FDocSize = 0;
    std::int64_t FDataSent = 0;
    TDateTime FLastModified = 0;
    std::string FAnswerContentType;
    std::string FEntityTag;
    // Size of the whole document a range answer is about (416 names it).
    std::int64_t FCompleteDocSize = 0;
    // Why the probe could not open the document (an errno value).
    int FProbeError = 0;
    bool FOutsideFlag = false;
    // The decoded request path holds a NUL byte: it names no file.
    bool FNotFoundFlag = false;
    // The path names a folder without its trailing "/": GET and HEAD are
    // sent to the "/" form.
    bool FFolderWithoutSlash = false;
    // The name the path was mapped to and the mapping's look-up of it (not
    // made when the path names no file): it spares the dispatch and the
    // probe a second look-up of the same name.
    std::string FMappedDocument;
    TFileSnapshot FMappedSnapshot;
    // The document file opened by the probe that precedes a file answer;
    // SendDocument serves it rather than open the same file again.
    std::unique_ptr<TOrvoBufferedFileStream> FProbedDocument;

    // ---- Authentication -----------------------------------------------------
    bool FAuthenticated = true;
    TAuthenticationTypes FAuthTypes;
    std::string FAuthRealm;
    std::string FAuthUserName;
    std::string FAuthPassword;
    int FAuthDigestNonceLifeTimeMin = 1;
    std::string FAuthDigestServerNonce;
    bool FAuthDigestStale = false;

private:
    // wParam of the connection's own message: the request-done message, or a
    // request to read what the platform holds (after holding input or when the
    // lingering close starts, no read notification comes by itself).
    static constexpr std::uintptr_t kMsgRequestDone = 0;
    static constexpr std::uintptr_t kMsgKickRead = 1;

    // The server's header line with its CR LF when hoSendServerHdr asks for
    // it; empty otherwise.
    [[nodiscard]] std::string ServerHeaderLine() const;
    // The template engine with this connection's folder and row event.
    THtmlPageProducer PageProducer();
    // A fixed answer: status line, Content-Type, Content-Length, statusLines,
    // the keep-alive lines, then the page unless the request is HEAD.
    void SendFixedAnswer(int status, std::string_view statusText, std::string_view contentType,
                         std::string_view page, std::string_view statusLines = {});

    // The answer's bytes have all left (and the request body is in):
    // OnAfterAnswer, the document stream freed, the lingering close when
    // endsConnection, back to hcRequest, request-done posted.
    void CompleteAnswer(bool endsConnection);
    // The request body has been read completely.
    void BodyComplete();
    // Reads and drops what arrives while the connection is closing.
    void DiscardInput();
    // Takes the pending line (when there is one) out of the line layer into
    // the held bytes and switches to raw reading, so that the line layer
    // hands over what it still keeps; nothing is read from the network until
    // the answer under way has left.
    void HoldInput();
    // Moves what the line layer keeps into the held bytes, in order.
    void CaptureLineBuffer();
    // Delivers the held bytes again, through Receive, as if they had just
    // arrived; then reads the platform once, so its read notifications flow.
    void ResumeHeldInput();
    // Reads what the platform has now, through the line layer: after holding
    // or a switch to discarding, no read notification comes by itself.
    void KickRead();
    // "No answer" outcomes: close when the connection is not kept, else
    // cycle to the next request once the send buffer is empty.
    void NoAnswer();
    // A header block beyond kMaxHeaderBlockSize: 400 and close.
    void RejectOversizedHeader();
    // Reads a chunked body and drops it; what follows its end goes back in
    // front of the input for the next request.
    void DrainChunkedBody();
    // A body that cannot be read to its end: the connection closes after
    // the answer.
    void AbandonBody();
    // After an answer: ends a connection whose peer closed meanwhile once
    // nothing is left to answer.
    void FinishPeerClose();
    [[nodiscard]] std::uint32_t CurrentTick() const;

    // An answer has been dispatched and has not completely left yet.
    bool FAnswerPending = false;
    // Its bytes have all left while the request body was still arriving.
    bool FAnswerSent = false;
    std::size_t FHeaderBlockSize = 0;
    bool FHolding = false;
    // Bytes of later requests; those before FHeldPos have been delivered
    // again. What a hold takes from the line layer collects in FCaptured and
    // goes back in front of the rest when delivery resumes: it arrived
    // earlier, and usually fits where the bytes just delivered were.
    std::string FHeldInput;
    std::size_t FHeldPos = 0;
    std::string FCaptured;
    TChunkedBodyState FChunkedBody;
    bool FHeadArmed = false;
    std::uint32_t FHeadStartTick = 0;
    std::int64_t FHeadBytes = 0;
    std::uint32_t FBodyStartTick = 0;
    std::int64_t FBodyReceived = 0;
    bool FPeerClosed = false;
    bool FLingering = false;
    std::uint32_t FLingerStartTick = 0;
    std::int64_t FLingerDiscarded = 0;
};
