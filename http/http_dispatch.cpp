// THttpConnection: dispatching a complete request by method, the method
// steps with their outcomes, and the built-in OPTIONS, TRACE and
// /.well-known/ answers.

#include "http/http_connection.h"

#include "http/http_paths.h"
#include "http/http_server.h"
#include "util/buffered_file_stream.h"
#include "util/file_content_cache.h"
#include "util/http_date.h"
#include "util/text.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <typeinfo>
#include <string>
#include <utility>

namespace {

constexpr std::string_view kWellKnownPrefix = "/.well-known/";
// The "/" that ends the prefix starts the path below the well-known folder.
constexpr std::size_t kWellKnownCut = kWellKnownPrefix.size() - 1;
constexpr std::size_t kMaxWellKnownPath = 9999;

// Closes the probed file when the answer step returns, by whatever way.
struct TProbeRelease
{
    std::unique_ptr<TOrvoBufferedFileStream>& Probe;
    ~TProbeRelease() { Probe.reset(); }
};

} // namespace

void THttpConnection::DispatchRequest()
{
    FRequestMethod = THttpMethod::httpMethodNone;
    if (FKeepAlive && FKeepAliveTimeSec != 0)
        FKeepAlive = FMaxRequestsKeepAlive > 0;

    TriggerBeforeProcessRequest();

    if (FMethod == "GET" && !FWellKnownPath.empty() &&
        AsciiLower(FPath).starts_with(kWellKnownPrefix)) {
        // The name below the well-known folder is mapped like any request
        // path (decoded, normalised, kept inside the folder), so that ".."
        // cannot climb out of it.
        const THttpDocumentMapping mapping = MapRequestPathToDocument(
            std::string_view(FPath).substr(kWellKnownCut, kMaxWellKnownPath), FWellKnownPath, "");
        FDocument = mapping.Document;
        FOutsideFlag = mapping.OutsideFlag;
        FNotFoundFlag = mapping.NotFoundFlag || (mapping.HiddenFlag && !FServeHidden);
        ServeWellKnown();
        FKeepAlive = false;
        CloseAfterAnswer();
        return;
    }

    MapRequestPath();
    VerifyCredentials();

    // GET, POST and HEAD are always served; every other method only when
    // its option is on. A CORS preflight is an OPTIONS request, answered
    // whatever the OPTIONS option says.
    struct TMethodRoute
    {
        std::string_view Name;
        std::optional<THttpOption> Needs;
        THttpMethod Method;
        void (THttpConnection::*Serve)();
    };
    static constexpr TMethodRoute kRoutes[] = {
        {"GET", {}, THttpMethod::httpMethodGet, &THttpConnection::ServeGet},
        {"POST", {}, THttpMethod::httpMethodPost, &THttpConnection::ServePost},
        {"HEAD", {}, THttpMethod::httpMethodHead, &THttpConnection::ServeHead},
        {"OPTIONS", THttpOption::hoAllowOptions, THttpMethod::httpMethodOptions,
         &THttpConnection::ServeOptions},
        {"PUT", THttpOption::hoAllowPut, THttpMethod::httpMethodPut, &THttpConnection::ServePut},
        {"DELETE", THttpOption::hoAllowDelete, THttpMethod::httpMethodDelete,
         &THttpConnection::ServeDelete},
        {"TRACE", THttpOption::hoAllowTrace, THttpMethod::httpMethodTrace,
         &THttpConnection::ServeTrace},
        {"PATCH", THttpOption::hoAllowPatch, THttpMethod::httpMethodPatch,
         &THttpConnection::ServePatch},
        {"CONNECT", THttpOption::hoAllowConnect, THttpMethod::httpMethodConnect,
         &THttpConnection::ServeConnect},
    };
    const auto route = std::ranges::find_if(kRoutes, [this](const TMethodRoute& r) {
        return FMethod == r.Name && (!r.Needs || FOptions.Contains(*r.Needs));
    });

    if (IsCorsPreflight()) {
        FRequestMethod = THttpMethod::httpMethodOptions;
        SendCorsPreflight();
    } else if (route != std::end(kRoutes)) {
        FRequestMethod = route->Method;
        (this->*route->Serve)();
    } else {
        bool handled = false;
        TriggerUnknownRequestMethod(handled);
        if (!handled) {
            FKeepAlive = false;
            SendNotImplemented();
            CloseAfterAnswer();
        }
    }

    TriggerBeforeAnswer();
}

void THttpConnection::MapRequestPath()
{
    THttpDocumentMapping mapping = MapRequestPathToDocument(FPath, FDocDir, FDefaultDoc);
    FDocument = std::move(mapping.Document);
    FOutsideFlag = mapping.OutsideFlag;
    // A hidden name is answered as if it did not exist, so that its
    // existence is not told either.
    FNotFoundFlag = mapping.NotFoundFlag || (mapping.HiddenFlag && !FServeHidden);
    FFolderWithoutSlash = mapping.FolderWithoutSlash;
    FMappedSnapshot = mapping.DocumentSnapshot;
    FMappedDocument = FDocument;
}

const TFileSnapshot* THttpConnection::MappedLookUp() const
{
    const bool lookedUp = FMappedSnapshot.Error != TFileSnapshot::kNotLookedUp;
    return lookedUp && FMappedDocument == FDocument ? &FMappedSnapshot : nullptr;
}

bool THttpConnection::DocumentIsDirectory()
{
    // The mapping looked the name up moments ago, with nothing in between
    // but the authentication-type event: unless a handler could have acted
    // on the file system there, or the name changed, the answer stands.
    const bool handlerMayHaveRun = FServer != nullptr && FServer->OnAuthGetType;
    if (const TFileSnapshot* mapped = MappedLookUp(); mapped != nullptr && !handlerMayHaveRun)
        return mapped->IsDirectory();
    return IsDirectory(FDocument);
}

TFileSnapshot THttpConnection::LookUpDocument() const
{
    // The mapping's look-up stands for the file answer only when nothing
    // could have touched the file system since: no handler of the events
    // in between, and no subclass whose event steps might act instead.
    const bool handlerMayHaveRun =
        typeid(*this) != typeid(THttpConnection) ||
        (FServer != nullptr &&
         (FServer->OnAuthGetType || FServer->OnGetDocument || FServer->OnHeadDocument ||
          FServer->OnDeleteDocument || FServer->onWellKnownDir));
    if (const TFileSnapshot* mapped = MappedLookUp(); mapped != nullptr && !handlerMayHaveRun)
        return *mapped;
    return StatFile(FDocument);
}

bool THttpConnection::ProbeDocument()
{
    FProbedDocument.reset();
    // The stream refuses anything but a regular file, before it opens it.
    // Small files that were served before come from the thread's content
    // cache, checked against this very look-up.
    try {
        FProbedDocument = std::make_unique<TOrvoBufferedFileStream>(
            FDocument, LookUpDocument(), &TFileContentCache::ForThisThread());
    } catch (const EFOpenError& e) {
        // Missing, not a regular file, unreadable, or no descriptor left:
        // SendProbeFailure tells them apart.
        FProbeError = e.ErrorCode();
        return false;
    }
    return true;
}

std::unique_ptr<TStream> THttpConnection::OpenDocumentStream()
{
    // The probe came first, moments ago: the file it opened is the one the
    // answer is about, unless the name has changed since.
    if (FProbedDocument && FProbedDocument->FileName() == FDocument)
        return std::move(FProbedDocument);
    FProbedDocument.reset();
    return std::make_unique<TOrvoBufferedFileStream>(FDocument);
}

bool THttpConnection::VerifyCredentials()
{
    if (FServer != nullptr) {
        FAuthTypes = FServer->AuthTypes();
        FAuthRealm = FServer->AuthRealm();
        FAuthDigestNonceLifeTimeMin = FServer->AuthDigestNonceLifeTimeMin();
    }
    TriggerAuthGetType();
    const bool noAuthentication =
        FAuthTypes.Empty() || FAuthTypes == TAuthenticationTypes{TAuthenticationType::atNone};
    // No authentication scheme is built into this server: a request that
    // some scheme should protect is refused rather than let through.
    FAuthenticated = noAuthentication;
    return FAuthenticated;
}

bool THttpConnection::PasswordMatches(std::string_view srcPassword)
{
    return FAuthPassword == srcPassword;
}

void THttpConnection::ServeGet()
{
    FRequestMethod = THttpMethod::httpMethodGet;
    ServeDocumentRequest();
}

void THttpConnection::ServeHead()
{
    FRequestMethod = THttpMethod::httpMethodHead;
    ServeDocumentRequest();
}

void THttpConnection::ServeDelete()
{
    FRequestMethod = THttpMethod::httpMethodDelete;
    ServeDocumentRequest();
}

void THttpConnection::ServePost()
{
    FRequestMethod = THttpMethod::httpMethodPost;
    ServeBodyRequest();
}

void THttpConnection::ServePut()
{
    FRequestMethod = THttpMethod::httpMethodPut;
    ServeBodyRequest();
}

void THttpConnection::ServePatch()
{
    FRequestMethod = THttpMethod::httpMethodPatch;
    ServeBodyRequest();
}

void THttpConnection::ServeDocumentRequest()
{
    THttpGetFlag flags = THttpGetFlag::hgSendDoc;
    if (!FAuthenticated)
        flags = THttpGetFlag::hg401;
    else if (FOutsideFlag && !FOptions.Contains(THttpOption::hoAllowOutsideRoot))
        flags = THttpGetFlag::hg403;
    else if (FNotFoundFlag)
        flags = THttpGetFlag::hg404;
    else if (FOptions.Contains(THttpOption::hoAllowDirList) &&
             FRequestMethod != THttpMethod::httpMethodDelete && DocumentIsDirectory())
        flags = THttpGetFlag::hgSendDirList;

    switch (FRequestMethod) {
    case THttpMethod::httpMethodHead:
        FSendType = THttpSendType::httpSendHead;
        TriggerHeadDocument(flags);
        break;
    case THttpMethod::httpMethodGet:
        TriggerGetDocument(flags);
        break;
    case THttpMethod::httpMethodDelete:
        TriggerDeleteDocument(flags);
        break;
    default:
        SendNotImplemented();
        return;
    }

    // A folder is answered only at its "/" form: links inside it resolve
    // against the request path, and mirroring clients tell folders from
    // files by that slash. A file answer is redirected only when it is the
    // folder's default document (the mapping left no folder at the name).
    if (FFolderWithoutSlash && FRequestMethod != THttpMethod::httpMethodDelete &&
        (flags == THttpGetFlag::hgSendDirList ||
         (flags == THttpGetFlag::hgSendDoc && !FMappedSnapshot.IsDirectory()))) {
        if (!FKeepAlive)
            PrepareGraceFullShutDown();
        SendMovedPermanently();
        return;
    }

    switch (flags) {
    case THttpGetFlag::hgSendDoc:
        if (!FNotFoundFlag && ProbeDocument()) {
            // A probed file the answer did not take (304, or a name changed
            // by a handler) is closed here, not at the next request.
            const TProbeRelease release{FProbedDocument};
            SendDocument(FSendType);
        } else {
            if (!FKeepAlive)
                PrepareGraceFullShutDown();
            SendProbeFailure();
        }
        break;
    case THttpGetFlag::hgSendStream:
        SendStream();
        break;
    case THttpGetFlag::hgWillSendMySelf:
        break;
    case THttpGetFlag::hg404:
    case THttpGetFlag::hg403:
    case THttpGetFlag::hg401:
    case THttpGetFlag::hg400:
        if (!FKeepAlive)
            PrepareGraceFullShutDown();
        if (flags == THttpGetFlag::hg404)
            SendNotFound();
        else if (flags == THttpGetFlag::hg403)
            SendForbidden();
        else if (flags == THttpGetFlag::hg401)
            SendAccessDenied();
        else
            SendBadRequest();
        break;
    case THttpGetFlag::hgSendDirList:
        AnswerDirList(FSendType);
        break;
    case THttpGetFlag::hgAcceptData:
    case THttpGetFlag::hg501:
        NoAnswer();
        break;
    }
}

void THttpConnection::ServeBodyRequest()
{
    if ((!FRequestHasContentLength && !FRequestChunked) || FRequestContentLength < 0) {
        FKeepAlive = false;
        SendBadRequest();
        CloseAfterAnswer();
        return;
    }

    THttpGetFlag flags = THttpGetFlag::hg404;
    if (!FAuthenticated)
        flags = THttpGetFlag::hg401;
    else if (FOutsideFlag && !FOptions.Contains(THttpOption::hoAllowOutsideRoot))
        flags = THttpGetFlag::hg403;

    FAcceptPostedData = false;
    switch (FRequestMethod) {
    case THttpMethod::httpMethodPost:
        TriggerPostDocument(flags);
        break;
    case THttpMethod::httpMethodPut:
        TriggerPutDocument(flags);
        break;
    case THttpMethod::httpMethodPatch:
        TriggerPatchDocument(flags);
        break;
    default:
        break;
    }

    // The body is read raw, counted down by Receive; unless a handler takes
    // it, it is dropped as it arrives.
    if (!FAcceptPostedData && FRequestContentLength > 0) {
        SetLineMode(false);
        FPostCounter = FRequestContentLength;
    } else {
        FPostCounter = 0;
    }

    switch (flags) {
    case THttpGetFlag::hg404:
    case THttpGetFlag::hg403:
    case THttpGetFlag::hg401:
        if (!FKeepAlive)
            PrepareGraceFullShutDown();
        if (flags == THttpGetFlag::hg404)
            SendNotFound();
        else if (flags == THttpGetFlag::hg403)
            SendForbidden();
        else
            SendAccessDenied();
        break;
    case THttpGetFlag::hg400:
        FKeepAlive = false;
        SendBadRequest();
        CloseAfterAnswer();
        break;
    case THttpGetFlag::hgAcceptData:
        FAcceptPostedData = true;
        break;
    case THttpGetFlag::hgWillSendMySelf:
        if (!FKeepAlive)
            CloseAfterAnswer();
        break;
    default:
        NoAnswer();
        break;
    }
}

void THttpConnection::ServeOptions()
{
    THttpGetFlag flags = THttpGetFlag::hgSendDoc;
    TriggerOptionsDocument(flags);
    switch (flags) {
    case THttpGetFlag::hgSendDoc: {
        std::string header = FVersion + " 200 OK\r\nContent-Length: 0\r\n";
        if (FServer != nullptr && !FServer->ServerHeader().empty())
            header += FServer->ServerHeader() + "\r\n";
        header += "Allow: HEAD, GET, POST";
        if (FOptions.Contains(THttpOption::hoAllowOptions))
            header += ", OPTIONS";
        if (FOptions.Contains(THttpOption::hoAllowPut))
            header += ", PUT";
        if (FOptions.Contains(THttpOption::hoAllowDelete))
            header += ", DELETE";
        if (FOptions.Contains(THttpOption::hoAllowTrace))
            header += ", TRACE";
        if (FOptions.Contains(THttpOption::hoAllowPatch))
            header += ", PATCH";
        if (FOptions.Contains(THttpOption::hoAllowConnect))
            header += ", CONNECT";
        header += "\r\nDate: " + CurrentHttpDate() + "\r\n\r\n";
        FAnswerStatus = 200;
        SendHeader(std::move(header));
        FDocSize = 0;
        Send(nullptr, 0);
        break;
    }
    case THttpGetFlag::hgWillSendMySelf:
        break;
    case THttpGetFlag::hg400:
        if (!FKeepAlive)
            PrepareGraceFullShutDown();
        SendBadRequest();
        break;
    case THttpGetFlag::hg501:
        SendNotImplemented();
        break;
    default:
        NoAnswer();
        break;
    }
}

void THttpConnection::ServeTrace()
{
    THttpGetFlag flags = THttpGetFlag::hgSendDoc;
    TriggerTraceDocument(flags);
    switch (flags) {
    case THttpGetFlag::hgSendDoc: {
        std::string body = FMethod + " " + FPath;
        if (!FParams.empty())
            body += "?" + FParams;
        body += " " + FVersion + "\r\n";
        for (const std::string& line : FRequestHeader)
            body += line + "\r\n";
        body += "\r\n";
        std::string header = FVersion +
                             " 200 OK\r\nContent-Type: message/http\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n" + GetKeepAliveHdrLines() + "\r\n";
        FAnswerStatus = 200;
        SendHeader(std::move(header));
        SendStr(body);
        break;
    }
    case THttpGetFlag::hgWillSendMySelf:
        break;
    case THttpGetFlag::hg501:
        SendNotImplemented();
        CloseAfterAnswer();
        break;
    default:
        NoAnswer();
        break;
    }
}

void THttpConnection::ServeConnect()
{
    THttpGetFlag flags = THttpGetFlag::hg501;
    TriggerConnectDocument(flags);
    if (flags == THttpGetFlag::hg501) {
        SendNotImplemented();
        CloseAfterAnswer();
    }
}

void THttpConnection::ServeWellKnown()
{
    if (const std::size_t scheme = FPath.find("://");
        scheme != std::string::npos && (scheme == 3 || scheme == 4)) {
        FPath = FPath.substr(scheme + 3, 99999);
        if (const std::size_t slash = FPath.find('/', 1); slash != std::string::npos)
            FPath = FPath.substr(slash, 999999);
    }

    std::string bodyStr;
    TriggerWellKnownDir(FPath, bodyStr);
    if (bodyStr.empty()) {
        if (!FOutsideFlag && !FNotFoundFlag && ProbeDocument()) {
            const TProbeRelease release{FProbedDocument};
            SendDocument();
        } else {
            PrepareGraceFullShutDown();
            SendProbeFailure();
        }
        return;
    }
    SendHeader(FVersion + " 200 OK\r\nContent-Length: " + std::to_string(bodyStr.size()) +
               "\r\n\r\n");
    FAnswerStatus = 200;
    if (FSendType == THttpSendType::httpSendDoc)
        SendStr(bodyStr);
    else
        Send(nullptr, 0);
}
