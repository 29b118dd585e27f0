// The plain words a failed Start shows, with the technical text kept as
// its details.

#include "app/start_errors.h"
#include "net/socket_platform.h"

#include <QtTest>

// Checks that DescribeStartError turns a listen error code into plain words while passing the
// technical text through unchanged as Details.
class TStartErrorsTest : public QObject
{
    Q_OBJECT

private slots:
    void PlainWordsForListenFailures_data();
    void PlainWordsForListenFailures();
};

void TStartErrorsTest::PlainWordsForListenFailures_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("message");
    // The suggested port is the one above the port in use: 16010 suggests 16011.
    QTest::newRow("port in use") << WSAEADDRINUSE << "127.0.0.1" << "16010"
                                 << "Port 16010 is already used by another program. Choose "
                                    "another port, such as 16011.";
    // At 65535 there is no port above, so the suggestion is the one below.
    QTest::newRow("highest port in use") << WSAEADDRINUSE << "127.0.0.1" << "65535"
                                         << "Port 65535 is already used by another program. "
                                            "Choose another port, such as 65534.";
    // The rights message names neither the address nor the port.
    QTest::newRow("privileged port") << WSAEACCES << "0.0.0.0" << "80"
                                     << "You need administrator rights to use ports below 1024.";
    // An address the computer does not own is named in the message.
    QTest::newRow("not local") << WSAEADDRNOTAVAIL << "10.255.255.1" << "16010"
                               << "10.255.255.1 is not an address of this computer.";
    // Code 0 stands for any code without a row of its own; the general message names both address
    // and port.
    QTest::newRow("anything else") << 0 << "127.0.0.1" << "16010"
                                   << "The server could not start on 127.0.0.1, port 16010.";
}

void TStartErrorsTest::PlainWordsForListenFailures()
{
    QFETCH(int, code);
    QFETCH(QString, address);
    QFETCH(QString, port);
    QFETCH(QString, message);
    // The technical text carries the code, so each row's Details differs and must come back
    // exactly as passed.
    const QString technical = QStringLiteral("Error #%1 in listen: Bind").arg(code);
    const TPlainError error = DescribeStartError(code, address, port, technical);
    QCOMPARE(error.Message, message);
    QCOMPARE(error.Details, technical);
}

QTEST_MAIN(TStartErrorsTest)
#include "start_errors_test.moc"
