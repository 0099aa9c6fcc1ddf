#include "ui/editor/MarkdownExtensionSourcePanel.hpp"

#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include "localization/L10n.hpp"
#include "markdown/model/MarkdownCodec.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "markdown/extensions/MarkdownFlowchartSource.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;
namespace mx = tessaril::markdown::extensions;

namespace {

QString l10n(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }
const char* const kProperty = "tessaril.extensionSourcePopover";

// The card: the chrome colour to its rounded edges with a faint inner border; Escape cancels.
class SourcePanel final : public QDialog {
public:
    explicit SourcePanel(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
        setAttribute(Qt::WA_TranslucentBackground);
    }
    std::function<void()> onCancel;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath card;
        card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
        painter.fillPath(card, palette::themeChromeColor());
        QColor border = palette::primaryText();
        border.setAlphaF(0.08);
        painter.setPen(QPen(border, 1));
        painter.drawPath(card);
    }
    void reject() override {
        if (onCancel) onCancel();
    }
    // Without a compositor a translucent window shows black corners: the card's outline also clips it.
    void resizeEvent(QResizeEvent* event) override {
        QDialog::resizeEvent(event);
        QPainterPath outline;
        outline.addRoundedRect(QRectF(rect()), 16, 16);
        setMask(QRegion(outline.toFillPolygon().toPolygon()));
    }
};

// The dimming over the note's window; it takes every click meant for the note.
class Mask final : public QWidget {
public:
    explicit Mask(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_NoSystemBackground); }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(0, 0, 0, qRound(0.22 * 255))); }
};

// A wrapping line of text in red: the error lines under the editor and the preview.
QLabel* errorLabel(const char* objectName, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setWordWrap(true);
    QPalette red = label->palette();
    red.setColor(QPalette::WindowText, palette::red());
    label->setPalette(red);
    return label;
}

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

MarkdownExtensionSourcePopover* MarkdownExtensionSourcePopover::openFor(const MarkdownNativeTextView* view) {
    if (!view) return nullptr;
    return qobject_cast<MarkdownExtensionSourcePopover*>(view->property(kProperty).value<QObject*>());
}

MarkdownExtensionSourcePopover* MarkdownExtensionSourcePopover::open(MarkdownNativeTextView* view,
                                                                     std::optional<qsizetype> index) {
    if (!view || openFor(view) || view->isReadOnly() || !view->isVisible() || !view->window()) return nullptr;
    auto request = view->makeSourceEditRequest(index);
    if (!request && index && *index >= 0 && *index < view->text().length()) {
        // An inline formula is its own block: the one character and the Markdown it stands for.
        const QVariant value = view->text().attribute(md::DisplayKey::attachment, *index);
        const auto* extension = value.canConvert<md::MarkdownAttachmentRef>()
                                    ? dynamic_cast<md::MarkdownExtensionAttachment*>(value.value<md::MarkdownAttachmentRef>().object.get())
                                    : nullptr;
        const auto whole = view->makeSourceEditRequest(std::nullopt);
        if (extension && whole) {
            const md::TextRange range{*index, 1};
            const md::AttributedText original = view->text().substring(range);
            request = MarkdownSourceEditRequest{whole->documentURL, range, md::MarkdownCodec::markdown(original), original, false};
        }
    }
    if (!request) return nullptr;
    auto* popover = new MarkdownExtensionSourcePopover(view, std::move(*request), index.has_value());
    view->setProperty(kProperty, QVariant::fromValue<QObject*>(popover));
    if (view->editingContextChangeHandler) view->editingContextChangeHandler();
    popover->show();
    return popover;
}

MarkdownExtensionSourcePopover::MarkdownExtensionSourcePopover(MarkdownNativeTextView* view,
                                                               MarkdownSourceEditRequest request, bool allowsDeletion)
    : QObject(view), owner_(view), parentWindow_(view->window()), request_(std::move(request)),
      allowsDeletion_(allowsDeletion) {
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

MarkdownExtensionSourcePopover::~MarkdownExtensionSourcePopover() = default;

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

void MarkdownExtensionSourcePopover::show() {
    if (!parentWindow_) return;
    const QRect content = parentWindow_->geometry();
    QScreen* screen = parentWindow_->screen();
    const QRect visible = screen ? screen->availableGeometry() : parentWindow_->frameGeometry();
    const QSize size = panelSize(visible, content, content_);
    model_->setViewport(size);

    mask_ = new Mask(parentWindow_);
    mask_->setObjectName(QStringLiteral("markdown.extension.sourceMask"));
    mask_->setGeometry(parentWindow_->rect());
    mask_->installEventFilter(this);
    parentWindow_->installEventFilter(this);
    mask_->show();
    mask_->raise();

    auto* panel = new SourcePanel(parentWindow_);
    panel->onCancel = [self = QPointer<MarkdownExtensionSourcePopover>(this)] {
        if (self) self->cancel();
    };
    panel_ = panel;
    panel_->setObjectName(QStringLiteral("markdown.extension.sourcePanel"));
    panel_->setAccessibleName(l10n(content_ == Content::diagram   ? "markdown.diagram.edit"
                                   : content_ == Content::formula ? "markdown.formula.edit"
                                                                  : "markdown.extension.edit"));
    panel_->resize(size);
    buildCard();
    const QPoint centre = parentWindow_->mapToGlobal(parentWindow_->rect().center());
    panel_->move(centre - QPoint(size.width() / 2, size.height() / 2));
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
    if (field_) field_->setFocus();
    connect(model_.get(), &mx::MarkdownSourceModalModel::changed, this, &MarkdownExtensionSourcePopover::refresh);
    connect(model_.get(), &mx::MarkdownSourceModalModel::previewChanged, this, &MarkdownExtensionSourcePopover::refresh);
    requestPreview();
    refresh();
}

void MarkdownExtensionSourcePopover::buildCard() {
    auto* column = new QVBoxLayout(panel_);
    column->setContentsMargins(22, 18, 22, 18);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(panel_->accessibleName(), panel_);
    title->setObjectName(QStringLiteral("markdown.source.title"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(19);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    header->addWidget(title);
    if (content_ == Content::formula) {
        const bool inlineFormula = model_->formulaSource()->kind == md::MarkdownExtensionKind::mathInline;
        auto* subtitle = new QLabel(l10n(inlineFormula ? "markdown.formula.inline" : "markdown.formula.display"), panel_);
        subtitle->setObjectName(QStringLiteral("markdown.source.subtitle"));
        QFont small = subtitle->font();
        small.setPixelSize(12);
        subtitle->setFont(small);
        QPalette secondary = subtitle->palette();
        secondary.setColor(QPalette::WindowText, palette::secondaryText());
        subtitle->setPalette(secondary);
        header->addWidget(subtitle);
    }
    header->addStretch(1);
    auto* close = new QToolButton(panel_);
    close->setObjectName(QStringLiteral("markdown.source.close"));
    close->setText(QStringLiteral("✕"));
    close->setAccessibleName(l10n("关闭"));
    close->setAutoRaise(true);
    connect(close, &QToolButton::clicked, this, &MarkdownExtensionSourcePopover::cancel);
    header->addWidget(close);
    column->addLayout(header);

    field_ = new QPlainTextEdit(panel_);
    field_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    field_->setTabChangesFocus(false);
    QPalette fieldColours = field_->palette();
    fieldColours.setColor(QPalette::Base, palette::themeChromeColor().darker(content_ == Content::other ? 103 : 104));
    fieldColours.setColor(QPalette::Text, palette::primaryText());
    field_->setPalette(fieldColours);
    if (content_ == Content::diagram) {
        field_->setObjectName(QStringLiteral("markdown.diagram.source"));
        field_->setPlainText(model_->diagramText());
        connect(field_, &QPlainTextEdit::textChanged, this, [this] {
            model_->setDiagramText(field_->toPlainText());
            requestPreview();
        });
        // The caret's line lights its elements in the preview.
        connect(field_, &QPlainTextEdit::cursorPositionChanged, this, [this] {
            const QTextCursor cursor = field_->textCursor();
            model_->setSelectedSourceRange(md::TextRange{cursor.selectionStart(), cursor.selectionEnd() - cursor.selectionStart()});
        });
    } else if (content_ == Content::formula) {
        field_->setObjectName(QStringLiteral("markdown.formula.source"));
        field_->setPlainText(model_->formulaBody());
        connect(field_, &QPlainTextEdit::textChanged, this, [this] {
            model_->setFormulaBody(mx::MarkdownFormulaSource::strippingDelimiters(field_->toPlainText()));
            requestPreview();
        });
    } else {
        field_->setObjectName(QStringLiteral("markdown.extension.source"));
        field_->setPlainText(model_->source());
        connect(field_, &QPlainTextEdit::textChanged, this, [this] { model_->setSource(field_->toPlainText()); });
    }

    if (content_ == Content::diagram || content_ == Content::formula) {
        auto* area = new QHBoxLayout;
        area->setSpacing(12);
        area->addWidget(field_, 1);
        auto* previewColumn = new QVBoxLayout;
        preview_ = new QLabel(panel_);
        preview_->setObjectName(content_ == Content::diagram ? QStringLiteral("markdown.diagram.preview")
                                                             : QStringLiteral("markdown.formula.preview"));
        preview_->setAlignment(Qt::AlignCenter);
        preview_->setMinimumSize(120, 80);
        preview_->setAutoFillBackground(true);
        QPalette previewColours = preview_->palette();
        previewColours.setColor(QPalette::Window, palette::themeChromeColor().darker(102));
        preview_->setPalette(previewColours);
        previewColumn->addWidget(preview_, 1);
        previewError_ = errorLabel("markdown.extension.previewError", panel_);
        previewColumn->addWidget(previewError_);
        if (content_ == Content::diagram) {
            // Under the preview: the diagram's background and, for a flowchart, its direction.
            auto* controls = new QHBoxLayout;
            auto* background = new QComboBox(panel_);
            background->setObjectName(QStringLiteral("markdown.diagram.background"));
            for (const md::MarkdownBlockBackground choice : md::allBlockBackgrounds())
                background->addItem(QIcon(QPixmap::fromImage(md::swatchImage(choice, owner_ && owner_->isDarkAppearance()))),
                                    md::localizedName(choice), md::rawValue(choice));
            background->setCurrentIndex(int(md::allBlockBackgrounds().indexOf(model_->diagramBackground())));
            connect(background, &QComboBox::currentIndexChanged, this, [this, background](int index) {
                if (index < 0) return;
                model_->setDiagramBackground(md::allBlockBackgrounds().at(index));
                requestPreview();
            });
            controls->addWidget(background);
            controls->addStretch(1);
            direction_ = new QComboBox(panel_);
            direction_->setObjectName(QStringLiteral("markdown.diagram.direction"));
            for (const QString& code : mx::MarkdownFlowchartSource::menuDirections()) direction_->addItem(code, code);
            connect(direction_, &QComboBox::activated, this, [this](int index) {
                const QString changed = mx::MarkdownFlowchartSource::changingDirection(field_->toPlainText(),
                                                                                       direction_->itemData(index).toString());
                if (changed != field_->toPlainText()) field_->setPlainText(changed);
            });
            controls->addWidget(direction_);
            previewColumn->addLayout(controls);
        }
        area->addLayout(previewColumn, 1);
        column->addLayout(area, 1);
    } else {
        column->addWidget(field_, 1);
    }

    error_ = errorLabel("markdown.source.error", panel_);
    column->addWidget(error_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    if (allowsDeletion_) {
        auto* remove = new QPushButton(l10n("删除"), panel_);
        remove->setObjectName(QStringLiteral("markdown.source.delete"));
        QPalette destructive = remove->palette();
        destructive.setColor(QPalette::ButtonText, palette::red());
        remove->setPalette(destructive);
        connect(remove, &QPushButton::clicked, this, [this] { deleteBlock(); });
        buttons->addWidget(remove);
    }
    buttons->addStretch(1);
    auto* cancelButton = new QPushButton(l10n("取消"), panel_);
    cancelButton->setObjectName(QStringLiteral("markdown.source.cancel"));
    cancelButton->setAutoDefault(false);
    connect(cancelButton, &QPushButton::clicked, this, &MarkdownExtensionSourcePopover::cancel);
    buttons->addWidget(cancelButton);
    save_ = new QPushButton(l10n("保存"), panel_);
    save_->setObjectName(QStringLiteral("markdown.source.save"));
    save_->setDefault(true);
    connect(save_, &QPushButton::clicked, this, [this] { save(); });
    buttons->addWidget(save_);
    column->addLayout(buttons);
}

void MarkdownExtensionSourcePopover::requestPreview() {
    if (!preview_ || !owner_) return;
    const bool dark = owner_->isDarkAppearance();
    const double width = std::clamp(double(model_->viewport().width()) / 2 - 40, 120.0, 1000.0);
    if (content_ == Content::diagram) model_->renderPreview(dark, width);
    else if (content_ == Content::formula) model_->renderFormulaPreview(dark, width);
}

bool MarkdownExtensionSourcePopover::isFormulaReady() const {
    return !model_->formulaSource() || model_->source() == model_->original() || model_->formulaPreviewIsValid();
}

bool MarkdownExtensionSourcePopover::saveEnabled() const {
    if (model_->source() == model_->original()) return false;
    if (content_ == Content::diagram) return !model_->isRendering() && !model_->previewError();
    if (model_->formulaSource()) return model_->formulaPreviewIsValid();
    return true;
}

void MarkdownExtensionSourcePopover::refresh() {
    if (!panel_) return;
    if (direction_) {
        // The direction menu serves flowcharts with a direction; it shows the one written ("TB" reads as "TD").
        const auto flowchart = mx::MarkdownFlowchartSource::parse(model_->diagramText());
        direction_->setEnabled(flowchart.has_value());
        if (flowchart) {
            const QString shown = flowchart->direction == QLatin1String("TB") ? QStringLiteral("TD") : flowchart->direction;
            const QSignalBlocker quiet(direction_);
            direction_->setCurrentIndex(direction_->findData(shown));
        }
    }
    if (save_) save_->setEnabled(saveEnabled());
    if (error_) {
        error_->setText(model_->error().value_or(QString()));
        error_->setVisible(model_->error().has_value());
    }
    if (previewError_) {
        previewError_->setText(model_->previewError().value_or(QString()));
        previewError_->setVisible(model_->previewError().has_value());
    }
    if (preview_) {
        const QImage& picture = model_->preview();
        if (picture.isNull()) {
            preview_->setPixmap(QPixmap());
            preview_->setText(model_->isRendering() ? l10n("markdown.render.loading") : QString());
        } else {
            QSizeF shown = model_->previewSize();
            const QSizeF room = QSizeF(preview_->contentsRect().size()) - QSizeF(16, 16);
            if (shown.width() > room.width() || shown.height() > room.height())
                shown.scale(room.expandedTo(QSizeF(1, 1)), Qt::KeepAspectRatio);
            const qreal ratio = panel_->devicePixelRatioF();
            QPixmap pixmap = QPixmap::fromImage(picture.scaled((shown * ratio).toSize(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
            pixmap.setDevicePixelRatio(ratio);
            const auto highlighted = model_->highlightedPreviewTargets();
            if (!highlighted.isEmpty() && model_->previewSize().width() > 0) {
                // Edges along their path, other elements around their outlines, in the system blue.
                QPainter painter(&pixmap);
                painter.setRenderHint(QPainter::Antialiasing);
                painter.scale(shown.width() / model_->previewSize().width(), shown.height() / model_->previewSize().height());
                for (const md::MarkdownDiagramTarget& target : highlighted) {
                    const bool edge = target.kind == QLatin1String("edge");
                    painter.setPen(QPen(md::MarkdownTheme::systemBlueColor(), edge ? 3 : 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                    const QList<QList<QPointF>> lines = edge ? QList<QList<QPointF>>{target.points} : target.contours;
                    for (const QList<QPointF>& line : lines)
                        if (!line.isEmpty()) painter.drawPolyline(line.constData(), int(line.size()));
                }
            }
            preview_->setPixmap(pixmap);
        }
    }
}

bool MarkdownExtensionSourcePopover::ownerIsCurrent() const {
    return owner_ && owner_->window() == parentWindow_.data();
}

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
    if (!ownerIsCurrent() || !owner_->applySourceEdit(source, request_)) {
        model_->setError(l10n("markdown.source.changed"));
        return false;
    }
    tearDown();
    return true;
}

bool MarkdownExtensionSourcePopover::deleteBlock() {
    if (!allowsDeletion_ || !ownerIsCurrent() || !owner_->applySourceEdit(QString(), request_)) {
        model_->setError(l10n("markdown.source.changed"));
        return false;
    }
    tearDown();
    return true;
}

void MarkdownExtensionSourcePopover::cancel() { tearDown(); }

bool MarkdownExtensionSourcePopover::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWindow_.data() && event->type() == QEvent::Resize && mask_) {
        mask_->setGeometry(parentWindow_->rect());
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
                return true;
            default: break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void MarkdownExtensionSourcePopover::tearDown() {
    if (tornDown_) return;
    tornDown_ = true;
    model_->cancelPreview();
    if (parentWindow_) parentWindow_->removeEventFilter(this);
    if (panel_) {
        panel_->hide();
        panel_->deleteLater();
    }
    if (mask_) mask_->deleteLater();
    panel_ = nullptr;
    mask_ = nullptr;
    if (owner_) {
        owner_->setProperty(kProperty, QVariant());
        if (owner_->editingContextChangeHandler) owner_->editingContextChangeHandler();
        owner_->setFocus();
    }
    deleteLater();
}

}  // namespace tessaril::ui::editor
