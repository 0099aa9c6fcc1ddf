// The attribute sets behind every run: shared copies, hashing, remembered transformations, and the
// semantic comparison that decides whether a block is written back from its source slice.
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "tests/markdown/MarkdownTestSupport.hpp"

#include <gtest/gtest.h>

namespace tessaril::markdown {
namespace {
using namespace testing;
namespace K = MarkdownAttributeKey;

// b starts as a copy of a, takes the ordinal 4, goes back to 3 and then loses the key. a is looked
// at after each of these steps, so a write that reached storage shared by both would show up in a.
TEST(MarkdownAttributes, CopiesStayIndependentAndEqualSetsHashAlike) {
  Attributes a;
  a.insert(K::blockKind(), QStringLiteral("paragraph"));
  a.insert(K::listOrdinal(), qint64(3));
  Attributes b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  b.insert(K::listOrdinal(), qint64(4));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.value(K::listOrdinal()).toLongLong(), 3) << "changing a copy must not change the original";
  b.insert(K::listOrdinal(), qint64(3));
  EXPECT_EQ(a, b) << "built apart, equal again";
  // The hash may depend on the entries alone, not on the changes that led to them; otherwise equal
  // sets would be missed in a lookup by hash.
  EXPECT_EQ(a.hash(), b.hash());
  b.remove(K::listOrdinal());
  EXPECT_FALSE(b.contains(K::listOrdinal()));
  EXPECT_TRUE(a.contains(K::listOrdinal()));
  EXPECT_EQ(Attributes(), Attributes());
}

TEST(MarkdownAttributes, RememberedChangesGiveTheSameRunsAsFreshOnes) {
  // The same change applied to equal sets in two documents, the second time from the remembered result.
  for (int round = 0; round < 2; ++round) {
    AttributedText text(QStringLiteral("abcdef"), MarkdownTheme::defaultTypingAttributes());
    text.addAttribute(K::inlineMarkKey(MarkdownInlineMark::strong), true, TextRange{1, 2});
    text.addAttribute(K::blockKind(), QStringLiteral("quote"), TextRange{0, 6});
    text.removeAttribute(K::inlineMarkKey(MarkdownInlineMark::strong), TextRange{2, 1});
    EXPECT_TRUE(text.attributesAt(1).contains(K::inlineMarkKey(MarkdownInlineMark::strong))) << round;
    EXPECT_FALSE(text.attributesAt(2).contains(K::inlineMarkKey(MarkdownInlineMark::strong))) << round;
    EXPECT_EQ(text.attribute(K::blockKind(), 5).toString(), QStringLiteral("quote")) << round;
    // strong was set on positions 1 and 2 and taken off 2 again, so only "b" keeps it. The runs
    // are "a", "b" and "cdef": "c" has to join "def" once their sets are equal.
    EXPECT_EQ(text.runs().size(), 3u) << round;
  }
}

TEST(MarkdownAttributes, RememberedChangesDoNotKeepAttachmentsAlive) {
  // A weak pointer watches the attachment without owning it, so it expires as soon as the last
  // owner is gone.
  std::weak_ptr<MarkdownAttachment> formula;
  {
    AttributedText document = MarkdownCodec::attributedString(QStringLiteral("a $x$ b\n\n$$\ny\n$$"), std::nullopt, true);
    const QVariant value = document.attribute(DisplayKey::attachment, 2);
    // value<>() on a variant of another type gives a default reference instead of failing. Without
    // this check formula could stay empty, and expired() would then be true for nothing.
    ASSERT_EQ(value.typeId(), qMetaTypeId<MarkdownAttachmentRef>());
    formula = value.value<MarkdownAttachmentRef>().object;
    // Both changes work on sets that hold the attachment, which gives the remembered results a
    // chance to keep it. They cover the two paths, restyling and setting a key.
    MarkdownTheme::restyleInlineAttributes(document, TextRange{0, document.length()});
    document.addAttribute(K::blockKind(), QStringLiteral("paragraph"), TextRange{0, document.length()});
  }
  // document and value own references as well, so the check is only meaningful after the block
  // that holds them has ended.
  EXPECT_TRUE(formula.expired()) << "the attachment went with its document";
}

// splitOneOff takes a set with exactly one key of the kind that differs from run to run, such as a
// token or footnote id. rest then holds the other entries and own that single one, and merging own
// over rest gives the set back. With none or several such keys it returns false.
TEST(MarkdownAttributes, OneOfAKindSetsPartIntoTheirOneKeyAndTheSharedRest) {
  Attributes shared = MarkdownTheme::defaultTypingAttributes();
  shared.insert(K::blockKind(), QStringLiteral("paragraph"));
  Attributes token = shared;
  token.insert(K::inlineTokenID(), QStringLiteral("t1"));
  Attributes rest, own;
  ASSERT_TRUE(detail::splitOneOff(token, rest, own));
  EXPECT_EQ(rest, shared);
  ASSERT_EQ(own.size(), 1);
  EXPECT_EQ(own.value(K::inlineTokenID()).toString(), QStringLiteral("t1"));
  EXPECT_EQ(rest.merged(own), token);

  Attributes idAdded;
  idAdded.insert(K::footnoteID(), QStringLiteral("f1"));
  // Here the id is laid over shared by merged() instead of being inserted. Both parts still exist
  // as they were, and identity(), unlike ==, tells these very sets from equal copies of them.
  const Attributes layered = shared.merged(idAdded);
  ASSERT_TRUE(detail::splitOneOff(layered, rest, own));
  EXPECT_EQ(rest.identity(), shared.identity()) << "a layer comes off without a copy";
  EXPECT_EQ(own.identity(), idAdded.identity());

  Attributes two = token;
  two.insert(K::footnoteID(), QStringLiteral("f1"));
  EXPECT_FALSE(detail::splitOneOff(two, rest, own)) << "two such keys";
  EXPECT_FALSE(detail::splitOneOff(shared, rest, own)) << "none";
  EXPECT_FALSE(detail::splitOneOff(Attributes(), rest, own));
}

// Compares two ways to the same result: styledBlockRun(run, block), and restyledInlineAttributes
// on the whole merged set, which serves as the reference. Six runs and four blocks give 24 pairs,
// and each pair is asked twice.
TEST(MarkdownAttributes, StylingASetWithOneOfAKindKeysGivesWhatStylingItWholeGives) {
  const Attributes typing = MarkdownTheme::defaultTypingAttributes();
  Attributes strong = typing;
  strong.insert(K::inlineMarkKey(MarkdownInlineMark::strong), true);
  // set is taken by value, so typing and strong stay as they are and calls can be nested to add
  // two keys.
  auto with = [](Attributes set, const QString& key, const QVariant& value) {
    set.insert(key, value);
    return set;
  };
  // Merged over strong below, this gives the same entries as inserting the token into strong. The
  // list holds both forms, because a set made by merging may be stored differently from one made
  // by inserting.
  Attributes oneKey;
  oneKey.insert(K::inlineTokenID(), QStringLiteral("token"));
  auto attachment = std::make_shared<MarkdownAttachment>();
  const std::vector<Attributes> runs{
      typing,
      strong,
      with(strong, K::inlineTokenID(), QStringLiteral("token")),
      with(typing, DisplayKey::attachment, QVariant::fromValue(MarkdownAttachmentRef{attachment})),
      with(with(typing, K::inlineTokenID(), QStringLiteral("token")), K::footnoteID(), QStringLiteral("f")),
      strong.merged(oneKey),
  };
  // Builds a block's set the way the comparison needs it: the style that follows from the keys,
  // with the keys merged last so that they win over a style entry of the same name. An empty key
  // leaves the block without an id.
  auto block = [&](MarkdownBlockKind kind, const QString& key, const QString& id) {
    Attributes keys;
    keys.insert(K::blockKind(), rawValue(kind));
    if (!key.isEmpty()) keys.insert(key, id);
    return MarkdownTheme::blockStyleAttributes(keys, kind).merged(keys);
  };
  // The heading carries inlineTokenID, a key some of the runs hold too. The block is merged over
  // the run, so "other" has to replace "token" on both paths.
  const std::vector<Attributes> blocks{
      block(MarkdownBlockKind::paragraph, QString(), QString()),
      block(MarkdownBlockKind::taskList, K::aiTaskID(), QStringLiteral("T1")),
      block(MarkdownBlockKind::codeBlock, K::codeBlockID(), QStringLiteral("C1")),
      block(MarkdownBlockKind::heading2, K::inlineTokenID(), QStringLiteral("other")),
  };
  for (size_t b = 0; b < blocks.size(); ++b) {
    for (size_t r = 0; r < runs.size(); ++r) {
      const Attributes whole = MarkdownTheme::restyledInlineAttributes(runs[r].merged(blocks[b]));
      // Twice: the second time the shared part comes from what was remembered.
      EXPECT_EQ(MarkdownTheme::styledBlockRun(runs[r], blocks[b]), whole) << "block " << b << ", run " << r;
      EXPECT_EQ(MarkdownTheme::styledBlockRun(runs[r], blocks[b]), whole) << "block " << b << ", run " << r;
    }
  }
}

TEST(MarkdownAttributes, RestylingFollowsTheAppearance) {
  // Restyled sets are remembered per appearance: the dark colours must not come back in the light one.
  auto colourOfUnderline = [](bool dark) {
    MarkdownTheme::setDarkAppearance(dark);
    AttributedText text = MarkdownCodec::inlineAttributedString(QStringLiteral("<u>x</u>"), std::nullopt, {}, {});
    MarkdownTheme::restyleInlineAttributes(text, TextRange{0, text.length()});
    return text.attribute(DisplayKey::underlineColor, 0).value<QColor>();
  };
  const QColor light = colourOfUnderline(false);
  const QColor dark = colourOfUnderline(true);
  const QColor lightAgain = colourOfUnderline(false);
  MarkdownTheme::setDarkAppearance(false);
  // Without this line a colour that ignored the appearance would pass the comparison below.
  EXPECT_NE(light, dark);
  EXPECT_EQ(light, lightAgain);
}

TEST(MarkdownAttributes, SemanticComparisonIgnoresDisplayOnly) {
  const AttributedText document = MarkdownCodec::attributedString(QStringLiteral("**a** b"), std::nullopt, true);
  const TextRange whole{0, document.length()};
  // The content to compare with is a copy of the whole text taken before any change; each variant
  // below starts again from document, so the changes do not add up.
  const AttributedText content = document.substring(whole);
  EXPECT_TRUE(MarkdownCodec::hasSemanticContent(document, whole, content));

  AttributedText restyled = document;
  restyled.addAttribute(DisplayKey::foreground, QColor(Qt::red), whole);  // display only
  restyled.addAttribute(K::readingZoomBaseFont(), QFont(), whole);         // an editing aid
  EXPECT_TRUE(MarkdownCodec::hasSemanticContent(restyled, whole, content));
  EXPECT_EQ(MarkdownCodec::markdown(restyled), QStringLiteral("**a** b"));

  AttributedText edited = document;
  // The characters stay the same and only the mark goes, so comparing the text alone would miss
  // this change.
  edited.removeAttribute(K::inlineMarkKey(MarkdownInlineMark::strong), whole);  // meaning changed
  EXPECT_FALSE(MarkdownCodec::hasSemanticContent(edited, whole, content));
  EXPECT_EQ(MarkdownCodec::markdown(edited), QStringLiteral("a b"));

  AttributedText retyped = document;
  // One character takes the place of one, so the length cannot give the change away.
  retyped.replace(TextRange{0, 1}, QStringLiteral("z"));  // text changed
  EXPECT_FALSE(MarkdownCodec::hasSemanticContent(retyped, whole, content));
}

// A slice's content is a range of the parsed document it shares with the other slices: it is compared in
// place, against a range that need not begin where the compared range does.
TEST(MarkdownAttributes, SliceContentIsComparedAsItsRangeOfTheParsedDocument) {
  const auto parsed = std::make_shared<const AttributedText>(
      MarkdownCodec::attributedString(QStringLiteral("x\n\n**a** b\n\ny"), std::nullopt, true));
  // The position is searched for, so the test does not depend on how the parser separates
  // paragraphs. The first block holds no "a", so the first hit is the start of "a b".
  const qsizetype at = parsed->string().indexOf(u'a');
  const TextRange block{at, 3};  // "a b"
  const MarkdownSliceContent content(parsed, block);
  EXPECT_EQ(content.text().string(), QStringLiteral("a b"));
  EXPECT_EQ(content.text(), parsed->substring(block));

  const AttributedText alone = parsed->substring(block);
  // alone counts from 0 while the content begins at position at of parsed, so run boundaries have
  // to be compared relative to the start of each range.
  EXPECT_TRUE(MarkdownCodec::hasSemanticContent(alone, TextRange{0, alone.length()}, content));
  EXPECT_TRUE(MarkdownCodec::hasSemanticContent(*parsed, block, content));
  // Same document and same length, but beginning one character earlier: sharing the parsed text
  // must not be enough to count as equal.
  EXPECT_FALSE(MarkdownCodec::hasSemanticContent(*parsed, TextRange{at - 1, 3}, content));  // shifted

  AttributedText plain = alone;
  plain.removeAttribute(K::inlineMarkKey(MarkdownInlineMark::strong), TextRange{0, plain.length()});
  EXPECT_FALSE(MarkdownCodec::hasSemanticContent(plain, TextRange{0, plain.length()}, content));
  // The first three characters match the content in text and attributes; only the extra length
  // tells them apart.
  AttributedText longer = alone;
  longer.append(QStringLiteral("c"), Attributes());
  EXPECT_FALSE(MarkdownCodec::hasSemanticContent(longer, TextRange{0, longer.length()}, content));

  // A content made without a document is empty. It equals an empty range and nothing longer.
  const MarkdownSliceContent none;
  EXPECT_EQ(none.length(), 0);
  EXPECT_TRUE(MarkdownCodec::hasSemanticContent(alone, TextRange{0, 0}, none));
  EXPECT_FALSE(MarkdownCodec::hasSemanticContent(alone, TextRange{0, 1}, none));
}

// Setting a key over many ranges in one pass gives the runs that setting it range by range gives: the
// same values and the same run boundaries (equal neighbours joined, and only those).
TEST(MarkdownAttributes, SettingManyRangesAtOnceMatchesSettingThemOneByOne) {
  const QString key = K::listOrdinal();
  // The entries x and y keep the runs of the sample apart. "aaaa" and "bbbb" share x and differ
  // only in the key, so they join when its values become equal; the same holds for "cccc" and
  // "dddd" with y. "bbbb" and "cccc" can never join, whatever value the key takes.
  auto set = [](const char* key, qint64 value) {
    Attributes a;
    a.insert(QString::fromLatin1(key), value);
    return a;
  };
  // "aaaabbbbccccdddd": four runs; the second already holds the key with 1, the fourth with 2.
  auto sample = [&] {
    AttributedText text;
    text.append(QStringLiteral("aaaa"), set("x", 0));
    Attributes b = set("x", 0);
    b.insert(key, qint64(1));
    text.append(QStringLiteral("bbbb"), b);
    text.append(QStringLiteral("cccc"), set("y", 0));
    Attributes d = set("y", 0);
    d.insert(key, qint64(2));
    text.append(QStringLiteral("dddd"), d);
    return text;
  };
  using Changes = std::vector<std::pair<TextRange, QVariant>>;
  // Some results, as run starts; the sample's own are 0, 4, 8 and 12. Setting 7 everywhere leaves
  // 0 and 8, since x and y still differ. The "ends of runs" case gives 0, 3, 8 and 11: position 3
  // joins "bbbb", which already has 1, and position 11 joins "dddd", which already has 2. The
  // change over 2 to 14 gives 0, 2 and 8. An empty range covers no character and must not split a
  // run.
  const struct {
    const char* name;
    Changes changes;
  } cases[] = {
      {"one change over every run", {{TextRange{0, 16}, qint64(7)}}},
      {"the value a neighbour already has: joined with it", {{TextRange{0, 4}, qint64(1)}}},
      {"neighbouring changes with equal values", {{TextRange{0, 4}, qint64(5)}, {TextRange{4, 4}, qint64(5)}}},
      {"neighbouring changes with other values", {{TextRange{2, 4}, qint64(5)}, {TextRange{6, 4}, qint64(6)}}},
      {"inside one run", {{TextRange{9, 2}, qint64(3)}}},
      {"an empty change inside a run", {{TextRange{9, 0}, qint64(3)}, {TextRange{12, 2}, qint64(2)}}},
      {"ends of runs", {{TextRange{3, 2}, qint64(1)}, {TextRange{11, 2}, qint64(2)}}},
      {"one change over runs that hold and lack the key", {{TextRange{2, 12}, qint64(2)}}},
  };
  for (const auto& c : cases) {
    AttributedText once = sample();
    once.addAttributeToRanges(key, c.changes);
    AttributedText oneByOne = sample();
    for (const auto& [range, value] : c.changes) oneByOne.addAttribute(key, value, range);
    EXPECT_EQ(once, oneByOne) << c.name;
    // Both run lists are read with one index below, so their sizes have to agree first.
    ASSERT_EQ(once.runs().size(), oneByOne.runs().size()) << c.name;
    for (size_t r = 0; r < once.runs().size(); ++r) {
      EXPECT_EQ(once.runs()[r].start, oneByOne.runs()[r].start) << c.name << " run " << r;
      EXPECT_EQ(once.runs()[r].attributes, oneByOne.runs()[r].attributes) << c.name << " run " << r;
    }
  }
  // Two keys in one pass give what setting them in turn gives, run for run, and the text in between is the
  // text after the first; the second key's ranges cut the first's parts anywhere.
  auto sameRuns = [](const AttributedText& a, const AttributedText& b) {
    if (a.string() != b.string() || a.runs().size() != b.runs().size()) return false;
    for (size_t r = 0; r < a.runs().size(); ++r)
      if (a.runs()[r].start != b.runs()[r].start || a.runs()[r].attributes != b.runs()[r].attributes) return false;
    return true;
  };
  // No run of the sample holds this key, so its boundaries come from the second list of changes
  // alone.
  const QString second = K::quoteDepth();
  for (const auto& first : cases) {
    for (const auto& then : cases) {
      AttributedText inTurn = sample();
      inTurn.addAttributeToRanges(key, first.changes);
      // Has to be copied before the next call, which changes inTurn; it is what between must
      // equal.
      const AttributedText afterFirst = inTurn;
      inTurn.addAttributeToRanges(second, then.changes);
      AttributedText together = sample();
      AttributedText between;
      together.addAttributesToRanges(key, first.changes, second, then.changes, &between);
      EXPECT_TRUE(sameRuns(together, inTurn)) << first.name << " then " << then.name;
      EXPECT_TRUE(sameRuns(between, afterFirst)) << first.name << " then " << then.name;
    }
  }
}

// A set merged with another holds what inserting the other's entries one by one gives, in the same order.
TEST(MarkdownAttributes, MergingMatchesInsertingOneByOne) {
  auto make = [](std::initializer_list<std::pair<const char*, QVariant>> entries) {
    Attributes a;
    for (const auto& [key, value] : entries) a.insert(QString::fromLatin1(key), value);
    return a;
  };
  // The values are of different types on purpose: 1 as int and qint64(1) compare equal as
  // variants. "a", "ca" and "zzzzz" fall before, among and after the four keys of the larger sets,
  // so a single added key is tried at each kind of place.
  const struct {
    const char* name;
    Attributes base, added;
  } cases[] = {
      {"both empty", {}, {}},
      {"into an empty set", {}, make({{"b", 1}, {"aa", true}})},
      {"nothing added", make({{"b", 1}}), {}},
      {"apart", make({{"b", 1}, {"dddd", 2}}), make({{"a", 3}, {"ccc", 4}, {"eeeee", 5}})},
      {"replacing", make({{"b", 1}, {"cc", QStringLiteral("x")}}), make({{"b", 2}, {"cc", QStringLiteral("y")}})},
      {"equal values keep the first", make({{"b", qint64(1)}}), make({{"b", 1}})},
      {"same length, other letters", make({{"ab", 1}, {"cd", 2}}), make({{"bc", 3}, {"cd", 4}, {"aa", 5}})},
      // One key on a larger set: the result shares the larger set's entries.
      {"one key first", make({{"bb", 1}, {"cc", 2}, {"ddd", 3}, {"eeee", 4}}), make({{"a", 5}})},
      {"one key between", make({{"bb", 1}, {"cc", 2}, {"ddd", 3}, {"eeee", 4}}), make({{"ca", 5}})},
      {"one key last", make({{"bb", 1}, {"cc", 2}, {"ddd", 3}, {"eeee", 4}}), make({{"zzzzz", 5}})},
      {"one key already there", make({{"bb", 1}, {"cc", 2}, {"ddd", 3}, {"eeee", 4}}), make({{"cc", 6}})},
      {"one equal key", make({{"bb", 1}, {"cc", 2}, {"ddd", 3}, {"eeee", 4}}), make({{"cc", qint64(2)}})},
  };
  for (const auto& c : cases) {
    Attributes inserted = c.base;
    // insert() is the reference: added entries go in one after the other over a copy of base,
    // replacing values that differ.
    for (auto it = c.added.cbegin(); it != c.added.cend(); ++it) inserted.insert(it.key(), it.value());
    const Attributes merged = c.base.merged(c.added);
    EXPECT_EQ(merged, inserted) << c.name;
    // The loop below stops at the end of merged only and moves j along unchecked, so the sizes
    // must be equal.
    ASSERT_EQ(merged.size(), inserted.size()) << c.name;
    for (auto i = merged.cbegin(), j = inserted.cbegin(); i != merged.cend(); ++i, ++j) {
      EXPECT_EQ(s(i.key()), s(j.key())) << c.name;
      // The value comparison cannot see this: when qint64(1) meets an equal int 1, the entry
      // already there has to stay, and only the type shows which one was kept.
      EXPECT_EQ(i.value().typeId(), j.value().typeId()) << c.name << " " << s(i.key());
    }
  }
}

// Sets made one key at a time on top of each other read, compare, hash and change like sets built at once,
// and changing one leaves the sets it was made from as they were.
TEST(MarkdownAttributes, SetsAddedOneKeyAtATimeBehaveLikeSetsBuiltAtOnce) {
  auto one = [](const char* key, const QVariant& value) {
    Attributes a;
    a.insert(QString::fromLatin1(key), value);
    return a;
  };
  Attributes base;
  for (const char* key : {"bb", "dd", "fff", "hhhh"}) base.insert(QString::fromLatin1(key), QString::fromLatin1(key));
  // stacked grows by merging sets of one key, built by plain inserting. Both start from the same
  // four entries and must agree after every step, not only at the end.
  Attributes stacked = base;
  Attributes built = base;
  // More layers than are ever stacked, so that the later ones are made whole again.
  const char* added[] = {"a", "cc", "zzzzz", "ee", "g", "iiiii"};
  for (size_t k = 0; k < std::size(added); ++k) {
    stacked = stacked.merged(one(added[k], int(k)));
    built.insert(QString::fromLatin1(added[k]), int(k));
    EXPECT_EQ(stacked, built) << added[k];
    EXPECT_EQ(stacked.hash(), built.hash()) << added[k];
    ASSERT_EQ(stacked.size(), built.size());
    for (auto i = stacked.cbegin(), j = built.cbegin(); i != stacked.cend(); ++i, ++j) {
      EXPECT_EQ(s(i.key()), s(j.key())) << added[k];
      EXPECT_EQ(i.value(), j.value()) << added[k] << " " << s(i.key());
    }
    // Looks each key up as well, since a lookup by key can take another path through the layers
    // than the iteration above.
    for (auto j = built.cbegin(); j != built.cend(); ++j) EXPECT_EQ(stacked.value(j.key()), j.value()) << s(j.key());
    EXPECT_FALSE(stacked.contains(QStringLiteral("x")));
  }
  const Attributes before = stacked;
  // The three changes meet entries of different origin: "cc" came in with a merge, "fff" belongs
  // to base, and "b" is new.
  stacked.insert(QStringLiteral("cc"), QStringLiteral("changed"));
  stacked.remove(QStringLiteral("fff"));
  stacked.insert(QStringLiteral("b"), true);
  EXPECT_EQ(before, built) << "changing a set leaves the sets it shares entries with alone";
  EXPECT_EQ(base.size(), 4);
  EXPECT_FALSE(base.contains(QStringLiteral("cc")));
  // built gets the same changes only now, because the check of before needed it unchanged.
  built.insert(QStringLiteral("cc"), QStringLiteral("changed"));
  built.remove(QStringLiteral("fff"));
  built.insert(QStringLiteral("b"), true);
  EXPECT_EQ(stacked, built);
  EXPECT_EQ(stacked.hash(), built.hash());
}

TEST(MarkdownAttributes, InlineTextMadeAfterASwitchToDarkTakesTheDarkLabelColour) {
  // Plain and marked runs (what links, pastes and commands insert), made in light, dark and light again.
  for (const bool dark : {false, true, false}) {
    MarkdownTheme::setDarkAppearance(dark);
    for (const QString& markdown : {QStringLiteral("plain words"), QStringLiteral("some **bold** and *slanted* words")}) {
      const AttributedText text =
          MarkdownCodec::inlineAttributedString(markdown, std::nullopt, QString(), MarkdownInlineSyntax::FootnoteNumbers{});
      // Every position is checked, so the marked runs are covered as well as the plain text around
      // them. A colour remembered from the round before would fail at the first character that
      // carries it.
      for (qsizetype at = 0; at < text.length(); ++at)
        ASSERT_EQ(text.attribute(DisplayKey::foreground, at).value<QColor>(), MarkdownTheme::labelColor())
            << markdown.toStdString() << " at " << at << (dark ? " dark" : " light");
    }
  }
  MarkdownTheme::setDarkAppearance(false);
}

}  // namespace
}  // namespace tessaril::markdown
