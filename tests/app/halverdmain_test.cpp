// The window on the offscreen platform: its states, the Start/Stop/Open
// sequences, and a real server answering over 127.0.0.1 while Qt's event loop
// runs the engine. Blocking clients run in their own threads; the test thread
// spins Qt's loop until they are done.

#include "app/halverdmain.h"
#include "http/http_server.h"

#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Client sockets give up after this long instead of hanging a failed test;
// no assertion depends on it.
constexpr int kClientTimeoutSec = 20;
constexpr int kWaitMs = 20000;

// A socket that closes itself.
class TTestFd
{
public:
    explicit TTestFd(int fd = -1) : FFd(fd) {}
    TTestFd(TTestFd&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
    TTestFd& operator=(TTestFd&& other) noexcept
    {
        std::swap(FFd, other.FFd);
        return *this;
    }
    ~TTestFd()
    {
        if (FFd >= 0)
            ::close(FFd);
    }
    int Get() const { return FFd; }

private:
    int FFd;
};

sockaddr_in Loopback(quint16 port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A listening socket on 127.0.0.1; port 0 lets the kernel choose.
TTestFd ListenOn(quint16 port)
{
    TTestFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = Loopback(port);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.Get(), 1) != 0)
        return TTestFd();
    return fd;
}

quint16 PortOf(const TTestFd& fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// Distinct ports that nobody listened on a moment ago: the kernel's picks,
// held together so that they differ, then released for the server.
std::vector<quint16> FreePorts(int count)
{
    std::vector<TTestFd> held;
    std::vector<quint16> ports;
    for (int i = 0; i < count; ++i) {
        held.push_back(ListenOn(0));
        ports.push_back(PortOf(held.back()));
    }
    return ports;
}

// A connected client socket, or an invalid one with errno set.
TTestFd Connect(quint16 port)
{
    TTestFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval timeout{kClientTimeoutSec, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr = Loopback(port);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return TTestFd();
    return fd;
}

bool SendAll(const TTestFd& fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Everything until the peer closes (or the safety timeout ends the wait).
std::string ReceiveAll(const TTestFd& fd)
{
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd.Get(), buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

// Runs a blocking client in a thread while Qt's loop, and with it the server,
// keeps running in the test thread.
template <class TWork> auto WhileQtRuns(TWork work)
{
    std::atomic<bool> done{false};
    decltype(work()) result{};
    std::thread client([&] {
        result = work();
        done = true;
    });
    const bool finished = QTest::qWaitFor([&] { return done.load(); }, kWaitMs);
    client.join();
    if (!finished)
        qWarning("client did not finish while the window's loop ran");
    return result;
}

// One HTTP/1.0 GET; the server closes the connection after the answer.
std::string HttpGet(quint16 port, const std::string& path)
{
    return WhileQtRuns([port, path] {
        TTestFd fd = Connect(port);
        if (fd.Get() < 0)
            return std::string("connect failed: ") + std::strerror(errno);
        if (!SendAll(fd, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"))
            return std::string("send failed");
        return ReceiveAll(fd);
    });
}

struct THttpAnswer
{
    std::string StatusLine;
    std::string Header; // the lines after the status line, through the empty line
    std::string Body;
};

THttpAnswer Split(const std::string& answer)
{
    THttpAnswer result;
    const auto headerEnd = answer.find("\r\n\r\n");
    const auto statusEnd = answer.find("\r\n");
    if (headerEnd == std::string::npos || statusEnd == std::string::npos) {
        result.StatusLine = answer;
        return result;
    }
    result.StatusLine = answer.substr(0, statusEnd);
    result.Header = answer.substr(statusEnd + 2, headerEnd + 4 - (statusEnd + 2));
    result.Body = answer.substr(headerEnd + 4);
    return result;
}

bool RefusesConnections(quint16 port)
{
    TTestFd fd = Connect(port);
    return fd.Get() < 0 && errno == ECONNREFUSED;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// What the user sees of the window's state.
struct TWindowState
{
    bool Start;
    bool StopAndOpen;
    bool Inputs;
    const char* Status;
};

constexpr TWindowState kReadyAtLoad{true, false, true, "bereit"};
constexpr TWindowState kRunning{false, true, false, "Server running"};
constexpr TWindowState kReadyAfterStop{true, false, true, "ready"};

} // namespace

class THalverdMainTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void StatesFollowLoadStartAndStop();
    void StartServesSelectedFolderWhileQtLoopRuns();
    void DocDirHasNoTrailingSeparator_data();
    void DocDirHasNoTrailingSeparator();
    void RestartOnAnotherPortListensOnNewPortOnly();
    void StartOnTakenPortShowsErrorAndOffersStartAgain();
    void OpenHandsServedUrlToDesktop();
    void ClosingWindowClosesListenerAndConnections();

private:
    void CheckState(const TWindowState& expected);
    void SelectServedFolder(const QString& path, quint16 port);

    std::unique_ptr<QTemporaryDir> FDocs;
    std::unique_ptr<Tfhalverd> FWindow;
    QStringList FOpenedUrls;
    QStringList FErrors;
};

void THalverdMainTest::init()
{
    FDocs = std::make_unique<QTemporaryDir>();
    QVERIFY(FDocs->isValid());
    std::ofstream(FDocs->filePath("hello.txt").toStdString()) << "Hello, Tamberlux\n";
    QVERIFY(QDir(FDocs->path()).mkdir("sub"));

    FOpenedUrls.clear();
    FErrors.clear();
    FWindow = std::make_unique<Tfhalverd>();
    FWindow->OpenUrl = [this](const QString& url) { FOpenedUrls << url; };
    FWindow->ShowError = [this](const QString& message) { FErrors << message; };
    FWindow->show();
}

void THalverdMainTest::cleanup()
{
    FWindow.reset();
    FDocs.reset();
}

void THalverdMainTest::CheckState(const TWindowState& expected)
{
    Tfhalverd& w = *FWindow;
    QCOMPARE(w.btnStart->isEnabled(), expected.Start);
    QCOMPARE(w.btnStop->isEnabled(), expected.StopAndOpen);
    QCOMPARE(w.btnOpen->isEnabled(), expected.StopAndOpen);
    QCOMPARE(w.JamShellTree1->isEnabled(), expected.Inputs);
    QCOMPARE(w.JamShellList1->isEnabled(), expected.Inputs);
    QCOMPARE(w.edIP->isEnabled(), expected.Inputs);
    QCOMPARE(w.edPort->isEnabled(), expected.Inputs);
    QCOMPARE(w.StatusPanelText(0), QString("Status:"));
    QCOMPARE(w.StatusPanelText(1), QString(expected.Status));
}

void THalverdMainTest::SelectServedFolder(const QString& path, quint16 port)
{
    FWindow->JamShellTree1->SelectFolder(path);
    QCOMPARE(FWindow->JamShellTree1->SelectedFolder(), path);
    FWindow->edPort->setText(QString::number(port));
}

void THalverdMainTest::StatesFollowLoadStartAndStop()
{
    Tfhalverd& w = *FWindow;
    QCOMPARE(w.windowTitle(), QString("Tamberlux"));
    QCOMPARE(w.edIP->IPAddress(), QString("127.0.0.1"));
    QCOMPARE(w.edPort->text(), QString("16010"));
    QVERIFY(!w.windowIcon().isNull());
    CheckState(kReadyAtLoad);

    SelectServedFolder(FDocs->path(), FreePorts(1)[0]);
    QTest::mouseClick(w.btnStart, Qt::LeftButton);
    QVERIFY(FErrors.isEmpty());
    CheckState(kRunning);

    QTest::mouseClick(w.btnStop, Qt::LeftButton);
    CheckState(kReadyAfterStop);
}

void THalverdMainTest::StartServesSelectedFolderWhileQtLoopRuns()
{
    const quint16 port = FreePorts(1)[0];
    SelectServedFolder(FDocs->path(), port);
    QTest::mouseClick(FWindow->btnStart, Qt::LeftButton);
    QVERIFY2(FErrors.isEmpty(), qPrintable(FErrors.join('\n')));

    const THttpAnswer file = Split(HttpGet(port, "/hello.txt"));
    QCOMPARE(file.StatusLine, std::string("HTTP/1.0 200 OK"));
    QVERIFY2(Contains(file.Header, "Content-Type: text/plain\r\n"), file.Header.c_str());
    QCOMPARE(file.Body, std::string("Hello, Tamberlux\n"));
    // The two lines Start adds close every header block.
    QVERIFY2(Contains(file.Header, "\r\nAccess-Control-Allow-Headers: *\r\n"
                                   "Access-Control-Allow-Origin: *\r\n\r\n"),
             file.Header.c_str());

    const THttpAnswer listing = Split(HttpGet(port, "/"));
    QCOMPARE(listing.StatusLine, std::string("HTTP/1.0 200 OK"));
    QVERIFY2(Contains(listing.Header, "Content-Type: text/html"), listing.Header.c_str());
    QVERIFY(Contains(listing.Body, "hello.txt"));
    QVERIFY(Contains(listing.Body, "sub"));

    const THttpAnswer missing = Split(HttpGet(port, "/nothing-here.txt"));
    QCOMPARE(missing.StatusLine, std::string("HTTP/1.0 404 Not Found"));
    QVERIFY(Contains(missing.Header, "Access-Control-Allow-Origin: *\r\n\r\n"));
}

void THalverdMainTest::DocDirHasNoTrailingSeparator_data()
{
    QTest::addColumn<bool>("root");
    QTest::newRow("temporary folder") << false;
    QTest::newRow("file system root") << true;
}

void THalverdMainTest::DocDirHasNoTrailingSeparator()
{
    QFETCH(bool, root);
    const QString folder = root ? QStringLiteral("/") : FDocs->path();
    const quint16 port = FreePorts(1)[0];
    SelectServedFolder(folder, port);
    QTest::mouseClick(FWindow->btnStart, Qt::LeftButton);
    QVERIFY2(FErrors.isEmpty(), qPrintable(FErrors.join('\n')));
    QCOMPARE(QString::fromStdString(std::string(FWindow->HttpServer1->DocDir())), folder);

    // The folder is really the root of what is served.
    const std::string path = root ? FDocs->filePath("hello.txt").toStdString() : "/hello.txt";
    const THttpAnswer file = Split(HttpGet(port, path));
    QCOMPARE(file.StatusLine, std::string("HTTP/1.0 200 OK"));
    QCOMPARE(file.Body, std::string("Hello, Tamberlux\n"));
}

void THalverdMainTest::RestartOnAnotherPortListensOnNewPortOnly()
{
    const std::vector<quint16> ports = FreePorts(2);
    SelectServedFolder(FDocs->path(), ports[0]);
    QTest::mouseClick(FWindow->btnStart, Qt::LeftButton);
    QCOMPARE(Split(HttpGet(ports[0], "/hello.txt")).StatusLine, std::string("HTTP/1.0 200 OK"));

    QTest::mouseClick(FWindow->btnStop, Qt::LeftButton);
    QVERIFY(RefusesConnections(ports[0]));

    FWindow->edPort->setText(QString::number(ports[1]));
    QTest::mouseClick(FWindow->btnStart, Qt::LeftButton);
    QVERIFY2(FErrors.isEmpty(), qPrintable(FErrors.join('\n')));
    CheckState(kRunning);
    QCOMPARE(Split(HttpGet(ports[1], "/hello.txt")).StatusLine, std::string("HTTP/1.0 200 OK"));
    QVERIFY(RefusesConnections(ports[0]));
}

void THalverdMainTest::StartOnTakenPortShowsErrorAndOffersStartAgain()
{
    TTestFd other = ListenOn(0);
    QVERIFY(other.Get() >= 0);
    SelectServedFolder(FDocs->path(), PortOf(other));
    QTest::mouseClick(FWindow->btnStart, Qt::LeftButton);

    QCOMPARE(FErrors.size(), 1);
    QVERIFY2(FErrors[0].contains("#10048"), qPrintable(FErrors[0]));
    // Nothing runs: the status keeps its text and the window offers Start
    // again with the inputs open for a different port.
    CheckState(kReadyAtLoad);

    const quint16 port = FreePorts(1)[0];
    FWindow->edPort->setText(QString::number(port));
    QTest::mouseClick(FWindow->btnStart, Qt::LeftButton);
    QCOMPARE(FErrors.size(), 1);
    CheckState(kRunning);
    QCOMPARE(Split(HttpGet(port, "/hello.txt")).StatusLine, std::string("HTTP/1.0 200 OK"));
}

void THalverdMainTest::OpenHandsServedUrlToDesktop()
{
    FWindow->btnOpenClick();
    QCOMPARE(FOpenedUrls, QStringList{"http://127.0.0.1:16010/"});

    const quint16 port = FreePorts(1)[0];
    SelectServedFolder(FDocs->path(), port);
    QTest::mouseClick(FWindow->btnStart, Qt::LeftButton);
    QTest::mouseClick(FWindow->btnOpen, Qt::LeftButton);
    QCOMPARE(FOpenedUrls.size(), 2);
    QCOMPARE(FOpenedUrls[1], QString("http://127.0.0.1:%1/").arg(port));
}

void THalverdMainTest::ClosingWindowClosesListenerAndConnections()
{
    const quint16 port = FreePorts(1)[0];
    SelectServedFolder(FDocs->path(), port);
    QTest::mouseClick(FWindow->btnStart, Qt::LeftButton);

    // A kept-alive connection that has had its answer and stays open.
    TTestFd client = WhileQtRuns([port] {
        TTestFd fd = Connect(port);
        if (fd.Get() < 0 || !SendAll(fd, "GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
            return TTestFd();
        std::string answer;
        char buffer[4096];
        while (!Contains(answer, "Hello, Tamberlux\n")) {
            const ssize_t n = ::recv(fd.Get(), buffer, sizeof buffer, 0);
            if (n <= 0)
                return TTestFd();
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        return fd;
    });
    QVERIFY(client.Get() >= 0);
    QCOMPARE(FWindow->HttpServer1->ClientCount(), 1);

    FWindow.reset();
    char byte;
    const ssize_t n = ::recv(client.Get(), &byte, 1, 0);
    QVERIFY2(n == 0 || (n < 0 && errno == ECONNRESET), "the connection is still open");
    QVERIFY(RefusesConnections(port));
}

QTEST_MAIN(THalverdMainTest)
#include "halverdmain_test.moc"
