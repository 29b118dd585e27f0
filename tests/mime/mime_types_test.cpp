/*
 * Checks the extension-to-type table: lookups by file name and by extension, lazy loading of a
 * standard list of 28 extensions, and how default types, a mime.types file, a key file of
 * .ext=type lines and the system's table are layered over that list. Most tests configure the list
 * as the program does through ConfigureAsProgram and then only look types up, so loading happens
 * on the first lookup. The file tests write their sources into the fixture's temporary folder and
 * sometimes rewrite them mid-test to show when a source is read again. FallbackContentType is
 * checked on its own as a small fixed table.
 */
#include "mime/mime_types.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "util/support/temp_folder_test.h"
#include <vector>

namespace {

// A temporary folder for source files, removed with its files.
using MimeFilesTest = TempFolderTest;

// The table as the main window sets it up.
void ConfigureAsProgram(TMimeTypesList& list)
{
    // The default types are the only source here, and no on-demand reading of the system's table
    // may replace the list when an extension is unknown.
    list.SetMimeTypeSrc(TMimeTypeSrc::MTypeList);
    list.SetLoadOSonDemand(false);
    list.SetUnknownType("application/octet-stream");
    list.SetDefaultTypes(TMimeTypesList::StandardTypes());
}

} // namespace

TEST(TMimeTypesList, ProgramConfigurationAnswersByExtension)
{
    TMimeTypesList list;
    ConfigureAsProgram(list);
    struct Case
    {
        const char* fileName;
        const char* type;
    };
    const Case kCases[] = {
        {"/srv/www/photo.JPG", "image/jpeg"},
        {"/srv/www/archive.tar.gz", "application/octet-stream"},
        {"/srv/www/README", "application/octet-stream"},
        {"/srv/www/app.js", "application/javascript"},
        {"/srv/www/data.json", "application/json"},
        {"/srv/www/index.htm", "text/html"},
        {"/srv/www/setup.msi", "application/x-msdownload"},
        {"/srv/www.d/README", "application/octet-stream"},
        {"/srv/www/trailing.", "application/octet-stream"},
        {"/srv/www/a:b.png", "image/png"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.fileName);
        EXPECT_EQ(list.TypeFromFile(c.fileName), c.type);
    }
    EXPECT_EQ(list.TypeFromExtn(".Html"), "text/html");
    // TypeFromExtn expects the leading dot; without it the extension matches nothing and the
    // unknown type comes back.
    EXPECT_EQ(list.TypeFromExtn("html"), "application/octet-stream");
}

TEST(TMimeTypesList, LoadsLazilyAndCountsTheStandardList)
{
    TMimeTypesList list;
    ConfigureAsProgram(list);
    // Configuring loads nothing; the first lookup fills the table.
    EXPECT_FALSE(list.Loaded());
    EXPECT_EQ(list.CountExtn(), 0);
    EXPECT_EQ(list.TypeFromExtn(".png"), "image/png");
    EXPECT_TRUE(list.Loaded());
    // There are 28 extensions but only 23 types, so several types are answered by more than one
    // extension, as text/html is by .htm and .html.
    EXPECT_EQ(list.CountExtn(), 28);
    EXPECT_EQ(list.CountContent(), 23);
}

TEST(TMimeTypesList, ReverseLookupGivesTheFirstExtension)
{
    TMimeTypesList list;
    ConfigureAsProgram(list);
    // The reverse lookup ignores the case of the type, returns the first extension in list order,
    // and returns an empty string for a type it does not know.
    EXPECT_EQ(list.TypeGetExtn("text/html"), ".htm");
    EXPECT_EQ(list.TypeGetExtn("IMAGE/JPEG"), ".jpg");
    EXPECT_EQ(list.TypeGetExtn("text/x-unknown"), "");
}

TEST(TMimeTypesList, DefaultTypesWinOverTheStandardList)
{
    TMimeTypesList list;
    ConfigureAsProgram(list);
    // Defaults are applied on top of the standard list rather than in its place: .html and .png
    // still come from the standard list, while .htm takes the default's text/plain.
    list.SetDefaultTypes({".htm=text/plain", ".foo=text/x-foo"});
    EXPECT_EQ(list.TypeFromExtn(".htm"), "text/plain");
    EXPECT_EQ(list.TypeFromExtn(".html"), "text/html");
    EXPECT_EQ(list.TypeFromExtn(".foo"), "text/x-foo");
    EXPECT_EQ(list.TypeFromExtn(".png"), "image/png");
    // .htm does not answer text/html, so it is not the extension for it.
    EXPECT_EQ(list.TypeGetExtn("text/html"), ".html");
    EXPECT_EQ(list.TypeGetExtn("text/plain"), ".htm");
}

TEST(TMimeTypesList, LaterDefinitionWinsAndReverseLinksFollow)
{
    TMimeTypesList list;
    // Lines are applied in order, so the third line moves .htm to text/plain and the fifth moves
    // .a from x/only to x/other.
    list.LoadContentTypes(
        {".htm=text/html", ".html=text/html", ".htm=text/plain", ".a=x/only", ".a=x/other"});
    EXPECT_EQ(list.TypeFromExtn(".htm"), "text/plain");
    EXPECT_EQ(list.TypeGetExtn("text/html"), ".html");
    EXPECT_EQ(list.TypeFromExtn(".a"), "x/other");
    // No extension answers x/only any more.
    EXPECT_EQ(list.TypeGetExtn("x/only"), "");
    // Types stay counted after losing every extension: text/html, text/plain, x/only and x/other
    // make 4.
    EXPECT_EQ(list.CountContent(), 4);
}

TEST(TMimeTypesList, AddContentTypeRules)
{
    TMimeTypesList list;
    struct Step
    {
        const char* name;
        const char* extn;
        const char* content;
        bool ignoreDup;
        bool changed;
    };
    // An extension must start with a dot, a type must hold a slash, and repeating a known pair in
    // another case changes nothing. With ignoreDup the test still expects true the first time
    // text/plain is offered for .htm, because the type is new; the same call again reports no
    // change. Without ignoreDup, .htm is redefined. In the end the list holds one extension and
    // two types.
    const Step kSteps[] = {
        {"new pair", ".htm", "text/html", false, true},
        {"extension without dot", "htm", "text/html", false, false},
        {"type without slash", ".txt", "text", false, false},
        {"empty extension", "", "text/plain", false, false},
        {"same pair again", ".HTM", "TEXT/HTML", false, false},
        {"known extension ignored", ".htm", "text/plain", true, true},
        {"now both types known", ".htm", "text/plain", true, false},
        {"known extension redefined", ".htm", "text/plain", false, true},
    };
    for (const auto& s : kSteps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(list.AddContentType(s.extn, s.content, s.ignoreDup), s.changed);
    }
    EXPECT_EQ(list.CountExtn(), 1);
    EXPECT_EQ(list.CountContent(), 2);
}

TEST(TMimeTypesList, AddContentTypesReadsExtensionEqualsTypeLines)
{
    TMimeTypesList list;
    const std::string longType = "x/" + std::string(150, 'y');
    // Each line splits at its first '=': "=text/html" has no extension and "no equals sign" has no
    // split, so neither adds anything. ".a=b=c/d" gets the type "b=c/d", the 152-character type is
    // cut to 99 characters, both sides are lower-cased, and the empty line is skipped, which
    // leaves 3 extensions.
    list.LoadContentTypes(
        {"=text/html", "no equals sign", ".a=b=c/d", ".long=" + longType, ".UP=Text/Upper", ""});
    EXPECT_EQ(list.CountExtn(), 3);
    EXPECT_EQ(list.TypeFromExtn(".a"), "b=c/d");
    EXPECT_EQ(list.TypeFromExtn(".long"), longType.substr(0, 99));
    EXPECT_EQ(list.TypeFromExtn(".up"), "text/upper");
}

TEST(TMimeTypesList, EmptyDefaultTypesLoadNothing)
{
    TMimeTypesList list;
    ConfigureAsProgram(list);
    list.SetDefaultTypes({});
    // With no default lines there is nothing to load, so the list stays unloaded and every lookup
    // gives the unknown type.
    EXPECT_FALSE(list.LoadFromList());
    EXPECT_EQ(list.TypeFromExtn(".htm"), "application/octet-stream");
    EXPECT_FALSE(list.Loaded());
    EXPECT_EQ(list.CountExtn(), 0);
}

TEST(TMimeTypesList, ChangedDefaultTypesReload)
{
    TMimeTypesList list;
    ConfigureAsProgram(list);
    EXPECT_EQ(list.TypeFromExtn(".txt"), "text/plain");
    // Setting the same lines again keeps the table, while different lines unload it so that the
    // next lookup reloads it with them.
    list.SetDefaultTypes(TMimeTypesList::StandardTypes());
    EXPECT_TRUE(list.Loaded()); // same text: nothing to reload
    list.SetDefaultTypes({".txt=text/x-log"});
    EXPECT_FALSE(list.Loaded());
    EXPECT_EQ(list.TypeFromExtn(".txt"), "text/x-log");
}

TEST(TMimeTypesList, ClearEmptiesAndUnloads)
{
    TMimeTypesList list;
    ConfigureAsProgram(list);
    EXPECT_TRUE(list.LoadTypeList());
    // Clear both empties the table and marks it unloaded, so the next lookup loads the standard
    // list again.
    list.Clear();
    EXPECT_FALSE(list.Loaded());
    EXPECT_EQ(list.CountExtn(), 0);
    EXPECT_EQ(list.CountContent(), 0);
    EXPECT_EQ(list.TypeFromExtn(".gif"), "image/gif");
}

TEST_F(MimeFilesTest, MimeTypesFileFormat)
{
    // Each line is a type followed by extensions without dots, separated by spaces or tabs, with
    // CR LF accepted. The test expects .c (comment line), .d (a '#' after the tokens) and .ind
    // (indented line) to stay undefined, and application/x-none, which has no extension, adds
    // nothing. Type and extensions are lower-cased, and the last line is read even without a final
    // newline.
    const std::string file = WriteFile("mime.types", "# a comment line text/x-c c\n"
                                                     "text/x-foo  foo\tf\n"
                                                     "text/x-d d # comment after tokens\n"
                                                     "text/x-html htm\r\n"
                                                     "TEXT/X-UP UP\n"
                                                     "application/x-none\n"
                                                     "\n"
                                                     "  text/x-indented ind\n"
                                                     "text/x-last \t last1   last2");
    TMimeTypesList list;
    list.SetMimeTypeSrc(TMimeTypeSrc::MTypeMimeFile);
    list.SetMimeTypesFile(file);
    EXPECT_TRUE(list.LoadTypeList());
    // Loading an explicit file switches off on-demand reading of the system's table.
    EXPECT_FALSE(list.LoadOSonDemand());
    struct Case
    {
        const char* extn;
        const char* type;
    };
    const Case kCases[] = {
        {".foo", "text/x-foo"},
        {".f", "text/x-foo"},
        {".c", "application/octet-stream"},
        {".d", "application/octet-stream"},
        {".htm", "text/x-html"}, // the file wins over the standard list
        {".html", "text/html"},
        {".up", "text/x-up"},
        {".ind", "application/octet-stream"},
        {".last1", "text/x-last"},
        {".last2", "text/x-last"},
        {".png", "image/png"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.extn);
        EXPECT_EQ(list.TypeFromExtn(c.extn), c.type);
    }
}

TEST_F(MimeFilesTest, LookupsNeverReadTheSourceAgain)
{
    const std::string file = WriteFile("mime.types", "text/x-foo foo\n");
    TMimeTypesList list;
    list.SetMimeTypeSrc(TMimeTypeSrc::MTypeMimeFile);
    list.SetMimeTypesFile(file);
    EXPECT_EQ(list.TypeFromExtn(".foo"), "text/x-foo");
    // Rewriting the file has no effect on a loaded table; only an explicit LoadTypeList reads it
    // again.
    WriteFile("mime.types", "text/x-bar foo bar\n");
    EXPECT_EQ(list.TypeFromExtn(".foo"), "text/x-foo");
    EXPECT_EQ(list.TypeFromExtn(".bar"), "application/octet-stream");
    EXPECT_TRUE(list.LoadTypeList());
    EXPECT_EQ(list.TypeFromExtn(".bar"), "text/x-bar");
}

TEST_F(MimeFilesTest, MissingOrUnreadableSourcesLeaveTheStandardList)
{
    struct Case
    {
        const char* name;
        TMimeTypeSrc src;
        std::string file;
    };
    const Case kCases[] = {
        {"missing mime.types", TMimeTypeSrc::MTypeMimeFile, Folder() + "/missing.types"},
        {"mime.types is a folder", TMimeTypeSrc::MTypeMimeFile, Folder()},
        {"missing key file", TMimeTypeSrc::MTypeKeyFile, Folder() + "/missing.txt"},
        {"key file is a folder", TMimeTypeSrc::MTypeKeyFile, Folder()},
        {"resource", TMimeTypeSrc::MTypeRes, "MIMETYPES"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TMimeTypesList list;
        list.SetLoadOSonDemand(false);
        list.SetMimeTypeSrc(c.src);
        list.SetMimeTypesFile(c.file);
        // A source that cannot be read makes LoadTypeList report failure, yet the list counts as
        // loaded and answers from the standard list of 28 extensions; in this test the resource
        // source fails the same way.
        EXPECT_FALSE(list.LoadTypeList());
        EXPECT_TRUE(list.Loaded());
        EXPECT_EQ(list.CountExtn(), 28);
        EXPECT_EQ(list.TypeFromExtn(".css"), "text/css");
    }
}

TEST_F(MimeFilesTest, KeyFileSource)
{
    // Key-file lines are ".ext=type" with CR LF accepted and bad lines skipped, and a later line
    // wins. .foo is new and .htm already exists, so the count becomes 28 + 1 = 29.
    const std::string file =
        WriteFile("types.txt", ".foo=text/x-foo\r\n.htm=text/x-h\nnot a pair\n.foo=text/x-foo2\n");
    TMimeTypesList list;
    list.SetMimeTypeSrc(TMimeTypeSrc::MTypeKeyFile);
    list.SetMimeTypesFile(file);
    EXPECT_TRUE(list.LoadTypeList());
    EXPECT_EQ(list.TypeFromExtn(".foo"), "text/x-foo2");
    EXPECT_EQ(list.TypeFromExtn(".htm"), "text/x-h");
    EXPECT_EQ(list.TypeFromExtn(".html"), "text/html");
    EXPECT_EQ(list.CountExtn(), 29);
}

TEST_F(MimeFilesTest, OperatingSystemSource)
{
    const std::string osFile = WriteFile("os.types", "text/x-os os\ntext/x-htm htm\n");
    TMimeTypesList list;
    list.SetMimeTypeSrc(TMimeTypeSrc::MTypeOS);
    // The system's table is read from SetOSMimeTypesFile in mime.types format and, like the other
    // sources, is layered over the standard list.
    list.SetOSMimeTypesFile(osFile);
    EXPECT_TRUE(list.LoadTypeList());
    EXPECT_EQ(list.TypeFromExtn(".os"), "text/x-os");
    EXPECT_EQ(list.TypeFromExtn(".htm"), "text/x-htm");
    EXPECT_EQ(list.TypeFromExtn(".gif"), "image/gif");

    TMimeTypesList absent;
    absent.SetMimeTypeSrc(TMimeTypeSrc::MTypeOS);
    absent.SetOSMimeTypesFile(Folder() + "/absent.types");
    // A missing system file fails, but the standard list still loads.
    EXPECT_FALSE(absent.LoadWinReg());
    EXPECT_EQ(absent.CountExtn(), 28);
}

TEST_F(MimeFilesTest, UnknownExtensionLoadsTheSystemTableOnce)
{
    const std::string osFile = WriteFile("os.types", "text/x-os os\n");
    TMimeTypesList list;
    list.SetDefaultTypes({".mine=text/x-mine"});
    list.SetOSMimeTypesFile(osFile);
    // On-demand loading is on by default, and a lookup that finds its extension leaves it on.
    ASSERT_TRUE(list.LoadOSonDemand());
    EXPECT_EQ(list.TypeFromExtn(".mine"), "text/x-mine");
    EXPECT_TRUE(list.LoadOSonDemand());
    // The unknown extension replaces the table by the system's one.
    EXPECT_EQ(list.TypeFromExtn(".os"), "text/x-os");
    // The first unknown extension reads the system's table in place of the configured one, so
    // .mine is lost, and the switch turns itself off.
    EXPECT_FALSE(list.LoadOSonDemand());
    EXPECT_EQ(list.TypeFromExtn(".mine"), "application/octet-stream");
    // Switched off: a later unknown extension does not read the file again.
    WriteFile("os.types", "text/x-new new\n");
    EXPECT_EQ(list.TypeFromExtn(".new"), "application/octet-stream");
}

TEST_F(MimeFilesTest, SaveToFileWritesOnlyNewFiles)
{
    TMimeTypesList list;
    // GetContentTypes returns the lines in the order they were defined, not sorted by extension or
    // type.
    list.LoadContentTypes({".b=text/b", ".a=text/a", ".c=text/b"});
    std::vector<std::string> lines;
    list.GetContentTypes(lines);
    EXPECT_EQ(lines, (std::vector<std::string>{".b=text/b", ".a=text/a", ".c=text/b"}));

    const std::string target = Path("saved.txt");
    // The saved file holds one .ext=type line per entry ending in LF, which a key-file source can
    // load back.
    EXPECT_TRUE(list.SaveToFile(target));
    EXPECT_EQ(ReadFile(target), ".b=text/b\n.a=text/a\n.c=text/b\n");

    TMimeTypesList reloaded;
    reloaded.SetLoadOSonDemand(false);
    reloaded.SetMimeTypeSrc(TMimeTypeSrc::MTypeKeyFile);
    reloaded.SetMimeTypesFile(target);
    EXPECT_EQ(reloaded.TypeFromExtn(".c"), "text/b");

    const std::string existing = WriteFile("existing.txt", "keep me");
    // SaveToFile refuses to overwrite an existing file and fails when the folder is missing.
    EXPECT_FALSE(list.SaveToFile(existing));
    EXPECT_EQ(ReadFile(existing), "keep me");
    EXPECT_FALSE(list.SaveToFile(Folder() + "/no/such/folder.txt"));
}

TEST(FallbackContentType, SmallFixedTable)
{
    struct Case
    {
        const char* fileName;
        const char* type;
    };
    // The fixed table ignores case and knows only a few types, so .zip and .js fall back to
    // application/binary. The extension is taken from the last path component alone, which is why
    // "/dir.png/file" has none; an empty name also gives application/binary.
    const Case kCases[] = {
        {"index.HTM", "text/html"},
        {"page.html", "text/html"},
        {"/a/b/photo.jpeg", "image/jpeg"},
        {"script.wmlscriptc", "application/vnd.wap.wmlscriptc"},
        {"doc.xhtml", "application/xhtml+xml"},
        {"archive.zip", "application/binary"},
        {"app.js", "application/binary"},
        {"README", "application/binary"},
        {"trailing.", "application/binary"},
        {"/dir.png/file", "application/binary"},
        {"", "application/binary"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.fileName);
        EXPECT_EQ(FallbackContentType(c.fileName), c.type);
    }
}
