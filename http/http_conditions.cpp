/*
 * Reads a request's header lines into conditional fields, then judges them against the document's
 * current validators. ReadConditionalFields collects the If-Match and If-None-Match lists and the
 * two dates, and EvaluateConditions turns those fields into proceed, 304 or 412. IfRangeHolds
 * judges a single If-Range value on its own. No state is shared: the reader's result is simply the
 * evaluator's input.
 */
#include "http/http_conditions.h"

#include "http/http_entity_tag.h"
#include "util/http_date.h"

namespace {

// True when line starts with name (which holds the colon), ASCII case
// ignored; value then holds the rest with blanks and tabs trimmed.
bool FieldValue(std::string_view line, std::string_view name, std::string_view& value)
{
    if (line.size() < name.size())
        return false;
    // Only the line's characters are lowered, so name must be passed in lower case; "IF-MATCH:"
    // and "If-Match:" both match "if-match:".
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i])
            return false;
    }
    value = line.substr(name.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    // The trailing '\r' is trimmed as well, so a line still ending in CR keeps a clean value.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
        value.remove_suffix(1);
    return true;
}

void AppendListField(std::optional<std::string>& field, std::string_view value)
{
    // Two lines "If-Match: \"a\"" and "If-Match: \"b\"" give "\"a\", \"b\"".
    if (!field)
        field.emplace(value);
    else
        *field += ", " + std::string(value);
}

// A date field: a second occurrence leaves the condition out.
void SetDateField(std::optional<std::int64_t>& field, bool& seen, std::string_view value)
{
    std::int64_t seconds = 0;
    // seen stays true after the first occurrence, so a second and every later one leave the field
    // empty.
    if (!seen && ParseHttpDate(value, seconds))
        field = seconds;
    else
        field.reset();
    seen = true;
}

} // namespace

TConditionalFields ReadConditionalFields(const std::vector<std::string>& lines)
{
    TConditionalFields fields;
    bool modifiedSeen = false;
    bool unmodifiedSeen = false;
    for (const std::string& line : lines) {
        // Every conditional field starts with "If-"; most lines do not.
        if (line.size() < 3 || (line[0] != 'I' && line[0] != 'i'))
            continue;
        std::string_view value;
        if (FieldValue(line, "if-match:", value))
            AppendListField(fields.IfMatch, value);
        else if (FieldValue(line, "if-none-match:", value))
            AppendListField(fields.IfNoneMatch, value);
        else if (FieldValue(line, "if-modified-since:", value))
            SetDateField(fields.IfModifiedSince, modifiedSeen, value);
        else if (FieldValue(line, "if-unmodified-since:", value))
            SetDateField(fields.IfUnmodifiedSince, unmodifiedSeen, value);
    }
    return fields;
}

TConditionOutcome EvaluateConditions(const TConditionalFields& fields,
                                     const TDocumentValidators& current, bool safeMethod,
                                     bool checkModifiedSince)
{
    if (fields.IfMatch) {
        if (!EntityTagListMatches(*fields.IfMatch, current.EntityTag, false))
            return TConditionOutcome::coPreconditionFailed;
    } else if (fields.IfUnmodifiedSince && current.LastModified &&
               *current.LastModified > *fields.IfUnmodifiedSince) {
        return TConditionOutcome::coPreconditionFailed;
    }

    if (fields.IfNoneMatch) {
        // The true argument asks for weak comparison here.
        if (EntityTagListMatches(*fields.IfNoneMatch, current.EntityTag, true))
            return safeMethod ? TConditionOutcome::coNotModified
                              : TConditionOutcome::coPreconditionFailed;
    } else if (safeMethod && checkModifiedSince && fields.IfModifiedSince &&
               current.LastModified && *current.LastModified <= *fields.IfModifiedSince) {
        return TConditionOutcome::coNotModified;
    }
    return TConditionOutcome::coProceed;
}

bool IfRangeHolds(std::string_view fieldValue, const TDocumentValidators& current,
                  std::int64_t nowUnix)
{
    // A weak tag in the field never lets the ranges stand.
    if (fieldValue.starts_with("W/"))
        return false;
    if (fieldValue.starts_with("\""))
        return !current.EntityTag.empty() && !current.EntityTag.starts_with("W/") &&
               fieldValue == current.EntityTag;
    std::int64_t date = 0;
    if (!ParseHttpDate(fieldValue, date) || !current.LastModified)
        return false;
    // With LastModified 500, nowUnix 500 gives false and nowUnix 501 gives true.
    return date == *current.LastModified && nowUnix - *current.LastModified >= 1;
}
