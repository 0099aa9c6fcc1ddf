/*
 * Patches relay note text in place, by byte range or by line, so that whatever is not replaced
 * keeps the layout the user typed. Rebasing parses the texts to decide which sections differ, then
 * uses relaySectionBodyRange to find where to write. The other patchers split the text into lines,
 * change single lines or a run of them, and join the result again. Headings are looked up through
 * RelayDocument::localizedHeading, so a section is found only under the wording of the language
 * being tried.
 */
#include "assistant/relay/RelayEditorText.hpp"

#include <algorithm>
#include <regex>
#include <vector>

#include "vault/relay/RelayDocument.hpp"

namespace tessaril {
namespace {

// Returns at least one element, and a final line feed yields a last empty one: "a\n" becomes "a"
// and "". That is why joinLines gives back exactly the same text when no line was changed.
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            return lines;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}

// White space and line breaks of any kind trimmed at both ends, as the relay form trims its sections.
std::string trimmed(std::string_view text) { return relayTrimmedWhitespaceAndNewlines(text); }

// The result points into the document, which must outlive it. Tasks are not a plain string and get
// null here, so rebaseEditorText handles them apart from the other sections.
const std::string* sectionValue(const RelayDocument& document, const std::string& key) {
    if (key == "goal") return &document.goal;
    if (key == "requirements") return &document.requirements;
    if (key == "progress") return &document.progress;
    if (key == "human") return &document.human;
    if (key == "context") return &document.context;
    if (key == "help") return &document.help;
    return nullptr;
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> relaySectionBodyRange(std::string_view key, std::string_view text,
                                                                         std::string_view language) {
    const std::string heading = "## " + RelayDocument::localizedHeading(key, language) + "\n";
    const std::size_t found = text.find(heading);
    if (found == std::string_view::npos) return std::nullopt;
    const std::size_t bodyStart = found + heading.size();
    std::size_t bodyEnd = text.size();
    // Every known heading is tried and the nearest one wins, so the sections may stand in any
    // order. With headings "Goal" and "Help", the text "## Goal\nabc\n## Help\n" gives the range 8
    // to 11 for the goal: the line feed before the next heading stays outside.
    for (const auto& other : RelayDocument::sectionKeys()) {
        const std::string next = "\n## " + RelayDocument::localizedHeading(other, language) + "\n";
        const std::size_t at = text.find(next, bodyStart);
        if (at != std::string_view::npos && at < bodyEnd) bodyEnd = at;
    }
    return std::make_pair(bodyStart, bodyEnd);
}

std::string rebaseEditorText(std::string_view base, std::string_view editor, std::string_view latest,
                             const std::string& language) {
    const RelayDocument parsedBase = RelayDocument::parse(base, language, true);
    const RelayDocument parsedEditor = RelayDocument::parse(editor, language, true);
    const RelayDocument parsedLatest = RelayDocument::parse(latest, language, true);
    // When the editor still equals the base there are no edits to keep, so the latest text is
    // taken without a merge.
    const RelayDocument target =
        base == editor ? parsedLatest : RelayDocument::mergeEdits(parsedBase, parsedEditor, parsedLatest);

    // Patching starts from the raw editor text, not from a rendering of the target, so sections
    // that compare equal below keep their exact spacing.
    std::string text(editor);
    if (target.name != parsedEditor.name) {
        const std::size_t lineEnd = text.find('\n');
        if (lineEnd != std::string::npos)
            text.replace(0, lineEnd, "# " + RelayDocument::localizedHeading("prefix", target.language) + "-" + target.name);
    }
    for (const std::string key : {"goal", "requirements", "progress", "human", "context", "help"}) {
        const std::string* wanted = sectionValue(target, key);
        if (*wanted == *sectionValue(parsedEditor, key)) continue;
        // The range is searched again for each key because an earlier replacement may have shifted
        // the offsets. The range stops before the line feed in front of the next heading, so the
        // one added here leaves a blank line between the sections.
        if (const auto range = relaySectionBodyRange(key, text, language))
            text.replace(range->first, range->second - range->first, *wanted + "\n");
    }
    if (target.tasks != parsedEditor.tasks) {
        // The whole target is rendered only to cut its tasks section out of it. If the heading is
        // missing from either text, the tasks stay as they were typed.
        const std::string rendered = target.markdown();
        const auto inText = relaySectionBodyRange("tasks", text, language);
        const auto inRendered = relaySectionBodyRange("tasks", rendered, language);
        if (inText && inRendered)
            text.replace(inText->first, inText->second - inText->first,
                         rendered.substr(inRendered->first, inRendered->second - inRendered->first));
    }
    return text;
}

std::string carryRelayMetadataLines(std::string_view from, std::string_view into) {
    const std::vector<std::string> source = splitLines(from);
    std::vector<std::string> lines = splitLines(into);
    // The language of the texts is not passed in, so each one is tried. A line is replaced only
    // where both texts have the same prefix; a line that `into` lacks is not added.
    for (const auto& language : RelayDocument::supportedLanguages()) {
        for (const char* key : {"version", "updated"}) {
            const std::string prefix = RelayDocument::localizedHeading(key, language) + ": ";
            const auto carried = std::find_if(source.begin(), source.end(),
                                              [&](const std::string& line) { return line.starts_with(prefix); });
            if (carried == source.end()) continue;
            const auto target = std::find_if(lines.begin(), lines.end(),
                                             [&](const std::string& line) { return line.starts_with(prefix); });
            if (target != lines.end()) *target = *carried;
        }
    }
    return joinLines(lines);
}

// Pairs the nth task line found here with the nth parsed task, so this walk and
// RelayDocument::parse must accept the same lines in the same order.
std::string stampRelayTaskMarkers(std::string_view text, const std::string& language) {
    const RelayDocument parsed = RelayDocument::parse(text, language, true);
    // Group 1 keeps the indentation and checkbox as typed, group 2 is the rest. A checkbox with
    // nothing after it does not match and so uses up no task.
    static const std::regex taskLine(R"(^( *- \[[ xX]\] )(.+)$)");
    const std::string tasksHeading = "## " + RelayDocument::localizedHeading("tasks", language);
    std::vector<std::string> lines = splitLines(text);
    bool inTasks = false;
    std::size_t n = 0;
    for (auto& line : lines) {
        if (line.starts_with("## ")) {
            inTasks = line == tasksHeading;
            continue;
        }
        std::smatch match;
        // The bound on n keeps the lookup below inside the parsed tasks.
        if (!inTasks || n >= parsed.tasks.size() || !std::regex_match(line, match, taskLine)) continue;
        // Only the hidden marker counts as carrying the identifier: a line still in the older prefix form
        // ("T" + eight hex digits + ": ") is rewritten with the marker, as the store will write it.
        const std::string content = match[2].str();
        const std::string& wanted = parsed.tasks[n].id;
        if (RelayDocument::extractTaskID(content, false).first != wanted) {
            // Passing true also recognises the older prefix, so it is taken off the body and the
            // identifier does not end up in the line twice.
            const std::string body = RelayDocument::extractTaskID(content, true).second;
            line = match[1].str() + body + " <!-- tessaril-ai-task:" + wanted + " -->";
        }
        // Counts lines that already had the right marker too; otherwise the following lines would
        // be given the wrong task's identifier.
        ++n;
    }
    return joinLines(lines);
}

std::string keepRelayHumanNotesLayout(std::string_view from, std::string_view into) {
    const std::vector<std::string> source = splitLines(from);
    std::vector<std::string> lines = splitLines(into);
    auto bounds = [](const std::vector<std::string>& all, const std::string& heading)
        -> std::optional<std::pair<std::size_t, std::size_t>> {
        const auto start = std::find(all.begin(), all.end(), heading);
        if (start == all.end()) return std::nullopt;
        // The section must be closed by another "## " heading. Without one there are no bounds,
        // and `into` comes back unchanged.
        const auto end = std::find_if(start + 1, all.end(), [](const std::string& line) { return line.starts_with("## "); });
        if (end == all.end()) return std::nullopt;
        // Indexes of the notes heading and of the heading after it; the body lies strictly between
        // them.
        return std::make_pair(static_cast<std::size_t>(start - all.begin()), static_cast<std::size_t>(end - all.begin()));
    };
    auto between = [](const std::vector<std::string>& all, std::pair<std::size_t, std::size_t> range) {
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(range.first + 1),
                                        all.begin() + static_cast<std::ptrdiff_t>(range.second));
    };
    for (const auto& language : RelayDocument::supportedLanguages()) {
        const std::string heading = "## " + RelayDocument::localizedHeading("human", language);
        const auto inFrom = bounds(source, heading);
        const auto inInto = bounds(lines, heading);
        if (!inFrom || !inInto) continue;
        const auto fromBody = between(source, *inFrom);
        // A difference beyond the surrounding whitespace is a real change of the notes, so `into`
        // keeps its own version.
        if (trimmed(joinLines(fromBody)) != trimmed(joinLines(between(lines, *inInto)))) return std::string(into);
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(inInto->first + 1),
                    lines.begin() + static_cast<std::ptrdiff_t>(inInto->second));
        // The erase removed only lines from this index on, so the same index is still the place
        // right after the heading.
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(inInto->first + 1), fromBody.begin(), fromBody.end());
        return joinLines(lines);
    }
    return std::string(into);
}

}  // namespace tessaril
