/*
 * Turns the stored choice of cue sounds and phrases into what a reading can use. The settings hold
 * one JSON object with a start and an end selection, each naming a sound ID, a phrase ID and a
 * custom text. `cuePhrases()` resolves the phrase side into words, in the current interface
 * language for built-in phrases, and `ReadingCue` resolves sound IDs into files. Loading does not
 * check the IDs against the catalogs; unknown ones come to light only when they are resolved.
 */
#include "speech/reading/ReadingCueSettings.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "localization/L10n.hpp"
#include "platform/Paths.hpp"
#include "platform/SettingsStore.hpp"
#include "speech/reading/WideDisplayCharacter.hpp"

namespace tessaril::speech {
namespace {

using Json = nlohmann::json;

// Trims white space and line breaks as Unicode counts them (an ideographic space too), not only ASCII.
std::string trimmed(const std::string& text) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    int32_t first = 0, last = unicode.length();
    while (first < last && u_isUWhiteSpace(unicode.char32At(first))) first = unicode.moveIndex32(first, 1);
    while (last > first) {
        // `last` is exclusive, so the character before it is examined. Stepping by code point
        // keeps a surrogate pair whole. Text that is all white space ends with `first == last` and
        // gives an empty string.
        const int32_t before = unicode.moveIndex32(last, -1);
        if (!u_isUWhiteSpace(unicode.char32At(before))) break;
        last = before;
    }
    std::string result;
    unicode.tempSubStringBetween(first, last).toUTF8String(result);
    return result;
}

}  // namespace

// The IDs are what selections refer to, and `ReadingCueSnapshot::defaults()` repeats two of them,
// so changing one here means changing it there and strands stored selections that use it.
const std::vector<ReadingCue>& ReadingCue::catalog() {
    static const std::vector<ReadingCue> cues{
        {"e043d541-99d9-4bb9-93d1-0a5bc49d5c01", "sunny-01-finish.wav", Style::sunny},
        {"b2c22d9c-415a-45af-9a9d-741cf5924b02", "sunny-02-morning.wav", Style::sunny},
        {"4088c475-ad0c-4bc4-803a-89f078898103", "joyful-02-skip.wav", Style::joyful},
        {"891baf3e-d029-492e-9c36-7ad77d26ef04", "joyful-03-spark.wav", Style::joyful},
        {"9532a86f-8317-43f8-b2a1-7cb6e8310e05", "joyful-04-bounce.wav", Style::joyful},
        {"6a1f747e-5683-4b48-a051-98bdd216df06", "gentle-05-exhale.wav", Style::gentle},
        {"ccf25557-064e-4eae-b74b-e1761e467e07", "gentle-06-settle.wav", Style::gentle},
        {"3535806c-4328-44b6-9cfa-653abb1a7308", "gentle-07-goodnight.wav", Style::gentle},
        {"e6f8d109-d27a-49b0-aaec-76d4c4484409", "soft-08-evening-light.wav", Style::soft},
    };
    return cues;
}

// The pointer leads into the static catalog and stays valid while the program runs; an unknown ID
// gives null.
const ReadingCue* ReadingCue::lookup(const std::string& id) {
    for (const auto& cue : catalog())
        if (cue.id == id) return &cue;
    return nullptr;
}

// Prefers the `ReadingCues` subfolder and falls back to the resources folder itself. Nothing is
// returned when neither holds a regular file.
std::optional<std::filesystem::path> ReadingCue::resourcePath() const {
    const auto resources = platform::resourcesDirectory();
    for (const auto& candidate : {resources / "ReadingCues" / filename, resources / filename})
        if (std::filesystem::is_regular_file(candidate)) return candidate;
    return std::nullopt;
}

ReadingCueSnapshot ReadingCueSnapshot::defaults() {
    return {{"b2c22d9c-415a-45af-9a9d-741cf5924b02", "start.begin", ""},
            {"e043d541-99d9-4bb9-93d1-0a5bc49d5c01", "end.finished", ""}};
}

// Each ID doubles as the tail of a localization key in `cuePhraseText()`, so a new one needs a
// matching "reading.phrase." string. "off" and "custom" are handled there before this list is
// consulted.
const std::vector<std::string>& cuePhraseIDs(ReadingCuePhase phase) {
    static const std::vector<std::string> start{"start.begin", "start.introduce", "start.ready"};
    static const std::vector<std::string> end{"end.finished", "end.readForYou", "end.complete"};
    return phase == ReadingCuePhase::start ? start : end;
}

// Counts user-perceived characters, with wide ones counting double, so a letter followed by a
// combining accent is measured once. The root locale keeps the result independent of the interface
// language.
int phraseWeightedLength(const std::string& text) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> clusters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without a break iterator the length is the plain number of code points, with no extra weight
    // for wide characters.
    if (U_FAILURE(status)) return unicode.countChar32();
    clusters->setText(unicode);
    int length = 0;
    for (int32_t start = clusters->first(), end = clusters->next(); end != icu::BreakIterator::DONE;
         start = end, end = clusters->next())
    {
        std::string character;
        unicode.tempSubStringBetween(start, end).toUTF8String(character);
        length += isWideDisplayCharacter(character) ? 2 : 1;
    }
    return length;
}

std::optional<std::string> validatedCustomPhrase(const std::string& text) {
    const std::string phrase = trimmed(text);
    // Trimming came first, so a line break at either end does no harm; one inside is refused
    // because a cue phrase has to stay on a single line of the spoken text.
    if (phrase.empty() || phrase.find_first_of("\n\r") != std::string::npos) return std::nullopt;
    // Sixty narrow characters or thirty wide ones just fit.
    if (phraseWeightedLength(phrase) > 60) return std::nullopt;
    return phrase;
}

std::optional<std::string> cuePhraseText(ReadingCuePhase phase, const std::string& phraseID, const std::string& customText) {
    if (phraseID == "off") return std::nullopt;
    if (phraseID == "custom") return validatedCustomPhrase(customText);
    const auto& ids = cuePhraseIDs(phase);
    // The list belongs to the phase, so "end.finished" chosen for the start yields no phrase, just
    // like an unknown ID.
    if (std::find(ids.begin(), ids.end(), phraseID) == ids.end()) return std::nullopt;
    return L10n::localizedString("reading.phrase." + phraseID, L10n::currentLanguageCode());
}

// Falls back as a whole: a missing key, a value of the wrong type or unparsable text throws, and
// then both selections take their defaults even if only one was damaged.
ReadingCueSnapshot loadCueSettings(const platform::SettingsStore& store) {
    const auto stored = store.value(readingCueSettingsKey);
    if (!stored) return ReadingCueSnapshot::defaults();
    try {
        // Stored as the JSON object itself, or as its text.
        const Json object = stored->is_string() ? Json::parse(stored->get<std::string>()) : *stored;
        const auto selection = [&](const char* phase) {
            const Json& s = object.at(phase);
            return ReadingCueSelection{s.at("musicID").get<std::string>(), s.at("phraseID").get<std::string>(),
                                       s.at("customText").get<std::string>()};
        };
        return {selection("start"), selection("end")};
    } catch (const std::exception&) {
        return ReadingCueSnapshot::defaults();
    }
}

// Writes the object itself, not its text. The key names must match those read in
// `loadCueSettings()`, or the next load returns the defaults. The custom text is saved as given
// and validated only on use.
void saveCueSettings(platform::SettingsStore& store, const ReadingCueSnapshot& snapshot) {
    const auto encode = [](const ReadingCueSelection& s) {
        return Json{{"musicID", s.musicID}, {"phraseID", s.phraseID}, {"customText", s.customText}};
    };
    store.set(readingCueSettingsKey, Json{{"start", encode(snapshot.start)}, {"end", encode(snapshot.end)}});
}

std::optional<ReadingCuePhrases> cuePhrases(const ReadingCueSnapshot& snapshot) {
    const auto start = cuePhraseText(ReadingCuePhase::start, snapshot.start.phraseID, snapshot.start.customText);
    const auto end = cuePhraseText(ReadingCuePhase::end, snapshot.end.phraseID, snapshot.end.customText);
    if (!start && !end) return std::nullopt;
    // A single missing phrase becomes an empty string, which `makeCueInput()` treats as not
    // spoken.
    return ReadingCuePhrases{start.value_or(""), end.value_or("")};
}

}  // namespace tessaril::speech
