#pragma once
// The addresses at which a running server can be reached, as URLs.
//
// A server bound to one address is reached there. One bound to 0.0.0.0
// listens on every interface: it is reached at each non-loopback IPv4
// address of the machine (the ones worth sharing, listed first) and at
// 127.0.0.1. The port is always the one actually bound, so that a server
// asked for port 0 shows the port the system chose.

#include "app/address_field.h"

#include <QString>
#include <QStringList>

#include <vector>

// "http://address:port/".
QString HttpUrl(const QString& address, const QString& port);
// The URLs of a server listening on address and bound to port.
QStringList ShareUrls(const QString& address, const QString& port,
                      const std::vector<TLocalAddress>& local);
// The URL a browser on this computer opens: 127.0.0.1 stands for 0.0.0.0,
// which no browser can connect to.
QString LocalBrowserUrl(const QString& address, const QString& port);
