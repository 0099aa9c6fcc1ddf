/*
 * Parses short notes and checks the heading anchors, footnote targets and link actions made from
 * them, then how a code block's language is chosen and its text coloured. The heading tests go
 * through the codec first, so outline ranges are positions in the parsed text, where the # signs
 * are gone. The highlighting tests share one result cache and one run counter, so they compare the
 * counter with a value read shortly before, not with a fixed number.
 */
#include "markdown/model/MarkdownCodeHighlighter.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownOutline.hpp"
#include "tests/markdown/MarkdownTestSupport.hpp"

#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QSet>

namespace tessaril::markdown {
namespace {
using namespace testing;
namespace K = MarkdownAttributeKey;

QStringList anchors(const char* markdown) {
  QStringList out;
  for (const auto& entry :
       MarkdownOutlineEntry::outline(MarkdownCodec::attributedString(q(markdown), std::nullopt, true)))
    out.append(entry.anchor);
  return out;
}

TEST(MarkdownOutline, EntriesAndAnchors) {
  EXPECT_EQ(anchors("# Same\n# Same\n# Same"), QStringList({"same", "same-1", "same-2"}));
  // The third heading would get same-1, but the first heading already holds that as its own slug,
  // so the count moves on to same-2 and the last one gets same-3. Without that check two headings
  // would share an anchor.
  EXPECT_EQ(anchors("# Same-1\n# Same\n# Same\n# Same"), QStringList({"same-1", "same", "same-2", "same-3"}));
  // Punctuation is dropped and each space becomes one hyphen: the comma and the exclamation mark
  // go, the space between them stays as the final hyphen. Neighbouring hyphens are not merged, as
  // the next line shows.
  EXPECT_EQ(s(MarkdownOutlineEntry::anchorSlug(q("Hello World, !"))), "hello-world-");
  EXPECT_EQ(s(MarkdownOutlineEntry::anchorSlug(q("Hello  World"))), "hello--world");
  EXPECT_EQ(s(MarkdownOutlineEntry::anchorSlug(q("中文 标题"))), "中文-标题");
  EXPECT_EQ(s(MarkdownOutlineEntry::anchorSlug(q("snake_case-ok"))), "snake_case-ok");
  // Empty headings take part in the numbering too: the first gets the empty slug, the second only
  // the suffix.
  EXPECT_EQ(anchors("# \n# "), QStringList({"", "-1"}));
  // Trimmed first, then the zero-width spaces go: a space after a leading one stays in the title.
  const auto spaced = MarkdownOutlineEntry::outline(MarkdownCodec::attributedString(q("# \u200B Hello"), std::nullopt, true));
  ASSERT_EQ(spaced.size(), 1);
  EXPECT_EQ(s(spaced[0].title), " Hello");
  EXPECT_EQ(s(spaced[0].anchor), "-hello");

  const AttributedText doc = MarkdownCodec::attributedString(q("intro\n## Zero\u200Bwidth\ntext\n### 中文 标题"), std::nullopt, true);
  const auto outline = MarkdownOutlineEntry::outline(doc);
  ASSERT_EQ(outline.size(), 2);
  EXPECT_EQ(s(outline[0].title), "Zerowidth");
  EXPECT_EQ(outline[0].level, 2);
  // "intro" and its line break take 6 units. The 11 of the heading are Zero (4), the zero-width
  // space (1), width (5) and the line break (1): the title loses the zero-width space, the range
  // keeps it.
  EXPECT_EQ(outline[0].range, (TextRange{6, 11}));
  EXPECT_EQ(outline[1].level, 3);

  EXPECT_EQ(MarkdownOutlineEntry::resolveAnchor(QStringLiteral("zerowidth"), doc), outline[0].range);
  EXPECT_EQ(MarkdownOutlineEntry::resolveAnchor(QStringLiteral("user-content-zerowidth"), doc), outline[0].range);
  EXPECT_EQ(MarkdownOutlineEntry::resolveAnchor(QString::fromUtf8(QUrl::toPercentEncoding(q("中文-标题"))), doc),
            outline[1].range);
  EXPECT_FALSE(MarkdownOutlineEntry::resolveAnchor(QStringLiteral("nothing"), doc));
}

TEST(MarkdownOutline, FootnoteAnchorsAndLinkClicks) {
  // Label b is used but has no definition, which the last lookup relies on: a reference alone
  // gives no footnote target.
  const AttributedText doc = MarkdownCodec::attributedString(q("see[^a] and [^b]\n\n[^a]: the note"), std::nullopt, true);
  const auto definition = MarkdownOutlineEntry::resolveAnchor(QStringLiteral("footnote:a"), doc);
  ASSERT_TRUE(definition);
  EXPECT_TRUE(doc.string().mid(definition->location, definition->length).contains(q("the note")));
  const auto reference = MarkdownOutlineEntry::resolveAnchor(QStringLiteral("footnote-ref:a"), doc);
  ASSERT_TRUE(reference);
  // The lookup goes by the label a, while the document shows the footnote's number.
  EXPECT_EQ(s(doc.string().mid(reference->location, reference->length)), "[1]");
  EXPECT_FALSE(MarkdownOutlineEntry::resolveAnchor(QStringLiteral("footnote:b"), doc));

  const QUrl note = QUrl::fromLocalFile(QStringLiteral("/vault/notes/a.md"));
  EXPECT_EQ(linkAction(QStringLiteral("#footnote:a"), note).kind, MarkdownLinkAction::Kind::navigate);
  // A bare fragment that leads nowhere beeps. The same note named by its file, as in a.md#title
  // below, also navigates but stays silent.
  EXPECT_TRUE(linkAction(QStringLiteral("#x"), note).beepWhenNotFound);
  const auto other = linkAction(QStringLiteral("b.md"), note);
  EXPECT_EQ(other.kind, MarkdownLinkAction::Kind::openLocalFile);
  EXPECT_EQ(s(other.url.toLocalFile()), "/vault/notes/b.md");
  EXPECT_EQ(linkAction(QStringLiteral("https://example.com"), note).kind, MarkdownLinkAction::Kind::notHandled);
  const auto same = linkAction(QStringLiteral("a.md#title"), note);
  EXPECT_EQ(same.kind, MarkdownLinkAction::Kind::navigate);
  EXPECT_EQ(s(same.fragment), "title");
  EXPECT_FALSE(same.beepWhenNotFound);
  // A relative path is resolved against the folder of the note. With no note given there is no
  // base, so the link is left unhandled.
  EXPECT_EQ(linkAction(QStringLiteral("b.md"), std::nullopt).kind, MarkdownLinkAction::Kind::notHandled);
}

TEST(MarkdownHighlighting, LanguageChoice) {
  using MarkdownCodeBlocks::highlightLanguage;
  // Only the first word of the info string counts, whatever its case, and short names such as py
  // and sh turn into the full name.
  EXPECT_EQ(highlightLanguage(q("x"), q("Python extra words")), q("python"));
  EXPECT_EQ(highlightLanguage(q("x"), q("py")), q("python"));
  EXPECT_EQ(highlightLanguage(q("x"), q("sh")), q("bash"));
  EXPECT_EQ(highlightLanguage(q("x"), q("haskell")), q("haskell"));
  EXPECT_FALSE(highlightLanguage(q("x"), q("txt")));
  EXPECT_FALSE(highlightLanguage(q("x"), q("NONE")));
  EXPECT_EQ(highlightLanguage(q("  {\"a\": 1}\n"), q("")), q("json"));
  // An opening brace is not enough for JSON. After that guess fails the other rules still run, so
  // the const line below makes the same opening javascript.
  EXPECT_FALSE(highlightLanguage(q("{not json"), q("")));
  EXPECT_EQ(highlightLanguage(q("{not json\nconst x = 1"), q("")), q("javascript"));
  EXPECT_EQ(highlightLanguage(q("items.map(x => x)"), q("")), q("javascript"));
  EXPECT_EQ(highlightLanguage(q("#!/bin/bash\nls"), q("")), q("bash"));
  EXPECT_EQ(highlightLanguage(q("cd x\ngit status"), q("")), q("bash"));
  EXPECT_FALSE(highlightLanguage(q("just some words"), q("")));
  // White space and word characters as Unicode has them.
  struct Case {
    const char* code;
    const char* info;
    std::optional<QString> language;
  };
  for (const Case& c : {Case{"const 名字 = 1", "", q("javascript")}, Case{"function 计算(a) {}", "", q("javascript")},
                        Case{"结果 => 结果 + 1", "", q("javascript")}, Case{"x", "python\u3000注释", q("python")},
                        Case{"x", "\u3000txt", std::nullopt}, Case{"git\u00a0status", "", q("bash")}})
    EXPECT_EQ(highlightLanguage(QString::fromUtf8(c.code), QString::fromUtf8(c.info)), c.language) << c.code << " " << c.info;
}

TEST(MarkdownHighlighting, ColoursOffsetsAndCache) {
  // The blank lines in front and the spaces behind must survive: if they were trimmed, the colours
  // would sit at the wrong offsets.
  const QString code = q("\n\n# comment\nx = \"s\"  \n");
  const AttributedText light = MarkdownCodeBlocks::highlight(code, q("python"), false);
  ASSERT_EQ(light.string(), code);
  const qsizetype comment = code.indexOf(q("# comment"));
  EXPECT_EQ(light.attribute(DisplayKey::foreground, comment).value<QColor>(), QColor(0x6a737d));
  // The comment has 9 characters, so offset 8 is its last one and the colour has to reach that
  // far.
  EXPECT_EQ(light.attribute(DisplayKey::foreground, comment + 8).value<QColor>(), QColor(0x6a737d));
  const qsizetype string = code.indexOf(q("\"s\""));
  EXPECT_EQ(light.attribute(DisplayKey::foreground, string).value<QColor>(), QColor(0x032f62));
  EXPECT_FALSE(light.attribute(DisplayKey::foreground, 0).isValid());

  const AttributedText dark = MarkdownCodeBlocks::highlight(code, q("python"), true);
  EXPECT_EQ(dark.attribute(DisplayKey::foreground, comment).value<QColor>(), QColor(0x8b949e));
  // Light and dark are both cached by now, so neither repeat may add a run. The second one asks
  // with py: a result is found by the resolved language, not by the name given.
  const qint64 runs = MarkdownCodeBlocks::highlighterRunCount();
  EXPECT_TRUE(MarkdownCodeBlocks::highlight(code, q("python"), false) == light);
  EXPECT_EQ(MarkdownCodeBlocks::highlighterRunCount(), runs);
  MarkdownCodeBlocks::highlight(code, q("py"), true);
  EXPECT_EQ(MarkdownCodeBlocks::highlighterRunCount(), runs);

  // Non-ASCII text keeps its colours at the right UTF-16 offsets.
  const QString unicode = q("s = \"中文 😀\"  # 注释");
  const AttributedText colored = MarkdownCodeBlocks::highlight(unicode, q("python"), false);
  // The # is at UTF-16 offset 13, but at byte 19 in UTF-8 and at code point 12, because the emoji
  // takes two UTF-16 units. Offsets counted in either other way would colour the wrong characters.
  EXPECT_EQ(colored.attribute(DisplayKey::foreground, unicode.indexOf(q("#"))).value<QColor>(), QColor(0x6a737d));
  EXPECT_EQ(colored.attribute(DisplayKey::foreground, unicode.indexOf(q("中"))).value<QColor>(), QColor(0x032f62));

  // Plain code: no colours; an unknown language and oversized code stay plain too.
  EXPECT_FALSE(MarkdownCodeBlocks::highlight(q("x"), q("text"), false).attribute(DisplayKey::foreground, 0).isValid());
  EXPECT_FALSE(MarkdownCodeBlocks::highlight(q("x"), q("klingon"), false).attribute(DisplayKey::foreground, 0).isValid());
  // The limit: a comment of 100,000 UTF-16 units is coloured, one of 100,001 is not.
  for (const qsizetype length : {100000, 100001}) {
    const QString comment = u'#' + QString(length - 1, u'a');
    EXPECT_EQ(MarkdownCodeBlocks::highlight(comment, q("python"), false).attribute(DisplayKey::foreground, 0).isValid(),
              length == 100000)
        << length;
  }
  EXPECT_EQ(MarkdownCodeBlocks::lightStyleSheet().count(u'\n'), 7);
}

TEST(MarkdownHighlighting, MemoryPressureEmptiesTheCache) {
  // The watch takes over the source, so this reference is good only as long as the watch lives.
  auto source = std::make_unique<platform::ManualMemoryPressureSource>();
  platform::ManualMemoryPressureSource& pressure = *source;
  MarkdownCodeBlocks::ResultCachePressureWatch watch(std::move(source));
  ASSERT_TRUE(pressure.isStarted());

  for (const auto level : {platform::MemoryPressureLevel::warning, platform::MemoryPressureLevel::critical}) {
    // The level is part of the code, so the second round starts with text that is not cached yet.
    const QString code = q("def f():\n    return 'pressure'  # ") + QString::number(static_cast<int>(level));
    const AttributedText light = MarkdownCodeBlocks::highlight(code, q("python"), false);
    MarkdownCodeBlocks::highlight(code, q("python"), true);
    const qint64 cached = MarkdownCodeBlocks::highlighterRunCount();
    MarkdownCodeBlocks::highlight(code, q("python"), false);
    // This repeat shows that the result really was cached. Without it, the extra runs counted
    // below would say nothing about the pressure event.
    ASSERT_EQ(MarkdownCodeBlocks::highlighterRunCount(), cached);

    // The event arrives on the source's thread in the app; the release waits for the main thread's loop.
    pressure.raise(level);
    // Runs the release that raise() left waiting for this thread; before this call the cache is
    // still full.
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(MarkdownCodeBlocks::highlight(code, q("python"), false) == light);
    EXPECT_EQ(MarkdownCodeBlocks::highlighterRunCount(), cached + 1);
    MarkdownCodeBlocks::highlight(code, q("python"), true);
    EXPECT_EQ(MarkdownCodeBlocks::highlighterRunCount(), cached + 2);
  }
}

}  // namespace
}  // namespace tessaril::markdown
