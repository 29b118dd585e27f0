#pragma once
// Tfhalverd is the program's one window: a folder tree with the selected
// folder's contents beside it, an IPv4 address, a port, and the Start, Stop
// and Open buttons that drive the HTTP server it owns. Below them sit the
// share area (the URLs that reach the running server, with a QR code) and
// the activity panel (live connections and a request log).
//
// The window owns HttpServer1 and MimeTypesList1, created with the settings
// stored here; nothing listens until Start. Its state (ready or running)
// shows in which controls are enabled and in the status text. Start checks
// what was typed, hands the selected folder, the address, the port, the
// hidden-files choice and the two cross-origin header lines to the server
// and tells it to listen; Stop closes the listener and every connection;
// Open hands a URL that reaches the server to the desktop. Destroying the
// window destroys the server, which closes everything it holds.
//
// The folder, address, port, hidden-files choice, geometry and splitters
// are remembered between runs in the QSettings store of organisation and
// application "Tamberlux".
//
// The engine's message loop runs inside Qt's through a TQtLoopBridge the
// window owns, so every server event is handled in the GUI thread between
// Qt's own events.
//
// The desktop call, the error report and the two questions go through
// replaceable functions (OpenUrl, ShowError, ConfirmStopWithDownloads,
// ConfirmUnreadableFolder) so that a test can watch them instead of
// launching a browser or blocking on a modal box.

#include "app/address_field.h"

#include <QFileIconProvider>
#include <QFileSystemModel>
#include <QListView>
#include <QMainWindow>
#include <QString>
#include <QTreeView>

#include <functional>
#include <memory>

class QCheckBox;
class QLabel;
class QPushButton;
class QSettings;
class QSplitter;
class QStatusBar;
class QWidget;

class TActivityFeed;
class TActivityModel;
class TActivityPanel;
class THttpServer;
class TMimeTypesList;
class TQtLoopBridge;
class TShareArea;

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
    bool viewportEvent(QEvent* event) override;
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

protected:
    bool viewportEvent(QEvent* event) override;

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
    TPortEdit* edPort = nullptr;
    QLabel* lblIP = nullptr;
    QLabel* lblPort = nullptr;
    TIPv4Edit* edIP = nullptr;
    std::unique_ptr<THttpServer> HttpServer1;
    std::unique_ptr<TMimeTypesList> MimeTypesList1;
    QPushButton* btnOpen = nullptr;
    QWidget* Panel2 = nullptr;
    QLabel* lblProgNameVersion = nullptr;
    QLabel* urllblDev = nullptr;
    // The parts that make the window fit for sharing.
    QCheckBox* chkHidden = nullptr;
    TShareArea* ShareArea1 = nullptr;
    TActivityPanel* ActivityPanel1 = nullptr;
    std::unique_ptr<TActivityModel> ActivityModel1;
    QSplitter* BrowserSplitter = nullptr;
    QSplitter* MainSplitter = nullptr;

    // The three command sequences. Each runs when its button is clicked; a
    // failure escapes and the click shows it through ShowError. Start first
    // checks the address and port and refuses with the reason; a Start that
    // cannot listen returns the controls to the ready state (status text
    // unchanged), so the user can correct the address or port. Stop asks
    // first while answers are under way.
    void btnOpenClick();
    void btnStartClick();
    void btnStopClick();

    // Hands a URL to the desktop; QDesktopServices unless replaced.
    std::function<void(const QString& url)> OpenUrl;
    // Reports what escaped a button handler: a plain message, and the
    // technical text (possibly empty) under "Details". A modal critical box
    // unless replaced.
    std::function<void(const QString& message, const QString& details)> ShowError;
    // Asked before stopping or closing while count answers are under way;
    // true goes on. Setting dontAskAgain stops the question for good.
    std::function<bool(int count, bool& dontAskAgain)> ConfirmStopWithDownloads;
    // Asked before serving a folder this user cannot read; true serves it.
    std::function<bool(const QString& folder)> ConfirmUnreadableFolder;

    // The text of a status bar panel (0 "Status:", 1 the state, 2 the URLs
    // while running).
    [[nodiscard]] QString StatusPanelText(int index) const;
    // The URLs that reach the running server (empty when ready).
    [[nodiscard]] QStringList ServedUrls() const;
    // Writes what is remembered between runs now (closing does it too).
    void SaveSettings();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateControls();
    void CreateComponents();
    void CreateShortcuts();
    void LoadSettings();
    void SetStatusPanelText(int index, const QString& text);
    void SetInputsEnabled(bool enabled);
    // Whether the user agrees to end count answers under way.
    bool MayEndDownloads();
    // Clicks Start when it is enabled: what Enter in a field does.
    void StartFromKeyboard();
    // Runs a button handler the way the toolkit's default error report
    // would: what escapes is shown, never propagated into Qt.
    void RunHandler(void (Tfhalverd::*handler)());

    std::unique_ptr<TQtLoopBridge> FLoopBridge;
    std::unique_ptr<QSettings> FSettingsStore;
    std::unique_ptr<TActivityFeed> FActivityFeed;
    QLabel* FStatusPanels[3] = {nullptr, nullptr, nullptr};
    // What the running server listens on, for Open and the share area.
    QString FServedAddress;
    QString FBoundPort;
    bool FAskBeforeStopping = true;
};
