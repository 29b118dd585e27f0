#pragma once
// TMimeTypesList maps file extensions (".html", leading dot included) to
// content types ("text/html") and back.
//
// The table fills itself at the first lookup from the source chosen by
// MimeTypeSrc; whatever the source, the built-in list of 28 common types is
// merged in afterwards without replacing what the source said. Later lookups
// are hash probes and never read a source again, except that with
// LoadOSonDemand set the first unknown extension replaces the table once by
// the operating system's table (/etc/mime.types) plus the built-in list.
// Keys are stored lower case, so lookups ignore ASCII case. The class fires
// no events, holds no lock and belongs to one thread.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

enum class TMimeTypeSrc { MTypeList, MTypeOS, MTypeMimeFile, MTypeKeyFile, MTypeRes };

class TMimeTypesList
{
public:
    TMimeTypesList();

    // Content type of an extension given with its leading dot; UnknownType
    // when unknown.
    [[nodiscard]] std::string TypeFromExtn(std::string_view extn);
    // TypeFromExtn of the text from the last "." after the last "/".
    [[nodiscard]] std::string TypeFromFile(std::string_view fileName);
    // First extension recorded for a content type; empty when unknown.
    [[nodiscard]] std::string TypeGetExtn(std::string_view content);

    // Clear, then load from the source chosen by MimeTypeSrc.
    bool LoadTypeList();
    void Clear();
    [[nodiscard]] int CountExtn() const { return static_cast<int>(FExtensionList.Count()); }
    [[nodiscard]] int CountContent() const { return static_cast<int>(FContentList.Count()); }

    // Adds one pair; true when the table changed. Refused unless the
    // extension starts with "." and the content type contains "/".
    bool AddContentType(std::string_view extn, std::string_view content, bool ignoreDup);
    // Adds every "extension=content type" line of a list; other lines are
    // ignored.
    void AddContentTypes(const std::vector<std::string>& list, bool ignoreDup);
    // Clear, mark loaded, add the list with later lines winning.
    bool LoadContentTypes(const std::vector<std::string>& list);
    // One "extension=content type" line per extension, in the order the
    // extensions were added. Does not load the table.
    void GetContentTypes(std::vector<std::string>& list) const;

    // The loaders. Each but LoadFromList ends by merging the built-in list;
    // each returns whether its source could be read.
    bool LoadFromList();
    bool LoadFromOS();
    bool LoadWinReg() { return LoadFromOS(); }
    bool LoadMimeFile(std::string_view fileName);
    bool LoadFromFile(std::string_view fileName);
    // Linux programs carry no resources: always false, built-in list merged.
    bool LoadFromResource(std::string_view resName);

    // Writes GetContentTypes to a new file; false, writing nothing, when the
    // file exists already or writing fails.
    bool SaveToFile(std::string_view fileName) const;

    bool LoadOSonDemand() const { return FLoadOSonDemand; }
    void SetLoadOSonDemand(bool value) { FLoadOSonDemand = value; }
    const std::string& MimeTypesFile() const { return FMimeTypesFile; }
    void SetMimeTypesFile(std::string_view value) { FMimeTypesFile = value; }
    const std::vector<std::string>& DefaultTypes() const { return FDefaultTypes; }
    // A list that differs from the current one is copied and the table is
    // loaded again at the next lookup.
    void SetDefaultTypes(const std::vector<std::string>& value);
    TMimeTypeSrc MimeTypeSrc() const { return FMimeTypeSrc; }
    void SetMimeTypeSrc(TMimeTypeSrc value) { FMimeTypeSrc = value; }
    const std::string& UnknownType() const { return FUnknownType; }
    void SetUnknownType(std::string_view value) { FUnknownType = value; }
    // Where the operating system's table lives; "/etc/mime.types".
    const std::string& OSMimeTypesFile() const { return FOSMimeTypesFile; }
    void SetOSMimeTypesFile(std::string_view value) { FOSMimeTypesFile = value; }
    [[nodiscard]] bool Loaded() const { return FLoaded; }

    // The built-in list, ".htm=text/html" and so on.
    [[nodiscard]] static const std::vector<std::string>& StandardTypes();

    // Expires when this table is destroyed. A user that keeps a plain
    // pointer to the table (the HTTP server does) keeps this beside it and
    // checks it before each use, so the two may be destroyed in any order.
    [[nodiscard]] std::weak_ptr<const void> Lifetime() const { return FLifetime.Token; }

private:
    // One token per object: a copy is another table with its own lifetime.
    struct TLifetime
    {
        std::shared_ptr<const int> Token = std::make_shared<const int>(0);
        TLifetime() = default;
        TLifetime(const TLifetime&) : TLifetime() {}
        TLifetime& operator=(const TLifetime&) { return *this; }
    };

    // A list of lower-case texts, each with an integer, found by exact text
    // through a hash index; entries are only appended.
    class THashedList
    {
    public:
        [[nodiscard]] int IndexOf(std::string_view key) const;
        int Add(std::string key, int value);
        void Clear();
        [[nodiscard]] std::size_t Count() const { return FItems.size(); }
        [[nodiscard]] const std::string& Key(int index) const { return FItems[index].first; }
        [[nodiscard]] int Value(int index) const { return FItems[index].second; }
        void SetValue(int index, int value) { FItems[index].second = value; }

    private:
        // Keys are stored lower case; hashing and comparing with ASCII case
        // folded lets a lookup take the caller's text as it is.
        struct TFoldedHash
        {
            using is_transparent = void;
            std::size_t operator()(std::string_view s) const noexcept;
        };
        struct TFoldedEqual
        {
            using is_transparent = void;
            bool operator()(std::string_view a, std::string_view b) const noexcept;
        };
        std::vector<std::pair<std::string, int>> FItems;
        std::unordered_map<std::string, int, TFoldedHash, TFoldedEqual> FIndex;
    };

    void EnsureLoaded();
    int FindExtension(std::string_view extn);
    void RelinkContent(int content);
    bool ReadMimeTypesFormat(const std::string& fileName);
    void AddStandardTypes();

    THashedList FContentList;
    THashedList FExtensionList;
    std::vector<std::string> FDefaultTypes;
    std::vector<std::string> FStndTypes;
    std::string FUnknownType = "application/octet-stream";
    std::string FMimeTypesFile = "/etc/apache2/mime.types";
    std::string FOSMimeTypesFile = "/etc/mime.types";
    bool FLoadOSonDemand = true;
    bool FLoaded = false;
    TMimeTypeSrc FMimeTypeSrc = TMimeTypeSrc::MTypeList;
    TLifetime FLifetime;
};

// Content type used when no TMimeTypesList is attached: a small fixed table,
// "application/binary" for anything it does not know.
[[nodiscard]] std::string FallbackContentType(std::string_view fileName);
