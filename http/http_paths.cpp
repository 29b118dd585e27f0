#include "http/http_paths.h"

#include <utility>

#include "util/file_snapshot.h"

namespace {

bool HasNul(std::string_view s)
{
    return s.find('\0') != std::string_view::npos;
}

// Index of the "/" of the first "/.." that is a whole segment (followed by
// "/" or the end), or npos.
std::size_t FindDotDotSegment(std::string_view r)
{
    for (auto p = r.find("/.."); p != std::string_view::npos; p = r.find("/..", p + 1)) {
        if (p + 3 == r.size() || r[p + 3] == '/')
            return p;
    }
    return std::string_view::npos;
}

// The decoded request path ends in a folder: in "/", "/." or "/..".
bool NamesFolder(std::string_view decoded)
{
    const std::string_view last = decoded.substr(decoded.rfind('/') + 1);
    return last.empty() || last == "." || last == "..";
}

} // namespace

std::string UrlDecodePath(std::string_view text, int codePage, bool detectUtf8)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char ch = text[i];
        if (ch == '%') {
            bytes += static_cast<char>(HexPairToByte(text.substr(i + 1)));
            i = std::min(text.size(), i + 3);
        } else {
            // "+" is a plus here: only form bodies use it for a blank.
            bytes += ch;
            ++i;
        }
    }
    if (codePage == kCodePageUtf8 || (detectUtf8 && DetectUtf8(bytes) != kUtf8Invalid))
        return bytes;
    return BytesToUnicode(bytes, codePage);
}

std::string NormalizeDocPath(std::string_view s)
{
    if (s.empty() || s == "." || s == "..")
        return {};
    std::string r(s);
    if (r.size() > 2 && r.ends_with("/."))
        r.resize(r.size() - 2);
    if (r == "/" || r == "/.")
        return "/";

    for (auto p = r.find("/./"); p != std::string::npos; p = r.find("/./"))
        r.erase(p, 2);

    for (auto p = FindDotDotSegment(r); p != std::string::npos; p = FindDotDotSegment(r)) {
        const auto prev = p == 0 ? std::string::npos : r.rfind('/', p - 1);
        if (prev != std::string::npos)
            r.erase(prev, p + 3 - prev); // "/segment/.." goes
        else if (p == 0)
            r.erase(1, 3); // ".." at the top stays at the top: "/../x" is "/x"
        else
            r.erase(0, std::min(r.size(), p + 4)); // relative: "segment/../" goes
    }
    // "/a/.." leaves nothing of an absolute name but its root.
    if (r.empty() && s.front() == '/')
        r = "/";
    return r;
}

bool IsDirectory(std::string_view name)
{
    if (name.empty() || HasNul(name))
        return false;
    std::string path(name);
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return StatFile(path).IsDirectory();
}

std::string SlashesToBackslashes(std::string_view s)
{
    return std::string(s);
}

std::string BackslashesToSlashes(std::string_view s)
{
    return std::string(s);
}

THttpDocumentMapping MapRequestPathToDocument(std::string_view path, std::string_view docDir,
                                              std::string_view defaultDoc)
{
    THttpDocumentMapping result;
    // The root of the file system takes part in comparisons as "" so that its
    // documents ("/x") start with root + "/" like any other's.
    std::string_view root = docDir;
    while (!root.empty() && root.back() == '/')
        root.remove_suffix(1);
    const bool rootUsable = !docDir.empty() && docDir.front() == '/';

    bool namesFolder = true;
    if (path == "/") {
        result.Document = root.empty() ? "/" : std::string(root);
    } else {
        const std::string decoded = SlashesToBackslashes(UrlDecodePath(path));
        namesFolder = NamesFolder(decoded);
        result.NotFoundFlag = HasNul(decoded);
        std::string joined(root);
        if (path.empty() || path.front() != '/')
            joined += '/';
        joined += decoded;
        result.Document = NormalizeDocPath(joined);
    }

    const std::string& doc = result.Document;
    if (!rootUsable) {
        result.OutsideFlag = true;
    } else if (doc.size() < root.size()) {
        result.OutsideFlag = true;
    } else if (doc.size() > root.size()) {
        // The "/" after the root keeps /srv/wwwX out of /srv/www.
        result.OutsideFlag = doc.compare(0, root.size(), root) != 0 || doc[root.size()] != '/';
    } else {
        result.OutsideFlag = doc != root;
    }
    if (!result.OutsideFlag && doc.size() > root.size())
        result.HiddenFlag = HasHiddenSegment(std::string_view(doc).substr(root.size()));

    if (result.NotFoundFlag)
        return result;
    // The look-up that decides about the default document also tells what
    // the document is, whichever name it ends up being.
    result.DirectoryKnown = !doc.empty();
    if (result.DirectoryKnown)
        result.DocumentSnapshot = StatFile(doc);
    const bool directory = result.DocumentSnapshot.IsDirectory();
    result.DocumentIsDirectory = directory;
    if (!directory) {
        // A name written as a folder ("/a.txt/", "/a.txt/.") that is not
        // one names nothing: a file has no contents to list or to enter.
        result.NotFoundFlag = namesFolder;
        return result;
    }
    // A path that ends in "." or ".." already names the folder itself.
    result.FolderWithoutSlash = !namesFolder;
    // Only a regular file counts as the default document: a directory or a
    // FIFO of that name leaves the folder to be listed.
    std::string candidate = doc;
    if (candidate.back() != '/')
        candidate += '/';
    candidate += defaultDoc;
    if (TFileSnapshot index = StatFile(candidate); index.IsRegular()) {
        result.Document = std::move(candidate);
        result.DocumentSnapshot = index;
        result.DocumentIsDirectory = false;
    }
    return result;
}

bool HasHiddenSegment(std::string_view path)
{
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        // "." and ".." are steps, not names.
        if (segment.starts_with('.') && segment != "." && segment != "..")
            return true;
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return false;
}
