// Block backgrounds: the background menu of callouts and formula blocks, the undoable change, and the small
// palette button at the top right of each such block that opens the menu.

#include <QAbstractTextDocumentLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>

#include "localization/L10n.hpp"
#include "markdown/model/MarkdownCodeBlocks.hpp"
#include "markdown/model/MarkdownCodeCopyButton.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "ui/editor/MarkdownExtensionSourcePanel.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::ui::editor {

namespace md = tessaril::markdown;
using md::TextRange;
namespace Key = md::MarkdownAttributeKey;

namespace {

// The palette button: borderless, the secondary colour, a faint rounded fill while hovered.
class MarkdownCalloutColorButton final : public QToolButton {
public:
    explicit MarkdownCalloutColorButton(QWidget* parent) : QToolButton(parent) {
        setFixedSize(24, 24);
        // Without focus of its own, a press on the button leaves the keyboard focus in the text
        // view.
        setFocusPolicy(Qt::NoFocus);
        setCursor(Qt::ArrowCursor);
        setAutoRaise(true);
        // The button stays while its block does: its words follow a language switch.
        retranslateOnLanguageChange(this, [this] {
            const QString title =
                QString::fromStdString(L10n::localizedString("markdown.background.title", L10n::currentLanguageCode()));
            setAccessibleName(title);
            attachTooltip(this, title, TooltipPlacement::top);
        });
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // underMouse() is read at paint time, which is why the enter and leave handlers below have
        // to ask for a repaint.
        if (underMouse()) {
            QPainterPath shape;
            shape.addRoundedRect(QRectF(rect()), 6, 6);
            painter.fillPath(shape, palette::withOpacity(palette::primaryText(), 0.08));
        }
        Symbols::paint(painter, QRectF(rect()).adjusted(4, 4, -4, -4), "paintpalette", 16, palette::secondaryText());
    }
    void enterEvent(QEnterEvent* event) override {
        QToolButton::enterEvent(event);
        update();
    }
    void leaveEvent(QEvent* event) override {
        QToolButton::leaveEvent(event);
        update();
    }
};

bool isCallout(const md::AttributedText& text, qsizetype index) { return text.attribute(Key::calloutType(), index).isValid(); }
bool isFormulaBlock(const md::AttributedText& text, qsizetype index) {
    // A character without the attribute yields an empty string and so does not match.
    return text.attribute(Key::extensionKind(), index).toString() == QStringLiteral("mathBlock");
}

}  // namespace

md::MarkdownBlockBackground MarkdownNativeTextView::blockBackground(qsizetype index) const {
    const auto defaultBackground = isCallout(text_, index) ? md::MarkdownBlockBackground::blue : md::MarkdownBlockBackground::none;
    // A missing attribute and a raw value that blockBackgroundFromRaw does not know both end in
    // the default. setBlockBackground relies on this when it removes the attribute for a default
    // choice.
    return md::blockBackgroundFromRaw(text_.attribute(Key::blockBackground(), index).toString()).value_or(defaultBackground);
}

// Returns null when `index` is outside the text or on neither a callout nor a formula block, so
// callers must test the result. The menu becomes a child of `parent`, or of this view when that is
// null.
QMenu* MarkdownNativeTextView::blockBackgroundMenu(qsizetype index, QWidget* parent) {
    if (index < 0 || index >= text_.length() || !(isCallout(text_, index) || isFormulaBlock(text_, index))) return nullptr;
    const auto current = blockBackground(index);
    auto* menu = new QMenu(localized(QStringLiteral("markdown.background.title")), parent ? parent : this);
    menu->setObjectName(QStringLiteral("markdown.background.menu"));
    for (const md::MarkdownBlockBackground background : md::allBlockBackgrounds()) {
        QAction* item = menu->addAction(QIcon(QPixmap::fromImage(md::swatchImage(background, isDarkAppearance()))),
                                        md::localizedName(background));
        item->setObjectName(QStringLiteral("markdown.background.") + md::rawValue(background));
        item->setCheckable(true);
        item->setChecked(background == current);
        // Carries the position, not the block. setBlockBackground checks the index and the kind of
        // block again when the item is triggered, since the text can change while the menu is
        // open.
        connect(item, &QAction::triggered, this, [this, background, index] { setBlockBackground(background, index); });
    }
    return menu;
}

void MarkdownNativeTextView::setBlockBackground(md::MarkdownBlockBackground background, qsizetype index) {
    // Not while a source editor of this note is open: it would apply its edit over the changed block.
    if (isReadOnly() || MarkdownExtensionSourcePopover::openFor(this) ||
        index < 0 || index >= text_.length())
        return;
    const bool callout = isCallout(text_, index);
    if (!callout && !isFormulaBlock(text_, index)) return;
    const TextRange paragraph = text_.paragraphRange(index);
    const auto defaultBackground = callout ? md::MarkdownBlockBackground::blue : md::MarkdownBlockBackground::none;
    // Kept because replacing the paragraph below can move the selection; both branches set it
    // back.
    const TextRange selection = selectedRange();
    performUndoableChange(localized(QStringLiteral("markdown.background.title")), [&] {
        // The default is stored as no attribute at all. Blue on a callout removes the attribute,
        // while blue on a formula block writes it; none works the other way round.
        if (background == defaultBackground) removeAttribute(Key::blockBackground(), paragraph);
        else addAttribute(Key::blockBackground(), md::rawValue(background), paragraph);
        if (callout) {
            // Taken after the attribute change, so the theme works on the new background. The
            // copy's positions start at 0, and the text is replaced only when the copy came out
            // different.
            md::AttributedText block = text_.substring(paragraph);
            md::MarkdownTheme::applyCalloutTitleColor(block, TextRange{0, block.length()});
            if (!(block == text_.substring(paragraph))) replaceCharacters(paragraph, block);
            setSelectedRange(selection);
            applyCalloutBodyTypingAttributes(selection.location);
        } else {
            // A formula on a coloured band stands 8 points in from the band's edge.
            md::AttributedText block = text_.substring(paragraph);
            md::MarkdownTheme::applyFormulaBlockLayout(block, TextRange{0, block.length()});
            if (!(block == text_.substring(paragraph))) replaceCharacters(paragraph, block);
            setSelectedRange(selection);
        }
    });
    viewport()->update();
}

void MarkdownNativeTextView::scheduleBlockBackgroundButtons() {
    // The timer is made on the first call and belongs to the view. start() on a running timer
    // restarts it, so many calls in one turn of the event loop end in a single pass over the three
    // kinds of buttons.
    if (!blockControlsTimer_) {
        blockControlsTimer_ = new QTimer(this);
        blockControlsTimer_->setSingleShot(true);
        blockControlsTimer_->setInterval(0);
        connect(blockControlsTimer_, &QTimer::timeout, this, [this] {
            updateBlockBackgroundButtons();
            updateBlockViewingButtons();
            updateCodeCopyButtons();
        });
    }
    blockControlsTimer_->start();
}

void MarkdownNativeTextView::updateCodeCopyButtons() {
    // Buttons still wanted move from codeCopyButtons_ to `kept`, and those left behind at the end
    // are deleted. In a PDF export view nothing is kept, so all of them go.
    std::map<QString, QPointer<md::MarkdownCodeCopyButton>> kept;
    if (!isPDFExportView) {
        // Only the blocks on screen: scrolling places the buttons again.
        for (const md::MarkdownCodeBlocks::Block& block : md::MarkdownCodeBlocks::blocks(text_, visibleTextRange())) {
            // A block without an id is known by its position, so text added before it changes its
            // key and gets it a new button.
            const QString key = block.id ? *block.id : QString::number(block.range.location);
            QPointer<md::MarkdownCodeCopyButton> button;
            if (auto found = codeCopyButtons_.find(key); found != codeCopyButtons_.end() && found->second) {
                button = found->second;
                codeCopyButtons_.erase(found);
            } else {
                button = new md::MarkdownCodeCopyButton();
                button->setParent(viewport());
                QPointer<MarkdownNativeTextView> weak(this);
                button->copyAction = [weak, key] {
                    if (weak) weak->copyCodeBlock(key);
                };
            }
            // Against the block's padded frame: 16 points above its lines, across the text width.
            const QRectF lines = rangeRect(block.range);
            const double inset = document()->documentMargin();
            const double right = inset + std::max(viewport()->width() - 2 * inset, 1.0);
            // With a viewport 600 wide and a margin of 20, `right` is 580 and the button spans x
            // 540 to 572, 8 points short of the text's edge. For lines starting at y 100 the
            // block's frame starts at 84 and the button at 92.
            const QRect frame(int(right - 40), int(lines.top() - 16 + 8), 32, 32);
            if (button->geometry() != frame) button->setGeometry(frame);
            button->show();
            kept[key] = button;
        }
    }
    for (auto& [key, button] : codeCopyButtons_)
        if (button) {
            // Hidden at once, since deleteLater leaves the button alive until control is back in
            // the event loop.
            button->hide();
            button->deleteLater();
        }
    codeCopyButtons_ = std::move(kept);
}

void MarkdownNativeTextView::updateBlockBackgroundButtons() {
    // One button per callout or formula block, at the top right of its box (a read-only view's menu changes
    // nothing).
    std::vector<std::pair<qsizetype, QPoint>> wanted;
    if (!isPDFExportView) {
        const double inset = document()->documentMargin();
        const double right = inset + std::max(viewport()->width() - 2 * inset, 1.0);
        // Only the blocks on screen: scrolling places the buttons again.
        const TextRange shown = visibleTextRange();
        // The button is 24 wide, so starting 32 points before `right` leaves 8 points free beside
        // it.
        for (const auto& [range, rect] : calloutFrames(shown))
            wanted.emplace_back(range.location, QPoint(int(right - 32), int(rect.top() + 6)));
        // findBlock gives the block that holds the first shown position, so a formula block cut by
        // the top edge is included. The walk stops at text_.length(), where there is no character
        // left to read an attribute from.
        for (QTextBlock block = document()->findBlock(int(shown.location)); block.isValid(); block = block.next()) {
            const qsizetype start = block.position();
            if (start >= text_.length() || start > shown.end()) break;
            if (!isFormulaBlock(text_, start)) continue;
            // The formula band reaches 8 points above the formula's picture.
            wanted.emplace_back(start, QPoint(int(right - 32), int(formulaFrame(block).top() - 8 + 6)));
        }
    }
    std::map<qsizetype, QPointer<QToolButton>> kept;
    for (const auto& [location, at] : wanted) {
        QPointer<QToolButton> button;
        if (auto found = backgroundButtons_.find(location); found != backgroundButtons_.end() && found->second) {
            button = found->second;
            backgroundButtons_.erase(found);
        } else {
            button = new MarkdownCalloutColorButton(viewport());
            // The position held by the handler equals the map key, so a reused button opens the
            // menu for the place it is stored under.
            const qsizetype block = location;
            connect(button, &QToolButton::pressed, this, [this, block, weak = QPointer<QToolButton>(button)] {
                if (!weak) return;
                TooltipPresenter::shared().hide();
                if (QMenu* menu = blockBackgroundMenu(block)) {
                    // The menu is a child of the view and would otherwise stay behind after each
                    // press. It cannot be deleted here, because popup() returns while the menu is
                    // still open.
                    menu->setAttribute(Qt::WA_DeleteOnClose);
                    menu->popup(weak->mapToGlobal(QPoint(0, weak->height() + 2)));
                }
            });
        }
        // Set again on each pass: after an edit, a reused button can stand at a formula block
        // where a callout was before.
        button->setObjectName(isFormulaBlock(text_, location) ? QStringLiteral("markdown.formula.background.menu")
                                                             : QStringLiteral("markdown.callout.background"));
        button->move(at);
        button->show();
        kept[location] = button;
    }
    for (auto& [location, button] : backgroundButtons_)
        if (button) button->deleteLater();
    backgroundButtons_ = std::move(kept);
}

}  // namespace tessaril::ui::editor
