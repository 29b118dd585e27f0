/*
 * Turns a THttpServer's callbacks into TActivityEvents calls. The constructor installs handlers on
 * the server's slots for connect, request, answer header, answer end, disconnect and background
 * exceptions, and the destructor clears those slots. A connection's id is its object address.
 * FBodyStart links the header handler to the answer-end handler by remembering where the body
 * starts in the socket's write count. Poll supplies the progress that no callback reports.
 */
#include "app/activity_feed.h"

#include "app/activity_model.h"
#include "http/http_server.h"

#include <algorithm>
#include <string>

namespace {

TActivityId IdOf(const THttpConnection& client)
{
    // Valid only while the connection object lives; a later connection at the same address gets
    // the same id.
    return reinterpret_cast<TActivityId>(&client);
}

std::string ClientText(THttpConnection& client)
{
    return client.CPeerAddr() + ':' + client.CPeerPort();
}

// Shared by the disconnect handler and Poll, so both report the same figures.
void ReportProgress(THttpConnection& client, TActivityEvents& events)
{
    events.AnswerProgress(IdOf(client), client.AnswerStatus(), client.DataSent(),
                          client.DocSize());
}

} // namespace

TActivityFeed::TActivityFeed(THttpServer& server, TActivityEvents& events)
    : FServer(server), FEvents(events)
{
    FServer.OnClientConnect = [this](THttpServer&, THttpConnection& client, std::uint16_t) {
        FEvents.ConnectionOpened(IdOf(client), ClientText(client));
    };
    FServer.OnClientDisconnect = [this](THttpServer&, THttpConnection& client, std::uint16_t) {
        // The last figures first, so that an answer cut short is logged with
        // the bytes that did go out.
        ReportProgress(client, FEvents);
        FEvents.ConnectionClosed(IdOf(client));
        // Drops a body start left by an answer that never reached OnAfterAnswer, so a later
        // connection at this address does not inherit it.
        FBodyStart.erase(&client);
    };
    FServer.OnHttpRespHdr = [this](THttpServer&, THttpConnection& client, std::string_view header) {
        // The header is queued, not sent yet: earlier answers have left
        // (later requests wait for them), so the body starts after it.
        FBodyStart[&client] = client.WriteCount() + static_cast<std::int64_t>(header.size());
    };
    FServer.OnBeforeProcessRequest = [this](THttpServer&, THttpConnection& client) {
        FEvents.RequestStarted(IdOf(client), client.Method(), client.Path());
    };
    FServer.OnAfterAnswer = [this](THttpServer&, THttpConnection& client) {
        FEvents.AnswerFinished(IdOf(client), client.Method(), client.Path(), client.AnswerStatus(),
                               AnswerBytes(client));
    };
    FServer.SetOnBgException([this](TOrvoWndControl&, const std::exception& e, bool&) {
        FEvents.ErrorReported(e.what());
    });
}

// Every slot set in the constructor is reset, so the server keeps no handler that refers to a
// destroyed feed.
TActivityFeed::~TActivityFeed()
{
    FServer.OnClientConnect = nullptr;
    FServer.OnClientDisconnect = nullptr;
    FServer.OnBeforeProcessRequest = nullptr;
    FServer.OnAfterAnswer = nullptr;
    FServer.OnHttpRespHdr = nullptr;
    FServer.SetOnBgException(nullptr);
}

std::int64_t TActivityFeed::AnswerBytes(THttpConnection& client)
{
    std::int64_t bytes = client.DataSent();
    if (const auto found = FBodyStart.find(&client); found != FBodyStart.end()) {
        // Uses the larger of the stream count and the socket writes after the header. Example: the
        // header is queued at write count 500 and is 300 bytes long, so the body starts at 800. If
        // the answer ends at 2800, the result is 2000 even when DataSent reports 0.
        bytes = std::max(bytes, client.WriteCount() - found->second);
        FBodyStart.erase(found);
    }
    return bytes;
}

void TActivityFeed::Poll()
{
    const int count = FServer.ClientCount();
    for (int index = 0; index < count; ++index) {
        // Only a connection with a document stream is in the middle of a streamed answer.
        if (THttpConnection* client = FServer.Client(index); client && client->DocStream())
            ReportProgress(*client, FEvents);
    }
}
