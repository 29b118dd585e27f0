#include "app/share_urls.h"

namespace {

const QString kAnyAddress = QStringLiteral("0.0.0.0");
const QString kLoopback = QStringLiteral("127.0.0.1");

bool IsLoopback(const QString& address)
{
    return address.startsWith(QStringLiteral("127."));
}

} // namespace

QString HttpUrl(const QString& address, const QString& port)
{
    return QStringLiteral("http://%1:%2/").arg(address, port);
}

QStringList ShareUrls(const QString& address, const QString& port,
                      const std::vector<TLocalAddress>& local)
{
    if (address != kAnyAddress)
        return {HttpUrl(address, port)};
    QStringList urls;
    for (const TLocalAddress& entry : local) {
        const QString url = HttpUrl(entry.Address, port);
        if (!IsLoopback(entry.Address) && !urls.contains(url))
            urls << url;
    }
    urls << HttpUrl(kLoopback, port);
    return urls;
}

QString LocalBrowserUrl(const QString& address, const QString& port)
{
    return HttpUrl(address == kAnyAddress ? kLoopback : address, port);
}
