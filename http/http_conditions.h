#pragma once
// Conditional requests: which of 200 (go on), 304 and 412 a request earns
// against the current version of a document, and whether If-Range lets its
// ranges stand.
//
// The conditions are evaluated in this order, each one only when the one
// before it did not decide:
//
//     If-Match present            no match (strong)           -> 412
//     else If-Unmodified-Since    modified after the date      -> 412
//     If-None-Match present       match (weak)  -> 304 for GET and HEAD,
//                                                  412 for other methods
//     else If-Modified-Since      GET or HEAD, not modified since -> 304
//
// A date that is not a valid HTTP-date, or a date field given more than
// once, leaves its condition out. Everything here is pure: fields in, the
// outcome out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The conditional fields of one request, as the header lines gave them. A
// list field given on several lines is joined with ", " in order.
struct TConditionalFields
{
    std::optional<std::string> IfMatch;
    std::optional<std::string> IfNoneMatch;
    // Unix seconds of valid dates; empty when absent or unreadable.
    std::optional<std::int64_t> IfModifiedSince;
    std::optional<std::int64_t> IfUnmodifiedSince;
};

// Reads the conditional fields from the request's header lines (line ends
// removed). Field names are matched ignoring ASCII case.
[[nodiscard]] TConditionalFields ReadConditionalFields(const std::vector<std::string>& lines);

// The version of the document the conditions are tested against.
struct TDocumentValidators
{
    std::string_view EntityTag; // with its quotes (and W/ when weak); may be empty
    // Last-write time in whole Unix seconds; empty when unknown.
    std::optional<std::int64_t> LastModified;
};

enum class TConditionOutcome { coProceed, coNotModified, coPreconditionFailed };

// safeMethod: GET or HEAD. checkModifiedSince: false when the server is set
// to ignore If-Modified-Since (or the caller otherwise leaves it out).
[[nodiscard]] TConditionOutcome EvaluateConditions(const TConditionalFields& fields,
                                                   const TDocumentValidators& current,
                                                   bool safeMethod, bool checkModifiedSince);

// If-Range (fieldValue not empty): the ranges stand when the field holds the
// current entity tag, compared strongly (a weak tag on either side never
// matches), or an HTTP-date equal to the Last-Modified time that lies at
// least one second before nowUnix, the time the answer is dated. Anything
// else, an unreadable value included, answers the whole document.
[[nodiscard]] bool IfRangeHolds(std::string_view fieldValue, const TDocumentValidators& current,
                                std::int64_t nowUnix);
