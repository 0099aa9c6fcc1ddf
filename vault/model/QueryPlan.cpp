/*
 * Checks a search plan against fixed rules, compares plans, and supplies the date, text and
 * time-zone helpers that both jobs rest on. validate() runs its checks in a fixed order and throws
 * at the first broken rule, so moving a check can change which error a caller sees. It parses date
 * bounds into seconds, counts text lengths in user-perceived characters, and looks file formats up
 * in two tables that must agree with each other. Equality works from the outside in: the plan
 * compares its filters, which compare their parts, and most free texts end in canonicallyEqual().
 * The tables are built on first use and not changed afterwards.
 */
#include "vault/model/QueryPlan.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace tessaril {
namespace {

using Error = QueryPlanV1::ValidationError;

[[noreturn]] void fail(Error error) { throw QueryPlanV1::ValidationFailure(error); }

// Trimmed of white space and line breaks, Unicode ones included.
bool isBlankUnicode(std::string_view text) {
    // Invalid UTF-8 becomes U+FFFD here, which is not white space, so broken bytes count as
    // content.
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    for (int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        if (!u_isUWhiteSpace(c)) return false;
        // A code point above U+FFFF takes two UTF-16 units; stepping by one would land in the
        // middle of it.
        i += U16_LENGTH(c);
    }
    // Empty text also ends here and counts as blank.
    return true;
}

// Days from 1970-01-01 to a date of the Gregorian calendar, negative before it. The date must
// already be valid. For 2025-03-01: era 5, yoe 25, doy 0, doe 25 * 365 + 6 - 0 + 0 = 9131, so 5 *
// 146097 + 9131 - 719468 = 20148.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before. This puts
    // the leap day at the end of the counted year, where it shifts no later month.
    y -= m <= 2;
    // Rounds down for negative years too: January of year 0 gives y = -1 and era -1. Plain
    // division would give era 0 and a negative yoe, which does not fit the unsigned type.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March becomes month 0 and February month 11. January 1 gives (153 * 10 + 2) / 5 = 306, the
    // number of days from March 1 through December 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years. For 1970-01-01 the first two terms add up to
    // 719468, which makes that day 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// Works on fixed character positions and accepts only an upper-case T and either Z or a signed
// hh:mm offset. A fraction, a lower-case letter, a leap second (60) or trailing text gives
// nothing.
std::optional<std::int64_t> parseInternetDateTime(std::string_view t) {
    const auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
        if (at + count > t.size()) return std::nullopt;
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
            value = value * 10 + (t[i] - '0');
        }
        return value;
    };
    // The length test must come first: it makes the fixed indexes below and substr(19) valid.
    // Twenty is the 19 characters of date and time plus a Z.
    if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
    const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
               minute = digits(14, 2), second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    static constexpr int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    // The table allows 29 days for February, so the 29th needs the separate leap test: 2000 has
    // it, 1900 does not. The month was checked above, which keeps the index in range.
    if (*day > monthDays[*month - 1] || (*month == 2 && *day == 29 && !leap)) return std::nullopt;
    std::int64_t offset = 0;
    const auto zone = t.substr(19);
    if (zone == "Z") {
        offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        const auto oh = digits(20, 2), om = digits(23, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        offset = (*oh * 3600 + *om * 60) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const std::int64_t days = daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    // Local time runs ahead of UTC for a positive offset, so the offset is subtracted:
    // 2025-03-01T00:00:00Z is 20148 * 86400 = 1740787200, and the same text with +08:00 is 28800
    // less.
    return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

std::size_t graphemeCount(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without an iterator the byte count stands in. It is never smaller than the character count,
    // so the length limits in validate() can only become stricter.
    if (U_FAILURE(status)) return text.size();
    const icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The iterator keeps referring to s, so s has to stay alive and unchanged until the loop ends.
    iterator->setText(s);
    std::size_t count = 0;
    // The iterator starts at 0 and each further boundary closes one character: "e" plus a
    // combining accent counts 1, empty text 0.
    for (int32_t p = iterator->next(); p != icu::BreakIterator::DONE; p = iterator->next()) ++count;
    return count;
}

bool isKnownTimeZoneIdentifier(std::string_view identifier) {
    if (identifier.empty()) return false;
    const icu::UnicodeString id =
        icu::UnicodeString::fromUTF8(icu::StringPiece(identifier.data(), static_cast<int32_t>(identifier.size())));
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(id));
    icu::UnicodeString back;
    zone->getID(back);
    // ICU does not fail on an unknown identifier but returns a zone named Etc/Unknown, so the name
    // it gives back is the test.
    return back != icu::UnicodeString("Etc/Unknown");
}

std::string currentTimeZoneIdentifier() {
    // Asks the host system rather than ICU's default zone, which a process can set to something
    // else.
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
    icu::UnicodeString id;
    zone->getID(id);
    std::string text;
    id.toUTF8String(text);
    return text;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    // Identical bytes need no normalisation, so the common case stays cheap.
    if (a == b) return true;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return false;
    const auto composed = [&](std::string_view text) {
        UErrorCode error = U_ZERO_ERROR;
        icu::UnicodeString s = nfc->normalize(
            icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))), error);
        return s;
    };
    // U+00E9 and "e" plus U+0301 compose to the same text and match. Case differences and
    // compatibility forms such as the "fi" ligature stay different.
    return composed(a) == composed(b);
}

namespace {
bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!canonicallyEqual(a[i], b[i])) return false;
    return true;
}
// An absent text differs from a present but empty one. The presence test has to come first,
// because the last line reads b whenever a is set.
bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || canonicallyEqual(*a, *b);
}
bool sameOptionalTexts(const std::optional<std::vector<std::string>>& a,
                       const std::optional<std::vector<std::string>>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || sameTexts(*a, *b);
}
}  // namespace

// Written out because a defaulted comparison would compare the text byte by byte; the same holds
// for the other comparisons below.
bool QueryPlanV1::TimeOfDay::operator==(const TimeOfDay& o) const {
    return field == o.field && period == o.period && canonicallyEqual(timeZoneID, o.timeZoneID);
}
bool QueryPlanV1::TagFilter::operator==(const TagFilter& o) const {
    return match == o.match && sameTexts(ids, o.ids);
}
bool QueryPlanV1::FolderFilter::operator==(const FolderFilter& o) const {
    return includeDescendants == o.includeDescendants && canonicallyEqual(managedPath, o.managedPath);
}
bool QueryPlanV1::FilenameFilter::operator==(const FilenameFilter& o) const {
    return match == o.match && canonicallyEqual(value, o.value);
}
bool QueryPlanV1::Confirmation::operator==(const Confirmation& o) const {
    return canonicallyEqual(sourceText, o.sourceText) && canonicallyEqual(reason, o.reason) &&
           sameTexts(options, o.options);
}
// Date bounds are compared as written, so a bound ending in Z and one ending in +00:00 differ even
// at the same instant.
bool QueryPlanV1::Filters::operator==(const Filters& o) const {
    return fileKind == o.fileKind && sameOptionalText(fileFormat, o.fileFormat) && date == o.date &&
           timeOfDay == o.timeOfDay && tag == o.tag && sizeBytes == o.sizeBytes &&
           importanceDisplay == o.importanceDisplay && favorite == o.favorite &&
           sameOptionalTexts(requiredText, o.requiredText) && folder == o.folder && filename == o.filename &&
           imageDimensions == o.imageDimensions;
}
bool QueryPlanV1::operator==(const QueryPlanV1& o) const {
    return version == o.version && source == o.source && canonicallyEqual(originalText, o.originalText) &&
           canonicallyEqual(normalizedText, o.normalizedText) && canonicallyEqual(semanticQuery, o.semanticQuery) &&
           filters == o.filters && sort == o.sort && status == o.status && needsConfirmation == o.needsConfirmation;
}

const std::vector<std::string>& QueryPlanV1::extensions(FileKind kind) {
    static const std::map<FileKind, std::vector<std::string>> table = {
        {FileKind::image, {"jpg", "jpeg", "png", "heic", "heif", "gif", "webp", "tif", "tiff", "bmp", "raw"}},
        {FileKind::document, {"pdf", "md", "txt", "rtf", "doc", "docx", "pages", "odt"}},
        {FileKind::pdf, {"pdf"}},
        {FileKind::excel, {"xls", "xlsx"}},
        {FileKind::xls, {"xls"}},
        {FileKind::xlsx, {"xlsx"}},
        {FileKind::word, {"doc", "docx"}},
        {FileKind::spreadsheet, {"xls", "xlsx", "numbers", "ods", "csv", "tsv"}},
        {FileKind::presentation, {"ppt", "pptx", "key", "odp"}},
        {FileKind::audio, {"mp3", "wav", "m4a", "aac", "aiff", "flac", "ogg"}},
        {FileKind::video, {"mp4", "mov", "m4v", "avi", "mkv", "webm"}},
        {FileKind::archive, {"zip", "7z", "rar", "tar", "gz", "bz2"}},
    };
    // A kind without a row makes at() throw std::out_of_range, so a new FileKind needs a row here.
    return table.at(kind);
}

// Only "jpeg" and "tiff" stand for two extensions; each other key is its own extension. Spellings
// such as "jpg" and "tif" are not keys, so validate() refuses them as a format.
const std::map<std::string, std::vector<std::string>, std::less<>>& QueryPlanV1::fileFormatExtensions() {
    static const auto table = [] {
        std::map<std::string, std::vector<std::string>, std::less<>> map{{"jpeg", {"jpg", "jpeg"}},
                                                                          {"tiff", {"tif", "tiff"}}};
        for (const char* key : {"png", "heic", "heif", "gif", "webp", "bmp", "doc", "docx", "md", "txt", "rtf", "pages",
                                "odt", "numbers", "ods", "csv", "tsv", "ppt", "pptx", "key", "odp", "mp3", "wav", "m4a",
                                "aac", "aiff", "flac", "ogg", "mp4", "mov", "m4v", "avi", "mkv", "webm", "zip", "7z",
                                "rar", "tar", "gz", "bz2"})
            map.emplace(key, std::vector<std::string>{key});
        return map;
    }();
    return table;
}

void QueryPlanV1::validate() const {
    const auto& f = filters;
    if (version == 1) {
        // Version 1 plans may not carry these four filters.
        if (f.fileFormat || f.folder || f.filename || f.imageDimensions) fail(Error::unknownVersion);
    } else if (version != 2) {
        fail(Error::unknownVersion);
    }
    if (status == Status::ready) {
        if (isBlankUnicode(originalText)) fail(Error::emptyInput);
        if (!needsConfirmation.empty()) fail(Error::invalidStatus);
    } else if (needsConfirmation.empty()) {
        fail(Error::invalidStatus);
    }
    if (f.date) {
        const auto from = parseInternetDateTime(f.date->fromInclusive);
        const auto to = parseInternetDateTime(f.date->toExclusive);
        // Bounds are compared as instants, so they may use different offsets. The end is
        // exclusive, so equal bounds would be an empty range and are refused.
        if (!from || !to || *from >= *to) fail(Error::invalidDate);
    }
    if (f.timeOfDay) {
        if (!isKnownTimeZoneIdentifier(f.timeOfDay->timeZoneID)) fail(Error::invalidTimeOfDay);
        // The fields must be identical: "any" on one side does not match createdAt on the other.
        if (f.date && f.date->field != f.timeOfDay->field) fail(Error::invalidTimeOfDay);
    }
    if (f.tag) {
        if (f.tag->ids.empty()) fail(Error::invalidTag);
        for (const auto& id : f.tag->ids)
            if (id.empty()) fail(Error::invalidTag);
    }
    if (f.sizeBytes) {
        const auto& r = *f.sizeBytes;
        // One bound is enough. With both, the range must hold at least one size: 0 to 1 passes and
        // 5 to 5 does not.
        if (!r.fromInclusive && !r.toExclusive) fail(Error::invalidSize);
        if (r.fromInclusive && *r.fromInclusive < 0) fail(Error::invalidSize);
        if (r.toExclusive && *r.toExclusive < 1) fail(Error::invalidSize);
        if (r.fromInclusive && r.toExclusive && *r.fromInclusive >= *r.toExclusive) fail(Error::invalidSize);
    }
    if (f.importanceDisplay && (f.importanceDisplay->value < 0 || f.importanceDisplay->value > 10))
        fail(Error::invalidImportance);
    if (f.fileFormat) {
        if (!f.fileKind) fail(Error::invalidFileFormat);
        const auto found = fileFormatExtensions().find(*f.fileFormat);
        if (found == fileFormatExtensions().end()) fail(Error::invalidFileFormat);
        const auto& kindExtensions = extensions(*f.fileKind);
        // Every extension of the format must belong to the kind: "jpeg" passes with image, which
        // lists jpg and jpeg, while "csv" passes with spreadsheet but not with excel.
        for (const auto& extension : found->second)
            if (std::find(kindExtensions.begin(), kindExtensions.end(), extension) == kindExtensions.end())
                fail(Error::invalidFileFormat);
    }
    if (f.requiredText) {
        if (f.requiredText->size() > 8) fail(Error::invalidRequiredText);
        for (const auto& text : *f.requiredText)
            if (isBlankUnicode(text) || graphemeCount(text) > 128) fail(Error::invalidRequiredText);
    }
    if (f.folder) {
        const std::string_view path = f.folder->managedPath;
        if (path.empty() || path.front() == '/') fail(Error::invalidFolder);
        std::size_t start = 0;
        // Looks at each part between slashes: "a/../b" is refused at its second part, "a..b"
        // passes. The last part ends at path.size(), which moves start past the end and stops the
        // loop. Empty parts are accepted.
        while (start <= path.size()) {
            const auto end = std::min(path.find('/', start), path.size());
            const auto part = path.substr(start, end - start);
            if (part == "." || part == "..") fail(Error::invalidFolder);
            start = end + 1;
        }
    }
    // Unlike required text, a name of white space alone is accepted.
    if (f.filename && (f.filename->value.empty() || graphemeCount(f.filename->value) > 128)) fail(Error::invalidFilename);
    if (f.imageDimensions) {
        const auto& d = *f.imageDimensions;
        if (!d.minWidth && !d.minHeight && !d.orientation) fail(Error::invalidImageDimensions);
        for (const auto& minimum : {d.minWidth, d.minHeight})
            if (minimum && (*minimum < 1 || *minimum > 100'000)) fail(Error::invalidImageDimensions);
        // A plan without a file kind may still carry image dimensions.
        if (f.fileKind && *f.fileKind != FileKind::image) fail(Error::invalidImageDimensions);
    }
}

}  // namespace tessaril
