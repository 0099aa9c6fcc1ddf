#pragma once

#include <QColor>
#include <QString>

#include <functional>
#include <optional>

#include "pdf/PDFMarkupDocument.hpp"
#include "pdf/PDFMarkupVocabulary.hpp"

// The three edits of a document's text markup: applying a tool to the selected text (adds, recolours, merges,
// splits or removes runs), clearing one category, and giving the app's older markup the colours it writes now.
// Apply and clear change the live document and hand their change records to the save queue; main thread only.
namespace tessaril::pdf {

class PDFMarkupPersistence;

namespace PDFTextMarkupWriter {

using Callback = std::function<void()>;

bool apply(PDFMarkupTool tool, PDFMarkupColor color, PDFUnderlineStyle underlineStyle, const PDFSelection& selection,
           PDFMarkupDocument& document, const QString& filePath, bool removesAnyExistingUnderline,
           Callback onSaveError, PDFMarkupPersistence& persistence);
int clear(PDFAnnotationCategory category, std::optional<PDFMarkupColor> color, PDFMarkupDocument& document,
          const QString& filePath, Callback onSaveError, PDFMarkupPersistence& persistence);
bool refreshMarkupColors(PDFMarkupDocument& document);
// The colour the app writes now for one of its annotations written in an older colour; none when unchanged.
std::optional<QColor> refreshedMarkupColor(const PDFAnnotation& annotation);
// Whether an annotation counts for a clear request of a category and colour.
bool matchesClear(const PDFAnnotation& annotation, PDFAnnotationCategory category, std::optional<PDFMarkupColor> color);

}  // namespace PDFTextMarkupWriter
}  // namespace tessaril::pdf
