// Every key the program looks up has a text in every string table: the keys written out in the sources'
// lookups, and the keys built from the user-facing failure codes ("error." + code + ".title" and so on). A
// missing key shows the key itself to the user.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "localization/L10n.hpp"
#include "vault/model/ProcessingFailureCodes.hpp"

using namespace tessaril;

namespace {

const std::filesystem::path sourceRoot = TESSARIL_TEST_SOURCE_DIR;

// The lookups whose first argument is a key: the localisation layer's and the interface's helpers over it.
const std::vector<std::string> lookupNames = {"localized",        "localizedString", "localizedTemplate",
                                              "localizedText",    "localizedMessage", "localizedStringForLocale",
                                              "translated",       "translatedTemplate"};

// Folders that hold no product sources.
const std::set<std::string> skippedFolders = {"build", "tests", "bench", "resources", "deps", "cmake", "scripts",
                                              "node_modules", ".git"};

bool isIdentifierCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

struct KeyUse {
    std::string key;
    std::string place;  // file:line
};

// Reads a C++ string literal whose opening quote is at `at`; leaves `at` after the closing quote.
std::string readLiteral(const std::string& source, std::size_t& at) {
    std::string text;
    for (++at; at < source.size() && source[at] != '"'; ++at) {
        if (source[at] != '\\' || at + 1 >= source.size()) {
            text.push_back(source[at]);
            continue;
        }
        switch (source[++at]) {
            case 'n': text.push_back('\n'); break;
            case 't': text.push_back('\t'); break;
            default: text.push_back(source[at]); break;
        }
    }
    ++at;
    return text;
}

void skipSpaces(const std::string& source, std::size_t& at) {
    while (at < source.size() && std::isspace(static_cast<unsigned char>(source[at]))) ++at;
}

// The keys written out as the first argument of a lookup. A literal that is only the start of a key
// ("error." + code) is not a key.
std::vector<KeyUse> keysWrittenIn(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string source = buffer.str();
    std::vector<KeyUse> uses;
    for (const auto& name : lookupNames) {
        const std::string call = name + "(";
        for (std::size_t found = source.find(call); found != std::string::npos; found = source.find(call, found + 1)) {
            if (found > 0 && (isIdentifierCharacter(source[found - 1]))) continue;
            std::size_t at = found + call.size();
            skipSpaces(source, at);
            if (source.compare(at, 15, "QStringLiteral(") == 0) {
                at += 15;
                skipSpaces(source, at);
            }
            if (at >= source.size() || source[at] != '"') continue;
            std::string key = readLiteral(source, at);
            skipSpaces(source, at);
            if (at < source.size() && (source[at] == '+' || source[at] == '"')) continue;
            const auto line = 1 + std::count(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(found), '\n');
            uses.push_back({std::move(key), std::filesystem::relative(file, sourceRoot).string() + ":" +
                                                 std::to_string(line)});
        }
    }
    return uses;
}

std::vector<KeyUse> keysWrittenInSources() {
    std::vector<KeyUse> uses;
    for (const auto& folder : std::filesystem::directory_iterator(sourceRoot)) {
        if (!folder.is_directory() || skippedFolders.contains(folder.path().filename().string())) continue;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
            const auto extension = entry.path().extension();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) continue;
            for (auto& use : keysWrittenIn(entry.path())) uses.push_back(std::move(use));
        }
    }
    return uses;
}

// The tables as shipped in this checkout (not those of an installation).
const L10n::StringCatalog& sourceCatalog() {
    static const L10n::StringCatalog catalog(sourceRoot / "resources");
    return catalog;
}

}  // namespace

TEST(KeysInUse, EveryKeyWrittenInALookupHasATextInEveryTable) {
    const auto uses = keysWrittenInSources();
    // The scan itself reads the sources: a few lookups it must see.
    std::set<std::string> seen;
    for (const auto& use : uses) seen.insert(use.key);
    for (const char* known : {"file.parsingPages", "PDF 正文提取不完整，暂不能生成可信摘要。", "analytics.failureCount"})
        EXPECT_TRUE(seen.contains(known)) << known;

    for (const char* code : {"en", "zh-Hans", "zh-Hant"}) {
        const auto* table = sourceCatalog().table(code);
        ASSERT_NE(table, nullptr) << code;
        for (const auto& use : uses)
            EXPECT_TRUE(table->contains(use.key)) << code << " has no text for \"" << use.key << "\" (" << use.place << ")";
    }
}

TEST(KeysInUse, EveryFailureCodeHasItsTitleMessageAndActionInEveryTable) {
    ASSERT_EQ(AnalyticsFailure::userFacingErrorCodes().size(), 24u);
    for (const char* code : {"en", "zh-Hans", "zh-Hant"}) {
        const auto* table = sourceCatalog().table(code);
        ASSERT_NE(table, nullptr) << code;
        for (const auto& failureCode : AnalyticsFailure::userFacingErrorCodes()) {
            for (const char* part : {"title", "message", "action"}) {
                const std::string key = "error." + failureCode + "." + part;
                const auto text = table->find(key);
                EXPECT_TRUE(text != table->end() && !text->second.empty()) << code << " has no text for " << key;
            }
        }
    }
}
