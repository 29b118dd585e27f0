/*
 * Tests TWSocketServer against real loopback connections: each test listens on a port the system
 * picks, connects raw peers and runs the message loop until the server's callbacks have fired. The
 * fixture counts created and connected clients and logs each client's session-closed and
 * disconnect events in the order they happen, and the tests compare that log. TTestServer reaches
 * into the server to seed its client id counter and to post its client-closed message by hand.
 */
#include "net/wsocket_server.h"

#include "net/support/loop_test.h"
#include "net/support/loopback_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using ::testing::ElementsAre;

namespace {

// Default banner sent to each accepted client; several tests expect it to be all a peer reads
// before the server closes the connection.
constexpr std::string_view kWelcome = "Welcome to Marlowen ORVO TcpSrv\r\n";

// Opens the server's internals that the tests steer: the id counter and the
// client-closed message.
class TTestServer : public TWSocketServer
{
public:
    using TWSocketServer::TWSocketServer;
    void SetClientNum(std::int32_t value) { FClientNum = value; }
    // Packs the id above the low 16 bits and the error into them, with the client's address as
    // lParam; id 1 with error 0 gives wParam 0x10000.
    void PostClientClosedFor(TWSocketClient& client, std::int32_t id, std::uint16_t error)
    {
        const auto wParam = (static_cast<std::uintptr_t>(id) << 16) | error;
        TMessageLoop::PostMessage(Handle(), MsgClientClosed(), wParam,
                                  reinterpret_cast<std::intptr_t>(&client));
    }
};

class ServerTest : public LoopTest
{
protected:
    ServerTest()
    {
        // Port 0 lets the system pick a free port, which is read back through BindPort after
        // listening.
        Server->SetAddr("127.0.0.1");
        Server->SetPort("0");
        Server->SetExclusiveAddr(true);
        Server->OnClientCreate = [this](TCustomWSocketServer&, TWSocketClient&) { ++Created; };
        Server->OnClientConnect = [this](TCustomWSocketServer&, TWSocketClient& client,
                                         std::uint16_t) {
            ++Connected;
            // Hooked on each client as it connects, so the log shows that client's session close
            // next to the server's disconnect event.
            client.OnSessionClosed = [this, &client](TCustomWSocket&, std::uint16_t) {
                Log.push_back("closed " + std::to_string(client.CliId()));
            };
        };
        Server->OnClientDisconnect = [this](TCustomWSocketServer&, TWSocketClient& client,
                                            std::uint16_t error) {
            Log.push_back("disconnect " + std::to_string(client.CliId()) + " " +
                          std::to_string(error));
        };
    }

    // Returns the port actually bound, so tests never collide on a fixed port.
    int Listen()
    {
        Server->MultiListen();
        return std::stoi(Server->BindPort());
    }

    // Connects a peer and waits until the server has taken it.
    TUniqueFd ConnectPeer(int port)
    {
        // Taken before connecting, so the wait is for this peer's accept and not an earlier one.
        const int before = Connected;
        TUniqueFd peer = ConnectLoopback(port);
        EXPECT_TRUE(RunUntil([&] { return Connected == before + 1; }));
        return peer;
    }

    // Reads until ReadAvailable reports that the peer closed, and returns everything received up
    // to then.
    static std::string ReadUntilClosed(int fd)
    {
        std::string text;
        EXPECT_TRUE(RunLoopUntil([&] { return !ReadAvailable(fd, text); }));
        return text;
    }

    // Held by pointer so tests can destroy or replace the server partway through.
    std::unique_ptr<TTestServer> Server = std::make_unique<TTestServer>();
    int Created = 0;
    int Connected = 0;
    std::vector<std::string> Log;
};

// The third client is still created and connected, then sent the busy text and closed. Its session
// close is logged before its disconnect with error 0, and the client count stays at the limit of
// 2.
TEST_F(ServerTest, ClientOverTheLimitGetsTheBusyBannerAndIsClosed)
{
    Server->SetMaxClients(2);
    const int port = Listen();
    TUniqueFd first = ConnectPeer(port);
    TUniqueFd second = ConnectPeer(port);
    TUniqueFd third = ConnectPeer(port);

    EXPECT_EQ(ReadUntilClosed(third.Get()), "Sorry, too many clients\r\n");
    ASSERT_TRUE(RunUntil([&] { return Log.size() == 2; }));
    EXPECT_THAT(Log, ElementsAre("closed 3", "disconnect 3 0"));
    EXPECT_EQ(Created, 3);
    EXPECT_EQ(Connected, 3);
    EXPECT_EQ(Server->ClientCount(), 2);

    // The first two are served and stay connected.
    std::string text;
    ASSERT_TRUE(RunUntil([&] {
        ReadAvailable(first.Get(), text);
        return text.size() >= kWelcome.size();
    }));
    EXPECT_EQ(text, kWelcome);
}

TEST_F(ServerTest, ClientSessionClosedComesBeforeClientDisconnectEachOnce)
{
    const int port = Listen();
    TUniqueFd peer = ConnectPeer(port);
    // The peer reads the banner first, so its close is a plain end of stream.
    std::string text;
    ASSERT_TRUE(RunUntil([&] {
        ReadAvailable(peer.Get(), text);
        return text.size() == kWelcome.size();
    }));
    // Closing the peer's end makes the server see end of stream and run its close sequence.
    peer.Reset();

    ASSERT_TRUE(RunUntil([&] { return Server->ClientCount() == 0; }));
    // Runs any remaining messages, so a repeated event would show up in the log.
    Drain();
    EXPECT_THAT(Log, ElementsAre("closed 1", "disconnect 1 0"));
}

// Disconnect frees the client synchronously and reports error 10053 in the disconnect event; the
// peer still receives the banner before end of stream.
TEST_F(ServerTest, DisconnectFreesTheClientAtOnceWithConnectionAborted)
{
    const int port = Listen();
    TUniqueFd peer = ConnectPeer(port);
    ASSERT_EQ(Server->ClientCount(), 1);

    Server->Disconnect(*Server->Client(0));
    EXPECT_EQ(Server->ClientCount(), 0);
    EXPECT_THAT(Log, ElementsAre("disconnect 1 10053"));
    EXPECT_EQ(ReadUntilClosed(peer.Get()), kWelcome);
    EXPECT_THAT(Log, ElementsAre("disconnect 1 10053")); // no OnSessionClosed from a freed client
}

// In the first case the message is queued before Disconnect frees the client; in the second it
// names an id one past the client's. Neither may log or free anything, and DisconnectAll resets
// the state for the next case on the same listener.
TEST_F(ServerTest, ClientClosedMessageForAGoneOrDifferentClientIsIgnored)
{
    struct Case
    {
        const char* name;
        bool disconnectFirst;  // the message names a freed client
        std::int32_t idOffset; // the message names another id
    };
    const Case cases[] = {
        {"client already freed", true, 0},
        {"id differs", false, 1},
    };
    const int port = Listen();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Log.clear();
        TUniqueFd peer = ConnectPeer(port);
        TWSocketClient& client = *Server->Client(0);
        Server->PostClientClosedFor(client, client.CliId() + c.idOffset, 0);
        if (c.disconnectFirst)
            Server->Disconnect(client);
        Drain();
        // Only the Disconnect in the first case logs.
        EXPECT_EQ(Log.size(), c.disconnectFirst ? 1u : 0u);
        EXPECT_EQ(Server->ClientCount(), 0 + (c.disconnectFirst ? 0 : 1));
        Server->DisconnectAll();
        EXPECT_EQ(Server->ClientCount(), 0);
    }
}

// Names are the server name followed by Client and the id. Seeding the counter at 2147483646 gives
// the next client 2147483647 and the one after it 1, not zero or a negative id.
TEST_F(ServerTest, ClientsAreNamedAfterTheServerWithIdsThatWrap)
{
    struct Case
    {
        const char* name;
        const char* serverName;
        std::int32_t startNum;
        std::vector<std::string> names;
        std::vector<std::int32_t> ids;
    };
    const Case cases[] = {
        {"named server", "WS", 0, {"WSClient1", "WSClient2"}, {1, 2}},
        {"unnamed server", "", 0, {"Client1", "Client2"}, {1, 2}},
        {"id wraps after 2147483647",
         "",
         2147483646,
         {"Client2147483647", "Client1"},
         {2147483647, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case has none of the fixture's callbacks, so only names and ids are
        // recorded.
        Server = std::make_unique<TTestServer>();
        Server->SetAddr("127.0.0.1");
        Server->SetPort("0");
        Server->SetName(c.serverName);
        Server->SetClientNum(c.startNum);
        std::vector<std::string> names;
        std::vector<std::int32_t> ids;
        Server->OnClientConnect = [&](TCustomWSocketServer&, TWSocketClient& client,
                                      std::uint16_t) {
            names.push_back(client.Name());
            ids.push_back(client.CliId());
        };
        Server->MultiListen();
        const int port = std::stoi(Server->BindPort());
        TUniqueFd a = ConnectLoopback(port);
        ASSERT_TRUE(RunUntil([&] { return names.size() == 1; }));
        TUniqueFd b = ConnectLoopback(port);
        ASSERT_TRUE(RunUntil([&] { return names.size() == 2; }));
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(ids, c.ids);
    }
}

// With an empty banner nothing is queued at connect, so the first bytes the peer reads are the
// client's own X.
TEST_F(ServerTest, ClientKeepsPeerAddressAndSendsNoEmptyBanner)
{
    Server->SetBanner("");
    const int port = Listen();
    TUniqueFd peer = ConnectPeer(port);
    TWSocketClient& client = *Server->Client(0);
    EXPECT_EQ(client.GetPeerAddr(), "127.0.0.1");
    EXPECT_NE(client.GetPeerPort(), "error");

    // The banner would have been queued before anything the client sends.
    client.SendStr("X");
    std::string text;
    ASSERT_TRUE(RunUntil([&] {
        ReadAvailable(peer.Get(), text);
        return !text.empty();
    }));
    EXPECT_EQ(text, "X");

    client.Close();
    EXPECT_EQ(client.GetPeerAddr(), "127.0.0.1"); // still readable after the close
}

// holder keeps the port bound, so the server's bind fails. MultiListenEx reports the failure in
// errors without raising, and it replaces the earlier text rather than appending to it.
TEST_F(ServerTest, MultiListenExOnATakenPortReturnsTheFailureText)
{
    TWSocketServer holder;
    holder.SetAddr("127.0.0.1");
    holder.SetPort("0");
    holder.MultiListen();
    const std::string port = holder.BindPort();

    Server->SetPort(port);
    std::string errors = "stale";
    Server->MultiListenEx(errors);
    EXPECT_EQ(errors, "Socket 1 Listen Failed: 127.0.0.1 port " + port +
                          " - Address already in use (#10048 in listen: Bind)");
    EXPECT_FALSE(Server->ListenAllOK());
    EXPECT_EQ(Server->State(), TSocketState::wsClosed);
    EXPECT_EQ(Server->HSocket(), INVALID_SOCKET); // the failed bind keeps no handle
}

TEST_F(ServerTest, ListenStatesOfAListeningServer)
{
    Listen();
    EXPECT_TRUE(Server->ListenAllOK());
    // One line per listening socket, numbered from 1 and ended with CRLF.
    EXPECT_EQ(Server->ListenStates(), "Socket 1 State: Listening Only IPv4 on 127.0.0.1 port " +
                                          Server->BindPort() + "\r\n");
}

// Sockets added to MultiListenSockets listen beside the main one, and connections accepted on
// either land in the same client list.
TEST_F(ServerTest, ExtraListeningSocketFeedsTheSameClientList)
{
    TWSocketMultiListenItem& item = Server->MultiListenSockets().Add();
    item.SetAddr("127.0.0.1");
    item.SetPort("0");
    Listen();
    ASSERT_EQ(item.State(), TSocketState::wsListening);
    EXPECT_TRUE(Server->ListenAllOK());
    EXPECT_EQ(Server->ListenStates(),
              "Socket 1 State: Listening Only IPv4 on 127.0.0.1 port " + Server->BindPort() +
                  "\r\nSocket 2 State: Listening Only IPv4 on 127.0.0.1 port " + item.BindPort() +
                  "\r\n");

    TUniqueFd viaItem = ConnectPeer(std::stoi(item.BindPort()));
    TUniqueFd viaMain = ConnectPeer(std::stoi(Server->BindPort()));
    EXPECT_EQ(Server->ClientCount(), 2);

    // An extra socket on a taken port is reported with its number.
    TWSocketMultiListenItem& taken = Server->MultiListenSockets().Add();
    taken.SetAddr("127.0.0.1");
    taken.SetPort(item.BindPort());
    std::string errors;
    // Sockets already listening produce no error on this second call; only the new one fails. It
    // is socket 3 overall but index #1 in the extra list, which counts from 0.
    Server->MultiListenEx(errors);
    EXPECT_EQ(errors, "Socket 3 Listen Failed: 127.0.0.1 port " + item.BindPort() +
                          " - Listening socket index #1 Address already in use (#10048 in "
                          "listen: Bind)");
    EXPECT_EQ(taken.State(), TSocketState::wsClosed);
    EXPECT_EQ(taken.HSocket(), INVALID_SOCKET);

    // Closes the main socket and every extra one.
    Server->MultiClose();
    EXPECT_EQ(item.State(), TSocketState::wsClosed);
    EXPECT_EQ(Server->State(), TSocketState::wsClosed);
    EXPECT_FALSE(Server->ListenAllOK());
}

TEST_F(ServerTest, DestroyingTheServerFreesItsClients)
{
    const int port = Listen();
    TUniqueFd first = ConnectPeer(port);
    TUniqueFd second = ConnectPeer(port);
    // Destroying the server closes both clients' sockets without any client callback; each peer
    // reads its banner and then end of stream.
    Server.reset();
    EXPECT_EQ(ReadUntilClosed(first.Get()), kWelcome);
    EXPECT_EQ(ReadUntilClosed(second.Get()), kWelcome);
    EXPECT_TRUE(Log.empty()); // destruction fires no client events
}

} // namespace
