#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "markdown/model/AttributedText.hpp"
#include "speech/reading/MarkdownSpeechSnapshot.hpp"

// The spoken text of a note as its text view shows it: the collecting pass walks the view's attributed text
// paragraph by paragraph and gathers speech blocks (headings, list and task items, quotes, callouts with their
// labels, formulas in words, images by their descriptions, diagrams by a label, tables as summaries and
// records), leaving out code, rules, footnotes, raw source, list markers and bare web addresses; the
// composing pass of MarkdownSpeechSnapshot then makes the text, lines, spans and pauses. Main thread (it reads
// the view's text); the result is a plain value.
namespace tessaril::reading {

using LinkRanges = std::vector<std::pair<int64_t, int64_t>>;

// The snapshot of `text` read from the UTF-16 offset `start` (clamped to the text); `languageCode` is the
// interface language (the current one when absent).
speech::MarkdownSpeechSnapshot buildNoteSpeechSnapshot(const markdown::AttributedText& text, int64_t start,
                                                       std::optional<std::string> languageCode = std::nullopt);

// The spoken groups of the table whose paragraphs cover [tableStart, tableStart + tableLength): an
// introduction, one sentence per record read, and a closing remark; a long table is abridged. Pieces take
// new numbers from `section` (a field's value characters share its label's).
std::vector<std::vector<speech::SpokenPiece>> spokenTableGroups(const markdown::AttributedText& text, int64_t tableStart,
                                                                int64_t tableLength, int64_t readingStart,
                                                                const LinkRanges& links,
                                                                const std::string& localeIdentifier, int64_t& section);

// The estimated speaking time in seconds of a text with the given numbers of table cells and records.
double estimatedSpeechSeconds(std::string_view text, int64_t cells, int64_t records);

}  // namespace tessaril::reading
