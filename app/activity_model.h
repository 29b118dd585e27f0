#pragma once
// What the server is doing, as the activity panel shows it: the live
// connections with the request each is answering, and a log of the answers
// given.
//
// The model is fed through TActivityEvents, a small interface that the
// server's events drive (see TActivityFeed); it uses no Qt, so tests feed
// it directly or through a real server. Feeding it only updates plain
// records and sets a flag: the panel reads the model at its own pace
// (TakeChanged), so a server answering thousands of requests a second costs
// one record per answer and no drawing. The log keeps its last kMaxLogLines
// lines; a line's sequence number tells a reader which lines are new.

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Identifies one connection while it is open.
using TActivityId = std::uintptr_t;

class TActivityEvents
{
public:
    virtual ~TActivityEvents() = default;

    virtual void ConnectionOpened(TActivityId id, std::string_view client) = 0;
    virtual void RequestStarted(TActivityId id, std::string_view method, std::string_view path) = 0;
    // Body bytes handed to the network so far, of total, for the answer
    // under way, and its status (0 while not known yet).
    virtual void AnswerProgress(TActivityId id, int status, std::int64_t sent,
                                std::int64_t total) = 0;
    virtual void AnswerFinished(TActivityId id, std::string_view method, std::string_view path,
                                int status, std::int64_t bytes) = 0;
    virtual void ConnectionClosed(TActivityId id) = 0;
    virtual void ErrorReported(std::string_view text) = 0;
};

struct TActivityConnection
{
    TActivityId Id = 0;
    std::uint64_t Order = 0; // opening order, for a stable display
    std::string Client;
    std::string Method;
    std::string Path;
    bool Answering = false;
    int Status = 0;
    std::int64_t Sent = 0;
    std::int64_t Total = 0;
};

enum class TActivityLineKind { Answer, Aborted, Error };

struct TActivityLogLine
{
    std::uint64_t Sequence = 0;
    std::chrono::system_clock::time_point Time;
    TActivityLineKind Kind = TActivityLineKind::Answer;
    std::string Client;
    std::string Method;
    std::string Path;
    int Status = 0;
    std::int64_t Bytes = 0;
    std::string Text; // the message of an error line
};

class TActivityModel : public TActivityEvents
{
public:
    static constexpr std::size_t kMaxLogLines = 1000;

    void ConnectionOpened(TActivityId id, std::string_view client) override;
    void RequestStarted(TActivityId id, std::string_view method, std::string_view path) override;
    void AnswerProgress(TActivityId id, int status, std::int64_t sent,
                        std::int64_t total) override;
    void AnswerFinished(TActivityId id, std::string_view method, std::string_view path, int status,
                        std::int64_t bytes) override;
    // A connection that closes in the middle of an answer leaves an
    // "aborted" line with the bytes sent until then.
    void ConnectionClosed(TActivityId id) override;
    void ErrorReported(std::string_view text) override;

    // The open connections in the order they opened.
    [[nodiscard]] std::vector<TActivityConnection> Connections() const;
    [[nodiscard]] std::size_t ConnectionCount() const { return FConnections.size(); }
    // Connections in the middle of an answer, such as downloads.
    [[nodiscard]] int AnswersInFlight() const;
    [[nodiscard]] const std::deque<TActivityLogLine>& Log() const { return FLog; }
    void ClearLog();

    // True once after anything changed; what a periodic reader polls.
    [[nodiscard]] bool TakeChanged();

private:
    void AddLine(TActivityLogLine line);

    std::unordered_map<TActivityId, TActivityConnection> FConnections;
    std::uint64_t FNextOrder = 0;
    std::deque<TActivityLogLine> FLog;
    std::uint64_t FNextSequence = 1;
    bool FChanged = false;
};
