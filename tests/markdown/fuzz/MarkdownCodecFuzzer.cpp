// libFuzzer target for the Markdown codec. For any input text:
//  - parsing never crashes, in reading and in editing mode;
//  - editing mode gives the text back exactly through its source slices;
//  - writing from attributes is stable: parsing and writing the written text again changes nothing;
//  - the editor's QTextDocument holds the same text and gives it back;
//  - with TESSARIL_FUZZ_EDITING=1, what editing must keep (tests/markdown/MarkdownEditingProperty.hpp): the
//    document written from its attributes reads back as the same document, and so does the note with one
//    letter changed.
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownDocument.hpp"
#include "tests/markdown/MarkdownEditingProperty.hpp"

#include <QGuiApplication>
#include <QTextDocument>

#include <cstdio>
#include <cstdlib>

using namespace tessaril::markdown;

namespace {
using testing::withoutSlices;

[[noreturn]] void fail(const char* what, const QString& a, const QString& b) {
  std::fprintf(stderr, "%s\n--- first\n%s\n--- second\n%s\n", what, a.toUtf8().constData(), b.toUtf8().constData());
  std::abort();
}
}  // namespace

// Fontconfig keeps a few allocations until exit; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QGuiApplication* app = new QGuiApplication(*argc, *argv);
  (void)app;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

  (void)MarkdownCodec::attributedString(text, std::nullopt, false);
  const AttributedText editing = MarkdownCodec::attributedString(text, std::nullopt, true);
  // TESSARIL_FUZZ_CRASH_ONLY=1 looks for crashes alone (the properties below are skipped).
  static const bool crashOnly = qEnvironmentVariableIntValue("TESSARIL_FUZZ_CRASH_ONLY") == 1;
  if (crashOnly) {
    (void)MarkdownCodec::markdown(editing);
    (void)MarkdownCodec::markdown(withoutSlices(editing));
    return 0;
  }
  // A lone carriage return ends a line and may come back as a line feed; everything else comes back as is.
  auto loneReturnsAsFeeds = [](QString value) {
    for (qsizetype i = 0; i < value.size(); ++i)
      if (value[i] == u'\r' && (i + 1 >= value.size() || value[i + 1] != u'\n')) value[i] = u'\n';
    return value;
  };
  const QString back = MarkdownCodec::markdown(editing);
  if (loneReturnsAsFeeds(back) != loneReturnsAsFeeds(text)) fail("editing round trip changed the text", text, back);

  const QString first = MarkdownCodec::markdown(withoutSlices(editing));
  const QString second = MarkdownCodec::markdown(withoutSlices(MarkdownCodec::attributedString(first, std::nullopt, true)));
  if (first != second) fail("writing is not stable", first, second);

  static const bool editingProperties = qEnvironmentVariableIntValue("TESSARIL_FUZZ_EDITING") == 1;
  if (editingProperties) {
    if (const auto fault = testing::checkEditing(text, 4))
      fail(qPrintable(fault->what), fault->expected + QStringLiteral("\n--- written\n") + fault->written, fault->found);
  }

  QTextDocument document;
  MarkdownDocument::write(editing, document);
  const AttributedText read = MarkdownDocument::read(document);
  if (read.string() != editing.string() && !editing.string().contains(QChar(0xFDD0)) &&
      !editing.string().contains(QChar(0xFDD1)))
    fail("text document changed the text", editing.string(), read.string());
  return 0;
}
