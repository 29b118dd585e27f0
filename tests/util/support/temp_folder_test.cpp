/*
 * Implements the per-test folder: SetUp creates a uniquely named folder with mkdtemp, TearDown
 * deletes it with everything inside, and WriteFile and ReadFile move whole files as raw bytes.
 */
#include "util/support/temp_folder_test.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

void TempFolderTest::SetUp()
{
    std::string pattern = ::testing::TempDir() + "tamberlux_XXXXXX";
    // mkdtemp rewrites the six X characters in place, so pattern afterwards holds the created
    // name; on failure ASSERT_NE ends SetUp with FFolder still empty.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    FFolder = pattern;
}

void TempFolderTest::TearDown()
{
    // Links inside are removed, never followed.
    std::error_code ignored;
    // FFolder is empty when SetUp failed; the error_code overload reports failures instead of
    // throwing.
    if (!FFolder.empty())
        std::filesystem::remove_all(FFolder, ignored);
}

std::string TempFolderTest::WriteFile(const std::string& name, const std::string& content) const
{
    const std::string path = Path(name);
    // The unnamed stream closes at the end of this statement, so the file is complete before its
    // name is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

std::string TempFolderTest::ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // When the file could not be opened nothing is copied, which gives the empty result.
    text << in.rdbuf();
    return text.str();
}
