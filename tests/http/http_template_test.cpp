/*
 * Tests the template engine that turns page text into HTML. <#NAME> tags take their values from a
 * tag list of alternating names and values. <#TABLE_ROWS name> blocks repeat once for each row
 * fetched through a row getter, and each row brings its own tags. Produce feeds template text
 * through a memory stream into HtmlPageProducerFromStream, while TRowSource acts as the row getter
 * and records each call. Further tests cover FindTableRowsEnd, the text of each kind of tag value,
 * and code page conversion. They also cover THtmlPageProducer, which reads templates from a folder
 * and turns the failures tested here into small HTML pages.
 */
#include "http/http_template.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// Supplies counts[table] rows for each table; row n of table T carries
// NAME = T followed by n. Every call is recorded as "TABLE:row".
struct TRowSource
{
    // std::less<> lets find take the string_view table name directly, without building a
    // std::string key.
    std::map<std::string, int, std::less<>> counts;
    std::vector<std::string> calls;
    // Holds the userData of the most recent call only.
    void* seenUserData = nullptr;

    THttpSrvRowDataGetter Getter()
    {
        // The lambda captures this, so the TRowSource must outlive every use of the getter. Rows
        // are numbered from 1. A row past the table's count adds no tags and leaves more as it
        // came in, which the expected call lists show ends the block, so three rows cost four
        // calls.
        return [this](std::string_view tableName, int row, TStringIndex& tagData, bool& more,
                      void* userData) {
            calls.push_back(std::string(tableName) + ":" + std::to_string(row));
            seenUserData = userData;
            const auto it = counts.find(tableName);
            if (it == counts.end() || row > it->second)
                return;
            tagData.Add("NAME", std::string(tableName) + std::to_string(row));
            more = true;
        };
    }
};

std::string Produce(std::string_view templateText, const TTagList& tags,
                    THttpSrvRowDataGetter getter = {}, int srcCodepage = 0, int dstCodepage = 0)
{
    // Code pages of 0 pass the bytes through unchanged, and the row getter receives nullptr as its
    // userData.
    TMemoryStream source(templateText);
    TMemoryStream page;
    HtmlPageProducerFromStream(&source, {std::move(getter), nullptr}, tags, page, srcCodepage,
                               dstCodepage);
    return page.AsString();
}

// The page produced when the tag list holds an odd number of entries, that is, a name without its
// value.
constexpr std::string_view kOddTagsPage =
    "<HTML><BODY>Odd number of tags for substition<BR></BODY></HTML>\r\n";

TEST(SubstituteTags, ProducesTheDocumentedPages)
{
    // rows gives TRowSource its row count for each upper-cased table name.
    struct Case
    {
        const char* name;
        const char* templateText;
        TTagList tags;
        std::map<std::string, int, std::less<>> rows;
        const char* expected;
    };
    // A tag name ends at the first space or tab, and the rest up to > is ignored. Table names
    // reach the getter upper-cased, and inside a block only that row's tags apply, so an outer tag
    // such as TITLE vanishes there. An unfinished tag discards the rest of the template. Inner
    // rows restart at 1 for every outer row.
    const Case cases[] = {
        {"tag replaced", "<p><#NAME></p>", {"NAME", "Ann"}, {}, "<p>Ann</p>"},
        {"names ignore case", "<#name>/<#Name>", {"nAmE", "x"}, {}, "x/x"},
        {"unknown tag dropped", "a<#OTHER>b", {"NAME", "Ann"}, {}, "ab"},
        {"parameter text after a value tag", "[<#NAME  more text >]", {"NAME", "Ann"}, {}, "[Ann]"},
        {"tab ends the name", "[<#NAME\tx>]", {"NAME", "Ann"}, {}, "[Ann]"},
        {"first of two equal names wins", "<#N>", {"N", "1", "n", "2"}, {}, "1"},
        {"value inserted without escaping", "<#V>", {"V", "<b>&amp</b>"}, {}, "<b>&amp</b>"},
        {"text that is no tag is copied", "1 < 2 <b>#</b> <", {}, {}, "1 < 2 <b>#</b> <"},
        {"unfinished tag ends the page", "head<#NAME", {"NAME", "Ann"}, {}, "head"},
        {"unfinished tag with parameter", "head<#NAME param", {"NAME", "Ann"}, {}, "head"},
        {"marker at the very end", "x<#", {}, {}, "x"},
        {"three rows, slash after the marker",
         "<ul><#TABLE_ROWS items><li><#NAME></li><#/TABLE_ROWS></ul>",
         {},
         {{"ITEMS", 3}},
         "<ul><li>ITEMS1</li><li>ITEMS2</li><li>ITEMS3</li></ul>"},
        {"slash before the marker is copied with every row",
         "<ul><#TABLE_ROWS items><li><#NAME></li></#TABLE_ROWS></ul>",
         {},
         {{"ITEMS", 2}},
         "<ul><li>ITEMS1</li></#TABLE_ROWS><li>ITEMS2</li></#TABLE_ROWS></ul>"},
        {"no rows from the handler",
         "<ul><#TABLE_ROWS items><li><#NAME></li><#/TABLE_ROWS></ul>",
         {},
         {},
         "<ul></ul>"},
        {"outer tags are hidden inside a block",
         "<#TITLE>:<#TABLE_ROWS r>[<#TITLE><#NAME>]<#/TABLE_ROWS>",
         {"TITLE", "T"},
         {{"R", 1}},
         "T:[R1]"},
        {"nested block",
         "<#TABLE_ROWS outer>(<#NAME>:<#TABLE_ROWS inner><#NAME>,<#/TABLE_ROWS>)<#/TABLE_ROWS>.",
         {},
         {{"OUTER", 2}, {"INNER", 2}},
         "(OUTER1:INNER1,INNER2,)(OUTER2:INNER1,INNER2,)."},
        {"closing tag in lower case",
         "<#table_rows t>[<#name>]<#/table_rows>!",
         {},
         {{"T", 2}},
         "[T1][T2]!"},
        {"a longer name does not close the block",
         "<#TABLE_ROWS t>x<#/TABLE_ROWSX>y<#/TABLE_ROWS>z",
         {},
         {{"T", 2}},
         "xyxyz"},
        {"block without an end runs to the end",
         "a<#TABLE_ROWS t>[<#NAME>]",
         {},
         {{"T", 2}},
         "a[T1][T2]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TRowSource rows;
        rows.counts = c.rows;
        // Each case gets a fresh TRowSource, so counts and recorded calls never carry over.
        EXPECT_EQ(Produce(c.templateText, c.tags, rows.Getter()), c.expected);
    }
}

TEST(SubstituteTags, WithoutAHandlerABlockAppearsZeroTimes)
{
    // Without a getter no row is ever offered, so the block body is skipped and only the text
    // around it stays.
    EXPECT_EQ(Produce("<ul><#TABLE_ROWS items><li>x</li><#/TABLE_ROWS></ul>", {}), "<ul></ul>");
}

TEST(ProcessTableRows, HandlerSeesTheTableNameUpperCasedAndEachRowUntilNoMore)
{
    TRowSource rows;
    rows.counts = {{"USERS", 3}};
    int marker = 0;
    TMemoryStream page;
    // The table name is written in lower case with extra spaces around it, yet the getter sees
    // USERS.
    SubstituteTags("<#TABLE_ROWS  users >x<#/TABLE_ROWS>", TStringIndex(), {rows.Getter(), &marker},
                   page, 0);
    EXPECT_EQ(page.AsString(), "xxx");
    // Rows are requested one by one from 1, and the fourth call, which yields nothing, ends the
    // block.
    EXPECT_EQ(rows.calls, (std::vector<std::string>{"USERS:1", "USERS:2", "USERS:3", "USERS:4"}));
    // The userData given with the getter reaches the calls unchanged.
    EXPECT_EQ(rows.seenUserData, &marker);
}

TEST(FindTableRowsEnd, FindsTheMatchingClosingTag)
{
    constexpr auto npos = std::string_view::npos;
    struct Case
    {
        const char* name;
        std::string_view text;
        std::size_t from;
        std::size_t expected;
    };
    // The result is the offset just past the closing tag's >. In "ab<#/TABLE_ROWS>cd" the 14-byte
    // tag starts at 2, giving 16. A nested block takes the first closer, so the outer search
    // returns 45, the end of the second. Starting at 1 skips the closer at offset 0, giving 14 + 2
    // + 14 = 30. With no matching closer, or one whose name runs on or lacks its >, the result is
    // npos.
    constexpr Case cases[] = {
        {"slash after the marker", "ab<#/TABLE_ROWS>cd", 0, 16},
        {"slash before the marker", "ab</#TABLE_ROWS>cd", 0, 16},
        {"parameter text in the closing tag", "ab<#/TABLE_ROWS x>cd", 0, 18},
        {"nested block skipped", "<#TABLE_ROWS i>x<#/TABLE_ROWS>y<#/TABLE_ROWS>", 0, 45},
        {"search starts at from", "<#/TABLE_ROWS>..<#/TABLE_ROWS>", 1, 30},
        {"no closing tag", "abc<#TABLE_ROWS>", 0, npos},
        {"nested block without an end", "<#TABLE_ROWS i>x<#/TABLE_ROWS>", 0, npos},
        {"name must end after TABLE_ROWS", "<#/TABLE_ROWSX>", 0, npos},
        {"closing tag without its '>'", "ab</#TABLE_ROWS ", 0, npos},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FindTableRowsEnd(c.text, c.from), c.expected);
    }
}

TEST(FindTableRowsEnd, DeepNestingDoesNotExhaustTheStack)
{
    std::string text;
    // The search starts outside any block, so each of the 200000 openers takes one closer, and the
    // one extra closer ends the search at text.size().
    constexpr int kDepth = 200000;
    for (int i = 0; i < kDepth; ++i)
        text += "<#TABLE_ROWS t>";
    for (int i = 0; i <= kDepth; ++i)
        text += "<#/TABLE_ROWS>";
    EXPECT_EQ(FindTableRowsEnd(text, 0), text.size());
}

TEST(TTagValue, EachKindHasItsText)
{
    int object = 0;
    struct Case
    {
        const char* name;
        TTagValue value;
        const char* expected;
    };
    // Integers print in decimal; signed and unsigned char print as numbers, but plain char prints
    // as a character. Booleans print as TRUE or FALSE, and wide and UTF-16 characters as UTF-8.
    // 0.1 prints as 0.1 and 1e20 as 1e+20. A null C string prints as empty, and pointers and the
    // unsupported kinds print the fixed messages shown.
    const Case cases[] = {
        {"int", 42, "42"},
        {"negative 64-bit", std::int64_t{-9000000000}, "-9000000000"},
        {"largest unsigned 64-bit", UINT64_MAX, "18446744073709551615"},
        {"signed char is a number", static_cast<signed char>(-5), "-5"},
        {"unsigned char is a number", static_cast<unsigned char>(200), "200"},
        {"true", true, "TRUE"},
        {"false", false, "FALSE"},
        {"character", 'x', "x"},
        {"wide character", U'\u00E9', "\xC3\xA9"},
        {"UTF-16 character", u'\u20AC', "\xE2\x82\xAC"},
        {"floating", 1.5, "1.5"},
        {"floating with no exact binary form", 0.1, "0.1"},
        {"large floating", 1e20, "1e+20"},
        {"float", -0.25f, "-0.25"},
        {"C string", "text", "text"},
        {"null C string", static_cast<const char*>(nullptr), ""},
        {"std::string", std::string("s"), "s"},
        {"pointer", &object, "Unsupported TVarRec.VType = vtPointer"},
        {"null pointer", nullptr, "Unsupported TVarRec.VType = vtPointer"},
        {"object", TTagUnsupportedKind::vtObject, "Unsupported TVarRec.VType = vtObject"},
        {"class", TTagUnsupportedKind::vtClass, "Unsupported TVarRec.VType = vtClass"},
        {"currency", TTagUnsupportedKind::vtCurrency, "Unsupported TVarRec.VType = vtCurrency"},
        {"variant", TTagUnsupportedKind::vtVariant, "Unsupported TVarRec.VType = vtVariant"},
        {"interface", TTagUnsupportedKind::vtInterface, "Unsupported TVarRec.VType = vtInterface"},
        {"wide string", TTagUnsupportedKind::vtWideString,
         "Unsupported TVarRec.VType = vtWideString"},
        {"unknown kind", TTagUnknownKind{99}, "Unknown TVarRec.VType = \"99\" "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.Text(), c.expected);
    }
}

TEST(TTagValue, MixedKindsFillAPage)
{
    // Names need not be text: the integer 7 is a name too, matched by <#7>, and each value prints
    // as its kind's text.
    EXPECT_EQ(Produce("<#N>/<#B>/<#F>/<#7>", {"N", 3, "B", true, "F", 2.5, 7, "seven"}),
              "3/TRUE/2.5/seven");
}

TEST(HtmlPageProducerFromStream, FailuresBecomePages)
{
    // {"A"} holds a name with no value, so the whole output is replaced by the odd-tags page.
    EXPECT_EQ(Produce("<#A>", {"A"}), kOddTagsPage);

    TMemoryStream page;
    // A null template stream gives a page saying so rather than an empty output.
    HtmlPageProducerFromStream(nullptr, {}, {"A", "1"}, page, 0, 0);
    EXPECT_EQ(page.AsString(), "<HTML><BODY>Template stream not assigned<BR></BODY></HTML>\r\n");
}

TEST(HtmlPageProducerFromStream, CodePagesDecodeTheTemplateAndEncodeTheOutput)
{
    // The template is Latin-1; the value is UTF-8 text like every value.
    const std::string latin1Template = "caf\xE9 <#N>";
    struct Case
    {
        const char* name;
        int srcCodepage;
        int dstCodepage;
        std::string expected;
    };
    // srcCodepage decodes the template bytes, and dstCodepage encodes the whole output, values
    // included, which are read as UTF-8. From 28591 to 1200, each of the six characters becomes
    // two bytes with the low byte first, hence 12 bytes. With 0 and 0 nothing is converted, so the
    // Latin-1 byte and the UTF-8 value sit side by side.
    const Case cases[] = {
        {"Latin-1 to UTF-8", 28591, 65001, "caf\xC3\xA9 \xC3\xA9"},
        {"Latin-1 to Latin-1", 28591, 28591, "caf\xE9 \xE9"},
        {"Latin-1 to UTF-16LE", 28591, 1200, std::string("c\0a\0f\0\xE9\0 \0\xE9\0", 12)},
        {"system code page passes bytes through", 0, 0, "caf\xE9 \xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Produce(latin1Template, {"N", "\xC3\xA9"}, {}, c.srcCodepage, c.dstCodepage),
                  c.expected);
    }
}

TEST(THtmlPageProducer, TemplateFileNameEnsuresOneSeparator)
{
    struct Case
    {
        const char* name;
        const char* templateDir;
        const char* htmlFile;
        const char* expected;
    };
    // Exactly one / is placed between folder and file name, and an empty folder leaves the name as
    // given.
    constexpr Case cases[] = {
        {"folder without separator", "/srv/tpl", "page.html", "/srv/tpl/page.html"},
        {"folder with separator", "/srv/tpl/", "page.html", "/srv/tpl/page.html"},
        {"no folder", "", "rel/page.html", "rel/page.html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(THtmlPageProducer(c.templateDir).TemplateFileName(c.htmlFile), c.expected);
    }
}

// A temporary template folder, removed with everything in it.
class TemplateFolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the folder. ASSERT
        // in SetUp stops the test before its body runs without a folder.
        char pattern[] = "/tmp/tamberlux-tmpl-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        FDir = pattern;
    }
    void TearDown() override
    {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(FDir, ec);
    }
    void WriteFile(const std::string& name, std::string_view content)
    {
        // Binary mode writes the content bytes exactly as given.
        std::ofstream out(FDir + "/" + name, std::ios::binary);
        out << content;
    }

    std::string FDir;
};

constexpr std::string_view kUsersTemplate =
    "<h1><#TITLE></h1><#TABLE_ROWS users><p><#NAME></p><#/TABLE_ROWS>";

TEST_F(TemplateFolder, FileFormReadsTheTemplateBelowTheFolder)
{
    WriteFile("users.html", kUsersTemplate);
    TRowSource rows;
    rows.counts = {{"USERS", 2}};
    // The getter is fixed when the producer is built, while userData is supplied with each call
    // and reaches the getter, as seenUserData shows.
    const THtmlPageProducer producer(FDir, rows.Getter());
    int marker = 0;

    TMemoryStream page;
    producer.HtmlPageProducerToStream("users.html", &marker, {"TITLE", "Users"}, page, 0, 0);
    EXPECT_EQ(page.AsString(), "<h1>Users</h1><p>USERS1</p><p>USERS2</p>");
    EXPECT_EQ(rows.seenUserData, &marker);

    EXPECT_EQ(producer.HtmlPageProducerToString("users.html", nullptr, {"TITLE", "Users"}, 0),
              "<h1>Users</h1><p>USERS1</p><p>USERS2</p>");
    // The odd-tags page comes back through the string form too.
    EXPECT_EQ(producer.HtmlPageProducerToString("users.html", nullptr, {"TITLE"}, 0), kOddTagsPage);
}

TEST_F(TemplateFolder, MissingTemplateGivesTheUnableToOpenPage)
{
    const THtmlPageProducer producer(FDir);
    TMemoryStream page;
    producer.HtmlPageProducerToStream("missing.html", nullptr, {}, page, 0, 0);
    const std::string path = FDir + "/missing.html";
    // The page carries the full joined path twice, and the quotes in the system message are
    // written as &#34;.
    EXPECT_EQ(page.AsString(), "<HTML><BODY>\r\nUnable to open '" + path +
                                   "'<BR>\r\nEFOpenError: Cannot open file &#34;" + path +
                                   "&#34;. No such file or directory\r\n</BODY></HTML>\r\n");
}

TEST_F(TemplateFolder, TemplateNameIsEscapedInTheFailurePage)
{
    const THtmlPageProducer producer(FDir);
    const std::string page = producer.HtmlPageProducerToString("<b>x.html", nullptr, {}, 0);
    // The file name is escaped in the page, so no raw <b> from it appears anywhere.
    EXPECT_NE(page.find("Unable to open '" + FDir + "/&lt;b&gt;x.html'<BR>"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
}

TEST_F(TemplateFolder, OnlyRegularFilesAreTemplates)
{
    // A FIFO would block the open until a writer came; it must fail at once.
    std::filesystem::create_directory(FDir + "/folder.html");
    // mkfifo with 0600 creates a named pipe that only its owner can read and write.
    ASSERT_EQ(mkfifo((FDir + "/fifo.html").c_str(), 0600), 0);
    const THtmlPageProducer producer(FDir);
    // A folder and a FIFO with template names must both fail at once with the unable-to-open page.
    for (const char* name : {"folder.html", "fifo.html"}) {
        SCOPED_TRACE(name);
        const std::string page = producer.HtmlPageProducerToString(name, nullptr, {}, 0);
        EXPECT_TRUE(page.starts_with("<HTML><BODY>\r\nUnable to open '")) << page;
    }
}

TEST_F(TemplateFolder, BuildAnswerPageHandsOverThePageAndTheAnswerFields)
{
    WriteFile("users.html", kUsersTemplate);
    const THtmlPageProducer producer(FDir);
    // Status, header and last-modified time are passed through untouched, and the page is rendered
    // into DocStream.
    const THtmlPageAnswer answer = producer.BuildAnswerPage(
        "201 Created", "X-A: 1\r\n", "users.html", nullptr, {"TITLE", "T"}, 0, 0, 45000.5);
    ASSERT_NE(answer.DocStream, nullptr);
    EXPECT_EQ(answer.DocStream->AsString(), "<h1>T</h1>");
    // DocStream is rewound to 0, so the page can be read from its start.
    EXPECT_EQ(answer.DocStream->Position(), 0);
    EXPECT_EQ(answer.Status, "201 Created");
    EXPECT_EQ(answer.ContType, "text/html");
    EXPECT_EQ(answer.Header, "X-A: 1\r\n");
    EXPECT_EQ(answer.LastModified, 45000.5);
}

TEST(THtmlPageProducer, ResourceFormReportsThatThereAreNoResources)
{
    const THtmlPageProducer producer("/srv/tpl");
    // The resource form takes a resource name and type in place of a file name. With no resources
    // available, the page names both, and the content type is still text/html.
    const THtmlPageAnswer answer =
        producer.BuildAnswerPage("", "", "PAGE", "RCDATA", nullptr, {}, 0, 0, 0);
    EXPECT_EQ(answer.DocStream->AsString(),
              "<HTML><BODY>\r\nUnable to open resource 'PAGE (RCDATA)'<BR>\r\n"
              "EResNotFound: Resource PAGE not found\r\n</BODY></HTML>\r\n");
    EXPECT_EQ(answer.ContType, "text/html");
}

} // namespace
