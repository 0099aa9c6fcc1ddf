// The hand-written line readers of the block parser read every line as the regular expressions they
// replace: a table of hard lines, every character of the basic plane in the places where white space,
// digits or "any character" decide, and a few thousand random lines built from the forms' own pieces.
#include "markdown/model/MarkdownBlockLines.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownServices.hpp"

#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QRegularExpression>

#include <functional>

namespace tessaril::markdown {
namespace {
namespace Lines = MarkdownBlockLines;
using namespace Qt::StringLiterals;

// The Unicode option makes \s and \d follow character properties: \s takes U+00A0 and \d takes
// U+0661. Patterns that want ASCII digits only have to say [0-9].
QRegularExpression pattern(const char16_t* text) {
  return QRegularExpression(QString::fromUtf16(text), QRegularExpression::UseUnicodePropertiesOption);
}

// A capture as "start+length", or "-" when the group took no part.
QString capture(const QRegularExpressionMatch& m, int group) {
  // An empty group still has a position, so absent and empty stay apart. In "- [ ]" the text of
  // the task takes no part and gives "-"; in "- [ ] " it is empty and gives "6+0".
  if (m.capturedStart(group) < 0) return QStringLiteral("-");
  return QString::number(m.capturedStart(group)) + u'+' + QString::number(m.capturedLength(group));
}
QString span(const Lines::Span& s) { return QString::number(s.start) + u'+' + QString::number(s.length); }
// An absent span is written as capture() writes a group that took no part, so the two sides can be
// compared as strings.
QString span(const std::optional<Lines::Span>& s) { return s ? span(*s) : QStringLiteral("-"); }
QString none() { return QStringLiteral("no match"); }

// One reader beside its pattern: both describe what they found in the same words.
struct Reader {
  const char* name;
  std::function<QString(const QString&)> byPattern;
  std::function<QString(const QString&)> byScan;
};

// What a pattern finds, described by `describe` when it matches.
std::function<QString(const QString&)> matched(const char16_t* text,
                                               std::function<QString(const QRegularExpressionMatch&)> describe) {
  // The expression is built once, when the reader is made, and kept in the returned function; the
  // tests run it on many thousands of lines.
  return [expression = pattern(text), describe](const QString& line) {
    const auto m = expression.match(line);
    return m.hasMatch() ? describe(m) : none();
  };
}
std::function<QString(const QString&)> found(const char16_t* text) {
  return matched(text, [](const QRegularExpressionMatch&) { return QStringLiteral("match"); });
}
// Answers in the words of found(), for forms where only the fact of a match is compared.
std::function<QString(const QString&)> yes(std::function<bool(QStringView)> test) {
  return [test](const QString& line) { return test(line) ? QStringLiteral("match") : none(); };
}

// The list is built at the first call and then shared by the tests. In each entry the pattern is
// the reference and the function of Lines is what is tested. startsOrderedItem stands beside \d
// with false and beside [0-9] with true, so true limits it to ASCII digits.
const std::vector<Reader>& readers() {
  static const std::vector<Reader> all = {
      {"setext underline",
       matched(u"^ {0,3}(=+|-+)[ \\t]*$", [](const auto& m) { return m.captured(1).left(1); }),
       [](const QString& l) { const auto c = Lines::setextUnderline(l); return c ? QString(*c) : none(); }},
      {"thematic break", found(u"^ {0,3}(?:(?:-[ \\t]*){3,}|(?:\\*[ \\t]*){3,}|(?:_[ \\t]*){3,})$"),
       yes(Lines::isThematicBreak)},
      {"block opening", found(u"^ {0,3}(?:>|#{1,6}(?:\\s|$)|[-*+]\\s|[0-9]+[.)]\\s)"), yes(Lines::opensBlock)},
      {"ATX heading",
       matched(u"^ {0,3}(#{1,6})(?:[ \\t]+(.*)|$)",
               [](const auto& m) { return QString::number(m.capturedLength(1)) + u' ' + capture(m, 2); }),
       [](const QString& l) {
         // "## Title" gives "2 3+5", while "##" alone gives "2 -", as nothing follows the marks.
         const auto h = Lines::atxHeading(l);
         return h ? QString::number(h->level) + u' ' + span(h->text) : none();
       }},
      {"closing marks",
       [expression = pattern(u"[ \\t]+#+[ \\t]*$")](const QString& l) {
         QString text = l;
         return text.remove(expression);
       },
       [](const QString& l) {
         // A negative start means there is nothing to cut. In "## Title ##" the start is 8, the
         // blank before the closing marks, so that blank goes too and "## Title" is left.
         const qsizetype start = Lines::closingMarksStart(l);
         return start < 0 ? l : l.left(start);
       }},
      {"task item",
       matched(u"^(\\s*)[-*+]\\s+\\[([ xX])\\](?:[ \\t]+(.*))?$",
               [](const auto& m) { return capture(m, 1) + u' ' + m.captured(2) + u' ' + capture(m, 3); }),
       [](const QString& l) {
         const auto t = Lines::taskItem(l);
         return t ? span(t->indent) + u' ' + t->mark + u' ' + span(t->text) : none();
       }},
      {"bullet item",
       matched(u"^([ \\t]*)[-*+]\\s+(.+)$", [](const auto& m) { return capture(m, 1) + u' ' + capture(m, 2); }),
       [](const QString& l) {
         const auto b = Lines::bulletItem(l);
         return b ? span(b->indent) + u' ' + span(b->text) : none();
       }},
      {"ordered item",
       matched(u"^([ \\t]*)(\\d+)[.)]\\s+(.+)$",
               [](const auto& m) { return capture(m, 1) + u' ' + capture(m, 2) + u' ' + capture(m, 3); }),
       [](const QString& l) {
         // The number is compared as a span, not as a value, so digits too long for an integer
         // need no special case. "10) ten" gives "0+0 0+2 4+3".
         const auto o = Lines::orderedItem(l);
         return o ? span(o->indent) + u' ' + span(o->number) + u' ' + span(o->text) : none();
       }},
      {"bullet start", found(u"^\\s*[-*+]\\s+"), yes(Lines::startsBulletItem)},
      {"ordered start", found(u"^\\s*\\d+[.)]\\s+"), yes([](QStringView l) { return Lines::startsOrderedItem(l, false); })},
      {"list line", found(u"^\\s*(?:[-*+]|[0-9]+[.)])\\s"),
       yes([](QStringView l) { return Lines::startsBulletItem(l) || Lines::startsOrderedItem(l, true); })},
      {"quote line",
       matched(u"^ {0,3}((?:>[ \\t]?)+)(.*)$",
               [](const auto& m) { return QString::number(m.captured(1).count(u'>')) + u' ' + capture(m, 2); }),
       [](const QString& l) {
         // The depth is the number of ">" marks, with at most one blank taken after each: "> > >
         // three" gives depth 3 and the text at "6+5".
         const auto q = Lines::quoteLine(l);
         return q ? QString::number(q->depth) + u' ' + span(q->text) : none();
       }},
      {"quote continuation", matched(u"^ {0,3}>[ \\t]?(.*)$", [](const auto& m) { return capture(m, 1); }),
       [](const QString& l) { const auto q = Lines::quoteContinuation(l); return q ? span(*q) : none(); }},
      {"callout",
       matched(u"^ {0,3}>[ \\t]*\\[!([A-Za-z]+)\\]([+-]?)(.*)$",
               [](const auto& m) { return capture(m, 1) + u' ' + capture(m, 3); }),
       [](const QString& l) {
         // The "+" or "-" after the bracket is stepped over and not compared. ">[!tip]+ open"
         // gives the type "3+3" and the title "8+5", with its leading blank.
         const auto c = Lines::calloutLine(l);
         return c ? span(c->type) + u' ' + span(c->title) : none();
       }},
      {"footnote definition",
       matched(u"^ {0,3}\\[\\^([^]\\s]+)\\]:[ \\t]*(.*)$",
               [](const auto& m) { return capture(m, 1) + u' ' + capture(m, 2); }),
       [](const QString& l) {
         const auto f = Lines::footnoteDefinition(l);
         return f ? span(f->label) + u' ' + span(f->text) : none();
       }},
      {"reference definition", found(u"^ {0,3}\\[(?!\\^)[^]]+\\]:"), yes(Lines::isReferenceDefinition)},
      {"table delimiter row",
       [expression = pattern(u"^\\|?\\s*:?-+:?\\s*(\\|\\s*:?-+:?\\s*)*\\|?$")](const QString& l) {
         // The line is trimmed on both sides of the comparison, since the pattern leaves no room
         // for white space before the first bar.
         return expression.match(l.trimmed()).hasMatch() ? QStringLiteral("match") : none();
       },
       yes([](QStringView l) { return Lines::isTableDelimiterRow(l.trimmed()); })},
      {"table delimiter cell",
       [expression = QRegularExpression(QStringLiteral("^:?-+:?$"))](const QString& l) {
         return expression.match(l.trimmed()).hasMatch() ? QStringLiteral("match") : none();
       },
       yes([](QStringView l) { return Lines::isTableDelimiterCell(l.trimmed()); })},
      {"inline tag", found(u"<(?:/?[A-Za-z][A-Za-z0-9-]*(?:\\s|>|/>)|!--)"), yes(Lines::containsInlineTag)},
      {"HTML block", found(u"^<(?:/?[A-Za-z][A-Za-z0-9-]*(?:\\s|>|/>)|!--|\\?|!DOCTYPE)"), yes(Lines::opensHtmlBlock)},
      {"code and escapes",
       [expression = pattern(u"(?<!`)(`+)(?!`)(.*?)(?<!`)\\1(?!`)|\\\\[^()]")](const QString& l) {
         // Overwrites each match with as many blanks, so later positions keep their place: "`a` b"
         // becomes four blanks and "b". Escaped parentheses are left standing. An escaped emoji
         // loses three units, the backslash and both halves of its pair.
         QString mask = l;
         auto it = expression.globalMatch(l);
         while (it.hasNext()) {
           const auto m = it.next();
           for (qsizetype k = m.capturedStart(); k < m.capturedEnd(); ++k) mask[k] = u' ';
         }
         return mask;
       },
       [](const QString& l) { return Lines::blankCodeAndEscapes(l); }},
  };
  return all;
}

// A failed ASSERT leaves only this function, so the loops of the callers go on with the next
// reader and line.
void expectSame(const Reader& reader, const QString& line) {
  ASSERT_EQ(reader.byScan(line), reader.byPattern(line)) << reader.name << ": \"" << line.toStdString() << '"';
}

TEST(MarkdownBlockLines, HardLinesReadAsThePatternsReadThem) {
  // Many lines come in pairs on either side of a limit: three blanks of indent and four, six "#"
  // and seven, "- [ ]" with a blank after it and with a letter.
  const QStringList lines = {
      u""_s, u" "_s, u"   "_s, u"    "_s, u"#"_s, u"# "_s, u"###### six"_s, u"####### seven"_s, u"   ## three"_s,
      u"    # four"_s, u"#\ttab"_s, u"#\u00A0nbsp"_s, u"## Title ##"_s, u"## Title #\t "_s, u"## a # b #"_s,
      u"## #"_s, u"## x#"_s, u"##  \t  ##  "_s, u"==="_s, u"  ---  "_s, u"   -"_s, u"    --"_s, u"=-="_s,
      u"- - -"_s, u"***"_s, u"_ _\t_"_s, u"--"_s, u"-*-"_s, u"    ---"_s, u"- [ ] open"_s, u"- [x] done"_s,
      u"* [X]"_s, u"+ [x]  "_s, u"-\u3000[ ]\tgap"_s, u"\u2028- [ ] odd indent"_s, u"\t\t- [ ] deep"_s,
      u"- [y] no"_s, u"-[ ] tight"_s, u"- [ ]x"_s, u"- [ ]"_s, u"- item"_s, u"-  "_s, u"-   "_s, u"- "_s,
      u"-\u00A0x"_s, u"  + plus"_s, u"\u00A0- nbsp indent"_s, u"1. one"_s, u"10) ten"_s, u"1.x"_s, u"1. "_s,
      u"1.  "_s, u"\u0661\u0662. arabic"_s, u"\U0001D7CF. bold one"_s, u"99999999999999999999. big"_s,
      u"> quote"_s, u">> deep"_s, u"> > > three"_s, u">\t>x"_s, u"   >"_s, u"    > four"_s, u"> [!NOTE] Title"_s,
      u">[!tip]+ open"_s, u"> [!x1] no"_s, u"> [!] empty"_s, u">  \t[!WARNING]-"_s, u"[^a]: text"_s,
      u"   [^long-label]:\tafter"_s, u"[^a b]: no"_s, u"[^]: empty"_s, u"[^a]:"_s, u"[^a]x"_s,
      u"[^\u00A0]: nbsp"_s, u"[id]: url"_s, u"  [x]:y"_s, u"[]: none"_s, u"[a]b]: c"_s, u"[^a]: ref?"_s,
      u"<div>"_s, u"</span >"_s, u"<br/>"_s, u"<a-1\u00A0x"_s, u"<!-- c -->"_s, u"<?php"_s, u"<!DOCTYPE html>"_s,
      u"<1a>"_s, u"< b>"_s, u"a <b> c"_s, u"a <b/ c"_s, u"`a` ``b`` ```c``"_s, u"``x`"_s, u"\\` `\\``"_s,
      u"\\( \\) \\a \\\U0001F600"_s, u"`\u2028` `\u0085`"_s, u"- a\u2028b"_s, u"1. a\u0085"_s, u"# a\u000B"_s,
      u"|"_s, u"||"_s, u"|-|"_s, u"-|-"_s, u"-||"_s, u"||-"_s, u"| --- | :---: | ---: |"_s, u":-:|:|"_s, u"- -"_s,
      u" |\u180E---\u00A0|"_s, u":"_s, u"::"_s, u":-"_s, u"-:"_s, u"--:-"_s, u"|\t:--- \t|"_s,
  };
  QStringList all = lines;
  // Text that is not valid UTF-16 matches nothing, wherever its lone surrogate stands.
  for (const QString& line : lines) {
    // A high half at the end has nothing after it and a low half at the front nothing before it,
    // so neither can become a whole pair.
    all.append(line + QChar(0xD800));
    all.append(QChar(0xDC00) + line);
  }
  for (const Reader& reader : readers())
    for (const QString& line : all) expectSame(reader, line);
}

// Lines never hold a line feed or carriage return: the parser splits the text at both.
TEST(MarkdownBlockLines, EveryCharacterWhereWhiteSpaceDigitsOrAnyCharacterDecide) {
  // {c} stands for the character tried. Every character of the basic plane goes where white space, a
  // digit or any character is read; the characters that any of these take, and the ASCII ones, go
  // everywhere else too.
  const QStringList everyCharacter = {u"-{c}x"_s, u"{c}. x"_s, u"- a{c}"_s};
  const QStringList takenCharacters = {
      u"{c}- [ ] x"_s, u"- {c}[ ] x"_s, u"- [ ]{c}x"_s, u"-{c}"_s, u"1.{c}x"_s, u"#{c}"_s, u"## a{c}"_s,
      u"[^a{c}]: x"_s, u"[^a]: x{c}"_s, u"> [!A] {c}"_s, u"<b{c}>"_s, u"<b{c}"_s, u"{c}1) x"_s, u"{c}---"_s,
      u"`{c}` \\{c}"_s,
  };
  auto tryForms = [](const QStringList& forms, QChar c) {
    for (const QString& form : forms) {
      QString line = form;
      // Replaces every {c} of the form; the last one holds two, one inside a code span and one
      // after a backslash.
      line.replace(u"{c}"_s, QString(c));
      for (const Reader& reader : readers()) expectSame(reader, line);
    }
  };
  // The counter is wider than the characters it counts: a 16-bit one would wrap from 0xFFFF to 0
  // and the loop would not end.
  for (char32_t u = 1; u < 0x10000; ++u) {
    const QChar c = QChar(char16_t(u));
    // Half a pair makes the whole line invalid, which the other tests cover.
    if (c.isSurrogate() || c == u'\n' || c == u'\r') continue;
    tryForms(everyCharacter, c);
    // Both views of white space are asked, that of Lines and that of QChar, so a character that
    // only one of them takes is tried in these forms too.
    if (u < 0x80 || Lines::isPatternSpace(c) || c.isSpace() || c.category() == QChar::Number_DecimalDigit ||
        c.category() == QChar::Other_Format)
      tryForms(takenCharacters, c);
  }
}

TEST(MarkdownBlockLines, RandomLinesReadAsThePatternsReadThem) {
  // Pieces of every form, white space of several kinds, digits of several scripts and broken text.
  const QStringList pieces = {
      u" "_s, u"   "_s, u"\t"_s, u"\u00A0"_s, u"\u3000"_s, u"\u2028"_s, u"\u0085"_s, u"#"_s, u"###"_s,
      u"="_s, u"-"_s, u"*"_s, u"_"_s, u"+"_s, u">"_s, u"["_s, u"]"_s, u"[!"_s, u"[^"_s, u"]:"_s,
      u"[ ]"_s, u"[x]"_s, u"NOTE"_s, u"a"_s, u"x"_s, u"1"_s, u"42"_s, u"\u0663"_s, u"\U0001D7CE"_s, u"."_s,
      u")"_s, u"("_s, u"`"_s, u"``"_s, u"\\"_s, u"<"_s, u"/"_s, u"b"_s, u"!--"_s, u"?"_s, u"!DOCTYPE"_s,
      u"\U0001F600"_s, u"|"_s, u":"_s, u"---"_s, QString(QChar(0xD800)), QString(QChar(0xDC00)),
  };
  // The fixed seed gives the same lines in every run, so a line that fails can be tried again.
  QRandomGenerator random(20261218);
  for (int round = 0; round < 6000; ++round) {
    QString line;
    // The upper bound is left out, so a line has one to eight pieces. The two lone halves can also
    // land side by side and form a whole pair.
    for (int i = random.bounded(1, 9); i > 0; --i) line += pieces[random.bounded(int(pieces.size()))];
    for (const Reader& reader : readers()) expectSame(reader, line);
  }
}

// Text is broken by a surrogate without its partner wherever it stands, also across the four-character
// steps of the scan; whole pairs never break it.
TEST(MarkdownBlockLines, LoneSurrogatesAreFoundAnywhere) {
  // Together, high before low, these two are the single character U+1F600.
  const QChar high(char16_t(0xD83D)), low(char16_t(0xDE00));
  // Up to 12 characters make three full steps of four, and the lengths between leave one, two or
  // three characters over.
  for (int length = 1; length <= 12; ++length) {
    for (int at = 0; at < length; ++at) {
      QString text(length, u'a');
      text[at] = high;
      EXPECT_TRUE(Lines::holdsLoneSurrogate(text)) << "high at " << at << " of " << length;
      text[at] = low;
      EXPECT_TRUE(Lines::holdsLoneSurrogate(text)) << "low at " << at << " of " << length;
      // A pair needs a second place, so the last position is tried with single halves only. With
      // length 5 and at 3 the pair lies across the end of the first step.
      if (at + 1 < length) {
        text[at] = high;
        text[at + 1] = low;
        EXPECT_FALSE(Lines::holdsLoneSurrogate(text)) << "pair at " << at << " of " << length;
        // Low before high is no pair: both halves are alone although they are neighbours.
        text[at] = low;
        text[at + 1] = high;
        EXPECT_TRUE(Lines::holdsLoneSurrogate(text)) << "reversed pair at " << at << " of " << length;
      }
    }
  }
  EXPECT_FALSE(Lines::holdsLoneSurrogate(QString()));
}

// The AI task marker at the end of a task item, and the legacy "T0123abcd: " form, are read as their
// patterns read them.
TEST(MarkdownBlockLines, TaskMarkersReadAsThePatternsReadThem) {
  // The reference for extractTaskID: the id, if there is one, and the text without its marker.
  // When neither pattern matches, the id is empty and the text comes back whole.
  auto byPatterns = [](const QString& itemText, bool acceptLegacy) -> services::TaskMarker {
    static const QRegularExpression marker(QStringLiteral("[ \\t]<!-- tessaril-ai-task:[A-Za-z0-9_-]{1,64} -->$"));
    static const QRegularExpression legacy(QStringLiteral("^T[0-9A-Fa-f]{8}: "));
    const auto match = marker.match(itemText);
    if (match.hasMatch()) {
      const QString found = match.captured(0).trimmed();
      // The opening "<!-- tessaril-ai-task:" has 22 characters and the closing " -->" four,
      // together 26. For "done <!-- tessaril-ai-task:abc_1 -->" the trimmed marker has 31, so five
      // are left for "abc_1", and the text is "done" without the blank before the marker.
      return {found.mid(22, found.size() - 26), itemText.left(match.capturedStart())};
    }
    // Reached only without a marker, so the marker wins: "T0123abcd: fix" followed by one with X_1
    // keeps its legacy prefix in the text.
    if (acceptLegacy) {
      const auto old = legacy.match(itemText);
      // The id is the "T" and its eight digits. Exactly one blank after the colon is dropped, so
      // "T0123abcd:  two" leaves " two".
      if (old.hasMatch()) return {itemText.left(9), itemText.mid(old.capturedEnd())};
    }
    return {std::nullopt, itemText};
  };
  auto same = [&](const QString& text) {
    // Each text is read with the legacy form refused and accepted, as the flag may change the
    // result only where no marker is found.
    for (bool legacy : {false, true}) {
      const services::TaskMarker expected = byPatterns(text, legacy);
      const services::TaskMarker actual = services::extractTaskID(text, legacy);
      ASSERT_EQ(actual.taskID, expected.taskID) << text.toStdString() << " legacy=" << legacy;
      ASSERT_EQ(actual.text, expected.text) << text.toStdString() << " legacy=" << legacy;
    }
  };
  // 64 characters are the most an id may have; the case with a "b" after them has 65 and must not
  // be read as a marker.
  const QString sixtyFour(64, u'a');
  const QStringList cases = {
      u""_s, u"done <!-- tessaril-ai-task:abc_1 -->"_s, u"done\t<!-- tessaril-ai-task:A-b-9 -->"_s,
      u"done<!-- tessaril-ai-task:A -->"_s, u"<!-- tessaril-ai-task:A -->"_s, u" <!-- tessaril-ai-task:A -->"_s,
      u"x <!-- tessaril-ai-task: -->"_s, u"x <!-- tessaril-ai-task:a b -->"_s, u"x <!-- tessaril-ai-task:a! -->"_s,
      u"x <!-- tessaril-ai-task:a -->\n"_s, u"x <!-- tessaril-ai-task:a -->\r"_s, u"x <!-- tessaril-ai-task:a -->\r\n"_s,
      u"x <!-- tessaril-ai-task:a -->\n\n"_s, u"x <!-- tessaril-ai-task:a --> "_s, u"x <!-- tessaril-ai-task:a -->\u2028"_s,
      u"x  <!-- tessaril-ai-task:a --> <!-- tessaril-ai-task:b -->"_s, u"x <!--  tessaril-ai-task:a -->"_s,
      u"x <!-- tessaril-ai-task:"_s + sixtyFour + u" -->"_s, u"x <!-- tessaril-ai-task:"_s + sixtyFour + u"b -->"_s,
      u"x <!-- tessaril-ai-task:\U0001F600 -->"_s, u"\U0001F600 <!-- tessaril-ai-task:z -->"_s,
      u"TABCDEF12: Do it"_s, u"T0123abcd: "_s, u"T0123abcd:"_s, u"T0123abcg: no"_s, u"t0123abcd: lower"_s,
      u"T0123abcd:  two"_s, u"T0123abcd: fix <!-- tessaril-ai-task:X_1 -->"_s, u" T0123abcd: lead"_s,
  };
  for (const QString& text : cases) {
    same(text);
    // With a broken text the patterns match nothing, so even a well-formed marker has to stay in
    // the text here and in the next line.
    same(text + QChar(0xD800));
    same(QChar(0xDC00) + text);
  }
  const QStringList pieces = {u" "_s, u"\t"_s, u"<!-- tessaril-ai-task:"_s, u" -->"_s, u"a"_s, u"Z9"_s, u"_"_s, u"-"_s,
                              u"!"_s, u"T"_s, u"0123abcd"_s, u": "_s, u"\n"_s, u"\r"_s, QString(QChar(0xD800))};
  QRandomGenerator random(1218);
  for (int round = 0; round < 4000; ++round) {
    QString text;
    // One to six pieces are joined. A whole marker takes four of them, blank, opening, id and
    // closing, and the legacy form three, so both can come up with something left over around
    // them.
    for (int i = random.bounded(1, 7); i > 0; --i) text += pieces[random.bounded(int(pieces.size()))];
    same(text);
  }
}

}  // namespace
}  // namespace tessaril::markdown
