// Folder answers of THttpConnection: the directory listing, and the
// redirect of a folder requested without its trailing slash.
//
// The listing is produced while it is sent (THttpDirListStream, in
// http_dirlist), with every entry handed to OnFilterDirEntry on the way. It
// carries no Last-Modified, ETag or Accept-Ranges line (SendHeader dates it
// as every answer), and conditional and Range headers do not apply to it. A folder that cannot be
// read is answered 403: an empty page would tell a mirroring client that
// the folder is empty, and it would delete its copy.

#include "http/http_connection.h"

#include "http/http_server.h"
#include "util/text.h"

#include <string>
#include <utility>

namespace {

// The Location of a redirect is the request path as received. Its bytes are
// sent as they came, but for those a header line cannot carry safely
// (controls, the blank, DEL and non-ASCII), which are percent-encoded: they
// mean the same in a URL, and no CR or LF can end the line early. So is the
// backslash, which browsers read as "/".
std::string LocationText(std::string_view path)
{
    constexpr std::string_view kHexDigits = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size() + 1);
    for (const char ch : path) {
        const auto b = static_cast<unsigned char>(ch);
        if (b <= 0x20 || b >= 0x7F || b == '\\') {
            out += '%';
            out += kHexDigits[b >> 4];
            out += kHexDigits[b & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

} // namespace

void THttpConnection::AnswerDirList(THttpSendType sendType)
{
    FDocStream.reset();
    std::unique_ptr<THttpDirListStream> page =
        OpenDirList(FDocument, FPath, FServeHidden,
                    [this](THttpDirEntry& dirEntry) { TriggerFilterDirEntry(dirEntry); });
    if (!page) {
        if (!FKeepAlive)
            PrepareGraceFullShutDown();
        SendForbidden();
        return;
    }

    // Names are UTF-8 on this system and reach the page as they are, so the
    // page says so: without the charset, some clients read the non-ASCII
    // names of the links in another code page and follow broken links.
    std::string header;
    header.reserve(180);
    header += FVersion;
    header += " 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
    header += std::to_string(page->Size());
    header += "\r\nPragma: no-cache\r\n";
    header += ServerHeaderLine();
    header += GetKeepAliveHdrLines();
    header += "\r\n";
    FAnswerStatus = 200;
    SendHeader(std::move(header));

    // HEAD keeps the stream empty: the header alone ends the answer.
    if (sendType == THttpSendType::httpSendDoc)
        FDocStream = std::move(page);
    else
        FDocStream = std::make_unique<TMemoryStream>();
    SendStream();
}

void THttpConnection::SendMovedPermanently()
{
    // "//name/" would lead the browser to the host "name": the path keeps
    // a single leading "/".
    std::string_view path = FPath;
    while (path.starts_with("//"))
        path.remove_prefix(1);
    std::string location = LocationText(path.empty() ? "/" : path);
    if (location.back() != '/')
        location += '/';
    if (FReqTarget.find('?') != std::string::npos) {
        location += '?';
        location += LocationText(FParams);
    }
    const std::string escaped = HtmlEscapeText(location);
    const std::string page = "<HTML><HEAD><TITLE>301 Moved Permanently</TITLE></HEAD><BODY>"
                             "<H1>301 Moved Permanently</H1>The document has moved <A HREF=\"" +
                             escaped + "\">here</A>.<P></BODY></HTML>\r\n";
    SendHeader(FVersion + " 301 Moved Permanently\r\nLocation: " + location +
               "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
               "\r\n" + GetKeepAliveHdrLines() + "\r\n");
    FAnswerStatus = 301;
    if (FSendType == THttpSendType::httpSendDoc)
        SendStr(page);
    else
        Send(nullptr, 0);
}

std::string THttpConnection::BuildDirList()
{
    return ::BuildDirList(FDocument, FPath, FServeHidden,
                          [this](THttpDirEntry& dirEntry) { TriggerFilterDirEntry(dirEntry); })
        .value_or(std::string());
}

std::string THttpConnection::FormatDirEntry(const THttpDirEntry& dirEntry)
{
    return ::FormatDirEntry(dirEntry, FPath);
}
