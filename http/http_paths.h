#pragma once
// From a request path to a file name below the document folder.
//
// The request path arrives percent-encoded (/docs/a%20b.txt). It is decoded
// first, so an encoded slash separates segments like a plain one, then put
// after the document folder and normalised ("." and ".." segments resolved as
// text), and only then compared with the folder: whatever the client wrote,
// the name that is opened is the one that was checked.
//
// Paths use "/". Names compare case-sensitively: Linux file names are, and a
// case-insensitive test would let /srv/WWW pass as inside /srv/www. A
// decoded path holding a NUL byte names no file: a system call would read it
// cut short at the NUL, so it is reported instead of being looked up.

#include <string>
#include <string_view>

#include "util/file_snapshot.h"
#include "util/text.h"

// Percent-decodes a request path: "%" takes the next two characters as a hex
// pair (blanks skipped, digits read up to the first non-hex character, 0 when
// none; both positions are consumed in any case). "+" stays a plus: only form
// bodies write a blank that way, and a file may be named "a+b.txt". The
// bytes are UTF-8 when codePage is UTF-8 or, with detectUtf8, when they are
// valid UTF-8; otherwise they are converted from codePage (code page 0 passes
// them through unchanged).
[[nodiscard]] std::string UrlDecodePath(std::string_view text, int codePage = kCodePageAnsi,
                                        bool detectUtf8 = true);

// Resolves "." and ".." segments as text, keeping every other character and
// the case. "", "." and ".." give ""; "/" and "/." give "/"; a trailing "/."
// is dropped; ".." at the top stays at the top (/../x gives /x). Only whole
// segments count: "..x" and "x.." are names like any other.
[[nodiscard]] std::string NormalizeDocPath(std::string_view s);

// True when the name (one trailing "/" ignored, symbolic links followed) is a
// directory. A name holding a NUL byte is not.
[[nodiscard]] bool IsDirectory(std::string_view name);

// The request path separator and the file name separator are both "/" here:
// these keep the two views of a path apart in the code and change nothing.
// A backslash is an ordinary character of a Linux file name.
[[nodiscard]] std::string SlashesToBackslashes(std::string_view s);
[[nodiscard]] std::string BackslashesToSlashes(std::string_view s);

// Where a request path leads.
struct THttpDocumentMapping
{
    // Full file name of the document (the default document appended when it
    // applies).
    std::string Document;
    // The document does not lie inside the document folder: answer 403
    // unless serving outside the folder is allowed.
    bool OutsideFlag = false;
    // The path names no file: the decoded path holds a NUL byte, or it is
    // written as a folder ("/a.txt/", "/a.txt/.") where there is none.
    // Answer 404.
    bool NotFoundFlag = false;
    // A name below the document folder begins with "." (a hidden file or
    // folder, or something inside one): not served unless hidden files are.
    bool HiddenFlag = false;
    // The path names a folder but does not end with "/": the client is sent
    // to the "/" form, against which the links inside the folder resolve.
    bool FolderWithoutSlash = false;
    // What the look-ups made for the default document found at Document,
    // so that the caller can decide "directory or not" without asking the
    // file system again: DirectoryKnown is set when Document itself was
    // looked up, DocumentIsDirectory when it named a directory then.
    bool DirectoryKnown = false;
    bool DocumentIsDirectory = false;
    // That look-up of Document, when DirectoryKnown: a caller that serves
    // the file right away needs no look-up of its own.
    TFileSnapshot DocumentSnapshot;
};

// Maps a raw request path (percent-encoded, query removed) to the document
// below docDir. docDir is an absolute, normalised folder name without a
// trailing "/", or "/" itself for the root of the file system. Anything else
// (empty or relative) would put the name at the mercy of the working
// directory, so every document then counts as outside. The default document
// is appended to a directory that holds it as a regular file; "/dir" and
// "/dir/" both get it, and "/dir" is marked FolderWithoutSlash.
[[nodiscard]] THttpDocumentMapping MapRequestPathToDocument(std::string_view path,
                                                            std::string_view docDir,
                                                            std::string_view defaultDoc);

// True when a segment of the path is a name beginning with "." ("." and ".."
// themselves are steps, not names).
[[nodiscard]] bool HasHiddenSegment(std::string_view path);
