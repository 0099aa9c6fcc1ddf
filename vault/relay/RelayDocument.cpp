/*
 * Turns a relay document into Markdown and back, checks it, edits its task list and merges two
 * edited copies over their common base. parse cuts the text into sections, fills a RelayDocument
 * and ends in validate; markdown writes the same form, and validate renders it once to measure it.
 * applyTaskChanges and mergeEdits end in validate too, so a result that breaks a rule surfaces as
 * a RelayError. Tasks live in one flat list in which a parent stands before its descendants and a
 * subtree is one unbroken run; depth is worked out from parentID. The owner helpers convert
 * between the "@name" form inside a task line and the separate owner field.
 */
#include "vault/relay/RelayDocument.hpp"

#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>
#include <stdexcept>

#include "platform/Uuid.hpp"

namespace tessaril {
namespace {

using assistant::AIJSON;

// Applied twice: parse measures the raw input before splitting it, and validate measures the
// rendered result.
constexpr std::size_t kMaxTextBytes = 131'072;
// The task ID travels in an HTML comment at the end of the task line, so rendered Markdown does
// not show it. Example: "- [ ] Draft <!-- tessaril-ai-task:T1a2b3c4d -->".
const std::string kMarkerPrefix = "<!-- tessaril-ai-task:";
const std::string kMarkerSuffix = " -->";
// validate refuses this sequence inside a task's text or owner; otherwise the split in
// splitRelayOwnerPrefix could cut at the wrong place.
const std::string kOwnerSeparator = " \xC2\xB7 @";  // " · @"

// Covers the whole Unicode space-separator class, so U+00A0 and U+3000 count as well as the plain
// space. Line breaks are left out on purpose of the two trimming variants below.
bool isSpaceOrTab(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }
bool isNewlineCharacter(UChar32 c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}
bool isWhitespaceOrNewline(UChar32 c) { return isSpaceOrTab(c) || isNewlineCharacter(c); }

// Walks whole code points inwards from both ends, so a multi-byte space such as U+3000 goes as one
// unit and no character is cut in half. A malformed byte yields a negative code point and stops
// the trimming there, which keeps it in the result.
template <typename Predicate>
std::string trimmedWith(std::string_view text, Predicate trims) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !trims(c)) break;
        start = next;
    }
    int32_t end = length;
    // Bounded by start, not by 0: for text made up of trimmed characters alone, start has already
    // reached length, this loop does not run and the result is empty.
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !trims(c)) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

// Splits at every newline character (each one separates; "\r\n" gives an empty piece between).
std::vector<std::string> splitAtNewlineCharacters(std::string_view text) {
    // Has at least one piece on return, even for empty text, so relayTextHasLineBreak can test for
    // more than one. A break at the very end adds a final empty piece: "a\n" gives "a" and "".
    std::vector<std::string> pieces;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t pieceStart = 0;
    int32_t i = 0;
    while (i < length) {
        const int32_t at = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // Bytes that do not decode give a negative value and stay inside the current piece.
        if (c >= 0 && isNewlineCharacter(c)) {
            pieces.emplace_back(text.substr(pieceStart, at - pieceStart));
            pieceStart = i;
        }
    }
    pieces.emplace_back(text.substr(pieceStart));
    return pieces;
}

// Unlike the splitter above, this one cuts at "\n" alone; a lone "\r" or U+2028 stays in its line.
// The result holds at least one line, which parse relies on when it takes lines.front().
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const auto found = text.find('\n', start);
        if (found == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            return lines;
        }
        lines.emplace_back(text.substr(start, found - start));
        start = found + 1;
    }
}

std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string result;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) result += separator;
        result += pieces[i];
    }
    return result;
}

// Continues behind the inserted text, so a replacement that contains the pattern, such as "|" to
// "\|", is not matched again and the loop ends. The pattern must not be empty, because an empty
// one is found at every position.
std::string replacedAll(std::string text, std::string_view from, std::string_view to) {
    std::size_t position = 0;
    while ((position = text.find(from, position)) != std::string::npos) {
        text.replace(position, from.size(), to);
        position += to.size();
    }
    return text;
}

// Decides whether an owner can be written as an "@name" prefix, which ends at the first
// whitespace. Malformed bytes do not count as whitespace.
bool containsWhitespace(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && (u_isUWhiteSpace(c) || isWhitespaceOrNewline(c))) return true;
    }
    return false;
}

// Uses Unicode case folding rather than ASCII lowering, and does not depend on the user's locale.
bool caseInsensitiveEqual(std::string_view a, std::string_view b) {
    return icu::UnicodeString::fromUTF8(a).caseCompare(icu::UnicodeString::fromUTF8(b), U_FOLD_CASE_DEFAULT) == 0;
}

// The root locale keeps the result the same on every machine; under Turkish rules, for example,
// "I" would lower to a dotless letter and prefix matching would miss.
std::string lowercased(std::string_view text) {
    icu::UnicodeString value = icu::UnicodeString::fromUTF8(text);
    value.toLower(icu::Locale::getRoot());
    std::string result;
    value.toUTF8String(result);
    return result;
}

bool isTaskIDCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
// Accepts 1 to 64 ASCII characters. With no space and no ">" in the set, an ID cannot end the
// marker comment early.
bool isValidTaskID(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), isTaskIDCharacter);
}
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Builds "T" plus the first eight characters of a UUID in lower case, so "3F2A9C01-..." becomes
// "T3f2a9c01". Nothing here checks that the ID is unused: parse repeats the call until it is new,
// and validate refuses duplicates.
std::string freshTaskID() {
    std::string uuid = platform::randomUUID();
    std::string id = "T";
    for (std::size_t i = 0; i < 8 && i < uuid.size(); ++i)
        id += static_cast<char>(std::tolower(static_cast<unsigned char>(uuid[i])));
    return id;
}

// Keys with a text of their own under "relay."; localizedHeading answers a key outside this list
// with the full help text instead.
const std::vector<std::string>& headingKeys() {
    static const std::vector<std::string> keys{"prefix",       "version", "updated", "goal",    "requirements",
                                               "progress",     "tasks",   "human",   "context", "help"};
    return keys;
}

// The 21 reserved lines: "## " + every section heading of every supported language.
std::set<std::string> reservedHeadingLines() {
    // Takes in every supported language, not just the document's own, so a Chinese heading is
    // reserved in an English document too. Headings that read the same in two languages collapse
    // into one entry.
    std::set<std::string> lines;
    for (const auto& language : RelayDocument::supportedLanguages())
        for (const auto& key : RelayDocument::sectionKeys())
            lines.insert("## " + RelayDocument::localizedHeading(key, language));
    return lines;
}

// Makes a text fit for one Markdown table cell. "\r\n" is reduced first so that no "\r" is left
// behind, "|" is escaped because it would end the cell, and "\n" becomes "<br>" because a table
// row must stay on one line. Example: "a|b\nc" becomes "a\|b<br>c".
std::string helpCell(std::string_view key, std::string_view language) {
    std::string text = L10n::localizedString(key, relayTableLanguage(language));
    text = replacedAll(std::move(text), "\r\n", "\n");
    text = replacedAll(std::move(text), "|", "\\|");
    return replacedAll(std::move(text), "\n", "<br>");
}

// Returns a pointer into the object, so it is usable only while that object lives unchanged. A
// value that is not an object gives null, the same as a missing key.
const AIJSON* member(const AIJSON& object, std::string_view key) {
    const auto* members = object.objectValue();
    if (!members) return nullptr;
    auto found = members->find(key);
    return found == members->end() ? nullptr : &found->second;
}
const std::string* stringMember(const AIJSON& object, std::string_view key) {
    const AIJSON* value = member(object, key);
    return value ? value->stringValue() : nullptr;
}

// Marked noreturn, so callers may dereference a pointer or optional right after a failed test has
// led here.
[[noreturn]] void refuseTasks() { throw RelayError("tasks"); }

// The three-way rule on one value.
template <typename T>
T threeWay(const T& base, const T& mine, const T& theirs) {
    // A side that left the base value alone yields to the other side. With base 1: mine 1 and
    // theirs 2 give 2, mine 2 and theirs 1 give 2, both 2 give 2, while mine 2 and theirs 3 throw.
    if (mine == base) return theirs;
    if (theirs == base || theirs == mine) return mine;
    throw RelayError("manualConflict");
}

// Gives the index just past the last descendant, by running on while the depth is greater than
// that of the starting task. With depths 0, 1, 2, 1, 0, index 1 ends at 3 and index 0 ends at 4.
// This works only while the descendants directly follow their ancestor, the order validate
// enforces.
std::size_t subtreeEnd(const RelayDocument& document, std::size_t index) {
    const int depth = document.taskDepth(document.tasks[index]);
    std::size_t end = index + 1;
    while (end < document.tasks.size() && document.taskDepth(document.tasks[end]) > depth) ++end;
    return end;
}

std::optional<std::size_t> indexOfTask(const RelayDocument& document, std::string_view id) {
    for (std::size_t i = 0; i < document.tasks.size(); ++i)
        if (document.tasks[i].id == id) return i;
    return std::nullopt;
}

}  // namespace

// MARK: - Errors and text helpers

std::string RelayError::localizedDescription() const {
    // A code outside this list is shown with the "invalid" message, so a new code needs an entry
    // here as well as its "relay.error." text.
    static const std::set<std::string> codes{"structure", "tasks",        "tooLarge",    "duplicate",
                                             "notFound",  "conflict",     "manualConflict", "requestReuse",
                                             "interrupted", "access",     "invalid"};
    const std::string key = "relay.error." + (codes.contains(code_) ? code_ : std::string("invalid"));
    return L10n::localizedString(key, L10n::currentLanguageCode());
}

// A break at the very end counts too: "a\n" splits into two pieces.
bool relayTextHasLineBreak(std::string_view text) { return splitAtNewlineCharacters(text).size() > 1; }

std::string relayNormalizedLineBreaks(std::string_view text) {
    // "\r\n" is one break; every other break character on its own is one.
    return joined(splitAtNewlineCharacters(replacedAll(std::string(text), "\r\n", "\n")), "\n");
}

// Normalizes before it trims, so blank lines at both ends vanish while those between paragraphs
// stay.
std::string relayStoredFieldText(std::string_view text) {
    return relayTrimmedWhitespaceAndNewlines(relayNormalizedLineBreaks(text));
}

std::string relayTrimmedSpacesAndTabs(std::string_view text) { return trimmedWith(text, isSpaceOrTab); }
std::string relayTrimmedWhitespaceAndNewlines(std::string_view text) { return trimmedWith(text, isWhitespaceOrNewline); }

// Maps any language code to one of the three languages that have texts. Case and "_" do not
// matter: "zh_TW" becomes "zh-tw" and gives "zh-Hant". The Traditional prefixes must be tested
// before the bare "zh", which would match them as well; "fr" falls through to "en".
std::string relayTableLanguage(std::string_view code) {
    std::string normalized(code);
    std::replace(normalized.begin(), normalized.end(), '_', '-');
    std::transform(normalized.begin(), normalized.end(), normalized.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* prefix : {"zh-hant", "zh-tw", "zh-hk"})
        if (normalized.rfind(prefix, 0) == 0) return "zh-Hant";
    if (normalized.rfind("zh", 0) == 0) return "zh-Hans";
    return "en";
}

// MARK: - Constants

const std::vector<std::string>& RelayDocument::supportedLanguages() {
    // parse and validate compare against these exact spellings; looser codes must go through
    // relayTableLanguage first.
    static const std::vector<std::string> languages{"en", "zh-Hans", "zh-Hant"};
    return languages;
}
// This is the order in which markdown writes the sections. "context" comes last, and the line
// ending chosen at the end of markdown depends on that.
const std::vector<std::string>& RelayDocument::sectionKeys() {
    static const std::vector<std::string> keys{"goal", "requirements", "progress", "tasks", "human", "help", "context"};
    return keys;
}
// Differs from the current order only in that "context" stands before "help". parse accepts both,
// but markdown writes the current one, so a document read in this order changes its order when it
// is next rendered.
const std::vector<std::string>& RelayDocument::legacySectionKeys() {
    static const std::vector<std::string> keys{"goal", "requirements", "progress", "tasks", "human", "context", "help"};
    return keys;
}
// Sets the row order of the help table. Each key needs a ".title" and a ".detail" text under
// "ai.relayHelp.".
const std::vector<std::string>& RelayDocument::helpEntryKeys() {
    static const std::vector<std::string> keys{"create", "assign", "claim",    "status", "goal",
                                               "requirements", "progress", "switch", "manual"};
    return keys;
}
// Each entry holds the stored owner name, the title to show and the aliases that lead to it. The
// owner name must be among its own aliases, so that canonicalRelayOwner leaves an already
// canonical name as it is. An "@" prefix ends at whitespace, so "Claude Code" matches only where
// the whole name is passed, for example as an explicit owner.
const std::vector<RelayDocument::OwnerCandidate>& RelayDocument::knownOwners() {
    static const std::vector<OwnerCandidate> owners{
        {"Codex", "ChatGPT / Codex", {"ChatGPT", "Codex"}},
        {"\xE8\xB1\x86\xE5\x8C\x85", "\xE8\xB1\x86\xE5\x8C\x85 / Doubao", {"\xE8\xB1\x86\xE5\x8C\x85", "Doubao"}},
        {"WorkBuddy", "WorkBuddy", {"WorkBuddy"}},
        {"DeepSeek", "DeepSeek", {"DeepSeek"}},
        {"Claude", "Claude", {"Claude", "Claude Desktop", "ClaudeCode", "Claude Code"}},
    };
    return owners;
}

// MARK: - Headings and help

std::string RelayDocument::localizedHeading(std::string_view key, std::string_view language) {
    const auto& keys = headingKeys();
    if (std::find(keys.begin(), keys.end(), key) != keys.end())
        return L10n::localizedString("relay." + std::string(key), relayTableLanguage(language));
    return helpText(language);
}

std::string RelayDocument::helpTableRow(std::string_view entry, std::string_view language) {
    const std::string base = "ai.relayHelp." + std::string(entry);
    return "| " + helpCell(base + ".title", language) + " | " + helpCell(base + ".detail", language) + " |";
}

std::string RelayDocument::helpText(std::string_view language) {
    const std::string table = relayTableLanguage(language);
    // A Markdown table needs its header row followed directly by the dashes, so the entry rows are
    // added after these two.
    std::vector<std::string> rows{"| " + helpCell("ai.relayHelp.operation", language) + " | " +
                                      helpCell("ai.relayHelp.method", language) + " |",
                                  "| --- | --- |"};
    for (const auto& entry : helpEntryKeys()) rows.push_back(helpTableRow(entry, language));
    // The pieces are joined by single breaks. The "### " and "|" line starts matter later:
    // markdown recognizes them and adds no hard break next to them.
    return joined({L10n::localizedString("ai.relayHelp.intro", table),
                   "### " + L10n::localizedString("ai.relayHelp.prepareTitle", table),
                   L10n::localizedString("ai.relayHelp.prepare", table),
                   "### " + L10n::localizedString("ai.relayHelp.operations", table), joined(rows, "\n"),
                   L10n::localizedString("relay.instructions.notes", table)},
                  "\n");
}

// MARK: - Small functions of the Markdown form

std::string RelayDocument::readToken(std::string_view markdown) {
    // The token is the SHA-256 of the exact bytes in hexadecimal, 32 bytes giving 64 digits.
    // Changing one byte, even a trailing space, gives another token.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(markdown.data(), markdown.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string result;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: 0xA7 becomes "a7".
        result += hex[digest[i] >> 4];
        result += hex[digest[i] & 0x0F];
    }
    return result;
}

std::pair<std::optional<std::string>, std::string> RelayDocument::extractTaskID(std::string_view line,
                                                                                bool allowLegacy) {
    // 1. A trailing marker preceded by a space or a tab.
    if (line.ends_with(kMarkerSuffix)) {
        // Searches from the right, so only the last marker counts and an earlier one stays part of
        // the text.
        const auto start = line.rfind(kMarkerPrefix);
        if (start != std::string_view::npos && start >= 1 && (line[start - 1] == ' ' || line[start - 1] == '\t')) {
            const std::size_t idStart = start + kMarkerPrefix.size();
            const std::size_t idEnd = line.size() - kMarkerSuffix.size();
            if (idEnd > idStart) {
                const std::string_view id = line.substr(idStart, idEnd - idStart);
                // Cuts off the marker and exactly one space or tab before it: "Draft <!--
                // tessaril-ai-task:T1a2b3c4d -->" gives the ID "T1a2b3c4d" and the text "Draft".
                // An ID with other characters falls through to the next form.
                if (isValidTaskID(id)) return {std::string(id), std::string(line.substr(0, start - 1))};
            }
        }
    }
    // 2. The older prefix form.
    if (allowLegacy && line.size() >= 11 && line[0] == 'T' && line[9] == ':' && line[10] == ' ' &&
        std::all_of(line.begin() + 1, line.begin() + 9, isHexDigit)) {
        // "T1a2b3c4d: Draft" is nine characters of ID, then a colon and a space, so the text
        // starts at index 11. The size test in the condition comes first and keeps the index
        // accesses in range.
        return {std::string(line.substr(0, 9)), std::string(line.substr(11))};
    }
    // Without an ID the line comes back unchanged, and the caller decides whether that is an
    // error.
    return {std::nullopt, std::string(line)};
}

// Trims every line and drops the blank ones. Running it again changes nothing, and it removes the
// two-space hard breaks that markdown adds to the help section, so help text survives a round
// trip.
std::string RelayDocument::compactLines(std::string_view text) {
    std::vector<std::string> kept;
    for (const auto& piece : splitAtNewlineCharacters(text)) {
        std::string trimmed = relayTrimmedSpacesAndTabs(piece);
        if (!trimmed.empty()) kept.push_back(std::move(trimmed));
    }
    return joined(kept, "\n");
}

// Counts the steps up the parentID chain: 0 for a top-level task, 1 for its child. Each step
// searches the list from the start.
int RelayDocument::taskDepth(const TaskItem& task) const {
    int depth = 0;
    std::optional<std::string> parent = task.parentID;
    while (parent) {
        // Ends the walk when parentID values form a loop, since a chain of distinct parents cannot
        // be longer than the list.
        if (depth > static_cast<int>(tasks.size())) break;
        ++depth;
        auto found = indexOfTask(*this, *parent);
        // A parent that is not in the list has already been counted as one level.
        if (!found) break;
        parent = tasks[*found].parentID;
    }
    return depth;
}

// Writes the form parse reads back: four spaces per level, the checkbox, the text with its owner
// and the ID marker last, where extractTaskID looks for it. A completed child of a top-level task
// gives "    - [x] @Codex Draft <!-- tessaril-ai-task:T1a2b3c4d -->".
std::string RelayDocument::taskLine(const TaskItem& task) const {
    std::string line(static_cast<std::size_t>(taskDepth(task)) * 4, ' ');
    line += task.completed ? "- [x] " : "- [ ] ";
    line += relayTaskDisplayText(task.text, task.owner);
    line += " " + kMarkerPrefix + task.id + kMarkerSuffix;
    return line;
}

// MARK: - Rendering

std::string RelayDocument::markdown() const {
    std::vector<std::string> blocks;
    blocks.push_back("# " + localizedHeading("prefix", language) + "-" + name);
    // The two spaces before the break are a Markdown hard break that keeps version and date on
    // separate lines; parse trims them off again.
    blocks.push_back(localizedHeading("version", language) + ": " + std::to_string(revision) + "  \n" +
                     localizedHeading("updated", language) + ": " + updatedAt);
    // An empty section still gets its heading, because parse demands all of them.
    for (const auto& key : sectionKeys()) {
        std::string content;
        if (key == "goal") content = goal;
        else if (key == "requirements") content = requirements;
        else if (key == "progress") content = progress;
        else if (key == "human") content = human;
        else if (key == "context") content = context;
        else if (key == "tasks") {
            std::vector<std::string> lines;
            for (const auto& task : tasks) lines.push_back(taskLine(task));
            content = joined(lines, "\n");
        } else if (key == "help") {
            // Renders the document's own help field, not helpText, so help that was edited is
            // kept.
            const std::string compacted = compactLines(help);
            if (!compacted.empty()) {
                auto lines = splitLines(compacted);
                // Headings and table rows are lines of their own in Markdown and need no hard
                // break.
                auto special = [](const std::string& line) { return line.starts_with("### ") || line.starts_with("|"); };
                for (std::size_t i = 0; i < lines.size(); ++i) {
                    const bool last = i + 1 == lines.size();
                    // Testing last first keeps lines[i + 1] in range. For the lines "a", "b", "###
                    // c", only "a" gets the two trailing spaces: "b" stands before a heading and
                    // "### c" is the last.
                    if (last || special(lines[i]) || special(lines[i + 1])) continue;
                    lines[i] += "  ";
                }
                content = joined(lines, "\n");
            }
        }
        std::string block = "## " + localizedHeading(key, language);
        if (!content.empty()) block += "\n" + content;
        blocks.push_back(std::move(block));
    }
    // The context section comes last, so an empty context leaves the text ending in its bare
    // heading followed by a blank line.
    return joined(blocks, "\n\n") + (context.empty() ? "\n\n" : "\n");
}

// MARK: - Parsing

RelayDocument RelayDocument::parse(std::string_view markdown, const std::string& language, bool repairTaskIDs) {
    // 1. Limits.
    const auto& languages = supportedLanguages();
    // The size is tested before the text is copied or split. An unsupported language is reported
    // with the same code as an oversized text.
    if (markdown.size() > kMaxTextBytes || std::find(languages.begin(), languages.end(), language) == languages.end())
        throw RelayError("tooLarge");
    // 2. Lines.
    const std::vector<std::string> lines = splitLines(replacedAll(std::string(markdown), "\r\n", "\n"));
    // 3. Title.
    const std::string titlePrefix = "# " + localizedHeading("prefix", language) + "-";
    // The title must start at the first byte of the first line; neither leading blanks nor blank
    // lines before it are accepted. Everything after the prefix is the name, further hyphens
    // included.
    if (!lines.front().starts_with(titlePrefix)) throw RelayError("structure");
    RelayDocument document;
    document.language = language;
    document.name = lines.front().substr(titlePrefix.size());
    // 4. Heading table.
    std::map<std::string, std::string> headings;
    // Only headings in the requested language open a section. One in another language stays in the
    // section body, where validate refuses it as reserved.
    for (const auto& key : sectionKeys()) headings["## " + localizedHeading(key, language)] = key;
    // 5. Scan.
    std::vector<std::pair<std::string, std::size_t>> found;
    // Headings inside a fenced code block do not open sections. A fence that is never closed hides
    // all headings after it, and the order check below then fails.
    bool fenceOpen = false;
    char fenceCharacter = 0;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::string trimmed = relayTrimmedSpacesAndTabs(lines[index]);
        if (trimmed.starts_with("```") || trimmed.starts_with("~~~")) {
            if (!fenceOpen) {
                fenceOpen = true;
                fenceCharacter = trimmed.front();
                continue;
            }
            // Only the character that opened the fence closes it: a "```" line inside a "~~~"
            // block is plain content.
            if (trimmed.front() != fenceCharacter) continue;
            fenceOpen = false;
        } else if (fenceOpen) {
            continue;
        }
        // The lookup uses the trimmed line, so an indented heading counts as a heading.
        auto heading = headings.find(trimmed);
        if (heading != headings.end()) found.emplace_back(heading->second, index);
    }
    // 6. Order.
    std::vector<std::string> order;
    for (const auto& entry : found) order.push_back(entry.first);
    // One comparison catches missing, repeated and misplaced headings. Past this point found holds
    // each section once, which is why found.front() and the lookups in contents can be used
    // without further tests.
    if (order != sectionKeys() && order != legacySectionKeys()) throw RelayError("structure");
    // 7. Header block.
    std::vector<std::string> header;
    // Blank lines between the title and the first heading are ignored; exactly two others must
    // remain, version first.
    for (std::size_t index = 1; index < found.front().second; ++index) {
        std::string trimmed = relayTrimmedSpacesAndTabs(lines[index]);
        if (!trimmed.empty()) header.push_back(std::move(trimmed));
    }
    if (header.size() != 2) throw RelayError("structure");
    const std::string versionPrefix = localizedHeading("version", language) + ": ";
    const std::string updatedPrefix = localizedHeading("updated", language) + ": ";
    if (!header[0].starts_with(versionPrefix) || !header[1].starts_with(updatedPrefix)) throw RelayError("structure");
    {
        std::string number = header[0].substr(versionPrefix.size());
        bool negative = false;
        // std::from_chars takes no "+", so the sign is removed by hand and the rest must be digits
        // only. "+12" gives 12; "-3" gives -3, which parses here but is refused by validate.
        if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
            negative = number.front() == '-';
            number.erase(0, 1);
        }
        if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
            throw RelayError("structure");
        std::int64_t value = 0;
        auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        // Catches numbers too large for 64 bits, such as one of twenty nines.
        if (error != std::errc() || end != number.data() + number.size()) throw RelayError("structure");
        document.revision = negative ? -value : value;
    }
    document.updatedAt = header[1].substr(updatedPrefix.size());
    // 8. Section contents.
    std::map<std::string, std::string> contents;
    // A section runs from the line after its heading to the next heading, or to the end of the
    // text. Trimming removes the blank lines around it, and also any indentation of its first
    // line, so the first task is read at depth 0.
    for (std::size_t i = 0; i < found.size(); ++i) {
        const std::size_t begin = found[i].second + 1;
        const std::size_t end = i + 1 < found.size() ? found[i + 1].second : lines.size();
        std::vector<std::string> body(lines.begin() + static_cast<std::ptrdiff_t>(std::min(begin, end)),
                                      lines.begin() + static_cast<std::ptrdiff_t>(end));
        contents[found[i].first] = relayTrimmedWhitespaceAndNewlines(joined(body, "\n"));
    }
    // 9. Tasks.
    std::vector<std::string> stack;
    std::set<std::string> seen;
    for (const auto& line : splitLines(contents["tasks"])) {
        // Only a truly empty line is skipped; one between tasks that holds just spaces is refused
        // below.
        if (line.empty()) continue;
        std::size_t indentation = 0;
        while (indentation < line.size() && line[indentation] == ' ') ++indentation;
        const std::string_view rest = std::string_view(line).substr(indentation);
        // "- [x] " takes six characters and at least one must follow. The length test comes first,
        // so the index accesses stay in range.
        if (rest.size() < 7 || !rest.starts_with("- [") || (rest[3] != ' ' && rest[3] != 'x' && rest[3] != 'X') ||
            rest[4] != ']' || rest[5] != ' ')
            refuseTasks();
        const std::string_view body = rest.substr(6);
        for (const auto& piece : splitAtNewlineCharacters(body))
            if (piece.size() != body.size()) refuseTasks();  // "." never matches a line break
        // A task may go at most one level deeper than the one before it. After a task at depth 1
        // the stack holds two IDs, so 8 spaces are accepted and 12 are refused.
        if (indentation % 4 != 0 || indentation / 4 > stack.size()) refuseTasks();
        const std::size_t depth = indentation / 4;
        auto [id, text] = extractTaskID(body, true);
        // A missing or repeated ID is refused unless repair was asked for. With repair, the first
        // task keeps the ID and the later one gets a new one; tasks nested under it take the new
        // ID from the stack.
        if (!id || seen.contains(*id)) {
            if (!repairTaskIDs) refuseTasks();
            do id = freshTaskID();
            while (seen.contains(*id));
        }
        seen.insert(*id);
        // Must follow extractTaskID, since the owner may also stand at the end of the text, where
        // the marker was.
        auto [owner, taskText] = splitRelayOwnerPrefix(text);
        TaskItem task;
        task.id = *id;
        task.text = taskText;
        task.owner = owner;
        task.completed = rest[3] == 'x' || rest[3] == 'X';
        if (depth > 0) task.parentID = stack[depth - 1];
        document.tasks.push_back(std::move(task));
        // Drops the tasks that are no longer open, then adds this one. With A, B and C nested at
        // depths 0, 1 and 2, a new D at depth 1 gets A as its parent and leaves the stack as A, D.
        stack.resize(depth);
        stack.push_back(*id);
    }
    // 10. Record.
    document.goal = contents["goal"];
    document.requirements = contents["requirements"];
    document.progress = contents["progress"];
    document.human = contents["human"];
    document.context = contents["context"];
    // Removes the hard breaks that markdown wrote, so they do not pile up over repeated round
    // trips.
    document.help = compactLines(contents["help"]);
    // 11.
    document.validate();
    return document;
}

// MARK: - Validation

// Field limits count characters (Unicode scalar values), as the tools' input schemas do; the whole stored
// text keeps its limit in bytes (kMaxTextBytes), which also bounds every read reply.
void RelayDocument::validate() const {
    // The groups below run in a fixed order, so a document that breaks several rules reports the
    // first: "invalid", then "tooLarge", then "structure", then "tasks".
    const auto size = [](std::string_view text) { return assistant::unicodeScalarCount(text); };
    const auto& languages = supportedLanguages();
    // 1. "invalid".
    if (std::find(languages.begin(), languages.end(), language) == languages.end()) throw RelayError("invalid");
    if (revision < 1 || revision > 2'000'000'000) throw RelayError("invalid");
    if (name.empty() || size(name) > 120) throw RelayError("invalid");
    // The explicit length is needed because the set contains a NUL, at which a plain C string
    // would end. The name stands in the title line, so a line break in it would spill into the
    // header.
    if (name.find_first_of(std::string("/\\:\r\n\0", 7)) != std::string::npos) throw RelayError("invalid");
    if (relayTrimmedWhitespaceAndNewlines(goal).empty()) throw RelayError("invalid");
    // 2. Sizes.
    if (size(goal) > 8192 || size(requirements) > 8192 || size(progress) > 8192 ||
        size(human) > 16384 || size(help) > 8192 || size(context) > 16384 || tasks.size() > 200)
        throw RelayError("tooLarge");
    // 3. Reserved heading lines inside text fields.
    const std::set<std::string> reserved = reservedHeadingLines();
    // A field line that reads like a section heading would split the field when the text is parsed
    // again. Lines are trimmed first because parse trims them before its own lookup.
    for (const std::string* field : {&goal, &requirements, &progress, &human, &context, &help})
        for (const auto& piece : splitAtNewlineCharacters(*field))
            if (reserved.contains(relayTrimmedSpacesAndTabs(piece))) throw RelayError("structure");
    // 4. Tasks.
    std::set<std::string> seen;
    // Together these replay the nesting: depths remembers the level of every task so far, and
    // stack holds the open ancestors as in parse.
    std::map<std::string, int> depths;
    std::vector<std::string> stack;
    for (const auto& task : tasks) {
        if (!isValidTaskID(task.id) || seen.contains(task.id)) throw RelayError("tasks");
        // The text must fit on one line, since markdown writes one line per task.
        if (relayTrimmedSpacesAndTabs(task.text).empty() || size(task.text) > 2048 ||
            relayTextHasLineBreak(task.text) || task.text.find(kOwnerSeparator) != std::string::npos)
            throw RelayError("tasks");
        // The owner may be empty, and it may contain spaces; relayTaskDisplayText then writes it
        // at the end of the line.
        if (size(task.owner) > 120 || relayTextHasLineBreak(task.owner) ||
            task.owner.find(kOwnerSeparator) != std::string::npos)
            throw RelayError("tasks");
        int depth = 0;
        if (task.parentID) {
            // The parent must come earlier and still be open. In the order A, B under A, C at top
            // level, D under A, the stack holds only C when D arrives, so D is refused. This keeps
            // every subtree in one run, which subtreeEnd and the indented task lines depend on.
            if (!depths.contains(*task.parentID) ||
                std::find(stack.begin(), stack.end(), *task.parentID) == stack.end())
                throw RelayError("tasks");
            depth = depths[*task.parentID] + 1;
        }
        // Depths 0 to 8 are allowed, which makes nine levels.
        if (depth > 8) throw RelayError("tasks");
        seen.insert(task.id);
        depths[task.id] = depth;
        stack.resize(static_cast<std::size_t>(depth));
        stack.push_back(task.id);
    }
    // 5. The whole text.
    if (markdown().size() > kMaxTextBytes) throw RelayError("tooLarge");
}

// MARK: - Owners

std::string canonicalRelayOwner(std::string_view name) {
    // Trims, then turns any alias into the stored name, ignoring case: " chatgpt " becomes
    // "Codex". An unknown name comes back trimmed with its case unchanged, and a blank one gives
    // an empty string, which stands for no owner.
    const std::string trimmed = relayTrimmedWhitespaceAndNewlines(name);
    if (trimmed.empty()) return trimmed;
    for (const auto& candidate : RelayDocument::knownOwners())
        for (const auto& alias : candidate.aliases)
            if (caseInsensitiveEqual(alias, trimmed)) return candidate.owner;
    return trimmed;
}

// The exact comparison is enough because the canonical form of a known owner is spelled as in the
// table.
bool isKnownRelayOwner(std::string_view name) {
    const std::string canonical = canonicalRelayOwner(name);
    for (const auto& candidate : RelayDocument::knownOwners())
        if (candidate.owner == canonical) return true;
    return false;
}

std::string relayOwnerTitle(std::string_view name) {
    const std::string canonical = canonicalRelayOwner(name);
    for (const auto& candidate : RelayDocument::knownOwners())
        if (candidate.owner == canonical) return candidate.title;
    // An unknown owner is shown exactly as passed, not trimmed.
    return std::string(name);
}

std::vector<RelayDocument::OwnerCandidate> relayOwnerCompletionCandidates(
    std::string_view typed, const std::optional<std::vector<std::string>>& enabledOwners) {
    // No list means that every known owner is offered, while an empty list means none. Names are
    // made canonical first, so an alias in the list enables its owner.
    std::optional<std::set<std::string>> enabled;
    if (enabledOwners) {
        enabled.emplace();
        for (const auto& owner : *enabledOwners) enabled->insert(canonicalRelayOwner(owner));
    }
    const std::string typedLower = lowercased(typed);
    std::vector<RelayDocument::OwnerCandidate> result;
    for (const auto& candidate : RelayDocument::knownOwners()) {
        if (enabled && !enabled->contains(candidate.owner)) continue;
        // Any alias may match, so "chat" finds the owner "Codex". Empty input keeps every enabled
        // owner, and the result follows the order of the table.
        bool keep = typed.empty();
        for (const auto& alias : candidate.aliases)
            if (alias.starts_with(typed) || lowercased(alias).starts_with(typedLower)) keep = true;
        if (keep) result.push_back(candidate);
    }
    return result;
}

// Returns the canonical owner and the text without it, or an empty owner and the unchanged text.
// "@chatgpt Draft" gives "Codex" and "Draft".
std::pair<std::string, std::string> splitRelayOwnerPrefix(std::string_view text) {
    // 1. "@name" followed by spaces or tabs at the start.
    if (text.starts_with("@")) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
        const int32_t length = static_cast<int32_t>(text.size());
        int32_t i = 1;
        int32_t nameEnd = 1;
        while (i < length) {
            int32_t next = i;
            UChar32 c;
            U8_NEXT(bytes, next, length, c);
            // The name also ends at a second "@" or a malformed byte. Since neither is a space or
            // tab, the test below then rejects the prefix: "@a@b Draft" has no owner in this form.
            if (c < 0 || c == '@' || u_isUWhiteSpace(c) || isWhitespaceOrNewline(c)) break;
            i = next;
            nameEnd = next;
        }
        int32_t end = nameEnd;
        while (end < length && (text[static_cast<std::size_t>(end)] == ' ' || text[static_cast<std::size_t>(end)] == '\t'))
            ++end;
        // Needs a name of at least one character and a space or tab after it, so "@" and "@Codex"
        // alone remain plain text.
        if (nameEnd > 1 && end > nameEnd)
            return {canonicalRelayOwner(text.substr(1, static_cast<std::size_t>(nameEnd - 1))),
                    std::string(text.substr(static_cast<std::size_t>(end)))};
    }
    // 2. The older " · @owner" at the end.
    const auto separator = text.rfind(kOwnerSeparator);
    // The last separator counts. "Draft · @Claude Code" gives the owner "Claude" and the text
    // "Draft"; this form can carry names with spaces.
    if (separator != std::string_view::npos)
        return {canonicalRelayOwner(text.substr(separator + kOwnerSeparator.size())),
                std::string(text.substr(0, separator))};
    return {"", std::string(text)};
}

// The counterpart of splitRelayOwnerPrefix. An owner with whitespace cannot stand in front, as it
// would be cut at its first space, so "Night Shift" is written as "Draft · @Night Shift".
std::string relayTaskDisplayText(std::string_view text, std::string_view owner) {
    if (owner.empty()) return std::string(text);
    if (!containsWhitespace(owner)) return "@" + canonicalRelayOwner(owner) + " " + std::string(text);
    return std::string(text) + kOwnerSeparator + std::string(owner);
}

std::pair<std::string, std::string> relayTaskTextAndOwner(std::string_view text,
                                                          const std::optional<std::string>& explicitOwner,
                                                          std::string_view currentOwner) {
    auto [prefixOwner, rest] = splitRelayOwnerPrefix(text);
    // Without an owner in the text, the explicit one wins over the current one. An explicit empty
    // owner therefore clears it, while a missing one keeps it.
    if (prefixOwner.empty())
        return {explicitOwner ? canonicalRelayOwner(*explicitOwner) : canonicalRelayOwner(currentOwner),
                std::string(text)};
    // An owner in the text and an explicit one must mean the same after aliases: "@Codex Draft"
    // with "chatgpt" passes and yields "Codex" and "Draft", but with "DeepSeek" it is refused.
    if (explicitOwner && canonicalRelayOwner(*explicitOwner) != prefixOwner) refuseTasks();
    return {prefixOwner, rest};
}

AIJSON relayExampleTaskChange(std::size_t index, std::string_view owner, std::string_view language) {
    static const char* const keys[] = {"relay.example.codex", "relay.example.doubao"};
    // Only 0 and 1 are valid; any other index throws std::out_of_range rather than a RelayError.
    if (index >= std::size(keys)) throw std::out_of_range("relayExampleTaskChange: no example task " + std::to_string(index));
    // Has the shape of a "create" change, with keys that applyTaskChanges accepts.
    return AIJSON::object({{"operation", "create"},
                           {"owner", std::string(owner)},
                           {"text", L10n::localizedString(keys[index], relayTableLanguage(language))}});
}

AIJSON::Array relayExampleTaskChanges(std::string_view language) {
    return {relayExampleTaskChange(0, "Codex", language), relayExampleTaskChange(1, "\xE8\xB1\x86\xE5\x8C\x85", language)};
}

// MARK: - Task changes

void RelayDocument::applyTaskChanges(const AIJSON::Array& changes) {
    // A key not listed for its operation is refused rather than ignored. "update" has no
    // "parent_id", so a task changes its parent only through "move".
    static const std::map<std::string, std::set<std::string>, std::less<>> allowedKeys{
        {"create", {"operation", "text", "completed", "parent_id", "owner"}},
        {"update", {"operation", "task_id", "text", "completed", "owner"}},
        {"delete", {"operation", "task_id"}},
        {"move", {"operation", "task_id", "parent_id", "before_id"}},
    };
    // Changes run in list order on this document itself, so each sees the outcome of those before
    // it. A refusal throws at once and leaves the changes already applied in place.
    for (const AIJSON& change : changes) {
        // 1. Owner pre-check.
        const std::string* owner = stringMember(change, "owner");
        if (owner) {
            // Tested on the canonical name: "Claude Code" passes because it becomes "Claude",
            // while an unknown name with a space or an "@" is refused.
            const std::string canonical = canonicalRelayOwner(*owner);
            if (containsWhitespace(canonical) || canonical.find('@') != std::string::npos) refuseTasks();
        }
        // 2. Operation.
        const std::string* operationValue = stringMember(change, "operation");
        const std::string operation = operationValue ? *operationValue : std::string();
        auto allowed = allowedKeys.find(operation);
        // A missing operation is an empty string and ends here too. So does a change that is not a
        // JSON object, as stringMember finds nothing in it; the loop below may therefore
        // dereference objectValue.
        if (allowed == allowedKeys.end()) refuseTasks();
        // 3. Keys.
        for (const auto& [key, value] : *change.objectValue())
            if (!allowed->second.contains(key)) refuseTasks();
        const std::optional<std::string> explicitOwner = owner ? std::optional<std::string>(*owner) : std::nullopt;
        // 4. Operations.
        if (operation == "create") {
            const std::string* text = stringMember(change, "text");
            if (!text) refuseTasks();
            const std::string* parent = stringMember(change, "parent_id");
            auto [taskOwner, taskText] = relayTaskTextAndOwner(*text, explicitOwner, "");
            TaskItem task;
            task.id = freshTaskID();
            task.text = taskText;
            task.owner = taskOwner;
            const AIJSON* completed = member(change, "completed");
            // A missing or non-boolean value leaves the new task open.
            task.completed = completed && completed->boolValue() && *completed->boolValue();
            if (!parent) {
                tasks.push_back(std::move(task));
            } else {
                auto parentIndex = indexOfTask(*this, *parent);
                if (!parentIndex) refuseTasks();
                task.parentID = *parent;
                // The new task becomes the last child of its parent. For A, B under A, C, a task
                // created under A goes to index 2, before C.
                const std::size_t at = subtreeEnd(*this, *parentIndex);
                tasks.insert(tasks.begin() + static_cast<std::ptrdiff_t>(at), std::move(task));
            }
            continue;
        }
        const std::string* taskID = stringMember(change, "task_id");
        if (!taskID || tasks.empty()) refuseTasks();
        auto index = indexOfTask(*this, *taskID);
        if (!index) refuseTasks();
        if (operation == "update") {
            // The reference holds because this branch neither adds nor removes tasks.
            TaskItem& task = tasks[*index];
            if (const std::string* text = stringMember(change, "text")) {
                // Passes the present owner, so new text without "@name" does not take the task
                // away from its owner.
                auto [taskOwner, taskText] = relayTaskTextAndOwner(*text, explicitOwner, task.owner);
                task.text = taskText;
                task.owner = taskOwner;
            } else if (owner) {
                task.owner = canonicalRelayOwner(*owner);
            }
            const AIJSON* completed = member(change, "completed");
            if (completed && completed->boolValue()) task.completed = *completed->boolValue();
        } else if (operation == "delete") {
            // Descendants go with their task, since a child left behind would name a missing
            // parent and fail validate.
            const std::size_t end = subtreeEnd(*this, *index);
            tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(*index),
                        tasks.begin() + static_cast<std::ptrdiff_t>(end));
        } else {  // move
            const std::size_t end = subtreeEnd(*this, *index);
            std::vector<TaskItem> subtree(tasks.begin() + static_cast<std::ptrdiff_t>(*index),
                                          tasks.begin() + static_cast<std::ptrdiff_t>(end));
            std::vector<TaskItem> remaining(tasks.begin(), tasks.begin() + static_cast<std::ptrdiff_t>(*index));
            remaining.insert(remaining.end(), tasks.begin() + static_cast<std::ptrdiff_t>(end), tasks.end());
            // Looks up targets in a copy without the moved subtree. A task thus cannot be moved
            // under itself or its own descendants, as their IDs are not found there.
            RelayDocument rest = *this;
            rest.tasks = remaining;
            // Stays empty when no parent is given, which moves the task to the top level even if
            // it had a parent before.
            std::optional<std::string> newParent;
            if (const std::string* parent = stringMember(change, "parent_id")) {
                if (!indexOfTask(rest, *parent)) refuseTasks();
                newParent = *parent;
            }
            // Only the root of the moved block changes its parent; the descendants keep theirs and
            // travel along in order.
            subtree.front().parentID = newParent;
            std::size_t at;
            if (const std::string* before = stringMember(change, "before_id")) {
                auto beforeIndex = indexOfTask(rest, *before);
                // The task to insert before must be a direct child of the new parent, or top-level
                // when there is none; otherwise the block would land inside another subtree.
                if (!beforeIndex || rest.tasks[*beforeIndex].parentID != newParent) refuseTasks();
                at = *beforeIndex;
            } else if (newParent) {
                // Appends as the last child. Moving C under A in A, B under A, C, D leaves A, B,
                // D; the subtree of A ends at 2, and the result is A, B, C, D.
                at = subtreeEnd(rest, *indexOfTask(rest, *newParent));
            } else {
                at = rest.tasks.size();
            }
            // remaining and rest.tasks hold the same list, so an index found in one fits the
            // other.
            remaining.insert(remaining.begin() + static_cast<std::ptrdiff_t>(at), subtree.begin(), subtree.end());
            tasks = std::move(remaining);
        }
    }
    // Limits such as depth, text length and the number of tasks are checked only here, so a state
    // between two changes may exceed them.
    validate();
}

// MARK: - Versions and merge

AIJSON RelayDocument::readProjection(const std::string& relayID, const std::string& token) const {
    // Tasks stay a flat list in document order; the nesting is told by parent_id, which is null
    // for a top-level task.
    AIJSON::Array taskValues;
    for (const auto& task : tasks) {
        taskValues.push_back(AIJSON::object({{"task_id", task.id},
                                             {"text", task.text},
                                             {"completed", task.completed},
                                             {"parent_id", task.parentID ? AIJSON(*task.parentID) : AIJSON(nullptr)},
                                             {"owner", task.owner}}));
    }
    // The help text is not part of the result. The revision goes out as a double, which holds
    // every value up to the limit of 2,000,000,000 exactly.
    return AIJSON::object({{"relay_id", relayID},
                           {"name", name},
                           {"language", language},
                           {"version", AIJSON(static_cast<double>(revision))},
                           {"read_token", token},
                           {"updated_at", updatedAt},
                           {"goal", goal},
                           {"requirements", requirements},
                           {"current_progress", progress},
                           {"tasks", AIJSON(std::move(taskValues))},
                           {"human_notes", human},
                           {"relay_context", context}});
}

// Works on copies in which revision, date and help spacing are evened out, so a document that was
// only saved again still counts as the same.
bool RelayDocument::hasSameContent(const RelayDocument& other) const {
    RelayDocument left = *this;
    RelayDocument right = other;
    for (RelayDocument* document : {&left, &right}) {
        document->revision = 1;
        document->updatedAt.clear();
        document->help = compactLines(document->help);
    }
    return left == right;
}

std::optional<RelayDocument::TaskItem> mergeRelayTask(const std::optional<RelayDocument::TaskItem>& base,
                                                      const std::optional<RelayDocument::TaskItem>& mine,
                                                      const std::optional<RelayDocument::TaskItem>& theirs) {
    // An absent task is a value like any other here. If mine deleted it and theirs left it alone,
    // it stays deleted; if theirs edited it meanwhile, that is a conflict. The same ID added with
    // different content on both sides conflicts too.
    return threeWay(base, mine, theirs);
}

RelayDocument RelayDocument::mergeEdits(const RelayDocument& base, const RelayDocument& mine,
                                        const RelayDocument& theirs) {
    // 1-2. Fields.
    RelayDocument result = theirs;
    // The result starts as a copy of theirs, so language, revision and date come from there. Each
    // text field merges as a whole: two different edits to the goal conflict even when they touch
    // different lines.
    result.name = threeWay(base.name, mine.name, theirs.name);
    result.goal = threeWay(base.goal, mine.goal, theirs.goal);
    result.requirements = threeWay(base.requirements, mine.requirements, theirs.requirements);
    result.progress = threeWay(base.progress, mine.progress, theirs.progress);
    result.human = threeWay(base.human, mine.human, theirs.human);
    result.context = threeWay(base.context, mine.context, theirs.context);
    result.help = threeWay(base.help, mine.help, theirs.help);
    // 3. Tasks by identifier.
    auto index = [](const RelayDocument& document) {
        std::map<std::string, TaskItem> byID;
        for (const auto& task : document.tasks) byID.emplace(task.id, task);
        return byID;
    };
    const auto baseTasks = index(base);
    const auto mineTasks = index(mine);
    const auto theirTasks = index(theirs);
    auto lookup = [](const std::map<std::string, TaskItem>& byID, const std::string& id) -> std::optional<TaskItem> {
        auto found = byID.find(id);
        if (found == byID.end()) return std::nullopt;
        return found->second;
    };
    std::set<std::string> allIDs;
    for (const auto* byID : {&baseTasks, &mineTasks, &theirTasks})
        for (const auto& entry : *byID) allIDs.insert(entry.first);
    std::map<std::string, TaskItem> merged;
    for (const auto& id : allIDs) {
        const auto b = lookup(baseTasks, id);
        const auto m = lookup(mineTasks, id);
        const auto t = lookup(theirTasks, id);
        // A task present in all three merges field by field, so one side may tick it off while the
        // other rewrites its text. Otherwise the task is compared as a whole, which settles
        // additions and deletions.
        if (b && m && t) {
            TaskItem task;
            task.id = id;
            task.text = threeWay(b->text, m->text, t->text);
            task.owner = threeWay(b->owner, m->owner, t->owner);
            task.completed = threeWay(b->completed, m->completed, t->completed);
            task.parentID = threeWay(b->parentID, m->parentID, t->parentID);
            merged.emplace(id, std::move(task));
        } else if (auto task = mergeRelayTask(b, m, t)) {
            merged.emplace(id, *task);
        }
    }
    // 4. Order of the surviving base tasks.
    auto surviving = [&](const RelayDocument& document) {
        // Keeps only base tasks that survived the merge, so added and deleted tasks do not count
        // as a change of order here.
        std::vector<std::string> ids;
        for (const auto& task : document.tasks)
            if (baseTasks.contains(task.id) && merged.contains(task.id)) ids.push_back(task.id);
        return ids;
    };
    const auto baseOrder = surviving(base);
    const auto mineOrder = surviving(mine);
    const auto theirOrder = surviving(theirs);
    // Only one side may have reordered these tasks, unless both arrived at the same order.
    if (!(mineOrder == baseOrder || theirOrder == baseOrder || mineOrder == theirOrder))
        throw RelayError("manualConflict");
    // 5. Leading list.
    auto sequence = [](const RelayDocument& document) {
        std::vector<std::string> ids;
        for (const auto& task : document.tasks) ids.push_back(task.id);
        return ids;
    };
    const auto baseSequence = sequence(base);
    const auto mineSequence = sequence(mine);
    const auto theirSequence = sequence(theirs);
    // Picks the list whose order leads. If only mine added C to A, B, then mine leads with A, B,
    // C. If both sides changed the ID sequence in different ways, for example by each adding a
    // task of its own, the merge is refused.
    const std::vector<std::string>* leading;
    if (mineSequence == baseSequence) leading = &theirSequence;
    else if (theirSequence == baseSequence) leading = &mineSequence;
    else if (mineSequence == theirSequence) leading = &mineSequence;
    else throw RelayError("manualConflict");
    // 6. Result list.
    result.tasks.clear();
    std::set<std::string> taken;
    // The leading list fixes the order; the other two can only append IDs not yet taken. IDs
    // missing from merged were deleted and are passed over.
    for (const auto* ids : {leading, &mineSequence, &theirSequence}) {
        for (const auto& id : *ids) {
            if (!taken.insert(id).second) continue;
            auto found = merged.find(id);
            if (found != merged.end()) result.tasks.push_back(found->second);
        }
    }
    // 7.
    result.validate();
    return result;
}

}  // namespace tessaril
