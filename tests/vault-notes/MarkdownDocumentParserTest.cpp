/*
 * Checks the note parser on small literal texts, from the fields stored for a note to the
 * rewriting of its picture references. The path helpers build on one another: a destination is
 * resolved against the note's folder, the result is mapped through the folder moves, and a new
 * relative destination is written from the note's new place. The paths are made up and no file is
 * created, so no result depends on one being there.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vault/files/markdown/MarkdownDocumentParser.hpp"

namespace tessaril {
namespace {

using Parser = MarkdownDocumentParser;

TEST(MarkdownDocumentParser, EmptyNoteAndUnclosedFrontMatter) {
    // Front matter that is never closed takes the rest of the note with it, so "# Heading" reaches
    // neither the outline nor the plain text and the result matches an empty note.
    for (const std::string text : {"", "---\ntitle: x\n# Heading\n"}) {
        auto fields = Parser::parse("item", 3, text, 1234);
        EXPECT_EQ(fields.plainText, "");
        EXPECT_EQ(fields.characterCount, 0);
        EXPECT_EQ(fields.qualityScore, 0.0);
        EXPECT_EQ(fields.languageCode, "und");
        EXPECT_EQ(fields.structuredJSON, R"({"headings":[]})");
        EXPECT_EQ(fields.parserKind, "markdown_native");
        EXPECT_EQ(fields.contentVersion, 3);
        EXPECT_EQ(fields.createdAt, 1234);
    }
    EXPECT_EQ(Parser::parse("i", 1, "", 0).sourceHash,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(MarkdownDocumentParser, HeadingsPlainTextAndFrontMatter) {
    // Near misses surround the one ordinary heading: no space after the mark, seven marks, a lone
    // mark, and a heading holding only emphasis marks. The front matter is closed by "..." here.
    const std::string text =
        "---\ntitle: x\n...\n#Title\n####### seven\n#\n   ## Two\n# **\n```\n# comment\ncode_line\n```\n"
        "snake_case_name [text](url) ![alt](a.png)\n\n\n\nend\r\n";
    auto fields = Parser::parse("item", 1, text, 0);
    auto outline = nlohmann::json::parse(*fields.structuredJSON)["headings"];
    ASSERT_EQ(outline.size(), 2u);
    EXPECT_EQ(outline[0]["level"], 2);
    EXPECT_EQ(outline[0]["title"], "Two");
    EXPECT_EQ(outline[0]["line"], 7);
    // The outline also reads inside code fences, unlike the picture references below.
    EXPECT_EQ(outline[1]["title"], "comment");
    EXPECT_EQ(outline[1]["line"], 10);
    // Fence lines vanish but their content stays, underscores go even inside words, and the three
    // empty lines before "end" shrink to one.
    EXPECT_EQ(fields.plainText, "#Title\n####### seven\n#\nTwo\n\ncomment\ncodeline\nsnakecasename text alt\n\nend");
    EXPECT_EQ(fields.qualityScore, 1.0);
}

TEST(MarkdownDocumentParser, LanguageCodes) {
    // The characters choose the script: 這 and 個 are traditional forms, 这 is a simplified one.
    EXPECT_EQ(Parser::languageCode("這是一個中文句子 abc"), "zh-Hant");
    EXPECT_EQ(Parser::languageCode("这是一段中文 abc"), "zh-Hans");
    // Too few Han characters for the count rule: the language recogniser decides.
    EXPECT_EQ(Parser::languageCode("Meeting notes from the 東京 office about the product launch plan for next spring"),
              "en");
    // Fenced code does not vote.
    EXPECT_EQ(Parser::parse("i", 1, "中文笔记\n```\nsome long english code here and more\n```", 0).languageCode,
              "zh-Hans");
}

TEST(MarkdownDocumentParser, ImageReferencesSkipFencesAndInlineCode) {
    const std::string text = "![a](x.png) ![b](y.png)\n```\n![c](z.png)\n~~~\n![d](w.png)\n```\n`![e](v.png)` ![f](<my image.png>)";
    // Lines go from top to bottom but matches within a line from last to first, hence y.png before
    // x.png. The ~~~ does not close a fence opened with backticks, so w.png is skipped too. Angle
    // brackets stay in the reference.
    EXPECT_EQ(Parser::imageReferences(text), (std::vector<std::string>{"y.png", "x.png", "<my image.png>"}));
    // The map is keyed by the destination as written; z.png has an entry but lies in the fence, so
    // it stays.
    EXPECT_EQ(Parser::rewritingImageReferences(text, {{"x.png", "q.png"}, {"z.png", "no.png"}}),
              "![a](q.png) ![b](y.png)\n```\n![c](z.png)\n~~~\n![d](w.png)\n```\n`![e](v.png)` ![f](<my image.png>)");
}

TEST(MarkdownDocumentParser, DestinationsAndRelativePaths) {
    const std::filesystem::path note = "/v/files/a/b/note.md";
    EXPECT_EQ(Parser::localFileURL("<my image.png>", note), std::filesystem::path("/v/files/a/b/my image.png"));
    EXPECT_EQ(Parser::localFileURL("photo%201.png", note), std::filesystem::path("/v/files/a/b/photo 1.png"));
    EXPECT_EQ(Parser::localFileURL("../c/x.png", note), std::filesystem::path("/v/files/a/c/x.png"));
    for (auto destination : {"https://example.com/a.png", "/abs.png", "file:///x.png", ""})
        EXPECT_FALSE(Parser::localFileURL(destination, note)) << destination;
    // Spaces are percent-encoded, which localFileURL decodes again, while the non-ASCII name in
    // the next check is left as it is.
    EXPECT_EQ(Parser::relativePath(note, "/v/files/a/c/d e.png"), "../c/d%20e.png");
    EXPECT_EQ(Parser::relativePath(note, "/v/files/a/b/图片.png"), "图片.png");

    const Parser::Moves moves{{"/v/files/a", "/v/files/z"}};
    EXPECT_EQ(Parser::relocatedFileURL("/v/files/a/b/x.png", moves), std::filesystem::path("/v/files/z/b/x.png"));
    // Note and picture move together: the reference stays valid as written.
    EXPECT_EQ(Parser::relocatedImageDestination("x.png", note, moves, "/v/files/z/b/note.md"), "x.png");
    // Picture outside the moved folder: rewritten relative to the note's new place.
    EXPECT_EQ(Parser::relocatedImageDestination("../../pic.png", note, moves, "/v/files/z/b/note.md"), "../../pic.png");
    // The picture stays at /v/files/pic.png while the note ends one folder higher than before, so
    // one "../" is enough.
    EXPECT_EQ(Parser::relocatedImageDestination("../../pic.png", note, moves, "/v/files/z/note.md"), "../pic.png");
    // Neither the note nor its picture is touched by the move, so there is no destination to
    // return.
    EXPECT_FALSE(Parser::relocatedImageDestination("other.png", "/v/files/q/n.md", moves, "/v/files/q/n.md"));
}

}  // namespace
}  // namespace tessaril
