/*
 * Builds the main window of a folder-serving HTTP program. It has a folder tree and an icon list
 * for choosing what to serve, address and port fields, Start/Stop/Open buttons, a share area and
 * the activity panel. Construction runs in a fixed order: the activity model, replaceable dialog
 * callbacks, controls, the server with its MIME table and activity feed, shortcuts, then saved
 * settings. Button clicks run through RunHandler, which turns exceptions into an error box. Start
 * checks the fields and the folder before touching the server, and restores the inputs if
 * listening fails. Stop and closing ask first while answers are in flight.
 */
#include "app/halverdmain.h"

#include "app/activity_feed.h"
#include "app/activity_model.h"
#include "app/activity_panel.h"
#include "app/qt_loop_bridge.h"
#include "app/share_area.h"
#include "app/share_urls.h"
#include "app/start_errors.h"
#include "app/window_settings.h"
#include "http/http_program_settings.h"
#include "http/http_server.h"
#include "mime/mime_types.h"
#include "net/socket_platform.h"
#include "util/version.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QSplitter>
#include <QStatusBar>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>

#include <unistd.h>

#include <stdexcept>

namespace {

constexpr auto kCaption = "Tamberlux";
constexpr auto kMakerCaption = "wendrick.example";
constexpr auto kMakerUrl = "https://wendrick.example/";

constexpr auto kStatusCaption = "Status:";
constexpr auto kStatusAtLoad = "bereit";
constexpr auto kStatusRunning = "Server running";
constexpr auto kStatusAfterStop = "ready";

// Design size of the client area; a first run shrinks it to fit the screen.
constexpr int kClientWidth = 794;
constexpr int kClientHeight = 591;
// Initial width of the folder tree in the browser splitter.
constexpr int kTreeWidth = 200;
constexpr int kLargeIconSize = 64;
constexpr int kButtonWidth = 75;
// What a first run may take of the screen, leaving room for the frame.
constexpr double kMostOfTheScreen = 0.95;

// File names are bytes on Linux; QFile's encoding is the inverse of the one
// the file-system model used to turn them into text.
std::string LocalPath(const QString& path)
{
    // access() and the server both get this byte form, so they name the same file.
    return QFile::encodeName(path).toStdString();
}

QPushButton* MakeButton(QWidget* parent, const char* caption, const QString& toolTip)
{
    auto* button = new QPushButton(QString::fromUtf8(caption), parent);
    button->setMinimumWidth(kButtonWidth);
    button->setToolTip(toolTip);
    // Enter on a focused button clicks it, as in a dialog.
    button->setAutoDefault(true);
    return button;
}

// A failure with words for the user and the technical text under Details.
class EPlainError : public std::runtime_error
{
public:
    // what() carries the user message, while the details are kept apart for the dialog's Details
    // section, which RunHandler fills.
    explicit EPlainError(const TPlainError& error)
        : std::runtime_error(error.Message.toStdString()), FDetails(error.Details)
    {
    }
    const QString& Details() const { return FDetails; }

private:
    QString FDetails;
};

// Shows the whole name of the item under the mouse when the view draws it
// cut short: when the item would need more room than its cell has (icon
// cells are all as large as the first one) or than the view shows. Other
// tooltip requests keep their default handling.
bool ShowFullNameIfCut(QAbstractItemView& view, QEvent* event, const QStyleOptionViewItem& option)
{
    // Returning false lets the caller pass the event on to the view's default handling.
    if (event->type() != QEvent::ToolTip)
        return false;
    auto* help = static_cast<QHelpEvent*>(event);
    const QModelIndex index = view.indexAt(help->pos());
    if (!index.isValid())
        return false;
    const QRect rect = view.visualRect(index);
    // The delegate's size hint, under the options the view draws with, is the room the full name
    // needs.
    const QSize needed = view.itemDelegateForIndex(index)->sizeHint(option, index);
    // A name counts as cut in three cases: it is wider or taller than its cell, or it runs past
    // the right edge of the viewport. Example: a 130-pixel name in a 112-pixel grid cell is cut.
    const bool cut = needed.width() > rect.width() || needed.height() > rect.height() ||
                     rect.left() + needed.width() > view.viewport()->width();
    // Hiding the tooltip on an uncut item clears one left by a neighbour, and the event counts as
    // handled either way.
    if (cut)
        QToolTip::showText(help->globalPos(), index.data(Qt::DisplayRole).toString(), &view, rect);
    else
        QToolTip::hideText();
    return true;
}

} // namespace

TShellTree::TShellTree(QWidget* parent)
    : QTreeView(parent), FModel(std::make_unique<QFileSystemModel>())
{
    FModel->setIconProvider(&FIconProvider);
    // Folders only, without "." and "..". QDir::Hidden is not in the filter, so hidden folders are
    // not listed.
    FModel->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
    FModel->setNameFilters({QStringLiteral("*")});
    FModel->setReadOnly(true);
    // Rooting at "/" lets any folder on the system be reached.
    FModel->setRootPath(QStringLiteral("/"));
    setModel(FModel.get());
    // Name only: size, kind and date say nothing about a folder to serve.
    for (int column = 1; column < FModel->columnCount(); ++column)
        hideColumn(column);
    setHeaderHidden(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setAllColumnsShowFocus(true);

    // The model reads folders in the background and sorts them later, so
    // the rows above a folder selected in code keep arriving and moving
    // after it was scrolled to.
    const auto keepInView = [this] {
        // Applies only while the flag is set: after SelectFolder, until the user scrolls, clicks
        // or types.
        if (FKeepSelectionInView)
            scrollTo(currentIndex());
    };
    // New rows and re-sorting both move the rows above the selection, so both scroll it back into
    // view.
    connect(FModel.get(), &QAbstractItemModel::rowsInserted, this, keepInView);
    connect(FModel.get(), &QAbstractItemModel::layoutChanged, this, keepInView);
    // Dragging or stepping either scroll bar hands scrolling back to the user.
    for (QScrollBar* bar : {verticalScrollBar(), horizontalScrollBar()})
        connect(bar, &QScrollBar::actionTriggered, this, [this] { FKeepSelectionInView = false; });
    connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                // When the current item goes away, currentChanged can bring an invalid index, and
                // that is not reported.
                if (current.isValid())
                    emit SelectedFolderChanged(FModel->filePath(current));
            });
}

// The view lets go of the model before the model goes away.
TShellTree::~TShellTree()
{
    setModel(nullptr);
}

QString TShellTree::SelectedFolder() const
{
    const QModelIndex current = currentIndex();
    // With no current item, for example before the model has loaded, the home folder is returned.
    if (!current.isValid())
        return QDir::homePath();
    return FModel->filePath(current);
}

void TShellTree::SelectFolder(const QString& path)
{
    // For a path the model cannot map, the index is invalid and the selection stays as it was.
    const QModelIndex index = FModel->index(path);
    if (!index.isValid())
        return;
    // Every ancestor is expanded so the item can be seen, and the folder itself so that its
    // subfolders load.
    for (QModelIndex parent = index.parent(); parent.isValid(); parent = parent.parent())
        expand(parent);
    expand(index);
    setCurrentIndex(index);
    scrollTo(index);
    // Set last, so rows that arrive later bring the selection back into view.
    FKeepSelectionInView = true;
}

bool TShellTree::viewportEvent(QEvent* event)
{
    QStyleOptionViewItem option;
    // This is the same option the view draws with, so the size test matches what is on screen.
    initViewItemOption(&option);
    if (ShowFullNameIfCut(*this, event, option))
        return true;
    return QTreeView::viewportEvent(event);
}

void TShellTree::mousePressEvent(QMouseEvent* event)
{
    // A press, a wheel turn or a key each hand the view back to the user and end the keep-in-view
    // following.
    FKeepSelectionInView = false;
    QTreeView::mousePressEvent(event);
}

void TShellTree::wheelEvent(QWheelEvent* event)
{
    FKeepSelectionInView = false;
    QTreeView::wheelEvent(event);
}

void TShellTree::keyPressEvent(QKeyEvent* event)
{
    FKeepSelectionInView = false;
    QTreeView::keyPressEvent(event);
}

TShellList::TShellList(QWidget* parent)
    : QListView(parent), FModel(std::make_unique<QFileSystemModel>())
{
    FModel->setIconProvider(&FIconProvider);
    // Files and folders alike, still without hidden entries.
    FModel->setFilter(QDir::AllEntries | QDir::NoDotAndDotDot);
    FModel->setNameFilters({QStringLiteral("*")});
    FModel->setReadOnly(true);
    setModel(FModel.get());
    setViewMode(QListView::IconMode);
    setIconSize(QSize(kLargeIconSize, kLargeIconSize));
    // Each grid cell is 48 pixels wider and 40 taller than the icon, which leaves room for a
    // wrapped name under it.
    setGridSize(QSize(kLargeIconSize + 48, kLargeIconSize + 40));
    setResizeMode(QListView::Adjust); // arranges the icons again when the view resizes
    // Static movement keeps icons from being dragged out of the grid.
    setMovement(QListView::Static);
    setWordWrap(true);
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
}

TShellList::~TShellList()
{
    setModel(nullptr);
}

void TShellList::SetFolder(const QString& path)
{
    // setRootPath starts loading the folder and returns its index, which becomes the shown root.
    setRootIndex(FModel->setRootPath(path));
}

bool TShellList::viewportEvent(QEvent* event)
{
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    if (ShowFullNameIfCut(*this, event, option))
        return true;
    return QListView::viewportEvent(event);
}

QString TShellList::Folder() const
{
    return FModel->rootPath();
}

TShellLink::TShellLink(TShellTree& tree, TShellList& list, QObject* parent) : QObject(parent)
{
    // Every later selection in the tree refills the list, and the next line syncs the list with
    // the current selection now.
    connect(&tree, &TShellTree::SelectedFolderChanged, &list, &TShellList::SetFolder);
    list.SetFolder(tree.SelectedFolder());
}

Tfhalverd::Tfhalverd(QWidget* parent)
    : QMainWindow(parent), FLoopBridge(std::make_unique<TQtLoopBridge>()),
      FSettingsStore(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                                 QString::fromUtf8(kCaption),
                                                 QString::fromUtf8(kCaption)))
{
    // Made before CreateControls, because the activity panel keeps a reference to it.
    ActivityModel1 = std::make_unique<TActivityModel>();
    // The URL opener and the dialogs are held in replaceable members; as set here, they show real
    // windows.
    OpenUrl = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
    // Modal until dismissed. The details go under the box's Details button.
    ShowError = [this](const QString& message, const QString& details) {
        QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kCaption), message,
                        QMessageBox::Ok, this);
        box.setDetailedText(details);
        box.exec();
    };
    // Returns true only for Stop Serving. dontAskAgain is set only when the user agreed and ticked
    // the box, so cancelling never turns the question off.
    ConfirmStopWithDownloads = [this](int count, bool& dontAskAgain) {
        QMessageBox box(QMessageBox::Question, QString::fromUtf8(kCaption),
                        count == 1 ? tr("1 download is still in progress and will be cut off.")
                                   : tr("%1 downloads are still in progress and will be cut off.")
                                         .arg(count),
                        QMessageBox::NoButton, this);
        box.setInformativeText(tr("Stop the server anyway?"));
        QPushButton* stop = box.addButton(tr("Stop Serving"), QMessageBox::DestructiveRole);
        box.addButton(QMessageBox::Cancel);
        box.setDefaultButton(QMessageBox::Cancel);
        // The box takes ownership of the checkbox, which is read before the box leaves scope.
        auto* dontAsk = new QCheckBox(tr("Don't ask again"), &box);
        box.setCheckBox(dontAsk);
        box.exec();
        const bool agreed = box.clickedButton() == stop;
        dontAskAgain = agreed && dontAsk->isChecked();
        return agreed;
    };
    ConfirmUnreadableFolder = [this](const QString& folder) {
        // No is the default, so Enter alone does not serve an unreadable folder.
        return QMessageBox::warning(
                   this, QString::fromUtf8(kCaption),
                   tr("You cannot read the folder %1, so visitors would get errors instead of "
                      "its files.\n\nServe it anyway?")
                       .arg(folder),
                   QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
    };
    // The order matters. CreateComponents sets BeforeRefresh on the panel made by CreateControls,
    // and LoadSettings fills fields that CreateControls made.
    CreateControls();
    CreateComponents();
    CreateShortcuts();
    LoadSettings();
}

Tfhalverd::~Tfhalverd()
{
    // The feed gives the server's events back before the server goes; the
    // server goes before the content-type table it refers to.
    ReportBackgroundExceptions(nullptr);
    FActivityFeed.reset();
    HttpServer1.reset();
    MimeTypesList1.reset();
}

void Tfhalverd::CreateControls()
{
    setWindowTitle(QString::fromUtf8(kCaption));
    setWindowIcon(QIcon(QStringLiteral(":/tamberlux.png")));
    QFont windowFont = font();
    windowFont.setPointSize(9);
    setFont(windowFont);

    auto* client = new QWidget(this);
    auto* clientLayout = new QVBoxLayout(client);
    clientLayout->setContentsMargins(0, 0, 0, 0);
    clientLayout->setSpacing(0);
    setCentralWidget(client);

    // The tool panel: the commands on the first row, what Start uses on the
    // second, the program's name and link on the right. Two rows keep every
    // control in reach when the window is narrow or the screen is scaled.
    Panel1 = new QWidget(client);
    auto* toolLayout = new QHBoxLayout(Panel1);
    toolLayout->setContentsMargins(8, 4, 4, 4);
    auto* rows = new QVBoxLayout;
    auto* commandRow = new QHBoxLayout;
    auto* inputRow = new QHBoxLayout;
    rows->addLayout(commandRow);
    rows->addLayout(inputRow);
    toolLayout->addLayout(rows, 1);
    clientLayout->addWidget(Panel1);

    btnStart = MakeButton(Panel1, "Start", tr("Serve the selected folder (F5 or Enter)"));
    btnStop = MakeButton(Panel1, "Stop", tr("Stop serving and close every connection (Shift+F5)"));
    // Stop and Open stay disabled until a start succeeds.
    btnStop->setEnabled(false);
    btnOpen = MakeButton(Panel1, "Open", tr("Open the served folder in the browser (Ctrl+O)"));
    btnOpen->setEnabled(false);
    commandRow->addWidget(btnStart);
    commandRow->addWidget(btnStop);
    commandRow->addWidget(btnOpen);
    commandRow->addStretch(1);

    lblIP = new QLabel(QStringLiteral("IP"), Panel1);
    edIP = new TIPv4Edit(Panel1);
    lblIP->setBuddy(edIP);
    lblPort = new QLabel(QStringLiteral("Port"), Panel1);
    edPort = new TPortEdit(Panel1);
    edPort->setAlignment(Qt::AlignCenter);
    // Room for seven zeros plus padding, more than a five-digit port needs.
    edPort->setMaximumWidth(edPort->fontMetrics().horizontalAdvance(QStringLiteral("0000000")) + 16);
    lblPort->setBuddy(edPort);
    chkHidden = new QCheckBox(tr("Include hidden files"), Panel1);
    chkHidden->setToolTip(tr("Also serve and list files and folders whose names start with a dot"));
    inputRow->addWidget(lblIP);
    inputRow->addWidget(edIP, 1);
    inputRow->addSpacing(8);
    inputRow->addWidget(lblPort);
    inputRow->addWidget(edPort);
    inputRow->addSpacing(8);
    inputRow->addWidget(chkHidden);
    inputRow->addStretch(0);

    Panel2 = new QWidget(Panel1);
    auto* infoLayout = new QVBoxLayout(Panel2);
    infoLayout->setContentsMargins(4, 2, 4, 2);
    infoLayout->setSpacing(0);
    lblProgNameVersion = new QLabel(
        QString::fromUtf8(kTamberluxNameVersion.data(), kTamberluxNameVersion.size()), Panel2);
    infoLayout->addWidget(lblProgNameVersion);
    urllblDev = new QLabel(Panel2);
    // The link's colour follows the palette's highlight colour.
    urllblDev->setText(
        QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration:underline\">%3</a>")
            .arg(QString::fromUtf8(kMakerUrl), palette().color(QPalette::Highlight).name(),
                 QString::fromUtf8(kMakerCaption)));
    urllblDev->setTextFormat(Qt::RichText);
    urllblDev->setTextInteractionFlags(Qt::TextBrowserInteraction);
    urllblDev->setOpenExternalLinks(true);
    urllblDev->setToolTip(QString::fromUtf8(kMakerUrl));
    infoLayout->addWidget(urllblDev);
    infoLayout->addStretch(1);
    toolLayout->addWidget(Panel2, 0, Qt::AlignTop);

    // Tree and list share the width through a splitter; below them, the
    // share area and the activity panel.
    MainSplitter = new QSplitter(Qt::Vertical, client);
    MainSplitter->setChildrenCollapsible(false);
    BrowserSplitter = new QSplitter(Qt::Horizontal, MainSplitter);
    BrowserSplitter->setChildrenCollapsible(false);
    JamShellTree1 = new TShellTree(BrowserSplitter);
    JamShellTree1->setToolTip(tr("The folder to serve"));
    JamShellList1 = new TShellList(BrowserSplitter);
    BrowserSplitter->addWidget(JamShellTree1);
    BrowserSplitter->addWidget(JamShellList1);
    BrowserSplitter->setStretchFactor(1, 1);
    // The tree starts 200 pixels wide and the list 594, out of 794.
    BrowserSplitter->setSizes({kTreeWidth, kClientWidth - kTreeWidth});

    auto* bottom = new QWidget(MainSplitter);
    auto* bottomLayout = new QHBoxLayout(bottom);
    bottomLayout->setContentsMargins(0, 0, 0, 0);
    ShareArea1 = new TShareArea(bottom);
    // Shown only after a successful start.
    ShareArea1->hide();
    bottomLayout->addWidget(ShareArea1);
    ActivityPanel1 = new TActivityPanel(*ActivityModel1, bottom);
    bottomLayout->addWidget(ActivityPanel1, 1);
    MainSplitter->addWidget(BrowserSplitter);
    MainSplitter->addWidget(bottom);
    // Extra height goes three parts to the browsing area and two to the bottom.
    MainSplitter->setStretchFactor(0, 3);
    MainSplitter->setStretchFactor(1, 2);
    clientLayout->addWidget(MainSplitter, 1);

    // The home folder is selected before the link exists; TShellLink's constructor then shows it
    // in the list, and LoadSettings may replace it.
    JamShellTree1->SelectFolder(QDir::homePath());
    JamShellLink1 = new TShellLink(*JamShellTree1, *JamShellList1, this);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setSizeGripEnabled(true);
    // Panels 0 and 1 hold the caption and the state; panel 2 holds the served URLs, can be
    // selected, and stretches.
    const char* panelTexts[2] = {kStatusCaption, kStatusAtLoad};
    for (int index = 0; index < 2; ++index) {
        FStatusPanels[index] = new QLabel(QString::fromUtf8(panelTexts[index]), StatusBar1);
        StatusBar1->addWidget(FStatusPanels[index]);
    }
    FStatusPanels[2] = new QLabel(StatusBar1);
    FStatusPanels[2]->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A width of 1 lets a long URL list be cut instead of widening the window.
    FStatusPanels[2]->setMinimumWidth(1);
    StatusBar1->addWidget(FStatusPanels[2], 1);
    setStatusBar(StatusBar1);

    // Clicks run through RunHandler, so an exception ends in an error box instead of leaving the
    // slot.
    connect(btnStart, &QPushButton::clicked, this,
            [this] { RunHandler(&Tfhalverd::btnStartClick); });
    connect(btnStop, &QPushButton::clicked, this, [this] { RunHandler(&Tfhalverd::btnStopClick); });
    connect(btnOpen, &QPushButton::clicked, this, [this] { RunHandler(&Tfhalverd::btnOpenClick); });
    // Enter in either field starts only when Start is enabled.
    connect(edIP, &TIPv4Edit::Submitted, this, &Tfhalverd::StartFromKeyboard);
    connect(edPort, &QLineEdit::returnPressed, this, &Tfhalverd::StartFromKeyboard);

    // Tab order runs across the panel from left to right, then to the tree and the list.
    setTabOrder(btnStart, btnStop);
    setTabOrder(btnStop, btnOpen);
    setTabOrder(btnOpen, edIP);
    setTabOrder(edIP, edPort);
    setTabOrder(edPort, chkHidden);
    setTabOrder(chkHidden, JamShellTree1);
    setTabOrder(JamShellTree1, JamShellList1);

    // The design size; LoadSettings may replace it with saved geometry or a screen-bounded size.
    resize(kClientWidth, kClientHeight);
}

void Tfhalverd::CreateComponents()
{
    MimeTypesList1 = std::make_unique<TMimeTypesList>();
    ConfigureMimeTypes(*MimeTypesList1);
    // Built after the MIME table it is configured with, and destroyed before it.
    HttpServer1 = std::make_unique<THttpServer>();
    ConfigureHttpServer(*HttpServer1, *MimeTypesList1);
    FActivityFeed = std::make_unique<TActivityFeed>(*HttpServer1, *ActivityModel1);
    // Each refresh first pulls the bytes sent of answers under way into the model.
    ActivityPanel1->BeforeRefresh = [this] { FActivityFeed->Poll(); };
    // What no component's OnBgException takes (a failure inside the message
    // routing itself, say) still reaches the log.
    ReportBackgroundExceptions(
        [this](const std::exception& e) { ActivityModel1->ErrorReported(e.what()); });
}

void Tfhalverd::CreateShortcuts()
{
    const auto add = [this](const QKeySequence& keys, auto slot) {
        auto* action = new QAction(this);
        action->setShortcut(keys);
        // The keys work anywhere in this window.
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, slot);
        addAction(action);
    };
    // Ctrl+Q goes through close(), so closeEvent's download question applies.
    add(QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { close(); });
    add(QKeySequence(Qt::Key_F5), [this] { StartFromKeyboard(); });
    // Shift+F5 and Ctrl+O act through the buttons, so the buttons' enabled state and RunHandler
    // both apply.
    add(QKeySequence(Qt::SHIFT | Qt::Key_F5), [this] {
        if (btnStop->isEnabled())
            btnStop->click();
    });
    add(QKeySequence(Qt::CTRL | Qt::Key_O), [this] {
        if (btnOpen->isEnabled())
            btnOpen->click();
    });
}

void Tfhalverd::LoadSettings()
{
    const TWindowSettings settings = LoadWindowSettings(*FSettingsStore);
    // A saved folder the model cannot find leaves the home folder selected.
    JamShellTree1->SelectFolder(settings.Folder);
    edIP->SetIPAddress(settings.Address);
    edPort->setText(settings.Port);
    chkHidden->setChecked(settings.ServeHidden);
    FAskBeforeStopping = settings.AskBeforeStopping;
    // Empty or unrestorable geometry counts as a first run.
    if (settings.Geometry.isEmpty() || !restoreGeometry(settings.Geometry)) {
        // A first run: the usual size, but never larger than the screen, so
        // that on a small or scaled screen nothing starts out of reach.
        const QSize available = screen()->availableGeometry().size() * kMostOfTheScreen;
        // Example: on a 1280×600 available area the bound is 1216×570, so 794×591 becomes 794×570.
        resize(QSize(kClientWidth, kClientHeight).boundedTo(available));
    }
    // Splitter states are restored only when saved; otherwise the initial sizes stay.
    if (!settings.BrowserSplitter.isEmpty())
        BrowserSplitter->restoreState(settings.BrowserSplitter);
    if (!settings.MainSplitter.isEmpty())
        MainSplitter->restoreState(settings.MainSplitter);
}

void Tfhalverd::SaveSettings()
{
    TWindowSettings settings;
    settings.Folder = JamShellTree1->SelectedFolder();
    // The bare address is saved, not the list label, so SetIPAddress can find the item again.
    settings.Address = edIP->IPAddress();
    settings.Port = edPort->text();
    settings.ServeHidden = chkHidden->isChecked();
    settings.AskBeforeStopping = FAskBeforeStopping;
    settings.Geometry = saveGeometry();
    settings.BrowserSplitter = BrowserSplitter->saveState();
    settings.MainSplitter = MainSplitter->saveState();
    SaveWindowSettings(*FSettingsStore, settings);
}

void Tfhalverd::closeEvent(QCloseEvent* event)
{
    // Only a running server, one with Stop enabled, can cut downloads. If the user declines, the
    // close is ignored and nothing is saved.
    if (btnStop->isEnabled() && !MayEndDownloads()) {
        event->ignore();
        return;
    }
    // Settings are saved on every close that goes ahead.
    SaveSettings();
    QMainWindow::closeEvent(event);
}

bool Tfhalverd::MayEndDownloads()
{
    const int inFlight = ActivityModel1->AnswersInFlight();
    // With no answers in flight, or with asking turned off, no question is asked.
    if (inFlight == 0 || !FAskBeforeStopping)
        return true;
    bool dontAskAgain = false;
    const bool agreed = ConfirmStopWithDownloads(inFlight, dontAskAgain);
    if (agreed && dontAskAgain) {
        FAskBeforeStopping = false;
        // The choice is written right away, together with the other settings.
        SaveSettings();
    }
    return agreed;
}

void Tfhalverd::StartFromKeyboard()
{
    if (btnStart->isEnabled())
        btnStart->click();
}

void Tfhalverd::SetInputsEnabled(bool enabled)
{
    // Tree, list, address, port and the hidden-files box are locked together while serving; the
    // callers handle the buttons.
    JamShellTree1->setEnabled(enabled);
    JamShellList1->setEnabled(enabled);
    edIP->setEnabled(enabled);
    edPort->setEnabled(enabled);
    chkHidden->setEnabled(enabled);
}

void Tfhalverd::btnStartClick()
{
    // What was typed is checked before anything changes, and refused with
    // the reason rather than corrected.
    const QString address = edIP->IPAddress();
    const QString port = edPort->text();
    // The first invalid field gives the reason, the address before the port.
    for (const TFieldCheck& check : {edIP->Check(), edPort->Check()}) {
        if (!check.Valid)
            throw EPlainError({tr("The server was not started. %1").arg(check.Reason), {}});
    }
    const QString folder = JamShellTree1->SelectedFolder();
    // R_OK|X_OK asks whether the folder can be listed and entered. If it cannot, the user may
    // still choose to serve it.
    if (::access(LocalPath(folder).c_str(), R_OK | X_OK) != 0 && !ConfirmUnreadableFolder(folder))
        return;

    // The inputs are locked before the start, so nothing can change what is being served.
    btnStart->setEnabled(false);
    SetInputsEnabled(false);
    try {
        // Folder (with the separator the server removes again, so "/" itself
        // stays a valid choice), port and address as typed, the cross-origin
        // lines, then listen.
        HttpServer1->SetServeHidden(chkHidden->isChecked());
        // The hidden-files choice is set on the server before it starts listening.
        StartHttpServer(*HttpServer1, LocalPath(folder), port.toStdString(), address.toStdString());
    } catch (const std::exception& e) {
        // Nothing listens, so the window goes back to what it offered before
        // the click: the user can correct the address or port and try again.
        // Stop closes whatever part of the listening set did open.
        HttpServer1->Stop();
        // The inputs are unlocked before Start is enabled again, which mirrors the locking order
        // above.
        SetInputsEnabled(true);
        btnStart->setEnabled(true);
        // A socket failure passes its error code to DescribeStartError; any other exception passes
        // 0 along with its text.
        const auto* socketError = dynamic_cast<const ESocketException*>(&e);
        throw EPlainError(DescribeStartError(socketError ? socketError->ErrorCode() : 0, address,
                                             port, QString::fromUtf8(e.what())));
    }
    FServedAddress = address;
    // The port is read from the server, not from the field, so Open and the URLs use the port
    // actually bound.
    FBoundPort = QString::fromStdString(HttpServer1->BindPort());
    // ServedUrls needs FBoundPort, so it is called after the port is stored.
    const QStringList urls = ServedUrls();
    SetStatusPanelText(1, QString::fromUtf8(kStatusRunning));
    // Two spaces between URLs in the status bar; the share area gets the list itself.
    SetStatusPanelText(2, urls.join(QStringLiteral("  ")));
    FStatusPanels[2]->setToolTip(tr("Serving %1").arg(folder));
    ShareArea1->SetServing(folder, urls);
    ShareArea1->show();
    btnStop->setEnabled(true);
    btnOpen->setEnabled(true);
    // Settings are saved only after a successful start.
    SaveSettings();
}

void Tfhalverd::btnStopClick()
{
    // If the user declines, the server keeps running and the window is unchanged.
    if (!MayEndDownloads())
        return;
    HttpServer1->Stop();
    btnStop->setEnabled(false);
    btnOpen->setEnabled(false);
    SetInputsEnabled(true);
    SetStatusPanelText(1, QString::fromUtf8(kStatusAfterStop));
    SetStatusPanelText(2, QString());
    FStatusPanels[2]->setToolTip(QString());
    ShareArea1->hide();
    FServedAddress.clear();
    FBoundPort.clear();
    // Start is enabled last, once every other control is back in its stopped state.
    btnStart->setEnabled(true);
}

void Tfhalverd::btnOpenClick()
{
    // While running, the address and port the server really listens on;
    // before, what the fields say.
    if (!FBoundPort.isEmpty())
        OpenUrl(LocalBrowserUrl(FServedAddress, FBoundPort));
    else
        OpenUrl(LocalBrowserUrl(edIP->IPAddress(), edPort->text()));
}

QStringList Tfhalverd::ServedUrls() const
{
    // Empty while nothing is served.
    if (FBoundPort.isEmpty())
        return {};
    // The local addresses are read on each call, so the list follows the interfaces as they are
    // then.
    return ShareUrls(FServedAddress, FBoundPort, LocalIPv4Addresses());
}

QString Tfhalverd::StatusPanelText(int index) const
{
    // Index 0 to 2, the three status labels.
    return FStatusPanels[index]->text();
}

void Tfhalverd::SetStatusPanelText(int index, const QString& text)
{
    FStatusPanels[index]->setText(text);
}

// EPlainError is caught first for its details, and any other std::exception shows its message
// alone. Exceptions of other types are not caught here.
void Tfhalverd::RunHandler(void (Tfhalverd::*handler)())
{
    try {
        (this->*handler)();
    } catch (const EPlainError& e) {
        // e.what() holds the user message given as TPlainError::Message.
        ShowError(QString::fromUtf8(e.what()), e.Details());
    } catch (const std::exception& e) {
        ShowError(QString::fromUtf8(e.what()), QString());
    }
}
