#pragma once

// The phrase lexicon of the rule parser: per language, the words for file kinds and formats, for recent
// periods, and rewrite entries that bring other phrasings onto the canonical Simplified Chinese phrases the
// rules know. Read from three JSON packs ("SearchLexicon-zh-Hans.json", "-zh-Hant.json", "-en.json") in the
// resources folder, checked strictly and merged. A lexicon value never changes after construction and may be
// read from any thread; `shared()` loads the packs once per process and keeps the outcome, success or failure.

#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "index/query/TextMatching.hpp"

namespace tessaril {

class SearchLexicon {
public:
    struct Entry {
        std::string phrase;
        std::string role;
        std::string target;
        std::string matchPolicy;
        bool operator==(const Entry&) const = default;
    };

    // Why a load failed; carries the resource name of the pack ("SearchLexicon-zh-Hant").
    class LoadError : public std::runtime_error {
    public:
        enum class Kind { missingPack, invalidPack };
        LoadError(Kind kind, std::string resourceName, const std::string& detail = {});
        Kind kind() const { return kind_; }
        const std::string& resourceName() const { return resourceName_; }
        bool operator==(const LoadError& other) const {
            return kind_ == other.kind_ && resourceName_ == other.resourceName_;
        }

    private:
        Kind kind_;
        std::string resourceName_;
    };

    // A file-kind or file-format phrase found in a text, with the text it matched.
    struct FileTypeMatch {
        Entry entry;
        std::string matchedText;
    };

    // The pack locales in load order.
    static const std::vector<std::string>& locales();
    // "SearchLexicon-" + locale.
    static std::string resourceName(std::string_view locale);
    // The 46 canonical phrases a rewrite may produce, in their fixed order.
    static const std::vector<std::string>& rewriteTargets();

    // Builds from locale → raw pack bytes. Throws LoadError, or nlohmann::json's error for text that is not
    // JSON or lacks a required key of the right type.
    explicit SearchLexicon(const std::map<std::string, std::string, std::less<>>& packData);
    // Reads the three packs from a resources folder; throws LoadError (`missingPack`), a file error, or what
    // the constructor throws.
    static SearchLexicon load(const std::filesystem::path& resourcesDirectory);

    // The process-wide lexicon of the installed resources, loaded once on first use (concurrent first users
    // wait for that one load). Either the lexicon or the error its load raised, kept for good.
    struct SharedOutcome {
        std::shared_ptr<const SearchLexicon> lexicon;  // null when the load failed
        std::exception_ptr error;
    };
    static const SharedOutcome& shared();

    const std::vector<Entry>& entries() const { return entries_; }

    // The pattern that finds a phrase in running text (empty for an empty phrase).
    static std::string boundaryPattern(std::string_view phrase);
    // The boundary patterns of every entry of the role, longest phrase first, joined with "|"; empty when the
    // role has no entries.
    const std::string& alternationPattern(std::string_view role) const;
    // The target of the first entry of the role whose phrase equals `phrase` ignoring case and white space.
    std::optional<std::string> target(std::string_view phrase, std::string_view role) const;
    // The text with every rewrite phrase replaced by its canonical phrase, longer phrases first.
    std::string rewrite(std::string_view text) const;
    // The file-kind and file-format phrases of the text, longest first, each occurrence masked once found.
    std::vector<FileTypeMatch> fileTypeMatches(std::string_view text) const;

private:
    struct CompiledEntry {
        std::size_t index;  // into entries_
        std::shared_ptr<const icu::RegexPattern> pattern;
    };
    std::vector<Entry> entries_;
    std::map<std::string, std::string, std::less<>> alternations_;
    std::vector<CompiledEntry> rewrites_;
    std::vector<CompiledEntry> fileTypes_;
};

// The text in composed form, without emoji characters, trimmed.
std::string normalizedQueryText(std::string_view text);

}  // namespace tessaril
