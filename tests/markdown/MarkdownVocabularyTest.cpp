/*
 * Pins down the keys and raw names of the Markdown document model, the fonts, colours, indents and
 * spacing the theme gives its blocks, and the replacements that editing proposes. The usual path
 * is to parse a short note, or build a text with hand-made attributes, run one theme pass or the
 * serialiser on it, and read the result back. Positions are offsets in the parsed text, without
 * the heading and list markup. Slices are stripped where attributes alone must decide what is
 * written. The dark appearance is state held by the theme, so the test that switches it also
 * restores it.
 */
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownEditing.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"
#include "tests/markdown/MarkdownTestSupport.hpp"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QRegularExpression>
#include <QUuid>

#include <cmath>
#include <optional>

#include <gtest/gtest.h>

namespace tessaril::markdown {
namespace {
using namespace testing;
namespace K = MarkdownAttributeKey;

TEST(MarkdownVocabulary, KeysAndRawValuesRoundTrip) {
  EXPECT_EQ(K::allConstantKeys().size(), 32);
  for (const QString& key : K::allConstantKeys()) EXPECT_TRUE(key.startsWith(QStringLiteral("Tessaril.Markdown.")));
  EXPECT_EQ(s(K::inlineMarkKey(MarkdownInlineMark::link)), "Tessaril.Markdown.link");
  EXPECT_EQ(s(K::inlineMarkKey(MarkdownInlineMark::inlineCode)), "Tessaril.Markdown.inlineCode");
  // The loop takes the kinds to be numbered from 0 without gaps, with preserved as the last. A
  // kind added after preserved would not be checked here.
  for (int i = 0; i <= static_cast<int>(MarkdownBlockKind::preserved); ++i) {
    const auto kind = static_cast<MarkdownBlockKind>(i);
    EXPECT_EQ(blockKindFromRaw(rawValue(kind)), kind);
  }
  for (MarkdownBlockBackground b : allBlockBackgrounds()) EXPECT_EQ(blockBackgroundFromRaw(rawValue(b)), b);
  for (MarkdownTableAction a : allTableActions()) EXPECT_EQ(tableActionFromRaw(rawValue(a)), a);
  // Raw names are matched exactly, case included. A near miss gives no value instead of a default,
  // so the caller has to decide what an unknown name means.
  EXPECT_FALSE(blockKindFromRaw(QStringLiteral("Heading1")));
  EXPECT_FALSE(blockBackgroundFromRaw(QStringLiteral("Pink")));
  EXPECT_FALSE(extensionKindFromRaw(QStringLiteral("math")));
  EXPECT_EQ(s(displayNameKey(MarkdownBlockKind::heading3)), "Heading 3");
  EXPECT_EQ(s(listMarkerText(MarkdownBlockKind::orderedList, 12)), "12. ");
  // The ordinal is printed as given, 0 included. A bullet ignores it and is followed by a tab
  // instead of a space, and a quote has no marker text at all.
  EXPECT_EQ(s(listMarkerText(MarkdownBlockKind::orderedList, 0)), "0. ");
  EXPECT_EQ(s(listMarkerText(MarkdownBlockKind::bulletList, 1)), "\u2022\t");
  EXPECT_EQ(s(listMarkerText(MarkdownBlockKind::quote, 1)), "");
}

// How readers take the keys: an unknown kind is a paragraph, a link mark alone has no target, a task writes
// back its marker only when it has a task id, and an empty code block holds one placeholder only.
TEST(MarkdownVocabulary, ReadersOfTheKeys) {
  AttributedText unknown = MarkdownCodec::attributedString(q("a\nb"), std::nullopt, true);
  // Position 2 is the "b": the "a" and the line break come before it. Only the second paragraph
  // gets the unknown kind.
  unknown.addAttribute(K::blockKind(), QStringLiteral("sidebar"), unknown.paragraphRange(2));
  MarkdownTheme::normalizeParagraphSpacing(unknown);
  EXPECT_DOUBLE_EQ(unknown.attribute(DisplayKey::paragraphStyle, 0).value<MarkdownParagraphStyle>().paragraphSpacing, 0)
      << "two plain paragraphs in a row";
  EXPECT_EQ(s(withoutSlices(unknown).string()), "a\nb");
  // The two spaces before the line break are the hard break written between two plain paragraphs,
  // so the unknown kind was read as a paragraph by the writer as well. With the slices still
  // there, the kept source could have decided the output.
  EXPECT_EQ(s(MarkdownCodec::markdown(withoutSlices(unknown))), "a  \nb");

  Attributes mark;
  // The mark says that the text is a link, but the target lives under a separate key that is not
  // set here. The writer then gives the bare text and no brackets.
  mark.insert(K::inlineMarkKey(MarkdownInlineMark::link), true);
  EXPECT_EQ(s(MarkdownCodec::inlineMarkdown(AttributedText(q("site"), mark), {0, 4})), "site");

  Attributes task;
  task.insert(K::blockKind(), QStringLiteral("taskList"));
  task.insert(K::taskDepth(), qint64(0));
  task.insert(K::taskChecked(), false);
  // The text has no box character of its own: "- [ ] " comes from the kind, the depth and the
  // checked flag.
  EXPECT_EQ(s(MarkdownCodec::markdown(AttributedText(q("Fix"), task))), "- [ ] Fix");
  task.insert(K::aiTaskID(), QStringLiteral("T1"));
  EXPECT_EQ(s(MarkdownCodec::markdown(AttributedText(q("Fix"), task))), "- [ ] Fix <!-- tessaril-ai-task:T1 -->");

  const AttributedText empty = MarkdownCodec::attributedString(q("```js\n```\nafter"), std::nullopt, true);
  const TextRange block = empty.paragraphRange(0);
  // The zero-width space gives the empty block a character that can carry its attributes: the
  // kind, the language and the block id checked below all sit on it.
  EXPECT_EQ(s(empty.string().mid(block.location, block.length)), "\u200B\n");
  EXPECT_TRUE(empty.attribute(K::codeEmptyPlaceholder(), 0).toBool());
  EXPECT_EQ(s(empty.attribute(K::blockKind(), 0).toString()), "codeBlock");
  EXPECT_EQ(s(empty.attribute(K::codeLanguage(), 0).toString()), "js");
  EXPECT_TRUE(empty.attribute(K::codeBlockID(), 0).isValid());
  // The placeholder itself is not written. What is left is one empty code line between the fences,
  // which the source did not have; this is the form made from attributes alone.
  EXPECT_EQ(s(MarkdownCodec::markdown(withoutSlices(empty))), "```js\n\n```\nafter");
}

TEST(MarkdownVocabulary, AppearanceCommentSplitting) {
  const QString pink = appearanceComment(MarkdownBlockBackground::pink);
  EXPECT_EQ(s(pink), "<!-- tessaril:appearance background=\"pink\" -->");
  struct Row {
    QString input;
    QString text;
    std::optional<MarkdownBlockBackground> background;
  };
  // Only a comment at the very end counts, apart from white space after it, and it takes the line
  // breaks before it along. "Pink" has the right shape but names no background, so the comment
  // goes and no colour is returned. Text after the comment, or a value without quotes, leaves the
  // input as it was, trailing blank lines included.
  const Row rows[] = {
      {q("a\nb\n") + pink + q("\n\n"), q("a\nb"), MarkdownBlockBackground::pink},
      {q("a\n\n<!-- tessaril:appearance background=\"Pink\" -->\n"), q("a"), std::nullopt},
      {q("a\nplain\n\n"), q("a\nplain\n\n"), std::nullopt},
      {pink + q("\nafter"), pink + q("\nafter"), std::nullopt},
      {q("x\n  <!--tessaril:appearance   background=\"green\"-->  "), q("x"), MarkdownBlockBackground::green},
      {q("x\n<!-- tessaril:appearance background=green -->"), q("x\n<!-- tessaril:appearance background=green -->"),
       std::nullopt},
  };
  for (const Row& row : rows) {
    const auto split = MarkdownCodec::splitAppearanceComment(row.input);
    EXPECT_EQ(s(split.text), s(row.text)) << s(row.input);
    EXPECT_EQ(split.background, row.background) << s(row.input);
  }
  // The formula already ends in a green comment. Asking for none strips it with the line break
  // before it; asking for green must give back one comment, not a second one under the first.
  const QString formula = q("$$\nx\n$$\n") + appearanceComment(MarkdownBlockBackground::green);
  EXPECT_EQ(s(MarkdownCodec::applyAppearanceComment(MarkdownBlockBackground::none, formula, MarkdownBlockBackground::none)),
            "$$\nx\n$$");
  EXPECT_EQ(s(MarkdownCodec::applyAppearanceComment(MarkdownBlockBackground::green, formula, MarkdownBlockBackground::none)),
            s(formula));
}

TEST(MarkdownVocabulary, BackgroundColoursAndRendererPalette) {
  const QColor blueLight = fillColor(MarkdownBlockBackground::blue, false);
  EXPECT_EQ(blueLight.red(), 155);
  // Alpha is stored with limited precision, so it is compared within a tolerance. The same base
  // colour is drawn a little weaker in the dark appearance, 0.18 against 0.22.
  EXPECT_NEAR(blueLight.alphaF(), 0.22, 0.001);
  EXPECT_NEAR(fillColor(MarkdownBlockBackground::blue, true).alphaF(), 0.18, 0.001);
  EXPECT_EQ(fillColor(MarkdownBlockBackground::none, false).alpha(), 0);
  // The palette holds opaque colour strings, not colours with alpha. "None" therefore still has a
  // fill, white or near black by appearance, and the separate transparent entry says that it is
  // not to be seen as a background.
  const auto noneLight = rendererPalette(MarkdownBlockBackground::none, false);
  EXPECT_EQ(s(noneLight.value("fill")), "#ffffff");
  EXPECT_EQ(s(noneLight.value("stroke")), "#515861");
  EXPECT_EQ(s(noneLight.value("transparent")), "true");
  EXPECT_EQ(s(rendererPalette(MarkdownBlockBackground::none, true).value("fill")), "#121212");
  // 0.22 × (155, 210, 247) + 0.78 × 255, rounded.
  EXPECT_EQ(s(rendererPalette(MarkdownBlockBackground::blue, false).value("fill")), "#e9f5fd");
  // For the fill above, red is 34.1 + 198.9 = 233, or e9; green 46.2 + 198.9 = 245.1, or f5; blue
  // 54.34 + 198.9 = 253.24, or fd. With the colour already mixed in, the entry is not transparent.
  EXPECT_EQ(s(rendererPalette(MarkdownBlockBackground::blue, false).value("transparent")), "false");
  EXPECT_EQ(strokeColor(MarkdownBlockBackground::blue, true), QColor(121, 184, 255));
}

TEST(MarkdownVocabulary, BackgroundSwatches) {
  // At one pixel per point: the centre shows the fill, the corner stays clear, "none" is crossed out.
  const QImage pink = swatchImage(MarkdownBlockBackground::pink, false, 1);
  EXPECT_EQ(pink.size(), QSize(16, 16));
  const QColor centre = pink.pixelColor(8, 6);
  const QColor fill = fillColor(MarkdownBlockBackground::pink, false);
  EXPECT_NEAR(centre.alphaF(), fill.alphaF(), 0.02);
  EXPECT_EQ(qAlpha(pink.pixel(0, 0)), 0);
  EXPECT_FALSE(swatchIsTemplate(MarkdownBlockBackground::pink));

  const QImage none = swatchImage(MarkdownBlockBackground::none, false, 1);
  EXPECT_TRUE(swatchIsTemplate(MarkdownBlockBackground::none));
  EXPECT_GT(qAlpha(none.pixel(8, 8)), 100) << "the diagonal crosses the centre";
  // Pixel (11, 5) lies on the other diagonal through the centre, so a line drawn from the bottom
  // left to the top right would hit it. Together with the check of (8, 8) this fixes the direction
  // of the stroke.
  EXPECT_EQ(qAlpha(none.pixel(11, 5)), 0) << "no fill off the diagonal";
  // The size is 16 points times the pixel ratio, so a ratio of 2 gives 32 pixels.
  EXPECT_EQ(swatchImage(MarkdownBlockBackground::blue, true, 2).size(), QSize(32, 32));
}

TEST(MarkdownTheme, InlineResolutionAndBlockAttributes) {
  Attributes both;
  both.insert(K::inlineMarkKey(MarkdownInlineMark::strong), true);
  both.insert(K::inlineMarkKey(MarkdownInlineMark::emphasis), true);
  QFont f = MarkdownTheme::resolveInlineAttributes(both).value(DisplayKey::font).value<QFont>();
  EXPECT_TRUE(f.bold());
  EXPECT_TRUE(f.italic());
  Attributes code;
  // Inline code wins over strong: the font comes out regular. The size stays at 12 because one
  // point less would fall under the lower limit for code.
  code.insert(K::inlineMarkKey(MarkdownInlineMark::strong), true);
  code.insert(K::inlineMarkKey(MarkdownInlineMark::inlineCode), true);
  const QFont small = MarkdownTheme::withDesignSize(MarkdownTheme::bodyFont(), 12);
  code.insert(DisplayKey::font, small);
  const Attributes resolved = MarkdownTheme::resolveInlineAttributes(code);
  EXPECT_DOUBLE_EQ(MarkdownTheme::designSize(resolved.value(DisplayKey::font).value<QFont>()), 12);
  EXPECT_FALSE(resolved.value(DisplayKey::font).value<QFont>().bold());
  EXPECT_TRUE(resolved.contains(DisplayKey::background));
  // Nothing here carries a mark that would explain these three display attributes. Resolving has
  // to remove them, or a mark taken off the text would leave its look behind.
  Attributes stale;
  stale.insert(DisplayKey::background, QColor(1, 2, 3));
  stale.insert(DisplayKey::underlineStyle, 1);
  stale.insert(DisplayKey::strikethroughStyle, 1);
  const Attributes cleared = MarkdownTheme::resolveInlineAttributes(stale);
  EXPECT_FALSE(cleared.contains(DisplayKey::background));
  EXPECT_FALSE(cleared.contains(DisplayKey::underlineStyle));
  EXPECT_FALSE(cleared.contains(DisplayKey::strikethroughStyle));

  // The last argument 0 comes out as list ordinal 1, unlike in listMarkerText, which prints a 0 as
  // it stands.
  const Attributes ordered = MarkdownTheme::blockAttributes(MarkdownBlockKind::orderedList, {}, 0);
  EXPECT_EQ(ordered.value(K::listOrdinal()).toLongLong(), 1);
  // Equal arguments still give two ids, since each call makes a new one. A caller that styles
  // several lines of one code block has to reuse the attributes of a single call, or the lines
  // would carry different ids.
  const Attributes codeA = MarkdownTheme::blockAttributes(MarkdownBlockKind::codeBlock, {}, 1);
  const Attributes codeB = MarkdownTheme::blockAttributes(MarkdownBlockKind::codeBlock, {}, 1);
  EXPECT_NE(codeA.value(K::codeBlockID()).toString(), codeB.value(K::codeBlockID()).toString());
  Attributes tabIndent;
  tabIndent.insert(K::listIndent(), QStringLiteral("\t"));
  // The marker hangs to the left of the text: wrapped lines start at headIndent, here 24 points
  // further in than the first line. For the bullet below the step is 16 points, from 16 to 32.
  const auto style = MarkdownTheme::paragraphStyle(MarkdownBlockKind::orderedList, QStringLiteral("\t"), 1);
  EXPECT_DOUBLE_EQ(style.firstLineHeadIndent, 24);
  EXPECT_DOUBLE_EQ(style.headIndent, 48);
  const auto h1 = MarkdownTheme::paragraphStyle(MarkdownBlockKind::heading1);
  EXPECT_DOUBLE_EQ(h1.minimumLineHeight, 40);
  EXPECT_DOUBLE_EQ(h1.paragraphSpacing, 25.6);
  EXPECT_NEAR(MarkdownTheme::paragraphStyle(MarkdownBlockKind::codeBlock).minimumLineHeight, 19.72, 1e-9);
  const auto bullet = MarkdownTheme::paragraphStyle(MarkdownBlockKind::bulletList);
  EXPECT_DOUBLE_EQ(bullet.firstLineHeadIndent, 16);
  EXPECT_DOUBLE_EQ(bullet.headIndent, 32);
  const double line = MarkdownTheme::tableCellLineHeight(1);
  EXPECT_DOUBLE_EQ(MarkdownTheme::attachmentBaselineOffset(1), std::max((48 - line - 1) / 2, 0.0));
  // Cell padding follows the zoomed body size and the zoomed cell line height.
  for (const double zoom : {0.5, 1.0, 1.75, 3.0}) {
    const double zoomedLine = MarkdownTheme::tableCellLineHeight(zoom);
    // The 48 points and the line height follow the zoom, but the 1 taken off does not. Scaling the
    // padding of zoom 1 would therefore give a slightly different number.
    EXPECT_DOUBLE_EQ(MarkdownTheme::tableCellVerticalPadding(zoom), std::max((3 * 16 * zoom - zoomedLine - 1) / 2, 0.0))
        << zoom;
  }
}

// Inline code takes the regular monospaced font one point below the run's font, never below 12 points,
// whatever the run's weight and slant; the generated task box is laid out but not drawn, the generated bullet
// is drawn large; a new code block's id is a UUID; a table cell's line is as tall as the body font's line,
// rounded up.
TEST(MarkdownTheme, InlineCodeSizesGeneratedMarkersAndCellLines) {
  // 16 and 20 lose one point. 12.5 would fall to 11.5 and is held at 12, and 11 is raised to 12,
  // so code in very small text is larger than the text around it.
  const struct {
    double size;
    bool strong;
    bool emphasis;
    double codeSize;
  } sizes[] = {{16, false, false, 15}, {20, true, true, 19}, {13, true, false, 12}, {12.5, false, true, 12},
               {11, false, false, 12}};
  for (const auto& row : sizes) {
    Attributes code;
    code.insert(K::inlineMarkKey(MarkdownInlineMark::inlineCode), true);
    if (row.strong) code.insert(K::inlineMarkKey(MarkdownInlineMark::strong), true);
    if (row.emphasis) code.insert(K::inlineMarkKey(MarkdownInlineMark::emphasis), true);
    code.insert(DisplayKey::font, MarkdownTheme::withDesignSize(MarkdownTheme::bodyFont(), row.size));
    const QFont f = MarkdownTheme::resolveInlineAttributes(code).value(DisplayKey::font).value<QFont>();
    EXPECT_NEAR(MarkdownTheme::designSize(f), row.codeSize, 1e-9) << row.size;
    EXPECT_FALSE(f.bold()) << row.size;
    EXPECT_FALSE(f.italic()) << row.size;
    EXPECT_EQ(s(f.family()), s(QFontDatabase::systemFont(QFontDatabase::FixedFont).family())) << row.size;
  }

  const AttributedText task = MarkdownCodec::attributedString(q("- [ ] task"), std::nullopt, true);
  ASSERT_EQ(s(task.string().left(2)), "\u2610 ");
  for (qsizetype i : {0, 1}) {
    // The box has a clear colour but stays in the text with its width and 3 points of kern on each
    // of its two characters, so the task's own text starts where the marker ends.
    EXPECT_EQ(task.attribute(DisplayKey::foreground, i).value<QColor>().alpha(), 0) << i;
    EXPECT_EQ(task.attribute(DisplayKey::kern, i).toDouble(), 3) << i;
  }
  EXPECT_GT(task.attribute(DisplayKey::foreground, 2).value<QColor>().alpha(), 0) << "the task's own text is drawn";
  // The kern must stop with the marker; if it ran on, the task's words would be spaced out too.
  EXPECT_FALSE(task.attribute(DisplayKey::kern, 2).isValid());

  const AttributedText bullet = MarkdownCodec::attributedString(q("- item"), std::nullopt, true);
  ASSERT_EQ(s(bullet.string().left(2)), "\u2022\t");
  // The bullet is 1.35 times the 16 points of the body text. The same size is also stored under
  // readingZoomBaseFont, so the two values have to change together.
  EXPECT_NEAR(MarkdownTheme::designSize(bullet.attribute(DisplayKey::font, 0).value<QFont>()), 21.6, 1e-9);
  EXPECT_NEAR(MarkdownTheme::designSize(bullet.attribute(K::readingZoomBaseFont(), 0).value<QFont>()), 21.6, 1e-9);
  EXPECT_NEAR(MarkdownTheme::designSize(bullet.attribute(DisplayKey::font, 2).value<QFont>()), 16, 1e-9);

  const QVariant id = MarkdownTheme::blockAttributes(MarkdownBlockKind::codeBlock, {}, 1).value(K::codeBlockID());
  // The id is stored as a string, not as a QUuid value. Parsing a string that is no UUID gives a
  // null one, which is what the next check looks for.
  EXPECT_EQ(id.typeId(), QMetaType::QString);
  EXPECT_FALSE(QUuid::fromString(id.toString()).isNull()) << s(id.toString());

  const QFontMetricsF body(MarkdownTheme::withDesignSize(MarkdownTheme::bodyFont(), 16));
  EXPECT_DOUBLE_EQ(MarkdownTheme::tableCellLineHeight(1), std::ceil(body.ascent() + body.descent() + body.leading()));
}

// A background name that is no background counts as none given: the block's default background applies
// to what is drawn and nothing is written for it.
TEST(MarkdownVocabulary, AnUnknownBackgroundNameMeansTheDefault) {
  for (const bool dark : {false, true}) {
    // The appearance belongs to the theme and not to this test. It has to be set back after the
    // loop, or later tests would get dark colours.
    MarkdownTheme::setDarkAppearance(dark);
    Attributes callout = MarkdownTheme::defaultTypingAttributes();
    callout.insert(K::calloutType(), QStringLiteral("NOTE"));
    callout.insert(K::blockKind(), QStringLiteral("preserved"));
    callout.insert(K::blockBackground(), QStringLiteral("orange"));
    // U+2028 ends the title and keeps the body in the same paragraph. "Note" takes 0 to 3 and the
    // separator 4, so offset 6, checked below, lies inside "body".
    AttributedText text(q("Note\u2028body\n"), callout);
    MarkdownTheme::applyCalloutTitleColor(text, TextRange{0, text.length()});
    EXPECT_EQ(text.attribute(DisplayKey::foreground, 0).value<QColor>(), strokeColor(MarkdownBlockBackground::blue, dark))
        << dark;
    EXPECT_NE(text.attribute(DisplayKey::foreground, 6).value<QColor>(), strokeColor(MarkdownBlockBackground::blue, dark))
        << "the body keeps its colour";

    Attributes formula = MarkdownTheme::blockAttributes(MarkdownBlockKind::paragraph, {}, 1);
    formula.insert(K::extensionKind(), QStringLiteral("mathBlock"));
    // The formula block has no background by default, so the unknown name must leave the indent at
    // 0. A real one such as blue would give 8 points.
    formula.insert(K::blockBackground(), QStringLiteral("orange"));
    AttributedText block(QString(QChar(0xFFFC)) + u'\n', formula);
    MarkdownTheme::applyFormulaBlockLayout(block, TextRange{0, 2});
    EXPECT_DOUBLE_EQ(block.attribute(DisplayKey::paragraphStyle, 0).value<MarkdownParagraphStyle>().headIndent, 0);
  }
  MarkdownTheme::setDarkAppearance(false);

  Attributes callout;
  callout.insert(K::blockKind(), QStringLiteral("preserved"));
  callout.insert(K::calloutType(), QStringLiteral("NOTE"));
  callout.insert(K::blockBackground(), QStringLiteral("orange"));
  // No appearance comment follows the callout, since the unknown name is not written back. The
  // first line, T, does not reach the Markdown either; only the body after the U+2028 does.
  EXPECT_EQ(s(MarkdownCodec::markdown(AttributedText(q("T\u2028a"), callout))), "> [!NOTE]\n> a");
  Attributes diagram;
  diagram.insert(K::blockKind(), QStringLiteral("preserved"));
  diagram.insert(K::preservedSource(), QStringLiteral("```mermaid\nA\n```"));
  diagram.insert(K::extensionKind(), QStringLiteral("mermaid"));
  // The capital letter makes this an unknown name as well. The diagram is written from its
  // preserved source, not from the U+FFFC that stands for it in the text.
  diagram.insert(K::blockBackground(), QStringLiteral("Pink"));
  EXPECT_EQ(s(MarkdownCodec::markdown(AttributedText(q("\uFFFC"), diagram))), "```mermaid\nA\n```");

  // The fills as drawn: blue is its base colour at the appearance's alpha, none is clear in both.
  for (const bool dark : {false, true}) {
    const QColor blue = fillColor(MarkdownBlockBackground::blue, dark);
    // rgb() drops the alpha, so this compares the base colour alone and the next line the alpha
    // alone.
    EXPECT_EQ(QColor(blue.rgb()), QColor(155, 210, 247)) << dark;
    EXPECT_NEAR(blue.alphaF(), dark ? 0.18 : 0.22, 0.002) << dark;
    EXPECT_EQ(fillColor(MarkdownBlockBackground::none, dark).alpha(), 0) << dark;
  }
}

// The body font with letter spacing, which widens an en space by more than half of what it widens "中": the
// leading en-space width then shows as a kern whatever the font's own widths are.
QFont enSpaceFont() {
  QFont font = MarkdownTheme::bodyFont();
  // If 中 is 16 wide and an en space 8, the spacing makes them 20 and 12. Half of 中 is then 10,
  // which is 2 less than the en space, so the two en spaces need a kern of -4 between them to be
  // as wide as one 中.
  font.setLetterSpacing(QFont::AbsoluteSpacing, 4);
  return font;
}

Attributes paragraphWith(const QFont& font) {
  Attributes at = MarkdownTheme::blockAttributes(MarkdownBlockKind::paragraph, {}, 1);
  // Replaces a font the block attributes may have brought, so it has to come after them.
  at.insert(DisplayKey::font, font);
  return at;
}

TEST(MarkdownTheme, ABlockStyleOverNoCharacterOrPastTheEndChangesNothing) {
  const QString en(QChar(0x2002));
  // Two en spaces, "one", a line break and "two" make 9 characters, with the second paragraph
  // starting at 6. The text already has paragraph attributes, so the en spaces in this font are
  // what lets a real styling show.
  AttributedText text(en + en + QStringLiteral("one\ntwo"), paragraphWith(enSpaceFont()));
  const AttributedText before = text;
  // Empty ranges at the start, at a paragraph start and at the end, then one that begins at the
  // end and one that begins beyond it. None covers a character, and an empty range must not be
  // widened to the paragraph it stands in.
  for (const TextRange range : {TextRange{0, 0}, TextRange{6, 0}, TextRange{9, 0}, TextRange{9, 3}, TextRange{11, 2}}) {
    MarkdownTheme::applyBlockStyle(text, range, MarkdownBlockKind::paragraph);
    EXPECT_TRUE(text == before) << range.location << '+' << range.length;
  }
  MarkdownTheme::applyBlockStyle(text, TextRange{0, 6}, MarkdownBlockKind::paragraph);
  EXPECT_FALSE(text == before) << "a real range is styled";
}

TEST(MarkdownTheme, AFormulaBlockKeepsFortyPointsFreeAndIsIndentedOnlyOnABackground) {
  const struct {
    std::optional<MarkdownBlockBackground> background;
    double indent;
  } rows[] = {{std::nullopt, 0}, {MarkdownBlockBackground::none, 0}, {MarkdownBlockBackground::blue, 8}};
  // No background at all and an explicit none must lay out alike; only a visible background moves
  // the formula in, and it moves the first and the wrapped lines by the same 8 points.
  for (const auto& row : rows) {
    Attributes at = MarkdownTheme::blockAttributes(MarkdownBlockKind::paragraph, {}, 1);
    at.insert(K::extensionKind(), QStringLiteral("mathBlock"));
    // Without a background the key is left out altogether, which is a different input from the key
    // with the value for none.
    if (row.background) at.insert(K::blockBackground(), rawValue(*row.background));
    AttributedText text(QString(QChar(0xFFFC)) + u'\n', at);
    MarkdownTheme::applyFormulaBlockLayout(text, TextRange{0, 2});
    const auto style = text.attribute(DisplayKey::paragraphStyle, 0).value<MarkdownParagraphStyle>();
    EXPECT_DOUBLE_EQ(style.firstLineHeadIndent, row.indent) << row.indent;
    EXPECT_DOUBLE_EQ(style.headIndent, row.indent) << row.indent;
    // A negative tail indent counts from the right edge, so 40 points stay free there with or
    // without a background.
    EXPECT_DOUBLE_EQ(style.tailIndent, -40) << row.indent;
  }
}

TEST(MarkdownTheme, TwoLeadingEnSpacesOfAParagraphIndentByOneChineseCharacter) {
  const QString en(QChar(0x2002));
  const struct {
    const char* name;
    QString text;
    MarkdownBlockKind kind;
    bool kerned;
  } rows[] = {
      {"en spaces in a paragraph", en + en + QStringLiteral("正文"), MarkdownBlockKind::paragraph, true},
      {"ordinary spaces", QStringLiteral("  正文"), MarkdownBlockKind::paragraph, false},
      {"en spaces in a heading", en + en + QStringLiteral("标题"), MarkdownBlockKind::heading2, false},
      {"en spaces in a quote", en + en + QStringLiteral("引文"), MarkdownBlockKind::quote, false},
  };
  for (const auto& row : rows) {
    Attributes at = MarkdownTheme::blockAttributes(row.kind, {}, 1);
    at.insert(DisplayKey::font, enSpaceFont());
    AttributedText text(QStringLiteral("above\n") + row.text + u'\n', at);
    // The line above takes 6 units. The position passed is the one just behind the two en spaces,
    // not the paragraph's start, so the start has to be found from a place within the paragraph.
    MarkdownTheme::applyLeadingEnSpaceWidth(text, 6 + 2);
    // With the line above gone, the tested paragraph starts at 0 and the kerns move along with
    // their characters.
    text.remove(TextRange{0, 6});
    const QFont font = text.attribute(DisplayKey::font, 0).value<QFont>();
    const QFontMetricsF metrics(font);
    // If the en space were exactly half as wide as 中, the right kern would be 0, and a pass that
    // did nothing would succeed.
    ASSERT_GT(std::abs(metrics.horizontalAdvance(QStringLiteral("中")) / 2 - metrics.horizontalAdvance(en)), 0.5)
        << row.name << ": a font whose en space is not half of its \"中\"";
    const double natural = metrics.horizontalAdvance(row.text.left(2));
    // The kerns of both en spaces are added up, so it does not matter how the correction is shared
    // between them.
    const double advance = natural + text.attribute(DisplayKey::kern, 0).toDouble() + text.attribute(DisplayKey::kern, 1).toDouble();
    EXPECT_NEAR(advance, row.kerned ? metrics.horizontalAdvance(QStringLiteral("中")) : natural, 1e-3) << row.name;
    EXPECT_FALSE(text.attribute(DisplayKey::kern, 2).isValid()) << row.name << ": only the leading en spaces";
  }
}

TEST(MarkdownTheme, ParagraphSpacingPass) {
  // A heading after a plain paragraph: the gap is max(16, 24); the heading's spacing before becomes 8.
  AttributedText doc = MarkdownCodec::attributedString(q("text\n# Head\nafter"), std::nullopt, true);
  auto styleAt = [&](qsizetype i) { return doc.attribute(DisplayKey::paragraphStyle, i).value<MarkdownParagraphStyle>(); };
  // The gap of 24 is split: 16 stay after the paragraph and the heading adds the other 8 before
  // itself. The heading's own 25.6 already exceed 16, so the paragraph that follows adds nothing.
  EXPECT_DOUBLE_EQ(styleAt(0).paragraphSpacing, 16);
  EXPECT_DOUBLE_EQ(styleAt(0).paragraphSpacingBefore, 0);
  EXPECT_DOUBLE_EQ(styleAt(5).paragraphSpacingBefore, 8);
  EXPECT_DOUBLE_EQ(styleAt(5).paragraphSpacing, 25.6);
  EXPECT_DOUBLE_EQ(styleAt(12).paragraphSpacingBefore, 0);
  // After a large heading the margin is 0.3 of its 32-point size, whatever else decides the gap.
  const struct {
    const char* name;
    const char* markdown;
    qsizetype next;  // where the paragraph after the heading starts
    double headingAfter;
    double nextBefore;
  } headings[] = {
      {"heading 1, one blank line, text -> spacing after 9.6", "# Head\n\ntext", 8, 9.6, 0},
      {"heading 1, then heading 2", "# Head\n## Sub", 7, 25.6, 8},
  };
  for (const auto& c : headings) {
    const AttributedText laid = MarkdownCodec::attributedString(q(c.markdown), std::nullopt, true);
    auto at = [&](qsizetype i) { return laid.attribute(DisplayKey::paragraphStyle, i).value<MarkdownParagraphStyle>(); };
    // With a blank line after it the heading keeps 0.3 × 32 = 9.6 points. With another heading
    // directly below it keeps the full 25.6, and that heading brings its 8 as well.
    EXPECT_NEAR(at(0).paragraphSpacing, c.headingAfter, 1e-9) << c.name;
    EXPECT_NEAR(at(c.next).paragraphSpacingBefore, c.nextBefore, 1e-9) << c.name;
  }
  // Two blank lines between paragraphs: the blank lines alone make the gap.
  AttributedText blanks = MarkdownCodec::attributedString(q("a\n\n\nb"), std::nullopt, true);
  EXPECT_DOUBLE_EQ(blanks.attribute(DisplayKey::paragraphStyle, 0).value<MarkdownParagraphStyle>().paragraphSpacing, 0);
  EXPECT_DOUBLE_EQ(blanks.attribute(DisplayKey::paragraphStyle, 4).value<MarkdownParagraphStyle>().paragraphSpacingBefore, 0);
  // A paragraph before a code block gets no space after; running the pass again changes nothing.
  AttributedText code = MarkdownCodec::attributedString(q("a\n```\nx\n```"), std::nullopt, true);
  EXPECT_DOUBLE_EQ(code.attribute(DisplayKey::paragraphStyle, 0).value<MarkdownParagraphStyle>().paragraphSpacing, 0);
  // The codec has already run the pass on doc, so a second run must find nothing to do. If it
  // added to what it finds, the spacing would grow with each run.
  AttributedText again = doc;
  MarkdownTheme::normalizeParagraphSpacing(again);
  EXPECT_TRUE(again == doc);
}

// Gaps the spacing pass leaves between neighbours it is given.
TEST(MarkdownTheme, ParagraphSpacingPassGaps) {
  auto styleAt = [](const AttributedText& text, qsizetype i) {
    return text.attribute(DisplayKey::paragraphStyle, i).value<MarkdownParagraphStyle>();
  };
  // Where both positions are 0, the two checks judge the same paragraph, its spacing after and its
  // own spacing before.
  const struct {
    const char* name;
    const char* markdown;
    qsizetype first;  // the paragraph whose spacing after is judged
    qsizetype next;   // the paragraph whose spacing before is judged
    double firstAfter;
    double nextBefore;
  } cases[] = {
      {"one blank line between plain paragraphs: the blank line alone", "a\n\nb", 0, 3, 0, 0},
      {"a heading opening the document has no space before", "# Head\ntext", 0, 0, 25.6, 0},
      {"a plain paragraph before a table keeps its spacing after", "a\n| x | y |\n|---|---|\n| 1 | 2 |", 0, 0, 16, 0},
      {"a plain paragraph before a code block has none", "a\n```\nx\n```", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const AttributedText doc = MarkdownCodec::attributedString(q(c.markdown), std::nullopt, true);
    EXPECT_NEAR(styleAt(doc, c.first).paragraphSpacing, c.firstAfter, 1e-9) << c.name;
    EXPECT_NEAR(styleAt(doc, c.next).paragraphSpacingBefore, c.nextBefore, 1e-9) << c.name;
  }
  // Text set at one and a half times the theme's size is spaced and lined at one and a half times its values.
  AttributedText zoomed = MarkdownCodec::attributedString(q("# Head\ntext"), std::nullopt, true);
  // Both styles are read before the fonts change, because the pass below overwrites them in the
  // document and the comparison needs the values at normal size.
  const MarkdownParagraphStyle plain = styleAt(zoomed, 7);
  const MarkdownParagraphStyle heading = styleAt(zoomed, 0);
  for (qsizetype at : {qsizetype(0), qsizetype(7)}) {
    const TextRange paragraph = zoomed.paragraphRange(at);
    const QFont font = zoomed.attribute(DisplayKey::font, at).value<QFont>();
    // Only the font is scaled. The pass has to find the factor from the font size itself and apply
    // it to the rest: the heading's 25.6 points of spacing become 38.4.
    zoomed.addAttribute(DisplayKey::font, MarkdownTheme::withDesignSize(font, 1.5 * MarkdownTheme::designSize(font)),
                        paragraph);
  }
  MarkdownTheme::normalizeParagraphSpacing(zoomed);
  EXPECT_NEAR(styleAt(zoomed, 7).minimumLineHeight, 1.5 * plain.minimumLineHeight, 1e-9);
  EXPECT_NEAR(styleAt(zoomed, 7).maximumLineHeight, 1.5 * plain.maximumLineHeight, 1e-9);
  EXPECT_NEAR(styleAt(zoomed, 7).paragraphSpacing, 1.5 * plain.paragraphSpacing, 1e-9);
  EXPECT_NEAR(styleAt(zoomed, 0).paragraphSpacing, 1.5 * heading.paragraphSpacing, 1e-9);
  EXPECT_NEAR(styleAt(zoomed, 0).minimumLineHeight, 1.5 * heading.minimumLineHeight, 1e-9);
}

// The pass leaves paragraphs already spaced as they are and sets again those that are not, whether the
// whole paragraph or only part of it was spaced otherwise.
TEST(MarkdownTheme, ParagraphSpacingPassSetsAgainWhatDiffers) {
  const AttributedText spaced = MarkdownCodec::attributedString(q("text\n# Head\nafter\n\nlast"), std::nullopt, true);
  auto styleAt = [](const AttributedText& text, qsizetype i) {
    return text.attribute(DisplayKey::paragraphStyle, i).value<MarkdownParagraphStyle>();
  };
  ASSERT_DOUBLE_EQ(styleAt(spaced, 12).paragraphSpacingBefore, 0);
  const struct {
    qsizetype at;
    qsizetype length;
    double spacingBefore;
  } cases[] = {{5, 6, 3.5}, {12, 2, 5}, {0, 4, 7}};
  // The document has "text" from 0, "Head" from 5 and "after" from 10. The first change covers the
  // whole heading and one character of the next paragraph, the second two characters inside
  // "after", and the third "text" without its line break.
  for (const auto& c : cases) {
    AttributedText changed = spaced;
    MarkdownParagraphStyle style = styleAt(changed, c.at);
    style.paragraphSpacingBefore = c.spacingBefore;
    changed.addAttribute(DisplayKey::paragraphStyle, QVariant::fromValue(style), TextRange{c.at, c.length});
    MarkdownTheme::normalizeParagraphSpacing(changed);
    // The whole documents are compared, so a paragraph left with two different styles, or a change
    // to a neighbour, would fail too.
    EXPECT_TRUE(changed == spaced) << c.at;
  }
}

// In reading mode a line that opens with two ideographic spaces starts a new paragraph when the rest of it
// is Chinese, short as it may be; a line of mostly English words is joined to the paragraph above as usual.
TEST(MarkdownBlocks, ChineseIndentStartsAReadingParagraph) {
  const struct {
    const char* markdown;
    bool split;
  } cases[] = {
      {"这是第一段中文内容，我们在这里写了很多汉字。\n\u3000\u3000第二段也是中文，继续写一些内容。", true},
      {"中文第一段，继续。\n\u3000\u3000第三段。", true},
      {"First line of the note\n\u3000\u3000第二 is mostly English words written after two characters", false},
  };
  for (const auto& c : cases) {
    // The last argument asks for the reading form, where a line break inside a paragraph is
    // joined. A line break left in the text therefore means that a second paragraph was started.
    const AttributedText doc = MarkdownCodec::attributedString(q(c.markdown), std::nullopt, false);
    EXPECT_EQ(doc.string().contains(u'\n'), c.split) << c.markdown;
  }
}

// An indented Chinese paragraph sits right under the one before it when both are Chinese to the language
// recogniser, a Chinese title with English words included; when either is mainly English, or the first is no
// plain paragraph, nothing changes. A kind that is no kind of the model reads as a plain paragraph.
TEST(MarkdownTheme, ChineseIndentedParagraphsJoinByTheirLanguage) {
  const char* chineseFirst = "这是第一段中文内容，我们在这里写了很多汉字。";
  const char* chineseSecond = "第二段也是中文，继续写一些内容。";
  // The pass sets the spacing to 0 when it joins two paragraphs; 16 means that it left them alone.
  // "sidebar" is no kind of the model and joins like "paragraph", while "quote" does not.
  const struct {
    const char* first;
    const char* second;  // after the two ideographic spaces
    const char* kind;    // nullptr: the parser's
    double spacingAfter;
  } cases[] = {
      {chineseFirst, chineseSecond, nullptr, 0},
      {"新版本发布 release notes for the desktop", chineseSecond, nullptr, 0},
      {"These are the release notes of the desktop app", chineseSecond, nullptr, 16},
      {chineseFirst, "第二 is mostly English words written after two characters", nullptr, 16},
      {chineseFirst, chineseSecond, "sidebar", 0},
      {chineseFirst, chineseSecond, "paragraph", 0},
      {chineseFirst, chineseSecond, "quote", 16},
  };
  for (const auto& c : cases) {
    AttributedText doc =
        MarkdownCodec::attributedString(q(c.first) + QStringLiteral("\n\u3000\u3000") + q(c.second), std::nullopt, true);
    ASSERT_TRUE(doc.string().contains(u'\n')) << c.first;
    const TextRange first = doc.paragraphRange(0);
    // The spacing pass already closes the gap between two plain paragraphs: the join pass alone is judged.
    auto style = doc.attribute(DisplayKey::paragraphStyle, 0).value<MarkdownParagraphStyle>();
    // The 16 planted here is what the join pass has to remove. Without it the spacing would be 0
    // from the start and every joining row would pass unproved.
    style.paragraphSpacing = 16;
    doc.addAttribute(DisplayKey::paragraphStyle, QVariant::fromValue(style), first);
    // Only the first paragraph changes its kind; the indented one keeps what the parser gave it.
    if (c.kind) doc.addAttribute(K::blockKind(), QString::fromLatin1(c.kind), first);
    MarkdownTheme::joinChineseIndentedParagraphs(doc);
    EXPECT_DOUBLE_EQ(doc.attribute(DisplayKey::paragraphStyle, 0).value<MarkdownParagraphStyle>().paragraphSpacing,
                     c.spacingAfter)
        << c.first << " / " << c.second << " " << (c.kind ? c.kind : "");
  }
}

// The spacing pass unclamps every paragraph that holds an attachment, wherever in it the attachment is.
TEST(MarkdownTheme, ParagraphSpacingUnclampsEveryAttachmentParagraph) {
  AttributedText doc = MarkdownCodec::attributedString(q("a picture here\nnext"), std::nullopt, true);
  auto style = doc.attribute(DisplayKey::paragraphStyle, 0).value<MarkdownParagraphStyle>();
  // The line height has to be limited beforehand, or the 0 expected after the pass would prove
  // nothing.
  ASSERT_GT(style.maximumLineHeight, 0);
  doc.addAttribute(DisplayKey::attachment, QVariant::fromValue(MarkdownAttachmentRef{std::make_shared<MarkdownAttachment>()}),
                   TextRange{2, 7});
  MarkdownTheme::normalizeParagraphSpacing(doc);
  // A maximum of 0 stands for no limit, which lets the line grow to the height of the attachment.
  // The next paragraph, from 15 on, holds none and keeps its limit.
  EXPECT_EQ(doc.attribute(DisplayKey::paragraphStyle, 0).value<MarkdownParagraphStyle>().maximumLineHeight, 0);
  EXPECT_GT(doc.attribute(DisplayKey::paragraphStyle, 15).value<MarkdownParagraphStyle>().maximumLineHeight, 0);
}

TEST(MarkdownTheme, IndentTypingRule) {
  using MarkdownTheme::indentTypingReplacement;
  EXPECT_FALSE(indentTypingReplacement(q("Latin"), q(" "), 0, 0, false));
  // Without a Chinese input source the text decides: a space typed in front of Chinese turns into
  // an en space, while the same space in front of "Latin" is left to ordinary typing.
  const auto beforeChinese = indentTypingReplacement(q("中文"), q(" "), 0, 0, false);
  ASSERT_TRUE(beforeChinese);
  EXPECT_EQ(s(beforeChinese->text), "\u2002");
  // Ordinary spaces were typed before it was known that the line is Chinese. The first Chinese
  // character corrects them: the replacement covers both spaces, 0 to 2, and has to contain the
  // typed character as well.
  const auto afterSpaces = indentTypingReplacement(q("  "), q("中"), 2, 0, false);
  ASSERT_TRUE(afterSpaces);
  EXPECT_EQ(afterSpaces->range, (TextRange{0, 2}));
  EXPECT_EQ(s(afterSpaces->text), "\u2002\u2002中");
  // The space follows letters and is no indent, so the typed character goes in as usual.
  EXPECT_FALSE(indentTypingReplacement(q("ab "), q("中"), 3, 0, false));
  // With a Chinese input source a leading space is an en space before any text, and so is one after en spaces.
  const auto chineseSource = indentTypingReplacement(q("Latin"), q(" "), 0, 0, true);
  ASSERT_TRUE(chineseSource);
  EXPECT_EQ(chineseSource->range, (TextRange{0, 0}));
  EXPECT_EQ(s(chineseSource->text), "\u2002");
  EXPECT_TRUE(indentTypingReplacement(q("\u2002"), q(" "), 1, 0, true));
  EXPECT_FALSE(indentTypingReplacement(q("a"), q(" "), 1, 0, true));
  EXPECT_FALSE(indentTypingReplacement(q("ab"), q(" "), 1, 2, true));
  EXPECT_TRUE(MarkdownTheme::isChineseInputSource(QStringLiteral("com.apple.inputmethod.SCIM.ITABC")));
  EXPECT_FALSE(MarkdownTheme::isChineseInputSource(std::nullopt));
}

// Owner mentions in the task lists of relay documents: a known owner is marked with its canonical name in
// blue; another name, a name not followed by a space or a document that is no relay document is left alone.
TEST(MarkdownTheme, RelayTaskOwners) {
  // Names are matched without regard to case, and an alias is stored under its canonical name:
  // @chatgpt gives Codex. A tab ends the name as well as a space. The last two rows fail on the
  // title, which lacks the hyphen, and on a bullet that is no task.
  const struct {
    const char* markdown;
    const char* owner;  // nullptr: no owner is marked
  } cases[] = {
      {"AI Relay-x\n\n- [ ] @Claude fix the build", "Claude"},
      {"AI Relay-x\n\n- [ ] @chatgpt\tfix the build", "Codex"},
      {"AI\u63a5\u529b-x\n\n- [ ] @DeepSeek fix", "DeepSeek"},
      {"AI Relay-x\n\n- [ ] @Nobody fix the build", nullptr},
      {"AI Relay-x\n\n- [ ] @Claude", nullptr},
      {"AI Relay x\n\n- [ ] @Claude fix the build", nullptr},
      {"AI Relay-x\n\n- @Claude fix the build", nullptr},
  };
  for (const auto& c : cases) {
    const AttributedText doc = MarkdownCodec::attributedString(q(c.markdown), std::nullopt, true);
    const qsizetype at = doc.string().indexOf(u'@');
    ASSERT_GE(at, 0) << c.markdown;
    TextRange owned;
    // The lookup also returns the range over which the attribute holds, and that is compared with
    // the mention further down.
    const QVariant owner = doc.attribute(K::taskOwner(), at, &owned);
    EXPECT_EQ(s(owner.toString()), c.owner ? c.owner : "") << c.markdown;
    const QColor colour = doc.attribute(DisplayKey::foreground, at).value<QColor>();
    if (!c.owner) {
      EXPECT_NE(colour, MarkdownTheme::systemBlueColor()) << c.markdown;
      continue;
    }
    EXPECT_EQ(colour, MarkdownTheme::systemBlueColor()) << c.markdown;
    const qsizetype nameEnd = doc.string().indexOf(QRegularExpression(QStringLiteral("[ \t]")), at);
    // The mark covers the @ and the name but not the space after it: "@Claude" is 7 units long.
    EXPECT_EQ(owned, (TextRange{at, nameEnd - at})) << c.markdown;
    EXPECT_FALSE(doc.attribute(K::taskOwner(), nameEnd).isValid()) << c.markdown;
  }
  // A mention that no longer names an owner loses its mark and its colour when the pass runs again.
  AttributedText doc = MarkdownCodec::attributedString(q("AI Relay-x\n\n- [ ] @Claude fix"), std::nullopt, true);
  const qsizetype at = doc.string().indexOf(u'@');
  // Only the 6 letters after the @ are replaced, so the @ still has the old owner and the blue
  // colour. The pass must clear what it set earlier, not just mark new mentions.
  doc.replace(TextRange{at + 1, 6}, QStringLiteral("Nobody"));
  MarkdownTheme::applyRelayTaskOwners(doc);
  EXPECT_FALSE(doc.attribute(K::taskOwner(), at).isValid());
  EXPECT_EQ(doc.attribute(DisplayKey::foreground, at).value<QColor>(), MarkdownTheme::labelColor());
}

TEST(MarkdownEditing, TemplatesWidthsAndFootnoteLabels) {
  EXPECT_TRUE(MarkdownEditing::insertTemplate(MarkdownExtensionKind::mermaid).startsWith(q("```mermaid\nflowchart TD\n")));
  EXPECT_DOUBLE_EQ(MarkdownEditing::renderWidth(MarkdownExtensionKind::mermaid, 700, 20), 640);
  EXPECT_DOUBLE_EQ(MarkdownEditing::renderWidth(MarkdownExtensionKind::mathBlock, 700, 20), 600);
  EXPECT_DOUBLE_EQ(MarkdownEditing::renderWidth(MarkdownExtensionKind::mathInline, 700, 20), 500);
  // With 150 as the width given, the diagram and the inline formula still get 160. The result can
  // be wider than the space there is, so a caller must not take it for an upper bound.
  EXPECT_DOUBLE_EQ(MarkdownEditing::renderWidth(MarkdownExtensionKind::mermaid, 150, 20), 160);
  EXPECT_DOUBLE_EQ(MarkdownEditing::renderWidth(MarkdownExtensionKind::mathBlock, 150, 20), 120);
  EXPECT_DOUBLE_EQ(MarkdownEditing::renderWidth(MarkdownExtensionKind::mathInline, 150, 20), 160);
  EXPECT_DOUBLE_EQ(MarkdownEditing::renderWidth(MarkdownExtensionKind::callout, 1200, 20), 900);
  EXPECT_EQ(s(MarkdownEditing::nextFootnoteLabel(q("a[^note1] b[^note2]"))), "note3");
  // The lowest free number is taken, not the highest plus one: note2 alone leaves note1 free.
  EXPECT_EQ(s(MarkdownEditing::nextFootnoteLabel(q("a[^note2]"))), "note1");

  // An inline formula joins its paragraph; a diagram in the middle of a line starts on a new line.
  const AttributedText doc = MarkdownCodec::attributedString(q("abc"), std::nullopt, true);
  const auto inlineFormula = MarkdownEditing::extensionInsertion(MarkdownExtensionKind::mathInline, doc, {1, 0}, std::nullopt);
  EXPECT_FALSE(inlineFormula.text.string().contains(u'\n'));
  // The insertion only returns the text to put in, and doc stays as it was for the diagram below.
  // Here it is applied to a copy.
  AttributedText joined = doc;
  joined.replace(TextRange{1, 0}, inlineFormula.text);
  EXPECT_EQ(s(MarkdownCodec::markdown(joined)), "a$E = mc^2$bc");
  const auto diagram = MarkdownEditing::extensionInsertion(MarkdownExtensionKind::mermaid, doc, {1, 0}, std::nullopt);
  EXPECT_EQ(diagram.text.string().front(), u'\n');
  // The caret offset counts from the start of the inserted text, so 1 puts the caret behind the
  // added line break, on the diagram's line.
  EXPECT_EQ(diagram.caretOffset, 1);

  // A footnote inserted at the caret: a reference and a definition with the placeholder text.
  const QString withFootnote = MarkdownEditing::markdownWithFootnote(doc, {3, 0}, QStringLiteral("note1"));
  EXPECT_EQ(s(withFootnote), "abc[^note1]\n\n[^note1]: Footnote text");
  const AttributedText parsed = MarkdownCodec::attributedString(withFootnote, std::nullopt, true);
  // Return inside the definition continues it; Return on its empty line ends it.
  const qsizetype end = parsed.length();
  const auto more = MarkdownEditing::footnoteReturn(parsed, {end, 0});
  ASSERT_TRUE(more);
  // U+2028 keeps the new line inside the definition's paragraph; an ordinary line break would end
  // the paragraph and the footnote with it.
  EXPECT_EQ(s(more->replacement.string()), "\u2028");
  AttributedText continued = parsed;
  continued.replace(more->range, more->replacement);
  // The caret now stands on the empty line made by the first Return. That is what tells leaving
  // from continuing, so the first replacement has to be applied before this call.
  const auto leave = MarkdownEditing::footnoteReturn(continued, {continued.length(), 0});
  ASSERT_TRUE(leave);
  EXPECT_EQ(s(leave->replacement.string()), "\n\n");
  // Position 0 is in the paragraph with the reference, outside the definition, so there is no
  // special replacement for Return there.
  EXPECT_FALSE(MarkdownEditing::footnoteReturn(parsed, {0, 0}));
}

}  // namespace
}  // namespace tessaril::markdown
