// The attribute sets behind every run: shared copies, hashing, remembered transformations, and the
// semantic comparison that decides whether a block is written back from its source slice.
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "tests/markdown/MarkdownTestSupport.hpp"

#include <gtest/gtest.h>

namespace tessaril::markdown {
namespace {
using namespace testing;
namespace K = MarkdownAttributeKey;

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
    EXPECT_EQ(text.runs().size(), 3u) << round;
  }
}

TEST(MarkdownAttributes, RememberedChangesDoNotKeepAttachmentsAlive) {
  std::weak_ptr<MarkdownAttachment> formula;
  {
    AttributedText document = MarkdownCodec::attributedString(QStringLiteral("a $x$ b\n\n$$\ny\n$$"), std::nullopt, true);
    const QVariant value = document.attribute(DisplayKey::attachment, 2);
    ASSERT_EQ(value.typeId(), qMetaTypeId<MarkdownAttachmentRef>());
    formula = value.value<MarkdownAttachmentRef>().object;
    MarkdownTheme::restyleInlineAttributes(document, TextRange{0, document.length()});
    document.addAttribute(K::blockKind(), QStringLiteral("paragraph"), TextRange{0, document.length()});
  }
  EXPECT_TRUE(formula.expired()) << "the attachment went with its document";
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
  EXPECT_NE(light, dark);
  EXPECT_EQ(light, lightAgain);
}

TEST(MarkdownAttributes, SemanticComparisonIgnoresDisplayOnly) {
  const AttributedText document = MarkdownCodec::attributedString(QStringLiteral("**a** b"), std::nullopt, true);
  const TextRange whole{0, document.length()};
  const AttributedText content = document.substring(whole);
  EXPECT_TRUE(MarkdownCodec::hasSemanticContent(document, whole, content));

  AttributedText restyled = document;
  restyled.addAttribute(DisplayKey::foreground, QColor(Qt::red), whole);  // display only
  restyled.addAttribute(K::readingZoomBaseFont(), QFont(), whole);         // an editing aid
  EXPECT_TRUE(MarkdownCodec::hasSemanticContent(restyled, whole, content));
  EXPECT_EQ(MarkdownCodec::markdown(restyled), QStringLiteral("**a** b"));

  AttributedText edited = document;
  edited.removeAttribute(K::inlineMarkKey(MarkdownInlineMark::strong), whole);  // meaning changed
  EXPECT_FALSE(MarkdownCodec::hasSemanticContent(edited, whole, content));
  EXPECT_EQ(MarkdownCodec::markdown(edited), QStringLiteral("a b"));

  AttributedText retyped = document;
  retyped.replace(TextRange{0, 1}, QStringLiteral("z"));  // text changed
  EXPECT_FALSE(MarkdownCodec::hasSemanticContent(retyped, whole, content));
}

}  // namespace
}  // namespace tessaril::markdown
