/*
 * Provides the Unicode operations behind search: trimming, composing, comparing, folding and
 * slicing by character. Comparison goes through one shared ICU collator, guarded by a mutex and
 * rebuilt when the interface locale changes. Lookup folds the text and the term with the same
 * semantic index function and maps the match back to whole characters of the original text. The
 * other functions keep no state of their own here.
 */
#include "app/search/SearchText.hpp"

#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "localization/L10n.hpp"
#include "vault/organisation/TagNames.hpp"
#include "index/semantic/SearchQueryAnalyzer.hpp"
#include "index/semantic/TextSupport.hpp"

namespace tessaril::search::text {

std::string trimmed(std::string_view value) { return semantic::text::trimWhiteSpaceAndLineEnds(value); }

// If ICU cannot supply the normalizer or the normalization fails, the text comes back unchanged,
// so callers always get a usable string.
std::string composed(std::string_view value) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(value);
    icu::UnicodeString normalized =
        nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), static_cast<int32_t>(value.size()))),
                       status);
    if (U_FAILURE(status)) return std::string(value);
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

namespace {

// One collator per interface locale, made on first use; collators are not thread-safe, so each use locks.
struct CollatorCache {
    std::mutex mutex;
    std::string localeIdentifier;
    std::unique_ptr<icu::Collator> collator;
};

CollatorCache& collatorCache() {
    static CollatorCache cache;
    return cache;
}

}  // namespace

int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b) {
    const std::string identifier = L10n::appLocale().identifier;
    CollatorCache& cache = collatorCache();
    std::lock_guard guard(cache.mutex);
    // The identifier is stored even when the root collator had to stand in for the locale, so a
    // locale ICU rejects is not tried again on each call. If no collator could be made at all, the
    // next call tries again.
    if (!cache.collator || cache.localeIdentifier != identifier) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale locale = icu::Locale::forLanguageTag(identifier, status);
        if (U_FAILURE(status)) locale = icu::Locale::getRoot();
        status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status) || !collator) {
            status = U_ZERO_ERROR;
            collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        }
        if (collator) collator->setStrength(icu::Collator::SECONDARY);  // letters and accents, not case
        cache.collator = std::move(collator);
        cache.localeIdentifier = identifier;
    }
    const auto ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
    const auto ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
    // Without a collator, or when it reports an error, plain Unicode case folding decides. That
    // still ignores case but knows no language's sort order.
    if (!cache.collator) return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT);
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result = cache.collator->compare(ua, ub, status);
    if (U_FAILURE(status)) return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT);
    return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

namespace {

// Folded character by character, so that every folded byte maps back to the character it came from.
std::string foldCharacters(std::string_view value, std::vector<std::size_t>* owner) {
    semantic::text::Characters characters(value);
    std::string folded;
    for (std::size_t i = 0; i < characters.count(); ++i) {
        const std::string piece = semantic::SearchQueryAnalyzer::fold(std::string(characters.character(i)));
        folded += piece;
        // One entry per folded byte, so a character that folds to three bytes adds its index three
        // times and one that folds to nothing adds none.
        if (owner) owner->insert(owner->end(), piece.size(), i);
    }
    return folded;
}

}  // namespace

std::optional<CharacterRange> findInsensitive(std::string_view value, std::string_view term) {
    const std::string folded = foldedTerm(term);
    if (folded.empty()) return std::nullopt;
    std::vector<std::size_t> owner;  // folded byte -> character index
    const std::string text = foldCharacters(value, &owner);
    const std::size_t at = text.find(folded);
    if (at == std::string::npos) return std::nullopt;
    // The end comes from the last matched byte, plus one. If "xAb" folds to "xab", the owners are
    // 0, 1, 2; the term "ab" is found at byte 1 and the range is 1 to 3. A term that folds to
    // nothing was refused above, so the subtraction cannot wrap.
    return CharacterRange{owner[at], owner[at + folded.size() - 1] + 1};
}

// Composing first makes a letter with a separate combining accent and its precomposed form fold to
// the same bytes.
std::string caseFoldedInSystemLocale(std::string_view text) {
    auto folded = icu::UnicodeString::fromUTF8(composed(text))
                      .foldCase(tagNameFoldingIsTurkic() ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);
    std::string out;
    folded.toUTF8String(out);
    return out;
}

std::string foldedTerm(std::string_view term) { return semantic::SearchQueryAnalyzer::fold(std::string(term)); }

std::size_t characterCount(std::string_view value) { return semantic::text::characterCount(value); }

std::string characterSlice(std::string_view value, std::size_t start, std::size_t end) {
    semantic::text::Characters characters(value);
    // Only the end is clamped; a start past the text is caught by the next test. With three
    // characters, 1 to 9 gives characters 1 and 2, and 5 to 9 gives an empty string.
    end = std::min(end, characters.count());
    if (start >= end) return {};
    return std::string(characters.slice(start, end));
}

}  // namespace tessaril::search::text
