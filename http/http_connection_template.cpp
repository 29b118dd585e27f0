// Template page answers of THttpConnection: thin wrappers around the
// template engine (THtmlPageProducer) for event handlers. Template file
// names are relative to the connection's TemplateDir, and TABLE_ROWS blocks
// get their rows from the connection's OnGetRowData.

#include "http/http_connection.h"

#include "http/http_template.h"

#include <string>
#include <utility>

// The engine as this connection offers it: its template folder and its row
// event. Nothing is kept between pages.
THtmlPageProducer THttpConnection::PageProducer()
{
    // A new producer is built on every call from the current FTemplateDir, so a changed template
    // folder takes effect with the next page.
    return THtmlPageProducer(FTemplateDir,
                             [this](std::string_view tableName, int row, TStringIndex& tagData,
                                    bool& more, void* rowUserData) {
                                 // Each TABLE_ROWS row request is passed to the connection's row
                                 // event. The lambda captures this, so the producer must not
                                 // outlive the connection.
                                 TriggerGetRowData(tableName, row, tagData, more, rowUserData);
                             });
}

void THttpConnection::AnswerPage(THttpGetFlag& flags, std::string_view status,
                                 std::string_view header, std::string_view htmlFile, void* userData,
                                 const TTagList& tags, int fileCodepage, int dstCodepage,
                                 TDateTime lastModified)
{
    // The previous answer's stream is released before the new page is built, so two documents are
    // not held at once.
    FDocStream.reset();
    THtmlPageAnswer page = PageProducer().BuildAnswerPage(status, header, htmlFile, userData, tags,
                                                          fileCodepage, dstCodepage, lastModified);
    // The connection takes ownership of the built stream. AnswerStream then sends it with the
    // status, content type, header and time the producer worked out.
    FDocStream = std::move(page.DocStream);
    AnswerStream(flags, page.Status, page.ContType, page.Header, page.LastModified);
}

// Same steps as the file form, but the template is the resource resName of type resType, read with
// resCodepage.
void THttpConnection::AnswerPage(THttpGetFlag& flags, std::string_view status,
                                 std::string_view header, std::string_view resName,
                                 std::string_view resType, void* userData, const TTagList& tags,
                                 int resCodepage, int dstCodepage, TDateTime lastModified)
{
    FDocStream.reset();
    THtmlPageAnswer page = PageProducer().BuildAnswerPage(
        status, header, resName, resType, userData, tags, resCodepage, dstCodepage, lastModified);
    FDocStream = std::move(page.DocStream);
    AnswerStream(flags, page.Status, page.ContType, page.Header, page.LastModified);
}

// Expands the template into a string only. Nothing is sent and FDocStream is left as it was.
std::string THttpConnection::HtmlPageProducerToString(std::string_view htmlFile, void* userData,
                                                      const TTagList& tags, int fileCodepage)
{
    return PageProducer().HtmlPageProducerToString(htmlFile, userData, tags, fileCodepage);
}

// Writes the expanded page into a stream the caller owns, passing both code pages to the engine.
// No answer is sent.
void THttpConnection::HtmlPageProducerToStream(std::string_view htmlFile, void* userData,
                                               const TTagList& tags, TStream& destStream,
                                               int fileCodepage, int dstCodepage)
{
    PageProducer().HtmlPageProducerToStream(htmlFile, userData, tags, destStream, fileCodepage,
                                            dstCodepage);
}

// Resource counterpart of the stream form above. The template is named by resName and resType
// instead of a file.
void THttpConnection::HtmlPageProducerToStream(std::string_view resName, std::string_view resType,
                                               void* userData, const TTagList& tags,
                                               TStream& destStream, int resCodepage,
                                               int dstCodepage)
{
    PageProducer().HtmlPageProducerToStream(resName, resType, userData, tags, destStream,
                                            resCodepage, dstCodepage);
}
