// Document answers of THttpConnection: files, streams handed over by event
// handlers, conditional requests, byte ranges, content encoding and the
// block loop that pumps a body out as the socket drains.
//
// The header block of a file answer reads, line by line:
//
//     HTTP/1.1 200 OK                  HTTP/1.1 206 Partial Content
//     Content-Type: text/plain         Content-Type: (the type, or multipart/byteranges)
//     Content-Length: 12345            Content-Length: (body size)
//     Accept-Ranges: bytes             Content-Range: bytes 0-99/12345 (one range only)
//     Date: Sun, 13 Dec 2026 22:05:09 GMT
//     Last-Modified: Mon, 15 Jan 2024 10:30:00 GMT     (time known)
//     Content-Encoding: gzip                           (compressed)
//     ETag: "NkJDQzdERDA"                              (tag exists)
//     server header, custom lines, keep-alive lines
//     persistent header lines (inserted by SendHeader)
//     (empty line)
//
// The body is never read whole. A body that is one slice of a file (the
// whole file, or the one range of a single-range answer) and large enough
// goes from the file to the socket without being copied, a bounded region
// per round; any other body is read in blocks of at most SndBlkSize bytes, a
// few blocks per round, queued behind each other so that one gathered send
// carries them. Either way the next round starts only when the socket
// reports its send buffer empty (OnDataSent).

#include "http/http_connection.h"

#include "http/http_conditions.h"
#include "http/http_entity_tag.h"
#include "http/http_server.h"
#include "mime/mime_types.h"
#include "util/buffered_file_stream.h"
#include "util/http_date.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace {

constexpr const char* kUnexpectedProtoNumber = "Unexpected ProtoNumber in CreateHttpHeader";
constexpr std::size_t kCompressChunk = 65536;

// Below this a body is copied: a zero-copy round costs a few more system
// calls than reading a small body and sending it with its header in one go,
// which only the saved copying of a larger body repays.
constexpr std::int64_t kZeroCopyMinBytes = 16 * 1024;
// File bytes handed to the socket per round without copying: the round trip
// through the loop stays rare, and the other connections get their turn
// after a fraction of a millisecond. Larger rounds let the kernel take in
// more of the file for a slow client, which it then keeps delivering after
// the connection is closed (rounds of 2 MiB about triple that backlog).
constexpr std::int64_t kZeroCopyRoundBytes = 256 * 1024;
// Bytes read and queued per round on the copying path (whole blocks).
constexpr std::int64_t kCopyRoundBytes = 64 * 1024;

// Where a body lies in a file when it is one plain slice of it.
struct TFileSlice
{
    TOrvoBufferedFileStream* File = nullptr;
    std::int64_t Start = 0;
};

// The file behind a body that is the file stream itself (a 200 answer) or a
// range body with a single part over it (a 206 answer with one range).
// Only these exact types: a derived stream may change the bytes it reads,
// and a multipart body interleaves generated part headers.
TFileSlice FileSliceOf(TStream& body)
{
    if (typeid(body) == typeid(TOrvoBufferedFileStream))
        return {static_cast<TOrvoBufferedFileStream*>(&body), 0};
    if (typeid(body) != typeid(THttpRangeStream))
        return {};
    const auto& ranges = static_cast<const THttpRangeStream&>(body);
    if (ranges.PartStreamsCount() != 1)
        return {};
    const THttpPartStream& part = ranges.PartStreams(0);
    TStream* source = part.Stream;
    if (source == nullptr || typeid(*source) != typeid(TOrvoBufferedFileStream))
        return {};
    return {static_cast<TOrvoBufferedFileStream*>(source), part.StartPos};
}

// A case-sensitive substring test, for content types and Accept-Encoding.
bool Occurs(std::string_view needle, std::string_view haystack)
{
    return haystack.find(needle) != std::string_view::npos;
}

// The current time as the Date line shows it.
std::string HttpDateNow()
{
    return CurrentHttpDate();
}

// The formatted Last-Modified text and strong tag of the file versions
// served lately: a busy file is asked for again and again, and its texts
// only change when the file does.
class TValidatorCache
{
public:
    struct TEntry
    {
        dev_t Device = 0;
        TFileVersion Version;
        std::string LastModifiedText;
        std::string StrongTag;
    };

    const TEntry& Lookup(dev_t device, const TFileVersion& version, TDateTime lastModified)
    {
        TEntry& entry = FEntries[(version.Inode ^ static_cast<std::uint64_t>(device)) % kSlots];
        if (!FFilled[&entry - FEntries] || entry.Device != device ||
            entry.Version.Inode != version.Inode || entry.Version.Size != version.Size ||
            entry.Version.MTime.tv_sec != version.MTime.tv_sec ||
            entry.Version.MTime.tv_nsec != version.MTime.tv_nsec) {
            entry.Device = device;
            entry.Version = version;
            // Already UTC: formatted without any zone shift.
            entry.LastModifiedText = FormatRfc1123Date(false, lastModified) + " GMT";
            entry.StrongTag = BuildFileEntityTag(version);
            FFilled[&entry - FEntries] = true;
        }
        return entry;
    }

private:
    static constexpr std::size_t kSlots = 64;
    TEntry FEntries[kSlots];
    bool FFilled[kSlots] = {};
};

// The first lines of a document answer's header block, for status 200 or
// 206 only; a 206 answer names the range body it sends.
std::string CreateHttpHeader(std::string_view version, int protoNumber,
                             std::string_view contentType, const THttpRangeStream* ranges,
                             std::int64_t docSize)
{
    std::string header;
    header.reserve(256);
    header += version;
    if (protoNumber == 200) {
        header += " 200 OK\r\nContent-Type: ";
        header += contentType;
        header += "\r\nContent-Length: ";
        header += std::to_string(docSize);
        header += "\r\nAccept-Ranges: bytes\r\n";
    } else if (protoNumber == 206 && ranges != nullptr && !ranges->Multipart()) {
        header += " 206 Partial Content\r\nContent-Type: ";
        header += contentType;
        header += "\r\nContent-Length: ";
        header += std::to_string(docSize);
        header += "\r\nContent-Range: bytes ";
        header += ranges->ContentRange();
        header += "\r\n";
    } else if (protoNumber == 206 && ranges != nullptr) {
        header += " 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=";
        header += ranges->Boundary();
        header += "\r\nContent-Length: ";
        header += std::to_string(docSize);
        header += "\r\n";
    } else {
        throw std::runtime_error(kUnexpectedProtoNumber);
    }
    header += "Date: ";
    header += HttpDateNow();
    header += "\r\n";
    return header;
}

// The status number of a status text such as "404 Not Found": its first
// three characters, 0 when they are not a number.
int StatusNumber(std::string_view status)
{
    if (status.size() < 3)
        return 0;
    int value = 0;
    const auto [end, ec] = std::from_chars(status.data(), status.data() + 3, value);
    if (ec != std::errc{} || end != status.data() + 3)
        return 0;
    return value;
}

// The whole of source, from its start, compressed into a new stream:
// zlib format for "deflate", gzip format for "gzip". Null when zlib fails or
// the source cannot be read.
std::unique_ptr<TMemoryStream> CompressStream(TStream& source, bool gzipFormat)
{
    z_stream z{};
    // 15 bits of window; +16 asks zlib for the gzip wrapper instead of its own.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzipFormat ? 15 + 16 : 15, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return nullptr;
    auto result = std::make_unique<TMemoryStream>();
    std::vector<std::byte> in(kCompressChunk);
    std::vector<std::byte> out(kCompressChunk);
    source.SetPosition(0);
    bool ok = true;
    int flush = Z_NO_FLUSH;
    while (ok && flush != Z_FINISH) {
        const std::int64_t got = source.Read(in);
        if (got < 0) {
            ok = false;
            break;
        }
        flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(got);
        do {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            const int rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR) {
                ok = false;
                break;
            }
            result->Write(out.data(), static_cast<std::int64_t>(out.size() - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    source.SetPosition(0);
    if (!ok)
        return nullptr;
    result->SetPosition(0);
    return result;
}

// Whole seconds of the Unix clock, as HTTP dates count.
std::optional<std::int64_t> UnixSecondsOf(TDateTime value)
{
    if (value == 0)
        return std::nullopt;
    return DateTimeToUnix(value);
}

} // namespace

// ---- Entity tag and conditions ---------------------------------------------

void THttpConnection::BuildEntityTag(std::int64_t docSize)
{
    if (!FEntityTag.empty())
        return;
    FEntityTag = ::BuildEntityTag(FLastModified, docSize);
}

bool THttpConnection::AnswerConditions(bool checkModifiedSince)
{
    const bool safeMethod = FRequestMethod == THttpMethod::httpMethodGet ||
                            FRequestMethod == THttpMethod::httpMethodHead ||
                            FRequestMethod == THttpMethod::httpMethodNone;
    const TDocumentValidators current{FEntityTag, UnixSecondsOf(FLastModified)};
    switch (EvaluateConditions(ReadConditionalFields(FRequestHeader), current, safeMethod,
                               checkModifiedSince &&
                                   !FOptions.Contains(THttpOption::hoIgnoreIfModSince))) {
    case TConditionOutcome::coNotModified:
        SendNotModified();
        return true;
    case TConditionOutcome::coPreconditionFailed:
        if (!FKeepAlive)
            PrepareGraceFullShutDown();
        SendPreconditionFailed();
        return true;
    case TConditionOutcome::coProceed:
        break;
    }
    // If-Range: ranges that may not belong to the current version are
    // dropped, and the whole document answers.
    if (FRequestRangeValues.Valid() && !FRequestIfRange.empty() &&
        !IfRangeHolds(FRequestIfRange, current, DateTimeToUnix(NowUtc())))
        FRequestRangeValues.Clear();
    return false;
}

// ---- Files -------------------------------------------------------------------

void THttpConnection::SendDocument()
{
    SendDocument(std::string_view{});
}

void THttpConnection::SendDocument(THttpSendType sendType)
{
    FSendType = sendType;
    SendDocument(std::string_view{});
}

void THttpConnection::SendDocument(THttpSendType sendType, std::string_view customHeaders)
{
    FSendType = sendType;
    SendDocument(customHeaders);
}

void THttpConnection::SendDocument(std::string_view customHeaders)
{
    // The file the probe opened is the version the answer is about; a
    // handler that calls for a file answer without a probe gets a look-up.
    const bool probed = FProbedDocument && FProbedDocument->FileName() == FDocument;
    const TFileSnapshot doc = probed ? FProbedDocument->Snapshot() : StatFile(FDocument);
    if (!doc.Found()) {
        SendNotFound();
        return;
    }
    const TFileVersion version{doc.MTime, doc.Size, static_cast<std::uint64_t>(doc.Inode)};
    const TDateTime lastModified = TimespecToDateTime(doc.MTime);
    FLastModified = lastModified;

    if (FServer != nullptr && FServer->MimeTypesList() != nullptr)
        FAnswerContentType = FServer->MimeTypesList()->TypeFromFile(FDocument);
    else
        FAnswerContentType = FallbackContentType(FDocument);
    TriggerMimeContentType(FDocument, FAnswerContentType);

    thread_local TValidatorCache validators;
    const TValidatorCache::TEntry& texts =
        validators.Lookup(doc.Device, version, lastModified);
    const std::string lastModifiedText = texts.LastModifiedText;
    // A file written less than a second ago may be written again without
    // its time changing: its tag is weak, and never vouches for its bytes.
    if (FEntityTag.empty() && !texts.StrongTag.empty()) {
        struct timespec now
        {
        };
        clock_gettime(CLOCK_REALTIME, &now);
        FEntityTag = IsFreshModification(doc.MTime, now) ? WeakEntityTag(texts.StrongTag)
                                                                 : texts.StrongTag;
    }
    if (AnswerConditions(true))
        return;

    // Only a regular file opens, and the open never waits: a FIFO or device
    // put in place since the probe fails here like a vanished file.
    FDocStream.reset();
    FDocStream = OpenDocumentStream();
    AnswerDocumentStream(lastModifiedText, customHeaders);
}

void THttpConnection::AnswerDocumentStream(std::string_view lastModifiedText,
                                           std::string_view customHeaders)
{
    const std::int64_t completeSize = FDocStream->Size();
    FCompleteDocSize = completeSize;
    int status = 200;
    const THttpRangeStream* ranges = nullptr;
    if (FRequestRangeValues.Valid()) {
        bool syntaxError = false;
        std::unique_ptr<THttpRangeStream> rangeStream = FRequestRangeValues.CreateRangeStream(
            FDocStream, FAnswerContentType, completeSize, syntaxError);
        if (rangeStream) {
            ranges = rangeStream.get();
            FDocStream = std::move(rangeStream);
            FDocStream->SetPosition(0);
            status = 206;
        } else if (syntaxError) {
            FDocStream->SetPosition(0);
        } else {
            FDocStream.reset();
            if (!FKeepAlive)
                PrepareGraceFullShutDown();
            SendRangeNotSatisfiable();
            return;
        }
    }

    FDataSent = 0;
    FDocSize = FDocStream->Size();

    // A range body stays as it is: compressing it would leave Content-Range
    // naming bytes the client never gets.
    std::string encodingLine;
    if (status == 200 && CanCompressAnswer(FAnswerContentType)) {
        encodingLine = CompressAnswerStream();
        FDocSize = FDocStream->Size();
    }

    std::string header = CreateHttpHeader(FVersion, status, FAnswerContentType, ranges, FDocSize);
    FAnswerStatus = status;
    if (!lastModifiedText.empty()) {
        header += "Last-Modified: ";
        header += lastModifiedText;
        header += "\r\n";
    }
    header += encodingLine;
    if (!FEntityTag.empty()) {
        header += "ETag: ";
        header += FEntityTag;
        header += "\r\n";
    }
    header += ServerHeaderLine();
    header += customHeaders;
    header += GetKeepAliveHdrLines();
    header += "\r\n";
    SendHeader(std::move(header));

    if (FSendType == THttpSendType::httpSendDoc) {
        SendStream();
    } else {
        // The open stream stays until the header has left and the block
        // loop ends the answer.
        FDocSize = 0;
        Send(nullptr, 0);
    }
}

// ---- Streams -----------------------------------------------------------------

void THttpConnection::SendStream()
{
    if (FDocStream)
        FDocStream->SetPosition(0);
    else
        FDocStream = std::make_unique<TMemoryStream>();
    FDocSize = FDocStream->Size();
    FDataSent = 0;

    if (FDocSize <= 0) {
        // Nothing but the header: the answer ends on the OnDataSent that
        // follows once the header has left, never before, so a connection
        // that is not kept cannot shut its sending side down over it.
        Send(nullptr, 0);
        return;
    }

    // The block size only grows here, up to the server's limit.
    const int maxBlkSize = FServer != nullptr ? FServer->MaxBlkSize() : kDefaultSndBlkSize;
    if (FSndBlkSize < FDocSize && FSndBlkSize < maxBlkSize)
        SetSndBlkSize(static_cast<int>(std::min<std::int64_t>(maxBlkSize, FDocSize)));
    // One block fits the platform's buffer. A block of the default size
    // fits the one every new TCP connection starts with (16 KiB unless the
    // system is set otherwise), so only a larger one pays for asking.
    if (FSndBlkSize > kDefaultSndBlkSize && SocketSndBufSize() < FSndBlkSize)
        SetSocketSndBufSize(FSndBlkSize);
    // The block buffer is allocated by the first round that copies: a body
    // sent without copying never needs it. The header and the first round
    // leave together.
    SendNextDocumentBlock();
}

bool THttpConnection::SendNextDocumentBlock()
{
    if (FDataSent >= FDocSize)
        return true;

    if (const TFileSlice slice = FileSliceOf(*FDocStream);
        slice.File != nullptr && FDocSize - FDataSent >= kZeroCopyMinBytes &&
        State() == TSocketState::wsConnected && !BandwidthEnabled()) {
        if (const int fd = slice.File->ZeroCopyHandle(); fd >= 0) {
            TFileSendStatus status;
            const std::int64_t sent =
                SendFileData(fd, slice.Start + FDataSent,
                             std::min(FDocSize - FDataSent, kZeroCopyRoundBytes), status);
            if (sent > 0) {
                FDataSent += sent;
                // The stream stays where a copying round would go on from.
                FDocStream->SetPosition(FDataSent);
            }
            if (status == TFileSendStatus::fsFileEnded) {
                // The file shrank (or failed) under the announced length:
                // as for a short read, the connection ends.
                Abort();
                return false;
            }
            if (status != TFileSendStatus::fsUnsupported)
                return false;
            // Its file system offers no zero-copy path: copy the rest.
            slice.File->DisableZeroCopy();
            if (FDataSent >= FDocSize) {
                Send(nullptr, 0);
                return false;
            }
        }
    }

    // Several blocks per round, queued behind each other: with gathered
    // sending they leave in one platform send, and the round trip through
    // the loop is paid once for all of them. Only the last one is sent.
    std::int64_t queued = 0;
    while (true) {
        const std::int64_t want = std::min<std::int64_t>(FDocSize - FDataSent, FSndBlkSize);
        if (std::ssize(FDocBuf) < want)
            FDocBuf.resize(static_cast<std::size_t>(want));
        const std::int64_t got = FDocStream->Read(
            std::span(FDocBuf.data(), static_cast<std::size_t>(std::max<std::int64_t>(want, 0))));
        if (got <= 0) {
            // The body ended before the length the header announced (a file
            // that shrank while it was served, or a failed read). The client
            // cannot be told otherwise than by ending the connection, and
            // waiting for bytes that will not come would spin.
            Abort();
            return false;
        }
        FDataSent += got;
        queued += got;
        if (State() != TSocketState::wsConnected)
            return false;
        if (FDataSent >= FDocSize || queued >= kCopyRoundBytes) {
            Send(FDocBuf.data(), static_cast<int>(got));
            return false;
        }
        PutDataInSendBuffer(FDocBuf.data(), static_cast<int>(got));
    }
}

void THttpConnection::AnswerStream(THttpGetFlag& flags, std::string_view status,
                                   std::string_view contType, std::string_view header,
                                   TDateTime lastModified)
{
    flags = THttpGetFlag::hgWillSendMySelf;
    FLastModified = lastModified;
    BuildEntityTag(FDocStream ? FDocStream->Size() : 0);
    if (AnswerConditions(true))
        return;

    std::string hdr;
    hdr.reserve(256 + header.size());
    hdr += FVersion;
    if (status.empty()) {
        hdr += " 200 OK\r\n";
        FAnswerStatus = 200;
    } else {
        hdr += ' ';
        hdr += status;
        hdr += "\r\n";
        FAnswerStatus = StatusNumber(status);
    }
    if (lastModified != 0) {
        hdr += "Last-Modified: ";
        hdr += FormatRfc1123Date(false, lastModified);
        hdr += " GMT\r\n";
    }
    hdr += "Content-Type: ";
    hdr += contType.empty() ? std::string_view("text/html") : contType;
    hdr += "\r\n";
    hdr += GetKeepAliveHdrLines();
    std::string encodingLine;
    if (FDocStream) {
        if (CanCompressAnswer(contType))
            encodingLine = CompressAnswerStream();
        hdr += "Content-Length: ";
        hdr += std::to_string(FDocStream->Size());
        hdr += "\r\n";
    } else {
        hdr += "Content-Length: 0\r\n";
    }
    hdr += "Accept-Ranges: bytes\r\nDate: ";
    hdr += HttpDateNow();
    hdr += "\r\n";
    if (!FEntityTag.empty()) {
        hdr += "ETag: ";
        hdr += FEntityTag;
        hdr += "\r\n";
    }
    hdr += ServerHeaderLine();
    hdr += header;
    hdr += encodingLine;
    hdr += "\r\n";
    SendHeader(std::move(hdr));

    if (FSendType == THttpSendType::httpSendDoc) {
        SendStream();
    } else {
        FDataSent = 0;
        FDocSize = 0;
        Send(nullptr, 0);
    }
}

void THttpConnection::AnswerStreamAcceptRange(THttpGetFlag& flags, std::string_view contType,
                                              TDateTime lastModified)
{
    AnswerStreamAcceptRange(flags, contType, std::string_view{}, lastModified);
}

void THttpConnection::AnswerStreamAcceptRange(THttpGetFlag& flags, std::string_view contType,
                                              std::string_view header, TDateTime lastModified)
{
    flags = THttpGetFlag::hgWillSendMySelf;
    FAnswerContentType = contType.empty() ? std::string_view("text/html") : contType;
    FLastModified = lastModified;
    const std::string lastModifiedText =
        lastModified != 0 ? FormatRfc1123Date(false, lastModified) + " GMT" : std::string{};
    // The caller is meant to set DocStream; without one the body is empty.
    if (!FDocStream)
        FDocStream = std::make_unique<TMemoryStream>();

    BuildEntityTag(FDocStream->Size());
    // A request with ranges never gets 304 on If-Modified-Since grounds.
    if (AnswerConditions(!FRequestRangeValues.Valid()))
        return;
    AnswerDocumentStream(lastModifiedText, header);
}

// ---- Content encoding --------------------------------------------------------

bool THttpConnection::CanCompressAnswer(std::string_view contentType)
{
    if (!FOptions.Contains(THttpOption::hoContentEncoding) || !FDocStream)
        return false;
    if (!contentType.empty() && !Occurs("text/", contentType) &&
        !Occurs("application/json", contentType) && !Occurs("javascript", contentType) &&
        !Occurs("xml", contentType))
        return false;
    const std::int64_t sizeMin =
        FServer != nullptr ? FServer->SizeCompressMin() : THttpServer::kDefaultSizeCompressMin;
    const std::int64_t sizeMax =
        FServer != nullptr ? FServer->SizeCompressMax() : THttpServer::kDefaultSizeCompressMax;
    const std::int64_t size = FDocStream->Size();
    return sizeMin <= size && size <= sizeMax;
}

std::string THttpConnection::CompressAnswerStream()
{
    std::string encoding;
    bool handled = false;
    TriggerContentEncode(encoding, handled);
    if (handled) {
        // The handler has compressed FDocStream itself.
        TriggerContEncoded();
        return encoding.empty() ? std::string{} : "Content-Encoding: " + encoding + "\r\n";
    }

    bool gzipFormat;
    if (Occurs("deflate", FRequestAcceptEncoding))
        gzipFormat = false;
    else if (Occurs("gzip", FRequestAcceptEncoding))
        gzipFormat = true;
    else
        return {};
    std::unique_ptr<TMemoryStream> compressed = CompressStream(*FDocStream, gzipFormat);
    if (!compressed)
        return {};
    FDocStream = std::move(compressed);
    TriggerContEncoded();
    return gzipFormat ? "Content-Encoding: gzip\r\n" : "Content-Encoding: deflate\r\n";
}
