// What a request to edit Markdown source covers: the whole note, a token, a kept block, or nothing.

#include <functional>
#include <optional>

#include "markdown/model/MarkdownVocabulary.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using md::TextRange;
namespace Key = md::MarkdownAttributeKey;

// Walks the text one character at a time and returns the first index at which the attribute is
// valid, or -1 if it is nowhere. A caller that adds 1 turns that -1 into index 0, so its note has
// to hold the construct looked for.
qsizetype firstWith(const md::AttributedText& text, const QString& key) {
    for (qsizetype at = 0; at < text.length(); ++at)
        if (text.attribute(key, at).isValid()) return at;
    return -1;
}

// Each row opens its note, asks for the source at one index and compares the answer with a range.
// For a token or a kept block that range is read from the attributes of the shown text, not
// written down as offsets.
TEST_F(EditorTest, ASourceRequestCoversTheWholeNoteATokenOrAKeptBlockAndNothingElse) {
    struct Row {
        const char* name;
        QString note;
        bool readOnly;
        // The index asked for (none: the whole note), found in the shown text.
        std::function<std::optional<qsizetype>(ui::editor::MarkdownNativeTextView&)> index;
        // The range expected, or none when no request is made.
        std::function<std::optional<TextRange>(ui::editor::MarkdownNativeTextView&)> range;
    };
    const auto whole = [](ui::editor::MarkdownNativeTextView&) { return std::optional<qsizetype>(); };
    const auto none = [](ui::editor::MarkdownNativeTextView&) { return std::optional<TextRange>(); };
    // This is the second character of the token, so the right answer has to reach back to the
    // token's start as well as on to its end.
    const auto tokenAt = [](ui::editor::MarkdownNativeTextView& view) {
        return std::optional<qsizetype>(firstWith(view.text(), Key::inlineSource()) + 1);
    };
    const Row rows[] = {
        {"an empty note, whole", "", false, whole, [](auto&) { return std::optional(TextRange{0, 0}); }},
        {"an empty note, read-only", "", true, whole, none},
        {"a read-only note, whole", "plain", true, whole, none},
        {"a read-only note, at a kept block", "<div>kept</div>\n", true,
         [](auto& view) { return std::optional(firstWith(view.text(), Key::preservedSource())); }, none},
        {"at the end of the text", "plain", false, [](auto& view) { return std::optional(view.text().length()); }, none},
        {"before the text", "plain", false, [](auto&) { return std::optional<qsizetype>(-1); }, none},
        {"in running text", "plain words", false, [](auto&) { return std::optional<qsizetype>(2); }, none},
        {"in a token", "a[^1] b\n\n[^1]: n", false, tokenAt,
         [](auto& view) {
             // The source attribute tells where the token begins and the token id how far it goes:
             // the run ends at the first character without a valid id.
             const qsizetype start = firstWith(view.text(), Key::inlineSource());
             qsizetype end = start;
             while (end < view.text().length() && view.text().attribute(Key::inlineTokenID(), end).isValid()) ++end;
             return std::optional(TextRange{start, end - start});
         }},
        {"in a kept block", "Intro\n\n<div>kept</div>\n\nEnd", false,
         [](auto& view) { return std::optional(firstWith(view.text(), Key::preservedSource()) + 1); },
         [](auto& view) {
             const TextRange paragraph = view.text().paragraphRange(firstWith(view.text(), Key::preservedSource()));
             EXPECT_TRUE(view.text().string().mid(paragraph.location, paragraph.length).endsWith(u'\n'));
             return std::optional(paragraph);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto& view = open(row.note);
        view.setReadOnly(row.readOnly);
        const std::optional<qsizetype> index = row.index(view);
        const auto request = view.makeSourceEditRequest(index);
        const std::optional<TextRange> expected = row.range(view);
        // Whether there is a request is settled first. A mismatch ends the test here, so past the
        // next line both optionals hold a value.
        ASSERT_EQ(request.has_value(), expected.has_value());
        if (!request) continue;
        EXPECT_EQ(request->range, *expected);
        EXPECT_EQ(request->wholeDocument, !index.has_value());
        EXPECT_EQ(request->source, md::MarkdownCodec::markdown(view.text().substring(*expected)));
        EXPECT_TRUE(request->document == view.text());
        EXPECT_TRUE(request->documentURL == view.documentURL());
    }
}

// A source character without a token id is a token of one character, whatever stands beside it.
TEST_F(EditorTest, ASourceCharacterWithoutATokenIdIsRequestedAlone) {
    auto& view = open("a[^1] b\n\n[^1]: n");
    const qsizetype start = firstWith(view.text(), Key::inlineSource());
    ASSERT_GE(start, 0);
    qsizetype end = start;
    while (end < view.text().length() && view.text().attribute(Key::inlineTokenID(), end).isValid()) ++end;
    // With a token of one character, start + 1 would already lie behind it and the request would
    // ask about running text.
    ASSERT_GT(end - start, 1);
    // Only the id is removed, over the whole run, so the neighbours lose theirs too. If the run
    // starts at 1, the request at 2 must give the range at 2 of length 1.
    view.removeAttribute(Key::inlineTokenID(), TextRange{start, end - start});
    const auto request = view.makeSourceEditRequest(start + 1);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->range, (TextRange{start + 1, 1}));
}

}  // namespace
}  // namespace tessaril::test
