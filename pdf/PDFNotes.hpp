#pragma once

#include <QColor>
#include <QDateTime>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <vector>

#include "pdf/PDFAnnotationModel.hpp"

class QPDF;
class QPDFObjectHandle;

// Sticky notes: PDF text annotations shown as the app's 36 × 36 note icon, with their identity, stored bounds
// and editor size kept in three keys of the annotation.
namespace tessaril::pdf {

inline constexpr double kNoteSide = 36;

// One change of one note, replayed on the file by the save queue.
struct PDFNoteMutation {
    QRectF previousBounds;
    QRectF bounds;
    QString name;  // the note's TessarilNoteID
    QString contents;
    QColor color;
    QSizeF editorSize{300, 240};
    bool deletes = false;
    bool operator==(const PDFNoteMutation&) const = default;
};

// The editor size stored with a note, clamped (180…800 × 130…700); 300 × 240 when missing or malformed.
QSizeF noteEditorSize(const PDFAnnotation& annotation);
// The origin a loaded note shows at: the stored bounds' origin when valid, else the annotation's own.
QPointF noteOrigin(const PDFAnnotation& annotation);
// A text annotation as the app shows it: 36 × 36 at its origin, everything else kept; the appearance dropped.
PDFAnnotation normalizedNote(const PDFAnnotation& annotation);
// Normalises every text annotation of a page in memory, each made-over note a new object after the page's other
// annotations; returns how many changed.
int normalizeStickyNotes(std::vector<PDFAnnotationRef>& page);
// The characters a note's icon shows: its first four user-perceived characters once every white space
// character (spaces, tabs, line breaks) is taken out.
std::vector<QString> noteIconCharacters(const QString& contents);
// A fresh note identity: an upper-case UUID.
QString freshNoteIdentifier();

// Applies a change to a page of a file opened by qpdf. The stored note is the first text annotation whose
// TessarilNoteID equals the name, or that has no ID and sits at the previous bounds' origin (notes from other
// programs keep their own size in the file, so their origin finds them). A deletion of a missing note changes
// nothing; an update of a missing note adds one.
void applyNoteMutation(QPDF& pdf, QPDFObjectHandle page, const PDFNoteMutation& change, const QDateTime& now);

}  // namespace tessaril::pdf
