// THttpServer: its settings, start and stop, and the relays of its events.

#include "http/http_server.h"
#include "mime/mime_types.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

// A port that was free a moment ago.
std::string FreePort()
{
    // Binding to port 0 lets the system pick an unused loopback port. getsockname reads back the
    // port chosen, and closing the socket frees it again so a server started soon after can bind
    // it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // sin_port is in network byte order, hence ntohs before the number becomes text.
    return std::to_string(ntohs(addr.sin_port));
}

// Counts the server's start and stop events, which lets a test tell whether a setter restarted the
// listener or left it alone.
struct TStartStopCounter
{
    int Started = 0;
    int Stopped = 0;

    // Both handlers capture this, so the counter has to stay alive for as long as the server may
    // raise either event.
    void Attach(THttpServer& server)
    {
        server.OnServerStarted = [this](THttpServer&) { ++Started; };
        server.OnServerStopped = [this](THttpServer&) { ++Stopped; };
    }
};

} // namespace

TEST(THttpServer, ConstructorDefaults)
{
    THttpServer server;
    EXPECT_EQ(server.Port(), "80");
    EXPECT_EQ(server.Addr(), "0.0.0.0");
    EXPECT_EQ(server.SocketFamily(), TSocketFamily::sfIPv4);
    EXPECT_EQ(server.ListenBacklog(), 15);
    EXPECT_EQ(server.MaxClients(), 0);
    EXPECT_EQ(server.DefaultDoc(), "index.html");
    EXPECT_EQ(server.DocDir(), "/var/www");
    EXPECT_EQ(server.TemplateDir(), "/var/www/templates");
    EXPECT_EQ(server.WellKnownPath(), "");
    EXPECT_TRUE(server.Options().Empty());
    EXPECT_EQ(server.LingerOnOff(), TSocketLingerOnOff::wsLingerNoSet);
    EXPECT_EQ(server.KeepAliveTimeSec(), 10u);
    EXPECT_EQ(server.KeepAliveTimeXferSec(), 300u);
    EXPECT_EQ(server.MaxRequestsKeepAlive(), 100);
    EXPECT_EQ(server.SizeCompressMin(), 5000);
    EXPECT_EQ(server.SizeCompressMax(), 5000000);
    EXPECT_EQ(server.MaxBlkSize(), 8192);
    EXPECT_EQ(server.BandwidthLimit(), 0u);
    EXPECT_EQ(server.BandwidthSampling(), 1000u);
    EXPECT_EQ(server.ServerHeader(), "Server: ORVO-HttpServer-8.70");
    EXPECT_EQ(server.SrcVersion(), "8.70");
    EXPECT_EQ(server.AuthRealm(), "orvo");
    EXPECT_TRUE(server.AuthTypes().Empty());
    EXPECT_TRUE(server.ExclusiveAddr());
    EXPECT_EQ(server.PersistentHeader(), "");
    EXPECT_EQ(server.MimeTypesList(), nullptr);
    ASSERT_NE(server.HeartBeat(), nullptr);
    EXPECT_EQ(server.HeartBeat()->Interval(), 5000u);
    EXPECT_TRUE(server.HeartBeat()->Enabled());
    EXPECT_EQ(server.ClientCount(), 0);
    // With no clients, asking for client 0 gives nullptr rather than failing, and the server
    // itself is not counted among its clients.
    EXPECT_EQ(server.Client(0), nullptr);
    EXPECT_FALSE(server.IsClient(&server));
}

TEST(THttpServer, FolderSettersNormalise)
{
    struct Case
    {
        const char* name;
        const char* value;
        const char* stored;
    };
    // DocDir and WellKnownPath are normalised by the same rules. A trailing slash goes except on
    // the root, . and .. segments are resolved, and case is kept. A relative or empty path is
    // stored as empty.
    const Case cases[] = {
        {"trailing slash removed", "/srv/www/", "/srv/www"},
        {"without trailing slash", "/srv/www", "/srv/www"},
        {"root stays the root", "/", "/"},
        {"dot segments resolved", "/srv/./a/../www", "/srv/www"},
        {"case kept", "/Srv/WWW", "/Srv/WWW"},
        {"relative gives empty", "srv/www", ""},
        {"empty stays empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        THttpServer server;
        server.SetDocDir(c.value);
        EXPECT_EQ(server.DocDir(), c.stored);
        server.SetWellKnownPath(c.value);
        EXPECT_EQ(server.WellKnownPath(), c.stored);
    }
}

TEST(THttpServer, KeepAliveLimitsAreClamped)
{
    THttpServer server;
    server.SetKeepAliveTimeSec(5000000);
    server.SetKeepAliveTimeXferSec(5000000);
    // Values above the ceiling are stored as 4294967; the ceiling itself and 0 are stored
    // unchanged.
    EXPECT_EQ(server.KeepAliveTimeSec(), 4294967u);
    EXPECT_EQ(server.KeepAliveTimeXferSec(), 4294967u);
    server.SetKeepAliveTimeSec(4294967);
    server.SetKeepAliveTimeXferSec(0);
    EXPECT_EQ(server.KeepAliveTimeSec(), 4294967u);
    EXPECT_EQ(server.KeepAliveTimeXferSec(), 0u);
}

TEST(THttpServer, StartWhileListeningChangesNothing)
{
    THttpServer server;
    TStartStopCounter counter;
    counter.Attach(server);
    server.SetAddr("127.0.0.1");
    // Port "0" lets the system choose, and BindPort then reports the port actually bound, which
    // the listen state text must name.
    server.SetPort("0");
    // Start(true) hands back error text instead of raising; an empty string means every socket is
    // listening.
    EXPECT_EQ(server.Start(true), "");
    EXPECT_TRUE(server.ListenAllOK());
    const std::string port = server.BindPort();
    // A second Start while already listening returns no error, keeps the same port and raises no
    // second start event.
    EXPECT_EQ(server.Start(true), "");
    EXPECT_EQ(server.BindPort(), port);
    EXPECT_EQ(counter.Started, 1);
    EXPECT_EQ(server.ListenStates(),
              "Socket 1 State: Listening Only IPv4 on 127.0.0.1 port " + port + "\r\n");
    server.Stop();
    EXPECT_FALSE(server.ListenAllOK());
    EXPECT_EQ(counter.Stopped, 1);
    // Stop while not listening is harmless.
    server.Stop();
    // The second Stop raises no stop event, so the count stays at 1.
    EXPECT_EQ(counter.Stopped, 1);
}

TEST(THttpServer, PortChangeRestartsAListeningServer)
{
    THttpServer server;
    TStartStopCounter counter;
    counter.Attach(server);
    server.SetAddr("127.0.0.1");
    server.SetPort(FreePort());
    server.Start();
    ASSERT_EQ(counter.Started, 1);

    // SetPort compares the new text with the stored one, and equal text neither stops nor starts
    // the server.
    server.SetPort(server.Port()); // the same text: nothing happens
    EXPECT_EQ(counter.Started, 1);
    EXPECT_EQ(counter.Stopped, 0);

    const std::string newPort = FreePort();
    // A different port on a listening server stops it and starts it again on the new port, raising
    // one event of each kind.
    server.SetPort(newPort);
    EXPECT_EQ(counter.Stopped, 1);
    EXPECT_EQ(counter.Started, 2);
    EXPECT_EQ(server.BindPort(), newPort);

    server.SetAddr("127.0.0.1"); // unchanged
    EXPECT_EQ(counter.Started, 2);
}

TEST(THttpServer, SettingsOfAStoppedServerWaitForStart)
{
    THttpServer server;
    TStartStopCounter counter;
    counter.Attach(server);
    server.SetAddr("127.0.0.1");
    server.SetPort(FreePort());
    // On a stopped server the setters only store values; nothing listens until Start is called.
    EXPECT_EQ(counter.Started, 0);
    EXPECT_FALSE(server.ListenAllOK());
}

TEST(THttpServer, ListenErrorsAreReturnedOrRaised)
{
    THttpServer first;
    first.SetAddr("127.0.0.1");
    first.SetPort("0");
    // first keeps the port bound for the rest of the test, which makes the second server's bind
    // fail.
    first.Start();
    const std::string taken = first.BindPort();

    THttpServer second;
    second.SetAddr("127.0.0.1");
    second.SetPort(taken);
    // With true, the failure comes back as text naming the socket, address and port, followed by
    // the system's reason.
    const std::string errors = second.Start(true);
    EXPECT_TRUE(errors.starts_with("Socket 1 Listen Failed: 127.0.0.1 port " + taken + " - "))
        << errors;
    EXPECT_FALSE(second.ListenAllOK());
    // With false, the same failure is raised as ESocketException instead.
    EXPECT_THROW(second.Start(false), ESocketException);
}

TEST(THttpServer, MimeTableAndServerGoInEitherOrder)
{
    {
        SCOPED_TRACE("table first");
        THttpServer server;
        auto table = std::make_unique<TMimeTypesList>();
        server.SetMimeTypesList(table.get());
        // The server holds a pointer to the table itself, not a copy, as the pointer comparison
        // shows.
        EXPECT_EQ(server.MimeTypesList(), table.get());
        // A copy is another table: it keeps nothing of the original alive.
        const TMimeTypesList copy = *table;
        // Destroying the table the server points at resets the server's pointer to nullptr, even
        // though a copy of the table still exists.
        table.reset();
        EXPECT_EQ(server.MimeTypesList(), nullptr);
    }
    {
        SCOPED_TRACE("server first");
        TMimeTypesList table;
        auto server = std::make_unique<THttpServer>();
        server->SetMimeTypesList(&table);
        // Destroying the server first must leave the table whole and usable, and a default table
        // maps .html to text/html.
        server.reset();
        EXPECT_EQ(table.TypeFromExtn(".html"), "text/html");
    }
    {
        SCOPED_TRACE("detached");
        THttpServer server;
        TMimeTypesList table;
        server.SetMimeTypesList(&table);
        // Passing nullptr detaches the table.
        server.SetMimeTypesList(nullptr);
        EXPECT_EQ(server.MimeTypesList(), nullptr);
    }
}

TEST(THttpServer, RelaysHandTheirParametersThrough)
{
    THttpServer server;
    THttpConnection client;

    // Unassigned: nothing happens, and a var parameter keeps its value.
    THttpGetFlag flags = THttpGetFlag::hgWillSendMySelf;
    // With no OnGetDocument handler the trigger does nothing, so flags keeps the value it came in
    // with.
    server.TriggerGetDocument(client, flags);
    EXPECT_EQ(flags, THttpGetFlag::hgWillSendMySelf);

    // Assigned: the server is the sender, the connection the client, and
    // what the handler writes reaches the connection.
    server.OnGetDocument = [&](THttpServer& sender, THttpConnection& c, THttpGetFlag& f) {
        EXPECT_EQ(&sender, &server);
        EXPECT_EQ(&c, &client);
        f = THttpGetFlag::hgSendDoc;
    };
    server.TriggerGetDocument(client, flags);
    EXPECT_EQ(flags, THttpGetFlag::hgSendDoc);

    // The content-encoding name starts empty, whether a handler is
    // assigned or not.
    std::string encoding = "stale";
    bool handled = false;
    // TriggerContentEncode empties the name before anything else, so the old text is gone even
    // with no handler.
    server.TriggerContentEncode(client, encoding, handled);
    EXPECT_EQ(encoding, "");
    // The handler appends rather than assigns, so the result is exactly br only because the name
    // was emptied first.
    server.OnHttpContentEncode = [](THttpServer&, THttpConnection&, std::string& name, bool& h) {
        name += "br";
        h = true;
    };
    encoding = "stale";
    server.TriggerContentEncode(client, encoding, handled);
    EXPECT_EQ(encoding, "br");
    EXPECT_TRUE(handled);
}
