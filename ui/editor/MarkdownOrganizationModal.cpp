/*
 * Runs the sheet that tidies a selected passage, previews the result and sends the chosen version
 * into the note. The overlay reads the shell's state and shows either the waiting dialog or the
 * tidying dialog, swapping one for the other when a request is published. After its first show the
 * tidying dialog starts a background run, whose states are posted back, stored by apply() and
 * drawn by refresh(). A replacement passes from the dialog to the overlay, flies as a picture and
 * ends in land(), which closes the sheet or brings the dialog back with an error. The formatted
 * source selection sits in one shared slot keyed by request ID.
 */
#include "ui/editor/MarkdownOrganizationModal.hpp"

#include "ui/editor/NoteReadAloudSource.hpp"
#include "speech/reading/ReaderState.hpp"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QTimerEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

#include "markdown/model/MarkdownDocument.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/editor/NoteEditorView.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/StandardModalOverlay.hpp"

namespace tessaril::ui::editor {

namespace org = tessaril::organization;

namespace {

// The language is looked up again at each call, so a text that must follow a language switch has
// to be fetched anew inside a retranslate callback or refresh(), not kept from an earlier call.
QString l10n(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

// This is the lookup key, not the shown text: refuse() passes it through l10n() at the moment of
// the refusal.
const char* const kRefused = "原文已改变，请重新选择文字并整理。";

// The variant menu's label: the chosen name (13 pt, medium) and the chevron.down symbol (10 pt, semibold),
// 9 apart, white on an accent capsule, 18 points of padding each side, at least 90 × 36.
class VariantMenuButton final : public QToolButton {
public:
    explicit VariantMenuButton(QWidget* parent) : QToolButton(parent) {
        // A press opens the menu at once, so the button has no click action of its own. With the
        // fixed size policy its size comes entirely from sizeHint().
        setPopupMode(QToolButton::InstantPopup);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        setCursor(Qt::ArrowCursor);
    }
    QSize sizeHint() const override {
        const QFontMetrics metrics(uiFont(13, QFont::Medium));
        // A name 60 wide gives 18 + 60 + 9 + 10 + 18 = 115; one 26 wide would give 81 and is
        // raised to 90. paintEvent() centres name, gap and chevron as one group, so a short name
        // gets equal extra room on both sides.
        return {std::max(90, 18 + metrics.horizontalAdvance(text()) + 9 + kChevron + 18), 36};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Pressed is drawn at 0.8 and disabled at 0.5. refresh() disables the button while a run
        // is working, so the faded capsule is what the user sees until the run ends.
        painter.setOpacity(isEnabled() ? (isDown() ? 0.8 : 1.0) : 0.5);
        const QRectF bounds = rect();
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette::accent());
        painter.drawRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
        const QFont font = uiFont(13, QFont::Medium);
        const double nameWidth = QFontMetricsF(font).horizontalAdvance(text());
        const double left = (bounds.width() - (nameWidth + 9 + kChevron)) / 2;
        painter.setPen(Qt::white);
        painter.setFont(font);
        // The extra point of width keeps a fractional text width from cutting the last glyph.
        painter.drawText(QRectF(left, 0, nameWidth + 1, bounds.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
        // The drawn chevron fills about half of its square: 14 of them draw it at the glyph's 10-point size.
        Symbols::paint(painter, QRectF(left + nameWidth + 9, 0, kChevron, bounds.height()), "chevron.down", 14,
                       Qt::white, 3.2);
    }

private:
    static constexpr int kChevron = 10;
};

// The font the preview and the flying text are drawn in, and in which the layer measures the selection.
QFont previewFont() {
    QFont font = QApplication::font();
    font.setPixelSize(14);
    return font;
}

// The column both dialogs share (20 around, 32 at the bottom) opened by the title row: "文字整理" at 19
// points, semibold, and the round close button, then 20 points of space.
QVBoxLayout* makeDialogColumn(QWidget* dialog, const QString& closeName, std::function<void()> onClose) {
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(20, 20, 20, 32);
    // The layout adds no spacing by itself: the gaps are explicit spacers or margins. That lets
    // the tidying dialog hide its error line without leaving a gap behind.
    column->setSpacing(0);
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(dialog);
    // The title's object name is derived from the close button's:
    // "markdown.organizeText.opening.close" gives "markdown.organizeText.opening.title". A
    // closeName without ".close" in it would give both widgets the same name.
    title->setObjectName(QString(closeName).replace(QStringLiteral(".close"), QStringLiteral(".title")));
    QFont font = title->font();
    font.setPixelSize(19);
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    header->addWidget(title);
    header->addStretch(1);
    auto* close = makeModalCloseButton(l10n("关闭"), dialog);
    close->setObjectName(closeName);
    retranslateOnLanguageChange(dialog, [title, close] {
        title->setText(l10n("文字整理"));
        close->setAccessibleName(l10n("关闭"));
    });
    // onClose is called without a check, so callers must pass a callable function. The dialog is
    // the connection's context, which ends the connection with the dialog.
    QObject::connect(close, &QAbstractButton::clicked, dialog, [onClose = std::move(onClose)] { onClose(); });
    header->addWidget(close);
    column->addLayout(header);
    column->addSpacing(20);
    return column;
}

// A text in a colour of the current appearance (the secondary text colour unless told), also after a switch
// between light and dark.
class AppearanceLabel final : public QLabel {
public:
    // The colour is passed as a function rather than a value, so that recolour() can ask again
    // after an appearance switch. It is a plain function pointer, so a lambda given here cannot
    // capture anything.
    AppearanceLabel(const QString& text, QWidget* parent, QColor (*colour)() = [] { return palette::secondaryText(); })
        : QLabel(text, parent), colour_(colour) {
        recolour();
    }

protected:
    bool event(QEvent* event) override {
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) recolour();
        return QLabel::event(event);
    }

private:
    void recolour() {
        const QColor wanted = colour_();
        // setPalette() itself sends a PaletteChange, which leads back here through event().
        // Stopping when the colour is already right ends that loop.
        if (palette().color(QPalette::WindowText) == wanted) return;
        QPalette colours = palette();
        colours.setColor(QPalette::WindowText, wanted);
        setPalette(colours);
    }
    QColor (*colour_)();
};

QLabel* makeSecondary(const QString& text, int pixelSize, QWidget* parent) {
    auto* label = new AppearanceLabel(text, parent);
    // A size of 0 keeps the label's inherited font size, as the waiting and status texts do.
    if (pixelSize > 0) {
        QFont font = label->font();
        font.setPixelSize(pixelSize);
        label->setFont(font);
    }
    return label;
}

// The box of the preview and of the waiting text: chrome fill, a 1-point border at 80 %, radius 6.
class PreviewBox final : public QWidget {
public:
    explicit PreviewBox(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The fill uses the full rectangle with radius 6. The border's path lies half a point
        // further in with radius 5.5, so its 1-point pen stays inside the widget and is not cut at
        // the edges.
        painter.fillPath(continuousRoundedRect(QRectF(rect()), 6), palette::themeChromeColor());
        // The border runs inside the same outline.
        painter.strokePath(continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5.5),
                           QPen(palette::withOpacity(palette::themeBorderColor(), 0.8), 1));
    }
};

struct RememberedSource {
    std::string id;
    markdown::AttributedText text;
};
// There is one slot for the whole program: remembering a new selection drops the one before it,
// whichever request that belonged to.
RememberedSource& rememberedSource() {
    static RememberedSource source;
    return source;
}

}  // namespace

void rememberOrganizationSource(const std::string& requestID, markdown::AttributedText selection) {
    rememberedSource() = RememberedSource{requestID, std::move(selection)};
}

// Returns a pointer into the shared slot, valid only until the next rememberOrganizationSource(),
// so callers use it at once and do not keep it. An empty ID matches nothing, even though the slot
// starts out with an empty ID. On nullptr the callers fall back to plain text.
const markdown::AttributedText* organizationSource(const std::string& requestID) {
    const auto& source = rememberedSource();
    return !requestID.empty() && source.id == requestID ? &source.text : nullptr;
}

// MARK: Progress indicator

namespace {

// The indicator as a screen reader meets it: a progress bar whose value is the whole percentage done ("33%"),
// none for the spinner.
class ProgressIndicatorAccessible final : public QAccessibleWidget {
public:
    explicit ProgressIndicatorAccessible(OrganizationProgressIndicator* view)
        : QAccessibleWidget(view, QAccessible::ProgressBar) {}
    QString text(QAccessible::Text kind) const override {
        // The value is read from the widget at each query, so it matches the fraction the ring is
        // drawn from. Other kinds of text, such as name and description, come from the base class.
        if (kind == QAccessible::Value) return static_cast<OrganizationProgressIndicator*>(widget())->accessibleValue();
        return QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface* progressIndicatorAccessibleFactory(const QString& className, QObject* object) {
    // Qt passes the full class name including namespaces, so renaming the class or moving it must
    // change this string too; otherwise the percentage silently disappears for screen readers.
    // Returning nullptr for other classes leaves them to other factories.
    if (className == QLatin1String("tessaril::ui::editor::OrganizationProgressIndicator") && object &&
        object->isWidgetType())
        return new ProgressIndicatorAccessible(static_cast<OrganizationProgressIndicator*>(object));
    return nullptr;
}

}  // namespace

OrganizationProgressIndicator::OrganizationProgressIndicator(QWidget* parent) : QWidget(parent) {
    // The static initialiser installs the factory with the first indicator and not again for later
    // ones, since each dialog makes its own indicators.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(progressIndicatorAccessibleFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    setFixedSize(16, 16);
    setObjectName(QStringLiteral("markdown.organizeText.progress"));
}

QString OrganizationProgressIndicator::accessibleValue() const {
    // The percentage is cut, not rounded: a fraction of 2/3 reads "66%". Without a fraction the
    // text is empty, which stands for the spinner.
    return fraction_ ? QString::number(int(*fraction_ * 100)) + QStringLiteral("%") : QString();
}

// fraction_ is assigned before the event is built, because the event carries accessibleValue() and
// must announce the new number. refresh() calls this with every state, so the change check keeps a
// screen reader from hearing the same percentage again.
void OrganizationProgressIndicator::setFraction(std::optional<double> fraction) {
    const bool changed = fraction != fraction_;
    fraction_ = fraction;
    setAccessibleDescription(accessibleValue());
    if (changed && QAccessible::isActive()) {
        QAccessibleValueChangeEvent event(this, accessibleValue());
        QAccessible::updateAccessibility(&event);
    }
    update();
}

void OrganizationProgressIndicator::showEvent(QShowEvent*) {
    // The timer lives only while the widget is shown. The check keeps a second show event from
    // starting another timer whose ID would overwrite the first; hideEvent() resets the ID to 0 so
    // that the next show can start one.
    if (!timer_) timer_ = startTimer(80);
}

void OrganizationProgressIndicator::hideEvent(QHideEvent*) {
    if (timer_) killTimer(timer_);
    timer_ = 0;
}

void OrganizationProgressIndicator::timerEvent(QTimerEvent* event) {
    // With a known fraction the ticks are ignored, since the ring then changes only through
    // setFraction(). In spinner mode each tick turns the arc by 30 degrees, so 12 ticks of 80 ms
    // make a full turn in about a second.
    if (event->timerId() != timer_ || fraction_) return;
    angle_ = (angle_ + 30) % 360;
    update();
}

void OrganizationProgressIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half of the widest pen is 1.25, so an inset of 1.5 keeps the stroke inside the 16-point
    // square.
    const QRectF ring = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    if (fraction_) {
        painter.setPen(QPen(palette::withOpacity(palette::secondaryText(), 0.2), 2.5));
        painter.drawEllipse(ring);
        painter.setPen(QPen(palette::accent(), 2.5, Qt::SolidLine, Qt::RoundCap));
        // From the top, clockwise.
        painter.drawArc(ring, 90 * 16, -int(std::round(std::clamp(*fraction_, 0.0, 1.0) * 360 * 16)));
        return;
    }
    painter.setPen(QPen(palette::withOpacity(palette::secondaryText(), 0.8), 2, Qt::SolidLine, Qt::RoundCap));
    // The start angle is negated so that a growing angle_ turns clockwise. The arc covers 270
    // degrees, and the open quarter makes the turning visible.
    painter.drawArc(ring, -angle_ * 16, 270 * 16);
}

// MARK: Tidying dialog

MarkdownOrganizationModal::MarkdownOrganizationModal(AppShellState& shell, MarkdownOrganizationRequest request,
                                                     double previewHeight, QWidget* parent)
    : QWidget(parent), shell_(shell), request_(std::move(request)) {
    setObjectName(QStringLiteral("markdown.organizeText.modal"));
    // Reading aloud and tidying do not run together: a reading that starts closes the dialog. One already
    // going when the dialog opens, or any other change of the reader, leaves it open.
    const auto readerActive = [] {
        const auto* reader = NoteReadAloudSource::shared().reader();
        return reader && reader->isActive();
    };
    // The last known value is taken before the connection is made. Comparing with it turns the
    // source's general change signal into "inactive before, active now", the one case that
    // cancels.
    readerWasActive_ = readerActive();
    connect(&NoteReadAloudSource::shared(), &NoteReadAloudSource::changed, this, [this, readerActive] {
        const bool active = readerActive();
        const bool started = active && !readerWasActive_;
        readerWasActive_ = active;
        if (started) cancel();
    });
    auto* column = makeDialogColumn(this, QStringLiteral("markdown.organizeText.close"), [this] { cancel(); });

    previewBox_ = new PreviewBox(this);
    previewBox_->setObjectName(QStringLiteral("markdown.organizeText.previewBox"));
    previewBox_->setFixedHeight(int(std::round(previewHeight)));
    auto* boxLayout = new QVBoxLayout(previewBox_);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    // Page 0 is the status and page 1 the text. refresh() selects the status page by its index, so
    // the order of the two addWidget() calls matters.
    previewPages_ = new QStackedWidget(previewBox_);
    boxLayout->addWidget(previewPages_);
    // The status sits in a scroll view, so a long message stays readable in a short box; the block fills the
    // box (12 points in on every side) and centres its content.
    auto* statusScroll = new QScrollArea(previewPages_);
    statusScroll->setObjectName(QStringLiteral("markdown.organizeText.statusScroll"));
    statusScroll->setFrameShape(QFrame::NoFrame);
    statusScroll->setWidgetResizable(true);
    statusScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    statusScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    statusScroll->setAutoFillBackground(false);
    statusScroll->viewport()->setAutoFillBackground(false);
    auto* statusPage = new QWidget(statusScroll);
    statusPage_ = statusPage;
    statusPage->setObjectName(QStringLiteral("markdown.organizeText.statusPage"));
    statusPage->setAutoFillBackground(false);
    statusScroll->setWidget(statusPage);
    auto* statusLayout = new QHBoxLayout(statusPage);
    statusLayout->setContentsMargins(12, 12, 12, 12);
    statusLayout->setSpacing(10);
    // The row's items are stretch 0, indicator 1, text 2 and stretch 3. refresh() changes the
    // stretch factors by these positions, so an item added in between has to be matched there.
    statusLayout->addStretch(1);
    boxIndicator_ = new OrganizationProgressIndicator(statusPage);
    statusLayout->addWidget(boxIndicator_);
    boxStatus_ = makeSecondary(QString(), 0, statusPage);
    boxStatus_->setObjectName(QStringLiteral("markdown.organizeText.status"));
    boxStatus_->setWordWrap(true);
    statusLayout->addWidget(boxStatus_);
    statusLayout->addStretch(1);
    previewPages_->addWidget(statusScroll);
    preview_ = new QTextEdit(previewPages_);
    preview_->setObjectName(QStringLiteral("markdown.organizeText.preview"));
    preview_->setReadOnly(true);
    preview_->setFrameShape(QFrame::NoFrame);
    preview_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    preview_->viewport()->setAutoFillBackground(false);
    preview_->setAutoFillBackground(false);
    // This margin of 12 is counted elsewhere too: previewHeight() adds 24 to the measured text and
    // OrganizationFlight draws its text 12 in. If it changes here alone, the box no longer fits
    // the text and the flying card jumps against the preview.
    preview_->document()->setDocumentMargin(12);
    preview_->setFont(previewFont());
    previewPages_->addWidget(preview_);
    // The text's layout may end after the write (the scroll bar appearing narrows it, the page is shown only
    // then): a preview that follows its end moves with the new maximum.
    QScrollBar* previewBar = preview_->verticalScrollBar();
    connect(previewBar, &QScrollBar::rangeChanged, this, [this, previewBar](int, int maximum) {
        if (!previewFollowsEnd_) return;
        // The flag marks scrolling done by the dialog itself, so the valueChanged handler below
        // does not take it for the user's. The former value is restored instead of false, because
        // this handler can run inside showPreviewText(), which has already raised the flag.
        const bool writing = std::exchange(writingPreview_, true);
        previewBar->setValue(maximum);
        writingPreview_ = writing;
    });
    connect(previewBar, &QScrollBar::valueChanged, this, [this, previewBar](int value) {
        // The user stops the following by scrolling more than 24 above the end: with a maximum of
        // 500, 476 still follows and 475 does not. Scrolling back down does not switch it on here;
        // the next showPreviewText() decides again from the position it finds.
        if (!writingPreview_ && value < previewBar->maximum() - 24) previewFollowsEnd_ = false;
    });
    // Also gives the status page its minimum height, so it has to come after statusPage_ is
    // created.
    setPreviewHeight(previewHeight);
    column->addWidget(previewBox_);
    column->addSpacing(8);

    auto* variantRow = new QWidget(this);
    variantRow->setObjectName(QStringLiteral("markdown.organizeText.variantRow"));
    variantRow->setFixedHeight(36);
    auto* variantLayout = new QHBoxLayout(variantRow);
    variantLayout->setContentsMargins(0, 0, 0, 0);
    variantLayout->setSpacing(8);
    variants_ = new VariantMenuButton(variantRow);
    variants_->setObjectName(QStringLiteral("markdown.organizeText.variants"));
    // The menu belongs to the button and stays the same object; rebuildMenu() only replaces its
    // entries.
    variants_->setMenu(new QMenu(variants_));
    variantLayout->addWidget(variants_);
    rowIndicator_ = new OrganizationProgressIndicator(variantRow);
    variantLayout->addWidget(rowIndicator_);
    rowStatus_ = makeSecondary(QString(), 12, variantRow);
    rowStatus_->setObjectName(QStringLiteral("markdown.organizeText.rowStatus"));
    variantLayout->addWidget(rowStatus_);
    variantLayout->addStretch(1);
    column->addWidget(variantRow);

    // The message is red in the current appearance, also after a switch while it shows. Its 8 points above go
    // with it, so the buttons sit 20 below the variant row while there is none.
    errorLine_ = new QWidget(this);
    auto* errorLayout = new QVBoxLayout(errorLine_);
    errorLayout->setContentsMargins(0, 8, 0, 0);
    errorLayout->setSpacing(0);
    error_ = new AppearanceLabel(QString(), errorLine_, [] { return palette::red(); });
    error_->setObjectName(QStringLiteral("markdown.organizeText.error"));
    error_->setWordWrap(true);
    QFont small = error_->font();
    small.setPixelSize(12);
    error_->setFont(small);
    errorLayout->addWidget(error_);
    column->addWidget(errorLine_);

    column->addSpacing(20);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto* cancelButton = makeModalActionButton(l10n("取消"), false, this);
    cancelButton->setObjectName(QStringLiteral("markdown.organizeText.cancel"));
    connect(cancelButton, &QAbstractButton::clicked, this, [this] { cancel(); });
    buttons->addWidget(cancelButton);
    replace_ = makeModalActionButton(l10n("替换"), true, this);
    replace_->setObjectName(QStringLiteral("markdown.organizeText.replace"));
    connect(replace_, &QAbstractButton::clicked, this, [this] { replace(); });
    buttons->addWidget(replace_);
    column->addLayout(buttons);
    // A language switch while the dialog shows: the buttons, the status and the menu read in the new language.
    retranslateOnLanguageChange(this, [this, cancelButton] {
        setModalActionButtonTitle(cancelButton, l10n("取消"));
        setModalActionButtonTitle(replace_, l10n("替换"));
        refresh();
    });

    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] { cancel(); });
    // The main Return key and the keypad's Enter are different keys in Qt and need a shortcut
    // each. Pressing one too early does no harm: replace() returns while the run works or no
    // candidate is selected.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { replace(); });
    }
    refresh();
}

MarkdownOrganizationModal::~MarkdownOrganizationModal() {
    // A dialog destroyed without cancel(), for example because its content was replaced, still
    // ends its run. States already posted then find an empty QPointer in startRun() and are
    // dropped.
    if (task_.valid()) task_.cancel();
}

void MarkdownOrganizationModal::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A widget can be shown more than once, but the run must start only once. The timer has the
    // dialog as its context, so it does not fire after the dialog is destroyed.
    if (started_) return;
    started_ = true;
    QTimer::singleShot(50, this, [this] { startRun(); });
}

// The worker gets its own copies of the selection and the model handle and does not touch the
// dialog's members. The dialog is reached only through the QPointer inside the posted call, so a
// dialog that is gone is skipped. The shell is held by a raw pointer and must outlive the task.
// The task's stop handle goes into the run, which is how cancelling reaches it.
void MarkdownOrganizationModal::startRun() {
    org::TidyingSelection selection{request_.selection, request_.protectedContent, request_.nonParagraphContent,
                                    request_.startsParagraph};
    auto model = shell_.markdownTidyingModel();
    QPointer<MarkdownOrganizationModal> self(this);
    AppShellState* shell = &shell_;
    task_ = shell_.startTask([model, selection = std::move(selection), self, shell](platform::TaskContext& context) {
        org::runTidying(selection, *model, context.stop, [&](const org::TidyingRunState& state) {
            shell->postToMain([self, state] {
                if (self) self->apply(state);
            });
        });
    });
}

// States posted before a cancel can still arrive afterwards, hence the first check. The run's
// selection is adopted only when it differs from the one in its previous state: if the run reports
// "light", the user picks "medium" and the run reports "light" again, "medium" stays. A different
// ID from the run would override the user's choice.
void MarkdownOrganizationModal::apply(const org::TidyingRunState& state) {
    if (task_.isCancelled()) return;
    state_ = state;
    // The run chooses the first candidate; the user's later choice stays.
    if (state.selectedID != lastRunSelection_) selectedID_ = state.selectedID;
    lastRunSelection_ = state.selectedID;
    // Covers a state whose selection names no existing candidate: when there is exactly one, it is
    // taken, so the preview and the replace button have something to work with.
    if (!selectedCandidate() && !state.candidates.empty() && state.candidates.size() == 1) selectedID_ = state.candidates[0].id;
    refresh();
}

// The pointer leads into state_.candidates and dies with the next apply(), which replaces state_.
// It is nullptr when nothing is selected or the selected ID has no candidate yet.
const org::TidyingCandidate* MarkdownOrganizationModal::selectedCandidate() const {
    for (const auto& candidate : state_.candidates)
        if (candidate.id == selectedID_) return &candidate;
    return nullptr;
}

// An ID without a candidate leaves the selection as it was. When a menu entry is the caller,
// refresh() clears the menu and deletes that entry, so id should not be read after the call.
void MarkdownOrganizationModal::select(const std::string& id) {
    for (const auto& candidate : state_.candidates)
        if (candidate.id == id) selectedID_ = id;
    refresh();
}

// The overlay sets this after a refused replacement and clears it with nullopt when a new one
// starts. It is kept apart from state_, so the next state from the run does not wipe it, and
// refresh() prefers it to the run's own error.
void MarkdownOrganizationModal::setReplacementError(std::optional<std::string> message) {
    replacementError_ = std::move(message);
    refresh();
}

void MarkdownOrganizationModal::setPreviewHeight(double height) {
    previewBox_->setFixedHeight(int(std::round(height)));
    // The status block is at least the box's height less its 12-point padding, so it stays centred in a box
    // that grows or shrinks with the window.
    statusPage_->setMinimumHeight(std::max(int(std::round(height)) - 24, 0) + 24);
}

// Gives the box's rectangle in the coordinates of the enclosing overlay, where the flying card is
// drawn; outside an overlay, in those of the window. An invisible box gives an empty rectangle,
// for which the overlay's replace() computes a substitute.
QRect MarkdownOrganizationModal::previewFrame() const {
    QWidget* layer = window();
    for (QWidget* up = parentWidget(); up; up = up->parentWidget())
        if (qobject_cast<MarkdownOrganizationOverlay*>(up)) layer = up;
    if (!layer || !previewBox_->isVisible()) return {};
    return QRect(previewBox_->mapTo(layer, QPoint(0, 0)), previewBox_->size());
}

// Stops the run first, then tells the owner. The dialog does not close itself: onCancel changes
// the shell's state, and the layer goes away as a result of that.
void MarkdownOrganizationModal::cancel() {
    if (task_.valid()) task_.cancel();
    if (onCancel) onCancel();
}

void MarkdownOrganizationModal::replace() {
    const auto* candidate = selectedCandidate();
    // The button is disabled in these cases as well, but the Return and Enter shortcuts come here
    // directly, so the check has to stand here.
    if (!candidate || state_.working) return;
    if (onReplace) onReplace(candidate->text, previewFrame());
}

void MarkdownOrganizationModal::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The app switched between light and dark: the previewed text takes the colours of the new appearance.
    const bool appearanceEvent = event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::PaletteChange;
    // Palette events also come for reasons other than a light/dark switch. Comparing with the
    // appearance of the last write avoids laying the text out again for those.
    if (!appearanceEvent || previewDark_ == (currentAppearance() == ThemeAppearance::dark)) return;
    // The restyle flag is needed because the text itself is unchanged, and showPreviewText() would
    // otherwise return at once. An empty preview needs nothing, as the next write reads the
    // appearance itself.
    if (previewPages_ && previewPages_->currentWidget() == preview_ && !preview_->toPlainText().isEmpty())
        showPreviewText(preview_->toPlainText(), true);
}

// Writes the text and decides where the view ends up. Unchanged text returns early, so states that
// only move the progress on do not disturb the scrolling.
void MarkdownOrganizationModal::showPreviewText(const QString& text, bool restyle) {
    const QString before = preview_->toPlainText();
    if (before == text && !restyle) return;
    QScrollBar* bar = preview_->verticalScrollBar();
    const int origin = bar->value();
    bool follow = false;
    // Text that grows at its end keeps following if the view was within 24 of the end. Text that
    // does not continue the old one, such as another candidate, keeps the old scroll position. The
    // first write follows only when the selection is longer than 1200 UTF-16 units; a shorter one
    // starts at the top.
    if (!before.isEmpty()) follow = text.startsWith(before) && bar->value() >= bar->maximum() - 24;
    else follow = QString::fromStdString(request_.selection).size() > 1200;
    // Replacing the document moves the scroll bar, which would look like the user scrolling away.
    // The flag therefore goes up before the write and previewFollowsEnd_ is set before it too,
    // because the range handler may already run during the write.
    const bool writing = std::exchange(writingPreview_, true);
    previewFollowsEnd_ = follow;
    // The selection's colours were given for the appearance of the moment it was taken: they follow the
    // current one.
    previewDark_ = currentAppearance() == ThemeAppearance::dark;
    if (const auto* source = organizationSource(request_.id)) {
        markdown::MarkdownTheme::setDarkAppearance(previewDark_);
        markdown::MarkdownDocument::write(
            transferOrganizedTextAttributes(text, restyledForAppearance(*source, previewDark_)), *preview_->document());
    } else {
        preview_->setPlainText(text);
    }
    bar->setValue(follow ? bar->maximum() : origin);
    writingPreview_ = writing;
}

// Brings the widgets in line with state_, the selection and replacementError_; changes to those go
// through here. A selected candidate wins over partial text, and without either the status page
// shows. A fraction exists only once the run has at least one batch, otherwise the indicators
// spin.
void MarkdownOrganizationModal::refresh() {
    const auto* candidate = selectedCandidate();
    const std::optional<std::string> shown = candidate ? std::optional(candidate->text) : state_.partialText;
    const bool batch = state_.totalBatches >= 1;
    const std::optional<double> fraction = batch ? std::optional(state_.progressFraction()) : std::nullopt;
    const QString status = QString::fromStdString(state_.statusText());
    if (shown) {
        showPreviewText(QString::fromStdString(*shown));
        previewPages_->setCurrentWidget(preview_);
    } else {
        previewPages_->setCurrentIndex(0);
        boxIndicator_->setVisible(state_.working);
        // A message takes the box's whole width; the spinner and its text sit together in the middle.
        if (auto* row = qobject_cast<QHBoxLayout*>(boxStatus_->parentWidget()->layout())) {
            // While working the factors are 1, 0, 1, which centres the indicator and its text.
            // Afterwards they are 0, 1, 0, so the text item takes the whole row and a long message
            // wraps at the full width.
            row->setStretch(0, state_.working ? 1 : 0);
            row->setStretch(2, state_.working ? 0 : 1);
            row->setStretch(3, state_.working ? 1 : 0);
        }
        boxStatus_->setAlignment(Qt::AlignCenter);
        boxIndicator_->setFraction(fraction);
        boxStatus_->setText(state_.working ? status
                                           : (state_.errorMessage ? QString::fromStdString(*state_.errorMessage)
                                                                  : l10n("没有生成可用的整理结果。")));
    }
    variants_->setVisible(candidate != nullptr);
    variants_->setEnabled(!state_.working);
    if (candidate) {
        variants_->setText(QString::fromStdString(candidate->name));
        variants_->setAccessibleName(variants_->text());
        variants_->updateGeometry();
        rebuildMenu();
    }
    // Progress appears in one place at a time: in the box while there is no text, and in this row
    // once the box shows some.
    const bool rowProgress = state_.working && shown.has_value();
    rowIndicator_->setVisible(rowProgress);
    rowIndicator_->setFraction(fraction);
    rowStatus_->setVisible(rowProgress);
    rowStatus_->setText(status);
    const std::optional<std::string> message = replacementError_ ? replacementError_ : state_.errorMessage;
    // Without candidates or partial text the box itself shows the run's error, so the line below
    // stays hidden and the message does not appear twice.
    const bool showsError = message && (!state_.candidates.empty() || state_.partialText);
    errorLine_->setVisible(showsError);
    error_->setText(showsError ? QString::fromStdString(*message) : QString());
    replace_->setEnabled(!state_.working && candidate != nullptr);
}

// "light" is listed only when it exists and is not selected; "medium" and "deep" are always
// listed, but greyed out until the run has produced them. With "light" and "medium" finished and
// "medium" selected, the menu offers light, a ticked medium and a disabled deep.
void MarkdownOrganizationModal::rebuildMenu() {
    QMenu* menu = variants_->menu();
    menu->clear();
    // A QMenu does not show its entries' tooltips unless told to, and the variant descriptions are
    // given as tooltips.
    menu->setToolTipsVisible(true);
    const auto exists = [this](const std::string& id) {
        for (const auto& candidate : state_.candidates)
            if (candidate.id == id) return true;
        return false;
    };
    const auto* lightCandidate = [this]() -> const org::TidyingCandidate* {
        for (const auto& candidate : state_.candidates)
            if (candidate.id == "light") return &candidate;
        return nullptr;
    }();
    if (selectedID_ != "light" && lightCandidate) {
        QAction* light = menu->addAction(QString::fromStdString(lightCandidate->name));
        light->setObjectName(QStringLiteral("markdown.organizeText.variant.light"));
        light->setToolTip(QString::fromStdString(org::variantDescription("light")));
        connect(light, &QAction::triggered, this, [this] { select("light"); });
    }
    for (const char* id : {"medium", "deep"}) {
        QAction* entry = menu->addAction(QString::fromStdString(org::variantName(id)));
        entry->setObjectName(QStringLiteral("markdown.organizeText.variant.") + QString::fromLatin1(id));
        entry->setToolTip(QString::fromStdString(org::variantDescription(id)));
        // Only the selected entry is checkable, so the others carry no check state. A click on an
        // entry ends in refresh(), which builds the menu anew and sets the tick again from
        // selectedID_.
        entry->setCheckable(selectedID_ == id);
        entry->setChecked(selectedID_ == id);
        entry->setEnabled(exists(id));
        const std::string key = id;
        connect(entry, &QAction::triggered, this, [this, key] { select(key); });
    }
}

// MARK: Waiting dialog

MarkdownOrganizationOpeningModal::MarkdownOrganizationOpeningModal(double previewHeight, std::function<void()> onCancel,
                                                                   QWidget* parent)
    : QWidget(parent) {
    // The close button, the cancel button and Escape share the one onCancel, each with its own
    // copy. The indicator gets no fraction and therefore spins for as long as the dialog is shown.
    setObjectName(QStringLiteral("markdown.organizeText.opening"));
    auto* column = makeDialogColumn(this, QStringLiteral("markdown.organizeText.opening.close"), onCancel);
    box_ = new PreviewBox(this);
    box_->setFixedHeight(int(std::round(previewHeight)));
    auto* boxLayout = new QHBoxLayout(box_);
    boxLayout->setSpacing(10);
    boxLayout->addStretch(1);
    boxLayout->addWidget(new OrganizationProgressIndicator(box_));
    auto* waiting = makeSecondary(QString(), 0, box_);
    waiting->setObjectName(QStringLiteral("markdown.organizeText.opening.text"));
    boxLayout->addWidget(waiting);
    boxLayout->addStretch(1);
    column->addWidget(box_);
    column->addSpacing(20);
    auto* footer = new QHBoxLayout;
    footer->addStretch(1);
    auto* cancel = makeModalActionButton(l10n("取消"), false, this);
    cancel->setObjectName(QStringLiteral("markdown.organizeText.opening.cancel"));
    connect(cancel, &QAbstractButton::clicked, this, [onCancel] { onCancel(); });
    footer->addWidget(cancel);
    retranslateOnLanguageChange(this, [waiting, cancel] {
        waiting->setText(l10n("正在准备选中文字…"));
        setModalActionButtonTitle(cancel, l10n("取消"));
    });
    column->addLayout(footer);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [onCancel] { onCancel(); });
}

void MarkdownOrganizationOpeningModal::setPreviewHeight(double height) { box_->setFixedHeight(int(std::round(height))); }

// The chosen text on its way into the note: the text laid out once at the preview's size (with the
// selection's attributes), on the chrome colour inside continuous corners of 6 with a soft shadow, then moved
// from the preview's centre to the destination while it shrinks to 0.28 about its centre.
class OrganizationFlight final : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double progress READ progress WRITE setProgress)
    Q_PROPERTY(QRectF cardFrame READ cardFrame)
public:
    OrganizationFlight(const QString& text, const markdown::AttributedText* source, const QRect& from, QPointF to,
                       QWidget* parent)
        : QWidget(parent), from_(from), to_(to) {
        setObjectName(QStringLiteral("markdown.organizeText.flight"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        const qreal ratio = parent ? parent->devicePixelRatioF() : 1.0;
        // The pixmap is made in device pixels and then told its ratio, so the painting below can
        // use the preview's own points: a box of 528 × 300 at ratio 2 gives 1056 × 600 pixels. The
        // text is laid out only here, and each frame of the flight just scales the picture.
        card_ = QPixmap(from.size() * ratio);
        card_.setDevicePixelRatio(ratio);
        card_.fill(Qt::transparent);
        QPainter painter(&card_);
        painter.setRenderHint(QPainter::Antialiasing);
        QTextDocument document;
        document.setDefaultFont(previewFont());
        document.setDocumentMargin(0);
        if (source) {
            const bool dark = currentAppearance() == ThemeAppearance::dark;
            markdown::MarkdownTheme::setDarkAppearance(dark);
            markdown::MarkdownDocument::write(transferOrganizedTextAttributes(text, restyledForAppearance(*source, dark)),
                                              document);
        } else {
            document.setPlainText(text);
        }
        // The text gets the preview's width less 12 on both sides, 504 for a box of 528. The lower
        // bound of 1 keeps width and clip positive for a tiny box. The clip below cuts long text
        // to the card's height, so the picture shows the beginning of the text.
        document.setTextWidth(std::max(from.width() - 24, 1));
        painter.translate(12, 12);
        QAbstractTextDocumentLayout::PaintContext context;
        context.palette.setColor(QPalette::Text, palette::primaryText());
        context.clip = QRectF(0, 0, std::max(from.width() - 24, 1), std::max(from.height() - 24, 1));
        painter.setClipRect(context.clip, Qt::IntersectClip);
        document.documentLayout()->draw(&painter, context);
    }
    double progress() const { return progress_; }
    void setProgress(double value) {
        progress_ = value;
        update();
    }
    // The card's frame at the current progress, in the overlay's coordinates.
    QRectF cardFrame() const {
        // Progress 0 gives scale 1 and progress 1 gives 0.28. Halfway the scale is 0.64, so a card
        // 500 wide is 320 wide and its centre is midway between start and destination. Nothing is
        // clamped: a spring value above 1 carries the card slightly past the destination and below
        // 0.28.
        const double scale = 1.0 + (0.28 - 1.0) * progress_;
        const QPointF start = QRectF(from_).center();
        const QPointF centre = start + (to_ - start) * progress_;
        const QSizeF size = QSizeF(from_.size()) * scale;
        return {centre - QPointF(size.width() / 2, size.height() / 2), size};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF frame = cardFrame();
        const double scale = frame.width() / std::max(1, from_.width());
        // Black at 0.12, about 12 of blur, 4 down, shrinking with the card.
        const QRectF shadow = frame.translated(0, 4 * scale);
        // Six stacked shapes stand in for a blur, the widest and faintest first. The factors (7 -
        // step) / 3.5 add up to 6, so where the layers overlap under the card their opacity comes
        // to about 0.12, and it fades outwards over 12 points.
        for (int step = 6; step >= 1; --step) {
            const double grow = step * 2 * scale;
            QPainterPath path;
            path.addRoundedRect(shadow.adjusted(-grow, -grow, grow, grow), (6 + step * 2) * scale, (6 + step * 2) * scale);
            painter.fillPath(path, QColor(0, 0, 0, static_cast<int>(0.12 * 255 / 6.0 * (7 - step) / 3.5)));
        }
        const QPainterPath card = continuousRoundedRect(frame, 6 * scale);
        painter.fillPath(card, palette::themeChromeColor());
        // The pixmap is a plain rectangle, so the clip keeps its corners inside the rounded card.
        // The source rectangle passed to drawPixmap() counts in device pixels, which is what
        // card_.size() returns.
        painter.setClipPath(card);
        painter.drawPixmap(frame, card_, QRectF(QPointF(0, 0), QSizeF(card_.size())));
    }

private:
    QRect from_;
    QPointF to_;
    QPixmap card_;
    double progress_ = 0;
};

// MARK: Layer

namespace {

// The flight's spring: response 0.75 s, damping fraction 0.78, run over the time it takes to settle.
constexpr SpringMotion kFlightSpring{0.75, 0.78};
// The animation gives a fraction of its duration, while the spring needs seconds. Multiplying by
// the settling time matches the duration that replace() sets from the same value. A custom
// QEasingCurve takes a plain function, hence the constant outside the class.
qreal flightSpringProgress(qreal fraction) { return kFlightSpring.progress(fraction * kFlightSpring.settleSeconds()); }

}  // namespace

double MarkdownOrganizationOverlay::dialogWidth(double windowWidth, std::optional<double> editorWidth) {
    // The preferred width is the editor's plus 8 but at least 560, or 568 without an editor. The
    // window then limits it: a window 1280 wide with an editor of 700 gives 708, a window of 500
    // gives 468. The limit itself does not go below 320, even in a narrower window.
    const double preferred = editorWidth ? std::max(*editorWidth + 8, 560.0) : 568.0;
    return std::min(std::max(windowWidth - 32, 320.0), preferred);
}

namespace {

// Characters as the user sees them (an emoji or a letter with its accent is one), not UTF-16 units.
int userCharacterCount(const QString& text) {
    // The finder starts at position 0 and returns -1 after the last boundary, so "ab" stops at 1
    // and 2 and counts as 2.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (graphemes.toNextBoundary() != -1) ++count;
    return count;
}

}  // namespace

double MarkdownOrganizationOverlay::previewHeight(double windowHeight, double dialogWidth,
                                                  const std::optional<QString>& selection,
                                                  const markdown::AttributedText* attributed) {
    // A window 820 high gives an upper bound of about 306.7 and a lower one of 160. At 400 both
    // are 40. Taking the lower bound from the upper keeps them in order, which std::clamp()
    // requires.
    const double upper = std::max(windowHeight * 2 / 3 - 240, 40.0);
    const double lower = std::min(upper, 160.0);
    if (!selection) return lower;
    // Beyond 3000 characters the upper bound is used without laying the text out, which spares the
    // work when the window is resized, since each resize comes through here.
    if (userCharacterCount(*selection) > 3000) return upper;
    QTextDocument measure;
    measure.setDefaultFont(previewFont());
    measure.setDocumentMargin(0);
    if (attributed) markdown::MarkdownDocument::write(*attributed, measure);
    else measure.setPlainText(*selection);
    // The 64 are the dialog's margins of 20 on both sides and the preview document's 12 on both
    // sides, so the text wraps here as it does in the preview. The 24 added below are the
    // document's top and bottom margins.
    measure.setTextWidth(std::max(dialogWidth - 64, 1.0));
    const double height = std::ceil(measure.documentLayout()->documentSize().height()) + 24;
    return std::clamp(height, lower, upper);
}

MarkdownOrganizationOverlay::MarkdownOrganizationOverlay(AppShellState& shell, QWidget* parent)
    : QWidget(parent), shell_(shell) {
    setObjectName(QStringLiteral("markdown.organizeText.overlay"));
    const QSize size = parent ? parent->size() : QSize(1280, 820);
    const double width = dialogWidth(size.width(), shell_.markdownEditorWidth());
    const auto& current = shell_.markdownOrganizationRequest();
    const double height = previewHeight(size.height(), width, selection(), current ? organizationSource(current->id) : nullptr);
    // The content is built before the frame because the frame takes it in its constructor. frame_
    // does not exist until then, which is why layoutFrame() checks for it.
    QWidget* content = makeContent(height);
    StandardModalOptions options;
    options.onDismiss = [] {};
    options.onCommandClose = [this] { closeCommand(); };
    options.closePriority = 22;
    options.width = width;
    options.maxHeight = size.height() * 2.0 / 3.0;
    options.usesContentHeight = true;
    frame_ = new StandardModalOverlay(options, content, this);
    frame_->setGeometry(rect());
    // The request published after the waiting dialog (or a new one) reaches this same sheet.
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        // The signal carries the name of the changed property as text, so this string has to match
        // the name that the shell publishes.
        if (name == QLatin1String("markdownOrganizationRequest")) followRequest();
    });
}

// Builds the dialog that fits the shell's state and leaves just one of modal_ and opening_ set.
// Both are cleared first, so layoutFrame() cannot reach the dialog being replaced. The dialog is
// returned without a parent and has to be handed to the frame.
QWidget* MarkdownOrganizationOverlay::makeContent(double height) {
    QPointer<AppShellState> guard(&shell_);
    modal_ = nullptr;
    opening_ = nullptr;
    shownRequestID_.reset();
    if (const auto& request = shell_.markdownOrganizationRequest()) {
        modal_ = new MarkdownOrganizationModal(shell_, *request, height);
        modal_->onCancel = [guard] {
            if (guard) guard->closeMarkdownOrganization();
        };
        modal_->onReplace = [this](const std::string& text, const QRect& frame) { replace(text, frame); };
        // Remembered so that followRequest() can tell a repeated publication from a new request;
        // rebuilding for the same one would throw away the running work and its candidates.
        shownRequestID_ = request->id;
        return modal_;
    }
    opening_ = new MarkdownOrganizationOpeningModal(height, [guard] {
        if (!guard) return;
        guard->isMarkdownOrganizationOpening = false;
        guard->markdownOrganizationOpeningSelection.reset();
    });
    return opening_;
}

void MarkdownOrganizationOverlay::followRequest() {
    const auto& request = shell_.markdownOrganizationRequest();
    // Gone: the root view takes the layer away. The same request again: nothing to change.
    if (!request || (modal_ && shownRequestID_ == request->id) || flight_) return;
    const double width = dialogWidth(this->width(), shell_.markdownEditorWidth());
    const double height = previewHeight(this->height(), width, selection(), organizationSource(request->id));
    auto* frame = qobject_cast<StandardModalOverlay*>(frame_);
    if (!frame) return;
    frame->setContent(makeContent(height));
}

// The request's own text comes first, then the one stored while waiting. With neither,
// previewHeight() returns its lower bound.
std::optional<QString> MarkdownOrganizationOverlay::selection() const {
    if (const auto& request = shell_.markdownOrganizationRequest()) return QString::fromStdString(request->selection);
    if (shell_.markdownOrganizationOpeningSelection) return QString::fromStdString(*shell_.markdownOrganizationOpeningSelection);
    return std::nullopt;
}

void MarkdownOrganizationOverlay::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutFrame();
}

// Dialog width and preview height depend on each other through the line wrapping, so both are
// computed afresh here. Height and panel size are then set on the existing dialog, which keeps its
// run, selection and preview.
void MarkdownOrganizationOverlay::layoutFrame() {
    if (!frame_) return;
    frame_->setGeometry(rect());
    const double width = dialogWidth(this->width(), shell_.markdownEditorWidth());
    const auto& current = shell_.markdownOrganizationRequest();
    const double height = previewHeight(this->height(), width, selection(), current ? organizationSource(current->id) : nullptr);
    if (modal_) modal_->setPreviewHeight(height);
    if (opening_) opening_->setPreviewHeight(height);
    if (auto* modal = qobject_cast<StandardModalOverlay*>(frame_)) modal->setPanelSize(width, this->height() * 2.0 / 3.0);
}

void MarkdownOrganizationOverlay::closeCommand() {
    // During the flight the command does nothing, because the text is already on its way and
    // land() will finish. While waiting there is no request to close, so clearing the opening
    // state takes the layer away.
    if (flight_) return;
    if (shell_.isMarkdownOrganizationOpening()) {
        shell_.isMarkdownOrganizationOpening = false;
        shell_.markdownOrganizationOpeningSelection.reset();
        return;
    }
    shell_.closeMarkdownOrganization();
}

void MarkdownOrganizationOverlay::land(const std::string& text) {
    // The shell's function answers whether the text went into the note. An unset function counts
    // as a refusal just like false, so the sheet closes only after a successful replacement.
    if (shell_.markdownOrganizationReplacement && shell_.markdownOrganizationReplacement(text)) {
        shell_.closeMarkdownOrganization();
        return;
    }
    refuse();
}

void MarkdownOrganizationOverlay::setFrameShown(bool shown) {
    // Hidden in place while the text flies: transparent and taking no clicks, yet still on screen, so its close
    // registration keeps Ctrl+W from reaching the tabs behind it and its tooltip scope stays open.
    frame_->setAttribute(Qt::WA_TransparentForMouseEvents, !shown);
    if (shown) {
        frame_->setGraphicsEffect(nullptr);
        return;
    }
    // The frame takes ownership of the effect, and setting nullptr deletes it, so each hiding
    // needs a new one.
    auto* transparent = new QGraphicsOpacityEffect(frame_);
    transparent->setOpacity(0);
    frame_->setGraphicsEffect(transparent);
}

void MarkdownOrganizationOverlay::refuse() {
    // Also called without a flight, when reduced motion led straight to land(). Clearing flight_
    // allows another attempt, since replace() refuses to start while it is set.
    if (flight_) flight_->deleteLater();
    flight_ = nullptr;
    setFrameShown(true);
    if (modal_) modal_->setReplacementError(l10n(kRefused).toStdString());
}

// With reduced motion the text lands at once. Otherwise a card flies over the hidden dialog and
// land() follows on a timer. The check on flight_ keeps a second request from starting another
// flight and writing the text twice.
void MarkdownOrganizationOverlay::replace(const std::string& text, const QRect& previewFrame) {
    if (!shell_.markdownOrganizationRequest() || flight_) return;
    if (AccessibilityPrefs::shared().reduceMotion()) return land(text);
    const double width = dialogWidth(this->width(), shell_.markdownEditorWidth());
    // Without a usable preview rectangle one is worked out from the window: at 1280 × 820 and a
    // dialog 708 wide it lies at 306, 232 and measures 668 × 300.
    QRect source = previewFrame;
    if (source.width() <= 0 || source.height() <= 0)
        source = QRectF((this->width() - width) * 0.5 + 20, (this->height() - 500) * 0.5 + 72, width - 40, 300).toRect();
    // The request's target point is used as it stands, in the overlay's coordinates. Without one,
    // an editor 700 wide in a window 820 high gives about 428, 273.
    QPointF destination;
    if (const auto& target = shell_.markdownOrganizationRequest()->targetPoint)
        destination = QPointF(target->first, target->second);
    else
        destination = QPointF(shell_.markdownEditorWidth().value_or(width) * 0.5 + 78, this->height() / 3.0);
    // Clears the message of an earlier refusal, so that it does not stand there when the dialog
    // comes back.
    if (modal_) modal_->setReplacementError(std::nullopt);

    const auto* attributes = organizationSource(shell_.markdownOrganizationRequest()->id);
    auto* flying = new OrganizationFlight(QString::fromStdString(text), attributes, source, destination, this);
    flying->setGeometry(rect());
    flying->show();
    flying->raise();
    flight_ = flying;
    setFrameShown(false);

    QPointer<MarkdownOrganizationOverlay> self(this);
    // The card rests over the preview's place for 150 ms before it moves. The text is captured by
    // value, because the reference passed in leads into the dialog's candidates and may not last
    // until the timers fire.
    QTimer::singleShot(150, this, [self, text] {
        if (!self || !self->flight_) return;
        if (!self->shell_.markdownOrganizationRequest()) return;
        // The animation finds the property by the name declared with Q_PROPERTY and belongs to the
        // card, so deleting the card also ends the motion.
        auto* motion = new QPropertyAnimation(self->flight_, "progress", self->flight_);
        motion->setDuration(int(std::lround(kFlightSpring.settleSeconds() * 1000)));
        QEasingCurve spring;
        spring.setCustomType(flightSpringProgress);
        motion->setEasingCurve(spring);
        motion->setStartValue(0.0);
        motion->setEndValue(1.0);
        motion->start(QAbstractAnimation::DeleteWhenStopped);
        // Landing is timed from the start of the motion, not tied to the animation's end, so it
        // comes 1050 ms after the replacement began. If the request has been closed by then,
        // nothing is written into the note.
        QTimer::singleShot(900, self, [self, text] {
            if (!self || !self->shell_.markdownOrganizationRequest()) return;
            self->land(text);
        });
    });
}

void registerOrganizationLayer() {
    // Later calls return at once, so the layer and its two blocking conditions are registered only
    // once.
    static bool registered = false;
    if (registered) return;
    registered = true;
    registerRootLayer(RootLayerRow{
        9, "layer.markdownOrganization", 22, false,
        [](const AppShellState& shell) {
            // Waiting and tidying count as one layer, so the same overlay can stay when the first
            // turns into the second and only its content is exchanged in followRequest().
            return shell.isMarkdownOrganizationOpening() || shell.markdownOrganizationRequest().has_value();
        },
        [](AppShellState& shell, QWidget* parent) -> QWidget* { return new MarkdownOrganizationOverlay(shell, parent); },
        nullptr, nullptr, nullptr});
    // While the tidying dialog opens or shows, the sidebar and the main area take no input.
    registerBlockingCondition(
        {10, "isMarkdownOrganizationOpening", [](const AppShellState& shell) { return shell.isMarkdownOrganizationOpening(); }});
    registerBlockingCondition({11, "markdownOrganizationRequest", [](const AppShellState& shell) {
                                   return shell.markdownOrganizationRequest().has_value();
                               }});
}

}  // namespace tessaril::ui::editor

#include "MarkdownOrganizationModal.moc"
