// The tamberlux program: the window, serving a folder over HTTP until it is
// closed. It reads no setting of its own: everything comes from the window.

#include "app/halverdmain.h"
#include "net/fd_limit.h"
#include "net/socket_platform.h"
#include "util/version.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char* argv[])
{
    IgnoreBrokenPipeSignal();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tamberlux"));
    QApplication::setApplicationVersion(QStringLiteral(TAMBERLUX_VERSION));
    // Lets the desktop match the window to its entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("tamberlux"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/tamberlux.png")));

    // Every connection holds a socket and often a file: the default soft
    // limit of 1024 descriptors is too small for a busy server.
    (void)RaiseOpenFileLimit();

    Tfhalverd fhalverd;
    fhalverd.show();
    return QApplication::exec();
}
