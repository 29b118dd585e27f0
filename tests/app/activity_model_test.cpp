// The activity model: its rules fed directly (aborted answers, the log's
// bound, coalesced change flags), then fed by a real server's events over
// loopback through TActivityFeed.

#include "app/activity_feed.h"
#include "app/activity_model.h"
#include "app/qt_loop_bridge.h"
#include "app/support/loopback_client.h"
#include "http/http_program_settings.h"
#include "http/http_server.h"
#include "mime/mime_types.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fstream>
#include <stdexcept>

using namespace tamberlux_test;

// QTEST_MAIN runs each private slot below as one test case.
class TActivityModelTest : public QObject
{
    Q_OBJECT

private slots:
    void AnswersAreLoggedWithTheirClient();
    void ClosingMidAnswerLogsItAsAborted();
    void LogKeepsItsLastThousandLines();
    void ChangesAreTakenOnce();
    void RealRequestsOverLoopbackFeedTheModel();
    void BackgroundExceptionsAreLoggedAsErrors();

private:
    // Members are destroyed in reverse order, so Feed, which refers to Server and Model, goes
    // first and Docs, the served directory, goes last.
    struct TServed
    {
        QTemporaryDir Docs;
        TQtLoopBridge Bridge;
        TMimeTypesList MimeTypes;
        THttpServer Server;
        TActivityModel Model;
        std::unique_ptr<TActivityFeed> Feed;
        // Filled by Serve from the port the server really bound.
        quint16 Port = 0;
    };
    static void Serve(TServed& served);
};

void TActivityModelTest::AnswersAreLoggedWithTheirClient()
{
    TActivityModel model;
    model.ConnectionOpened(1, "192.168.1.7:50000");
    model.ConnectionOpened(2, "192.168.1.8:50001");
    // Only connection 2 has a request, so one answer is in flight.
    model.RequestStarted(2, "GET", "/b.txt");
    QCOMPARE(model.AnswersInFlight(), 1);
    const std::vector<TActivityConnection> connections = model.Connections();
    QCOMPARE(connections.size(), 2u);
    QCOMPARE(connections[0].Client, std::string("192.168.1.7:50000"));
    QCOMPARE(connections[1].Path, std::string("/b.txt"));
    QVERIFY(connections[1].Answering);

    // Progress reports 10 bytes sent of 100, which the connection's Sent must show.
    model.AnswerProgress(2, 200, 10, 100);
    QCOMPARE(model.Connections()[1].Sent, 10);
    model.AnswerFinished(2, "GET", "/b.txt", 200, 100);
    QCOMPARE(model.AnswersInFlight(), 0);
    QCOMPARE(model.Log().size(), 1u);
    const TActivityLogLine& line = model.Log().back();
    QCOMPARE(int(line.Kind), int(TActivityLineKind::Answer));
    QCOMPARE(line.Client, std::string("192.168.1.8:50001"));
    QCOMPARE(line.Method, std::string("GET"));
    QCOMPARE(line.Path, std::string("/b.txt"));
    QCOMPARE(line.Status, 200);
    QCOMPARE(line.Bytes, 100);

    // Closing after the answer logs nothing more.
    model.ConnectionClosed(2);
    model.ConnectionClosed(1);
    QCOMPARE(model.Log().size(), 1u);
    QCOMPARE(model.ConnectionCount(), 0u);
}

void TActivityModelTest::ClosingMidAnswerLogsItAsAborted()
{
    TActivityModel model;
    model.ConnectionOpened(7, "10.0.0.2:4000");
    model.RequestStarted(7, "GET", "/big.iso");
    // The connection closes after 4096 of 1 << 30 bytes; the aborted line keeps the bytes sent so
    // far.
    model.AnswerProgress(7, 200, 4096, 1 << 30);
    model.ConnectionClosed(7);
    QCOMPARE(model.Log().size(), 1u);
    const TActivityLogLine& line = model.Log().back();
    QCOMPARE(int(line.Kind), int(TActivityLineKind::Aborted));
    QCOMPARE(line.Path, std::string("/big.iso"));
    QCOMPARE(line.Bytes, 4096);
    // Events of connections the model never saw are ignored.
    model.AnswerProgress(99, 200, 1, 2);
    model.ConnectionClosed(99);
    QCOMPARE(model.Log().size(), 1u);
}

void TActivityModelTest::LogKeepsItsLastThousandLines()
{
    TActivityModel model;
    model.ConnectionOpened(1, "c");
    // 2500 answers plus one error make 2501 lines; keeping kMaxLogLines drops the first 1501, so
    // the oldest kept path is "/1501", and sequences count from 1 through the trimming.
    for (int i = 0; i < 2500; ++i)
        model.AnswerFinished(1, "GET", "/" + std::to_string(i), 200, i);
    model.ErrorReported("disk on fire");
    QCOMPARE(model.Log().size(), TActivityModel::kMaxLogLines);
    QCOMPARE(model.Log().front().Path, std::string("/1501"));
    QCOMPARE(int(model.Log().back().Kind), int(TActivityLineKind::Error));
    QCOMPARE(model.Log().back().Text, std::string("disk on fire"));
    QCOMPARE(model.Log().back().Sequence, 2501u);
    model.ClearLog();
    QVERIFY(model.Log().empty());
}

void TActivityModelTest::ChangesAreTakenOnce()
{
    TActivityModel model;
    // A fresh model has nothing to report.
    QVERIFY(!model.TakeChanged());
    model.ConnectionOpened(1, "c");
    model.RequestStarted(1, "GET", "/");
    QVERIFY(model.TakeChanged());
    QVERIFY(!model.TakeChanged());
    model.AnswerProgress(1, 200, 5, 10);
    QVERIFY(model.TakeChanged());
    // The same figures again are no change.
    model.AnswerProgress(1, 200, 5, 10);
    QVERIFY(!model.TakeChanged());
}

void TActivityModelTest::Serve(TServed& served)
{
    QVERIFY(served.Docs.isValid());
    // The file is 17 bytes, the body size checked below.
    std::ofstream(served.Docs.filePath("hello.txt").toStdString()) << "Hello, Tamberlux\n";
    ConfigureMimeTypes(served.MimeTypes);
    ConfigureHttpServer(served.Server, served.MimeTypes);
    served.Feed = std::make_unique<TActivityFeed>(served.Server, served.Model);
    // Port "0" lets the system choose; the real number is read back through BindPort.
    StartHttpServer(served.Server, served.Docs.path().toStdString(), "0", "127.0.0.1");
    served.Port = quint16(std::stoi(served.Server.BindPort()));
}

void TActivityModelTest::RealRequestsOverLoopbackFeedTheModel()
{
    TServed served;
    Serve(served);
    TActivityModel& model = served.Model;

    QCOMPARE(Split(HttpGet(served.Port, "/hello.txt")).StatusLine,
             std::string("HTTP/1.0 200 OK"));
    QCOMPARE(Split(HttpGet(served.Port, "/missing.txt")).StatusLine,
             std::string("HTTP/1.0 404 Not Found"));
    // Both answers close their connections, so the model must end with none open.
    QVERIFY(QTest::qWaitFor([&] { return model.ConnectionCount() == 0; }, kWaitMs));

    QCOMPARE(model.Log().size(), 2u);
    struct TExpected
    {
        const char* Path;
        int Status;
    };
    const TExpected expected[] = {{"/hello.txt", 200}, {"/missing.txt", 404}};
    for (std::size_t i = 0; i < 2; ++i) {
        const TActivityLogLine& line = model.Log()[i];
        QCOMPARE(int(line.Kind), int(TActivityLineKind::Answer));
        QVERIFY2(line.Client.starts_with("127.0.0.1:"), line.Client.c_str());
        QCOMPARE(line.Method, std::string("GET"));
        QCOMPARE(line.Path, std::string(expected[i].Path));
        QCOMPARE(line.Status, expected[i].Status);
    }
    // Body bytes, for a file as for a built-in page.
    QCOMPARE(model.Log()[0].Bytes, 17);
    // The 404 page's size is learned by fetching it again, which adds a third log line; the
    // kept-alive request below makes the fourth.
    QCOMPARE(model.Log()[1].Bytes,
             std::int64_t(Split(HttpGet(served.Port, "/missing.txt")).Body.size()));

    // A kept-alive connection stays in the list after its answer, idle.
    TTestFd client = WhileQtRuns(
        [port = served.Port] { return GetAndKeepOpen(port, "/hello.txt", "Hello, Tamberlux\n"); });
    QVERIFY(client.Get() >= 0);
    QVERIFY(QTest::qWaitFor([&] { return model.Log().size() == 4; }, kWaitMs));
    QCOMPARE(model.ConnectionCount(), 1u);
    QCOMPARE(model.AnswersInFlight(), 0);
    // Replacing the descriptor closes the client side, after which the model must drop the
    // connection.
    client = TTestFd();
    QVERIFY(QTest::qWaitFor([&] { return model.ConnectionCount() == 0; }, kWaitMs));
}

void TActivityModelTest::BackgroundExceptionsAreLoggedAsErrors()
{
    TServed served;
    Serve(served);
    // Every document request now throws, and the feed must log it as an Error line with the
    // exception's text.
    served.Server.OnGetDocument = [](THttpServer&, THttpConnection&, THttpGetFlag&) {
        throw std::runtime_error("handler failed");
    };
    (void)HttpGet(served.Port, "/hello.txt");
    TActivityModel& model = served.Model;
    QVERIFY(QTest::qWaitFor(
        [&] {
            return std::any_of(model.Log().begin(), model.Log().end(), [](const auto& line) {
                return line.Kind == TActivityLineKind::Error && line.Text == "handler failed";
            });
        },
        kWaitMs));
}

// The class is declared in this file, so its moc output is included here.
QTEST_MAIN(TActivityModelTest)
#include "activity_model_test.moc"
