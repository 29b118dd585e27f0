#include "app/qt_loop_bridge.h"

#include "net/message_loop.h"

#include <QCoreApplication>
#include <QSocketNotifier>

TQtLoopBridge::TQtLoopBridge(QObject* parent)
    : QObject(parent), FLoop(&TMessageLoop::ForCurrentThread()),
      FNotifier(std::make_unique<QSocketNotifier>(FLoop->Fd(), QSocketNotifier::Read))
{
    connect(FNotifier.get(), &QSocketNotifier::activated, this, &TQtLoopBridge::ProcessEngine);

    // Qt first, then the engine's queue directly: a pump called from inside
    // the notifier's own slot may not see the notifier fire again, and the
    // waiting component still needs its socket notifications.
    SetMessagePumpHook([loop = FLoop] {
        QCoreApplication::processEvents();
        loop->ProcessPending();
    });
}

TQtLoopBridge::~TQtLoopBridge()
{
    SetMessagePumpHook({});
}

void TQtLoopBridge::ProcessEngine()
{
    FLoop->ProcessPending();
    if (FLoop->TakeQuitRequest())
        QCoreApplication::quit();
}
