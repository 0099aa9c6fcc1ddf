/*
 * Normalises, lowercases, counts, cuts, validates, trims and compares UTF-8 text with the help of
 * ICU. Composing and lowercasing pass through a shared function that transforms well-formed
 * stretches and copies ill-formed bytes, with shortcuts for plain ASCII. Comparison comes in two
 * kinds: by code point after composition, and by a collator for names shown to the user. Collators
 * are costly to build, so they are kept in a comparer object or in mutex-guarded statics that are
 * rebuilt when the locale changes.
 */
#include "vault/UnicodeText.hpp"
#include "vault/LocalizedNameComparer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <memory>
#include <mutex>

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "localization/L10n.hpp"

namespace tessaril::unicode_text {
namespace {

// ICU replaces ill-formed input with U+FFFD here, so a caller that must keep the original bytes
// has to split them off beforehand. The length has to fit in an int32_t.
icu::UnicodeString fromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool isASCII(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

icu::UnicodeString nfc(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance; it must not be deleted.
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    icu::UnicodeString result = normalizer->normalize(text, status);
    return U_FAILURE(status) ? text : result;
}

bool isWhitespaceOrNewline(UChar32 c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    auto type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// Applies `transform` to each well-formed stretch of the text and keeps every ill-formed byte exactly as it
// is. A file name that is not UTF-8 therefore keeps its bytes (two names that differ only there stay two
// names), while a replacement character would make them one.
template <typename Transform>
std::string mapWellFormedRuns(std::string_view text, Transform transform) {
    if (isValidUTF8(text)) return transform(text);
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t runStart = 0, offset = 0;
    while (offset < length) {
        const int32_t start = offset;
        UChar32 c;
        // U8_NEXT moves offset past what it read and sets c to a negative value for an ill-formed
        // sequence. With "A\xFFB" and lowercasing, the run "A" becomes "a", the byte 0xFF is
        // copied, and "B" is handled after the loop.
        U8_NEXT(bytes, offset, length, c);
        if (c >= 0) continue;
        if (start > runStart) out += transform(text.substr(runStart, start - runStart));
        out.append(text.substr(start, offset - start));
        runStart = offset;
    }
    if (length > runStart) out += transform(text.substr(runStart));
    return out;
}

std::string composedWellFormed(std::string_view text) {
    // ASCII text is already in composed form, so the conversion to UTF-16 and back can be skipped.
    if (isASCII(text)) return std::string(text);
    return toUTF8(nfc(fromUTF8(text)));
}

std::string composedLowercasedWellFormed(std::string_view text) {
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString value = nfc(fromUTF8(text));
    // The root locale keeps the result independent of the user's language; under Turkish rules "I"
    // would become a dotless i, and stored keys would no longer match.
    value.toLower(icu::Locale::getRoot());
    return toUTF8(value);
}

// Does not compose: "E" followed by a combining acute accent stays two code points here, while
// composedLowercased makes them a single "é".
std::string lowercasedWellFormed(std::string_view text) {
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString value = fromUTF8(text);
    value.toLower(icu::Locale::getRoot());
    return toUTF8(value);
}

}  // namespace

std::string composed(std::string_view text) { return mapWellFormedRuns(text, composedWellFormed); }

std::string composedLowercased(std::string_view text) { return mapWellFormedRuns(text, composedLowercasedWellFormed); }

std::string lowercased(std::string_view text) { return mapWellFormedRuns(text, lowercasedWellFormed); }

// Counts characters as a reader sees them, so a letter with its combining accents counts once. If
// ICU cannot supply a break iterator, the count falls back to code points and can be higher.
std::size_t characterCount(std::string_view text) {
    if (isASCII(text)) {
        // "\r\n" is one character.
        std::size_t count = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            ++count;
        }
        return count;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    icu::UnicodeString value = fromUTF8(text);
    if (U_FAILURE(status)) return static_cast<std::size_t>(value.countChar32());
    iterator->setText(value);
    std::size_t count = 0;
    // Iteration begins at position 0, so each boundary returned by next() closes one character.
    // Empty text does not get here, because it passes as ASCII.
    for (int32_t boundary = iterator->next(); boundary != icu::BreakIterator::DONE; boundary = iterator->next()) ++count;
    return count;
}

std::string leadingCharacters(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);  // never more characters than bytes
    if (isASCII(text)) {
        std::size_t end = 0;
        // A "\r\n" pair is kept whole: with limit 2, "a\r\nbc" gives end 1, then 3, and the result
        // "a\r\n" has three bytes. A limit of 0 gives the empty text.
        for (std::size_t count = 0; end < text.size() && count < limit; ++count)
            end += (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1;
        return std::string(text.substr(0, end));
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    icu::UnicodeString value = fromUTF8(text);
    int32_t end = 0;
    if (U_FAILURE(status)) {
        // The limit is a size_t and is clamped before the cast, since a large value could turn
        // negative and move the index the wrong way.
        end = value.moveIndex32(0, static_cast<int32_t>(std::min<std::size_t>(limit, INT32_MAX)));
    } else {
        iterator->setText(value);
        std::size_t count = 0;
        // end holds the last boundary within the limit, so the cut falls between two visible
        // characters and does not separate a letter from its accent.
        for (int32_t boundary = iterator->next(); boundary != icu::BreakIterator::DONE && count < limit;
             boundary = iterator->next(), ++count)
            end = boundary;
    }
    std::string result;
    icu::UnicodeString(value, 0, end).toUTF8String(result);
    return result;
}

// Empty input counts as valid. Overlong forms, encoded surrogates and sequences cut off at the end
// make U8_NEXT return a negative value and fail the check.
bool isValidUTF8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    int32_t length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string replacingIllFormedUTF8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    std::string out;
    out.reserve(bytes.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            // These three bytes are U+FFFD in UTF-8. One is written per rejected step, however
            // many bytes U8_NEXT skipped, so the output can differ in length from the input.
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return out;
}

namespace {

// Well-formed UTF-8 already in canonical composition: composing it changes nothing.
bool isComposedUTF8(std::string_view text) {
    if (isASCII(text)) return true;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    // Answering false on an ICU error just sends compareCodePoints down its slower copying path.
    if (U_FAILURE(status)) return false;
    const bool composedAlready =
        normalizer->isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), status);
    return U_SUCCESS(status) && composedAlready;
}

}  // namespace

// A precomposed "é" and "e" with a combining accent compare as equal, so 0 does not mean identical
// bytes. The standard string comparison treats char as unsigned, which the byte-order argument
// below depends on.
int compareCodePoints(std::string_view a, std::string_view b) {
    // UTF-8 byte order equals code-point order; sorted lists compare the same names many times, so text that
    // is composed already is not copied.
    if (isComposedUTF8(a) && isComposedUTF8(b)) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    const std::string left = composed(a);
    const std::string right = composed(b);
    return left < right ? -1 : (left == right ? 0 : 1);
}

namespace {

// A locale that ICU rejects falls back to the root collator, and if that fails too the result is
// null, which compareWith accepts.
std::unique_ptr<icu::Collator> makeNameCollator(const std::string& locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::forLanguageTag(locale, status), status));
    if (U_FAILURE(status) || !collator) {
        status = U_ZERO_ERROR;
        collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (!collator) return nullptr;
    status = U_ZERO_ERROR;
    // Digit runs compare by value, so "File 2" sorts before "File 10". Secondary strength ignores
    // case but still tells accents apart: "a" equals "A", while "e" and "é" differ.
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    collator->setStrength(icu::Collator::SECONDARY);
    return collator;
}

int compareWith(const icu::Collator* collator, std::string_view a, std::string_view b) {
    // Without a collator the order is plain byte order, so sorting still works, though case and
    // numbers are then not treated specially.
    if (!collator) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    UErrorCode status = U_ZERO_ERROR;
    auto result = collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                        icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    return result == UCOL_LESS ? -1 : (result == UCOL_EQUAL ? 0 : 1);
}

}  // namespace

struct LocalizedNameComparer::State {
    std::unique_ptr<icu::Collator> collator;
};

// The locale is read once, at construction; a comparer made before a language change keeps the old
// order. One object suits a whole sort, as it needs neither the lock nor the locale check of
// localizedStandardCompare.
LocalizedNameComparer::LocalizedNameComparer() : LocalizedNameComparer(L10n::appLocale().identifier) {}
LocalizedNameComparer::LocalizedNameComparer(const std::string& localeIdentifier)
    : state_(std::make_unique<State>(State{makeNameCollator(localeIdentifier)})) {}
// The destructor and the moves are defaulted here and not in the class, because unique_ptr needs
// the complete State type to delete it.
LocalizedNameComparer::~LocalizedNameComparer() = default;
LocalizedNameComparer::LocalizedNameComparer(LocalizedNameComparer&&) noexcept = default;
LocalizedNameComparer& LocalizedNameComparer::operator=(LocalizedNameComparer&&) noexcept = default;

int LocalizedNameComparer::operator()(std::string_view a, std::string_view b) const {
    // A moved-from comparer has a null state_ and falls back to byte order.
    return compareWith(state_ ? state_->collator.get() : nullptr, a, b);
}

int localizedStandardCompare(std::string_view a, std::string_view b) {
    static std::mutex mutex;
    static std::unique_ptr<icu::Collator> collator;
    static std::string collatorLocale;
    // The lock covers the comparison as well as the rebuild, since another thread with a new
    // locale could otherwise replace the collator while it is in use.
    std::lock_guard lock(mutex);
    const std::string locale = L10n::appLocale().identifier;
    if (!collator || collatorLocale != locale) {
        collator = makeNameCollator(locale);
        collatorLocale = locale;
    }
    return compareWith(collator.get(), a, b);
}

std::string systemCollationLocale() {
    // The POSIX precedence for the collation category: LC_ALL, then LC_COLLATE, then LANG.
    for (const char* variable : {"LC_ALL", "LC_COLLATE", "LANG"}) {
        const char* value = std::getenv(variable);
        // An empty variable counts as unset. The first non-empty one decides, even when it names C
        // or POSIX.
        if (!value || !*value) continue;
        std::string name(value);
        // Cuts off the encoding and modifier: "de_DE.UTF-8" becomes "de_DE" and then the language
        // tag "de-DE", and "C.UTF-8" is recognised as "C".
        name = name.substr(0, name.find_first_of(".@"));
        if (name == "C" || name == "POSIX") return {};
        std::replace(name.begin(), name.end(), '_', '-');
        return name;
    }
    return {};
}

int systemLocalizedStandardCompare(std::string_view a, std::string_view b) {
    static std::mutex mutex;
    static std::unique_ptr<icu::Collator> collator;
    // The optional tells "not built yet" from the empty locale, which systemCollationLocale
    // returns for C, POSIX or no setting.
    static std::optional<std::string> collatorLocale;
    std::lock_guard lock(mutex);
    const std::string locale = systemCollationLocale();
    if (!collatorLocale || *collatorLocale != locale) {
        collator = makeNameCollator(locale);
        collatorLocale = locale;
    }
    const int order = compareWith(collator.get(), a, b);
    // Ties in the collator are broken by bytes, so 0 is returned only for identical text: "a" and
    // "A" tie, and then 0x61 > 0x41 gives 1. This gives names that differ only in case a fixed
    // order.
    if (order != 0 || a == b) return order;
    return a < b ? -1 : 1;
}

std::string trimmedWhitespaceAndNewlines(std::string_view text) {
    icu::UnicodeString value = fromUTF8(text);
    int32_t start = 0;
    int32_t end = value.length();
    while (start < end && isWhitespaceOrNewline(value.char32At(start))) start = value.moveIndex32(start, 1);
    // Steps back one code point at a time and stops at the first one that is not white space; text
    // made up wholly of white space ends as an empty string.
    while (end > start) {
        int32_t previous = value.moveIndex32(end, -1);
        if (!isWhitespaceOrNewline(value.char32At(previous))) break;
        end = previous;
    }
    return toUTF8(icu::UnicodeString(value, start, end - start));
}

}  // namespace tessaril::unicode_text
