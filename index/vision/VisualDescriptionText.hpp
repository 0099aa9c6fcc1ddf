#pragma once

// The text rules of visual descriptions: which prompt language a language code asks for, and how a raw
// model answer becomes one short sentence. Pure functions, safe on any thread. Lengths are counted in
// user-perceived characters (extended grapheme clusters).

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tessaril::vision {

// "zh-Hant" for codes beginning "zh-hant", "zh-tw" or "zh-hk" ("_" read as "-", any case), "zh-Hans" for any
// other code beginning "zh", "en" otherwise.
std::string promptLanguage(std::string_view languageCode);

// The longest description kept: video 200 (English) or 80 (Chinese), image 160 or 60 characters. A code
// beginning "zh" (as given) counts as Chinese.
int descriptionLengthLimit(bool isVideo, std::string_view languageCode);

// One sentence with its repeated clauses removed; nothing when it is empty, repeats the sentence kept just
// before (that one ends with it) or a sentence kept earlier. `previous` and `seen` are the caller's record of
// what was kept; this function only reads them.
std::optional<std::string> deduplicatedSentence(std::string_view sentence, const std::optional<std::string>& previous,
                                                const std::set<std::string>& seen);

// Special-token markers ("<|name|>") removed, sentences split at "。", "！", "？" and line feeds, repeated
// sentences and clauses dropped, the rest joined with "。 " and cut to 600 characters.
std::string normalizedDescriptionText(std::string_view raw);

// The normalised answer reduced to its first real sentence within `maximumLength` characters, without a
// final full stop. English cuts at a word boundary; Chinese keeps whole leading clauses ("，").
std::string cleanVisualDescription(std::string_view raw, int maximumLength, std::string_view languageCode);

// Number of user-perceived characters of a UTF-8 text.
int characterCount(std::string_view text);

}  // namespace tessaril::vision
