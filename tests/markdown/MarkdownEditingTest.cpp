// Notes survive editing: a block written from its attributes reads back as the same block, and a letter
// typed into one block changes that letter alone.
#include "markdown/model/MarkdownCodec.hpp"
#include "tests/markdown/MarkdownCorpus.hpp"
#include "tests/markdown/MarkdownEditingProperty.hpp"
#include "tests/markdown/MarkdownGeneratedNotes.hpp"
#include "tests/markdown/MarkdownLargeNote.hpp"
#include "tests/markdown/MarkdownTestSupport.hpp"

#include <gtest/gtest.h>

namespace tessaril::markdown {
namespace {
using namespace testing;

QList<QString> allNotes() {
  QList<QString> texts;
  for (const char* sample : kCanonicalCorpus) texts << q(sample);
  for (const char* sample : kWrittenCorpus) texts << q(sample);
  for (const char* sample : kStabilitySamples) texts << q(sample);
  texts << generatedSamples() << generatedNotes();
  for (const char* sample : {"*foo [bar](/url)*", "**foo [bar](/url)**", "*foo **bar [baz](/u)** qux*", "***foo [bar](/u) baz***",
                             "*[foo [bar][r]](/url)*\n\n[r]: /r", "[*foo [bar][r]*](/url)\n\n[r]: /r", "!\\[a](/b)", "x![a](/b)",
                             "x\\![a](/b)", "[a](/url\u00a0\"t\")", "[a](<b c> \"t\")", "***\nfoo\n***", "___\nfoo\n___", "[](./target.md)", "[]()",
                             "![foo] \n[]", "a [](x) b", "*a [b](c) d* e", "a *[b](c) d*", "*a [b](c)*", "**a** [*b*](c) *d*"})
    texts << q(sample);
  return texts;
}


TEST(MarkdownEditing, CorpusSurvivesWritingAndOneLetterEdits) {
  QStringList faults;
  for (const QString& text : allNotes())
    if (const auto fault = checkEditing(text, 1000))
      faults << fault->what + QStringLiteral(":\n") + text + QStringLiteral("\n--- written\n") + fault->written;
  EXPECT_TRUE(faults.isEmpty()) << faults.size() << " notes changed; the first:\n" << s(faults.value(0));
}

}  // namespace
}  // namespace tessaril::markdown
