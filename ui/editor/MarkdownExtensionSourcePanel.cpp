/*
 * Opens a card over a note's window in which the source of one attachment, or of the whole note,
 * can be edited and written back through the view's edit request. Opening sorts the target into a
 * content kind, which decides the card's size and editor. Edits flow from the field into the
 * model; the model's signals run a refresh that copies its state back into the widgets, while
 * preview requests go out when the text, pane width or appearance changes. A successful save, a
 * deletion, a cancel and the hiding of the window end in the same teardown, which does its work
 * once.
 */
#include "ui/editor/MarkdownExtensionSourcePanel.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QUuid>
#include <QVBoxLayout>

#include "localization/L10n.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "markdown/extensions/MarkdownFlowchartSource.hpp"
#include "ui/editor/MarkdownDiagramCanvas.hpp"
#include "ui/editor/MarkdownMermaidSplitView.hpp"
#include "ui/editor/MarkdownPaneOutline.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/window/ModalClose.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/window/StandardModalOverlay.hpp"
#include "ui/kit/TypedText.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;
namespace mx = tessaril::markdown::extensions;

namespace {

QString l10n(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

// The text of `key` on a label or button, again in the new language after every switch.
void translate(QWidget* widget, const char* key) {
    // The lambda keeps the bare `key` pointer and not a copy of the text, so a caller must pass a
    // string that outlives the widget; the calls in here pass literals. A widget that is neither a
    // label nor a button keeps its text and merely has its geometry updated.
    retranslateOnLanguageChange(widget, [widget, key] {
        if (auto* label = qobject_cast<QLabel*>(widget)) label->setText(l10n(key));
        else if (auto* button = qobject_cast<QAbstractButton*>(widget)) setModalActionButtonTitle(button, l10n(key));
        widget->updateGeometry();
    });
}

// Name of the dynamic property on the note view that points to its open popover. open() sets it,
// openFor() reads it and tearDown() clears it, which is what limits a view to one popover at a
// time.
const char* const kProperty = "tessaril.extensionSourcePopover";

// The card: the chrome colour to its rounded edges with a faint inner border; Escape cancels.
class SourcePanel final : public QDialog {
public:
    // Qt::Dialog makes the card a window of its own although it has a parent, so its position is
    // in screen coordinates; placePanel() maps to global for that reason. The translucent
    // background lets the area outside the rounded corners show through.
    explicit SourcePanel(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
        setAttribute(Qt::WA_TranslucentBackground);
    }
    // Does the closing for reject(): the dialog does not hide itself, so without this callback
    // Escape would have no effect.
    std::function<void()> onCancel;
    // Return and Enter outside a text field: the card's default action.
    std::function<void()> onDefault;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half-pixel inset puts the one-pixel border on pixel centres: on a card 600 wide the
        // path runs from 0.5 to 599.5, and the line stays sharp and inside the widget.
        const QPainterPath card = continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16);
        painter.fillPath(card, palette::themeChromeColor());
        QColor border = palette::primaryText();
        border.setAlphaF(0.08);
        painter.setPen(QPen(border, 1));
        painter.drawPath(card);
    }
    // QDialog::reject() is left out on purpose of the flow here: hiding and deleting the card
    // belong to the popover's tearDown(), which onCancel reaches. QDialog sends Escape and a
    // window close through this method too.
    void reject() override {
        if (onCancel) onCancel();
    }
    // Ctrl+W closes like Escape; with Shift or another modifier it is not a close request.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_W && event->modifiers() == Qt::ControlModifier) {
            reject();
            return;
        }
        // The keypad's Enter carries KeypadModifier, so that bit is masked out before the test for
        // no modifiers; Shift+Return still goes on to QDialog. Returning here also keeps QDialog
        // from looking for a default push button of its own.
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
            (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            if (onDefault) onDefault();
            return;
        }
        QDialog::keyPressEvent(event);
    }
    // Without a compositor a translucent window shows black corners: the card's outline also clips it.
    void resizeEvent(QResizeEvent* event) override {
        QDialog::resizeEvent(event);
        const QPainterPath outline = continuousRoundedRect(QRectF(rect()), 16);
        // The mask has to be rebuilt at every new size, since a region left from a smaller card
        // would cut off the part that was added.
        setMask(QRegion(outline.toFillPolygon().toPolygon()));
    }
};

// The green dot of the preview header: on-device rendering, in the system green of the current appearance.
class LocalDot final : public QWidget {
public:
    explicit LocalDot(QWidget* parent) : QWidget(parent) { setFixedSize(5, 5); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette::green());
        painter.drawEllipse(QRectF(rect()));
    }
};

// The dimming over the note's window; it takes every click meant for the note.
class Mask final : public QWidget {
public:
    // Without a system background Qt does not fill the widget before paintEvent(), so the note
    // stays visible under the half-transparent black.
    explicit Mask(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_NoSystemBackground); }

protected:
    // The alpha comes to 56 of 255, as 0.22 * 255 is 56.1 before rounding.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(0, 0, 0, qRound(0.22 * 255))); }
};

// A wrapping line of text in red: the error lines under the editor and the preview.
QLabel* errorLabel(const char* objectName, QWidget* parent) {
    QLabel* label = makeSourcePanelLabel(QString(), 12, false, parent);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setWordWrap(true);
    setSourcePanelLabelTone(label, SourcePanelLabelTone::error);
    return label;
}

// Looks at the attachment attribute of the first character in the request's range. An empty string
// comes back, and `*kind` stays as it was, when the range starts at or past the end of the text,
// when there is no attachment, or when the attachment is not a Markdown extension. The constructor
// uses just the kind and drops the returned string.
QString attachmentKindAt(const MarkdownNativeTextView& view, const MarkdownSourceEditRequest& request,
                         std::optional<md::MarkdownExtensionKind>* kind) {
    (void)request;
    if (request.range.location >= view.text().length()) return {};
    const QVariant value = view.text().attribute(md::DisplayKey::attachment, request.range.location);
    if (!value.canConvert<md::MarkdownAttachmentRef>()) return {};
    if (const auto* extension = dynamic_cast<md::MarkdownExtensionAttachment*>(value.value<md::MarkdownAttachmentRef>().object.get())) {
        *kind = extension->kind;
        return md::rawValue(extension->kind);
    }
    return {};
}

}  // namespace

// A view without the property yields an invalid QVariant, which converts to a null QObject
// pointer, so the answer for "nothing open" is nullptr, the same as for a null view.
MarkdownExtensionSourcePopover* MarkdownExtensionSourcePopover::openFor(const MarkdownNativeTextView* view) {
    if (!view) return nullptr;
    return qobject_cast<MarkdownExtensionSourcePopover*>(view->property(kProperty).value<QObject*>());
}

// With an index the request is for the attachment there and the card offers deletion; without one
// it is for the whole note. The popover is a child of the view and deletes itself after closing,
// so the caller must neither delete the returned pointer nor keep it past that point. A view that
// already has a popover gets nullptr, not the existing one.
MarkdownExtensionSourcePopover* MarkdownExtensionSourcePopover::open(MarkdownNativeTextView* view,
                                                                     std::optional<qsizetype> index) {
    // A read-only view offers no request; a view outside a shown window has nowhere to put the panel.
    if (!view || openFor(view) || !view->isVisible() || !view->window()) return nullptr;
    auto request = view->makeSourceEditRequest(index);
    if (!request) return nullptr;
    auto* popover = new MarkdownExtensionSourcePopover(view, std::move(*request), index.has_value());
    // Stored before the handler is called, so that a handler asking openFor() already finds this
    // popover. tearDown() keeps the matching order and clears the property before it calls the
    // handler.
    view->setProperty(kProperty, QVariant::fromValue<QObject*>(popover));
    if (view->editingContextChangeHandler) view->editingContextChangeHandler();
    popover->show();
    return popover;
}

// Settles the content kind for the popover's whole life. For a whole note `kind` stays empty, so
// both comparisons below are false and the model gets neither a diagram nor a formula. The formula
// editor is chosen by what the model made of the source and not by the attachment kind alone: if
// formulaSource() is empty, the card falls back to the plain source field. Later code relies on
// this when it dereferences formulaSource() for Content::formula.
MarkdownExtensionSourcePopover::MarkdownExtensionSourcePopover(MarkdownNativeTextView* view,
                                                               MarkdownSourceEditRequest request, bool allowsDeletion)
    : QObject(view), owner_(view), parentWindow_(view->window()), request_(std::move(request)),
      allowsDeletion_(allowsDeletion), tooltipScope_(QUuid::createUuid().toString(QUuid::WithoutBraces)) {
    std::optional<md::MarkdownExtensionKind> kind;
    if (allowsDeletion_) attachmentKindAt(*view, request_, &kind);
    const bool isMermaid = kind == md::MarkdownExtensionKind::mermaid;
    std::optional<md::MarkdownExtensionKind> formulaKind;
    if (kind == md::MarkdownExtensionKind::mathInline || kind == md::MarkdownExtensionKind::mathBlock) formulaKind = kind;
    model_ = std::make_unique<mx::MarkdownSourceModalModel>(request_.source, isMermaid, formulaKind);
    if (!allowsDeletion_) content_ = Content::wholeNote;
    else if (isMermaid) content_ = Content::diagram;
    else if (model_->formulaSource()) content_ = Content::formula;
    else content_ = Content::other;
}

// After an ordinary close tearDown() has already made the same two calls, so both must accept a
// scope id that has ended before.
MarkdownExtensionSourcePopover::~MarkdownExtensionSourcePopover() {
    // Gone with its note view without closing: its scope must not keep every other tooltip silent.
    TooltipPresenter::shared().endModalScope(tooltipScope_);
    TooltipPresenter::shared().removeDocumentSuspension(tooltipScope_);
}

// Works in logical points. A 100 × 40 picture in a 300 × 200 pane gets a room of 150 × 176,
// because 1.5 times its width is less than the 276 available, and is shown at 150 × 60. A 400 × 40
// picture is limited by the pane and shrinks to 276 × 27.6. The lower bound of 1 keeps the room
// positive in a pane narrower than its margins, and an empty picture gives an empty size.
QSizeF MarkdownExtensionSourcePopover::formulaPictureSize(QSizeF picture, QSizeF pane) {
    if (picture.isEmpty()) return {};
    // Up to one and a half times its rendered size, within the pane less its 12-point margins.
    const QSizeF room(std::min(picture.width() * 1.5, std::max(pane.width() - 24, 1.0)), std::max(pane.height() - 24, 1.0));
    return picture.scaled(room, Qt::KeepAspectRatio);
}

// Takes the smallest of the preferred size, the window less 32 and the screen's room, and never
// goes below 1. A diagram in a 1200 × 800 window placed at (100, 100) on a 1920 × 1040 screen area
// gets 1168 × 700: the width is the window's 1200 - 32, the height is the preferred one, since 940
// - 32 = 908 and 800 - 32 = 768 both exceed it.
QSize MarkdownExtensionSourcePopover::panelSize(const QRect& visible, const QRect& content, Content kind) {
    QSize preferred(600, 500);
    if (kind == Content::diagram) preferred = QSize(1180, 700);
    else if (kind == Content::formula) preferred = QSize(1100, 650);
    else if (kind == Content::wholeNote) preferred = QSize(900, 650);
    // Qt's rectangles grow downwards: the room below the window's top edge on its screen.
    const int available = std::max(visible.bottom() + 1 - std::max(visible.top(), content.top()), 1);
    const int width = std::max(std::min(visible.width() - 48, std::min(content.width() - 32, preferred.width())), 1);
    const int height = std::max(std::min(available - 32, std::min(content.height() - 32, preferred.height())), 1);
    return {width, height};
}

// The order matters throughout: the viewport is known before the card is built, the card is built
// before it is placed and shown, and the model's signals are connected once the widgets they
// update exist. With the window already gone it does nothing.
void MarkdownExtensionSourcePopover::show() {
    if (!parentWindow_) return;
    const QRect content = parentWindow_->geometry();
    QScreen* screen = parentWindow_->screen();
    const QRect visible = screen ? screen->availableGeometry() : parentWindow_->frameGeometry();
    const QSize size = panelSize(visible, content, content_);
    // Has to come before buildCard(), because the diagram and formula builders derive their first
    // pane sizes from model_->viewport().
    model_->setViewport(size);

    mask_ = new Mask(parentWindow_);
    mask_->setObjectName(QStringLiteral("markdown.extension.sourceMask"));
    mask_->setGeometry(parentWindow_->rect());
    // Through these two filters eventFilter() swallows the mouse events over the note and learns
    // when the window is resized, moved or hidden.
    mask_->installEventFilter(this);
    parentWindow_->installEventFilter(this);
    mask_->show();
    mask_->raise();

    auto* panel = new SourcePanel(parentWindow_);
    // The card is a child of the window and not of this object, so it can outlive the popover; the
    // QPointer turns a late Escape into nothing instead of a call on a deleted object.
    panel->onCancel = [self = QPointer<MarkdownExtensionSourcePopover>(this)] {
        if (self) self->cancel();
    };
    panel_ = panel;
    panel_->setObjectName(QStringLiteral("markdown.extension.sourcePanel"));
    // Only the panel's tooltips may show while it is open, and none over the note behind it.
    panel_->setProperty("tessaril.tooltipScope", tooltipScope_);
    // Ctrl+W reaches the panel through the coordinator as it reaches every other modal.
    ModalCloseCoordinator::shared().installKeyMonitorIfNeeded();
    TooltipPresenter& tooltips = TooltipPresenter::shared();
    // Every scope begun here must be ended under the same id, which tearDown() does on closing and
    // the destructor does if the view goes away first. A document tooltip already on screen is
    // hidden separately below.
    tooltips.beginModalScope(tooltipScope_);
    tooltips.insertDocumentSuspension(tooltipScope_);
    if (tooltips.showingDocumentContent()) tooltips.hide();
    panel_->resize(size);
    buildCard();
    placePanel();
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
    if (field_) field_->setFocus();
    // Connected after the build, so a signal sent while the fields are being filled cannot run
    // refresh() on a half-built card. The explicit refresh() at the end brings the widgets up to
    // date instead.
    connect(model_.get(), &mx::MarkdownSourceModalModel::changed, this, &MarkdownExtensionSourcePopover::refresh);
    connect(model_.get(), &mx::MarkdownSourceModalModel::previewChanged, this, &MarkdownExtensionSourcePopover::refresh);
    panel_->installEventFilter(this);
    // The preview panes are watched from here on, after the card is shown and the first preview is
    // about to be requested anyway. The editor widgets differ: their builders install the filter
    // at once, so that the first layout replaces the estimated heights and widths.
    if (canvas_) canvas_->installEventFilter(this);
    if (preview_) preview_->installEventFilter(this);
    requestPreview();
    refresh();
}

// Centres the card on the window in screen coordinates. Besides show(), the window's resize and
// move events lead here, since the card does not travel with the window by itself.
void MarkdownExtensionSourcePopover::placePanel() {
    if (!panel_ || !parentWindow_) return;
    const QPoint centre = parentWindow_->mapToGlobal(parentWindow_->rect().center());
    panel_->move(centre - QPoint(panel_->width() / 2, panel_->height() / 2));
}

// Stacks the header, one of three editors, the error line and the buttons. Whichever editor is
// built sets `field_` and `crlf_`; the preview, background and template members stay null in the
// kinds that lack them, and refresh() tests for that.
void MarkdownExtensionSourcePopover::buildCard() {
    auto* column = new QVBoxLayout(panel_);
    column->setContentsMargins(22, 18, 22, 18);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(panel_);
    title->setObjectName(QStringLiteral("markdown.source.title"));
    const char* titleKey = content_ == Content::diagram   ? "markdown.diagram.edit"
                           : content_ == Content::formula ? "markdown.formula.edit"
                                                          : "markdown.extension.edit";
    // Holds the card, not the popover: a closed card may still be told of a switch before it is deleted.
    retranslateOnLanguageChange(title, [card = panel_.data(), title, titleKey] {
        card->setAccessibleName(l10n(titleKey));
        title->setText(card->accessibleName());
    });
    QFont titleFont = title->font();
    titleFont.setPixelSize(19);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    header->addWidget(title);
    if (content_ == Content::formula) {
        // The dereference rests on the constructor, which picks Content::formula only when the
        // model has a formula source.
        const bool inlineFormula = model_->formulaSource()->kind == md::MarkdownExtensionKind::mathInline;
        QLabel* subtitle = makeSourcePanelLabel(QString(), 12, true, panel_);
        subtitle->setObjectName(QStringLiteral("markdown.source.subtitle"));
        translate(subtitle, inlineFormula ? "markdown.formula.inline" : "markdown.formula.display");
        header->addWidget(subtitle);
    }
    header->addStretch(1);
    // The round close button of every modal.
    QAbstractButton* close = makeModalCloseButton(l10n("关闭"), panel_);
    close->setObjectName(QStringLiteral("markdown.source.close"));
    // Sets the text directly instead of using translate(), because the accessible name must change
    // along with it and this button is not titled through setModalActionButtonTitle().
    retranslateOnLanguageChange(close, [close] {
        close->setText(l10n("关闭"));
        close->setAccessibleName(close->text());
    });
    connect(close, &QAbstractButton::clicked, this, &MarkdownExtensionSourcePopover::cancel);
    header->addWidget(close);
    column->addLayout(header);

    // The editor with the error line under it.
    auto* editorArea = new QVBoxLayout;
    editorArea->setSpacing(8);
    column->addLayout(editorArea, 1);
    if (content_ == Content::diagram) buildDiagramEditor(editorArea);
    else if (content_ == Content::formula) buildFormulaEditor(editorArea);
    else {
        field_ = new MarkdownSourceTextView(panel_);
        field_->setObjectName(QStringLiteral("markdown.extension.source"));
        // The field works with bare line feeds, so the source's line ending is remembered here for
        // fromField() to restore.
        crlf_ = model_->source().contains(QStringLiteral("\r\n"));
        field_->setBoundText(toField(model_->source()));
        // Must follow the first setBoundText(): otherwise Undo could take the reader back past the
        // loaded source to an empty field.
        field_->document()->clearUndoRedoStacks();
        field_->setFillOpacity(0.035);
        // Converting back before the model sees the text keeps the comparison with original()
        // meaningful. Without it, typing a letter into a CRLF source and removing it again would
        // still count as a change.
        connect(field_, &MarkdownSourceTextView::textEdited, this, [this](const QString& text) { model_->setSource(fromField(text)); });
        // Rounded to 8 points on the card, without a line of its own.
        new MarkdownPaneOutline(field_, 8, 0);
        editorArea->addWidget(field_, 1);
    }

    error_ = errorLabel("markdown.source.error", panel_);
    editorArea->addWidget(error_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    // Deletion is offered for a block opened by its index and not for the whole note;
    // deleteBlock() tests the same flag again.
    if (allowsDeletion_) {
        auto* remove = new KitButton(ButtonStyle::destructive, l10n("删除"), panel_);
        remove->setObjectName(QStringLiteral("markdown.source.delete"));
        translate(remove, "删除");
        connect(remove, &QAbstractButton::clicked, this, [this] { deleteBlock(); });
        buttons->addWidget(remove);
    }
    buttons->addStretch(1);
    QAbstractButton* cancelButton = makeModalActionButton(l10n("取消"), false, panel_);
    cancelButton->setObjectName(QStringLiteral("markdown.source.cancel"));
    translate(cancelButton, "取消");
    connect(cancelButton, &QAbstractButton::clicked, this, &MarkdownExtensionSourcePopover::cancel);
    buttons->addWidget(cancelButton);
    save_ = makeModalActionButton(l10n("保存"), true, panel_);
    save_->setObjectName(QStringLiteral("markdown.source.save"));
    translate(save_, "保存");
    // The cast is unchecked, so this method may run only when `panel_` is the SourcePanel that
    // show() creates. Going through click() gives Return the same path as the mouse, and a
    // disabled button leaves Return without effect.
    static_cast<SourcePanel*>(panel_.data())->onDefault = [this] {
        if (save_ && save_->isEnabled()) save_->click();
    };
    connect(save_, &QAbstractButton::clicked, this, [this] { save(); });
    buttons->addWidget(save_);
    column->addLayout(buttons);
}

// Works on a copy, since QString::replace() changes the string in place. The text "a\r\nb" of four
// characters becomes "a\nb" of three, which is why caret positions need correcting when they go
// back to the model.
QString MarkdownExtensionSourcePopover::toField(const QString& text) const {
    return QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// Expects text in the field's form, with no CRLF in it: a pair that was already there would come
// out as "\r\r\n". When `crlf_` is unset the text passes through unchanged.
QString MarkdownExtensionSourcePopover::fromField(const QString& text) const {
    return crlf_ ? QString(text).replace(QStringLiteral("\n"), QStringLiteral("\r\n")) : text;
}

namespace {

QLabel* smallLabel(const QString& text, int pixels, bool secondary, QWidget* parent, QFont::Weight weight = QFont::Normal) {
    return makeSourcePanelLabel(text, pixels, secondary, parent, weight);
}

// The picture pane; its colours follow the preview in refresh().
QLabel* previewLabel(QWidget* parent, const char* name) {
    auto* preview = new QLabel(parent);
    preview->setObjectName(QString::fromLatin1(name));
    preview->setAlignment(Qt::AlignCenter);
    // Its message in the system font at 12 points, 12 points clear of the edges.
    QFont font = QApplication::font();
    font.setPixelSize(12);
    preview->setFont(font);
    // A QLabel's margin is not part of its contentsRect(), so formulaPictureSize() subtracts these
    // 2 × 12 points itself; the two values must change together.
    preview->setMargin(12);
    preview->setMinimumSize(120, 80);
    // The pane takes the room the column gives it; its picture never pushes it wider.
    preview->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    // Makes the label paint the palette's Window colour, which is how refresh() puts the chosen
    // block background behind the picture.
    preview->setAutoFillBackground(true);
    new MarkdownPaneOutline(preview, 9, 0.12);
    return preview;
}

// The code field inside its box: no background of its own, the text in the primary colour.
MarkdownSourceTextView* boxedField(QWidget* box, const char* name) {
    auto* field = new MarkdownSourceTextView(box);
    field->setObjectName(QString::fromLatin1(name));
    field->setFillOpacity(0);
    field->viewport()->setAutoFillBackground(false);
    return field;
}

// A rounded box in the primary colour at 3.5 %, clipped to radius 9, that keeps an overlay in its top right
// corner.
class FieldBox final : public QWidget {
public:
    explicit FieldBox(QWidget* parent) : QWidget(parent) {}
    // Not placed when it is assigned but at the next resize, so it should be set before the box is
    // laid out. In a box 400 wide a corner widget 60 wide goes to x = 332, y = 8. Raising it keeps
    // it above the field that fills the box.
    QWidget* corner = nullptr;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(continuousRoundedRect(QRectF(rect()), 9), palette::withOpacity(palette::primaryText(), 0.035));
    }
    void resizeEvent(QResizeEvent*) override {
        if (corner) {
            corner->move(width() - corner->width() - 8, 8);
            corner->raise();
        }
    }
};

}  // namespace

// Besides returning the header row it sets `previewStatus_`, the label in which refresh() shows
// progress and errors. A card must therefore build one such header at most, or the earlier status
// label would no longer be updated.
QWidget* MarkdownExtensionSourcePopover::previewHeader(const char* statusName, int height, QFont::Weight titleWeight) {
    auto* header = new QWidget(panel_);
    header->setFixedHeight(height);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    QLabel* title = smallLabel(QString(), 12, false, header, titleWeight);
    translate(title, "markdown.diagram.preview");
    row->addWidget(title);
    previewStatus_ = smallLabel(QString(), 11, true, header);
    previewStatus_->setObjectName(QString::fromLatin1(statusName));
    row->addWidget(previewStatus_);
    row->addStretch(1);
    auto* dot = new LocalDot(header);
    dot->setObjectName(QString::fromLatin1(statusName) + QStringLiteral(".local"));
    row->addWidget(dot);
    QLabel* local = smallLabel(QString(), 11, true, header);
    translate(local, "markdown.diagram.local");
    row->addWidget(local);
    return header;
}

namespace {

// The diagram editor's parts follow its own size W × H: the panes' least widths and the help's height.
int diagramSourcePaneMinimum(int editorWidth) { return int(std::min(0.35 * editorWidth, 220.0)); }
// An editor 500 wide gives the preview pane a minimum of 200; from 650 on the cap of 260 applies.
int diagramPreviewPaneMinimum(int editorWidth) { return int(std::min(0.4 * editorWidth, 260.0)); }
// Kept between 90 and 112: an editor 350 high gives 98, one 300 high would give 84 and is raised
// to 90, and from 400 on the height stays at 112.
int diagramHelpHeight(int editorHeight) { return int(std::min(std::max(0.28 * editorHeight, 90.0), 112.0)); }

}  // namespace

// Lays the source and the preview side by side above the help. The sizes set in here are estimates
// from the card's size; the filter installed at the end lets eventFilter() replace them with
// values from the editor's real size.
void MarkdownExtensionSourcePopover::buildDiagramEditor(QVBoxLayout* area) {
    const QSizeF viewport = model_->viewport();
    diagramEditor_ = new QWidget(panel_);
    diagramEditor_->setObjectName(QStringLiteral("markdown.diagram.editor"));
    auto* column = new QVBoxLayout(diagramEditor_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(7);
    area->addWidget(diagramEditor_, 1);
    auto* split = new MarkdownMermaidSplitView(panel_);

    auto* sourcePane = new QVBoxLayout;
    sourcePane->setContentsMargins(0, 0, 7, 0);
    sourcePane->setSpacing(10);
    QLabel* sourceTitle = smallLabel(QString(), 12, false, panel_, QFont::Medium);
    translate(sourceTitle, "markdown.diagram.source");
    sourcePane->addWidget(sourceTitle);
    auto* box = new FieldBox(panel_);
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    field_ = boxedField(box, "markdown.extension.source");
    crlf_ = model_->diagramText().contains(QStringLiteral("\r\n"));
    // The field is protected while it shows the diagram's body alone and open while it shows the
    // full source; refresh() repeats this pair of calls after a mode change.
    field_->setProtectedFlowchart(!model_->editsFullSource());
    field_->setBoundText(toField(model_->diagramText()));
    field_->document()->clearUndoRedoStacks();
    boxLayout->addWidget(field_);
    mode_ = new MarkdownSourceModeButton(box);
    box->corner = mode_;
    connect(mode_, &QAbstractButton::clicked, this, [this] {
        // Input still being composed is settled first, because the toggle exchanges the text that
        // the field is bound to.
        field_->commitComposition();
        model_->toggleSourceMode();
    });
    connect(field_, &MarkdownSourceTextView::textEdited, this, [this](const QString& text) {
        model_->setDiagramText(fromField(text));
        // Comes after the model has the new text, since requestPreview() compares model_->source()
        // with the last request and would otherwise see nothing new.
        requestPreview();
    });
    // The caret's line lights its elements in the preview.
    connect(field_, &MarkdownSourceTextView::selectionMoved, this, [this](md::TextRange range) {
        if (crlf_) {
            // Positions in the source count the CR before every line feed.
            const QString shown = typedText(*field_->document());
            // With "ab\ncd" shown for the source "ab\r\ncd", a caret at 4 has one line feed before
            // it and becomes 5, which is the place after "c" in the source as well.
            range.location += shown.left(range.location).count(u'\n');
        }
        model_->setSelectedSourceRange(range);
    });
    sourcePane->addWidget(box, 1);
    auto* sourceWidget = new QWidget(panel_);
    sourceWidget->setLayout(sourcePane);
    // Until the editor is laid out, the card's size stands in for its own.
    sourceWidget->setMinimumWidth(diagramSourcePaneMinimum(int(viewport.width())));
    diagramSourcePane_ = sourceWidget;
    split->addWidget(sourceWidget);

    auto* previewPane = new QVBoxLayout;
    previewPane->setContentsMargins(7, 0, 0, 0);
    previewPane->setSpacing(10);
    previewPane->addWidget(previewHeader("markdown.diagram.previewStatus", 16, QFont::Medium));
    canvas_ = new MarkdownDiagramCanvas(panel_);
    previewPane->addWidget(canvas_, 1);
    background_ = new MarkdownBlockBackgroundPicker(QStringLiteral("markdown.diagram.background"), panel_);
    // Set before the connection below, so filling in the stored choice cannot write to the model
    // or ask for a render.
    background_->setSelection(model_->diagramBackground());
    connect(background_, &MarkdownBlockBackgroundPicker::chosen, this, [this](md::MarkdownBlockBackground choice) {
        model_->setDiagramBackground(choice);
        requestPreview();
    });
    previewPane->addWidget(background_);
    auto* previewWidget = new QWidget(panel_);
    previewWidget->setLayout(previewPane);
    previewWidget->setMinimumWidth(diagramPreviewPaneMinimum(int(viewport.width())));
    diagramPreviewPane_ = previewWidget;
    split->addWidget(previewWidget);
    split->setStretchFactor(0, 2);
    split->setStretchFactor(1, 3);
    column->addWidget(split, 1);
    column->addSpacing(16);
    // The card's height less 150 stands in for the editor's own height until the first layout: a
    // card 700 high counts as 550, which gives the help its maximum of 112.
    help_ = new MarkdownMermaidHelp(diagramHelpHeight(int(viewport.height()) - 150), panel_);
    column->addWidget(help_);
    diagramEditor_->installEventFilter(this);
}

// Gives the templates 52 % of the editor's height, held between 124 and 260: 400 gives 208, 200
// would give 104 and is raised to 124, and from 500 on it stays at 260.
int MarkdownExtensionSourcePopover::templateSectionHeight(int editorHeight) {
    return int(std::min(std::max(0.52 * editorHeight, 124.0), 260.0));
}

// Puts the code and its preview side by side with the template section below. The field holds the
// formula's body alone, so edits go to setFormulaBody() and the model keeps the source around it.
// Field, Clear button and templates are tied together by `formulaInput_`.
void MarkdownExtensionSourcePopover::buildFormulaEditor(QVBoxLayout* area) {
    formulaEditor_ = new QWidget(panel_);
    formulaEditor_->setObjectName(QStringLiteral("markdown.formula.editor"));
    auto* column = new QVBoxLayout(formulaEditor_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    area->addWidget(formulaEditor_, 1);
    const bool display = model_->formulaSource()->kind == md::MarkdownExtensionKind::mathBlock;
    auto* row = new QHBoxLayout;
    row->setSpacing(16);

    auto* code = new QVBoxLayout;
    code->setSpacing(8);
    auto* headerRow = new QWidget(panel_);
    headerRow->setFixedHeight(18);
    auto* header = new QHBoxLayout(headerRow);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(6);
    QLabel* codeTitle = smallLabel(QString(), 12, false, headerRow);
    translate(codeTitle, "markdown.formula.code");
    header->addWidget(codeTitle);
    header->addWidget(smallLabel(QStringLiteral("LaTeX"), 12, true, headerRow));
    header->addStretch(1);
    code->addWidget(headerRow);
    auto* box = new FieldBox(panel_);
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    boxLayout->setSpacing(0);
    field_ = boxedField(box, "markdown.formula.body");
    // The Clear button and the templates write through `formulaInput_`, so it must know the field
    // before either of them can be used.
    formulaInput_->setTextView(field_);
    crlf_ = model_->formulaBody().contains(QStringLiteral("\r\n"));
    field_->setBoundText(toField(model_->formulaBody()));
    field_->document()->clearUndoRedoStacks();
    connect(field_, &MarkdownSourceTextView::textEdited, this, [this](const QString& text) {
        model_->setFormulaBody(fromField(text));
        requestPreview();
    });
    connect(field_, &MarkdownSourceTextView::selectionMoved, this, [this](md::TextRange range) {
        if (crlf_) {
            // Positions in the body count the CR before every line feed.
            const QString shown = typedText(*field_->document());
            range.location += shown.left(range.location).count(u'\n');
        }
        model_->setSelectedSourceRange(range);
    });
    boxLayout->addWidget(field_, 1);
    auto* clearRow = new QHBoxLayout;
    clearRow->setContentsMargins(8, 8, 8, 8);
    clearRow->addStretch(1);
    auto* clear = new KitButton(ButtonStyle::compactSecondary, QString(), box);
    clear->setSymbol("eraser");
    clear->setObjectName(QStringLiteral("markdown.formula.clear"));
    // The tooltip's text is attached anew on each switch, because translate() would change the
    // button's title alone.
    retranslateOnLanguageChange(clear, [clear] {
        clear->setText(l10n("markdown.formula.clear"));
        clear->updateGeometry();
        attachTooltip(clear, l10n("markdown.formula.clearHint"), TooltipPlacement::top);
    });
    clear->setCursor(Qt::ArrowCursor);
    connect(clear, &QAbstractButton::clicked, this, [this] { formulaInput_->insert(QString(), true); });
    clear_ = clear;
    clearRow->addWidget(clear);
    boxLayout->addLayout(clearRow);
    code->addWidget(box, 1);
    QLabel* wrapperHint = smallLabel(QString(), 11, true, panel_);
    wrapperHint->setObjectName(QStringLiteral("markdown.formula.wrapperHint"));
    translate(wrapperHint, "markdown.formula.wrapperHint");
    wrapperHint->setFixedHeight(16);
    code->addWidget(wrapperHint);
    row->addLayout(code, 1);

    auto* previewColumn = new QVBoxLayout;
    previewColumn->setSpacing(8);
    previewColumn->addWidget(previewHeader("markdown.formula.previewStatus", 18, QFont::Normal));
    preview_ = previewLabel(panel_, "markdown.formula.preview");
    previewColumn->addWidget(preview_, 1);
    // A block formula gets the background picker, an inline one a line of text in the same place.
    // `background_` then stays null, and refresh() leaves it out.
    if (display) {
        background_ = new MarkdownBlockBackgroundPicker(QStringLiteral("markdown.formula.background"), panel_);
        background_->setSelection(model_->formulaBackground());
        connect(background_, &MarkdownBlockBackgroundPicker::chosen, this, [this](md::MarkdownBlockBackground choice) {
            model_->setFormulaBackground(choice);
            requestPreview();
        });
        previewColumn->addWidget(background_);
    } else {
        QLabel* placement = smallLabel(QString(), 11, true, panel_);
        placement->setObjectName(QStringLiteral("markdown.formula.placementHint"));
        translate(placement, "markdown.formula.placementHint");
        placement->setFixedHeight(24);
        previewColumn->addWidget(placement);
    }
    row->addLayout(previewColumn, 1);
    column->addLayout(row, 1);

    templates_ = new MarkdownFormulaTemplateSection(formulaInput_, owner_ && owner_->isDarkAppearance(), panel_);
    // Until the editor is laid out, the card's height less its header and buttons stands in for its own.
    templates_->setFixedHeight(templateSectionHeight(int(model_->viewport().height()) - 120));
    column->addWidget(templates_);
    formulaEditor_->installEventFilter(this);
}

// Asks the model for a new picture if one is needed; refresh() shows the result later, when the
// model signals it. Cards with a plain source field have no pane and return at once. The test of
// `tornDown_` matters for the queued calls from eventFilter(), which can arrive after the card has
// closed.
void MarkdownExtensionSourcePopover::requestPreview() {
    QWidget* pane = content_ == Content::diagram ? static_cast<QWidget*>(canvas_) : preview_;
    if (!pane || !owner_ || tornDown_) return;
    const bool dark = owner_->isDarkAppearance();
    // Before the first layout the pane has no width of its own yet: half the card stands in for it.
    const int shown = pane->isVisible() ? pane->width() : int(model_->viewport().width() / 2);
    // A new render only when something it depends on changed: the text, the whole-point width or the
    // appearance. A sub-point resize or a repeated request keeps the running one.
    const QString identity = model_->source() + u':' +
                             (content_ == Content::formula ? model_->formulaBody() + u':' : QString()) +
                             QString::number(shown) + u':' + (dark ? QStringLiteral("dark") : QStringLiteral("light"));
    if (identity == previewIdentity_) return;
    previewIdentity_ = identity;
    // Takes the pane's 12-point margins off both sides and keeps at least 120: a pane 584 wide
    // renders for 560, one 100 wide for 120.
    const double width = std::max(double(shown) - 24, 120.0);
    if (content_ == Content::diagram) model_->renderPreview(dark, width);
    else if (content_ == Content::formula) model_->renderFormulaPreview(dark, width);
}

// True for a source that is no formula and for a formula that is unchanged, which needs no proof
// since nothing will be written. A changed formula has to have a valid preview first. save() asks
// this once more because it can be called without the button.
bool MarkdownExtensionSourcePopover::isFormulaReady() const {
    return !model_->formulaSource() || model_->source() == model_->original() || model_->formulaPreviewIsValid();
}

// An unchanged source comes first and disables the button in every kind. After that a diagram
// waits until its render has ended without an error, a formula until its preview is valid, and
// plain source can be saved at once.
bool MarkdownExtensionSourcePopover::saveEnabled() const {
    if (model_->source() == model_->original()) return false;
    if (content_ == Content::diagram) return !model_->isRendering() && !model_->previewError();
    if (model_->formulaSource()) return model_->formulaPreviewIsValid();
    return true;
}

// Pulls the model's whole state into the widgets, whichever signal or event led here, so a new
// piece of state needs a line here and no connection of its own. When the change came from typing,
// the text bound back is the one the field already shows. After tearDown() `panel_` is null, which
// stops calls that were still queued.
void MarkdownExtensionSourcePopover::refresh() {
    if (!panel_) return;
    if (field_ && content_ == Content::diagram) {
        field_->setProtectedFlowchart(!model_->editsFullSource());
        field_->setBoundText(toField(model_->diagramText()));
        // Body only is offered while the source is a flowchart fence with a direction.
        mode_->setFullSource(model_->editsFullSource());
        // The way from the body to the full source is open at any time; the way back needs a
        // source that parses, as otherwise there would be no body to show.
        mode_->setEnabled(!model_->editsFullSource() || mx::MarkdownFlowchartSource::parse(model_->source()).has_value());
    } else if (field_ && content_ == Content::formula) {
        field_->setBoundText(toField(model_->formulaBody()));
        if (clear_) clear_->setEnabled(!model_->formulaBody().isEmpty());
    }
    if (background_) background_->setSelection(content_ == Content::diagram ? model_->diagramBackground() : model_->formulaBackground());
    if (previewStatus_) {
        QString status;
        // An error goes before the progress text, and with neither the status is empty. A diagram
        // shows the message itself, a formula a fixed short text.
        if (model_->previewError()) {
            status = content_ == Content::formula ? l10n("markdown.formula.invalid") : *model_->previewError();
        } else if (model_->isRendering()) {
            status = l10n("markdown.diagram.updating");
        }
        previewStatus_->setText(status);
        // The formula's status names the failure only; the app's tooltip below it gives the message.
        if (content_ == Content::formula)
            attachTooltip(previewStatus_, model_->previewError().value_or(QString()), TooltipPlacement::bottom);
        else
            previewStatus_->setToolTip(model_->previewError().value_or(QString()));
        setSourcePanelLabelTone(previewStatus_,
                                model_->previewError() ? SourcePanelLabelTone::warning : SourcePanelLabelTone::own);
    }
    if (save_) save_->setEnabled(saveEnabled());
    if (error_) {
        error_->setText(model_->error().value_or(QString()));
        error_->setVisible(model_->error().has_value());
    }
    if (canvas_) {
        canvas_->setPreview(model_->preview(), model_->previewSize(), model_->highlightedPreviewTargets(),
                            l10n(model_->previewError() ? "markdown.render.failed" : "markdown.render.loading"),
                            palette::themeChromeColor(), palette::secondaryText());
    }
    if (preview_) {
        const QImage& picture = model_->preview();
        const bool dark = owner_ && owner_->isDarkAppearance();
        QColor ground = palette::themeChromeColor();
        if (content_ == Content::formula && model_->formulaSource()->kind == md::MarkdownExtensionKind::mathBlock &&
            model_->formulaBackground() != md::MarkdownBlockBackground::none)
            ground = md::fillColor(model_->formulaBackground(), dark);
        QPalette previewColours = preview_->palette();
        previewColours.setColor(QPalette::Window, ground);
        previewColours.setColor(QPalette::WindowText, palette::secondaryText());
        preview_->setPalette(previewColours);
        // A body of nothing but white space shows the hint for an empty formula even if the model
        // still holds the picture of an earlier text.
        const bool emptyBody = content_ == Content::formula && model_->formulaBody().trimmed().isEmpty();
        if (picture.isNull() || emptyBody) {
            preview_->setPixmap(QPixmap());
            preview_->setText(emptyBody ? l10n("markdown.formula.empty")
                              : model_->previewError() && content_ == Content::diagram ? l10n("markdown.render.failed")
                                                                                     : l10n("markdown.render.loading"));
        } else {
            const QSizeF shown = formulaPictureSize(model_->previewSize(), QSizeF(preview_->contentsRect().size()));
            const qreal ratio = panel_->devicePixelRatioF();
            // Scaled in device pixels and then marked with the ratio: a picture shown at 150 × 60
            // on a display with ratio 2 becomes 300 × 120 pixels and still takes up 150 × 60
            // points. Without the ratio it would appear at twice its size.
            QPixmap pixmap = QPixmap::fromImage(picture.scaled((shown * ratio).toSize(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
            pixmap.setDevicePixelRatio(ratio);
            const auto highlighted = model_->highlightedPreviewTargets();
            // The width is tested because the scale below divides by it.
            if (!highlighted.isEmpty() && model_->previewSize().width() > 0) {
                // Edges along their path, other elements around their outlines, in the system blue.
                QPainter painter(&pixmap);
                painter.setRenderHint(QPainter::Antialiasing);
                // The targets are in the units of the unscaled preview. For a preview 100 wide
                // shown at 150 the factor is 1.5, which widens the pens too: 2.5 is drawn as 3.75
                // points.
                painter.scale(shown.width() / model_->previewSize().width(), shown.height() / model_->previewSize().height());
                for (const md::MarkdownDiagramTarget& target : highlighted) {
                    const bool edge = target.kind == QLatin1String("edge");
                    painter.setPen(QPen(md::MarkdownTheme::systemBlueColor(), edge ? 3 : 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                    // An edge is one open line through its points, while another element may have
                    // several contours; wrapping the edge in a list lets one loop draw both.
                    const QList<QList<QPointF>> lines = edge ? QList<QList<QPointF>>{target.points} : target.contours;
                    for (const QList<QPointF>& line : lines)
                        if (!line.isEmpty()) painter.drawPolyline(line.constData(), int(line.size()));
                }
            }
            preview_->setPixmap(pixmap);
        }
    }
}

// False when the view has been deleted or now sits in another window than the one the card was
// opened over. Callers test it before they use `owner_`, so it also guards that pointer.
bool MarkdownExtensionSourcePopover::ownerIsCurrent() const {
    return owner_ && owner_->window() == parentWindow_.data();
}

// Returns true when the card has closed and false when it stays open with an error set in the
// model. An unchanged source closes the card without touching the note. The text is still in the
// field after a refusal, so nothing typed is lost.
bool MarkdownExtensionSourcePopover::save() {
    const QString source = model_->source();
    if (source == model_->original()) {
        tearDown();
        return true;
    }
    if (!isFormulaReady()) {
        model_->setError(l10n("markdown.formula.waitValidation"));
        return false;
    }
    // The order of the two tests matters: applySourceEdit() is reached only with a live view in
    // the original window. The request is the one made on opening, and the view can refuse it.
    if (!ownerIsCurrent() || !owner_->applySourceEdit(source, request_)) {
        model_->setError(l10n("markdown.source.changed"));
        return false;
    }
    tearDown();
    return true;
}

// Deletes by applying an empty source to the same request that save() would use, so unsaved edits
// in the field are dropped. A refusal leaves the card open with the error, as in save().
bool MarkdownExtensionSourcePopover::deleteBlock() {
    if (!allowsDeletion_ || !ownerIsCurrent() || !owner_->applySourceEdit(QString(), request_)) {
        model_->setError(l10n("markdown.source.changed"));
        return false;
    }
    tearDown();
    return true;
}

// Drops the edits without asking; the close button, the cancel button and Escape lead here.
void MarkdownExtensionSourcePopover::cancel() { tearDown(); }

// Watches the events of the window, the mask, the card and its panes, and returns true just for
// the mouse and wheel events of the mask; the rest go on to their widgets. The comparisons with
// member pointers are joined with null tests where a member may be unset for this kind of card.
bool MarkdownExtensionSourcePopover::eventFilter(QObject* watched, QEvent* event) {
    const bool pane = watched && (watched == canvas_ || watched == preview_);
    if (pane && event->type() == QEvent::Resize) {
        // The preview follows its pane: the picture refits, and a new whole-point width renders again.
        QMetaObject::invokeMethod(this, [this] {
            requestPreview();
            refresh();
        }, Qt::QueuedConnection);
    } else if (watched == diagramEditor_ && event->type() == QEvent::Resize && help_) {
        // Replaces the builder's estimates: an editor 500 wide and 350 high gives the preview a
        // minimum of 200 and the help a height of 98.
        const QSize size = diagramEditor_->size();
        diagramSourcePane_->setMinimumWidth(diagramSourcePaneMinimum(size.width()));
        diagramPreviewPane_->setMinimumWidth(diagramPreviewPaneMinimum(size.width()));
        help_->setContentHeight(diagramHelpHeight(size.height()));
    } else if (watched == formulaEditor_ && event->type() == QEvent::Resize && templates_) {
        templates_->setFixedHeight(templateSectionHeight(formulaEditor_->height()));
    } else if (watched == panel_.data() && event->type() == QEvent::ApplicationPaletteChange) {
        // A switch between light and dark gives the fields and labels the new colours and renders the
        // preview in the new appearance.
        followAppearance(panel_);
        QMetaObject::invokeMethod(this, [this] {
            requestPreview();
            refresh();
        }, Qt::QueuedConnection);
    } else if (watched == panel_.data() && event->type() == QEvent::LanguageChange) {
        // The status and the preview's message in the new language; the labels follow by themselves.
        refresh();
    } else if (watched == parentWindow_.data() && event->type() == QEvent::Resize && mask_) {
        mask_->setGeometry(parentWindow_->rect());
        placePanel();
    } else if (watched == parentWindow_.data() && event->type() == QEvent::Move) {
        // Window managers leave a non-modal transient where it was: the card follows its window itself.
        placePanel();
    } else if (watched == parentWindow_.data() && event->type() == QEvent::Hide && !event->spontaneous()) {
        // The window closed or was hidden under the panel; a minimised window (a spontaneous hide) keeps it.
        tearDown();
    } else if (watched == mask_.data()) {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
                // The click lands on the dimmed note and goes no further; it closes only an unchanged panel.
                if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && model_->source() == model_->original())
                    QMetaObject::invokeMethod(this, &MarkdownExtensionSourcePopover::tearDown, Qt::QueuedConnection);
                return true;
            case QEvent::MouseButtonRelease:
            case QEvent::MouseMove:
            case QEvent::Wheel:
                // A plain widget ignores these events, and Qt would pass them on to its parent,
                // the note's window; returning true ends them here.
                return true;
            default: break;
        }
    }
    return QObject::eventFilter(watched, event);
}

// The one way out of an open card, reached from save(), deleteBlock(), cancel(), a click on the
// mask and the hiding of the window. The flag is set before anything else, so a second call,
// including one caused by the steps below, returns at once.
void MarkdownExtensionSourcePopover::tearDown() {
    if (tornDown_) return;
    tornDown_ = true;
    model_->cancelPreview();
    if (parentWindow_) parentWindow_->removeEventFilter(this);
    if (panel_) {
        panel_->hide();
        // Deleted later and not at once, because the call often comes from a click or key handler
        // of the card itself, which still has to return.
        panel_->deleteLater();
    }
    if (mask_) mask_->deleteLater();
    // Deletion is still pending at this point, so the pointers are cleared by hand; refresh(),
    // placePanel() and eventFilter() then treat the card as gone.
    panel_ = nullptr;
    mask_ = nullptr;
    TooltipPresenter::shared().endModalScope(tooltipScope_);
    TooltipPresenter::shared().removeDocumentSuspension(tooltipScope_);
    if (owner_) {
        // Cleared before the handler runs, so openFor() already answers nullptr there and a new
        // popover can be opened. The focus then returns to the note.
        owner_->setProperty(kProperty, QVariant());
        if (owner_->editingContextChangeHandler) owner_->editingContextChangeHandler();
        owner_->setFocus();
    }
    // The popover goes at the next turn of the event loop, which lets save() and the other callers
    // return through a live object.
    deleteLater();
}

}  // namespace tessaril::ui::editor
