// Handlers that end their own connection or stop the whole server while a
// request is being handled, over real loopback sockets. The connection must
// outlive the handler that disconnected it (AddressSanitizer catches the
// opposite), every client must still be removed once, and a stopped server
// must start again.

#include "integration/support/http_server_fixture.h"

#include <functional>
#include <string>

namespace {

// Runs each hook and action pair from the table against a live server over loopback: a handler on
// one of four server events stops the server, closes its own client or aborts it. After each case
// the test checks that the client saw its socket close, that the disconnect event fired exactly
// once, and that the server answers again after a restart. Install maps a hook value onto the
// matching server event. It wraps the get-document signature, which carries an extra flag, into
// the common two-argument action. A second test stops the server from the get-document handler
// while another client sits idle, and expects both connections ended and no listener left.
enum class THook { OnGetDocument, OnBeforeProcessRequest, OnAfterAnswer, OnHttpRequestDone };
// What the handler does the first time it fires; each row of the table pairs it with one hook.
enum class TAction { StopServer, CloseClient, AbortClient };

struct Case
{
    const char* name;
    THook hook;
    TAction action;
};

// Every hook except request-done is tried with all three actions; request-done is tried only with
// StopServer, which makes ten rows.
constexpr Case kCases[] = {
    {"get document stops the server", THook::OnGetDocument, TAction::StopServer},
    {"get document closes its client", THook::OnGetDocument, TAction::CloseClient},
    {"get document aborts its client", THook::OnGetDocument, TAction::AbortClient},
    {"before process stops the server", THook::OnBeforeProcessRequest, TAction::StopServer},
    {"before process closes its client", THook::OnBeforeProcessRequest, TAction::CloseClient},
    {"before process aborts its client", THook::OnBeforeProcessRequest, TAction::AbortClient},
    {"after answer stops the server", THook::OnAfterAnswer, TAction::StopServer},
    {"after answer closes its client", THook::OnAfterAnswer, TAction::CloseClient},
    {"after answer aborts its client", THook::OnAfterAnswer, TAction::AbortClient},
    {"request done stops the server", THook::OnHttpRequestDone, TAction::StopServer},
};

} // namespace

class HttpHandlerDisconnectTest : public HttpServerTest
{
protected:
    void Install(THook hook, const std::function<void(THttpServer&, THttpConnection&)>& action)
    {
        THttpServer& server = Server();
        switch (hook) {
        case THook::OnGetDocument:
            // Get-document passes a flag the action ignores, so a wrapper drops it; the wrapper
            // holds its own copy of action because the parameter is only a reference.
            server.OnGetDocument = [action](THttpServer& s, THttpConnection& c, THttpGetFlag&) {
                action(s, c);
            };
            break;
        case THook::OnBeforeProcessRequest:
            // These three events take the same two arguments as the action, so it is assigned to
            // them directly.
            server.OnBeforeProcessRequest = action;
            break;
        case THook::OnAfterAnswer:
            server.OnAfterAnswer = action;
            break;
        case THook::OnHttpRequestDone:
            server.OnHttpRequestDone = action;
            break;
        }
    }
};

TEST_F(HttpHandlerDisconnectTest, HandlerEndsItsConnectionOrStopsTheServer)
{
    WriteFile("page.html", std::string(20000, 'p'));
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case gets a freshly started server, and the end of the loop stops it again.
        StartServer();
        int fired = 0;
        int disconnects = 0;
        // Counts disconnect events for this case; whichever action ran, exactly one is expected.
        Server().OnClientDisconnect = [&](THttpServer&, THttpConnection&, std::uint16_t) {
            ++disconnects;
        };
        Install(c.hook, [&, action = c.action](THttpServer& server, THttpConnection& client) {
            // fired counts every call, but only the first one acts; the check below expects
            // exactly one call, so a hook that ran again after the disconnect fails the case.
            if (fired++ > 0)
                return;
            switch (action) {
            case TAction::StopServer:
                server.Stop();
                break;
            case TAction::CloseClient:
                client.Close();
                break;
            case TAction::AbortClient:
                client.Abort();
                break;
            }
            // The connection is still a live object here.
            EXPECT_FALSE(client.Path().empty());
        });

        auto client = Connect();
        ASSERT_TRUE(client->Write("GET /page.html HTTP/1.1\r\nHost: x\r\n\r\n"));
        // The client must see its socket closed even when the action stopped the whole server.
        EXPECT_TRUE(client->WaitClosed());
        // Removing the client and raising the event can lag behind the close, so the loop runs
        // until both have settled.
        EXPECT_TRUE(RunUntil([&] { return Server().ClientCount() == 0 && disconnects == 1; }));
        EXPECT_EQ(fired, 1);
        EXPECT_EQ(disconnects, 1);

        // Whatever happened, the server serves again (after a start, when
        // the handler stopped it).
        Install(c.hook, [](THttpServer&, THttpConnection&) {});
        // The handler was replaced by a no-op just above, so this stop, the restart and the new
        // request neither touch this iteration's counters nor stop the server again.
        Server().Stop();
        StartServer();
        auto next = Connect();
        const THttpAnswer answer =
            Exchange(*next, "GET /page.html HTTP/1.1\r\nHost: x\r\n\r\n", true);
        ASSERT_FALSE(answer.Lines.empty());
        EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
        next.reset();
        Server().Stop();
        EXPECT_TRUE(RunUntil([&] { return Server().ClientCount() == 0; }));
    }
}

TEST_F(HttpHandlerDisconnectTest, StopFromAHandlerEndsEveryConnection)
{
    WriteFile("a.txt", "a");
    StartServer();
    auto bystander = Connect();
    // Waits until the idle connection has been accepted, so that it is among the clients the stop
    // must end.
    ASSERT_TRUE(RunUntil([&] { return Server().ClientCount() == 1; }));
    Server().OnGetDocument = [](THttpServer& server, THttpConnection&, THttpGetFlag&) {
        server.Stop();
    };
    auto asking = Connect();
    ASSERT_TRUE(asking->Write("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(asking->WaitClosed());
    // The bystander never sent a request, so only the stop can have closed it.
    EXPECT_TRUE(bystander->WaitClosed());
    EXPECT_EQ(Server().ClientCount(), 0);
    // After a stop from inside a handler, the server no longer listens.
    EXPECT_FALSE(Server().ListenAllOK());
}
