#pragma once
// TQtLoopBridge runs the engine's message loop of the GUI thread inside Qt's
// event loop.
//
// The engine's loop exposes one descriptor that is readable whenever it has
// work (posted messages, socket readiness, due timers). The bridge watches it
// with a QSocketNotifier and, each time it fires, dispatches what is ready
// without blocking; work posted meanwhile keeps the descriptor readable, so
// Qt comes back for it after its own events had their turn. Nothing polls.
//
// While a bridge exists it is also the engine's message pump: a component
// that waits for its sockets inside a handler lets Qt process its events
// (and through the notifier the engine's work) instead of only the engine's
// queue, so the window keeps painting. A WM_QUIT taken from the engine's
// queue ends Qt's event loop.
//
// One bridge per process, created and destroyed in the GUI thread.

#include <QObject>

#include <memory>

class QSocketNotifier;
class TMessageLoop;

class TQtLoopBridge : public QObject
{
    Q_OBJECT

public:
    explicit TQtLoopBridge(QObject* parent = nullptr);
    ~TQtLoopBridge() override;

    // Dispatches what the engine has ready now; what the notifier calls.
    void ProcessEngine();

private:
    TMessageLoop* FLoop;
    std::unique_ptr<QSocketNotifier> FNotifier;
};
