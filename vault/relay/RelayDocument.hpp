#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "localization/L10n.hpp"
#include "assistant/wire/AIJSON.hpp"

// An AI relay document: the record that outside assistants and the user share through one Markdown note
// of the vault (goal, requirements, progress, a task tree with hidden task identifiers and owners, human
// notes, usage help and a compressed context), its exact Markdown form, its validation, its read token,
// the task changes assistants send, the three-way merge of a person's edits, and the task owners.
//
// Everything here is a pure function of its arguments (apart from fresh task identifiers) and may run on
// any thread. Headings come from the string tables of the relay's own language.
namespace tessaril {

// The failure of a relay operation, with a text code ("structure", "tasks", "tooLarge", "duplicate",
// "notFound", "conflict", "manualConflict", "requestReuse", "interrupted", "access", "invalid"). Its
// description is the text of "relay.error." + code in the interface language.
class RelayError : public TessarilLocalizedError {
public:
    explicit RelayError(std::string code) : code_(std::move(code)) {}
    const std::string& code() const { return code_; }
    std::string localizedDescription() const override;

private:
    std::string code_;
};

struct RelayDocument {
    struct TaskItem {
        std::string id;
        std::string text;
        bool completed = false;
        std::optional<std::string> parentID;
        std::string owner;
        bool operator==(const TaskItem&) const = default;
    };
    struct OwnerCandidate {
        std::string owner;
        std::string title;
        std::vector<std::string> aliases;
        bool operator==(const OwnerCandidate&) const = default;
    };

    std::string language;
    std::string name;
    std::int64_t revision = 1;
    std::string updatedAt;
    std::string goal;
    std::string requirements;
    std::string progress;
    std::vector<TaskItem> tasks;
    std::string human;
    std::string context;
    std::string help;
    bool operator==(const RelayDocument&) const = default;

    static const std::vector<std::string>& supportedLanguages();  // "en", "zh-Hans", "zh-Hant"
    static const std::vector<std::string>& sectionKeys();         // the written order
    static const std::vector<std::string>& legacySectionKeys();   // context before help
    static const std::vector<std::string>& helpEntryKeys();
    static const std::vector<OwnerCandidate>& knownOwners();

    // Parses a stored text in the relay's language. With `repairTaskIDs` a task line without an identifier,
    // or with one already used, gets a fresh one; without it such a text is refused ("tasks"). Field sizes
    // are counted in code points here, so a relay stored while the limits counted characters still reads.
    static RelayDocument parse(std::string_view markdown, const std::string& language, bool repairTaskIDs);
    // The stored text. Never fails.
    std::string markdown() const;
    // Throws RelayError when the structure, the identifiers or a size limit is broken: fields count characters,
    // the whole stored text bytes.
    void validate() const;

    std::string taskLine(const TaskItem& task) const;
    int taskDepth(const TaskItem& task) const;

    // Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes.
    static std::string readToken(std::string_view markdown);
    // (identifier, text) of a task line's body: the trailing hidden marker, or with `allowLegacy` a leading
    // "T" + eight hexadecimal digits + ": ".
    static std::pair<std::optional<std::string>, std::string> extractTaskID(std::string_view line, bool allowLegacy);
    // Lines trimmed of spaces and tabs, empty lines dropped, joined by line feeds.
    static std::string compactLines(std::string_view text);

    // Headings and usage help in a language ("prefix", "version", "updated" and the seven section keys;
    // any other key gives the usage help).
    static std::string localizedHeading(std::string_view key, std::string_view language);
    static std::string helpText(std::string_view language);
    static std::string helpTableRow(std::string_view entry, std::string_view language);
    // The usage help as stored in a new relay.
    static std::string instructionsText(std::string_view text) { return compactLines(text); }

    // Applies an assistant's task changes in order, then validates. Throws RelayError("tasks") for a
    // refused change; the document is changed up to that point (callers work on a copy).
    void applyTaskChanges(const assistant::AIJSON::Array& changes);

    // The object an assistant reads (no usage help).
    assistant::AIJSON readProjection(const std::string& relayID, const std::string& readToken) const;
    assistant::AIJSON toolPayload(const std::string& relayID, const std::string& readToken) const {
        return readProjection(relayID, readToken);
    }
    // Equal once both have revision 1, an empty update time and compacted help.
    bool hasSameContent(const RelayDocument& other) const;
    // Three-way merge of a person's edits (mine) with the stored document (theirs) over the common base.
    static RelayDocument mergeEdits(const RelayDocument& base, const RelayDocument& mine, const RelayDocument& theirs);
};

// The three-way rule on one whole task (absent: the task does not exist on that side).
std::optional<RelayDocument::TaskItem> mergeRelayTask(const std::optional<RelayDocument::TaskItem>& base,
                                                      const std::optional<RelayDocument::TaskItem>& mine,
                                                      const std::optional<RelayDocument::TaskItem>& theirs);

// Task owners.
std::string canonicalRelayOwner(std::string_view name);
bool isKnownRelayOwner(std::string_view name);
std::string relayOwnerTitle(std::string_view name);
std::vector<RelayDocument::OwnerCandidate> relayOwnerCompletionCandidates(
    std::string_view typed, const std::optional<std::vector<std::string>>& enabledOwners);
// (owner in canonical form or "", the text without it).
std::pair<std::string, std::string> splitRelayOwnerPrefix(std::string_view text);
std::string relayTaskDisplayText(std::string_view text, std::string_view owner);
// (owner, text) of a created or updated task; throws RelayError("tasks") on a contradiction.
std::pair<std::string, std::string> relayTaskTextAndOwner(std::string_view text,
                                                          const std::optional<std::string>& explicitOwner,
                                                          std::string_view currentOwner);
// The two example tasks of a relay created in the app, and the create change of one of them (0 or 1) given
// to another owner.
assistant::AIJSON::Array relayExampleTaskChanges(std::string_view language);
assistant::AIJSON relayExampleTaskChange(std::size_t index, std::string_view owner, std::string_view language);

// Text helpers shared with the store: trimming of Unicode spaces and tabs, and of all white space and
// line breaks.
std::string relayTrimmedSpacesAndTabs(std::string_view text);
std::string relayTrimmedWhitespaceAndNewlines(std::string_view text);
// Line breaks: whether a text holds any (LF, CR, VT, FF, NEL, U+2028, U+2029); the text with each break
// ("\r\n" counting as one) written as a line feed; and a section text as a read gives it back (breaks
// normalised, white space trimmed at both ends), which is what a write stores so that the read token of
// the written note is the one a later read computes.
bool relayTextHasLineBreak(std::string_view text);
std::string relayNormalizedLineBreaks(std::string_view text);
std::string relayStoredFieldText(std::string_view text);
// The string-table language of any code: "zh-Hant", "zh-Hans" or "en".
std::string relayTableLanguage(std::string_view code);

}  // namespace tessaril
