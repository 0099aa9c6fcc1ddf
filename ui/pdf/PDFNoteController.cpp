/*
 * Shows a PDF note in a floating card, records its edits and animates new notes into place. A
 * hover tick or a click leads to openEditor, which builds a PDFNotePanel and gives it callbacks;
 * the panel only reports presses, resizes and close requests, and the controller decides what
 * follows. Changes to text, colour and size, as well as deletions, go through recordChange, which
 * needs the note to be on a page still. The open note, its panel and the editing flag are shared
 * state that closeEditor clears together, after it has recorded the last text.
 */
#include "ui/pdf/PDFNoteController.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QScrollBar>
#include <QVariantAnimation>
#include <QWindow>

#include <algorithm>
#include <cmath>

#include "localization/L10n.hpp"
#include "pdf/PDFMarkupPersistence.hpp"
#include "pdf/PDFNotes.hpp"
#include "platform/SettingsStore.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/pdf/PDFDocumentView.hpp"
#include "ui/pdf/PDFNoteToolbarControl.hpp"
#include "ui/kit/TypedText.hpp"

namespace tessaril::ui {

namespace {

QString text(const char* key) { return pdf::localizedText(key); }

// In seconds; addNote turns it into the 350 ms of the animation.
constexpr double kFlightSeconds = 0.35;

// The note colours of the menus, without black.
constexpr pdf::PDFMarkupColor kNoteColors[] = {pdf::PDFMarkupColor::yellow, pdf::PDFMarkupColor::green,
                                               pdf::PDFMarkupColor::blue,   pdf::PDFMarkupColor::pink,
                                               pdf::PDFMarkupColor::purple, pdf::PDFMarkupColor::cyan};

// The card that flies from the toolbar button to a new note's place.
class NoteFlight : public QWidget {
public:
    NoteFlight(QWidget* parent, QColor color, double radius) : QWidget(parent), color_(color), radius_(radius) {
        // The card lies over the viewport while it flies, so clicks and hovering must pass through
        // to the page below.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color_);
        painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
    }

private:
    QColor color_;
    double radius_;
};

// The grip's cursor, made once: a diagonal double arrow, white under black so it shows on any card.
const QCursor& noteResizeCursor() {
    // Built on the first call and not at program start, because a QPixmap needs the running GUI
    // application.
    static const QCursor cursor = [] {
        QPixmap picture(24, 24);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;  // drawn in a y-down square: the arrow runs from top left to bottom right
        path.moveTo(5, 5);
        path.lineTo(19, 19);
        path.moveTo(5, 11);
        path.lineTo(5, 5);
        path.lineTo(11, 5);
        path.moveTo(13, 19);
        path.lineTo(19, 19);
        path.lineTo(19, 13);
        painter.setBrush(Qt::NoBrush);
        // The same path is stroked twice: 4 px of white, then 2 px of black on top, which leaves a
        // white rim of 1 px on either side.
        painter.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(path);
        painter.setPen(QPen(Qt::black, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(path);
        // Painting must end before the pixmap is copied into the cursor.
        painter.end();
        // The hot spot (12, 12) is the middle of the diagonal from (5, 5) to (19, 19).
        return QCursor(picture, 12, 12);
    }();
    return cursor;
}

}  // namespace

// MARK: Panel

PDFNotePanel::PDFNotePanel(QWidget* owner, QSizeF editorSize, const QColor& color, const QString& contents)
    : QWidget(owner, Qt::Tool | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint | Qt::WindowDoesNotAcceptFocus),
      color_(color) {
    setObjectName("pdf.note.panel");
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // A close must not delete the panel: the controller holds it and disposes of it in
    // closeEditor.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setMinimumSize(kMinimumSize);
    setMaximumSize(kMaximumSize);
    setMouseTracking(true);  // the strip's and the grip's cursors
    // A stored size is forced into the limits, so 100 x 900 becomes 180 x 700. The text view does
    // not exist yet, which works because Qt holds back the resize event of a hidden widget until
    // it is shown; resizeEvent uses text_ without a check.
    resize(editorSize.toSize().expandedTo(kMinimumSize).boundedTo(kMaximumSize));
    text_ = new QPlainTextEdit(this);
    text_->setObjectName("pdf.note.text");
    text_->setFrameShape(QFrame::NoFrame);
    // A panel starts as a preview, in step with allowsEditing_ being false; setAllowsEditing
    // returns early when the value is unchanged, so this state has to be set here.
    text_->setReadOnly(true);
    text_->setTextInteractionFlags(Qt::NoTextInteraction);
    text_->setPlainText(contents);
    text_->setFont(uiFont(12));
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    QPalette colours = text_->palette();
    colours.setColor(QPalette::Base, Qt::transparent);
    colours.setColor(QPalette::Text, Qt::black);
    colours.setColor(QPalette::PlaceholderText, QColor(0, 0, 0, 110));
    text_->setPalette(colours);
    text_->viewport()->setAutoFillBackground(false);
    // Two filters with different jobs: mouse presses on a text view arrive at its viewport, key
    // presses at the text view itself.
    text_->viewport()->installEventFilter(this);
    text_->installEventFilter(this);
}

// The card is inset by 12 px on all sides, so the strip spans the card's width and covers y from
// 12 to 38.
QRect PDFNotePanel::dragStrip() const { return QRect(12, 12, width() - 24, 26); }
// Ends 12 px from the window's right and bottom edges, which is the card's own corner. paintEvent
// draws the strokes from this rectangle and mousePressEvent tests it, so both follow a change
// here.
QRect PDFNotePanel::grip() const { return QRect(width() - 30, height() - 30, 18, 18); }

void PDFNotePanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The text starts at y = 40, just below the drag strip that ends at 38; a higher start would
    // take presses meant for moving the panel.
    text_->setGeometry(22, 40, width() - 44, height() - 68);
    // The window is cut to the card, so a display without a compositor shows no dark corners around it.
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()).adjusted(12, 12, -12, -12), 16, 16);
    setMask(QRegion(card.toFillPolygon().toPolygon()));
}

void PDFNotePanel::setAllowsEditing(bool allows) {
    if (allows == allowsEditing_) return;
    // Set before the window changes below, because changeEvent reads it: when editing ends, a loss
    // of activation caused by the switch is then not reported as another resignation.
    allowsEditing_ = allows;
    // Visibility and geometry are read first, since changing a window flag hides the widget.
    const bool shown = isVisible();
    const QRect frame = geometry();
    // A changed window flag recreates the window: shown again at the same place.
    setWindowFlag(Qt::WindowDoesNotAcceptFocus, !allows);
    setAttribute(Qt::WA_ShowWithoutActivating, !allows);
    text_->setReadOnly(!allows);
    text_->setTextInteractionFlags(allows ? Qt::TextEditorInteraction : Qt::NoTextInteraction);
    if (shown) {
        setGeometry(frame);
        show();
    }
    // Focus can be asked for only now, after the window has been given the flag that accepts it
    // and is shown again. The caret goes to the end so that typing continues the text.
    if (allows) {
        activateWindow();
        text_->setFocus(Qt::OtherFocusReason);
        text_->moveCursor(QTextCursor::End);
    } else {
        text_->clearFocus();
    }
}

void PDFNotePanel::setNoteColor(const QColor& color) {
    color_ = color;
    update();
}

void PDFNotePanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(12, 12, -12, -12);
    // The shadow in the 12-point margin: black at 0.22 in all, blurred over 10 points, 2 points down.
    constexpr int kShadowSteps = 10;
    // Filled shapes from the largest to the smallest overlap, so the tone deepens towards the
    // card. Each has alpha 6, from 255 * 0.22 / 10 = 5.61 rounded.
    for (int step = kShadowSteps; step >= 1; --step) {
        QPainterPath ring;
        ring.addRoundedRect(card.adjusted(-step, -step + 2, step, step + 2), 16 + step, 16 + step);
        painter.fillPath(ring, QColor(0, 0, 0, static_cast<int>(std::lround(255 * 0.22 / kShadowSteps))));
    }
    QPainterPath body;
    body.addRoundedRect(card, 16, 16);
    painter.fillPath(body, color_);
    // The grip: two short diagonal strokes in the lower right corner.
    const QRectF g = grip();
    // In a panel of 180 x 130 the grip spans (150, 100) to (168, 118), so the short stroke runs
    // from (159, 114) to (164, 109) and the long one from (155, 114) to (164, 105).
    painter.setPen(QPen(QColor(0, 0, 0, 64), 1));
    painter.drawLine(QPointF(g.right() - 9, g.bottom() - 4), QPointF(g.right() - 4, g.bottom() - 9));
    painter.drawLine(QPointF(g.right() - 13, g.bottom() - 4), QPointF(g.right() - 4, g.bottom() - 13));
}

void PDFNotePanel::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // The starting point is kept in global coordinates because the window moves under the pointer,
    // which would shift local ones during the drag.
    pressGlobal_ = event->globalPosition().toPoint();
    pressGeometry_ = geometry();
    // The grip returns before onActivate, so a preview can be resized without turning into an
    // editor.
    if (grip().contains(event->position().toPoint())) {
        drag_ = Drag::resize;
        return;
    }
    // A press on the strip both arms the move and activates the note; elsewhere on the card it
    // only activates.
    drag_ = dragStrip().contains(event->position().toPoint()) ? Drag::move : Drag::none;
    if (onActivate) onActivate();
}

void PDFNotePanel::updateCursor(QPoint at) {
    if (grip().contains(at)) {
        setCursor(noteResizeCursor());
    } else if (dragStrip().contains(at)) {
        setCursor(Qt::OpenHandCursor);
    } else {
        unsetCursor();
    }
}

void PDFNotePanel::mouseMoveEvent(QMouseEvent* event) {
    // During a drag the cursor stays as it was, even when the pointer runs off the strip or the
    // grip.
    if (drag_ == Drag::none) updateCursor(event->position().toPoint());
    // Measured from the press and not from the last event, so rounding and clamping do not add up.
    // A press at (500, 300) on a panel at (400, 280), dragged to (530, 310), puts the panel at
    // (430, 290).
    const QPoint delta = event->globalPosition().toPoint() - pressGlobal_;
    if (drag_ == Drag::move) {
        move(pressGeometry_.topLeft() + delta);
    } else if (drag_ == Drag::resize) {
        // The top left corner stays; the size is kept within the editor's limits.
        const QSize size = (pressGeometry_.size() + QSize(delta.x(), delta.y())).expandedTo(kMinimumSize).boundedTo(kMaximumSize);
        setGeometry(QRect(pressGeometry_.topLeft(), size));
    }
}

void PDFNotePanel::mouseReleaseEvent(QMouseEvent*) {
    // The drag is cleared before the callback runs, so the callback finds the panel at rest. Only
    // a resize is reported, as a note stores the size of its editor but not the panel's position.
    const Drag finished = drag_;
    drag_ = Drag::none;
    if (finished == Drag::resize && onResizeFinished) onResizeFinished();
}

void PDFNotePanel::keyPressEvent(QKeyEvent* event) {
    // Reached when the panel itself gets the key; while the text view has the focus, eventFilter
    // catches the same shortcut.
    if (event->key() == Qt::Key_W && event->modifiers() == Qt::ControlModifier) {
        if (onRequestClose) onRequestClose();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PDFNotePanel::closeEvent(QCloseEvent* event) {
    // The owner closes the editor; the window itself only asks.
    if (onRequestClose) {
        event->ignore();
        onRequestClose();
        return;
    }
    QWidget::closeEvent(event);
}

void PDFNotePanel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Only a panel being edited reports the loss of activation; a preview does not take the focus
    // and has nothing to end.
    if (event->type() == QEvent::ActivationChange && allowsEditing_ && !isActiveWindow() && onResignEditing) {
        onResignEditing();
    }
}

bool PDFNotePanel::eventFilter(QObject* watched, QEvent* event) {
    // The press is not consumed: the call falls through to the base filter, and the text view
    // still receives the event.
    if (event->type() == QEvent::MouseButtonPress && watched == text_->viewport() && !allowsEditing_ && onActivate) {
        onActivate();
    }
    if (event->type() == QEvent::KeyPress && watched == text_) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_W && key->modifiers() == Qt::ControlModifier) {
            if (onRequestClose) onRequestClose();
            // Consumed, so the text view does not handle the shortcut as well.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// MARK: Controller

PDFNoteController::PDFNoteController(PDFDocumentView& view) : QObject(&view), view_(view) {
    // The clock runs before the first tick, since checkHover reads its elapsed time.
    clock_.start();
    hoverTimer_.setInterval(80);
    connect(&hoverTimer_, &QTimer::timeout, this, [this] {
        // While another application is in front, ticks are skipped: no preview opens and an open
        // one is not closed by hovering.
        if (QGuiApplication::applicationState() == Qt::ApplicationActive) checkHover(QCursor::pos());
    });
    hoverTimer_.start();
}

PDFNoteController::~PDFNoteController() { tearDown(); }

// Ends everything that would act later: the timer, a flight under way and the editor, whose text
// is recorded on closing. The destructor calls it too; after an earlier call it finds no flight
// and no panel left.
void PDFNoteController::tearDown() {
    hoverTimer_.stop();
    if (pendingFlight_) {
        auto finish = std::move(pendingFlight_);
        pendingFlight_ = nullptr;
        finish();
    }
    closeEditor();
}

// Finds the page by comparing pointers over all pages, so the cost grows with the document. It
// gives -1 for a null note, without a document, or for a note no longer on a page; callers use
// that as their test for whether the note still belongs to the document.
int PDFNoteController::pageOf(const pdf::PDFAnnotation* note) const {
    auto* document = view_.document();
    if (!document || !note) return -1;
    for (int i = 0; i < document->pageCount(); ++i)
        for (const auto& a : document->page(i).annotations)
            if (a.get() == note) return i;
    return -1;
}

QRectF PDFNoteController::noteRectInView(const pdf::PDFAnnotationRef& note) const {
    const int page = pageOf(note.get());
    if (page < 0) return {};
    return view_.viewRectFromPage(page, note->bounds);
}

void PDFNoteController::handle(const QString& requestID, pdf::PDFMarkupColor color, bool addsNote,
                               std::optional<QPointF> sourceGlobal) {
    if (requestID == lastRequest_) return;
    // Remembered even when nothing comes of the request, so repeating the same id later has no
    // effect either.
    lastRequest_ = requestID;
    if (addsNote) {
        addNote(color, sourceGlobal);
    } else if (selected_) {
        setColor(color, selected_);
    }
}

void PDFNoteController::activate(const pdf::PDFAnnotationRef& note) {
    // A click on the note whose preview is open turns it into an editor, and a second click closes
    // it. For another note, openEditor replaces the panel.
    if (note && note == selected_ && panel_) {
        if (editing_) {
            closeEditor();
        } else {
            beginEditing();
        }
        return;
    }
    openEditor(note, true);
}

void PDFNoteController::openEditor(const pdf::PDFAnnotationRef& note, bool edit) {
    // The previous editor goes first, before the note is checked, so a null note or one off its
    // page still closes what was open.
    closeEditor();
    QWidget* window = view_.window();
    const int page = pageOf(note.get());
    if (!note || !window || page < 0) return;
    selected_ = note;
    const QSizeF size = pdf::noteEditorSize(*note);
    auto* panel = new PDFNotePanel(window, size, note->color.value_or(pdf::lightColor(pdf::PDFMarkupColor::blue)),
                                   note->contents.value_or(QString()));
    // The callback holds the note weakly, so a panel waiting for deletion does not keep a removed
    // note alive.
    std::weak_ptr<pdf::PDFAnnotation> weakNote = note;
    QPointer<PDFNoteController> self(this);
    panel->onActivate = [self] {
        if (self && !self->editing_) self->beginEditing();
    };
    panel->onResizeFinished = [self, weakNote] {
        if (auto n = weakNote.lock(); self && n) self->recordChange(n, std::nullopt, false);
    };
    panel->onResignEditing = [self] {
        // Queued because the report comes from inside the panel's own change event, and endEditing
        // changes a window flag, which recreates that very window.
        if (self) QMetaObject::invokeMethod(self, [self] { if (self) self->endEditing(); }, Qt::QueuedConnection);
    };
    panel->onRequestClose = [self] {
        if (self) self->closeEditor();
    };
    connect(panel->textView(), &QPlainTextEdit::textChanged, this, [this, panel] {
        // A signal from a replaced panel or from a preview is ignored; otherwise text could land
        // in the wrong note. Each accepted edit is recorded at once.
        if (!selected_ || panel != panel_ || !editing_) return;
        selected_->contents = typedText(*panel->textView()->document());
        recordChange(selected_, std::nullopt, false);
    });
    // Beside the note: level with its top, 8 px to its right, kept on the screen; a panel taller than the
    // screen keeps its top (and its drag strip) on it.
    const QRectF r = noteRectInView(note);
    const QPoint topRight = view_.viewport()->mapToGlobal(r.topRight().toPoint());
    const QPoint topLeft = view_.viewport()->mapToGlobal(r.topLeft().toPoint());
    QRect screen = window->frameGeometry();
    // The work area without task bars is preferred; the window's own frame serves when no screen
    // is known.
    if (QScreen* s = window->screen()) screen = s->availableGeometry();
    const int w = panel->width(), h = panel->height();
    // The + 1 is there because QRect::right() is the last pixel inside. On a screen from 0 to 1919
    // a panel 220 wide may start at 1700 at most, so a note whose right edge is at 1800 gets its
    // panel at 1700 instead of 1808.
    const int x = std::min(screen.right() + 1 - w, std::max(screen.left(), topRight.x() + 8));
    const int y = std::max(screen.top(), std::min(screen.bottom() + 1 - h, topLeft.y()));
    panel->move(x, y);
    // Stored before show and beginEditing, since beginEditing and the text handler both work on
    // panel_.
    panel_ = panel;
    panel->show();
    if (edit) beginEditing();
    // Set last: checkViewport does nothing without an anchor, so scrolling cannot close the editor
    // while it is still being set up.
    editorAnchor_ = r.center();
}

void PDFNoteController::beginEditing() {
    if (!panel_) return;
    if (onInteraction) onInteraction();
    editing_ = true;
    panel_->setAllowsEditing(true);
}

void PDFNoteController::endEditing() {
    if (!editing_) return;
    // Recorded while the note is still selected, so the panel's present size is stored with it.
    if (selected_) recordChange(selected_, std::nullopt, false);
    editing_ = false;
    if (panel_) panel_->setAllowsEditing(false);
    // A panel that falls back to a preview gets the full 250 ms before hovering may close it.
    hoverLeftAt_.reset();
}

void PDFNoteController::closeEditor() {
    editorAnchor_.reset();
    hoverLeftAt_.reset();
    hoverNote_.reset();
    if (panel_) {
        // Hiding the panel takes away its activation, which would otherwise queue an endEditing
        // for an editor already gone.
        panel_->onResignEditing = nullptr;
        if (selected_) {
            const QString typed = typedText(*panel_->textView()->document());
            // A preview whose text equals the note's contents is closed without a record, so mere
            // hovering does not queue a save for it.
            if (editing_ || !selected_->contents || *selected_->contents != typed) {
                selected_->contents = typed;
                recordChange(selected_, std::nullopt, false);
            }
        }
    }
    editing_ = false;
    if (panel_) {
        PDFNotePanel* panel = panel_;
        // Cleared before the panel is hidden, so code that runs in response already finds no open
        // editor.
        panel_ = nullptr;
        panel->onRequestClose = nullptr;
        panel->onActivate = nullptr;
        panel->onResizeFinished = nullptr;
        panel->hide();
        // Deferred, because the call may come from the panel's own key or close event, which still
        // has to return into it.
        panel->deleteLater();
    }
    selected_.reset();
}

// The single way from a changed note to the save queue. The note must already hold its new values,
// as the change is built from them. Without previousBounds the note counts as unmoved, and its
// current bounds are sent as both old and new.
void PDFNoteController::recordChange(const pdf::PDFAnnotationRef& note, std::optional<QRectF> previousBounds, bool deletes) {
    auto* document = view_.document();
    const int page = pageOf(note.get());
    if (!document || page < 0) return;
    // The stored identity, whatever its text (an empty one too, so that the file's copy is found by it).
    const QString id = note->noteID ? *note->noteID : pdf::freshNoteIdentifier();
    note->noteID = id;
    QSizeF editorSize = pdf::noteEditorSize(*note);
    // For the open note the live panel size wins over the stored one; this is how a resize reaches
    // the note.
    if (note == selected_ && panel_) editorSize = panel_->size();
    note->noteEditorSize = std::vector<double>{editorSize.width(), editorSize.height()};
    pdf::PDFMarkupMutation change;
    change.pageIndex = page;
    change.bounds = note->bounds;
    change.name = id;
    change.note = pdf::PDFNoteMutation{previousBounds.value_or(note->bounds), note->bounds, id, note->contents.value_or(QString()),
                                       note->color.value_or(pdf::lightColor(pdf::PDFMarkupColor::blue)), editorSize, deletes};
    view_.saveQueue().enqueue({change}, view_.filePath(), view_.saveFailureReport());
    document->touch();
    view_.viewport()->update();
    if (onChanged) onChanged();
}

void PDFNoteController::setColor(pdf::PDFMarkupColor color, const pdf::PDFAnnotationRef& note) {
    if (!note) return;
    // Changed on the note first, because recordChange reads the colour from there.
    note->color = pdf::lightColor(color);
    if (note == selected_ && panel_) panel_->setNoteColor(*note->color);
    recordChange(note, std::nullopt, false);
}

void PDFNoteController::deleteNote(const pdf::PDFAnnotationRef& note) {
    const int page = pageOf(note.get());
    if (page < 0) return;
    // Closing may record the last typed text, so that change is queued ahead of the deletion.
    if (note == selected_) closeEditor();
    // Must come before removeAnnotation: once the note is off its page, pageOf gives -1 and the
    // deletion would not be queued.
    recordChange(note, std::nullopt, true);
    view_.document()->removeAnnotation(page, note);
    view_.viewport()->update();
    // Called again because the call in recordChange came while the note was still on its page.
    if (onChanged) onChanged();
}

// Needs a non-null note. The actions hold it weakly, and a choice made after the note is gone does
// nothing.
QMenu* PDFNoteController::noteMenu(const pdf::PDFAnnotationRef& note, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName("pdf.note.menu");
    // A colour outside the menu's set is matched to its nearest markup colour; a note without a
    // colour has no item checked.
    const auto current = note->color ? std::optional(pdf::nearestMarkupColor(*note->color)) : std::nullopt;
    std::weak_ptr<pdf::PDFAnnotation> weakNote = note;
    for (pdf::PDFMarkupColor color : kNoteColors) {
        auto* action = menu->addAction(QIcon(QPixmap::fromImage(pdf::swatchImage(color, false, menu->devicePixelRatioF()))),
                                       pdf::localizedName(color));
        action->setObjectName("pdf.note.menu." + QString::number(pdf::rawValue(color)));
        action->setCheckable(true);
        action->setChecked(current == color);
        action->setData(pdf::rawValue(color));
        connect(action, &QAction::triggered, this, [this, weakNote, color] {
            auto n = weakNote.lock();
            if (!n) return;
            // The toolbar's note colour follows the menu.
            setCurrentPDFNoteColor(color);
            setColor(color, n);
        });
    }
    menu->addSeparator();
    auto* remove = menu->addAction(text("删除"));
    remove->setObjectName("pdf.note.menu.delete");
    connect(remove, &QAction::triggered, this, [this, weakNote] {
        if (auto n = weakNote.lock()) deleteNote(n);
    });
    return menu;
}

std::optional<std::pair<int, QRectF>> PDFNoteController::freeSpotForNewNote() const {
    auto* document = view_.document();
    if (!document || document->pageCount() == 0) return std::nullopt;
    const auto centre = view_.pagePointAt(view_.viewport()->rect().center());
    // When the centre of the view hits no page, the current page is used, with a negative index
    // raised to 0.
    const int page = centre ? centre->first : std::max(0, view_.currentPageIndex());
    const QSizeF size = document->page(page).size;
    const QRectF viewport = view_.viewport()->rect();
    // The two mapped corners may come in either order, so the rectangle is normalised before it is
    // cut to the page.
    const QRectF visible = pdf::standardized(QRectF(view_.pagePointFromView(page, viewport.topLeft()),
                                                    view_.pagePointFromView(page, viewport.bottomRight())))
                               .intersected(QRectF(QPointF(0, 0), size));
    if (visible.width() < pdf::kNoteSide || visible.height() < pdf::kNoteSide) return std::nullopt;
    const QPointF target = visible.center();
    const auto& pageText = document->text(page);
    // Lower is better. Text under the square or within 4 units of it costs 100000, another
    // annotation 1000000, and the distance to the centre is added. A free square 150 away scores
    // 150 and beats a centred one over text at 100000; if none is free, text is covered before
    // another note. Each penalty counts once, hence the breaks.
    const auto score = [&](const QRectF& square) {
        const QRectF grown = square.adjusted(-4, -4, 4, 4);
        double value = 0;
        for (const auto& range : pageText.rangesInRect(grown)) {
            if (!pageText.text().mid(range.location, range.length).trimmed().isEmpty()) {
                value += 100000;
                break;
            }
        }
        for (const auto& a : document->page(page).annotations) {
            if (a->bounds.intersects(grown)) {
                value += 1000000;
                break;
            }
        }
        const QPointF d = square.center() - target;
        return value + std::hypot(d.x(), d.y());
    };
    std::optional<QRectF> best;
    double bestScore = 0;
    for (int j = 0; j <= 4; ++j) {
        for (int i = 0; i <= 4; ++i) {
            // Five positions per axis, from edge to edge: with 400 units to spare they lie at 0,
            // 100, 200, 300 and 400, so a square does not leave the visible part.
            const QRectF square(visible.left() + (visible.width() - pdf::kNoteSide) * i / 4.0,
                                visible.top() + (visible.height() - pdf::kNoteSide) * j / 4.0, pdf::kNoteSide, pdf::kNoteSide);
            const double s = score(square);
            // With equal scores the earlier square stays, that is the upper or left one in the
            // order of the loops.
            if (!best || s < bestScore) {
                best = square;
                bestScore = s;
            }
        }
    }
    return std::make_pair(page, *best);
}

void PDFNoteController::addNote(pdf::PDFMarkupColor color, std::optional<QPointF> sourceGlobal) {
    // Only one flight runs at a time. The callback is moved out and the member cleared before the
    // call, so the old flight already counts as over while it is being finished.
    if (pendingFlight_) {
        auto finish = std::move(pendingFlight_);
        pendingFlight_ = nullptr;
        finish();
    }
    closeEditor();
    auto* document = view_.document();
    const auto spot = freeSpotForNewNote();
    // Without room no note is added, though the open editor has been closed by then.
    if (!document || !spot) return;
    auto note = std::make_shared<pdf::PDFAnnotation>();
    note->subtype = QStringLiteral("Text");
    note->bounds = spot->second;
    note->color = pdf::lightColor(color);
    note->contents = QString();
    note->userName = QString::fromLatin1(pdf::kMarkupAuthor);
    note->noteID = pdf::freshNoteIdentifier();
    // The note has to be on its page before recordChange, which otherwise finds no page and
    // records nothing.
    document->page(spot->first).annotations.push_back(note);
    recordChange(note, std::nullopt, false);
    // recordChange has only scheduled a repaint, so this takes effect before the note could be
    // painted. The pointer serves for comparison and does not own the note.
    hidden_ = note.get();
    QWidget* window = view_.window();
    // Without a starting point, with reduced motion or without a visible window, the note appears
    // at once and its editor opens.
    if (!sourceGlobal || AccessibilityPrefs::shared().reduceMotion() || !window || !window->isVisible()) {
        finishFlight(note, true);
        return;
    }
    // The flight: a card the size of the note on a curve from the button to the note's place.
    const QRectF target = view_.viewRectFromPage(spot->first, spot->second);
    const QPointF start = view_.viewport()->mapFromGlobal(*sourceGlobal);
    auto* card = new NoteFlight(view_.viewport(), *note->color, 9 * view_.scaleFactor());
    card->resize(target.size().toSize());
    card->move((start - QPointF(target.width() / 2, target.height() / 2)).toPoint());
    card->show();
    card->raise();
    flight_ = card;
    auto* animation = new QVariantAnimation(card);
    animation->setDuration(static_cast<int>(kFlightSeconds * 1000));
    animation->setEasingCurve(easeInOutCurve());
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    const QPointF end = target.center();
    // The control point is level with the start and straight above or below the end, so the card
    // first travels sideways. From (100, 0) to (500, 400) it is (500, 0), and at t = 0.5 the
    // card's centre is at (400, 100).
    const QPointF control(end.x(), start.y());
    QPointer<NoteFlight> weakCard(card);
    connect(animation, &QVariantAnimation::valueChanged, card, [weakCard, start, control, end](const QVariant& value) {
        const double t = value.toDouble();
        const QPointF p = (1 - t) * (1 - t) * start + 2 * (1 - t) * t * control + t * t * end;
        if (weakCard) weakCard->move((p - QPointF(weakCard->width() / 2.0, weakCard->height() / 2.0)).toPoint());
    });
    std::weak_ptr<pdf::PDFAnnotation> weakNote = note;
    // Ended early (another note is added): the note shows, without an editor.
    pendingFlight_ = [this, weakCard, weakNote] {
        if (weakCard) weakCard->deleteLater();
        if (auto n = weakNote.lock()) finishFlight(n, false);
    };
    connect(animation, &QVariantAnimation::finished, this, [this, weakCard, weakNote] {
        // A flight ended early may still report its finish before its card is deleted. Then either
        // nothing is pending or flight_ is a newer card, and the late signal must not end that
        // one.
        if (!pendingFlight_ || flight_ != weakCard) return;
        pendingFlight_ = nullptr;
        if (weakCard) weakCard->deleteLater();
        if (auto n = weakNote.lock()) finishFlight(n, true);
    });
    animation->start();
}

void PDFNoteController::finishFlight(const pdf::PDFAnnotationRef& note, bool opensEditor) {
    if (hidden_ == note.get()) hidden_ = nullptr;
    view_.viewport()->update();
    // The note has to be unhidden before this, as its editor opens beside it. After an early end
    // no editor opens, since a newer note or the teardown follows.
    if (opensEditor && view_.window()) activate(note);
}

void PDFNoteController::checkViewport() {
    if (!selected_ || !editorAnchor_) return;
    // The anchor is where the note's centre lay in the viewport when the editor opened, so the
    // distance below is how far the note has been scrolled or zoomed away.
    const int page = pageOf(selected_.get());
    if (page < 0) return;
    const QRectF r = noteRectInView(selected_);
    const QPointF d = r.center() - *editorAnchor_;
    const double distance = std::hypot(d.x(), d.y());
    const auto middle = view_.pagePointAt(view_.viewport()->rect().center());
    // Another page in the middle closes the editor early, but only after more than 4 px of
    // movement: a note near a page edge may have been opened with the other page already in the
    // middle.
    if (middle && middle->first != page && distance > 4) {
        closeEditor();
        return;
    }
    // Half the viewport's height, held between 160 and 280: a height of 400 allows 200 px, one of
    // 800 allows 280.
    const double limit = std::clamp(view_.viewport()->height() / 2.0, 160.0, 280.0);
    const QRectF around = QRectF(view_.viewport()->rect()).adjusted(-48, -80, 48, 80);
    if (distance > limit || !around.intersects(r)) closeEditor();
}

void PDFNoteController::checkHover(QPointF globalPointer) { checkHover(globalPointer, clock_.elapsed()); }

void PDFNoteController::checkHover(QPointF globalPointer, qint64 now) {
    // While a modal scope is open, an editor is closed even during editing, with its text
    // recorded, and hovering starts afresh afterwards.
    if (!TooltipPresenter::shared().modalScopes().empty()) {
        if (selected_) closeEditor();
        hoverNote_.reset();
        return;
    }
    QWidget* window = view_.window();
    if (!window || !window->isVisible()) return;
    const QPoint local = view_.viewport()->mapFromGlobal(globalPointer.toPoint());
    pdf::PDFAnnotationRef candidate;
    if (view_.viewport()->rect().contains(local)) {
        if (auto hit = view_.noteAt(local)) candidate = hit->second;
    }
    if (selected_) {
        if (panel_ && !editing_) {
            const QRectF r = noteRectInView(selected_);
            const QRect noteGlobal(view_.viewport()->mapToGlobal(r.topLeft().toPoint()), r.size().toSize());
            // The united rectangle also covers the gap between note and panel, so the pointer can
            // cross it without the preview closing; 8 px are added around it.
            if (noteGlobal.united(panel_->frameGeometry()).adjusted(-8, -8, 8, 8).contains(globalPointer.toPoint())) {
                hoverLeftAt_.reset();
                return;
            }
            if (!hoverLeftAt_) hoverLeftAt_ = now;
            // With ticks of 80 ms the fourth one after the first outside closes the preview: 240
            // ms is too short, 320 ms is enough.
            if (now - *hoverLeftAt_ >= 250) closeEditor();
        }
        // An open editor blocks new previews. If it was closed just above, the code goes on and
        // the note now under the pointer can start its wait in the same tick.
        if (selected_) return;
    }
    const auto hovered = hoverNote_.lock();
    // A new note under the pointer restarts the wait. With ticks of 80 ms its preview opens on the
    // seventh after this one, at 560 ms, as 480 falls short of 500.
    if (candidate && candidate != hovered) {
        hoverNote_ = candidate;
        hoverStartedAt_ = now;
    } else if (candidate && now - hoverStartedAt_ >= 500) {
        openEditor(candidate, false);
    } else if (!candidate && hovered) {
        // Leaving the note forgets it, so coming back needs the full wait again.
        hoverNote_.reset();
    }
}

}  // namespace tessaril::ui
