// Directory listing answers of THttpConnection.
//
// The page is built whole in memory by BuildDirList (http_dirlist), with
// every entry handed to OnFilterDirEntry on the way, and sent as the body of
// a 200 answer. A listing carries no Last-Modified, ETag, Accept-Ranges or
// Date line, and conditional and Range headers do not apply to it.

#include "http/http_connection.h"

#include "http/http_server.h"

#include <string>
#include <utility>

void THttpConnection::AnswerDirList(THttpSendType sendType)
{
    FDocStream.reset();
    std::string body = BuildDirList();

    // The page is nearly always ASCII (names HTML-escaped, links
    // percent-encoded) and goes out as its UTF-8 bytes, so the length
    // announced is the byte count, for HEAD as well.
    std::string header;
    header.reserve(160);
    header += FVersion;
    header += " 200 OK\r\nContent-Type: text/html\r\nContent-Length: ";
    header += std::to_string(body.size());
    header += "\r\nPragma: no-cache\r\n";
    if (FOptions.Contains(THttpOption::hoSendServerHdr) && FServer != nullptr &&
        !FServer->ServerHeader().empty()) {
        header += FServer->ServerHeader();
        header += "\r\n";
    }
    header += GetKeepAliveHdrLines();
    header += "\r\n";
    FAnswerStatus = 200;
    SendHeader(std::move(header));

    // HEAD keeps the stream empty: the header alone ends the answer. The
    // page itself becomes the body, not a copy of it.
    if (sendType == THttpSendType::httpSendDoc)
        FDocStream = std::make_unique<THttpPageStream>(std::move(body));
    else
        FDocStream = std::make_unique<TMemoryStream>();
    SendStream();
}

std::string THttpConnection::BuildDirList()
{
    return ::BuildDirList(FDocument, FPath,
                          [this](THttpDirEntry& dirEntry) { TriggerFilterDirEntry(dirEntry); });
}

std::string THttpConnection::FormatDirEntry(const THttpDirEntry& dirEntry)
{
    return ::FormatDirEntry(dirEntry, FPath);
}
