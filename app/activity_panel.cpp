/*
 * Draws a TActivityModel as a tree of connections above a plain-text log, refreshed by a timer. On
 * each tick, Refresh first runs BeforeRefresh so the model can take in fresh progress, then
 * redraws only if TakeChanged reports a change. Connection rows are reused and trimmed rather than
 * rebuilt. The progress column stores sent and total under custom roles, from which
 * TProgressDelegate draws its bar. The log view appends only lines whose sequence is above the
 * last one shown.
 */
#include "app/activity_panel.h"

#include "app/activity_model.h"

#include <QApplication>
#include <QDateTime>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

enum TConnectionColumn { colClient, colRequest, colProgress, colCount };

// The progress column keeps sent and total here, for the delegate.
constexpr int kSentRole = Qt::UserRole;
// A total of 0 in this role means no bar, and the delegate draws plain text.
constexpr int kTotalRole = Qt::UserRole + 1;

QString Bytes(std::int64_t bytes)
{
    // One decimal, in powers of 1024 for the traditional format: 1572864 reads as 1.5 MB.
    return QLocale::system().formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
}

QString ProgressText(std::int64_t sent, std::int64_t total)
{
    return QCoreApplication::translate("TActivityPanel", "%1 of %2").arg(Bytes(sent), Bytes(total));
}

// Draws a progress bar for a large answer, the text alone otherwise.
class TProgressDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override
    {
        const auto total = index.data(kTotalRole).toLongLong();
        // Below kProgressBarMinBytes, including the 0 stored for idle and summary rows, the cell
        // is drawn as usual.
        if (total < TActivityPanel::kProgressBarMinBytes) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        const auto sent = index.data(kSentRole).toLongLong();
        QStyleOptionProgressBar bar;
        bar.rect = option.rect.adjusted(1, 1, -1, -1);
        bar.state = option.state | QStyle::State_Horizontal;
        bar.minimum = 0;
        bar.maximum = 1000;
        // The bar runs in thousandths. For 512 KiB of 2 MiB, 524288*1000/2097152 gives 250. The
        // product is formed in 64 bits before the division.
        bar.progress = static_cast<int>(sent * 1000 / total);
        bar.text = index.data(Qt::DisplayRole).toString();
        bar.textVisible = true;
        bar.textAlignment = Qt::AlignCenter;
        QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, painter);
    }
};

QString LogLineText(const TActivityLogLine& line)
{
    // Whole seconds only, because to_time_t drops the fraction.
    const QString time =
        QDateTime::fromSecsSinceEpoch(std::chrono::system_clock::to_time_t(line.Time))
            .toString(QStringLiteral("HH:mm:ss"));
    // Error lines carry only the time and the message.
    if (line.Kind == TActivityLineKind::Error)
        return QStringLiteral("%1  ERROR  %2").arg(time, QString::fromStdString(line.Text));
    // The path, the only column of unbounded width, comes last so that the
    // others stay aligned.
    QString text = QStringLiteral("%1  %2  %3  %4  %5  %6")
                       .arg(time, QString::fromStdString(line.Client).leftJustified(21),
                            QString::fromStdString(line.Method).leftJustified(4))
                       .arg(line.Status, 3)
                       .arg(line.Bytes, 10)
                       .arg(QString::fromStdString(line.Path));
    // An aborted line keeps the same columns, with the bytes sent before the close, plus a marker
    // at the end.
    if (line.Kind == TActivityLineKind::Aborted)
        text += QCoreApplication::translate("TActivityPanel", "  (aborted)");
    return text;
}

} // namespace

TActivityPanel::TActivityPanel(TActivityModel& model, QWidget* parent)
    : QWidget(parent), FModel(model)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* split = new QSplitter(Qt::Vertical, this);
    FConnections = new QTreeWidget(split);
    FConnections->setColumnCount(colCount);
    FConnections->setHeaderLabels({tr("Client"), tr("Request"), tr("Sent")});
    FConnections->setRootIsDecorated(false);
    FConnections->setUniformRowHeights(true);
    // The delegate is parented to the tree, which deletes it.
    FConnections->setItemDelegateForColumn(colProgress, new TProgressDelegate(FConnections));
    FConnections->header()->setStretchLastSection(true);
    FConnections->setToolTip(tr("The clients connected now and what each is receiving."));
    split->addWidget(FConnections);

    auto* logHolder = new QWidget(split);
    auto* logLayout = new QVBoxLayout(logHolder);
    logLayout->setContentsMargins(0, 0, 0, 0);
    auto* logTop = new QHBoxLayout;
    FSummary = new QLabel(tr("Requests: time, client, method, status, bytes, path"), logHolder);
    // A width of 1 lets a long caption be cut instead of holding the panel wide.
    FSummary->setMinimumWidth(1);
    logTop->addWidget(FSummary, 1);
    FClear = new QPushButton(tr("Clear"), logHolder);
    FClear->setToolTip(tr("Empty the request log"));
    logTop->addWidget(FClear);
    logLayout->addLayout(logTop);
    FLogView = new QPlainTextEdit(logHolder);
    FLogView->setReadOnly(true);
    FLogView->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Past this many lines the view drops its oldest blocks, so it holds no more than the model's
    // log.
    FLogView->setMaximumBlockCount(static_cast<int>(TActivityModel::kMaxLogLines));
    FLogView->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    FLogView->setToolTip(tr("The last %1 answers of the server").arg(TActivityModel::kMaxLogLines));
    logLayout->addWidget(FLogView, 1);
    split->addWidget(logHolder);
    layout->addWidget(split);

    // Both model and view are emptied, but FLastShownSequence stays. Model sequences keep rising,
    // so only lines added after the clear are appended.
    connect(FClear, &QPushButton::clicked, this, [this] {
        FModel.ClearLog();
        FLogView->clear();
    });

    FTimer = new QTimer(this);
    // Ten refreshes a second give a 100 ms interval.
    FTimer->setInterval(1000 / kRefreshPerSecond);
    connect(FTimer, &QTimer::timeout, this, &TActivityPanel::Refresh);
    FTimer->start();
}

void TActivityPanel::Refresh()
{
    if (BeforeRefresh)
        BeforeRefresh();
    // If nothing changed since the last tick, there is no redraw at all.
    if (!FModel.TakeChanged())
        return;
    ShowConnections();
    AppendNewLogLines();
}

void TActivityPanel::ShowConnections()
{
    const std::vector<TActivityConnection> connections = FModel.Connections();
    const int shown = std::min<int>(static_cast<int>(connections.size()), kMaxShownConnections);
    // Example with 250 open connections: shown is 200 and rows is 201, and the extra row sums up
    // the other 50.
    const int rows = shown + (static_cast<int>(connections.size()) > shown ? 1 : 0);
    // Rows are removed and added only at the end, so existing items are reused and only their
    // texts change.
    while (FConnections->topLevelItemCount() > rows)
        delete FConnections->takeTopLevelItem(FConnections->topLevelItemCount() - 1);
    while (FConnections->topLevelItemCount() < rows)
        FConnections->addTopLevelItem(new QTreeWidgetItem);

    for (int row = 0; row < shown; ++row) {
        const TActivityConnection& connection = connections[static_cast<std::size_t>(row)];
        QTreeWidgetItem* item = FConnections->topLevelItem(row);
        item->setText(colClient, QString::fromStdString(connection.Client));
        const QString request =
            connection.Method.empty()
                ? tr("(waiting for a request)")
                : QString::fromStdString(connection.Method + ' ' + connection.Path);
        item->setText(colRequest, request);
        item->setToolTip(colRequest, request);
        // Text and bar need a known total, so an answer with Total 0 shows an empty cell.
        const bool answering = connection.Answering && connection.Total > 0;
        item->setText(colProgress,
                      answering ? ProgressText(connection.Sent, connection.Total) : QString());
        item->setData(colProgress, kSentRole, QVariant::fromValue<qlonglong>(connection.Sent));
        item->setData(colProgress, kTotalRole,
                      QVariant::fromValue<qlonglong>(answering ? connection.Total : 0));
    }
    // The summary row is reset in full because on an earlier refresh it may have shown a
    // connection with a bar.
    if (rows > shown) {
        QTreeWidgetItem* item = FConnections->topLevelItem(shown);
        item->setText(colClient, tr("… and %1 more").arg(connections.size() - shown));
        for (int column = colRequest; column < colCount; ++column)
            item->setText(column, QString());
        item->setData(colProgress, kTotalRole, QVariant::fromValue<qlonglong>(0));
    }
}

void TActivityPanel::AppendNewLogLines()
{
    // Error lines stand out by their "ERROR" column; one plain append per
    // refresh keeps a burst of a thousand lines cheap.
    QStringList lines;
    for (const TActivityLogLine& line : FModel.Log()) {
        // The log is in rising sequence order, so the lines not yet shown form its tail.
        if (line.Sequence <= FLastShownSequence)
            continue;
        lines << LogLineText(line);
        FLastShownSequence = line.Sequence;
    }
    // One append for the whole batch.
    if (!lines.isEmpty())
        FLogView->appendPlainText(lines.join(QLatin1Char('\n')));
}
