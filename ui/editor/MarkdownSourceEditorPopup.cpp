/*
 * Opens a popup over a note view, lets the user edit raw Markdown there and hands the result back
 * to the view. The view makes a request holding the source, the popup keeps that request while the
 * user types, and apply() returns both the typed text and the request to the view. A dynamic
 * property on the view points at the open popup; openFor() reads it, open() sets it and the
 * popup's destruction clears it.
 */
#include "ui/editor/MarkdownSourceEditorPopup.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "localization/L10n.hpp"
#include "ui/editor/MarkdownExtensionSourcePanel.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/TypedText.hpp"

namespace tessaril::ui::editor {

namespace {
QString popupText(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }
const char* const kProperty = "tessaril.sourceEditor";
}  // namespace

MarkdownSourceEditorPopup* MarkdownSourceEditorPopup::openFor(const MarkdownNativeTextView* view) {
    // An unset or cleared property yields a null QObject pointer, and the cast passes that on as
    // nullptr, so "no editor open" needs no separate test.
    if (!view) return nullptr;
    return qobject_cast<MarkdownSourceEditorPopup*>(view->property(kProperty).value<QObject*>());
}

MarkdownSourceEditorPopup* MarkdownSourceEditorPopup::open(MarkdownNativeTextView* view, std::optional<qsizetype> at) {
    // One source editor per note at a time, of either kind.
    if (!view || !view->isVisible() || view->isReadOnly() || openFor(view) || MarkdownExtensionSourcePopover::openFor(view))
        return nullptr;
    // Asked for before any widget exists: without a request the function returns with the property
    // still unset, and a later open() is not blocked.
    auto request = view->makeSourceEditRequest(at);
    if (!request) return nullptr;
    auto* popup = new MarkdownSourceEditorPopup(view, std::move(*request));
    view->setProperty(kProperty, QVariant::fromValue<QObject*>(popup));
    popup->show();
    popup->editor_->setFocus();
    return popup;
}

MarkdownSourceEditorPopup::MarkdownSourceEditorPopup(MarkdownNativeTextView* view, MarkdownSourceEditRequest request)
    : QFrame(view, Qt::Popup), view_(view), request_(std::move(request)) {
    setObjectName(QStringLiteral("markdown.source.popover"));
    // A Qt::Popup closes on a click outside it, which drops the typed text without applying it.
    // Closing also deletes the popup, and the destroyed signal then frees the view's property for
    // the next open().
    setAttribute(Qt::WA_DeleteOnClose);
    setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(10);
    auto* title = new QLabel(popupText("markdown.source.edit"), this);
    QFont bold = title->font();
    bold.setPixelSize(13);
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    column->addWidget(title);
    editor_ = new QPlainTextEdit(request_.source, this);
    editor_->setObjectName(QStringLiteral("markdown.source.text"));
    editor_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    editor_->setTabChangesFocus(false);
    column->addWidget(editor_, 1);
    error_ = new QLabel(popupText("markdown.source.changed"), this);
    error_->setObjectName(QStringLiteral("markdown.source.error"));
    error_->setWordWrap(true);
    QPalette red = error_->palette();
    red.setColor(QPalette::WindowText, palette::red());
    error_->setPalette(red);
    error_->hide();
    column->addWidget(error_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(popupText("取消"), this);
    cancel->setObjectName(QStringLiteral("markdown.source.cancel"));
    auto* done = new QPushButton(popupText("应用"), this);
    done->setObjectName(QStringLiteral("markdown.source.apply"));
    buttons->addWidget(cancel);
    buttons->addWidget(done);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QWidget::close);
    connect(done, &QPushButton::clicked, this, [this] {
        // A failed apply() leaves the popup open, so the typed text is still there to copy or
        // change.
        if (apply()) close();
    });
    connect(this, &QObject::destroyed, view, [view] { view->setProperty(kProperty, QVariant()); });
    // Over the view's top part: wide enough for a line of source, tall enough for a block.
    const QRect area = view->viewport()->rect();
    // For a viewport 800 wide and 300 high this gives 640 by 260. A viewport 380 wide gives the
    // minimum of 360, not 340. The move below relies on the final width to centre the popup, so it
    // must come after this.
    resize(std::min(640, std::max(360, area.width() - 40)), std::min(420, std::max(220, area.height() - 40)));
    move(view->viewport()->mapToGlobal(QPoint((area.width() - width()) / 2, 20)));
}

bool MarkdownSourceEditorPopup::apply() {
    if (!view_) return false;
    // The request goes back with the text because the view needs it to tell where the source came
    // from and whether the note still matches.
    if (view_->applySourceEdit(typedText(*editor_->document()), request_)) return true;
    error_->show();
    return false;
}

}  // namespace tessaril::ui::editor
