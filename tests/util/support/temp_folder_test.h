#pragma once
// Test support for code that reads and writes files.
//
// TempFolderTest gives each test a fresh folder under the system temporary
// folder, removed with everything in it when the test ends.

#include <gtest/gtest.h>

#include <string>

class TempFolderTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    const std::string& Folder() const { return FFolder; }
    // The full name of name inside the folder; nothing is created.
    std::string Path(const std::string& name) const { return FFolder + "/" + name; }
    // Writes content to name inside the folder and returns its full name.
    std::string WriteFile(const std::string& name, const std::string& content) const;
    // The whole content of a file; empty when it cannot be read.
    static std::string ReadFile(const std::string& path);

private:
    std::string FFolder;
};
