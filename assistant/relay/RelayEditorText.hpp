#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Text patchers that keep the relay note in the editor in step with the stored relay without destroying
// what the user typed or how they laid it out: only sections whose content really changed are rewritten.
// Pure functions of their arguments (apart from fresh task identifiers from parsing); any thread.
namespace tessaril {

// [begin, end) byte offsets of a section's body: from after "## <heading>\n" to the next section heading's
// preceding "\n" (or the end of the text). Nothing when the heading is absent.
std::optional<std::pair<std::size_t, std::size_t>> relaySectionBodyRange(std::string_view key, std::string_view text,
                                                                         std::string_view language);

// The editor's text with the sections changed between `editor` and the merged target (`latest` when
// `base` equals `editor`, else the three-way merge of base, editor and latest) replaced. Throws the parse
// errors, RelayError("manualConflict") and the validation errors.
std::string rebaseEditorText(std::string_view base, std::string_view editor, std::string_view latest,
                             const std::string& language);

// `into` with its first version and update lines (any language) replaced by those of `from`.
std::string carryRelayMetadataLines(std::string_view from, std::string_view into);

// The text with every task line of the tasks section carrying its task's hidden identifier.
std::string stampRelayTaskMarkers(std::string_view text, const std::string& language);

// `into` with its human notes laid out as in `from` when the two differ only in surrounding whitespace.
std::string keepRelayHumanNotesLayout(std::string_view from, std::string_view into);

}  // namespace tessaril
