// The cue choice: stored and read back, defaults for anything unreadable, the phrases spoken for each phase
// and the limits of the user's own phrase.
#include <gtest/gtest.h>

#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "speech/reading/ReadingCueSettings.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace tessaril::speech {
namespace {

using Json = nlohmann::json;

TEST(ReadingCueSettings, StoredChoicesRoundTripAndBadOnesMeanTheDefaults) {
    test::TempDir root("cue-settings");
    platform::SettingsStore store(root / "settings.json");
    EXPECT_EQ(loadCueSettings(store), ReadingCueSnapshot::defaults());
    EXPECT_FALSE(store.value(readingCueSettingsKey));  // nothing written by reading

    const ReadingCueSnapshot chosen{{"off", "custom", "Hello"}, {"6a1f747e-5683-4b48-a051-98bdd216df06", "end.complete", "kept"}};
    saveCueSettings(store, chosen);
    EXPECT_EQ(loadCueSettings(platform::SettingsStore(root / "settings.json")), chosen);

    const Json complete = {{"start", {{"musicID", "a"}, {"phraseID", "b"}, {"customText", "c"}, {"extra", 1}}},
                           {"end", {{"musicID", "d"}, {"phraseID", "e"}, {"customText", "f"}}}};
    struct Case {
        const char* name;
        Json stored;
        bool readable;
    };
    Json missing = complete;
    missing["end"].erase("customText");
    Json mistyped = complete;
    mistyped["start"]["musicID"] = 3;
    for (const Case& c : {Case{"complete", complete, true}, Case{"as text", Json(complete.dump()), true},
                          Case{"member missing", missing, false}, Case{"not a string", mistyped, false},
                          Case{"not JSON", Json("{nope"), false}}) {
        SCOPED_TRACE(c.name);
        store.set(readingCueSettingsKey, c.stored);
        const auto loaded = loadCueSettings(store);
        if (c.readable) {
            EXPECT_EQ(loaded.start, (ReadingCueSelection{"a", "b", "c"}));
        } else {
            EXPECT_EQ(loaded, ReadingCueSnapshot::defaults());
        }
    }
    // A member of another name is read past and not written again: the next save holds the six members only.
    store.set(readingCueSettingsKey, complete);
    saveCueSettings(store, loadCueSettings(store));
    const Json saved = *store.value(readingCueSettingsKey);
    const Json expected = {{"start", {{"musicID", "a"}, {"phraseID", "b"}, {"customText", "c"}}},
                           {"end", {{"musicID", "d"}, {"phraseID", "e"}, {"customText", "f"}}}};
    EXPECT_EQ(saved.is_string() ? Json::parse(saved.get<std::string>()) : saved, expected);
}

TEST(ReadingCueSettings, PhrasesBelongToTheirPhase) {
    test::ScopedEnvironment environment;
    test::TempDir root("cue-phrases");
    environment.useXdgSandbox(root.path());
    const auto lang = L10n::currentLanguageCode();
    EXPECT_EQ(cuePhraseText(ReadingCuePhase::start, "start.begin", ""), L10n::localizedString("reading.phrase.start.begin", lang));
    EXPECT_FALSE(cuePhraseText(ReadingCuePhase::start, "end.finished", ""));
    EXPECT_FALSE(cuePhraseText(ReadingCuePhase::end, "off", "x"));
    EXPECT_EQ(cuePhraseText(ReadingCuePhase::end, "custom", "  Bye \n"), "Bye");
    EXPECT_FALSE(cuePhraseText(ReadingCuePhase::end, "custom", "two\nlines"));
    EXPECT_FALSE(cuePhrases({{"x", "off", ""}, {"y", "nonsense", ""}}));
    const auto both = cuePhrases(ReadingCueSnapshot::defaults());
    ASSERT_TRUE(both);
    EXPECT_FALSE(both->startText.empty());
    EXPECT_FALSE(both->endText.empty());
}

TEST(ReadingCueSettings, CustomPhrasesAreAtMostSixtyUnits) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const std::string han = "好";
    std::string han30, han31, han29;
    for (int i = 0; i < 31; ++i) {
        if (i < 29) han29 += han;
        if (i < 30) han30 += han;
        han31 += han;
    }
    for (const Case& c : {Case{std::string(60, 'a'), true}, Case{std::string(61, 'a'), false}, Case{han30, true},
                          Case{han31, false}, Case{han29 + "ab", true}, Case{"", false}, Case{"   ", false}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(validatedCustomPhrase(c.text).has_value(), c.accepted);
    }
    EXPECT_EQ(phraseWeightedLength("\xF0\x9F\x98\x80"), 2);  // an emoji
    EXPECT_EQ(phraseWeightedLength("e\xCC\x81"), 1);          // e with a combining accent is one character
    // A character is wide when any of its scalars is: a heart with the emoji selector counts 2, while full-width
    // currency signs outside the wide blocks count 1.
    struct Width {
        const char* text;
        int length;
    };
    for (const Width& w : {Width{"\xE2\x9D\xA4\xEF\xB8\x8F", 2}, Width{"\xE2\x9D\xA4", 1}, Width{"\xEF\xBF\xA5", 1},
                           Width{"\xED\x95\x9C", 2}, Width{"\xEF\xBC\xA1", 2}}) {
        SCOPED_TRACE(w.text);
        EXPECT_EQ(phraseWeightedLength(w.text), w.length);
    }
}

TEST(ReadingCueSettings, CustomPhrasesAreTrimmedOfUnicodeSpaces) {
    // Ideographic spaces, no-break spaces and next-line marks at the ends go; inside they stay.
    EXPECT_EQ(validatedCustomPhrase("\xE3\x80\x80\xC2\xA0Hello\xE3\x80\x80world\xC2\x85 \n"),
              std::optional<std::string>("Hello\xE3\x80\x80world"));
    EXPECT_FALSE(validatedCustomPhrase("\xE3\x80\x80\xE3\x80\x80"));
}

TEST(ReadingCueSettings, TheCatalogHasNineRecordingsOnDisk) {
    EXPECT_EQ(ReadingCue::catalog().size(), 9u);
    for (const auto& cue : ReadingCue::catalog()) EXPECT_TRUE(cue.resourcePath()) << cue.filename;
    EXPECT_FALSE(ReadingCue::lookup("off"));
    EXPECT_FALSE(ReadingCue::lookup(""));
    EXPECT_FALSE(ReadingCue::lookup("E043D541-99D9-4BB9-93D1-0A5BC49D5C01"));
    EXPECT_EQ(ReadingCue::lookup("e043d541-99d9-4bb9-93d1-0a5bc49d5c01")->filename, "sunny-01-finish.wav");
}

TEST(ReadingCueSettings, ARecordingIsLookedUpInItsFolderThenAtTheResourcesRoot) {
    test::ScopedEnvironment environment;
    test::TempDir root("cue-resources");
    environment.set("TESSARIL_RESOURCES_DIR", root.path().string());
    std::filesystem::create_directories(root / "ReadingCues");
    const auto& catalog = ReadingCue::catalog();
    // The first in the folder and at the root, the second at the root only, the third nowhere.
    test::writeFile(root / "ReadingCues" / catalog[0].filename, "in folder");
    test::writeFile(root / catalog[0].filename, "at root");
    test::writeFile(root / catalog[1].filename, "at root");
    EXPECT_EQ(catalog[0].resourcePath(), root / "ReadingCues" / catalog[0].filename);
    EXPECT_EQ(catalog[1].resourcePath(), root / catalog[1].filename);
    EXPECT_FALSE(catalog[2].resourcePath());
}

}  // namespace
}  // namespace tessaril::speech
