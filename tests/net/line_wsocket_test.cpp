/*
 * Tests a line-mode socket that adopts the accepted end of a loopback pair through Dup and raises
 * OnDataAvailable once for each complete line it holds. Bytes the peer wrote before the adoption
 * are already waiting, so one platform receive can hold several lines, and the tests check how
 * those bytes are cut and offered. They also check what Receive, RcvdCount and RcvdCnt report,
 * what switching line mode does to held bytes, the line-length limit, close versus abort, line
 * editing with echo, and SendLine. Each test runs the thread's message loop with RunUntil or
 * RunLoopUntil until its predicate holds.
 */
#include "net/line_wsocket.h"

#include "net/support/loop_test.h"
#include "net/support/loopback_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

using ::testing::ElementsAre;

namespace {

// A line-mode socket that has adopted the accepted end of a loopback pair,
// and the test's end of that pair.
class LineSocketTest : public LoopTest
{
protected:
    // Bytes written before the adoption are read by the first receive.
    void Open(std::string_view early = {})
    {
        // The accepted end goes to the socket; the peer end is kept so the test can write requests
        // and read echoes or replies.
        TLoopbackPair pair = MakeLoopbackPair();
        Peer = std::move(pair.Peer);
        // Writing before Dup is what puts several lines into the socket's first receive.
        if (!early.empty())
            WriteAll(Peer.Get(), early);
        // Line mode is switched on before Dup, so the waiting bytes are treated as lines from the
        // very first receive.
        Socket.SetLineMode(true);
        Socket.Dup(pair.Accepted);
    }

    // Reads each signalled line whole.
    void CollectLines()
    {
        // ReceiveStr takes the whole signalled line, line end included, as the expected strings in
        // the tests show.
        Socket.OnDataAvailable = [this](TCustomWSocket& sender, std::uint16_t) {
            Lines.push_back(sender.ReceiveStr());
        };
    }

    TCustomLineWSocket Socket;
    TUniqueFd Peer;
    std::vector<std::string> Lines;
};

// With the line end "\n", the "\r" stays inside each line: the lines are 16, 9 and 2 bytes long,
// 27 in all.
TEST_F(LineSocketTest, CutsOneReceiveIntoLines)
{
    std::vector<int> counts;
    Socket.SetLineEnd("\n");
    Socket.OnDataAvailable = [&](TCustomWSocket& sender, std::uint16_t) {
        counts.push_back(sender.RcvdCount());
        Lines.push_back(sender.ReceiveStr());
    };
    Open("GET / HTTP/1.1\r\nHost: x\r\n\r\n");

    ASSERT_TRUE(RunUntil([&] { return Lines.size() == 3; }));
    // RcvdCount reports the length of the line on offer, not all 27 held bytes.
    EXPECT_THAT(counts, ElementsAre(16, 9, 2));
    EXPECT_THAT(Lines, ElementsAre("GET / HTTP/1.1\r\n", "Host: x\r\n", "\r\n"));
    EXPECT_EQ(Socket.ReadCount(), 27); // one platform receive took everything
    EXPECT_EQ(Socket.RcvdCnt(), 0);
}

// The input is 19 bytes long, so every split from 1 to 18 is tried, including splits inside a line
// end such as "one\r" then "\n two...". No SetLineEnd call is made, and the expected lines show
// that these lines are cut at CR LF.
TEST(TCustomLineWSocket, SameLinesWhateverTheSplitBetweenReceives)
{
    const std::string input = "one\r\ntwo\r\n\r\nthree\r\n";
    for (std::size_t split = 1; split < input.size(); ++split) {
        SCOPED_TRACE(split);
        TCustomLineWSocket socket;
        std::vector<std::string> lines;
        socket.SetLineMode(true);
        socket.OnDataAvailable = [&](TCustomWSocket& sender, std::uint16_t) {
            lines.push_back(sender.ReceiveStr());
        };
        TLoopbackPair pair = MakeLoopbackPair();
        WriteAll(pair.Peer.Get(), input.substr(0, split));
        socket.Dup(pair.Accepted);
        // The first part is received on its own before the rest is sent.
        ASSERT_TRUE(RunLoopUntil([&] { return socket.ReadCount() == std::int64_t(split); }));
        WriteAll(pair.Peer.Get(), input.substr(split));
        ASSERT_TRUE(RunLoopUntil([&] { return lines.size() == 4; }));
        EXPECT_THAT(lines, ElementsAre("one\r\n", "two\r\n", "\r\n", "three\r\n"));
    }
}

// The first line is 100 bytes (98 'a' plus CR LF); the first handler call reads only 60 of them.
TEST_F(LineSocketTest, LineReadInTwoPiecesIsOfferedUntilFinished)
{
    const std::string line = std::string(98, 'a') + "\r\n";
    std::vector<int> taken;
    std::vector<int> leftAfter;
    std::string read;
    Socket.OnDataAvailable = [&](TCustomWSocket& sender, std::uint16_t) {
        char buffer[200];
        // After the first call the buffer allows 200 bytes, yet Receive returns only the 40 left
        // of the line and does not run on into "next\r\n".
        const int want = taken.empty() ? 60 : static_cast<int>(sizeof(buffer));
        const int n = sender.Receive(buffer, want);
        taken.push_back(n);
        leftAfter.push_back(sender.RcvdCount());
        read.append(buffer, static_cast<std::size_t>(std::max(n, 0)));
    };
    Open(line + "next\r\n");

    ASSERT_TRUE(RunUntil([&] { return taken.size() == 3; }));
    EXPECT_THAT(taken, ElementsAre(60, 40, 6));
    // After the 60-byte read the socket signals again for the same line's remaining 40 bytes, and
    // after that for the 6-byte next line.
    EXPECT_THAT(leftAfter, ElementsAre(40, 0, 0));
    EXPECT_EQ(read, line + "next\r\n");
}

// The bodyAtMarker check shows that the held body bytes were delivered before the loop handled the
// message posted just before the switch.
TEST_F(LineSocketTest, SwitchingLineModeDeliversHeldBytesAtOnceAndInOrder)
{
    // The handler switches to plain data after the header's empty line,
    // reads a four-byte body in small pieces, then switches back for the
    // next request, which arrived in the same receive.
    std::vector<std::string> log;
    std::string body;
    std::string bodyAtMarker = "(marker not seen)";
    TMessageRecorder marker;
    marker.OnMessage = [&](TMessage&) { bodyAtMarker = body; };
    Socket.SetLineEnd("\n");
    Socket.OnDataAvailable = [&](TCustomWSocket&, std::uint16_t) {
        if (Socket.LineMode()) {
            const std::string line = Socket.ReceiveStr();
            log.push_back("L:" + line);
            // The body.empty() check keeps the request's final empty line from switching to body
            // mode a second time.
            if (line == "\n" && body.empty()) {
                // Posted before the switch: the loop handles it only after
                // the delivery that is under way.
                marker.Post(WM_USER);
                Socket.SetLineMode(false);
            }
            return;
        }
        char buffer[3];
        // A read never asks for more than the body still lacks, so the four-byte body is read as 3
        // bytes and then 1, leaving "GET /b" for line mode.
        const int want = std::min<int>(3, 4 - static_cast<int>(body.size()));
        const int n = Socket.Receive(buffer, want);
        // A failed ASSERT here only returns from the handler; the log check below then fails the
        // test.
        ASSERT_GT(n, 0);
        body.append(buffer, static_cast<std::size_t>(n));
        log.push_back("B:" + std::string(buffer, static_cast<std::size_t>(n)));
        if (body.size() == 4)
            Socket.SetLineMode(true);
    };
    Open("POST /a\n\n1234GET /b\nHost: y\n\n");

    ASSERT_TRUE(RunUntil([&] { return log.size() == 7 && !marker.Messages.empty(); }));
    Drain();
    EXPECT_THAT(log, ElementsAre("L:POST /a\n", "L:\n", "B:123", "B:4", "L:GET /b\n", "L:Host: y\n",
                                 "L:\n"));
    EXPECT_EQ(bodyAtMarker, "1234");
    EXPECT_EQ(Socket.RcvdCnt(), 0);
}

// Three cases: with no handler, or with a handler that leaves clearData true, the 65537 held bytes
// are dropped and the next line is just "tail\n" (5 bytes). A handler that sets clearData to false
// keeps them, so that line is 65537 + 5 bytes long.
TEST(TCustomLineWSocket, UnfinishedLineOverTheLimitIsDiscarded)
{
    // 65537 bytes without a line end exceed the default limit of 65536.
    struct Case
    {
        const char* name;
        bool handler;
        bool keep;
        std::size_t expectedLineLength;
    };
    const Case cases[] = {
        {"no handler: discarded", false, false, 5},
        {"handler leaves ClearData set: discarded", true, false, 5},
        {"handler clears ClearData: kept", true, true, 65537 + 5},
    };
    const std::string junk(65537, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TCustomLineWSocket socket;
        std::vector<std::string> lines;
        std::vector<int> limitLengths;
        socket.SetLineMode(true);
        socket.SetLineEnd("\n");
        socket.OnDataAvailable = [&](TCustomWSocket& sender, std::uint16_t) {
            lines.push_back(sender.ReceiveStr());
        };
        if (c.handler) {
            socket.OnLineLimitExceeded = [&](TCustomLineWSocket&, int length, bool& clearData) {
                EXPECT_TRUE(clearData);
                limitLengths.push_back(length);
                if (c.keep)
                    clearData = false;
            };
        }
        TLoopbackPair pair = MakeLoopbackPair();
        socket.Dup(pair.Accepted);
        std::size_t written = 0;
        // WriteSome writes only what the socket buffer takes; each loop turn sends the rest, until
        // the socket has read all 65537 bytes.
        ASSERT_TRUE(RunLoopUntil([&] {
            written += WriteSome(pair.Peer.Get(), std::string_view(junk).substr(written));
            return socket.ReadCount() == std::int64_t(junk.size());
        }));
        EXPECT_EQ(socket.RcvdCnt(), c.keep ? 65537 : 0);

        WriteAll(pair.Peer.Get(), "tail\n");
        ASSERT_TRUE(RunLoopUntil([&] { return lines.size() == 1; }));
        EXPECT_EQ(lines[0].size(), c.expectedLineLength);
        EXPECT_TRUE(lines[0].ends_with("tail\n"));
        if (c.handler) {
            // The handler is called once, with the full unfinished length.
            EXPECT_THAT(limitLengths, ElementsAre(65537));
        }
    }
}

// "abc" has no line end. After the peer shuts down its sending side, it is still delivered as a
// 3-byte last line before OnSessionClosed. Abort drops it.
TEST(TCustomLineWSocket, LastLineWithoutLineEndIsDeliveredAtCloseButNotAfterAbort)
{
    struct Case
    {
        const char* name;
        bool abort;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"peer closes", false, {"data 3 abc", "closed"}},
        {"aborted", true, {"closed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TCustomLineWSocket socket;
        std::vector<std::string> log;
        socket.SetLineMode(true);
        socket.OnDataAvailable = [&](TCustomWSocket& sender, std::uint16_t) {
            const int count = sender.RcvdCount();
            log.push_back("data " + std::to_string(count) + " " + sender.ReceiveStr());
        };
        socket.OnSessionClosed = [&](TCustomWSocket&, std::uint16_t) { log.push_back("closed"); };
        TLoopbackPair pair = MakeLoopbackPair();
        WriteAll(pair.Peer.Get(), "abc");
        socket.Dup(pair.Accepted);
        // Waiting until RcvdCnt is 3 makes sure the bytes are held before the session ends.
        ASSERT_TRUE(RunLoopUntil([&] { return socket.RcvdCnt() == 3; }));
        if (c.abort)
            socket.Abort();
        else
            ::shutdown(pair.Peer.Get(), SHUT_WR);
        ASSERT_TRUE(RunLoopUntil([&] { return !log.empty() && log.back() == "closed"; }));
        EXPECT_EQ(log, c.expected);
        EXPECT_EQ(socket.RcvdPtr(), nullptr); // the buffer went with the session
    }
}

// A handler that neither reads nor switches mode loses that line: the socket goes on to offer the
// next one, and "first" never shows up.
TEST_F(LineSocketTest, HandlerThatIgnoresALineDoesNotStallTheNextOne)
{
    int calls = 0;
    Socket.OnDataAvailable = [&](TCustomWSocket& sender, std::uint16_t) {
        if (++calls == 1)
            return; // neither reads nor switches line mode
        Lines.push_back(sender.ReceiveStr());
    };
    Open("first\r\nsecond\r\n");

    ASSERT_TRUE(RunUntil([&] { return Lines.size() == 1; }));
    EXPECT_EQ(calls, 2);
    EXPECT_THAT(Lines, ElementsAre("second\r\n"));
}

// The backspace removes the 'b', and the tab becomes six spaces after "ac". The backspace is
// echoed as backspace, space, backspace, which makes the echo 14 bytes long.
TEST_F(LineSocketTest, LineEditAppliesBackspaceAndTabAndEchoes)
{
    CollectLines();
    Socket.SetLineEnd("\n");
    Socket.SetLineEdit(true);
    Socket.SetLineEcho(true);
    Open("ab\bc\td\n");

    std::string echo;
    ASSERT_TRUE(RunUntil([&] {
        ReadAvailable(Peer.Get(), echo);
        return Lines.size() == 1 && echo.size() == 14;
    }));
    EXPECT_EQ(Lines[0], "ac      d\n");
    EXPECT_EQ(echo, "ab\b \bc      d\n");
}

// An empty line sends nothing and returns 0. "hi" returns 4, which is its two bytes plus the CR LF
// line end.
TEST_F(LineSocketTest, SendLineAddsTheLineEndAndSendsNothingForAnEmptyLine)
{
    Open();
    EXPECT_EQ(Socket.SendLine(""), 0);
    EXPECT_EQ(Socket.SendLine("hi"), 4);

    std::string received;
    ASSERT_TRUE(RunUntil([&] {
        ReadAvailable(Peer.Get(), received);
        return received.size() >= 4;
    }));
    EXPECT_EQ(received, "hi\r\n");
}

} // namespace
