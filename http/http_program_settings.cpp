/*
 * Gives a THttpServer and its TMimeTypesList the fixed settings both front ends share:
 * ReportBackgroundExceptions and the two Configure functions run after creation, and
 * StartHttpServer runs last. StartHttpServer sets the port, the address and the persistent header
 * again, so its values replace the ones ConfigureHttpServer stored. The server keeps only a
 * pointer to the type table, so the table has to stay alive while the server uses it.
 */
#include "http/http_program_settings.h"

#include "http/http_server.h"
#include "mime/mime_types.h"
#include "net/bg_report.h"

#include <string>
#include <utility>

void ReportBackgroundExceptions(std::function<void(const std::exception& e)> report)
{
    SetApplicationExceptionHandler(std::move(report));
    SetReportUnhandledMode(1);
}

void ConfigureMimeTypes(TMimeTypesList& mimeTypes)
{
    mimeTypes.SetMimeTypeSrc(TMimeTypeSrc::MTypeList);
    mimeTypes.SetLoadOSonDemand(false);
    mimeTypes.SetUnknownType("application/octet-stream");
    mimeTypes.SetMimeTypesFile("/etc/apache2/mime.types");
    mimeTypes.SetDefaultTypes(TMimeTypesList::StandardTypes());
}

void ConfigureHttpServer(THttpServer& server, TMimeTypesList& mimeTypes)
{
    // A burst of simultaneous connects overflows a short queue, and every
    // dropped handshake waits a second or more for the client to retry.
    // The kernel caps the value at its own limit.
    server.SetListenBacklog(511);
    // These are stored defaults only. StartHttpServer replaces the port and address with the texts
    // it is given.
    server.SetPort("16011");
    server.SetAddr("0.0.0.0");
    server.SetSocketFamily(TSocketFamily::sfIPv4);
    server.SetMaxClients(0);
    server.SetDefaultDoc("index.html");
    server.SetLingerOnOff(TSocketLingerOnOff::wsLingerNoSet);
    server.SetLingerTimeout(0);
    server.SetOptions(THttpOptions{THttpOption::hoAllowDirList});
    server.SetKeepAliveTimeSec(THttpServer::kDefaultKeepAliveTimeSec);
    server.SetKeepAliveTimeXferSec(THttpServer::kDefaultKeepAliveTimeXferSec);
    server.SetMaxRequestsKeepAlive(THttpServer::kDefaultMaxRequestsKeepAlive);
    server.SetSizeCompressMin(THttpServer::kDefaultSizeCompressMin);
    server.SetSizeCompressMax(THttpServer::kDefaultSizeCompressMax);
    server.SetMaxBlkSize(THttpServer::kDefaultMaxBlkSize);
    server.SetMimeTypesList(&mimeTypes);
    server.SetBandwidthLimit(0);
    server.SetBandwidthSampling(THttpServer::kDefaultBandwidthSampling);
    // Never sent: hoSendServerHdr is off.
    server.SetServerHeader("Wendrick Tamberlux");
    server.SetAuthTypes({});
    server.SetAuthRealm("orvo");
    server.SetSocketErrs(TSocketErrs::wsErrTech);
    server.SetExclusiveAddr(true);
    // This is left empty here. StartHttpServer sets the cross-origin lines just before the server
    // listens.
    server.SetPersistentHeader("");
}

void StartHttpServer(THttpServer& server, std::string_view folder, std::string_view port,
                     std::string_view addr)
{
    std::string docDir(folder);
    // The slash is appended whatever folder ends with: folder "/srv/www" reaches the server as
    // "/srv/www/".
    docDir += '/';
    server.SetDocDir(docDir);
    server.SetPort(port);
    server.SetAddr(addr);
    server.SetPersistentHeader(kTamberluxPersistentHeader);
    // Listening comes last so that the folder, address and header set above are already in force
    // for the first connection.
    server.Start(false);
}
