#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>

#include "markdown/extensions/MarkdownFormulaTemplate.hpp"
#include "markdown/model/MarkdownVocabulary.hpp"

class QLabel;
class QScrollArea;
class QStackedWidget;
class QPropertyAnimation;
class QVariantAnimation;

// The small controls of the source panel: copy buttons that show for two seconds that they copied, the
// row of block background swatches, the diagram help below a diagram's source and preview, and the
// formula template section. Main thread only.
namespace tessaril::ui {
class KitButton;
}

namespace tessaril::ui::editor {

class MarkdownSourceTextView;
class MarkdownFormulaInputController;

// A line of the panel's small type: the system font at `pixels`, in the primary or the secondary colour.
QLabel* makeSourcePanelLabel(const QString& text, int pixels, bool secondary, QWidget* parent,
                             QFont::Weight weight = QFont::Normal);
// The colour a panel label is drawn in: its own (primary or secondary), the system orange of a warning or the
// system red of an error, each in the current appearance and again after every change of it.
enum class SourcePanelLabelTone { own, warning, error };
void setSourcePanelLabelTone(QLabel* label, SourcePanelLabelTone tone);
// Gives every panel label and code field under `root` the colours of the current appearance; a change of
// appearance does not reach the widgets below a style sheet (the clear scroll areas) by itself.
void followAppearance(QWidget* root);

// The "copied" state of one copy control: on after a successful clipboard write, off again by itself
// `resetAfter` after the last one. A write the clipboard does not take changes nothing.
class MarkdownCopyFeedback final : public QObject {
    Q_OBJECT
public:
    explicit MarkdownCopyFeedback(QObject* parent = nullptr);
    bool copied() const { return copied_; }
    bool copy(const QString& value, std::chrono::milliseconds resetAfter = std::chrono::seconds(2));
    // Time left until the copied look ends; negative when it is off.
    int remainingMilliseconds() const {  // test seam
        return reset_.isActive() ? reset_.remainingTime() : -1;
    }

signals:
    void changed();

private:
    bool copied_ = false;
    QTimer reset_;
};

// Keeps the arrow cursor over one control inside a modal: an arrow-cursor view (objectName `identifier`) laid
// behind the control at its size, hidden while inactive. Qt takes the cursor from the widget under the pointer,
// which is the control above the area, so the control shows the area's arrow while the area is active and the
// surrounding cursor otherwise.
class MarkdownControlCursorArea final : public QWidget {
public:
    MarkdownControlCursorArea(QWidget* control, const QString& identifier, bool enabled);
    void setActive(bool enabled);
    bool isActive() const { return hosted_->isVisibleTo(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow();
    QWidget* control_;
    QWidget* hosted_;
};

// Copies a fixed text: as a text button ("复制", then "markdown.diagram.copied") or as an icon with the
// "copied" word beside it, which takes its room also while hidden.
class MarkdownTimedCopyButton final : public QWidget {
    Q_OBJECT
public:
    MarkdownTimedCopyButton(QString value, bool iconOnly, const QString& accessibilityID, QWidget* parent);
    void setValue(QString value) { value_ = std::move(value); }
    const QString& value() const { return value_; }  // test seam
    MarkdownCopyFeedback& feedback() { return *feedback_; }  // test seam
    QAbstractButton* button() const;  // test seam
    // Whether the arrow-cursor area behind the button is active; the button stays usable either way.
    void setCursorEnabled(bool enabled);

private:
    void refresh();

    QString value_;
    bool iconOnly_ = false;
    MarkdownCopyFeedback* feedback_ = nullptr;
    KitButton* button_ = nullptr;
    QLabel* copiedLabel_ = nullptr;
    MarkdownControlCursorArea* cursorArea_ = nullptr;
};

// One 24-high row: the title and a swatch per background, none to cyan; the chosen one has an accent ring.
class MarkdownBlockBackgroundPicker final : public QWidget {
    Q_OBJECT
public:
    MarkdownBlockBackgroundPicker(const QString& identifier, QWidget* parent);
    void setSelection(markdown::MarkdownBlockBackground selection);
    markdown::MarkdownBlockBackground selection() const { return selection_; }  // test seam

signals:
    void chosen(markdown::MarkdownBlockBackground background);

private:
    markdown::MarkdownBlockBackground selection_ = markdown::MarkdownBlockBackground::blue;
};

// The help under the diagram editor: a toggle and three tabs (basic syntax, a prompt for an outside AI
// assistant, the diagram library's documentation); the content shows only while expanded.
class MarkdownMermaidHelp final : public QWidget {
    Q_OBJECT
public:
    enum class Tab { basic, ai, docs };
    MarkdownMermaidHelp(int contentHeight, QWidget* parent);
    bool expanded() const { return expanded_; }  // test seam
    void setExpanded(bool expanded);
    Tab selected() const { return selected_; }  // test seam
    void select(Tab tab);
    void setContentHeight(int height);
    // The site the documentation cards open (the cards add their paths).
    static QUrl documentationBase();
    static QString rawValue(Tab tab);
    // The six syntax examples in the current language, in order: step, decision, arrow, label, vertical,
    // horizontal.
    static QList<std::pair<QString, QString>> syntaxExamples();
    // The selection pill `seconds` after a tab was chosen: its left edge (sliding from `from` to `to` on a
    // critically damped spring of response 0.3 s) and its stretch (up to 1.18 in 0.1 s, then a spring of
    // 0.5 s without bounce back to 1 over 0.2 s).
    struct PillState {
        double x;
        double stretch;
    };
    static PillState pillState(double seconds, double from, double to);
    static constexpr int pillAnimationMilliseconds = 600;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    QWidget* buildBasicPage();
    QWidget* buildAIPage();
    QWidget* buildDocsPage();

    bool expanded_ = false;
    Tab selected_ = Tab::basic;
    QAbstractButton* toggle_ = nullptr;
    QWidget* tabs_ = nullptr;
    QWidget* pill_ = nullptr;
    QList<QAbstractButton*> tabButtons_;
    QStackedWidget* pages_ = nullptr;
    QList<MarkdownTimedCopyButton*> copyButtons_;
    MarkdownSourceTextView* prompt_ = nullptr;
    QVariantAnimation* slide_ = nullptr;
    double slideFrom_ = 3;
    double slideTo_ = 3;
};

// The template section of the formula editor: category tabs over a scrolling grid of tiles (6 columns for
// symbols, 3 otherwise), each with a rendered thumbnail, that insert their TeX at the code field's
// selection. Thumbnails render once their tile is in view.
class MarkdownFormulaTemplateSection final : public QWidget {
    Q_OBJECT
public:
    MarkdownFormulaTemplateSection(std::shared_ptr<const MarkdownFormulaInputController> input, bool dark, QWidget* parent);
    markdown::extensions::MarkdownFormulaCategory category() const { return category_; }  // test seam
    void setCategory(markdown::extensions::MarkdownFormulaCategory category);
    QScrollArea* grid() const { return scroll_; }  // test seam
    // Tiles whose thumbnail arrived.
    int renderedThumbnails() const;  // test seam
    // The tiles' thumbnails in grid order (null where none arrived).
    QList<QImage> thumbnails() const;  // test seam
    bool isDark() const { return dark_; }  // test seam

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuildGrid();
    void renderVisibleThumbnails();

    std::shared_ptr<const MarkdownFormulaInputController> input_;
    bool dark_ = false;
    markdown::extensions::MarkdownFormulaCategory category_ = markdown::extensions::MarkdownFormulaCategory::symbols;
    QList<QAbstractButton*> tabButtons_;
    QWidget* highlight_ = nullptr;
    QPropertyAnimation* slide_ = nullptr;
    QScrollArea* scroll_ = nullptr;
};

}  // namespace tessaril::ui::editor
