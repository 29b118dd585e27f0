// The window on the offscreen platform: its states, the Start/Stop/Open
// sequences, what it refuses before starting, the URLs it shows, and a real
// server answering over loopback while Qt's event loop runs the engine.
// Blocking clients run in their own threads; the test thread spins Qt's loop
// until they are done. The window's settings go to a temporary store.

#include "app/halverdmain.h"
#include "app/activity_model.h"
#include "app/share_area.h"
#include "app/support/loopback_client.h"
#include "http/http_server.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QToolTip>
#include <QtTest>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace tamberlux_test;

namespace {

// What the user sees of the window's state.
struct TWindowState
{
    // Start is enabled.
    bool Start;
    // Stop and Open are expected to be enabled together.
    bool StopAndOpen;
    // Covers the folder tree, file list, address field and port field, whose enabled states must
    // all match this one flag.
    bool Inputs;
    // Compared exactly with the second status panel.
    const char* Status;
};

// kReadyAtLoad is also the expected state after a refused or failed Start, so such a Start must
// leave the status text as it was at load. Only a completed Stop gives kReadyAfterStop's text.
constexpr TWindowState kReadyAtLoad{true, false, true, "bereit"};
constexpr TWindowState kRunning{false, true, false, "Server running"};
constexpr TWindowState kReadyAfterStop{true, false, true, "ready"};

} // namespace

// init builds a fresh window and served folder for every test, and the window's desktop hooks are
// redirected into the recording fields below.
class THalverdMainTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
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
    void StartRefusesInvalidEntriesWithTheirReason_data();
    void StartRefusesInvalidEntriesWithTheirReason();
    void EnterStartsFromFieldsAndFocusedButton();
    void ShortcutsRunTheSequences();
    void CutNamesShowWholeNameAsTooltip();
    void ServedUrlsReachTheRunningServer_data();
    void ServedUrlsReachTheRunningServer();
    void StopWithDownloadInFlightAsksFirst();
    void HiddenFilesFollowTheCheckbox();
    void EveryControlFitsAScaledSmallScreen();

private:
    void CheckState(const TWindowState& expected);
    void SelectServedFolder(const QString& path, quint16 port);

    // Each test gets a new temporary folder so files one test adds (big.bin, the long name) never
    // reach another.
    std::unique_ptr<QTemporaryDir> FDocs;
    std::unique_ptr<Tfhalverd> FWindow;
    QTemporaryDir FSettingsDir;
    // The next three lists record every call to the window's hooks in call order, so tests can
    // count them as well as read them.
    QStringList FOpenedUrls;
    QStringList FErrors;
    QStringList FErrorDetails;
    // Holds the in-flight count passed to each stop question, one entry per question.
    std::vector<int> FStopQuestions;
    // The answer every stop question returns. false means stopping is refused.
    bool FAgreeToStop = false;
};

void THalverdMainTest::initTestCase()
{
    QVERIFY(FSettingsDir.isValid());
    // This runs once before any window exists, so settings the window writes in INI format at user
    // scope go to the temporary folder.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, FSettingsDir.path());
}

void THalverdMainTest::init()
{
    FDocs = std::make_unique<QTemporaryDir>();
    QVERIFY(FDocs->isValid());
    // hello.txt and the subfolder "sub" are what the listing, download and tooltip tests look for.
    std::ofstream(FDocs->filePath("hello.txt").toStdString()) << "Hello, Tamberlux\n";
    QVERIFY(QDir(FDocs->path()).mkdir("sub"));

    FOpenedUrls.clear();
    FErrors.clear();
    FErrorDetails.clear();
    FStopQuestions.clear();
    FAgreeToStop = false;
    // Every test starts as a first run.
    QDir(FSettingsDir.path()).removeRecursively();
    FWindow = std::make_unique<Tfhalverd>();
    // The hooks are set before show and before any click, so no browser opens and no dialog
    // blocks. Each call is recorded instead.
    FWindow->OpenUrl = [this](const QString& url) { FOpenedUrls << url; };
    FWindow->ShowError = [this](const QString& message, const QString& details) {
        FErrors << message;
        FErrorDetails << details;
    };
    // The window passes the number of answers in flight. The bool argument is ignored, and the
    // returned value decides whether stopping goes ahead.
    FWindow->ConfirmStopWithDownloads = [this](int count, bool&) {
        FStopQuestions.push_back(count);
        return FAgreeToStop;
    };
    // The window is shown because the visibility, focus and keyboard-shortcut checks need a shown
    // window.
    FWindow->show();
}

void THalverdMainTest::cleanup()
{
    // The window goes first, so any server it runs stops before the folder it serves is deleted.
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
    // Panel 0 holds the fixed label and panel 1 the state text.
    QCOMPARE(w.StatusPanelText(0), QString("Status:"));
    QCOMPARE(w.StatusPanelText(1), QString(expected.Status));
}

void THalverdMainTest::SelectServedFolder(const QString& path, quint16 port)
{
    // The tree must report the path back before the port is set, so a failed selection fails here
    // rather than later as a wrong download.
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

    // A free port avoids clashing with anything already using the default 16010.
    SelectServedFolder(FDocs->path(), FreePorts(1)[0]);
    QTest::mouseClick(w.btnStart, Qt::LeftButton);
    // Errors are checked before the state, so a failed Start reports its message instead of only a
    // state mismatch.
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
    // The trailing \r\n makes the match cover the whole header line, not just a prefix of a longer
    // value.
    QVERIFY2(Contains(file.Header, "Content-Type: text/plain\r\n"), file.Header.c_str());
    QCOMPARE(file.Body, std::string("Hello, Tamberlux\n"));
    // The two lines Start adds close every header block.
    QVERIFY2(Contains(file.Header, "\r\nAccess-Control-Allow-Headers: *\r\n"
                                   "Access-Control-Allow-Origin: *\r\n\r\n"),
             file.Header.c_str());

    // A request for "/" must return an HTML listing that names both the file and the subfolder.
    const THttpAnswer listing = Split(HttpGet(port, "/"));
    QCOMPARE(listing.StatusLine, std::string("HTTP/1.0 200 OK"));
    QVERIFY2(Contains(listing.Header, "Content-Type: text/html"), listing.Header.c_str());
    QVERIFY(Contains(listing.Body, "hello.txt"));
    QVERIFY(Contains(listing.Body, "sub"));

    const THttpAnswer missing = Split(HttpGet(port, "/nothing-here.txt"));
    QCOMPARE(missing.StatusLine, std::string("HTTP/1.0 404 Not Found"));
    // The 404 answer also ends with the added lines, so they are not limited to successful
    // answers.
    QVERIFY(Contains(missing.Header, "Access-Control-Allow-Origin: *\r\n\r\n"));
}

void THalverdMainTest::DocDirHasNoTrailingSeparator_data()
{
    QTest::addColumn<bool>("root");
    QTest::newRow("temporary folder") << false;
    // With the root folder "/" the server's DocDir must stay exactly "/", just as the temporary
    // path must come back unchanged.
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
    // Two distinct free ports.
    const std::vector<quint16> ports = FreePorts(2);
    SelectServedFolder(FDocs->path(), ports[0]);
    QTest::mouseClick(FWindow->btnStart, Qt::LeftButton);
    QCOMPARE(Split(HttpGet(ports[0], "/hello.txt")).StatusLine, std::string("HTTP/1.0 200 OK"));

    QTest::mouseClick(FWindow->btnStop, Qt::LeftButton);
    // Stop must release the first port before the restart is tried.
    QVERIFY(RefusesConnections(ports[0]));

    FWindow->edPort->setText(QString::number(ports[1]));
    QTest::mouseClick(FWindow->btnStart, Qt::LeftButton);
    QVERIFY2(FErrors.isEmpty(), qPrintable(FErrors.join('\n')));
    CheckState(kRunning);
    QCOMPARE(Split(HttpGet(ports[1], "/hello.txt")).StatusLine, std::string("HTTP/1.0 200 OK"));
    // The old port is checked again after the restart, so the restart must not have reopened the
    // first listener.
    QVERIFY(RefusesConnections(ports[0]));
}

void THalverdMainTest::StartOnTakenPortShowsErrorAndOffersStartAgain()
{
    // Port 0 lets the system choose a port. The listener stays open for the whole test so that
    // port remains taken.
    TTestFd other = ListenOn(0);
    QVERIFY(other.Get() >= 0);
    SelectServedFolder(FDocs->path(), PortOf(other));
    QTest::mouseClick(FWindow->btnStart, Qt::LeftButton);

    QCOMPARE(FErrors.size(), 1);
    // The message suggests the next port number: a taken 40000 would suggest 40001.
    QCOMPARE(FErrors[0], QString("Port %1 is already used by another program. Choose another "
                                 "port, such as %2.")
                             .arg(PortOf(other))
                             .arg(PortOf(other) + 1));
    // The details must carry the "#10048" marker as shown; the check does not rely on its meaning.
    QVERIFY2(FErrorDetails[0].contains("#10048"), qPrintable(FErrorDetails[0]));
    // Nothing runs: the status keeps its text and the window offers Start
    // again with the inputs open for a different port.
    CheckState(kReadyAtLoad);

    const quint16 port = FreePorts(1)[0];
    FWindow->edPort->setText(QString::number(port));
    QTest::mouseClick(FWindow->btnStart, Qt::LeftButton);
    // The successful second Start adds no message, so the count stays at one.
    QCOMPARE(FErrors.size(), 1);
    CheckState(kRunning);
    QCOMPARE(Split(HttpGet(port, "/hello.txt")).StatusLine, std::string("HTTP/1.0 200 OK"));
}

void THalverdMainTest::OpenHandsServedUrlToDesktop()
{
    // Before Start, Open builds the URL from the current fields, here the defaults, even though
    // nothing is being served.
    FWindow->btnOpenClick();
    QCOMPARE(FOpenedUrls, QStringList{"http://127.0.0.1:16010/"});

    const quint16 port = FreePorts(1)[0];
    SelectServedFolder(FDocs->path(), port);
    QTest::mouseClick(FWindow->btnStart, Qt::LeftButton);
    QTest::mouseClick(FWindow->btnOpen, Qt::LeftButton);
    QCOMPARE(FOpenedUrls.size(), 2);
    // After Start the URL uses the chosen port.
    QCOMPARE(FOpenedUrls[1], QString("http://127.0.0.1:%1/").arg(port));
}

void THalverdMainTest::ClosingWindowClosesListenerAndConnections()
{
    const quint16 port = FreePorts(1)[0];
    SelectServedFolder(FDocs->path(), port);
    QTest::mouseClick(FWindow->btnStart, Qt::LeftButton);

    // A kept-alive connection that has had its answer and stays open.
    TTestFd client =
        WhileQtRuns([port] { return GetAndKeepOpen(port, "/hello.txt", "Hello, Tamberlux\n"); });
    QVERIFY(client.Get() >= 0);
    // One counted client shows the server still holds the kept-alive connection before the window
    // goes.
    QCOMPARE(FWindow->HttpServer1->ClientCount(), 1);

    // Destroying the window must close the connection. recv returns 0 on an orderly close or fails
    // with ECONNRESET on a reset, and both are accepted.
    FWindow.reset();
    char byte;
    const ssize_t n = ::recv(client.Get(), &byte, 1, 0);
    QVERIFY2(n == 0 || (n < 0 && errno == ECONNRESET), "the connection is still open");
    QVERIFY(RefusesConnections(port));
}

void THalverdMainTest::StartRefusesInvalidEntriesWithTheirReason_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("reason");
    // Each row makes exactly one field invalid and gives the fragment its reason must contain.
    QTest::newRow("number above 255") << "999.1.1.1" << "16010" << "0 to 255";
    QTest::newRow("three numbers") << "10.1.1" << "16010" << "four numbers";
    QTest::newRow("leading zero") << "127.0.0.01" << "16010" << "no leading zero";
    QTest::newRow("port above 65535") << "127.0.0.1" << "99999" << "1 to 65535";
    QTest::newRow("port zero") << "127.0.0.1" << "0" << "1 to 65535";
    QTest::newRow("no port") << "127.0.0.1" << "" << "1 to 65535";
}

void THalverdMainTest::StartRefusesInvalidEntriesWithTheirReason()
{
    QFETCH(QString, address);
    QFETCH(QString, port);
    QFETCH(QString, reason);
    Tfhalverd& w = *FWindow;
    w.edIP->SetIPAddress(address);
    w.edPort->setText(port);
    // The fields are marked as soon as the text is there.
    QVERIFY(!w.edIP->Check().Valid || !w.edPort->Check().Valid);
    // The tooltip is read from whichever field is invalid. The cast gives both branches of the
    // conditional the common type QWidget*.
    QVERIFY((w.edIP->Check().Valid ? w.edPort : static_cast<QWidget*>(w.edIP))
                ->toolTip()
                .contains(reason));

    QTest::mouseClick(w.btnStart, Qt::LeftButton);
    // Start must report exactly one error naming the same reason that the field shows.
    QCOMPARE(FErrors.size(), 1);
    QVERIFY2(FErrors[0].contains(reason), qPrintable(FErrors[0]));
    CheckState(kReadyAtLoad);
    // What was typed stays as typed.
    QCOMPARE(w.edIP->IPAddress(), address);
    QCOMPARE(w.edPort->text(), port);
}

void THalverdMainTest::EnterStartsFromFieldsAndFocusedButton()
{
    Tfhalverd& w = *FWindow;
    SelectServedFolder(FDocs->path(), FreePorts(1)[0]);
    // Return is tried from the port field, the address line edit and the focused Start button.
    // Each must start the server, and Stop in between resets for the next source.
    QWidget* const sources[] = {w.edPort, w.edIP->lineEdit(), w.btnStart};
    for (QWidget* source : sources) {
        source->setFocus();
        QTest::keyClick(source, Qt::Key_Return);
        QVERIFY2(FErrors.isEmpty(), qPrintable(FErrors.join('\n')));
        CheckState(kRunning);
        QTest::mouseClick(w.btnStop, Qt::LeftButton);
        CheckState(kReadyAfterStop);
    }
}

void THalverdMainTest::ShortcutsRunTheSequences()
{
    Tfhalverd& w = *FWindow;
    const quint16 port = FreePorts(1)[0];
    SelectServedFolder(FDocs->path(), port);
    // The shortcuts are sent to the window, so it must be active before any key is clicked.
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    // F5 starts, Ctrl+O opens, Shift+F5 stops, and Ctrl+Q closes the window.
    QTest::keyClick(&w, Qt::Key_F5);
    CheckState(kRunning);
    QTest::keyClick(&w, Qt::Key_O, Qt::ControlModifier);
    QCOMPARE(FOpenedUrls, QStringList{QString("http://127.0.0.1:%1/").arg(port)});
    QTest::keyClick(&w, Qt::Key_F5, Qt::ShiftModifier);
    CheckState(kReadyAfterStop);
    QTest::keyClick(&w, Qt::Key_Q, Qt::ControlModifier);
    QVERIFY(!w.isVisible());
}

void THalverdMainTest::CutNamesShowWholeNameAsTooltip()
{
    const QString longName = "a-name-far-too-long-for-one-icon-cell-of-the-folder-list.txt";
    std::ofstream(FDocs->filePath(longName).toStdString()) << "x";
    Tfhalverd& w = *FWindow;
    w.JamShellTree1->SelectFolder(FDocs->path());
    TShellList& list = *w.JamShellList1;
    // Looks for the first exact display-name match under the list's root and returns an invalid
    // index when there is none.
    const auto indexOf = [&](const QString& name) {
        const QModelIndexList found = list.model()->match(
            list.model()->index(0, 0, list.rootIndex()), Qt::DisplayRole, name, 1, Qt::MatchExactly);
        return found.isEmpty() ? QModelIndex() : found.first();
    };
    // The list fills after the folder is selected, so the test waits until both entries can be
    // found.
    QVERIFY(QTest::qWaitFor([&] { return indexOf(longName).isValid() && indexOf("sub").isValid(); },
                            kWaitMs));
    struct TCase
    {
        QString Name;
        QString ToolTip;
    };
    // A name that fits first: a tooltip once shown lingers a moment.
    const TCase cases[] = {{"hello.txt", ""}, {longName, longName}};
    for (const TCase& c : cases) {
        const QRect rect = list.visualRect(indexOf(c.Name));
        // A tooltip event is sent straight to the viewport at the item's centre, and
        // QToolTip::text() is read after it.
        QHelpEvent help(QEvent::ToolTip, rect.center(), list.viewport()->mapToGlobal(rect.center()));
        QCoreApplication::sendEvent(list.viewport(), &help);
        QCOMPARE(QToolTip::text(), c.ToolTip);
    }
}

void THalverdMainTest::ServedUrlsReachTheRunningServer_data()
{
    QTest::addColumn<QString>("address");
    // Rows cover binding to loopback only and to every network.
    QTest::newRow("this computer only") << "127.0.0.1";
    QTest::newRow("every network") << "0.0.0.0";
}

void THalverdMainTest::ServedUrlsReachTheRunningServer()
{
    QFETCH(QString, address);
    Tfhalverd& w = *FWindow;
    const quint16 port = FreePorts(1)[0];
    SelectServedFolder(FDocs->path(), port);
    w.edIP->SetIPAddress(address);
    QTest::mouseClick(w.btnStart, Qt::LeftButton);
    QVERIFY2(FErrors.isEmpty(), qPrintable(FErrors.join('\n')));

    const QStringList urls = w.ServedUrls();
    const QString loopbackUrl = QString("http://127.0.0.1:%1/").arg(port);
    QCOMPARE(urls.last(), loopbackUrl);
    if (address == "127.0.0.1")
        QCOMPARE(urls.size(), 1);
    QCOMPARE(w.ShareArea1->Urls(), urls);
    QVERIFY(w.ShareArea1->isVisible());
    QCOMPARE(w.ShareArea1->Folder(), FDocs->path());
    for (const QString& url : urls) {
        // Panel 2 must name every served URL.
        QVERIFY2(w.StatusPanelText(2).contains(url), qPrintable(w.StatusPanelText(2)));
        const QUrl parsed(url);
        QCOMPARE(parsed.port(), int(port));
        const std::string host = parsed.host().toStdString();
        // Each URL's host is passed to HttpGet, so every URL must actually reach the server on
        // that host.
        QCOMPARE(Split(HttpGet(port, "/hello.txt", host.c_str())).StatusLine,
                 std::string("HTTP/1.0 200 OK"));
    }

    QTest::mouseClick(w.btnOpen, Qt::LeftButton);
    // Open uses the loopback URL even when more URLs are served.
    QCOMPARE(FOpenedUrls, QStringList{loopbackUrl});
    QTest::mouseClick(w.btnStop, Qt::LeftButton);
    // After Stop the URL list is empty, the share area is hidden and panel 2 is cleared.
    QVERIFY(w.ServedUrls().isEmpty());
    QVERIFY(!w.ShareArea1->isVisible());
    QCOMPARE(w.StatusPanelText(2), QString());
}

void THalverdMainTest::StopWithDownloadInFlightAsksFirst()
{
    Tfhalverd& w = *FWindow;
    {
        // Larger than every socket buffer on the way, so the answer waits
        // for a client that reads nothing.
        std::ofstream big(FDocs->filePath("big.bin").toStdString(), std::ios::binary);
        // Seeking to 64 × 1024 × 1024 − 1 and writing one byte gives a file of 67,108,864 bytes
        // without writing every byte.
        big.seekp(64 * 1024 * 1024 - 1);
        big.put('\0');
    }
    const quint16 port = FreePorts(1)[0];
    SelectServedFolder(FDocs->path(), port);
    QTest::mouseClick(w.btnStart, Qt::LeftButton);

    TTestFd client = WhileQtRuns([port] {
        TTestFd fd = Connect(port);
        // A small receive buffer further limits how much the client can take in without reading.
        const int small = 4096;
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // On a failed connect or send an empty TTestFd is returned, which the check after this
        // block catches.
        if (fd.Get() < 0 || !SendAll(fd, "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
            return TTestFd();
        return fd;
    });
    QVERIFY(client.Get() >= 0);
    TActivityModel& model = *w.ActivityModel1;
    // The test waits until the model counts the one download as in flight before Stop is tried.
    QVERIFY(QTest::qWaitFor([&] { return model.AnswersInFlight() == 1; }, kWaitMs));

    // Refused: the server keeps running and the download goes on.
    QTest::mouseClick(w.btnStop, Qt::LeftButton);
    // The question is asked once, with a count of 1.
    QCOMPARE(FStopQuestions, std::vector<int>{1});
    CheckState(kRunning);
    QCOMPARE(model.AnswersInFlight(), 1);
    // Closing the window asks the same and stays open when refused.
    QVERIFY(!w.close());
    QCOMPARE(FStopQuestions, (std::vector<int>{1, 1}));
    QVERIFY(w.isVisible());

    // Agreed: the download is cut off and logged as such.
    FAgreeToStop = true;
    QTest::mouseClick(w.btnStop, Qt::LeftButton);
    QCOMPARE(FStopQuestions, (std::vector<int>{1, 1, 1}));
    CheckState(kReadyAfterStop);
    QVERIFY(QTest::qWaitFor([&] { return model.AnswersInFlight() == 0; }, kWaitMs));
    QVERIFY(!model.Log().empty());
    const TActivityLogLine& last = model.Log().back();
    // The last log line must record the cut: kind Aborted, the path, status 200 from the headers
    // already sent, and fewer bytes than the file holds.
    QCOMPARE(int(last.Kind), int(TActivityLineKind::Aborted));
    QCOMPARE(last.Path, std::string("/big.bin"));
    QCOMPARE(last.Status, 200);
    QVERIFY(last.Bytes < 64 * 1024 * 1024);
    // Reading to the end of the stream confirms that the client received less than the whole file.
    const std::string rest = ReceiveAll(client);
    QVERIFY(rest.size() < 64u * 1024 * 1024);
}

void THalverdMainTest::HiddenFilesFollowTheCheckbox()
{
    Tfhalverd& w = *FWindow;
    // Hidden files are off by default.
    QVERIFY(!w.chkHidden->isChecked());
    for (const bool hidden : {false, true}) {
        SelectServedFolder(FDocs->path(), FreePorts(1)[0]);
        w.chkHidden->setChecked(hidden);
        QTest::mouseClick(w.btnStart, Qt::LeftButton);
        // While the server runs the checkbox is locked, and the server's ServeHidden matches the
        // box's state at Start.
        QVERIFY(!w.chkHidden->isEnabled());
        QCOMPARE(w.HttpServer1->ServeHidden(), hidden);
        QTest::mouseClick(w.btnStop, Qt::LeftButton);
    }
}

void THalverdMainTest::EveryControlFitsAScaledSmallScreen()
{
    // A 1280 x 800 screen at twice the scale leaves 640 x 400 logical
    // pixels, less the window frame.
    const QSize scaledScreen(640, 380);
    Tfhalverd& w = *FWindow;
    SelectServedFolder(FDocs->path(), FreePorts(1)[0]);
    // Start is clicked so the share area and its copy button are part of the measured layout.
    QTest::mouseClick(w.btnStart, Qt::LeftButton);
    QVERIFY(w.ShareArea1->isVisible());
    QVERIFY2(w.minimumSizeHint().width() <= scaledScreen.width() &&
                 w.minimumSizeHint().height() <= scaledScreen.height(),
             qPrintable(QString("minimum %1 x %2")
                            .arg(w.minimumSizeHint().width())
                            .arg(w.minimumSizeHint().height())));
    w.resize(scaledScreen);
    // Events are processed so the resize is laid out before the geometry is read.
    QCoreApplication::processEvents();
    QWidget* const controls[] = {w.btnStart, w.btnStop,  w.btnOpen, w.edIP, w.edPort,
                                 w.chkHidden, w.urllblDev, w.ShareArea1->CopyButton(0)};
    for (QWidget* control : controls) {
        // Each control must lie wholly inside the window and must not be clipped or covered, which
        // means its visible region must span its full rect.
        const QRect inWindow(control->mapTo(&w, QPoint(0, 0)), control->size());
        QVERIFY2(w.rect().contains(inWindow), qPrintable(control->metaObject()->className()));
        QVERIFY2(control->visibleRegion().boundingRect() == control->rect(),
                 qPrintable(control->metaObject()->className()));
    }
}

QTEST_MAIN(THalverdMainTest)
#include "halverdmain_test.moc"
