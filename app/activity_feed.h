#pragma once
// TActivityFeed drives a TActivityEvents from a THttpServer's events: a
// client connecting or leaving, a request being dispatched, an answer
// ending, and exceptions that escaped a handler in the background. Progress
// inside an answer raises no event, so Poll reads the bytes sent so far of
// every connection in the middle of an answer; the window calls it at the
// rate it redraws. The bytes logged for an answer are its body's, counted
// from the header's end on the socket, so built-in pages count too.
//
// The feed takes the server events it uses for its lifetime and gives them
// back (unassigned) when destroyed. No Qt: the window and the tests share it.

#include <cstdint>
#include <unordered_map>

class TActivityEvents;
class THttpConnection;
class THttpServer;

class TActivityFeed
{
public:
    TActivityFeed(THttpServer& server, TActivityEvents& events);
    ~TActivityFeed();
    TActivityFeed(const TActivityFeed&) = delete;
    TActivityFeed& operator=(const TActivityFeed&) = delete;

    void Poll();

private:
    // Body bytes of the answer that just ended, whether it was sent from a
    // stream or as a built-in page straight after its header.
    std::int64_t AnswerBytes(THttpConnection& client);

    THttpServer& FServer;
    TActivityEvents& FEvents;
    // Per open connection: its socket's write count where the body of the
    // answer under way begins. Erased when the answer or connection ends.
    std::unordered_map<const THttpConnection*, std::int64_t> FBodyStart;
};
