// The URLs a running server is reached at: the rule as a table, and a real
// server asked for port 0, whose URL carries the port the system chose.

#include "app/qt_loop_bridge.h"
#include "app/share_urls.h"
#include "app/support/loopback_client.h"
#include "http/http_program_settings.h"
#include "http/http_server.h"
#include "mime/mime_types.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fstream>

using namespace tamberlux_test;

// Declared before the first QFETCH of it: an optimised build instantiates
// the type id where it is first used.
Q_DECLARE_METATYPE(std::vector<TLocalAddress>)

class TShareUrlsTest : public QObject
{
    Q_OBJECT

private slots:
    // Data-driven: each row of the _data slot gives a listen address, the machine's addresses and
    // the URLs expected for port 8080.
    void UrlsFollowTheListeningAddress_data();
    void UrlsFollowTheListeningAddress();
    void BrowserUrlNeverUsesTheAnyAddress();
    void PortZeroShowsThePortTheSystemChose();
};

void TShareUrlsTest::UrlsFollowTheListeningAddress_data()
{
    const std::vector<TLocalAddress> machine = {
        {"127.0.0.1", "lo"}, {"192.168.1.20", "eth0"}, {"10.0.0.5", "wlan0"}, {"127.0.1.1", "lo"}};
    QTest::addColumn<QString>("address");
    QTest::addColumn<std::vector<TLocalAddress>>("local");
    QTest::addColumn<QStringList>("urls");
    QTest::newRow("loopback") << "127.0.0.1" << machine
                              << QStringList{"http://127.0.0.1:8080/"};
    QTest::newRow("one interface") << "192.168.1.20" << machine
                                   << QStringList{"http://192.168.1.20:8080/"};
    QTest::newRow("every network")
        << "0.0.0.0" << machine
        << QStringList{"http://192.168.1.20:8080/", "http://10.0.0.5:8080/",
                       "http://127.0.0.1:8080/"};
    QTest::newRow("every network, loopback only")
        << "0.0.0.0" << std::vector<TLocalAddress>{{"127.0.0.1", "lo"}}
        << QStringList{"http://127.0.0.1:8080/"};
    // One address on two interfaces gives one URL, not two, and the loopback URL still follows
    // though the machine list holds no loopback entry.
    QTest::newRow("address on two interfaces")
        << "0.0.0.0"
        << std::vector<TLocalAddress>{{"10.0.0.5", "eth0"}, {"10.0.0.5", "eth0:1"}}
        << QStringList{"http://10.0.0.5:8080/", "http://127.0.0.1:8080/"};
}

void TShareUrlsTest::UrlsFollowTheListeningAddress()
{
    QFETCH(QString, address);
    QFETCH(std::vector<TLocalAddress>, local);
    QFETCH(QStringList, urls);
    // The port goes in as text and appears unchanged in every URL.
    QCOMPARE(ShareUrls(address, "8080", local), urls);
}

void TShareUrlsTest::BrowserUrlNeverUsesTheAnyAddress()
{
    QCOMPARE(LocalBrowserUrl("0.0.0.0", "16010"), QString("http://127.0.0.1:16010/"));
    QCOMPARE(LocalBrowserUrl("192.168.1.20", "80"), QString("http://192.168.1.20:80/"));
}

void TShareUrlsTest::PortZeroShowsThePortTheSystemChose()
{
    QTemporaryDir docs;
    QVERIFY(docs.isValid());
    std::ofstream(docs.filePath("hello.txt").toStdString()) << "Hello\n";

    // Constructed before the server, so it is destroyed after it and outlives it for the whole
    // test.
    TQtLoopBridge bridge;
    TMimeTypesList mimeTypes;
    ConfigureMimeTypes(mimeTypes);
    THttpServer server;
    ConfigureHttpServer(server, mimeTypes);
    // Port "0" asks the system for a free port; BindPort afterwards reports the one chosen, which
    // must be positive.
    StartHttpServer(server, docs.path().toStdString(), "0", "127.0.0.1");

    const QString port = QString::fromStdString(server.BindPort());
    QVERIFY(port.toInt() > 0);
    const QStringList urls = ShareUrls("127.0.0.1", port, LocalIPv4Addresses());
    QCOMPARE(urls, QStringList{QString("http://127.0.0.1:%1/").arg(port)});
    // HttpGet sends an HTTP/1.0 request, so the status line is expected in HTTP/1.0 form.
    const THttpAnswer answer = Split(HttpGet(quint16(port.toInt()), "/hello.txt"));
    QCOMPARE(answer.StatusLine, std::string("HTTP/1.0 200 OK"));
    QCOMPARE(answer.Body, std::string("Hello\n"));
}


QTEST_MAIN(TShareUrlsTest)
#include "share_urls_test.moc"
