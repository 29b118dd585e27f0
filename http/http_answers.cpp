// THttpConnection: the header block of every answer, the keep-alive lines,
// the fixed answers the connection sends by itself (204 to a CORS
// preflight, 304, 400, 401, 403, 404, 412, 416, 501, 503, 505) and the
// string answers offered to event handlers.
//
// A fixed answer with a page reads, line by line:
//
//   <version> <status>                  HTTP/1.1 404 Not Found
//   Content-Type: <type>
//   Content-Length: <bytes of the page>
//   <status lines>                      Content-Range (416), Retry-After (503)
//   <keep-alive lines>                  zero, one or two
//   Date: <now> GMT                     added by SendHeader
//   <persistent header lines>           inserted by SendHeader
//   <empty line>
//   <page>                              not for HEAD

#include "http/http_connection.h"

#include "http/http_server.h"
#include "util/http_date.h"
#include "util/text.h"

#include <algorithm>
#include <cerrno>
#include <string>

namespace {

constexpr std::string_view kBadRequestPage =
    "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD><BODY><H1>400 Bad Request</H1>The request "
    "could not be understood by the server due to malformed syntax.<P></BODY></HTML>\r\n";
constexpr std::string_view kRangeNotSatisfiablePage =
    "<HTML><HEAD><TITLE>416 Requested range not satisfiable</TITLE></HEAD><BODY><H1>416 Requested "
    "range not satisfiable</H1><P></BODY></HTML>\r\n";
constexpr std::string_view kPreconditionFailedPage =
    "<HTML><HEAD><TITLE>412 Precondition Failed</TITLE></HEAD><BODY><H1>412 Precondition "
    "Failed</H1><P></BODY></HTML>\r\n";
constexpr std::string_view kServiceUnavailablePage =
    "<HTML><HEAD><TITLE>503 Service Unavailable</TITLE></HEAD><BODY><H1>503 Service "
    "Unavailable</H1><P></BODY></HTML>\r\n";
constexpr std::string_view kNotImplementedBody = "501 Unimplemented";
// Seconds a client is asked to wait when the server ran short of
// descriptors or memory: connections come and go quickly, so the shortage
// is usually over by then.
constexpr int kRetryAfterSec = 5;
constexpr std::string_view kCorsAllowMethods = "GET, HEAD, POST";
constexpr std::string_view kVersionNotSupportedPage =
    "<HTML><HEAD><TITLE>505 HTTP Version Not Supported</TITLE></HEAD><BODY><H1>505 HTTP Version "
    "Not Supported</H1><P></BODY></HTML>\r\n";

constexpr std::string_view kTextHtml = "text/html";
constexpr std::string_view kTextPlain = "text/plain";

} // namespace

void THttpConnection::SendHeader(std::string header)
{
    // Every answer is dated. A block built without a Date line gets one
    // after its own lines; the server's lines then go just before the CR LF
    // of the empty line that ends the block.
    const std::size_t end = header.size() >= 2 ? header.size() - 2 : 0;
    std::string extra;
    if (std::string_view(header).find("\r\nDate: ") == std::string_view::npos) {
        extra += "Date: ";
        extra += CurrentHttpDate();
        extra += "\r\n";
    }
    if (FServer != nullptr)
        extra += FServer->PersistentHeader();
    if (!extra.empty())
        header.insert(end, extra);
    PutStringInSendBuffer(header);
    if (OnRespHdr)
        OnRespHdr(*this, header);
}

std::string THttpConnection::ServerHeaderLine() const
{
    if (!FOptions.Contains(THttpOption::hoSendServerHdr) || FServer == nullptr ||
        FServer->ServerHeader().empty())
        return {};
    return FServer->ServerHeader() + "\r\n";
}

std::string THttpConnection::GetKeepAliveHdrLines() const
{
    std::string result;
    if (FHttpVerNum == 11) {
        if (!FKeepAlive)
            result = "Connection: Close\r\n";
        else if (FKeepAliveRequested)
            result = "Connection: Keep-Alive\r\n";
    } else if (FKeepAlive) {
        result = "Connection: Keep-Alive\r\n";
    }
    if (FKeepAlive && FKeepAliveRequested && FKeepAliveTimeSec != 0)
        result += "Keep-Alive: timeout=" + std::to_string(FKeepAliveTimeSec) +
                  ", max=" + std::to_string(FMaxRequestsKeepAlive) + "\r\n";
    return result;
}

namespace {

std::string UrlPage(std::string_view title, std::string_view path, std::string_view tail)
{
    std::string page = "<HTML><HEAD><TITLE>";
    page += title;
    page += "</TITLE></HEAD><BODY><H1>";
    page += title;
    page += "</H1>The requested URL ";
    page += HtmlEscapeText(path);
    page += tail;
    page += "<P></BODY></HTML>\r\n";
    return page;
}

} // namespace

void THttpConnection::SendFixedAnswer(int status, std::string_view statusText,
                                      std::string_view contentType, std::string_view page,
                                      std::string_view statusLines)
{
    std::string header(FVersion);
    header += ' ';
    header += std::to_string(status);
    header += ' ';
    header += statusText;
    header += "\r\n";
    header += "Content-Type: ";
    header += contentType;
    header += "\r\nContent-Length: ";
    header += std::to_string(page.size());
    header += "\r\n";
    header += statusLines;
    header += GetKeepAliveHdrLines();
    header += "\r\n";
    SendHeader(std::move(header));
    FAnswerStatus = status;
    if (FSendType == THttpSendType::httpSendDoc)
        SendStr(page);
    else
        Send(nullptr, 0);
}

void THttpConnection::SendBadRequest()
{
    SendFixedAnswer(400, "Bad Request", kTextHtml, kBadRequestPage);
}

void THttpConnection::SendAccessDenied()
{
    // No authentication scheme is built in, so there are no challenge lines.
    // The status is known before the header goes out, to OnHttpRespHdr too.
    FAnswerStatus = 401;
    SendFixedAnswer(401, "Access Denied", kTextHtml,
                    UrlPage("401 Access Denied", FPath, " requires authorization."));
}

void THttpConnection::SendForbidden()
{
    SendFixedAnswer(403, "Forbidden", kTextHtml,
                    UrlPage("403 Forbidden", FPath, " is Forbidden on this server."));
}

void THttpConnection::SendNotFound()
{
    SendFixedAnswer(404, "Not Found", kTextHtml,
                    UrlPage("404 Not Found", FPath, " was not found on this server."));
}

void THttpConnection::SendRangeNotSatisfiable()
{
    // The size lets the client ask again for bytes that exist.
    SendFixedAnswer(416, "Requested range not satisfiable", kTextHtml, kRangeNotSatisfiablePage,
                    "Content-Range: bytes */" + std::to_string(FCompleteDocSize) + "\r\n");
}

void THttpConnection::SendNotImplemented()
{
    SendFixedAnswer(501, "Unimplemented", kTextPlain, kNotImplementedBody);
}

void THttpConnection::SendVersionNotSupported()
{
    SendFixedAnswer(505, "HTTP Version Not Supported", kTextHtml, kVersionNotSupportedPage);
}

void THttpConnection::SendPreconditionFailed()
{
    SendFixedAnswer(412, "Precondition Failed", kTextHtml, kPreconditionFailedPage);
}

void THttpConnection::SendServiceUnavailable()
{
    SendFixedAnswer(503, "Service Unavailable", kTextHtml, kServiceUnavailablePage,
                    "Retry-After: " + std::to_string(kRetryAfterSec) + "\r\n");
}

void THttpConnection::SendProbeFailure()
{
    const int err = FNotFoundFlag || FOutsideFlag ? ENOENT : FProbeError;
    switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
        // The file is there; the server could not open it just now.
        SendServiceUnavailable();
        break;
    case EACCES:
    case EPERM:
        SendForbidden();
        break;
    default:
        SendNotFound();
        break;
    }
}

bool THttpConnection::IsCorsPreflight() const
{
    if (FMethod != "OPTIONS")
        return false;
    bool origin = false;
    bool requestMethod = false;
    for (const std::string& line : FRequestHeader) {
        origin = origin || AsciiStartsWithNoCase(line, "Origin:");
        requestMethod =
            requestMethod || AsciiStartsWithNoCase(line, "Access-Control-Request-Method:");
    }
    return origin && requestMethod;
}

void THttpConnection::SendCorsPreflight()
{
    std::string header = FVersion + " 204 No Content\r\nAccess-Control-Allow-Methods: ";
    header += kCorsAllowMethods;
    header += "\r\n";
    header += GetKeepAliveHdrLines();
    header += "\r\n";
    FAnswerStatus = 204;
    if (!FKeepAlive)
        PrepareGraceFullShutDown();
    SendHeader(std::move(header));
    FDocSize = 0;
    Send(nullptr, 0);
}

void THttpConnection::SendNotModified()
{
    // The validators a 200 would carry; no Content-Length, since a 304
    // says nothing about the length of a body it never has.
    std::string header = FVersion + " 304 Not Modified\r\n";
    if (!FEntityTag.empty())
        header += "ETag: " + FEntityTag + "\r\n";
    header += "Accept-Ranges: bytes\r\nDate: ";
    header += CurrentHttpDate();
    header += "\r\n";
    if (FLastModified != 0) {
        header += "Last-Modified: ";
        header += FormatRfc1123Date(false, FLastModified);
        header += " GMT\r\n";
    }
    header += GetKeepAliveHdrLines();
    header += "\r\n";
    SendHeader(std::move(header));
    FAnswerStatus = 304;
    // A 304 never has a body, whatever the method.
    Send(nullptr, 0);
}

void THttpConnection::AnswerString(THttpGetFlag& flags, std::string_view status,
                                   std::string_view contType, std::string_view header,
                                   std::string_view body, TDateTime lastModified)
{
    AnswerStringEx(flags, status, contType, header, body, kCodePageAnsi, lastModified);
}

void THttpConnection::AnswerStringEx(THttpGetFlag& flags, std::string_view status,
                                     std::string_view contType, std::string_view header,
                                     std::string_view body, int bodyCodePage,
                                     TDateTime lastModified)
{
    auto stream = std::make_unique<TMemoryStream>();
    WriteTextToStream(*stream, body, false, bodyCodePage);
    stream->SetPosition(0);
    FDocStream = std::move(stream);
    AnswerStream(flags, status, contType, header, lastModified);
}
