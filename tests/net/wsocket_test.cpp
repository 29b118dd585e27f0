/*
 * Exercises the event-driven socket TCustomWSocket against real loopback TCP peers, driving its
 * notifications through LoopTest's RunUntil and Drain. A fixture listener on an ephemeral port
 * queues accepted handles. ConnectTo adopts one of them into a socket under test with Dup, then
 * waits for the single OnDataSent that the registration produces, so later DataSent counts start
 * from one. The tests check send buffering and block splitting, file sending, receive loops, close
 * and reset reporting, error texts, setters, pausing, handler exceptions and IPv6. Raw peers are
 * read with non-blocking recv so the loop keeps running between reads.
 */
#include "net/wsocket.h"

#include "net/support/loop_test.h"
#include "net/support/loopback_peer.h"
#include "net/support/temp_file.h"
#include "net/unique_fd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

// Opens the protected parts that the tests look at.
class TTestWSocket : public TCustomWSocket
{
public:
    using TCustomWSocket::FBufHandler;
    using TCustomWSocket::FMsg_WM_ASYNCSELECT;
    using TCustomWSocket::FMsg_WM_TRIGGER_EXCEPTION;
    using TCustomWSocket::TCustomWSocket;
};

// Builds len bytes whose value changes with the index, so a reordered, dropped or duplicated block
// shows up when the received bytes are compared with the sent ones.
std::vector<std::byte> Pattern(std::size_t len)
{
    std::vector<std::byte> data(len);
    for (std::size_t i = 0; i < len; ++i)
        data[i] = static_cast<std::byte>((i * 131 + 7) & 0xFF);
    return data;
}

// Returns the host-order port the kernel bound fd to; tests compare it with the peer port that the
// socket under test reports for the other end.
int LocalPort(int fd)
{
    sockaddr_in sin{};
    socklen_t len = sizeof(sin);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    return ntohs(sin.sin_port);
}

// Reads what is there without blocking; returns false once the peer closed.
bool ReadAvailable(int fd, std::vector<std::byte>& into)
{
    std::byte buf[65536];
    while (true) {
        // Keeps reading while bytes come: each positive count is appended and the loop tries
        // again.
        const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            into.insert(into.end(), buf, buf + n);
            continue;
        }
        // Zero means the peer closed in order, giving false; any negative return, including
        // would-block under MSG_DONTWAIT when nothing is waiting, counts as still open, so callers
        // poll this inside RunUntil.
        return n != 0;
    }
}

// Views the bytes as a std::string of the same length, embedded zero bytes included, so failures
// print as comparable text.
std::string AsText(const std::vector<std::byte>& bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Runs call and returns the text of the ESocketException it raises, or the marker text if it
// returns normally; exceptions of any other type pass through to the test.
std::string Message(auto&& call)
{
    try {
        call();
    } catch (const ESocketException& e) {
        return e.what();
    }
    return "(no exception)";
}

// A listening socket on 127.0.0.1 with an ephemeral port; accepted handles
// queue up in Pending.
class WSocketTest : public LoopTest
{
protected:
    // Port "0" asks for an ephemeral port, which GetXPort then reports and ServerPort keeps for
    // clients. The session handler accepts at once and queues the handle, so tests only wait for
    // Pending to fill.
    void SetUp() override
    {
        Server.SetAddr("127.0.0.1");
        Server.SetPort("0");
        Server.SetExclusiveAddr(true);
        Server.OnSessionAvailable = [this](TCustomWSocket& s, std::uint16_t) {
            Pending.push_back(s.Accept());
        };
        Server.Listen();
        ServerPort = std::stoi(Server.GetXPort());
    }

    // Closes accepted handles that no test took with NextAccepted; handles taken out of Pending
    // belong to whoever adopted them.
    void TearDown() override
    {
        for (const TSocket s : Pending)
            ::close(s);
    }

    // Runs the loop until the listener has accepted, then hands back the oldest handle in arrival
    // order; on timeout the EXPECT records the failure and INVALID_SOCKET is returned so the
    // caller fails instead of hanging.
    TSocket NextAccepted()
    {
        EXPECT_TRUE(RunUntil([this] { return !Pending.empty(); }));
        if (Pending.empty())
            return INVALID_SOCKET;
        const TSocket s = Pending.front();
        Pending.pop_front();
        return s;
    }

    // Connects a raw client and adopts the accepted end in conn; waits for
    // the OnDataSent that the registration brings.
    TUniqueFd ConnectTo(TTestWSocket& conn, int rcvBuf = 0)
    {
        // rcvBuf is handed to ConnectLoopback for the client side; the tests pass 0 for the
        // platform default and 4096 to make a slow reader.
        TUniqueFd client = ConnectLoopback(ServerPort, rcvBuf);
        conn.OnDataSent = [this](TCustomWSocket&, std::uint16_t) { ++DataSent; };
        // The OnDataSent handler is installed before Dup because the write readiness that
        // registration brings is counted here.
        conn.Dup(NextAccepted());
        // After this DataSent is 1, the baseline every later count builds on; tests that call
        // ConnectTo more than once reset it to 0 first.
        EXPECT_TRUE(RunUntil([this] { return DataSent == 1; }));
        return client;
    }

    TTestWSocket Server;
    int ServerPort = 0;
    std::deque<TSocket> Pending;
    // Counts OnDataSent events for sockets set up through ConnectTo; tests that install their own
    // OnDataSent handler bump it themselves.
    int DataSent = 0;
};

} // namespace

TEST_F(WSocketTest, ListenAcceptAndDupChangeStateAndGiveOneDataSent)
{
    TTestWSocket listener;
    std::vector<std::pair<TSocketState, TSocketState>> changes;
    listener.OnChangeState = [&](TCustomWSocket&, TSocketState from, TSocketState to) {
        changes.emplace_back(from, to);
    };
    listener.SetAddr("127.0.0.1");
    listener.SetPort("0");
    // Listening on port 0 is expected to pass through wsBound to wsListening, reported as two
    // OnChangeState events starting at wsClosed.
    listener.Listen();
    EXPECT_EQ(listener.State(), TSocketState::wsListening);
    EXPECT_EQ(listener.GetXAddr(), "127.0.0.1");
    EXPECT_EQ(listener.CurrentSocketFamily(), TSocketFamily::sfIPv4);
    EXPECT_EQ(changes, (std::vector<std::pair<TSocketState, TSocketState>>{
                           {TSocketState::wsClosed, TSocketState::wsBound},
                           {TSocketState::wsBound, TSocketState::wsListening}}));

    TTestWSocket conn;
    changes.clear();
    // The same recorder watches conn; changes was cleared, so only the Dup transition from
    // wsClosed straight to wsConnected should appear.
    conn.OnChangeState = listener.OnChangeState;
    int dataSent = 0;
    conn.OnDataSent = [&](TCustomWSocket&, std::uint16_t err) {
        EXPECT_EQ(err, 0);
        ++dataSent;
    };
    TSocket accepted = INVALID_SOCKET;
    listener.OnSessionAvailable = [&](TCustomWSocket& s, std::uint16_t err) {
        EXPECT_EQ(err, 0);
        accepted = s.Accept();
    };
    TUniqueFd client = ConnectLoopback(std::stoi(listener.GetXPort()));
    ASSERT_TRUE(RunUntil([&] { return accepted != INVALID_SOCKET; }));
    conn.Dup(accepted);
    EXPECT_EQ(conn.State(), TSocketState::wsConnected);
    EXPECT_EQ(dataSent, 0); // from the loop, not from Dup
    ASSERT_TRUE(RunUntil([&] { return dataSent == 1; }));
    // Drain runs the loop until idle, proving no second OnDataSent follows the first.
    Drain();
    EXPECT_EQ(dataSent, 1);
    EXPECT_EQ(changes, (std::vector<std::pair<TSocketState, TSocketState>>{
                           {TSocketState::wsClosed, TSocketState::wsConnected}}));
    EXPECT_EQ(conn.GetPeerAddr(), "127.0.0.1");
    // The adopted socket's peer port is the raw client's local port, read back from its
    // descriptor.
    EXPECT_EQ(conn.GetPeerPort(), std::to_string(LocalPort(client.Get())));
    // An accepted connection shares the listener's local port, so both report the same GetXPort.
    EXPECT_EQ(conn.GetXPort(), listener.GetXPort());
    EXPECT_GT(conn.SocketSndBufSize(), 0);

    // Not listening: Accept refuses.
    conn.OnError = [](TCustomWSocket&) {};
    // With a no-op OnError, Accept on a socket that is not listening returns INVALID_SOCKET and
    // leaves WSAEINVAL in LastError instead of throwing.
    EXPECT_EQ(conn.Accept(), INVALID_SOCKET);
    EXPECT_EQ(conn.LastError(), WSAEINVAL);
    // A closed socket has no peer.
    conn.OnError = nullptr;
    conn.Close();
    // With OnError cleared and the socket closed, both queries return the text "error" rather than
    // throwing.
    EXPECT_EQ(conn.GetPeerAddr(), "error");
    EXPECT_EQ(conn.GetXPort(), "error");
}

TEST_F(WSocketTest, ZeroLengthSendGivesExactlyOneDataSentFromTheLoop)
{
    TTestWSocket conn;
    TUniqueFd client = ConnectTo(conn);
    // A zero-length Send returns 0 and schedules an OnDataSent for the loop: the count stays at
    // the ConnectTo baseline of 1 until RunUntil lets it reach 2.
    EXPECT_EQ(conn.Send(nullptr, 0), 0);
    EXPECT_EQ(DataSent, 1);
    ASSERT_TRUE(RunUntil([&] { return DataSent == 2; }));
    Drain();
    EXPECT_EQ(DataSent, 2);
    // Two sends that both complete at once give two events.
    EXPECT_EQ(conn.SendStr("ab"), 2);
    EXPECT_EQ(conn.Send(std::byte{'c'}), 1);
    // Each of the two sends completes at once and each queues its own OnDataSent, taking the count
    // from 2 to 4.
    ASSERT_TRUE(RunUntil([&] { return DataSent == 4; }));
    // An empty text sends nothing and asks for nothing.
    EXPECT_EQ(conn.SendStr(""), 0);
    Drain();
    // Drain confirms the empty SendStr queued no event, so the count stays at 4.
    EXPECT_EQ(DataSent, 4);
}

TEST_F(WSocketTest, TenThousandBytesFillSevenBlocksAndGoOneBlockPerSend)
{
    TTestWSocket conn;
    TUniqueFd client = ConnectTo(conn);
    const auto data = Pattern(10000);

    // Only queues, nothing is written: 10000 bytes fill six full blocks of 1460 (8760 bytes) and a
    // seventh holding the remaining 1240.
    conn.PutDataInSendBuffer(data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(conn.FBufHandler->InUseList().Count(), 7);
    EXPECT_EQ(conn.FBufHandler->InUseList().Tail()->BufUsed(), 1240);
    EXPECT_EQ(conn.BufferedByteCount(), 10000);
    EXPECT_FALSE(conn.AllSent());

    std::vector<int> sends;
    conn.OnSendData = [&](TCustomWSocket&, int bytes) { sends.push_back(bytes); };
    // A zero-length Send pushes out what is queued one block per write, so OnSendData sees the
    // seven block sizes in order and WriteCount totals 10000.
    EXPECT_EQ(conn.Send(nullptr, 0), 0);
    EXPECT_EQ(sends, (std::vector<int>{1460, 1460, 1460, 1460, 1460, 1460, 1240}));
    EXPECT_EQ(conn.WriteCount(), 10000);
    EXPECT_EQ(conn.BufferedByteCount(), 0);
    // This Send's own OnDataSent arrives from the loop, taking the count from the baseline 1 to 2.
    ASSERT_TRUE(RunUntil([&] { return DataSent == 2; }));

    std::vector<std::byte> received;
    // The client reads in steps while the loop runs until every byte has arrived; the vector
    // comparison then checks the order.
    ASSERT_TRUE(RunUntil([&] {
        ReadAvailable(client.Get(), received);
        return received.size() == data.size();
    }));
    EXPECT_EQ(received, data);
}

TEST_F(WSocketTest, GatheredSendsCarryTheBytesInOrderAcrossBlocks)
{
    // 300 queued bytes and a Send of 10000: eight blocks, the first shared.
    struct Case
    {
        const char* name;
        int gather;
        std::vector<int> sends;
    };
    // With 1460-byte blocks, 300 header bytes plus 10000 data bytes make 10300, which needs eight
    // blocks, the first holding 300 header and 1160 data bytes. A gather limit of 65536 covers
    // everything in one write; 4000 gives 4000, 4000 and 2300; 1460 gives seven full writes (10220
    // bytes) and then 80.
    const Case kCases[] = {
        {"every block in one send", 65536, {10300}},
        {"cut inside a block", 4000, {4000, 4000, 2300}},
        {"one block at most", 1460, {1460, 1460, 1460, 1460, 1460, 1460, 1460, 80}},
    };
    const std::string header(300, 'h');
    const auto data = Pattern(10000);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // DataSent is a fixture member, so each case resets it to 0 before ConnectTo brings it to
        // 1.
        DataSent = 0;
        TTestWSocket conn;
        TUniqueFd client = ConnectTo(conn);
        conn.SetSendGather(c.gather);
        std::vector<int> sends;
        conn.OnSendData = [&](TCustomWSocket&, int bytes) { sends.push_back(bytes); };
        conn.PutStringInSendBuffer(header);
        // Send returns only the count of its own bytes, 10000, while WriteCount also counts the
        // 300 header bytes queued before it.
        EXPECT_EQ(conn.Send(data.data(), static_cast<int>(data.size())), 10000);
        EXPECT_EQ(sends, c.sends);
        EXPECT_EQ(conn.WriteCount(), 10300);
        EXPECT_EQ(conn.BufferedByteCount(), 0);
        EXPECT_TRUE(conn.AllSent());
        // However many writes the gather limit produces, the Send gives one OnDataSent.
        ASSERT_TRUE(RunUntil([&] { return DataSent == 2; }));

        std::vector<std::byte> received;
        ASSERT_TRUE(RunUntil([&] {
            ReadAvailable(client.Get(), received);
            return received.size() == header.size() + data.size();
        }));
        Drain();
        EXPECT_EQ(DataSent, 2);
        // The queued header must reach the peer before any of the sent data.
        EXPECT_EQ(AsText(received), header + AsText(data));
    }
}

TEST_F(WSocketTest, FileDataFollowsTheQueuedBytesWithOneDataSentPerCall)
{
    struct Case
    {
        const char* name;
        std::int64_t offset;
        std::int64_t count;
        int rcvBuf; // 0 = the platform's default
    };
    // The third case shrinks the client's receive buffer and the socket's send buffer to 4096 and
    // sends 3 MiB from offset 17, so a single call is expected to stop short and report fsPending.
    constexpr Case kCases[] = {
        {"small region", 0, 5000, 0},
        {"region at an offset", 12345, 100000, 0},
        {"more than the socket takes at once", 17, 3 << 20, 4096},
    };
    // The file is 100 bytes longer than 3 MiB, so offset 17 plus 3 MiB still lies inside it; each
    // byte depends on its index, so a misplaced region shows in the comparison.
    std::string content(static_cast<std::size_t>((3 << 20) + 100), '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 31 + i / 1021) & 0xFF);
    const TUniqueFd file = TempFileWith(content);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        DataSent = 0;
        TTestWSocket conn;
        TUniqueFd client = ConnectTo(conn, c.rcvBuf);
        // Shrinking the send buffer as well keeps the kernel from absorbing the whole region in
        // one call.
        if (c.rcvBuf > 0)
            conn.SetSocketSndBufSize(c.rcvBuf);
        conn.PutStringInSendBuffer("head");

        // The caller goes on from where each call stopped, once the
        // OnDataSent that every call promises has come from the loop.
        std::vector<std::byte> received;
        std::int64_t done = 0;
        int calls = 0;
        // Each call asks for the rest of the region, from offset plus done, and returns the file
        // bytes it sent; fsAllSent must coincide with reaching count, and a shorter result comes
        // back as fsPending.
        while (done < c.count) {
            const int before = DataSent;
            TFileSendStatus status;
            const std::int64_t sent =
                conn.SendFileData(file.Get(), c.offset + done, c.count - done, status);
            ++calls;
            ASSERT_GE(sent, 0);
            ASSERT_TRUE(status == TFileSendStatus::fsAllSent ||
                        status == TFileSendStatus::fsPending);
            EXPECT_EQ(status == TFileSendStatus::fsAllSent, done + sent == c.count);
            EXPECT_EQ(DataSent, before); // never from inside the call
            done += sent;
            // The client keeps reading while it waits; otherwise the slow-reader case would stall
            // with both buffers full and the promised OnDataSent would never come. Ten seconds
            // allows for 3 MiB through 4096-byte buffers.
            ASSERT_TRUE(RunUntil(
                [&] {
                    ReadAvailable(client.Get(), received);
                    return DataSent == before + 1;
                },
                std::chrono::seconds(10)));
        }
        ASSERT_TRUE(RunUntil([&] {
            ReadAvailable(client.Get(), received);
            return received.size() == static_cast<std::size_t>(4 + c.count);
        }));
        Drain();
        // One OnDataSent from ConnectTo plus one per SendFileData call; WriteCount adds the 4
        // "head" bytes to the file bytes.
        EXPECT_EQ(DataSent, 1 + calls);
        EXPECT_EQ(conn.WriteCount(), 4 + c.count);
        if (c.rcvBuf > 0) {
            EXPECT_GT(calls, 1); // the slow reader made it wait
        }
        EXPECT_EQ(AsText(received), "head" + content.substr(static_cast<std::size_t>(c.offset),
                                                            static_cast<std::size_t>(c.count)));
    }
}

TEST_F(WSocketTest, FileDataOutcomesThatPromiseNoDataSent)
{
    const std::string content(1000, 'f');
    const TUniqueFd file = TempFileWith(content);

    // The file ends inside the region: what there was, then fsFileEnded.
    {
        DataSent = 0;
        TTestWSocket conn;
        TUniqueFd client = ConnectTo(conn);
        TFileSendStatus status;
        // The file holds 1000 bytes, so a region of 1000 starting at 400 yields only 600;
        // fsFileEnded promises no OnDataSent, which leaves the count at the baseline 1.
        EXPECT_EQ(conn.SendFileData(file.Get(), 400, 1000, status), 600);
        EXPECT_EQ(status, TFileSendStatus::fsFileEnded);
        std::vector<std::byte> received;
        ASSERT_TRUE(RunUntil([&] {
            ReadAvailable(client.Get(), received);
            return received.size() == 600;
        }));
        Drain();
        EXPECT_EQ(DataSent, 1);
    }
    // No file byte goes (a source without zero-copy support, a region at
    // the file's end): the queued bytes still reach the peer at once, also
    // when they were held back for file bytes that never came, and the
    // socket stays usable for copying instead.
    int pipeFds[2];
    // The read end of a pipe serves as the source that file sending is expected to refuse with
    // fsUnsupported.
    ASSERT_EQ(::pipe(pipeFds), 0);
    const TUniqueFd pipeIn(pipeFds[0]);
    const TUniqueFd pipeOut(pipeFds[1]);
    struct Case
    {
        const char* name;
        int fd;
        std::int64_t offset;
        TFileSendStatus status;
        bool noDelay;
    };
    const Case kCases[] = {
        {"unsupported source", pipeIn.Get(), 0, TFileSendStatus::fsUnsupported, false},
        {"unsupported source, no delay", pipeIn.Get(), 0, TFileSendStatus::fsUnsupported, true},
        {"at the file's end, no delay", file.Get(), 1000, TFileSendStatus::fsFileEnded, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        DataSent = 0;
        TTestWSocket conn;
        if (c.noDelay)
            conn.SetComponentOptions({TWSocketOption::wsoTcpNoDelay});
        TUniqueFd client = ConnectTo(conn);
        conn.PutStringInSendBuffer("head");
        TFileSendStatus status;
        // Offset 1000 on a 1000-byte file is already at its end, so in every case no file byte
        // goes and the call returns 0.
        EXPECT_EQ(conn.SendFileData(c.fd, c.offset, 10, status), 0);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(conn.State(), TSocketState::wsConnected);
        // Nothing waits unsent in the platform's queue for a next send.
        int unsent = -1;
        ASSERT_EQ(::ioctl(conn.HSocket(), SIOCOUTQNSD, &unsent), 0);
        EXPECT_EQ(unsent, 0);
        std::vector<std::byte> received;
        ASSERT_TRUE(RunUntil([&] {
            ReadAvailable(client.Get(), received);
            return received.size() == 4;
        }));
        // A plain Send afterwards still works, and the peer sees "head" and then "tail" in order.
        EXPECT_EQ(conn.Send("tail", 4), 4);
        ASSERT_TRUE(RunUntil([&] {
            ReadAvailable(client.Get(), received);
            return received.size() == 8;
        }));
        EXPECT_EQ(AsText(received), "headtail");
    }
    // A connection whose sending side is shut: the send error closes the
    // session (and raises no SIGPIPE).
    {
        DataSent = 0;
        TTestWSocket conn;
        TUniqueFd client = ConnectTo(conn);
        std::vector<int> closedWith;
        conn.OnSessionClosed = [&](TCustomWSocket&, std::uint16_t err) {
            closedWith.push_back(err);
        };
        // Shutdown(1) closes the sending direction, so the file send meets an error: it returns 0
        // with fsFailed, reports WSAESHUTDOWN through OnSessionClosed during the call, and leaves
        // the socket closed.
        conn.Shutdown(1);
        TFileSendStatus status;
        EXPECT_EQ(conn.SendFileData(file.Get(), 0, 1000, status), 0);
        EXPECT_EQ(status, TFileSendStatus::fsFailed);
        EXPECT_EQ(closedWith, std::vector<int>{WSAESHUTDOWN});
        EXPECT_EQ(conn.State(), TSocketState::wsClosed);
        Drain();
        // The failed call promises no OnDataSent, so only the ConnectTo event is counted.
        EXPECT_EQ(DataSent, 1);
    }
    // Not connected: like Send.
    {
        TTestWSocket sock;
        // wsoNoSendException turns the failure into a -1 return with fsFailed and WSAENOTCONN in
        // LastError instead of an exception.
        sock.SetComponentOptions({TWSocketOption::wsoNoSendException});
        TFileSendStatus status;
        EXPECT_EQ(sock.SendFileData(file.Get(), 0, 10, status), -1);
        EXPECT_EQ(status, TFileSendStatus::fsFailed);
        EXPECT_EQ(sock.LastError(), WSAENOTCONN);
    }
}

TEST_F(WSocketTest, SlowReaderKeepsBytesQueuedAndDataSentWaitsForAnEmptyChain)
{
    TTestWSocket conn;
    TUniqueFd client = ConnectTo(conn, 4096);
    // Small buffers on both ends keep most of the 1 MiB in the socket's own block chain after Send
    // returns.
    conn.SetSocketSndBufSize(4096);
    bool firedWithBytesQueued = false;
    // Notes whether any OnDataSent arrives while bytes are still queued; the test expects none.
    conn.OnDataSent = [&](TCustomWSocket& s, std::uint16_t) {
        firedWithBytesQueued |= !s.AllSent() || s.BufferedByteCount() != 0;
        ++DataSent;
    };
    const auto data = Pattern(1 << 20);
    // Send reports all 1048576 bytes as taken even though many stay buffered; the loop sends the
    // rest as the reader drains.
    EXPECT_EQ(conn.Send(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    Drain();
    EXPECT_GT(conn.BufferedByteCount(), 0);
    EXPECT_FALSE(conn.AllSent());
    // Running the loop without reading leaves bytes queued and gives no second OnDataSent.
    EXPECT_EQ(DataSent, 1);

    std::vector<std::byte> received;
    ASSERT_TRUE(RunUntil(
        [&] {
            ReadAvailable(client.Get(), received);
            // While waiting, the second OnDataSent may appear only once every byte has reached the
            // client.
            EXPECT_TRUE(DataSent == 1 || received.size() == data.size());
            return DataSent == 2;
        },
        std::chrono::seconds(10)));
    Drain();
    EXPECT_EQ(DataSent, 2);
    EXPECT_FALSE(firedWithBytesQueued);
    EXPECT_EQ(conn.WriteCount(), static_cast<std::int64_t>(data.size()));
    ReadAvailable(client.Get(), received);
    EXPECT_EQ(received, data);
}

TEST_F(WSocketTest, FlushSendsEverythingWhileTheReaderCatchesUp)
{
    TTestWSocket conn;
    TUniqueFd client = ConnectTo(conn, 4096);
    conn.SetSocketSndBufSize(4096);
    const auto data = Pattern(1 << 20);
    conn.PutDataInSendBuffer(data.data(), static_cast<int>(data.size()));
    std::vector<std::byte> received;
    // The reader runs on its own thread with blocking recv because the main thread sits inside
    // Flush until everything is sent and cannot read for it.
    std::thread reader([&] {
        while (received.size() < data.size()) {
            std::byte buf[65536];
            const ssize_t n = ::recv(client.Get(), buf, sizeof(buf), 0);
            // Stops on close or error so join cannot hang if the connection fails.
            if (n <= 0)
                break;
            received.insert(received.end(), buf, buf + n);
        }
    });
    conn.Flush();
    EXPECT_TRUE(conn.AllSent());
    EXPECT_EQ(conn.BufferedByteCount(), 0);
    // Joins before comparing, since received is written by the reader thread.
    reader.join();
    EXPECT_EQ(received, data);
}

TEST_F(WSocketTest, DataBeforeCloseIsDeliveredFirstAndClosedFiresOnce)
{
    struct Case
    {
        const char* name;
        bool noReceiveLoop;
        int readSize;
    };
    // A read size of 4096 takes all 1000 bytes at once, 100 needs ten reads, and wsoNoReceiveLoop
    // limits the handler to one call per notification.
    constexpr Case kCases[] = {
        {"receive loop, whole reads", false, 4096},
        {"receive loop, small reads", false, 100},
        {"one call per notification", true, 100},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TTestWSocket conn;
        if (c.noReceiveLoop)
            conn.SetComponentOptions({TWSocketOption::wsoNoReceiveLoop});
        TUniqueFd client = ConnectLoopback(ServerPort);
        const auto data = Pattern(1000);
        ASSERT_EQ(::send(client.Get(), data.data(), data.size(), 0), 1000);
        // The client writes 1000 bytes and closes before the accepted end is adopted, so data and
        // close are both pending at Dup.
        client.Reset();

        std::vector<std::string> events;
        std::vector<std::byte> received;
        conn.OnDataAvailable = [&](TCustomWSocket& s, std::uint16_t) {
            std::byte buf[4096];
            // A read size of 100 needs several calls, checking that the close is reported only
            // after all 1000 bytes were taken.
            const int n = s.Receive(buf, c.readSize);
            if (n > 0)
                received.insert(received.end(), buf, buf + n);
            events.push_back("data");
        };
        int closed = 0;
        conn.OnSessionClosed = [&](TCustomWSocket&, std::uint16_t err) {
            EXPECT_EQ(err, 0);
            EXPECT_EQ(received.size(), data.size()); // everything came first
            ++closed;
        };
        // Adopted after the peer has written and closed: read, write and
        // close are reported together.
        conn.Dup(NextAccepted());
        ASSERT_TRUE(RunUntil([&] { return closed == 1; }));
        Drain();
        EXPECT_EQ(closed, 1);
        EXPECT_EQ(received, data);
        EXPECT_EQ(conn.State(), TSocketState::wsClosed);
        // After the close is reported the socket has given up its handle, and ReadCount holds the
        // 1000 bytes read.
        EXPECT_EQ(conn.HSocket(), INVALID_SOCKET);
        EXPECT_EQ(conn.ReadCount(), 1000);
    }
}

TEST_F(WSocketTest, ReadNotificationWithoutReceiveLoopCallsTheHandlerOnce)
{
    TTestWSocket conn;
    conn.SetComponentOptions({TWSocketOption::wsoNoReceiveLoop});
    TUniqueFd client = ConnectTo(conn);
    int calls = 0;
    std::vector<std::byte> received;
    conn.OnDataAvailable = [&](TCustomWSocket& s, std::uint16_t) {
        ++calls;
        std::byte buf[100];
        const int n = s.Receive(buf, sizeof(buf));
        if (n > 0)
            received.insert(received.end(), buf, buf + n);
    };
    const auto data = Pattern(1000);
    ASSERT_EQ(::send(client.Get(), data.data(), data.size(), 0), 1000);
    // Each call reads 100 bytes; each full read brings the next notification.
    ASSERT_TRUE(RunUntil([&] { return received.size() == data.size(); }));
    Drain();
    EXPECT_EQ(received, data);
    // 1000 bytes at 100 per call means ten calls with data; the tenth read was full, so one more
    // notification may come and find nothing, hence up to 11.
    EXPECT_GE(calls, 10);
    EXPECT_LE(calls, 11);
}

TEST_F(WSocketTest, DataWithoutHandlerIsDiscarded)
{
    TTestWSocket conn;
    TUniqueFd client = ConnectTo(conn);
    const auto data = Pattern(3000);
    ASSERT_EQ(::send(client.Get(), data.data(), data.size(), 0), 3000);
    // With no OnDataAvailable handler the bytes are still read: ReadCount reaches 3000 while
    // RcvdCount stays 0.
    ASSERT_TRUE(RunUntil([&] { return conn.ReadCount() == 3000; }));
    EXPECT_EQ(conn.RcvdCount(), 0);
    // ReceiveStr with nothing readable still tries, and gives "".
    EXPECT_EQ(conn.ReceiveStr(), "");
    // The empty result comes with WSAEWOULDBLOCK in LastError, showing a receive was attempted.
    EXPECT_EQ(conn.LastError(), WSAEWOULDBLOCK);
}

TEST_F(WSocketTest, ReceiveStrAndPeekData)
{
    TTestWSocket conn;
    TUniqueFd client = ConnectTo(conn);
    std::string text;
    std::string peeked;
    conn.OnDataAvailable = [&](TCustomWSocket& s, std::uint16_t) {
        char buf[16] = {};
        // PeekData copies the first three bytes without taking them, so the ReceiveStr that
        // follows still returns all six.
        if (s.PeekData(buf, 3) == 3)
            peeked.assign(buf, 3);
        text += s.ReceiveStr();
    };
    ASSERT_EQ(::send(client.Get(), "h\xC3\xA9llo", 6, 0), 6);
    // text is appended to, so the bytes may arrive over more than one notification.
    ASSERT_TRUE(RunUntil([&] { return text.size() == 6; }));
    EXPECT_EQ(text, "h\xC3\xA9llo");
    EXPECT_EQ(peeked, "h\xC3\xA9");
    EXPECT_EQ(conn.ReadCount(), 6); // peeks are not counted
}

TEST_F(WSocketTest, PeerResetGivesConnectionReset)
{
    struct Case
    {
        const char* name;
        bool dataQueued;
    };
    constexpr Case kCases[] = {
        {"idle connection", false},
        {"bytes waiting to be sent", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TTestWSocket conn;
        DataSent = 0;
        // The small client receive buffer matters only in the queued case, where it stops the 1
        // MiB from being taken at once.
        TUniqueFd client = ConnectTo(conn, 4096);
        std::vector<int> closedWith;
        conn.OnSessionClosed = [&](TCustomWSocket&, std::uint16_t err) {
            closedWith.push_back(err);
        };
        if (c.dataQueued) {
            conn.SetSocketSndBufSize(4096);
            const auto data = Pattern(1 << 20);
            conn.Send(data.data(), static_cast<int>(data.size()));
            Drain();
            ASSERT_GT(conn.BufferedByteCount(), 0);
        }
        // SO_LINGER with a zero timeout makes close abort the connection with a reset instead of
        // an orderly close.
        linger hard{1, 0};
        ::setsockopt(client.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        client.Reset();
        ASSERT_TRUE(RunUntil([&] { return !closedWith.empty(); }));
        Drain();
        EXPECT_EQ(closedWith, std::vector<int>{WSAECONNRESET});
        EXPECT_EQ(conn.State(), TSocketState::wsClosed);
        // Even with bytes still queued, the reset ends the session with no OnDataSent beyond the
        // ConnectTo one.
        EXPECT_EQ(DataSent, 1);
    }
}

TEST_F(WSocketTest, SendOnABrokenConnectionClosesWithTheSendError)
{
    TTestWSocket conn;
    TUniqueFd client = ConnectTo(conn);
    std::vector<int> closedWith;
    conn.OnSessionClosed = [&](TCustomWSocket&, std::uint16_t err) { closedWith.push_back(err); };
    linger hard{1, 0};
    ::setsockopt(client.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    client.Reset();
    // Before the close notification is handled, a send meets the reset.
    const auto data = Pattern(5000);
    // The Send runs before the loop has handled any notification, so the failure comes from the
    // write itself and OnSessionClosed is called during the call; the test accepts either a reset
    // or a shutdown code.
    conn.Send(data.data(), static_cast<int>(data.size()));
    ASSERT_EQ(closedWith.size(), 1u);
    EXPECT_TRUE(closedWith[0] == WSAECONNRESET || closedWith[0] == WSAESHUTDOWN);
    EXPECT_EQ(conn.State(), TSocketState::wsClosed);
    Drain();
    // Draining afterwards must not report the close a second time.
    EXPECT_EQ(closedWith.size(), 1u);
    EXPECT_EQ(DataSent, 1);
}

TEST_F(WSocketTest, BindOnATakenPortReportsListenBind)
{
    const std::string port = std::to_string(ServerPort);
    const std::string friendly = "Another server is already listening on 127.0.0.1:" + port;
    struct Case
    {
        const char* name;
        TSocketErrs errs;
        std::string message;
    };
    // wsErrTech gives the system text with the code and the function in brackets, and
    // wsErrFriendly gives the friendly text; both exceptions carry the same fields.
    const Case kCases[] = {
        {"technical", TSocketErrs::wsErrTech, "Address already in use (#10048 in listen: Bind)"},
        {"friendly", TSocketErrs::wsErrFriendly, friendly},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TTestWSocket second;
        second.SetAddr("127.0.0.1");
        second.SetPort(port);
        second.SetExclusiveAddr(true);
        second.SetSocketErrs(c.errs);
        try {
            second.Listen();
            ADD_FAILURE() << "no exception";
        } catch (const ESocketException& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.ErrorCode(), WSAEADDRINUSE);
            EXPECT_EQ(e.Func(), "listen: Bind");
            EXPECT_EQ(e.FriendlyMsg(), friendly);
            EXPECT_EQ(e.ErrorMessage(), "Address already in use");
            EXPECT_EQ(e.IPStr(), "127.0.0.1");
            EXPECT_EQ(e.PortStr(), port);
            EXPECT_EQ(e.ProtoStr(), "tcp");
        }
        // A failed Listen leaves the socket closed without a handle, and LastError keeps the bind
        // error.
        EXPECT_EQ(second.State(), TSocketState::wsClosed);
        EXPECT_EQ(second.HSocket(), INVALID_SOCKET);
        EXPECT_EQ(second.LastError(), WSAEADDRINUSE);
    }

    // With OnError the report raises nothing; the handler still sees the handle.
    TTestWSocket third;
    third.SetAddr("127.0.0.1");
    third.SetPort(port);
    TSocket seen = INVALID_SOCKET;
    third.OnError = [&](TCustomWSocket& s) { seen = s.HSocket(); };
    third.Listen();
    // The handle is still open while OnError runs and is gone once Listen returns.
    EXPECT_NE(seen, INVALID_SOCKET);
    EXPECT_EQ(third.HSocket(), INVALID_SOCKET);
    EXPECT_EQ(third.LastError(), WSAEADDRINUSE);
}

TEST_F(WSocketTest, ListenAfterCloseNeedsThePortAgain)
{
    Server.Close();
    EXPECT_EQ(Server.State(), TSocketState::wsClosed);
    try {
        // After Close, Listen without assigning the port again is expected to fail with WSAEINVAL.
        Server.Listen();
        ADD_FAILURE() << "no exception";
    } catch (const ESocketException& e) {
        EXPECT_STREQ(e.what(), "Invalid argument (#10022 in listen: port not assigned)");
        EXPECT_EQ(e.ErrorCode(), WSAEINVAL);
    }
    // The texts survive; assigning them again makes the socket listen again.
    EXPECT_EQ(Server.Port(), "0");
    Server.SetPort("0");
    Server.SetAddr("127.0.0.1");
    Server.Listen();
    EXPECT_EQ(Server.State(), TSocketState::wsListening);
}

TEST_F(WSocketTest, PortAboveSixteenBitsIsRefused)
{
    TTestWSocket sock;
    sock.SetAddr("127.0.0.1");
    // 70000 is above 65535, the largest value a 16-bit port holds; the failure leaves the socket
    // closed without a handle.
    sock.SetPort("70000");
    sock.SetExclusiveAddr(true);
    EXPECT_EQ(Message([&] { sock.Listen(); }), "listen: Winsock Resolve Port: Invalid Port.");
    EXPECT_EQ(sock.State(), TSocketState::wsClosed);
    EXPECT_EQ(sock.HSocket(), INVALID_SOCKET);
}

TEST_F(WSocketTest, ResolutionErrorsAreReportedWithTheListenPrefix)
{
    TTestWSocket sock;
    // 999 cannot be an octet, so the dotted text fails to parse as an IPv4 address.
    sock.SetAddr("1.2.3.999");
    sock.SetPort("80");
    EXPECT_EQ(Message([&] { sock.Listen(); }),
              "listen: Winsock Resolve Host: '1.2.3.999' Invalid IP address.");
    EXPECT_EQ(sock.State(), TSocketState::wsClosed);
}

TEST_F(WSocketTest, DupOfAnInvalidHandleReportsDup)
{
    TTestWSocket sock;
    int changes = 0;
    sock.OnChangeState = [&](TCustomWSocket&, TSocketState, TSocketState) { ++changes; };
    try {
        sock.Dup(-1);
        ADD_FAILURE() << "no exception";
    } catch (const ESocketException& e) {
        EXPECT_EQ(e.Func(), "Dup");
        EXPECT_EQ(e.ErrorCode(), WSAEINVAL);
        EXPECT_STREQ(e.what(), "Invalid argument (#10022 in Dup)");
    }
    EXPECT_EQ(sock.State(), TSocketState::wsClosed);
    // The failed Dup leaves the state at wsClosed without firing OnChangeState.
    EXPECT_EQ(changes, 0);
}

TEST_F(WSocketTest, DupOnAConnectedSocketReplacesTheSession)
{
    TTestWSocket conn;
    TUniqueFd first = ConnectTo(conn);
    std::vector<std::pair<TSocketState, TSocketState>> changes;
    conn.OnChangeState = [&](TCustomWSocket&, TSocketState from, TSocketState to) {
        changes.emplace_back(from, to);
    };
    // Bytes left over from the first session never reach the second peer.
    conn.PutDataInSendBuffer("stale", 5);
    TUniqueFd second = ConnectLoopback(ServerPort);
    // Dup on a connected socket first closes the old session, seen as wsConnected to wsClosed,
    // then adopts the new one, and the queued bytes are dropped.
    conn.Dup(NextAccepted());
    EXPECT_EQ(changes, (std::vector<std::pair<TSocketState, TSocketState>>{
                           {TSocketState::wsConnected, TSocketState::wsClosed},
                           {TSocketState::wsClosed, TSocketState::wsConnected}}));
    EXPECT_EQ(conn.BufferedByteCount(), 0);
    conn.SendStr("fresh");
    std::vector<std::byte> received;
    ASSERT_TRUE(RunUntil([&] {
        ReadAvailable(second.Get(), received);
        return received.size() >= 5;
    }));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(received.data()), received.size()),
              "fresh");
    std::vector<std::byte> old;
    // The first client sees an orderly close carrying none of the stale bytes.
    ASSERT_TRUE(RunUntil([&] { return !ReadAvailable(first.Get(), old); }));
    EXPECT_TRUE(old.empty());
}

TEST_F(WSocketTest, StaleNotificationForAReusedNumberIsNotDelivered)
{
    TTestWSocket conn;
    TUniqueFd client = ConnectTo(conn);
    const TSocket number = conn.HSocket();
    int closed = 0;
    conn.OnSessionClosed = [&](TCustomWSocket&, std::uint16_t) { ++closed; };
    // The next connection waits on a plain listener before the number is
    // freed, so that the client end cannot take the number itself.
    int listenPort = 0;
    const TUniqueFd listener = ListenLoopback(listenPort);
    TUniqueFd next = ConnectLoopback(listenPort);
    // A close notice and a write notice are still queued when the handle goes.
    ASSERT_TRUE(TMessageLoop::PostMessage(conn.Handle(), conn.FMsg_WM_ASYNCSELECT,
                                          static_cast<std::uintptr_t>(number),
                                          WSAMakeSelectReply(FD_CLOSE, 0)));
    // The zero-length Send queues a write notice for the loop beside the posted close notice, both
    // for the old number.
    conn.Send(nullptr, 0);
    // Close reports the session closed during the call, once.
    conn.Close();
    EXPECT_EQ(closed, 1);
    closed = 0;
    DataSent = 0;

    // The next connection is adopted on the same number before the loop
    // runs again, so the stale notices are still queued.
    TSocket accepted = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_NE(accepted, INVALID_SOCKET);
    if (accepted != number) {
        // dup2 puts the new connection on the very descriptor number the closed socket used, so
        // the queued notices name a handle that is live again.
        ASSERT_EQ(::dup2(accepted, number), number);
        ::close(accepted);
        accepted = number;
    }
    conn.Dup(accepted);
    ASSERT_TRUE(RunUntil([&] { return DataSent == 1; }));
    Drain();
    // Neither stale notice reaches the new session: no close is reported and only the
    // registration's OnDataSent arrives.
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(DataSent, 1);
    EXPECT_EQ(conn.State(), TSocketState::wsConnected);
    EXPECT_EQ(conn.HSocket(), number);
}

TEST_F(WSocketTest, SendWhenNotConnected)
{
    TTestWSocket sock;
    // Without OnError or wsoNoSendException the failure throws; with OnError set it calls the
    // handler once and returns -1.
    EXPECT_EQ(Message([&] { sock.Send("x", 1); }), "Socket is not connected (#10057 in Send)");
    int errors = 0;
    sock.OnError = [&](TCustomWSocket&) { ++errors; };
    EXPECT_EQ(sock.Send("x", 1), -1);
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(sock.LastError(), WSAENOTCONN);
    sock.SetComponentOptions({TWSocketOption::wsoNoSendException});
    // wsoNoSendException suppresses the report entirely, so OnError is not called again and
    // nothing is queued.
    EXPECT_EQ(sock.Send("x", 1), -1);
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(sock.BufferedByteCount(), 0);
}

TEST_F(WSocketTest, SettersRefuseChangesUnlessClosed)
{
    struct Case
    {
        const char* message;
        std::function<void()> change;
    };
    // Each setter is called on the listening fixture server and must throw with the given text;
    // the final check shows the refused SetAddr left Addr unchanged.
    const Case kCases[] = {
        {"Cannot change Addr if not closed", [&] { Server.SetAddr("127.0.0.2"); }},
        {"Cannot change Port if not closed", [&] { Server.SetPort("81"); }},
        {"Cannot change Proto if not closed", [&] { Server.SetProto("udp"); }},
        {"Cannot change LocalAddr if not closed", [&] { Server.SetLocalAddr("127.0.0.1"); }},
        {"Cannot change LocalAddr6 if not closed", [&] { Server.SetLocalAddr6("::1"); }},
        {"Cannot change LocalPort if not closed", [&] { Server.SetLocalPort("1"); }},
        {"Cannot change SocketFamily when not closed or in DNS lookup",
         [&] { Server.SetSocketFamily(TSocketFamily::sfIPv6); }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(Message(c.change), c.message);
    }
    EXPECT_EQ(Server.Addr(), "127.0.0.1");
}

TEST_F(WSocketTest, AddrSetterFollowsTheLiteralFamily)
{
    // WSocketLiveCount rises by one for the new socket object.
    const int live = WSocketLiveCount();
    TTestWSocket sock;
    EXPECT_EQ(WSocketLiveCount(), live + 1);
    sock.SetSocketFamily(TSocketFamily::sfAnyIPv6);
    // Surrounding spaces are trimmed and the IPv6 literal switches the family to sfIPv6; an IPv4
    // literal then gives sfIPv4, and a host name gives sfAnyIPv6 again, the family set before
    // either literal.
    sock.SetAddr(" ::1 ");
    EXPECT_EQ(sock.Addr(), "::1");
    EXPECT_EQ(sock.SocketFamily(), TSocketFamily::sfIPv6);
    sock.SetAddr("127.0.0.1");
    EXPECT_EQ(sock.SocketFamily(), TSocketFamily::sfIPv4);
    sock.SetAddr("localhost");
    EXPECT_EQ(sock.SocketFamily(), TSocketFamily::sfAnyIPv6);
    EXPECT_EQ(SocketFamilyText(TSocketFamily::sfIPv4), "Only IPv4");
    EXPECT_EQ(SocketStateText(TSocketState::wsListening), "Listening");
}

TEST_F(WSocketTest, HandlerExceptionAbortsUnlessBgExceptionKeepsTheSocket)
{
    struct Case
    {
        const char* name;
        bool keep;
    };
    constexpr Case kCases[] = {{"default aborts", false}, {"handler keeps it", true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TTestWSocket conn;
        DataSent = 0;
        TUniqueFd client = ConnectTo(conn);
        int closed = 0;
        conn.OnSessionClosed = [&](TCustomWSocket&, std::uint16_t) { ++closed; };
        std::string seen;
        // canClose decides whether the socket is aborted after the handler's exception; the
        // default case leaves it true and the socket closes.
        conn.OnBgException = [&](TOrvoWndControl&, const std::exception& e, bool& canClose) {
            seen = e.what();
            canClose = !c.keep;
        };
        conn.OnDataAvailable = [](TCustomWSocket& s, std::uint16_t) {
            s.ReceiveStr();
            throw std::runtime_error("handler failed");
        };
        ASSERT_EQ(::send(client.Get(), "x", 1, 0), 1);
        ASSERT_TRUE(RunUntil([&] { return !seen.empty(); }));
        EXPECT_EQ(seen, "handler failed");
        EXPECT_EQ(closed, c.keep ? 0 : 1);
        EXPECT_EQ(conn.State(), c.keep ? TSocketState::wsConnected : TSocketState::wsClosed);

        // The test hook raises from the socket's own message.
        seen.clear();
        if (c.keep) {
            // The trigger message is posted only when the socket was kept, since in the other case
            // it is already closed.
            TMessageLoop::PostMessage(conn.Handle(), conn.FMsg_WM_TRIGGER_EXCEPTION, 0, 0);
            ASSERT_TRUE(RunUntil([&] { return !seen.empty(); }));
            EXPECT_EQ(seen, "Test exception in WSocket");
        }
    }
}

TEST_F(WSocketTest, PausedSocketDropsNotificationsAndResumeReportsReadiness)
{
    TTestWSocket conn;
    TUniqueFd client = ConnectTo(conn);
    int dataAvailable = 0;
    conn.OnDataAvailable = [&](TCustomWSocket& s, std::uint16_t) {
        ++dataAvailable;
        s.ReceiveStr();
    };
    conn.Pause();
    EXPECT_TRUE(conn.Paused());
    conn.Send(nullptr, 0); // its write notice is dropped while paused
    ASSERT_EQ(::send(client.Get(), "abc", 3, 0), 3);
    Drain();
    // While paused neither the write notice nor the data notice reaches a handler.
    EXPECT_EQ(DataSent, 1);
    EXPECT_EQ(dataAvailable, 0);
    conn.Resume();
    // Resume reports readiness again, giving one OnDataSent and one OnDataAvailable for the three
    // waiting bytes.
    ASSERT_TRUE(RunUntil([&] { return DataSent == 2 && dataAvailable == 1; }));
    EXPECT_EQ(conn.ReadCount(), 3);
}

TEST_F(WSocketTest, CloseDelayedAndDestructionWithoutSessionClosed)
{
    int closed = 0;
    {
        TTestWSocket conn;
        TUniqueFd client = ConnectTo(conn);
        conn.OnSessionClosed = [&](TCustomWSocket&, std::uint16_t) { ++closed; };
        // CloseDelayed leaves the socket connected until the loop runs, then closes it and reports
        // OnSessionClosed once.
        conn.CloseDelayed();
        EXPECT_EQ(conn.State(), TSocketState::wsConnected);
        ASSERT_TRUE(RunUntil([&] { return closed == 1; }));
        EXPECT_EQ(conn.State(), TSocketState::wsClosed);
        conn.Close(); // already closed: nothing more
        EXPECT_EQ(closed, 1);
    }
    closed = 0;
    int changes = 0;
    TUniqueFd client;
    {
        TTestWSocket conn;
        DataSent = 0;
        client = ConnectTo(conn);
        conn.OnSessionClosed = [&](TCustomWSocket&, std::uint16_t) { ++closed; };
        conn.OnChangeState = [&](TCustomWSocket&, TSocketState, TSocketState) { ++changes; };
    }
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(changes, 0);
    std::vector<std::byte> rest;
    ASSERT_TRUE(RunUntil([&] { return !ReadAvailable(client.Get(), rest); }));
}

TEST_F(WSocketTest, OutgoingConnectionConnectsAndExchangesData)
{
    TTestWSocket out;
    int connected = -1;
    out.OnSessionConnected = [&](TCustomWSocket&, std::uint16_t err) { connected = err; };
    out.SetAddr("127.0.0.1");
    out.SetPort(std::to_string(ServerPort));
    out.Connect();
    // Connect returns at once in wsConnecting; OnSessionConnected later reports 0 from the loop.
    EXPECT_EQ(out.State(), TSocketState::wsConnecting);
    TTestWSocket in;
    in.Dup(NextAccepted());
    ASSERT_TRUE(RunUntil([&] { return connected == 0; }));
    EXPECT_EQ(out.State(), TSocketState::wsConnected);
    std::string got;
    in.OnDataAvailable = [&](TCustomWSocket& s, std::uint16_t) { got += s.ReceiveStrA(); };
    out.SendStr("ping");
    ASSERT_TRUE(RunUntil([&] { return got == "ping"; }));

    // A refused connection reports its error.
    TTestWSocket refused;
    int refusedWith = -1;
    refused.OnSessionConnected = [&](TCustomWSocket&, std::uint16_t err) { refusedWith = err; };
    refused.SetAddr("127.0.0.1");
    // Port 1 on loopback is expected to have no listener, so the attempt is refused and reported
    // through OnSessionConnected with WSAECONNREFUSED, leaving the socket closed.
    refused.SetPort("1");
    refused.Connect();
    ASSERT_TRUE(RunUntil([&] { return refusedWith != -1; }));
    EXPECT_EQ(refusedWith, WSAECONNREFUSED);
    EXPECT_EQ(refused.State(), TSocketState::wsClosed);
}

TEST(TWSocketCounter, SetConnectedStampsNowAndClearsActivity)
{
    TWSocketCounter counter;
    counter.SetLastRecvTick(5);
    counter.SetLastSendTick(9);
    // SetConnected clears both activity ticks and stamps the connect time.
    counter.SetConnected();
    EXPECT_EQ(counter.LastRecvTick(), 0u);
    EXPECT_EQ(counter.LastSendTick(), 0u);
    EXPECT_GT(counter.ConnectDT(), 0.0);
    counter.SetLastSendTick(counter.ConnectTick() + 10);
    // With a send tick ten after the connect tick and the receive tick cleared, LastAliveTick
    // reports the send tick.
    EXPECT_EQ(counter.LastAliveTick(), counter.ConnectTick() + 10);
}

TEST(TEnumSet, IncludeExcludeContains)
{
    TWSocketOptions options{TWSocketOption::wsoNoReceiveLoop};
    EXPECT_TRUE(options.Contains(TWSocketOption::wsoNoReceiveLoop));
    // Without leaves options itself unchanged, as the Bits check after Include shows both options
    // still set.
    EXPECT_FALSE(options.Without(TWSocketOption::wsoNoReceiveLoop)
                     .Contains(TWSocketOption::wsoNoReceiveLoop));
    options.Include(TWSocketOption::wsoNoSendException);
    // Each option takes one bit, so the set holding two options has exactly two bits set.
    EXPECT_EQ(options.Bits(), (1u << 0) | (1u << 10));
    EXPECT_EQ(options.Exclude(TWSocketOption::wsoNoReceiveLoop),
              TWSocketOptions{TWSocketOption::wsoNoSendException});
}

TEST_F(WSocketTest, ListensAndConnectsOverIPv6)
{
    TTestWSocket listener;
    listener.SetAddr("::1");
    listener.SetPort("0");
    // A no-op OnError turns a failed Listen into a state check, so hosts without an IPv6 loopback
    // skip the test instead of failing it.
    listener.OnError = [](TCustomWSocket&) {};
    listener.Listen();
    if (listener.State() != TSocketState::wsListening)
        GTEST_SKIP() << "no IPv6 loopback here (error " << listener.LastError() << ")";
    // Cleared again so any later error throws.
    listener.OnError = nullptr;
    EXPECT_EQ(listener.GetXAddr(), "::1");
    EXPECT_EQ(listener.CurrentSocketFamily(), TSocketFamily::sfIPv6);
    TSocket accepted = INVALID_SOCKET;
    listener.OnSessionAvailable = [&](TCustomWSocket& s, std::uint16_t) { accepted = s.Accept(); };

    TTestWSocket out;
    out.SetAddr("::1");
    out.SetPort(listener.GetXPort());
    out.Connect();
    ASSERT_TRUE(RunUntil([&] { return accepted != INVALID_SOCKET; }));
    TTestWSocket in;
    in.Dup(accepted);
    EXPECT_EQ(in.GetPeerAddr(), "::1");
    EXPECT_EQ(in.CurrentSocketFamily(), TSocketFamily::sfIPv6);
    ASSERT_TRUE(RunUntil([&] { return out.State() == TSocketState::wsConnected; }));
    // The accepted end sees the outgoing socket's local port as its peer port.
    EXPECT_EQ(in.GetPeerPort(), out.GetXPort());
}
