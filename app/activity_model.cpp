/*
 * Keeps activity as plain records: a map of open connections keyed by id and a bounded log deque.
 * Each event method updates those records and raises FChanged, which TakeChanged hands to a reader
 * once. Events for an unknown id are ignored, except that AnswerFinished still logs a line,
 * without a client. Records carry an opening order because the hash map keeps none.
 */
#include "app/activity_model.h"

#include <algorithm>
#include <utility>

void TActivityModel::ConnectionOpened(TActivityId id, std::string_view client)
{
    // operator[] creates the record or reuses one left under a recycled id, and the reset clears
    // any old request fields.
    TActivityConnection& connection = FConnections[id];
    connection = TActivityConnection{};
    connection.Id = id;
    connection.Order = FNextOrder++;
    connection.Client = client;
    FChanged = true;
}

void TActivityModel::RequestStarted(TActivityId id, std::string_view method, std::string_view path)
{
    const auto found = FConnections.find(id);
    if (found == FConnections.end())
        return;
    TActivityConnection& connection = found->second;
    connection.Method = method;
    connection.Path = path;
    connection.Answering = true;
    connection.Status = 0;
    connection.Sent = 0;
    connection.Total = 0;
    FChanged = true;
}

void TActivityModel::AnswerProgress(TActivityId id, int status, std::int64_t sent,
                                    std::int64_t total)
{
    const auto found = FConnections.find(id);
    // Progress for a connection that is not answering is dropped, whether it comes before a
    // request or after AnswerFinished. A late poll therefore cannot revive a finished answer.
    if (found == FConnections.end() || !found->second.Answering)
        return;
    TActivityConnection& connection = found->second;
    // Unchanged figures leave FChanged alone, so polling an idle download forces no redraw.
    if (connection.Status == status && connection.Sent == sent && connection.Total == total)
        return;
    connection.Status = status;
    connection.Sent = sent;
    connection.Total = total;
    FChanged = true;
}

void TActivityModel::AnswerFinished(TActivityId id, std::string_view method, std::string_view path,
                                    int status, std::int64_t bytes)
{
    TActivityLogLine line;
    line.Method = method;
    line.Path = path;
    line.Status = status;
    line.Bytes = bytes;
    const auto found = FConnections.find(id);
    if (found != FConnections.end()) {
        line.Client = found->second.Client;
        found->second.Answering = false;
    }
    AddLine(std::move(line));
}

void TActivityModel::ConnectionClosed(TActivityId id)
{
    const auto found = FConnections.find(id);
    if (found == FConnections.end())
        return;
    const TActivityConnection& connection = found->second;
    // Only a connection still marked Answering, one closed before AnswerFinished, leaves an
    // aborted line.
    if (connection.Answering) {
        TActivityLogLine line;
        line.Kind = TActivityLineKind::Aborted;
        line.Client = connection.Client;
        line.Method = connection.Method;
        line.Path = connection.Path;
        line.Status = connection.Status;
        line.Bytes = connection.Sent;
        AddLine(std::move(line));
    }
    FConnections.erase(found);
    FChanged = true;
}

void TActivityModel::ErrorReported(std::string_view text)
{
    TActivityLogLine line;
    line.Kind = TActivityLineKind::Error;
    line.Text = text;
    AddLine(std::move(line));
}

std::vector<TActivityConnection> TActivityModel::Connections() const
{
    std::vector<TActivityConnection> result;
    result.reserve(FConnections.size());
    for (const auto& [id, connection] : FConnections)
        result.push_back(connection);
    // Sorting by Order restores the opening order that the hash map loses.
    std::sort(result.begin(), result.end(),
              [](const auto& a, const auto& b) { return a.Order < b.Order; });
    return result;
}

int TActivityModel::AnswersInFlight() const
{
    return static_cast<int>(std::count_if(FConnections.begin(), FConnections.end(),
                                          [](const auto& entry) { return entry.second.Answering; }));
}

void TActivityModel::ClearLog()
{
    FLog.clear();
    FChanged = true;
}

bool TActivityModel::TakeChanged()
{
    return std::exchange(FChanged, false);
}

void TActivityModel::AddLine(TActivityLogLine line)
{
    line.Sequence = FNextSequence++;
    line.Time = std::chrono::system_clock::now();
    FLog.push_back(std::move(line));
    // The oldest lines go once the deque passes kMaxLogLines. Sequence numbers keep rising, so a
    // reader that remembers the last one it showed still finds the new lines.
    while (FLog.size() > kMaxLogLines)
        FLog.pop_front();
    FChanged = true;
}
