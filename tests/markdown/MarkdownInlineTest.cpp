#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownInlineSyntax.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/markdown/MarkdownTestSupport.hpp"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QImage>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace tessaril::markdown {
namespace {
using namespace testing;
namespace K = MarkdownAttributeKey;

AttributedText inlineOf(const QString& text, const QString& definitions = {},
                        const std::optional<QUrl>& url = std::nullopt) {
  return MarkdownCodec::inlineAttributedString(text, url, definitions, {});
}

// The characters of the text that carry `key`, in order.
QString charactersWith(const AttributedText& text, const QString& key) {
  QString out;
  for (qsizetype i = 0; i < text.length(); ++i)
    if (text.attributesAt(i).contains(key)) out += text.string()[i];
  return out;
}

TEST(MarkdownInlineSyntax, FormulaTokens) {
  struct Row {
    const char* text;
    int formulas;
    const char* firstBody;
  };
  const Row rows[] = {
      {"$x$", 1, "x"},
      {"a $x + y = z$ b", 1, "x + y = z"},
      {"\\(a+b\\)", 1, "a+b"},
      {"$ x$", 0, ""},
      {"$x $", 0, ""},
      {"$$x$$", 0, ""},
      {"costs $5 and", 0, ""},
      {"`$x$`", 0, ""},
      {"\\$x$", 0, ""},
      {"[a](b$c$d)", 0, ""},
  };
  for (const Row& row : rows) {
    const auto encoded = MarkdownInlineSyntax::encode(q(row.text), {});
    int formulas = 0;
    QString body;
    for (const auto& token : encoded.tokens)
      if (token.kind == MarkdownExtensionKind::mathInline) {
        ++formulas;
        body = token.body;
      }
    EXPECT_EQ(formulas, row.formulas) << row.text;
    if (row.formulas) {
      EXPECT_EQ(s(body), row.firstBody) << row.text;
    }
  }
  // A formula becomes one attachment character whose source is written back unchanged.
  const AttributedText parsed = inlineOf(q("see $x^2$ now"));
  EXPECT_EQ(s(parsed.string()), "see \uFFFC now");
  EXPECT_EQ(s(parsed.attribute(K::extensionSource(), 4).toString()), "x^2");
  EXPECT_EQ(s(MarkdownCodec::inlineMarkdown(parsed, {0, parsed.length()})), "see $x^2$ now");
}

TEST(MarkdownInlineSyntax, FootnoteNumbering) {
  const QStringList lines = q("b[^b] a[^a] B[^B]\n```\n[^z] in code\n```\n    [^i] indented\n[^a]: x [^q]\n[^b]: y\n[^c]: z")
                                .split(u'\n');
  const auto numbers = MarkdownInlineSyntax::footnoteNumbers(lines);
  EXPECT_EQ(numbers.value("b"), 1);
  EXPECT_EQ(numbers.value("a"), 2);
  EXPECT_EQ(numbers.value("i"), 3);
  EXPECT_EQ(numbers.value("c"), 4);
  EXPECT_FALSE(numbers.contains("z"));
  EXPECT_FALSE(numbers.contains("q"));
  const AttributedText doc = MarkdownCodec::attributedString(q("x[^b] y[^B]\n\n[^b]: note"), std::nullopt, false);
  EXPECT_TRUE(doc.string().startsWith(q("x[1] y[1]")));
  EXPECT_EQ(s(doc.attribute(K::footnoteReference(), 2).toString()), "b");
  EXPECT_EQ(s(doc.attribute(DisplayKey::link, 2).toString()), "#footnote:b");
}

TEST(MarkdownInlineSyntax, UnderlineTags) {
  struct Row {
    const char* text;
    const char* shown;
    const char* underlined;
  };
  const Row rows[] = {
      {"a <u>b</u> c", "a b c", "b"},
      {"<U>big</u >", "big", "big"},
      {"<u>out <u>in</u> x</u>", "out in x", "out in x"},
      {"lone <u>open", "lone <u>open", ""},
      {"lone close</u>", "lone close</u>", ""},
      {"`<u>code</u>`", "<u>code</u>", ""},
  };
  for (const Row& row : rows) {
    const AttributedText parsed = inlineOf(q(row.text));
    EXPECT_EQ(s(parsed.string()), row.shown) << row.text;
    EXPECT_EQ(s(charactersWith(parsed, K::inlineMarkKey(MarkdownInlineMark::underline))), row.underlined) << row.text;
  }
}

TEST(MarkdownInlineParsing, MarksLinksAndReferences) {
  const AttributedText marks = inlineOf(q("**bold** and *italic* and `code` and ~~gone~~"));
  EXPECT_EQ(s(marks.string()), "bold and italic and code and gone");
  EXPECT_EQ(s(charactersWith(marks, K::inlineMarkKey(MarkdownInlineMark::strong))), "bold");
  EXPECT_EQ(s(charactersWith(marks, K::inlineMarkKey(MarkdownInlineMark::emphasis))), "italic");
  EXPECT_EQ(s(charactersWith(marks, K::inlineMarkKey(MarkdownInlineMark::inlineCode))), "code");
  EXPECT_EQ(s(charactersWith(marks, K::inlineMarkKey(MarkdownInlineMark::strikethrough))), "gone");

  const AttributedText link = inlineOf(q("[site](notes/site.md)"));
  EXPECT_EQ(s(link.string()), "site");
  EXPECT_EQ(s(link.attribute(DisplayKey::link, 0).toString()), "notes/site.md");
  EXPECT_TRUE(link.attribute(K::inlineMarkKey(MarkdownInlineMark::link), 0).toBool());
  const AttributedText autolink = inlineOf(q("<x-note:a1>"));
  EXPECT_EQ(s(autolink.string()), "x-note:a1");
  EXPECT_EQ(s(autolink.attribute(DisplayKey::link, 0).toString()), "x-note:a1");

  EXPECT_EQ(s(inlineOf(q("[see][id]"), q("[id]: notes/b.md")).attribute(DisplayKey::link, 0).toString()), "notes/b.md");
  EXPECT_EQ(s(inlineOf(q("[see][id]")).string()), "[see][id]");
  // A reference inside a quote line is parsed as inline text only: "- " stays text.
  const AttributedText quote = MarkdownCodec::attributedString(q("[x]: a.md\n> - see [x]"), std::nullopt, true);
  const qsizetype start = quote.string().indexOf(q("- see x"));
  ASSERT_GE(start, 0);
  EXPECT_EQ(s(quote.attribute(DisplayKey::link, start + 6).toString()), "a.md");
  // Formulas, footnotes and underline inside a link label survive.
  const AttributedText label = inlineOf(q("[$x^2$ <u>u</u>](l)"));
  EXPECT_EQ(s(label.string()), "\uFFFC u");
  EXPECT_EQ(s(MarkdownCodec::inlineMarkdown(label, {0, label.length()})), "[$x^2$ <u>u</u>](l)");
  // A label that opens with a mark, a code span or a token is linked over all of its text, and a footnote
  // reference in a label shows the note's number for it.
  const struct {
    const char* markdown;
    const char* shown;
  } labels[] = {
      {"[**a** b](u)", "a b"},
      {"[*a*](u)", "a"},
      {"[`c` d](u)", "c d"},
      {"[$x$ y](u)", "\uFFFC y"},
      {"[~~s~~](u)", "s"},
  };
  for (const auto& row : labels) {
    const AttributedText linked = inlineOf(q(row.markdown));
    EXPECT_EQ(s(linked.string()), row.shown) << row.markdown;
    EXPECT_EQ(s(charactersWith(linked, DisplayKey::link)), row.shown) << row.markdown;
    EXPECT_EQ(s(charactersWith(linked, K::inlineMarkKey(MarkdownInlineMark::link))), row.shown) << row.markdown;
  }
  MarkdownInlineSyntax::FootnoteNumbers numbers;
  numbers.insert(QStringLiteral("n"), 2);
  const AttributedText noted = MarkdownCodec::inlineAttributedString(q("[see[^n]](u)"), std::nullopt, {}, numbers);
  EXPECT_EQ(s(noted.string()), "see[2]");
  // Inside an image's alternative text they stay as written.
  const AttributedText alt = inlineOf(q("![$x$ <u>y</u>](i.png)"));
  EXPECT_EQ(s(alt.attribute(K::imageAlt(), 0).toString()), "$x$ <u>y</u>");
}

TEST(MarkdownInlineParsing, Images) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QDir(dir.path()).mkpath("img");
  QImage wide(1360, 100, QImage::Format_RGB32);
  wide.fill(Qt::red);
  ASSERT_TRUE(wide.save(dir.filePath("img/chart.png")));
  const QUrl note = QUrl::fromLocalFile(dir.filePath("n.md"));
  const AttributedText image = inlineOf(q("![chart](img/chart.png)"), {}, note);
  EXPECT_EQ(s(image.string()), "\uFFFC");
  EXPECT_EQ(s(image.attribute(K::imagePath(), 0).toString()), "img/chart.png");
  EXPECT_EQ(s(image.attribute(K::imageAlt(), 0).toString()), "chart");
  const auto attachment = image.attribute(DisplayKey::attachment, 0).value<MarkdownAttachmentRef>().object;
  ASSERT_TRUE(attachment);
  EXPECT_DOUBLE_EQ(attachment->bounds.width(), 680);
  EXPECT_DOUBLE_EQ(attachment->bounds.height(), 50);

  EXPECT_EQ(s(inlineOf(q("![chart](img/chart.png)")).string()), "Image not found: chart");
  EXPECT_EQ(s(inlineOf(q("![](img/x.png)"), {}, note).string()), "Image not found: img/x.png");
  EXPECT_EQ(s(inlineOf(q("![w](https://example.com/a.png)"), {}, note).string()), "Image not found: w");
  // A missing image is still written back as the image.
  const AttributedText missing = inlineOf(q("![a [b]](img/x.png)"), {}, note);
  EXPECT_EQ(s(MarkdownCodec::inlineMarkdown(missing, {0, missing.length()})), "![a \\[b\\]](img/x.png)");
  // Missing images side by side make one run of their notices, in the language the note was read in: written
  // after a switch of the interface language, every one of them is still there.
  const QString twinsSource = q("![](img/x.png)![](img/x.png)![](img/x.png)");
  for (const char* read : {"zh-Hans-CN", "zh-Hant-TW", "en-US"})
    for (const char* written : {"en-US", "zh-Hans-CN"}) {
      SCOPED_TRACE(std::string(read) + " -> " + written);
      platform::SettingsStore::standard()->set("appLanguage", read);
      const AttributedText twins = inlineOf(twinsSource, {}, note);
      platform::SettingsStore::standard()->set("appLanguage", written);
      EXPECT_EQ(MarkdownCodec::inlineMarkdown(twins, {0, twins.length()}), twinsSource);
    }
  platform::SettingsStore::standard()->set("appLanguage", "en-US");
  // A pending import job shows its placeholder picture; a job file that is no whole job counts as none.
  const struct {
    const char* job;
    const char* shown;
  } jobs[] = {
      {R"({"source":"https://x","filename":"x.png","phase":"downloading","convertToPNG":false,"local":false})", "\uFFFC"},
      {R"({"source":"https://x","filename":"x.png","phase":"downloading","local":false})", "Image not found: img/x.png"},
      {R"({"source":"https://x","filename":"x.png","phase":"paused","convertToPNG":false,"local":false})", "Image not found: img/x.png"},
      {R"({"source":"https://x","filename":"y.png","phase":"waiting","convertToPNG":false,"local":false})", "Image not found: img/x.png"},
  };
  for (const auto& row : jobs) {
    QFile job(dir.filePath("img/.tessaril-image-" +
                           QCryptographicHash::hash("x.png", QCryptographicHash::Sha256).toHex() + ".json"));
    ASSERT_TRUE(job.open(QIODevice::WriteOnly));
    job.write(row.job);
    job.close();
    EXPECT_EQ(s(inlineOf(q("![](img/x.png)"), {}, note).string()), row.shown) << row.job;
  }
  {
    // The failed job of a large embedded image (its whole data: URL inside) still shows its placeholder.
    QFile job(dir.filePath("img/.tessaril-image-" +
                           QCryptographicHash::hash("x.png", QCryptographicHash::Sha256).toHex() + ".json"));
    ASSERT_TRUE(job.open(QIODevice::WriteOnly));
    job.write(R"({"source":"data:image/png;base64,)" + QByteArray(3'000'000, 'A') +
              R"(","filename":"x.png","phase":"failed","error":"The resource is missing, too large, or is not a supported image.","convertToPNG":false,"local":false})");
    job.close();
    EXPECT_EQ(s(inlineOf(q("![](img/x.png)"), {}, note).string()), "\uFFFC");
  }
  // The placeholder's attachment names the file once one is there, though it is no image yet.
  auto sourceOf = [&] {
    const AttributedText shown = inlineOf(q("![](img/x.png)"), {}, note);
    const auto ref = shown.attribute(DisplayKey::attachment, 0).value<MarkdownAttachmentRef>().object;
    const auto* picture = dynamic_cast<const MarkdownImageAttachment*>(ref.get());
    return picture ? picture->sourceURL : QUrl(QStringLiteral("none:"));
  };
  EXPECT_EQ(sourceOf(), QUrl());
  QFile partial(dir.filePath("img/x.png"));
  ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
  partial.write("not yet a picture");
  partial.close();
  EXPECT_EQ(sourceOf(), QUrl::fromLocalFile(dir.filePath("img/x.png")));
  EXPECT_EQ(attachment->bounds.width(), 680);
  EXPECT_EQ(dynamic_cast<const MarkdownImageAttachment*>(attachment.get())->sourceURL,
            QUrl::fromLocalFile(dir.filePath("img/chart.png")));
}

TEST(MarkdownInlineSerialisation, Writing) {
  struct Row {
    const char* markdown;
    const char* written;
  };
  const Row rows[] = {
      {"**a*****b***", "**a*b***"},
      {"<u>x</u>", "<u>x</u>"},
      {"<u>**x**</u>", "<u>**x**</u>"},
      // "<b c>" would read as an HTML tag at the start of a destination: the space is a reference there.
      {"[a](<b c>)", "[a](<b&#32;c>)"},
      {"[a](<notes/b c>)", "[a](<notes/b c>)"},
      {"[a](u)[b](u)", "[ab](u)"},
      // Marks over a link alone are written inside it; marks that go on beyond it, around it.
      {"**[a](u)**[b](v)", "[**a**](u)[b](v)"},
      {"**x [a](u)**[b](v)", "**x [a](u)**[b](v)"},
      {"**[a](u)[b](v)**", "**[a](u)[b](v)**"},
      {"`` a`b ``", "``a`b``"},
      {"`` `x ``", "`` `x ``"},
      {"`   `", "`   `"},
      {"\\*a\\_b\\~c # -", "\\*a\\_b\\~c # -"},
  };
  for (const Row& row : rows) {
    const AttributedText parsed = inlineOf(q(row.markdown));
    EXPECT_EQ(s(MarkdownCodec::inlineMarkdown(parsed, {0, parsed.length()})), row.written) << row.markdown;
  }
  // Values set by the editor rather than parsed: a target with ">" and a space, code text " a ".
  Attributes link;
  link.insert(DisplayKey::link, QStringLiteral("b>c d"));
  EXPECT_EQ(s(MarkdownCodec::inlineMarkdown(AttributedText(q("a"), link), {0, 1})), "[a](<b%3Ec d>)");
  // White space of other scripts counts as white space too: an ideographic or a no-break space.
  for (const char* target : {"notes/a\u3000b", "notes/a\u00A0b"}) {
    link.insert(DisplayKey::link, q(target));
    const QString written = MarkdownCodec::inlineMarkdown(AttributedText(q("a"), link), {0, 1});
    EXPECT_EQ(s(written), "[a](<" + std::string(target) + ">)");
    const AttributedText read = inlineOf(written);
    EXPECT_EQ(s(read.attribute(DisplayKey::link, 0).toString()), target) << "reads back as the same target";
    // An image path with such a space is bracketed as well and reads back as the same path.
    Attributes picture;
    picture.insert(K::imagePath(), q(target));
    const QString image = MarkdownCodec::inlineMarkdown(AttributedText(q("\uFFFC"), picture), {0, 1});
    EXPECT_EQ(s(image), "![](<" + std::string(target) + ">)");
    EXPECT_EQ(s(inlineOf(image).attribute(K::imagePath(), 0).toString()), target);
  }
  Attributes code;
  code.insert(K::inlineMarkKey(MarkdownInlineMark::inlineCode), true);
  EXPECT_EQ(s(MarkdownCodec::inlineMarkdown(AttributedText(q(" a "), code), {0, 3})), "`  a  `");
  // Generated bullets are left out; the same characters typed by the user are written.
  const AttributedText bullet = MarkdownCodec::attributedString(q("- item"), std::nullopt, true);
  EXPECT_EQ(s(MarkdownCodec::inlineMarkdown(bullet, {0, bullet.length()})), "item");
  const AttributedText typed(q("\u2022\titem"));
  EXPECT_EQ(s(MarkdownCodec::inlineMarkdown(typed, {0, typed.length()})), "\u2022\titem");
  // A placeholder writes nothing; a line separator becomes <br> only in table cells.
  Attributes placeholder;
  placeholder.insert(K::emptyBlockPlaceholder(), true);
  EXPECT_EQ(s(MarkdownCodec::inlineMarkdown(AttributedText(q("\u200B"), placeholder), {0, 1})), "");
  // ...and opens none of the marks it carries.
  Attributes strongPlaceholder = placeholder;
  strongPlaceholder.insert(K::inlineMarkKey(MarkdownInlineMark::strong), true);
  strongPlaceholder.insert(K::inlineMarkKey(MarkdownInlineMark::underline), true);
  EXPECT_EQ(s(MarkdownCodec::inlineMarkdown(AttributedText(q("\u200B"), strongPlaceholder), {0, 1})), "");
  // A token is written as the source it carries, not as the character that shows it.
  Attributes formula;
  formula.insert(K::inlineSource(), QStringLiteral("$x^2$"));
  formula.insert(K::inlineTokenID(), QStringLiteral("t1"));
  AttributedText withToken(q("a"));
  withToken.append(q("\uFFFC"), formula);
  withToken.append(q("b"), Attributes());
  EXPECT_EQ(s(MarkdownCodec::inlineMarkdown(withToken, {0, withToken.length()})), "a$x^2$b");
  // A display aid is one only while its flag is true: a flag set to false leaves the text the user's.
  const struct {
    const QString& key;
    QString text;
    qsizetype flagged;  // characters from the start that carry the flag
    const char* written;
  } unset[] = {
      {K::generatedPrefix(), q("\u2022\titem"), 2, "\u2022\titem"},
      {K::emptyBlockPlaceholder(), q("\u200B"), 1, "\u200B"},
  };
  for (const auto& row : unset) {
    AttributedText text(row.text);
    Attributes off;
    off.insert(row.key, false);
    text.setAttributes(off, TextRange{0, row.flagged});
    EXPECT_EQ(s(MarkdownCodec::inlineMarkdown(text, {0, text.length()})), row.written) << s(row.key);
  }
  // An image's alternative text on two lines is written on one, its brackets and backslashes escaped; the
  // path exactly as stored.
  Attributes image;
  image.insert(K::imagePath(), QStringLiteral("img/a.png"));
  image.insert(K::imageAlt(), QStringLiteral("one [x]\ntwo \\ three"));
  EXPECT_EQ(s(MarkdownCodec::inlineMarkdown(AttributedText(q("\uFFFC"), image), {0, 1})),
            "![one \\[x\\] two \\\\ three](img/a.png)");
  Attributes cell;
  cell.insert(K::tableID(), QStringLiteral("t"));
  EXPECT_EQ(s(MarkdownCodec::inlineMarkdown(AttributedText(q("a\u2028b"), cell), {0, 3})), "a<br>b");
  EXPECT_EQ(s(MarkdownCodec::inlineMarkdown(AttributedText(q("a\u2028b")), {0, 3})), "a\u2028b");
}

TEST(MarkdownInlineParsing, MalformedInputStaysText) {
  const char* samples[] = {"[unclosed", "**unclosed", "a ** b", "``` x", "<not a link", "[a](b", "![a](",
                           "&#99999999;", "*a **b* c**", "[[a](b)](c)", "~~~a~~~", "\\", "[x]: y"};
  for (const char* sample : samples) {
    const AttributedText parsed = inlineOf(q(sample));
    const QString written = MarkdownCodec::inlineMarkdown(parsed, {0, parsed.length()});
    const AttributedText again = inlineOf(written);
    EXPECT_EQ(s(again.string()), s(parsed.string())) << sample;
  }
}

}  // namespace

// Protected spans are found by a hand-written scan: it blanks what these patterns, matched one after the
// other along the text, blank.
namespace {
QString maskedByPatterns(const QString& text, bool anyEscape, bool wholeLinks) {
  const QString code = QStringLiteral("(?<!`)(`+)(?!`)(.*?)(?<!`)\\1(?!`)");
  const QString escape = anyEscape ? QStringLiteral("\\\\[^()]") : QStringLiteral("\\\\[$\\[\\]`\\\\]");
  const QString link = wholeLinks ? QStringLiteral("!?(?:\\[[^]\\n]*\\])\\([^\\n]*?\\)") : QStringLiteral("\\]\\([^\\n]*?\\)");
  const QRegularExpression expression(code + u'|' + escape + u'|' + link, QRegularExpression::UseUnicodePropertiesOption);
  QString mask = text;
  auto it = expression.globalMatch(text);
  while (it.hasNext()) {
    const auto match = it.next();
    for (qsizetype i = match.capturedStart(); i < match.capturedEnd(); ++i) mask[i] = u' ';
  }
  return mask;
}
}  // namespace

TEST(MarkdownInline, ProtectedSpansAreMaskedAsTheirPatternsMatch) {
  const QStringList cases = {
      QStringLiteral("plain text"),
      QStringLiteral("a `code` b"),
      QStringLiteral("``two `one` two`` after `x`"),
      QStringLiteral("`open only"),
      QStringLiteral("`a``b` c ```d``` e"),
      QStringLiteral("`across\nlines` and `same`"),
      QStringLiteral("`with\rreturn` `x\u2028y` `z\u0085w`"),
      QStringLiteral("\\$ \\[ \\] \\` \\\\ \\( \\) \\a \\\n \\"),
      QStringLiteral("\\\U0001F600 and `\U0001F600`"),
      QStringLiteral("[label](dest) ![image](a.png) [a](b\n) [x]y(z) ](c) ](d\ne)"),
      QStringLiteral("!![a](b) [a[b](c) [](d) ![](e) [a]\n(b)"),
      QStringLiteral("`[a](b)` [`c`](d) \\[x](y)"),
      QStringLiteral("**bold** `inline code`, <u>underlined</u> [link](notes/other-1.md), $x^1$ [^f1]."),
  };
  // Text that is not valid UTF-16 (a lone surrogate, early or late) is not masked at all.
  QStringList all = cases;
  for (const char16_t lone : {char16_t(0xD800), char16_t(0xDC00)}) {
    all.append(QStringLiteral("a `code` b [l](d) ") + QChar(lone));
    all.append(QChar(lone) + QStringLiteral("a `code` b [l](d) \\$"));
  }
  for (const QString& text : all)
    for (bool anyEscape : {false, true})
      for (bool wholeLinks : {false, true})
        EXPECT_EQ(MarkdownInlineSyntax::maskProtectedSpans(text, anyEscape, wholeLinks),
                  maskedByPatterns(text, anyEscape, wholeLinks))
            << text.toStdString() << " anyEscape=" << anyEscape << " wholeLinks=" << wholeLinks;

  // Random texts of the characters that matter, from a fixed seed.
  const QString alphabet = QStringLiteral("`\\[]()!$ a\n\r");
  QRandomGenerator random(20261217);
  for (int round = 0; round < 4000; ++round) {
    QString text;
    const int length = random.bounded(1, 24);
    for (int i = 0; i < length; ++i) text += alphabet[random.bounded(int(alphabet.size()))];
    const bool anyEscape = random.bounded(2) == 1;
    const bool wholeLinks = random.bounded(2) == 1;
    ASSERT_EQ(MarkdownInlineSyntax::maskProtectedSpans(text, anyEscape, wholeLinks),
              maskedByPatterns(text, anyEscape, wholeLinks))
        << text.toStdString() << " anyEscape=" << anyEscape << " wholeLinks=" << wholeLinks;
  }
}


// The scan compares many characters at a time: longer texts, with spans and lone surrogates at every
// offset of such a block, are masked as the patterns mask them too.
TEST(MarkdownInline, LongTextsAreMaskedAsTheirPatternsMatch) {
  const QStringList pieces = {QStringLiteral("`"), QStringLiteral("\\"), QStringLiteral("["), QStringLiteral("]"),
                              QStringLiteral("("), QStringLiteral(")"), QStringLiteral("!"), QStringLiteral("$"),
                              QStringLiteral("abc"), QStringLiteral("\n"), QStringLiteral(" "), QStringLiteral("\U0001F600"),
                              QStringLiteral("\u4E2D"), QString(QChar(0xD800)), QString(QChar(0xDC00))};
  QRandomGenerator random(20261219);
  for (int round = 0; round < 4000; ++round) {
    QString text;
    for (int i = random.bounded(1, 40); i > 0; --i) {
      // Lone surrogates are rare, so that most texts are valid and get masked.
      const int piece = random.bounded(int(pieces.size()));
      if (piece >= pieces.size() - 2 && random.bounded(8) != 0) continue;
      text += pieces[piece];
    }
    const bool anyEscape = random.bounded(2) == 1;
    const bool wholeLinks = random.bounded(2) == 1;
    ASSERT_EQ(MarkdownInlineSyntax::maskProtectedSpans(text, anyEscape, wholeLinks),
              maskedByPatterns(text, anyEscape, wholeLinks))
        << text.toStdString() << " anyEscape=" << anyEscape << " wholeLinks=" << wholeLinks;
  }
}

// Underline tags are found by a hand-written scan too: it finds what the tag pattern finds in the masked
// text, paired as before (an opening tag with the next closing one, innermost first).
TEST(MarkdownInline, UnderlineTagsAreFoundAsTheirPatternFindsThem) {
  auto byPattern = [](const QString& text) {
    QList<TextRange> result;
    if (!text.contains(u'<')) return result;
    const QRegularExpression tag(QStringLiteral("</?u\\s*>"),
                                 QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    QList<TextRange> stack;
    auto it = tag.globalMatch(MarkdownInlineSyntax::maskProtectedSpans(text, true, false));
    while (it.hasNext()) {
      const auto match = it.next();
      const TextRange range{match.capturedStart(), match.capturedLength()};
      if (match.captured(0).startsWith(QStringLiteral("</"))) {
        if (!stack.isEmpty()) {
          result.append(stack.takeLast());
          result.append(range);
        }
      } else {
        stack.append(range);
      }
    }
    return result;
  };
  const QStringList cases = {
      QStringLiteral("<u>a</u> <U>b</U > <u\t\n>c</u\u00A0> <u\u2028>d</u\u3000>"),
      QStringLiteral("<u><u>a</u></u></u><u>"),
      QStringLiteral("`<u>` <u>x</u> \\<u>y</u> </ u> < u> <ux> <u/>"),
      QStringLiteral("<u\u0085>a</u\u200B> <u\u180E>b</u\u0085>"),
      QStringLiteral("<<u>>a<</u>>"),
  };
  for (const QString& text : cases) EXPECT_EQ(MarkdownInlineSyntax::underlineTagRanges(text), byPattern(text)) << text.toStdString();

  // Every character of the basic plane before the ">": white space is what the pattern takes for it.
  for (char32_t c = 1; c < 0x10000; ++c) {
    if (QChar::isSurrogate(c)) continue;
    const QString text = QStringLiteral("<u") + QChar(char16_t(c)) + QStringLiteral(">x</u>");
    ASSERT_EQ(MarkdownInlineSyntax::underlineTagRanges(text), byPattern(text)) << int(c);
  }

  const QString alphabet = QStringLiteral("<>/uU `\\\n\t\u00A0\u0085\u2028x");
  QRandomGenerator random(1217);
  for (int round = 0; round < 4000; ++round) {
    QString text;
    const int length = random.bounded(1, 20);
    for (int i = 0; i < length; ++i) text += alphabet[random.bounded(int(alphabet.size()))];
    ASSERT_EQ(MarkdownInlineSyntax::underlineTagRanges(text), byPattern(text)) << text.toStdString();
  }
}


// Footnote definitions and references are read by a hand-written scan: it numbers what the patterns
// find in the masked lines.
TEST(MarkdownInline, FootnotesAreNumberedAsTheirPatternsFindThem) {
  auto byPatterns = [](const QStringList& lines) {
    const auto unicode = QRegularExpression::UseUnicodePropertiesOption;
    const QRegularExpression definition(QStringLiteral("^ {0,3}\\[\\^([^]\\s]+)\\]:"), unicode);
    const QRegularExpression reference(QStringLiteral("\\[\\^([^]\\s]+)\\]"), unicode);
    MarkdownInlineSyntax::FootnoteNumbers numbers;
    QStringList definitions;
    for (const QString& line : lines) {
      const QString masked = MarkdownInlineSyntax::maskProtectedSpans(line, true, true);
      const auto def = definition.match(masked);
      if (def.hasMatch()) {
        definitions.append(line.mid(def.capturedStart(1), def.capturedLength(1)).toCaseFolded());
        continue;
      }
      auto it = reference.globalMatch(masked);
      while (it.hasNext()) {
        const auto match = it.next();
        const QString label = line.mid(match.capturedStart(1), match.capturedLength(1)).toCaseFolded();
        if (!numbers.contains(label)) numbers.insert(label, numbers.size() + 1);
      }
    }
    for (const QString& label : definitions)
      if (!numbers.contains(label)) numbers.insert(label, numbers.size() + 1);
    return numbers;
  };
  const QStringList cases = {
      QStringLiteral("text[^a] and [^B] and [^a] [^] [^ x] [^y\u00A0z] [^[^c]] `[^code]` \\[^e]"),
      QStringLiteral("   [^def]: the definition [^inner]"),
      QStringLiteral("    [^four]: indented too far"),
      QStringLiteral("[^d2]:x [^r]"),
      QStringLiteral("[^\U0001F600] [^\u2028] [^f]\u3000 [^g"),
  };
  EXPECT_EQ(MarkdownInlineSyntax::footnoteNumbers(cases), byPatterns(cases));
  // A line that is not valid UTF-16 gives no footnotes.
  const QStringList broken = {QStringLiteral("[^a] ") + QChar(0xD800), QStringLiteral("[^b]")};
  EXPECT_EQ(MarkdownInlineSyntax::footnoteNumbers(broken), byPatterns(broken));

  const QString alphabet = QStringLiteral("[]^: `\\a\tb\u00A0");
  QRandomGenerator random(2026);
  for (int round = 0; round < 4000; ++round) {
    QStringList lines;
    for (int l = random.bounded(1, 4); l > 0; --l) {
      QString line;
      for (int i = random.bounded(1, 16); i > 0; --i) line += alphabet[random.bounded(int(alphabet.size()))];
      lines.append(line);
    }
    ASSERT_EQ(MarkdownInlineSyntax::footnoteNumbers(lines), byPatterns(lines)) << lines.join(u'|').toStdString();
  }
}

}  // namespace tessaril::markdown

namespace tessaril::markdown {
namespace {
// The runs of inline Markdown as reading gives them: text, marks, link, image and token source.
std::string runsOf(const QString& markdown, bool asNote = false) {
  namespace K = MarkdownAttributeKey;
  const AttributedText t = asNote ? MarkdownCodec::attributedString(markdown, std::nullopt, true)
                                  : MarkdownCodec::inlineAttributedString(markdown, std::nullopt, QString(), {});
  std::string out;
  t.enumerateRuns(TextRange{0, t.length()}, [&](TextRange r, const Attributes& a) {
    out += "[" + t.string().mid(r.location, r.length).toStdString() + "|";
    for (const auto& [mark, name] : {std::pair{MarkdownInlineMark::underline, "u"}, std::pair{MarkdownInlineMark::strikethrough, "s"},
                                     std::pair{MarkdownInlineMark::strong, "b"}, std::pair{MarkdownInlineMark::emphasis, "i"}})
      if (a.find(K::inlineMarkKey(mark))) out += name;
    if (const QVariant* v = a.find(DisplayKey::link)) out += " link=" + v->toString().toStdString();
    if (const QVariant* v = a.find(K::imagePath())) out += " path=" + v->toString().toStdString();
    if (const QVariant* v = a.find(K::imageAlt())) out += " alt=" + v->toString().toStdString();
    if (const QVariant* v = a.find(K::inlineSource())) out += " source=" + v->toString().toStdString();
    if (const QVariant* v = a.find(K::blockKind())) out += " block=" + v->toString().toStdString();
    out += "]";
  });
  return out;
}
}  // namespace

// Where the plainer form (marks in one fixed order, every mark closed at a link or a token, alternative
// texts and destinations written nearly as they are, fewer characters escaped) would not read back as
// what was written, the writer takes a form that does: each row's written form reads back as the runs it
// was written from, the plainer one as other runs.
TEST(MarkdownInlineSerialisation, WrittenFormsReadBackWherePlainerFormsWouldNot) {
  const struct {
    const char* written;  // what the writer writes for the runs this reads as
    const char* plainer;  // the plainer form of the same runs
    bool asNote;          // read as a whole note line rather than as inline text
  } rows[] = {
      // Emphasis over "a b", strong over "b": emphasis, lasting longer, stays open outside strong.
      {"*a **b***", "*a ****b***", false},
      // Bold over text and a link: kept open around the link (a "**" after a space cannot close).
      {"**x [a](u)**[b](v)", "**x **[**a**](u)[b](v)", false},
      // A formula inside bold text and inside a link stays inside them.
      {"**a $x$**", "**a **$x$", false},
      {"[$x^2$ u](l)", "$x^2$[ u](l)", false},
      // Alternative text is read as inline text; a path's references and escapes are decoded.
      {"![a\\*b\\*](p.png)", "![a*b*](p.png)", false},
      {"![a](a\\&amp;b.png)", "![a](a&amp;b.png)", false},
      // Destinations: a backslash, "<" between brackets, a line feed, a tag-like start, "<" without brackets.
      {"[a](a\\\\*b)", "[a](a\\*b)", false},
      {"[a](<a%3Cb c>)", "[a](<a<b c>)", false},
      {"[a](<b&#32;c>)\n", "[a](<b c>)\n", true},
      {"[a](a&lt;b>c)\n", "[a](a<b>c)\n", true},
      // Plain text: a dollar sign would pair into a formula, "&" into a character reference.
      {"a \\$x\\$ b", "a $x$ b", false},
      {"a\\&amp;b", "a&amp;b", false},
  };
  for (const auto& row : rows) {
    const QString written = QString::fromUtf8(row.written);
    const std::string runs = runsOf(written, row.asNote);
    EXPECT_NE(runs, runsOf(QString::fromUtf8(row.plainer), row.asNote)) << row.plainer;
    if (row.asNote) {
      const AttributedText note = MarkdownCodec::attributedString(written, std::nullopt, true);
      EXPECT_EQ(s(MarkdownCodec::markdown(note)), row.written) << runs;
    } else {
      const AttributedText read = MarkdownCodec::inlineAttributedString(written, std::nullopt, QString(), {});
      EXPECT_EQ(s(MarkdownCodec::inlineMarkdown(read, {0, read.length()})), row.written) << runs;
    }
  }
}
}  // namespace tessaril::markdown
