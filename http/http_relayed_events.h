#pragma once
// The connection events that THttpServer relays to the application, one row
// each, in the order the server binds them. The connection's trigger steps,
// the server's relays and the binding in THttpServer::HandleClientConnect
// are all generated from this table, so a new relayed event is one row here
// (and its two event fields).
//
// X(Step, ConnectionEvent, ServerEvent, ConnectionKind, ServerSpecifier,
//   Params, Args, BeforeServerEvent)
//   Step              the name after "Trigger" on both sides
//   ConnectionEvent   the connection's event field
//   ServerEvent       the server's event field it is relayed to
//   ConnectionKind    Step: the connection has a virtual Trigger step;
//                     Inline: the connection fires the event where it happens
//   ServerSpecifier   virtual, or empty for the non-virtual relays
//   Params, Args      what follows the sender (and the client on the server)
//   BeforeServerEvent a statement the server relay runs first
//
// A relay fires its server event only when it is assigned; the parameters
// pass through unchanged, so without a handler they keep what the connection
// put into them (the content-encoding name excepted: the relay empties it).

// clang-format off
#define THTTP_RELAYED_EVENTS(X)                                                                    \
    X(GetDocument, OnGetDocument, OnGetDocument, Step, virtual,                                   \
      (THttpGetFlag& flags), (flags), )                                                            \
    X(HeadDocument, OnHeadDocument, OnHeadDocument, Step, virtual,                                \
      (THttpGetFlag& flags), (flags), )                                                            \
    X(PostDocument, OnPostDocument, OnPostDocument, Step, virtual,                                \
      (THttpGetFlag& flags), (flags), )                                                            \
    X(OptionsDocument, OnOptionsDocument, OnOptionsDocument, Step, virtual,                       \
      (THttpGetFlag& flags), (flags), )                                                            \
    X(PutDocument, OnPutDocument, OnPutDocument, Step, virtual,                                   \
      (THttpGetFlag& flags), (flags), )                                                            \
    X(DeleteDocument, OnDeleteDocument, OnDeleteDocument, Step, virtual,                          \
      (THttpGetFlag& flags), (flags), )                                                            \
    X(TraceDocument, OnTraceDocument, OnTraceDocument, Step, virtual,                             \
      (THttpGetFlag& flags), (flags), )                                                            \
    X(PatchDocument, OnPatchDocument, OnPatchDocument, Step, virtual,                             \
      (THttpGetFlag& flags), (flags), )                                                            \
    X(ConnectDocument, OnConnectDocument, OnConnectDocument, Step, virtual,                       \
      (THttpGetFlag& flags), (flags), )                                                            \
    X(PostedData, OnPostedData, OnPostedData, Inline, virtual,                                    \
      (std::uint16_t errCode), (errCode), )                                                        \
    X(HttpRequestDone, OnHttpRequestDone, OnHttpRequestDone, Step, virtual, (), (), )             \
    X(BeforeProcessRequest, OnBeforeProcessRequest, OnBeforeProcessRequest, Step, virtual,        \
      (), (), )                                                                                    \
    X(FilterDirEntry, OnFilterDirEntry, OnFilterDirEntry, Step, virtual,                          \
      (THttpDirEntry& dirEntry), (dirEntry), )                                                     \
    X(BeforeAnswer, OnBeforeAnswer, OnBeforeAnswer, Step, , (), (), )                             \
    X(AfterAnswer, OnAfterAnswer, OnAfterAnswer, Step, , (), (), )                                \
    X(ContentEncode, OnContentEncode, OnHttpContentEncode, Step, ,                                \
      (std::string& contentEncoding, bool& handled), (contentEncoding, handled),                  \
      contentEncoding.clear();)                                                                    \
    X(ContEncoded, OnContEncoded, OnHttpContEncoded, Step, , (), (), )                            \
    X(UnknownRequestMethod, OnUnknownRequestMethod, OnUnknownRequestMethod, Step, ,               \
      (bool& handled), (handled), )                                                                \
    X(MimeContentType, OnMimeContentType, OnHttpMimeContentType, Step, virtual,                   \
      (std::string_view fileName, std::string& contentType), (fileName, contentType), )           \
    X(WellKnownDir, onWellKnownDir, onWellKnownDir, Step, virtual,                                \
      (std::string_view path, std::string& bodyStr), (path, bodyStr), )                           \
    X(RespHdr, OnRespHdr, OnHttpRespHdr, Inline, , (std::string_view header), (header), )
// clang-format on

// Helpers for the generators: a parameter list with the client in front,
// and an argument list continued after the arguments already written.
#define THTTP_WITH_CLIENT(...) THttpConnection& client __VA_OPT__(, ) __VA_ARGS__
#define THTTP_MORE_ARGS(...) __VA_OPT__(, ) __VA_ARGS__
