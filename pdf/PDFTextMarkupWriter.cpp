/*
 * Turns a text selection into markup changes, clears markup or notes by category, and moves old
 * markup colours to the current ones. Applying and clearing share one path: the in-memory document
 * is edited first, a matching mutation is collected for each change, then the document is touched
 * and the whole batch goes to the persistence queue. With nothing to change, neither the touch nor
 * the save happens. The colour refresh works on the document alone and queues nothing.
 */
#include "pdf/PDFTextMarkupWriter.hpp"

#include <algorithm>
#include <cmath>

#include "pdf/PDFMarkupFactory.hpp"
#include "pdf/PDFMarkupPersistence.hpp"
#include "pdf/PDFNotes.hpp"

namespace tessaril::pdf::PDFTextMarkupWriter {

namespace {

namespace Factory = PDFMarkupAnnotationFactory;

// What was found on one page before any edit: the trimmed selection and each matching annotation
// with the text span it covers. The references keep annotations usable after they leave the page.
struct PageEdit {
    int pageIndex = 0;
    std::vector<PDFTextRange> selectedRanges;
    std::vector<std::pair<PDFAnnotationRef, PDFHighlightSpan>> annotations;
};

// Ranges are half-open, so 0…5 and 5…8 only touch and do not intersect; an empty range intersects
// nothing.
bool intersects(PDFTextRange a, PDFTextRange b) { return std::max(a.location, b.location) < std::min(a.end(), b.end()); }

// Compares red, green and blue and ignores alpha. With 8-bit channels a difference of 2 steps
// (about 0.008) passes and one of 3 (about 0.012) does not.
bool within(const QColor& a, const QColor& b) {
    const QColor x = a.toRgb();
    const QColor y = b.toRgb();
    return std::abs(x.redF() - y.redF()) < 0.01 && std::abs(x.greenF() - y.greenF()) < 0.01 &&
           std::abs(x.blueF() - y.blueF()) < 0.01;
}

}  // namespace

// Works in three passes: collect the spans on all selected pages, decide once whether to remove or
// add, then rewrite each page. The decision needs the untouched state of all pages, so no edit may
// move into the first pass. Returns true only when changes were queued; otherwise onSaveError is
// not handed on.
bool apply(PDFMarkupTool tool, PDFMarkupColor color, PDFUnderlineStyle underlineStyle, const PDFSelection& selection,
           PDFMarkupDocument& document, const QString& filePath, bool removesAnyExistingUnderline,
           Callback onSaveError, PDFMarkupPersistence& persistence) {
    // Only underlines carry a style. Other tools use straight, so their new spans compare equal to
    // existing ones.
    const PDFUnderlineStyle runStyle = tool == PDFMarkupTool::underline ? underlineStyle : PDFUnderlineStyle::straight;
    std::vector<PageEdit> edits;
    for (const PDFSelectionPage& selected : selection) {
        if (selected.pageIndex < 0 || selected.pageIndex >= document.pageCount()) continue;
        const PDFPageText& text = document.text(selected.pageIndex);
        PageEdit edit;
        edit.pageIndex = selected.pageIndex;
        for (const PDFTextRange& r : selected.ranges) {
            if (auto trimmed = Factory::trimmedTextRange(r, text)) edit.selectedRanges.push_back(*trimmed);
        }
        if (edit.selectedRanges.empty()) continue;
        const auto geometry = Factory::textGeometry(text);
        const auto pageLines = [&](const QRectF& b) { return text.linesUnder(b); };
        for (const PDFAnnotationRef& annotation : document.page(selected.pageIndex).annotations) {
            if (!annotationMatchesTool(*annotation, tool)) continue;
            const auto rects = markupLineRects(*annotation, pageLines);
            std::optional<PDFTextRange> range;
            for (const PDFTextRange& r : edit.selectedRanges) {
                // A selected range whose line rectangles match the annotation's gives its exact
                // span. The lookup from geometry below is used only when none does.
                if (lineRectsMatch(text.selectionLineRects(r), rects)) {
                    range = r;
                    break;
                }
            }
            if (!range) range = Factory::textRange(*annotation, text, &geometry);
            // An annotation that cannot be tied to text is left out of the edit and so stays as it
            // is.
            if (!range) continue;
            const PDFMarkupColor runColor = nearestMarkupColor(*annotation);
            const PDFUnderlineStyle style = isSquigglyAnnotation(*annotation) ? PDFUnderlineStyle::squiggly : PDFUnderlineStyle::straight;
            edit.annotations.push_back({annotation, PDFHighlightSpan{*range, runColor, style}});
        }
        edits.push_back(std::move(edit));
    }
    if (edits.empty()) return false;

    // Acts as a toggle over the whole selection: markup is removed only if every page is fully
    // marked. With one page marked and another not, both are marked.
    bool removing = true;
    for (const PageEdit& edit : edits) {
        std::vector<PDFHighlightSpan> spans;
        for (const auto& [annotation, span] : edit.annotations) spans.push_back(span);
        if (!Factory::isFullyMarked(edit.selectedRanges, spans, tool, removesAnyExistingUnderline, color, runStyle)) {
            removing = false;
            break;
        }
    }

    std::vector<PDFMarkupMutation> changes;
    for (const PageEdit& edit : edits) {
        const PDFPageText& text = document.text(edit.pageIndex);
        std::vector<PDFHighlightSpan> runs;
        for (const auto& [annotation, span] : edit.annotations) runs.push_back(span);
        for (const PDFTextRange& r : edit.selectedRanges) {
            // Each selected range works on the result of the one before it, so a run may be cut
            // several times.
            runs = Factory::flattenedSpans(runs);
            if (r.length < 1) continue;
            std::vector<PDFHighlightSpan> next;
            for (const PDFHighlightSpan& run : runs) {
                if (!intersects(run.range, r)) {
                    next.push_back(run);
                    continue;
                }
                // What sticks out on either side keeps its own colour and style. A run at 10…30
                // cut by a selection of 15…20 leaves 10…15 and 20…30; when adding, 15…20 then gets
                // the new colour.
                if (run.range.location < r.location)
                    next.push_back({{run.range.location, r.location - run.range.location}, run.color, run.underlineStyle});
                if (run.range.end() > r.end()) next.push_back({{r.end(), run.range.end() - r.end()}, run.color, run.underlineStyle});
            }
            if (!removing) next.push_back({r, color, runStyle});
            runs = Factory::flattenedSpans(next);
        }
        std::vector<PDFHighlightSpan> desired = runs;
        const auto pageLines = [&](const QRectF& b) { return text.linesUnder(b); };
        for (const auto& [annotation, span] : edit.annotations) {
            // Annotations whose span is still wanted stay untouched, with their name and object.
            // Each wanted span is used up by its match, so of two annotations with the same span
            // the second is removed. What is left in desired afterwards has no annotation yet.
            auto same = std::find(desired.begin(), desired.end(), span);
            if (same != desired.end()) {
                desired.erase(same);
                continue;
            }
            PDFMarkupMutation removal;
            removal.pageIndex = edit.pageIndex;
            removal.tool = tool;
            removal.color = span.color;
            removal.underlineStyle = span.underlineStyle;
            removal.bounds = annotation->bounds;
            removal.rects = markupLineRects(*annotation, pageLines);
            removal.name = annotation->name;
            removal.removesAnnotation = true;
            // This is safe for the loop, which runs over the collected edit and not over the
            // page's own list.
            document.removeAnnotation(edit.pageIndex, annotation);
            changes.push_back(std::move(removal));
        }
        for (const PDFHighlightSpan& run : desired) {
            const auto geometry = Factory::lineRects(run.range, text, tool, run.underlineStyle);
            if (!geometry) continue;
            // One name goes into both the annotation and the queued addition, since a later
            // removal identifies its target by annotation->name.
            const QString name = Factory::freshMarkupName();
            auto annotation = std::make_shared<PDFAnnotation>(
                Factory::makeAnnotation(tool, run.underlineStyle, run.color, geometry->bounds, geometry->lineRects, name));
            document.page(edit.pageIndex).annotations.push_back(annotation);
            PDFMarkupMutation addition;
            addition.pageIndex = edit.pageIndex;
            addition.tool = tool;
            addition.color = run.color;
            addition.underlineStyle = run.underlineStyle;
            addition.bounds = geometry->bounds;
            addition.rects = geometry->lineRects;
            addition.name = name;
            changes.push_back(std::move(addition));
        }
    }
    // Reached with nothing collected when the wanted spans equal the existing ones or have no line
    // rectangles.
    if (changes.empty()) return false;
    document.touch();
    persistence.enqueue(std::move(changes), filePath, std::move(onSaveError));
    return true;
}

bool matchesClear(const PDFAnnotation& annotation, PDFAnnotationCategory category, std::optional<PDFMarkupColor> color) {
    bool kind = false;
    if (category == PDFAnnotationCategory::note) {
        kind = isTextAnnotation(annotation);
    } else {
        // Requires toolOf() to give a tool for every category other than note, because the result
        // is dereferenced unchecked.
        kind = annotationMatchesTool(annotation, *toolOf(category));
    }
    if (!kind) return false;
    if (!color) return true;
    // Compares the nearest palette colour, so a shade from outside the palette is cleared along
    // with the colour it is closest to.
    return nearestMarkupColor(annotation) == *color;
}

// Returns the number of annotations matched and queued. A pop-up removed along with its note is
// not counted and gets no mutation of its own.
int clear(PDFAnnotationCategory category, std::optional<PDFMarkupColor> color, PDFMarkupDocument& document,
          const QString& filePath, Callback onSaveError, PDFMarkupPersistence& persistence) {
    std::vector<PDFMarkupMutation> changes;
    for (int pageIndex = 0; pageIndex < document.pageCount(); ++pageIndex) {
        // Must be a copy: the loop removes annotations from the page while it runs.
        const auto snapshot = document.page(pageIndex).annotations;
        const auto pageLines = [&](const QRectF& b) { return document.linesUnder(pageIndex, b); };
        for (const PDFAnnotationRef& annotation : snapshot) {
            if (!matchesClear(*annotation, category, color)) continue;
            PDFMarkupMutation change;
            change.pageIndex = pageIndex;
            change.bounds = annotation->bounds;
            if (category != PDFAnnotationCategory::note) {
                change.tool = *toolOf(category);
                change.color = nearestMarkupColor(*annotation);
                change.underlineStyle = isSquigglyAnnotation(*annotation) ? PDFUnderlineStyle::squiggly : PDFUnderlineStyle::straight;
                change.rects = markupLineRects(*annotation, pageLines);
                change.name = annotation->name;
                change.removesAnnotation = true;
            } else {
                // A fresh identifier matches no stored note, so a note without an ID is found in
                // the file by the origin of previousBounds instead.
                const QString id = annotation->noteID ? *annotation->noteID : freshNoteIdentifier();
                change.tool = PDFMarkupTool::highlight;
                change.color = PDFMarkupColor::blue;
                change.name = id;
                PDFNoteMutation note;
                note.previousBounds = annotation->bounds;
                note.bounds = annotation->bounds;
                note.name = id;
                note.contents = annotation->contents.value_or(QString());
                note.color = annotation->color.value_or(lightColor(PDFMarkupColor::yellow));
                note.editorSize = QSizeF(300, 240);
                // For a note the deletion is carried here; removesAnnotation is set only for text
                // markup.
                note.deletes = true;
                change.note = note;
                // Its pop-up goes with it, here as in the file.
                if (annotation->popupFileIndex >= 0) {
                    for (const PDFAnnotationRef& other : snapshot) {
                        // Both the index and the subtype must agree, so an annotation of another
                        // kind at that index is not removed by mistake.
                        if (other->fileIndex != annotation->popupFileIndex || normalizedSubtype(other->subtype) != u"popup")
                            continue;
                        document.removeAnnotation(pageIndex, other);
                        break;
                    }
                }
            }
            document.removeAnnotation(pageIndex, annotation);
            changes.push_back(std::move(change));
        }
    }
    if (changes.empty()) return 0;
    const int count = static_cast<int>(changes.size());
    document.touch();
    persistence.enqueue(std::move(changes), filePath, std::move(onSaveError));
    return count;
}

// Gives the replacement colour, or nothing when the annotation is to stay as it is: one with
// another author, of another kind, without a valid colour, or whose colour is no old shade.
std::optional<QColor> refreshedMarkupColor(const PDFAnnotation& annotation) {
    if (annotation.userName != QString::fromLatin1(kMarkupAuthor)) return std::nullopt;
    const QString type = normalizedSubtype(annotation.subtype);
    if (type != u"highlight" && type != u"underline" && type != u"squiggly" && type != u"strikeout") return std::nullopt;
    if (!annotation.color || !annotation.color->isValid()) return std::nullopt;
    const bool highlight = type == u"highlight";
    for (PDFMarkupColor k : kAllMarkupColors) {
        // Highlights are recognised by the light shade alone, line markup by the light or the half
        // shade. The first palette colour that matches decides.
        const bool old = within(*annotation.color, lightColor(k)) || (!highlight && within(*annotation.color, halfShadeColor(k)));
        if (!old) continue;
        if (highlight) return highlightAnnotationColor(k);
        // Black line markup keeps the colour it has, even when it matches an old shade.
        if (k == PDFMarkupColor::black) return std::nullopt;
        return lineColor(k);
    }
    return std::nullopt;
}

bool refreshMarkupColors(PDFMarkupDocument& document) {
    bool changed = false;
    for (int i = 0; i < document.pageCount(); ++i) {
        for (const PDFAnnotationRef& annotation : document.page(i).annotations) {
            if (auto color = refreshedMarkupColor(*annotation)) {
                // The object is changed in place, so other holders of the same reference see the
                // new colour too.
                annotation->color = *color;
                changed = true;
            }
        }
    }
    if (changed) document.touch();
    return changed;
}

}  // namespace tessaril::pdf::PDFTextMarkupWriter
