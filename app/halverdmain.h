#pragma once
// Tfhalverd is the program's one window: a folder tree with the selected
// folder's contents beside it, an IPv4 address, a port, and the Start, Stop
// and Open buttons that drive the HTTP server it owns.
//
// The window owns HttpServer1 and MimeTypesList1, created with the settings
// stored here; nothing listens until Start. Its state (ready or running)
// lives only in which controls are enabled and in the status text. Start
// hands the selected folder, the address, the port and the two cross-origin
// header lines to the server and tells it to listen; Stop closes the
// listener and every connection; Open hands the served URL to the desktop.
// Destroying the window destroys the server, which closes everything it
// holds.
//
// The engine's message loop runs inside Qt's through a TQtLoopBridge the
// window owns, so every server event is handled in the GUI thread between
// Qt's own events.
//
// The desktop call and the error report go through replaceable functions
// (OpenUrl, ShowError) so that a test can watch them instead of launching a
// browser or blocking on a modal box.

#include <QFileIconProvider>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QString>
#include <QTreeView>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QStatusBar;
class QWidget;

class THttpServer;
class TMimeTypesList;
class TQtLoopBridge;

// The folder tree: every folder of the file system below "/", folders only.
class TShellTree : public QTreeView
{
    Q_OBJECT

public:
    explicit TShellTree(QWidget* parent = nullptr);
    ~TShellTree() override;

    // The path of the selected folder; the home folder when nothing is
    // selected, so that a Start never hands an empty root to the server.
    [[nodiscard]] QString SelectedFolder() const;
    // Selects, expands down to and shows a folder.
    void SelectFolder(const QString& path);

signals:
    void SelectedFolderChanged(const QString& path);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The widgets' provider falls back to the style's icons where the desktop
    // has no icon theme; declared first, so the model goes before it.
    QFileIconProvider FIconProvider;
    std::unique_ptr<QFileSystemModel> FModel;
    // A folder selected in code stays in view while the model fills in the
    // rows around it, until the user takes over.
    bool FKeepSelectionInView = false;
};

// The contents of one folder as large icons.
class TShellList : public QListView
{
    Q_OBJECT

public:
    explicit TShellList(QWidget* parent = nullptr);
    ~TShellList() override;

    void SetFolder(const QString& path);
    [[nodiscard]] QString Folder() const;

private:
    QFileIconProvider FIconProvider;
    std::unique_ptr<QFileSystemModel> FModel;
};

// Couples tree and list: the list shows the folder selected in the tree.
class TShellLink : public QObject
{
    Q_OBJECT

public:
    TShellLink(TShellTree& tree, TShellList& list, QObject* parent = nullptr);
};

// The IPv4 address editor: dotted text, centred, four numbers of 0 to 255.
class TIPv4Edit : public QLineEdit
{
    Q_OBJECT

public:
    explicit TIPv4Edit(QWidget* parent = nullptr);

    [[nodiscard]] QString IPAddress() const { return text(); }
    void SetIPAddress(const QString& address) { setText(address); }
};

class Tfhalverd : public QMainWindow
{
    Q_OBJECT

public:
    explicit Tfhalverd(QWidget* parent = nullptr);
    ~Tfhalverd() override;

    // The window's controls and components. The widgets belong to the window
    // through Qt's parent chain; the two engine components are held here.
    QPushButton* btnStart = nullptr;
    QPushButton* btnStop = nullptr;
    TShellTree* JamShellTree1 = nullptr;
    TShellList* JamShellList1 = nullptr;
    TShellLink* JamShellLink1 = nullptr;
    QWidget* Panel1 = nullptr;
    QStatusBar* StatusBar1 = nullptr;
    QLineEdit* edPort = nullptr;
    QLabel* lblIP = nullptr;
    QLabel* lblPort = nullptr;
    TIPv4Edit* edIP = nullptr;
    std::unique_ptr<THttpServer> HttpServer1;
    std::unique_ptr<TMimeTypesList> MimeTypesList1;
    QPushButton* btnOpen = nullptr;
    QWidget* Panel2 = nullptr;
    QLabel* lblProgNameVersion = nullptr;
    QLabel* urllblDev = nullptr;

    // The three command sequences. Each runs when its button is clicked; a
    // failure escapes and the click shows it through ShowError. A Start that
    // cannot listen first returns the controls to the ready state (status
    // text unchanged), so the user can correct the address or port.
    void btnOpenClick();
    void btnStartClick();
    void btnStopClick();

    // Hands a URL to the desktop; QDesktopServices unless replaced.
    std::function<void(const QString& url)> OpenUrl;
    // Reports what escaped a button handler; a modal critical box unless
    // replaced.
    std::function<void(const QString& message)> ShowError;

    // The text of a status bar panel (0 "Status:", 1 the state).
    [[nodiscard]] QString StatusPanelText(int index) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreateControls();
    void CreateComponents();
    void SetStatusPanelText(int index, const QString& text);
    // Runs a button handler the way the toolkit's default error report
    // would: what escapes is shown, never propagated into Qt.
    void RunHandler(void (Tfhalverd::*handler)());

    std::unique_ptr<TQtLoopBridge> FLoopBridge;
    QLabel* FStatusPanels[2] = {nullptr, nullptr};
};
