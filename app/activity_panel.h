#pragma once
// TActivityPanel shows a TActivityModel: the live connections (client,
// current request, bytes sent of total, with a progress bar for large
// answers) above a scrolling log of answers (time, client, method, path,
// status, bytes), which the Clear button empties.
//
// It redraws on a timer, at most kRefreshPerSecond times a second and only
// when the model changed, so a busy server costs the window a few redraws
// a second whatever its request rate. Before each look at the model it runs
// BeforeRefresh, where the window polls the bytes sent of answers under way.

#include <QWidget>

#include <cstdint>
#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QTreeWidget;
class TActivityModel;

class TActivityPanel : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kRefreshPerSecond = 10;
    // Rows of the connection list; the rest is summed up in one line, so
    // that thousands of clients cost the window no more than this.
    static constexpr int kMaxShownConnections = 200;
    // Answers at least this large get a progress bar.
    static constexpr std::int64_t kProgressBarMinBytes = 1 << 20;

    explicit TActivityPanel(TActivityModel& model, QWidget* parent = nullptr);

    std::function<void()> BeforeRefresh;

    // Reads the model now, as the timer does.
    void Refresh();

    QTreeWidget* ConnectionList() const { return FConnections; }
    QPlainTextEdit* LogView() const { return FLogView; }
    QPushButton* ClearButton() const { return FClear; }

private:
    void ShowConnections();
    void AppendNewLogLines();

    TActivityModel& FModel;
    QTreeWidget* FConnections = nullptr;
    QPlainTextEdit* FLogView = nullptr;
    QPushButton* FClear = nullptr;
    QLabel* FSummary = nullptr;
    QTimer* FTimer = nullptr;
    std::uint64_t FLastShownSequence = 0;
};
