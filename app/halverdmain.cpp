#include "app/halverdmain.h"

#include "app/qt_loop_bridge.h"
#include "app/server_setup.h"
#include "http/http_server.h"
#include "mime/mime_types.h"

#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScrollBar>
#include <QStatusBar>
#include <QUrl>
#include <QVBoxLayout>

namespace {

constexpr auto kCaption = "Tamberlux";
constexpr auto kProgNameVersion = "Tamberlux 1.0.2";
constexpr auto kMakerCaption = "wendrick.example";
constexpr auto kMakerUrl = "https://wendrick.example/";

constexpr auto kStatusCaption = "Status:";
constexpr auto kStatusAtLoad = "bereit";
constexpr auto kStatusRunning = "Server running";
constexpr auto kStatusAfterStop = "ready";

constexpr auto kInitialAddress = "127.0.0.1";
constexpr auto kInitialPort = "16010";

constexpr int kClientWidth = 794;
constexpr int kClientHeight = 591;
constexpr int kToolPanelHeight = 41;
constexpr int kInfoPanelWidth = 177;
constexpr int kTreeWidth = 200;
constexpr int kStatusBarHeight = 19;
constexpr int kLargeIconSize = 64;

// File names are bytes on Linux; QFile's encoding is the inverse of the one
// the file-system model used to turn them into text.
std::string LocalPath(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

QPushButton* MakeButton(QWidget* parent, const char* caption, int x)
{
    auto* button = new QPushButton(QString::fromUtf8(caption), parent);
    button->setGeometry(x, 8, 75, 25);
    return button;
}

QLabel* MakeLabel(QWidget* parent, const char* caption, int x)
{
    auto* label = new QLabel(QString::fromUtf8(caption), parent);
    label->adjustSize();
    label->move(x, (kToolPanelHeight - label->height()) / 2);
    return label;
}

} // namespace

TShellTree::TShellTree(QWidget* parent)
    : QTreeView(parent), FModel(std::make_unique<QFileSystemModel>())
{
    FModel->setIconProvider(&FIconProvider);
    FModel->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
    FModel->setNameFilters({QStringLiteral("*")});
    FModel->setReadOnly(true);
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
        if (FKeepSelectionInView)
            scrollTo(currentIndex());
    };
    connect(FModel.get(), &QAbstractItemModel::rowsInserted, this, keepInView);
    connect(FModel.get(), &QAbstractItemModel::layoutChanged, this, keepInView);
    for (QScrollBar* bar : {verticalScrollBar(), horizontalScrollBar()})
        connect(bar, &QScrollBar::actionTriggered, this, [this] { FKeepSelectionInView = false; });
    connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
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
    if (!current.isValid())
        return QDir::homePath();
    return FModel->filePath(current);
}

void TShellTree::SelectFolder(const QString& path)
{
    const QModelIndex index = FModel->index(path);
    if (!index.isValid())
        return;
    for (QModelIndex parent = index.parent(); parent.isValid(); parent = parent.parent())
        expand(parent);
    expand(index);
    setCurrentIndex(index);
    scrollTo(index);
    FKeepSelectionInView = true;
}

void TShellTree::mousePressEvent(QMouseEvent* event)
{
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
    FModel->setFilter(QDir::AllEntries | QDir::NoDotAndDotDot);
    FModel->setNameFilters({QStringLiteral("*")});
    FModel->setReadOnly(true);
    setModel(FModel.get());
    setViewMode(QListView::IconMode);
    setIconSize(QSize(kLargeIconSize, kLargeIconSize));
    setGridSize(QSize(kLargeIconSize + 48, kLargeIconSize + 40));
    setResizeMode(QListView::Adjust); // arranges the icons again when the view resizes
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
    setRootIndex(FModel->setRootPath(path));
}

QString TShellList::Folder() const
{
    return FModel->rootPath();
}

TShellLink::TShellLink(TShellTree& tree, TShellList& list, QObject* parent) : QObject(parent)
{
    connect(&tree, &TShellTree::SelectedFolderChanged, &list, &TShellList::SetFolder);
    list.SetFolder(tree.SelectedFolder());
}

TIPv4Edit::TIPv4Edit(QWidget* parent) : QLineEdit(parent)
{
    static const QRegularExpression kIPv4(
        QStringLiteral("^((25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)\\.){3}"
                       "(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)$"));
    setValidator(new QRegularExpressionValidator(kIPv4, this));
    setAlignment(Qt::AlignCenter);
}

Tfhalverd::Tfhalverd(QWidget* parent)
    : QMainWindow(parent), FLoopBridge(std::make_unique<TQtLoopBridge>())
{
    OpenUrl = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
    ShowError = [this](const QString& message) {
        QMessageBox::critical(this, QString::fromUtf8(kCaption), message);
    };
    CreateControls();
    CreateComponents();
}

Tfhalverd::~Tfhalverd()
{
    // The server first: it closes the listener and every connection while
    // the content-type table it refers to still exists.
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

    // The tool panel places its controls at fixed x positions; only the
    // information panel follows the right edge (see eventFilter).
    Panel1 = new QWidget(client);
    Panel1->setFixedHeight(kToolPanelHeight);
    Panel1->installEventFilter(this);
    clientLayout->addWidget(Panel1);

    btnStart = MakeButton(Panel1, "Start", 16);
    btnStop = MakeButton(Panel1, "Stop", 97);
    btnStop->setEnabled(false);
    lblIP = MakeLabel(Panel1, "IP", 248);
    edIP = new TIPv4Edit(Panel1);
    edIP->setGeometry(264, 9, 129, 23);
    edIP->SetIPAddress(QString::fromUtf8(kInitialAddress));
    lblPort = MakeLabel(Panel1, "Port", 436);
    edPort = new QLineEdit(Panel1);
    edPort->setGeometry(464, 9, 41, 23);
    // Digits only; an empty text or a number above 65535 is left for the
    // listening layer to refuse with its own message.
    edPort->setValidator(new QRegularExpressionValidator(QRegularExpression("^\\d*$"), edPort));
    edPort->setText(QString::fromUtf8(kInitialPort));
    btnOpen = MakeButton(Panel1, "Open", 528);
    btnOpen->setEnabled(false);

    Panel2 = new QWidget(Panel1);
    Panel2->setGeometry(Panel1->width() - kInfoPanelWidth, 0, kInfoPanelWidth, kToolPanelHeight);
    auto* infoLayout = new QVBoxLayout(Panel2);
    infoLayout->setContentsMargins(4, 2, 4, 2);
    infoLayout->setSpacing(0);
    lblProgNameVersion = new QLabel(QString::fromUtf8(kProgNameVersion), Panel2);
    infoLayout->addWidget(lblProgNameVersion);
    urllblDev = new QLabel(Panel2);
    urllblDev->setText(
        QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration:underline\">%3</a>")
            .arg(QString::fromUtf8(kMakerUrl), palette().color(QPalette::Highlight).name(),
                 QString::fromUtf8(kMakerCaption)));
    urllblDev->setTextFormat(Qt::RichText);
    urllblDev->setTextInteractionFlags(Qt::TextBrowserInteraction);
    urllblDev->setOpenExternalLinks(true);
    urllblDev->setToolTip(QString::fromUtf8(kMakerUrl));
    infoLayout->addWidget(urllblDev);

    auto* browser = new QWidget(client);
    auto* browserLayout = new QHBoxLayout(browser);
    browserLayout->setContentsMargins(0, 0, 0, 0);
    browserLayout->setSpacing(0);
    JamShellTree1 = new TShellTree(browser);
    JamShellTree1->setFixedWidth(kTreeWidth);
    browserLayout->addWidget(JamShellTree1);
    JamShellList1 = new TShellList(browser);
    browserLayout->addWidget(JamShellList1, 1);
    clientLayout->addWidget(browser, 1);

    JamShellTree1->SelectFolder(QDir::homePath());
    JamShellLink1 = new TShellLink(*JamShellTree1, *JamShellList1, this);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setFixedHeight(kStatusBarHeight);
    StatusBar1->setSizeGripEnabled(false);
    const int panelWidths[2] = {40, 200};
    const char* panelTexts[2] = {kStatusCaption, kStatusAtLoad};
    for (int index = 0; index < 2; ++index) {
        FStatusPanels[index] = new QLabel(QString::fromUtf8(panelTexts[index]), StatusBar1);
        FStatusPanels[index]->setFixedWidth(panelWidths[index]);
        StatusBar1->addWidget(FStatusPanels[index]);
    }
    setStatusBar(StatusBar1);

    connect(btnStart, &QPushButton::clicked, this,
            [this] { RunHandler(&Tfhalverd::btnStartClick); });
    connect(btnStop, &QPushButton::clicked, this, [this] { RunHandler(&Tfhalverd::btnStopClick); });
    connect(btnOpen, &QPushButton::clicked, this, [this] { RunHandler(&Tfhalverd::btnOpenClick); });

    resize(kClientWidth, kClientHeight);
}

bool Tfhalverd::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Panel1 && event->type() == QEvent::Resize && Panel2)
        Panel2->move(Panel1->width() - kInfoPanelWidth, 0);
    return QMainWindow::eventFilter(watched, event);
}

void Tfhalverd::CreateComponents()
{
    MimeTypesList1 = std::make_unique<TMimeTypesList>();
    ConfigureMimeTypes(*MimeTypesList1);
    HttpServer1 = std::make_unique<THttpServer>();
    ConfigureHttpServer(*HttpServer1, *MimeTypesList1);
}

void Tfhalverd::btnStartClick()
{
    btnStart->setEnabled(false);
    const std::string folder = LocalPath(JamShellTree1->SelectedFolder());
    JamShellTree1->setEnabled(false);
    JamShellList1->setEnabled(false);
    edIP->setEnabled(false);
    edPort->setEnabled(false);
    try {
        // Folder (with the separator the server removes again, so "/" itself
        // stays a valid choice), port and address as typed, the cross-origin
        // lines, then listen.
        StartHttpServer(*HttpServer1, folder, edPort->text().toStdString(),
                        edIP->IPAddress().toStdString());
    } catch (...) {
        // Nothing listens, so the window goes back to what it offered before
        // the click: the user can correct the address or port and try again.
        // Stop closes whatever part of the listening set did open.
        HttpServer1->Stop();
        JamShellTree1->setEnabled(true);
        JamShellList1->setEnabled(true);
        edIP->setEnabled(true);
        edPort->setEnabled(true);
        btnStart->setEnabled(true);
        throw;
    }
    SetStatusPanelText(1, QString::fromUtf8(kStatusRunning));
    btnStop->setEnabled(true);
    btnOpen->setEnabled(true);
}

void Tfhalverd::btnStopClick()
{
    HttpServer1->Stop();
    btnStop->setEnabled(false);
    btnOpen->setEnabled(false);
    JamShellTree1->setEnabled(true);
    JamShellList1->setEnabled(true);
    edIP->setEnabled(true);
    edPort->setEnabled(true);
    SetStatusPanelText(1, QString::fromUtf8(kStatusAfterStop));
    btnStart->setEnabled(true);
}

void Tfhalverd::btnOpenClick()
{
    OpenUrl(QStringLiteral("http://") + edIP->IPAddress() + QLatin1Char(':') + edPort->text() +
            QLatin1Char('/'));
}

QString Tfhalverd::StatusPanelText(int index) const
{
    return FStatusPanels[index]->text();
}

void Tfhalverd::SetStatusPanelText(int index, const QString& text)
{
    FStatusPanels[index]->setText(text);
}

void Tfhalverd::RunHandler(void (Tfhalverd::*handler)())
{
    try {
        (this->*handler)();
    } catch (const std::exception& e) {
        ShowError(QString::fromUtf8(e.what()));
    }
}
