/*
 * Maps a socket error number to one translated sentence and passes the technical text through
 * unchanged as Details. Unknown codes, 0 included, get a general sentence naming the address and
 * the port.
 */
#include "app/start_errors.h"

#include "net/socket_platform.h"

#include <QCoreApplication>

namespace {

constexpr int kFirstUnprivilegedPort = 1024;
constexpr int kMaxPort = 65535;

QString Tr(const char* text)
{
    return QCoreApplication::translate("StartErrors", text);
}

} // namespace

TPlainError DescribeStartError(int errorCode, const QString& address, const QString& port,
                               const QString& technical)
{
    // toInt gives 0 for a port that is not a number, so an access error on such a port reads as
    // the below-1024 case.
    const int portNumber = port.toInt();
    QString message;
    switch (errorCode) {
    case WSAEADDRINUSE: {
        // Suggests the next port, or 65534 for 65535 so the suggestion stays in range; 8080
        // suggests 8081.
        const int other = portNumber < kMaxPort ? portNumber + 1 : portNumber - 1;
        message = Tr("Port %1 is already used by another program. Choose another port, such as %2.")
                      .arg(port)
                      .arg(other);
        break;
    }
    case WSAEACCES:
        message = portNumber < kFirstUnprivilegedPort
                      ? Tr("You need administrator rights to use ports below 1024.")
                      : Tr("This computer does not allow listening on port %1.").arg(port);
        break;
    case WSAEADDRNOTAVAIL:
        message = Tr("%1 is not an address of this computer.").arg(address);
        break;
    default:
        message = Tr("The server could not start on %1, port %2.").arg(address, port);
        break;
    }
    return {message, technical};
}
