/*
 * Pins how user-visible text is picked: first a language, from the stored choice or else the
 * environment, then a wording from that language's string table, with the key itself as the last
 * resort. The fixture isolates settings and environment, so a test changes one of them and expects
 * the next lookup to follow. Tests of singular wordings build their own small catalog, while the
 * resource tests check the real tables. Errors and kept messages are read under several languages
 * to show when their wording is fixed.
 */
#include "localization/L10n.hpp"
#include "localization/LocalizedMessage.hpp"

#include <clocale>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/Errors.hpp"
#include "platform/Log.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/GermanLocale.hpp"
#include "tests/support/TempDir.hpp"

using namespace tessaril;

namespace {

// Each test gets its own settings file and system language.
class L10nTest : public ::testing::Test {
protected:
    // LANGUAGE, LC_ALL and LC_MESSAGES conventionally outrank LANG. With them cleared, a test that
    // sets LANG alone decides the system language whatever the developer's shell exports, and a
    // test that sets nothing starts in English.
    void SetUp() override {
        environment.useXdgSandbox(dir.path());
        environment.unset("LANGUAGE");
        environment.unset("LC_ALL");
        environment.unset("LC_MESSAGES");
        environment.set("LANG", "en_US.UTF-8");
    }
    // Takes the raw stored string, not the enum, so that a test can also store a value no language
    // has, such as "de".
    void chooseLanguage(const std::string& raw) { platform::SettingsStore::standard()->set("appLanguage", raw); }

    // Declared before the environment and so destroyed after it: the folder outlives the object
    // that was handed its path.
    test::TempDir dir;
    test::ScopedEnvironment environment;
};

// Looks its text up on each call and stores none, so the same error object reads differently once
// the language changes. The key is itself the simplified Chinese sentence.
class SampleError : public TessarilLocalizedError {
public:
    std::string localizedDescription() const override {
        return L10n::localizedString("请输入标签名称。", L10n::currentLanguageCode());
    }
};

}  // namespace

// Regions collapse onto the three supported locales: Hong Kong gets zh-Hant-TW and Singapore
// zh-Hans-CN, while French and the plain "C" locale end in English. The locale identifier and the
// shorter table code are checked together because they must agree.
TEST_F(L10nTest, SystemLanguageDecidesWhenNothingIsChosen) {
    struct Case {
        const char* language;
        const char* locale;
        const char* code;
    } cases[] = {
        {"zh_HK.UTF-8", "zh-Hant-TW", "zh-Hant"}, {"zh_TW", "zh-Hant-TW", "zh-Hant"},
        {"zh_SG.UTF-8", "zh-Hans-CN", "zh-Hans"}, {"zh_CN.UTF-8", "zh-Hans-CN", "zh-Hans"},
        {"fr_FR.UTF-8", "en-US", "en"},           {"C", "en-US", "en"},
    };
    for (const auto& c : cases) {
        environment.set("LANG", c.language);
        EXPECT_EQ(L10n::appLocale().identifier, c.locale) << c.language;
        EXPECT_EQ(L10n::currentLanguageCode(), c.code) << c.language;
    }
    // LANGUAGE, a list, comes first.
    environment.set("LANGUAGE", "zh_TW:en");
    // LANG is still "C" from the last row, which alone would give "en", so this answer can come
    // only from LANGUAGE.
    EXPECT_EQ(L10n::currentLanguageCode(), "zh-Hant");
}

// LANG is Chinese here so that an English answer proves the stored choice wins, and so that the
// fallback for "de" is visibly the system language and not a fixed English default.
TEST_F(L10nTest, StoredChoiceIsReadOnEveryCallAndUnknownValuesMeanSystem) {
    environment.set("LANG", "zh_CN.UTF-8");
    chooseLanguage("en-US");
    EXPECT_EQ(L10n::currentLanguageCode(), "en");
    chooseLanguage("zh-Hant-TW");
    EXPECT_EQ(L10n::currentLanguageCode(), "zh-Hant");
    chooseLanguage("de");
    EXPECT_EQ(L10n::appLocale().identifier, "zh-Hans-CN");
    EXPECT_EQ(app_language::fromRawValue("de"), std::nullopt);
    EXPECT_EQ(app_language::allCases(),
              (std::vector<AppLanguage>{AppLanguage::englishUS, AppLanguage::simplifiedChinese,
                                        AppLanguage::traditionalChineseTaiwan}));
}

TEST_F(L10nTest, EveryLookupReadsTheChoiceAgainHoweverTheSettingsChange) {
    chooseLanguage("en-US");
    EXPECT_EQ(L10n::currentLanguageCode(), "en");
    // Asked twice on purpose: a value remembered from the first call would be in use by now and
    // would show up as a stale answer after the rewrite below.
    EXPECT_EQ(L10n::currentLanguageCode(), "en");
    // Another process rewrites the file: the next lookup reads the new choice, with nothing else reading the
    // settings in between.
    const auto file = platform::SettingsStore::standard()->file();
    {
        // The temporary stream is closed at the end of this statement, so the new text is in the
        // file before the next lookup.
        std::ofstream(file, std::ios::trunc) << R"({"appLanguage": "zh-Hans-CN"})" << '\n';
    }
    EXPECT_EQ(L10n::currentLanguageCode(), "zh-Hans");
    EXPECT_EQ(L10n::appLocale().identifier, "zh-Hans-CN");
    // The choice removed, then the system language changed: both apply to the next lookup.
    platform::SettingsStore::standard()->remove("appLanguage");
    EXPECT_EQ(L10n::currentLanguageCode(), "en");
    environment.set("LANG", "zh_TW.UTF-8");
    EXPECT_EQ(L10n::currentLanguageCode(), "zh-Hant");
    // Another settings folder holds no choice: the system's language.
    chooseLanguage("en-US");
    test::TempDir other;
    // The en-US choice stays behind in the first folder. Only LANG, still zh_TW, is left to
    // decide, which also shows that the settings path is not fixed at first use.
    environment.set("XDG_CONFIG_HOME", other.path().string());
    EXPECT_EQ(L10n::currentLanguageCode(), "zh-Hant");
    EXPECT_EQ(L10n::byteCountString(0), L10n::localizedString("byteCount.zero", "zh-Hant"));
}

// These lookups take a table code and match it as given: "fr" does not fall back to English.
// Mapping a foreign locale to the nearest table belongs to localizedStringForLocale, tested next.
TEST_F(L10nTest, LookupsFallBackToTheKey) {
    EXPECT_EQ(L10n::localizedString("error.generic", "en"), "Something went wrong. Please try again.");
    EXPECT_EQ(L10n::localizedString("error.generic", "zh-Hant"), "發生問題，請再試一次。");
    // No bundle for the code, or no entry: the key itself.
    EXPECT_EQ(L10n::localizedString("error.generic", "fr"), "error.generic");
    EXPECT_EQ(L10n::localizedString("no.such.key", "en"), "no.such.key");
    // A Chinese source text missing from the English table shows as it is.
    EXPECT_EQ(L10n::localizedString("一个没有翻译的句子。", "en"), "一个没有翻译的句子。");
}

// Identifiers may use an underscore or a hyphen and either letter case. For Chinese the script or
// region picks the table, and a language without a table, such as "ja", reads in English.
TEST_F(L10nTest, LocaleIdentifiersMapToTheNearestLanguage) {
    struct Case {
        const char* identifier;
        const char* expected;
    } cases[] = {
        {"zh_TW", "發生問題，請再試一次。"}, {"ZH-HK", "發生問題，請再試一次。"},
        {"zh-Hant-HK", "發生問題，請再試一次。"}, {"zh_CN", "出现问题，请重试。"},
        {"ja", "Something went wrong. Please try again."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(L10n::localizedStringForLocale("error.generic", c.identifier), c.expected) << c.identifier;
    EXPECT_EQ(L10n::formatForLocale("vault.unreadableLocalFiles", "zh_TW", {"3"}),
              "Vault 中有 3 個檔案遺失或無法讀取，請先復原這些檔案再備份。");
}

TEST(L10nPlaceholders, FillFromTheLastToTheFirst) {
    EXPECT_EQ(L10n::fillPlaceholders("{0} of {1}", {"3", "7"}), "3 of 7");
    // An index with no argument stays visible as written, as does a number too large for an index,
    // two lines below.
    EXPECT_EQ(L10n::fillPlaceholders("{0} of {1}", {"3"}), "3 of {1}");
    EXPECT_EQ(L10n::fillPlaceholders("{1}{0}{1}", {"a", "b"}), "bab");
    EXPECT_EQ(L10n::fillPlaceholders("{12345678901234567890}", {"a", "b"}), "{12345678901234567890}");
    // Arguments are never scanned for placeholders themselves: {0} turns into the literal text
    // {1}, which must not then become "x".
    EXPECT_EQ(L10n::fillPlaceholders("{0} and {1}", {"{1}", "x"}), "{1} and x");
    EXPECT_EQ(L10n::fillPlaceholders("{} {x} {-1} no placeholders", {"a"}), "{} {x} {-1} no placeholders");
    // The digits are read as a number, so a leading zero is harmless and {01} is argument 1.
    EXPECT_EQ(L10n::fillPlaceholders("{01}", {"a", "b"}), "b");
}

// A singular wording is stored under the base key, ".one." and the indices of the arguments that
// must equal one. "files.one.0.1" therefore applies when arguments 0 and 1 are both one.
TEST(L10nSingularVariants, EnglishOnlyAndMostIndicesFirst) {
    test::TempDir dir;
    test::writeFile(dir / "en.lproj/Localizable.strings",
                    "\"files\" = \"{0} files in {1} folders\";\n"
                    "\"files.one.0.1\" = \"one file in one folder\";\n"
                    "\"files.one.0\" = \"one file in {1} folders\";\n"
                    "\"files.one.2\" = \"never chosen with two arguments\";\n"
                    "\"a.one.b.one.0\" = \"nested\";\n"
                    "\"files.one.x\" = \"no index\";\n");
    test::writeFile(dir / "zh-Hans.lproj/Localizable.strings", "\"files\" = \"{0} 个文件\";\n");
    L10n::StringCatalog catalog(dir.path());

    const auto& variants = catalog.singularVariants();
    ASSERT_TRUE(variants.contains("files"));
    ASSERT_EQ(variants.at("files").size(), 3u);
    // The order matters: with the arguments 1 and 1 the variant for index 0 fits as well, so
    // trying it first would give "one file in {1} folders".
    EXPECT_EQ(variants.at("files")[0].indices, (std::vector<int>{0, 1}));
    // The split is at the last ".one.", so a base key may contain that part itself.
    EXPECT_TRUE(variants.contains("a.one.b"));
    EXPECT_FALSE(variants.contains("files.one"));

    // Templates come back unfilled, which shows which variant was taken. An argument counts as one
    // by its numeric value, so "1.0", "+1" and "01" qualify, but "1 file" and " 1" do not. With a
    // single argument, a variant that needs index 1 cannot match, and the one for index 0 is used.
    struct Case {
        std::vector<std::string> arguments;
        const char* expected;
    } cases[] = {
        {{"1", "1"}, "one file in one folder"},
        {{"1", "2"}, "one file in {1} folders"},
        {{"2", "1"}, "{0} files in {1} folders"},
        {{"1.0", "+1"}, "one file in one folder"},
        {{"01", "3"}, "one file in {1} folders"},
        {{"1 file", "1"}, "{0} files in {1} folders"},
        {{" 1", "1"}, "{0} files in {1} folders"},
        {{"1"}, "one file in {1} folders"},
    };
    for (const auto& c : cases) EXPECT_EQ(catalog.localizedTemplate("files", "en", c.arguments), c.expected);
    EXPECT_EQ(catalog.localizedTemplate("files", "zh-Hans", {"1", "1"}), "{0} 个文件");
    // A language folder without a table: lookups give the key.
    std::filesystem::create_directories(dir / "zh-Hant.lproj");
    // A second catalog is needed because the first was built before this folder existed. The
    // folder alone makes the bundle count as present, although it has no texts.
    L10n::StringCatalog withEmptyFolder(dir.path());
    EXPECT_TRUE(withEmptyFolder.hasBundle("zh-Hant"));
    EXPECT_EQ(withEmptyFolder.localizedString("files", "zh-Hant"), "files");
}

TEST_F(L10nTest, FormatUsesTheCurrentLanguageAndItsSingulars) {
    chooseLanguage("en-US");
    EXPECT_EQ(L10n::format("vault.unreadableLocalFiles", {"1"}),
              "1 file in the vault is missing or can’t be read. Restore it before backing up.");
    EXPECT_EQ(L10n::format("vault.unreadableLocalFiles", {"3"}),
              "3 files in the vault are missing or can’t be read. Restore them before backing up.");
    chooseLanguage("zh-Hans-CN");
    EXPECT_EQ(L10n::format("vault.unreadableLocalFiles", {"1"}), "Vault 中有 1 个文件缺失或无法读取，请先恢复这些文件再备份。");
}

TEST_F(L10nTest, UserMessagesByKindOfError) {
    chooseLanguage("en-US");
    // Many rows below make userMessage write a log line. The setting is put back at the end, since
    // the next test counts what reaches standard error.
    platform::setLogToStandardError(false);
    // Exception pointers let one table hold unrelated types, even a thrown int. A domain error
    // shows its own text for the two listed domains, while "Other" gets the generic one, so
    // internal wording stays hidden. System errors are told apart by their code, in the generic or
    // the system category, and ECANCELED reads like a cancellation.
    struct Case {
        std::exception_ptr error;
        std::string expected;
    } cases[] = {
        {std::make_exception_ptr(SampleError()), "Enter a tag name."},
        {std::make_exception_ptr(platform::DomainError("Tessaril.Models", 7, "The model is damaged.")),
         "The model is damaged."},
        {std::make_exception_ptr(platform::DomainError("DornWick.Dependency", 1, "Dependency text.")), "Dependency text."},
        {std::make_exception_ptr(platform::DomainError("Other", 1, "hidden")), "Something went wrong. Please try again."},
        {std::make_exception_ptr(platform::CancellationError()), "The operation was cancelled."},
        {std::make_exception_ptr(std::system_error(ECANCELED, std::generic_category())), "The operation was cancelled."},
        {std::make_exception_ptr(std::filesystem::filesystem_error("x", std::make_error_code(std::errc::no_such_file_or_directory))),
         "The file could not be found."},
        {std::make_exception_ptr(std::system_error(EACCES, std::generic_category())),
         "Tessaril doesn’t have permission to access this file."},
        {std::make_exception_ptr(std::system_error(ENOSPC, std::system_category())), "There isn’t enough disk space."},
        {std::make_exception_ptr(platform::NetworkError("timed out")),
         "A network error occurred. Check your connection and try again."},
        {std::make_exception_ptr(platform::FileError(platform::FileError::Kind::corruptFile, "/x", "bad")),
         "Something went wrong. Please try again."},
        {std::make_exception_ptr(std::runtime_error("anything")), "Something went wrong. Please try again."},
        {std::make_exception_ptr(42), "Something went wrong. Please try again."},
    };
    for (const auto& c : cases) EXPECT_EQ(L10n::userMessage(c.error), c.expected);
    // An app error follows the language current when it is shown.
    SampleError error;
    // The error object was made under English, so a text fixed at construction would fail here.
    chooseLanguage("zh-Hant-TW");
    EXPECT_EQ(L10n::userMessage(error), "請輸入標籤名稱。");
    platform::setLogToStandardError(true);
}

// An error mapped to a generic text leaves one log line naming what lay beneath; an app error, which speaks
// for itself, leaves none.
TEST_F(L10nTest, OnlyAnErrorMappedByKindIsLogged) {
    chooseLanguage("en-US");
    struct Case {
        std::exception_ptr error;
        std::size_t lines;
    } cases[] = {
        {std::make_exception_ptr(std::system_error(ENOSPC, std::system_category())), 1},
        {std::make_exception_ptr(platform::CancellationError()), 1},
        {std::make_exception_ptr(SampleError()), 0},
        {std::make_exception_ptr(platform::DomainError("Tessaril.Models", 7, "The model is damaged.")), 0},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        // The capture surrounds this one call, so the lines counted belong to this row alone.
        L10n::userMessage(c.error);
        const std::string logged = ::testing::internal::GetCapturedStderr();
        std::size_t lines = 0;
        // Counts occurrences of the log prefix, so that other output on standard error does not
        // change the result.
        for (std::size_t at = logged.find("Tessaril: underlying error "); at != std::string::npos;
             at = logged.find("Tessaril: underlying error ", at + 1))
            ++lines;
        EXPECT_EQ(lines, c.lines) << logged;
    }
}

TEST_F(L10nTest, ByteCountsInFileStyle) {
    chooseLanguage("en-US");
    // Units step by 1000. Kilobytes are whole, megabytes show up to one decimal and gigabytes up
    // to two, with trailing zeros dropped: 1'234'567'890 gives 1.23 GB, 2'000'000 gives 2 MB.
    // Rounding can carry into the next unit: 999'999 would be 1000 KB and so reads 1 MB. A
    // negative size keeps its sign.
    struct Case {
        std::int64_t bytes;
        const char* expected;
    } cases[] = {
        {0, "Zero KB"},          {1, "1 byte"},          {999, "999 bytes"},       {1000, "1 KB"},
        {1499, "1 KB"},          {1500, "2 KB"},         {999'499, "999 KB"},      {999'999, "1 MB"},
        {1'500'000, "1.5 MB"},   {2'000'000, "2 MB"},    {1'234'567'890, "1.23 GB"}, {-2'000, "-2 KB"},
        {5'000'000'000'000, "5 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(L10n::byteCountString(c.bytes), c.expected) << c.bytes;
    chooseLanguage("zh-Hans-CN");
    EXPECT_EQ(L10n::byteCountString(0), "零 KB");
    EXPECT_EQ(L10n::byteCountString(12), "12 字节");
    chooseLanguage("zh-Hant-TW");
    EXPECT_EQ(L10n::byteCountString(1), "1 位元組");
}

TEST_F(L10nTest, ByteCountsKeepTheirPointWhateverTheProcessLocale) {
    // The app runs under the user's C locale (Qt sets it from the environment); a German one writes
    // decimal commas with the C library's formatting.
    const test::GermanLocale german;
    // Copied into a string because a later setlocale call may overwrite the buffer it returns.
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    ASSERT_TRUE(std::setlocale(LC_NUMERIC, test::GermanLocale::name));
    // Without a comma in force the expectations below would pass and prove nothing.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    chooseLanguage("en-US");
    // Both sizes have a fraction; a whole one would show no separator at all.
    const std::string megabytes = L10n::byteCountString(1'500'000);
    const std::string gigabytes = L10n::byteCountString(1'234'567'890);
    std::setlocale(LC_NUMERIC, before.c_str());
    EXPECT_EQ(megabytes, "1.5 MB");
    EXPECT_EQ(gigabytes, "1.23 GB");
}

TEST_F(L10nTest, LocalizedTableAddsTheSingularVariantsOfEachKey) {
    chooseLanguage("en-US");
    auto table = L10n::localizedTable({"vault.unreadableLocalFiles", "error.generic"});
    // Two keys asked for, three entries back: the extra one is the ".one.0" wording, so whoever
    // receives the table can choose singulars without the catalog.
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.at("error.generic"), "Something went wrong. Please try again.");
    EXPECT_TRUE(table.contains("vault.unreadableLocalFiles.one.0"));
    EXPECT_EQ(app_language::optionTitle(AppLanguage::traditionalChineseTaiwan), "Traditional Chinese (Taiwan)");
}

TEST(L10nResources, TheThreeTablesParseAndHoldTheSameKeys) {
    const auto& catalog = L10n::StringCatalog::shared();
    std::set<std::string> keys[3];
    int index = 0;
    for (const char* code : {"en", "zh-Hans", "zh-Hant"}) {
        const auto* table = catalog.table(code);
        ASSERT_NE(table, nullptr) << code;
        for (const auto& [key, text] : *table) {
            EXPECT_FALSE(text.empty()) << code << " " << key;
            // English singular wordings exist only in the English table.
            if (key.find(".one.") == std::string::npos) keys[index].insert(key);
        }
        ++index;
    }
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_EQ(keys[0], keys[2]);
    // Equal key sets could still all lack the same key, or all be empty, so some keys are required
    // by name.
    for (const char* key : {"error.cancelled", "error.fileNotFound", "error.filePermission", "error.diskFull",
                            "error.network", "error.generic", "vault.unsupportedSchema", "vault.unreadableLocalFiles",
                            "byteCount.zero", "byteCount.bytes", "无法打开 Tessaril"}) {
        EXPECT_TRUE(keys[0].contains(key)) << key;
    }
}

// A table that names a key twice keeps only its last text, so one developer's wording silently replaces another's.
TEST(L10nResources, NoTableNamesAKeyTwice) {
    for (const char* code : {"en", "zh-Hans", "zh-Hant"}) {
        // Reads the raw file because a parsed table has already dropped the earlier duplicate.
        std::ifstream file(std::string(TESSARIL_TEST_SOURCE_DIR) + "/resources/" + code + ".lproj/Localizable.strings");
        ASSERT_TRUE(file) << code;
        std::map<std::string, int> lines;
        std::string line;
        for (int number = 1; std::getline(file, line); ++number) {
            if (line.empty() || line.front() != '"') continue;
            // Finds the closing quote, stepping over a backslash together with the character after
            // it. In "a\"b" the index goes 1, 2, 4, 5 and does not stop at the escaped quote.
            std::size_t end = 1;
            while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
            const std::string key = line.substr(0, end + 1);
            // emplace leaves an existing entry alone, so a further duplicate is reported against
            // the line of the first.
            const auto [earlier, fresh] = lines.emplace(key, number);
            EXPECT_TRUE(fresh) << code << ": " << key << " on lines " << earlier->second << " and " << number;
        }
    }
}

// The stores and tools these texts name are the ones on this system: the desktop's keyring and file manager,
// never the ones of the platform the wording first came from.
TEST(L10nResources, NoTextNamesAStoreOrToolThisSystemLacks) {
    const auto& catalog = L10n::StringCatalog::shared();
    for (const char* code : {"en", "zh-Hans", "zh-Hant"}) {
        const auto* table = catalog.table(code);
        ASSERT_NE(table, nullptr) << code;
        for (const auto& [key, text] : *table)
            for (const char* foreign : {"Keychain", "keychain", "钥匙串", "鑰匙圈", "Finder", "访达", "Touch ID", "程序坞", "AirDrop", "隔空投送"})
                EXPECT_EQ(text.find(foreign), std::string::npos) << code << " " << key << ": " << text;
    }
}

namespace {
// Works byte by byte. The cast keeps toupper from receiving a negative value, which is undefined,
// and in the C locale the bytes of Chinese UTF-8 text pass through unchanged, as the "transformed"
// row expects.
std::string upperCased(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}
}  // namespace

// A kept message is worded when it is read: the same value reads in each language chosen since it was made.
TEST_F(L10nTest, AKeptMessageIsWordedInTheLanguageOfTheMomentItIsRead) {
    using Message = L10n::LocalizedMessage;
    struct Row {
        const char* name;
        Message message;
        const char* english;
        const char* simplified;
        const char* traditional;
    };
    // The rows cover the ways to build a message. Arguments and parts that are messages are worded
    // in the reader's language too, and plain strings stay as given. The singular is also chosen
    // at reading time: "1" gives "1 file" in English, while the Chinese wording is the same for
    // any number.
    const std::vector<Row> rows{
        {"key", Message::key("请输入标签名称。"), "Enter a tag name.", "请输入标签名称。", "請輸入標籤名稱。"},
        {"singular argument", Message::keyWith("app.importedFiles", {"1"}), "Imported 1 file", "已导入 1 个文件",
         "已匯入 1 個檔案"},
        {"plural argument", Message::keyWith("app.importedFiles", {"3"}), "Imported 3 files", "已导入 3 个文件",
         "已匯入 3 個檔案"},
        {"worded argument", Message::key("app.importedFiles", {Message::key("深度校验")}),
         "Imported Deep verification files", "已导入 深度校验 个文件", "已匯入 深度驗證 個檔案"},
        {"parts", Message::concatenated({Message::key("深度校验"), Message::verbatim(": 7")}),
         "Deep verification: 7", "深度校验: 7", "深度驗證: 7"},
        {"verbatim", Message::verbatim("report.pdf"), "report.pdf", "report.pdf", "report.pdf"},
        {"app error", Message::error(std::make_exception_ptr(SampleError())), "Enter a tag name.", "请输入标签名称。",
         "請輸入標籤名稱。"},
        {"transformed", Message::transformed(Message::key("深度校验"), &upperCased), "DEEP VERIFICATION", "深度校验",
         "深度驗證"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // English comes round again at the end to show that reading in Chinese left nothing behind
        // in the message.
        for (const auto& [language, expected] : std::vector<std::pair<const char*, const char*>>{
                 {"en-US", row.english}, {"zh-Hans-CN", row.simplified}, {"zh-Hant-TW", row.traditional},
                 {"en-US", row.english}}) {
            chooseLanguage(language);
            EXPECT_EQ(row.message.text(), expected) << language;
        }
    }
    // Another error is worded once, when it is kept: its generic text may not be logged on every read.
    chooseLanguage("zh-Hans-CN");
    // Made under simplified Chinese, so it must keep that text after the switch to English.
    const auto generic = Message::error(std::make_exception_ptr(std::runtime_error("boom")));
    const std::string first = generic.text();
    chooseLanguage("en-US");
    EXPECT_EQ(generic.text(), first);
    EXPECT_EQ(Message::key("深度校验"), Message::key("深度校验"));
    // Equality goes by how a message was built, not by how it reads: in simplified Chinese these
    // two show the same text.
    EXPECT_NE(Message::key("深度校验"), Message::verbatim("深度校验"));
    EXPECT_EQ(Message::key("x").keyName(), "x");
    EXPECT_TRUE(Message().isEmpty());
}
