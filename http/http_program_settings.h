#pragma once
// The server as Tamberlux runs it, in one place for both front ends.
//
// The window and tamberlux-serve create the same two components, a
// THttpServer and the TMimeTypesList it looks content types up in, and give
// them the same settings: the ones the window stores, applied right after
// creation (ConfigureMimeTypes, ConfigureHttpServer), and the ones its Start
// sequence applies before it listens (StartHttpServer). Nothing here
// includes Qt, so the headless command links the engine alone, and the
// integration tests build their server with exactly these settings.

#include <exception>
#include <functional>
#include <string_view>

class THttpServer;
class TMimeTypesList;

// The two cross-origin lines every answer carries, placed by the server just
// before the blank line that ends each header block.
inline constexpr std::string_view kTamberluxPersistentHeader =
    "Access-Control-Allow-Headers: *\r\nAccess-Control-Allow-Origin: *\r\n";

// Every background exception of the calling thread's components that no
// OnBgException handler takes (the server's components have none) goes to
// report, after the socket concerned has been aborted. Both programs call
// this once, on the thread that runs the server, before it starts.
void ReportBackgroundExceptions(std::function<void(const std::exception& e)> report);

// Source: the built-in list of 28 common types (also its DefaultTypes), no
// look-up in the system table for unknown extensions, and
// application/octet-stream for everything it does not know.
void ConfigureMimeTypes(TMimeTypesList& mimeTypes);

// Directory listings as the only option, keep-alive limits of 10 s between
// and 300 s inside requests, 100 requests per connection, blocks of 8192
// bytes, exclusive use of the address, no compression, no authentication,
// no client limit, technical error texts. Links mimeTypes as the server's
// content-type table; it must outlive the server or be destroyed first.
void ConfigureHttpServer(THttpServer& server, TMimeTypesList& mimeTypes);

// The server part of the Start sequence: serve folder (an absolute folder
// name; the one trailing "/" added here is removed again by the server),
// set port and address texts as typed and the persistent header, then
// listen. A listen failure is raised (ESocketException) and leaves the
// server not listening.
void StartHttpServer(THttpServer& server, std::string_view folder, std::string_view port,
                     std::string_view addr);
