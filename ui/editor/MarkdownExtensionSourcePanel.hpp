#pragma once

#include <QDialog>
#include <QPointer>

#include <memory>
#include <optional>

#include "markdown/extensions/editor/MarkdownSourceModalModel.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/editor/MarkdownSourceControls.hpp"
#include "ui/editor/MarkdownSourceInput.hpp"

class QLabel;
class QVBoxLayout;
class QPushButton;

// The source panel of a rendered block (a diagram, a formula, a callout): a frameless card over the note's
// window, which a 22 % black mask dims and whose clicks it takes. The card edits the block's Markdown with
// a live preview and writes it back through the text view as one undoable edit; a note edited meanwhile
// gives "markdown.source.changed" and nothing is written. A click on the dimmed note closes the panel only
// while there are no unsaved edits. One panel per text view. Main thread only.
namespace tessaril::ui::editor {

class MarkdownDiagramCanvas;

class MarkdownExtensionSourcePopover final : public QObject {
    Q_OBJECT
public:
    // Opens the panel for the block at `index` (with Delete), or for the whole note (without); nullptr when a
    // panel is open already, the view is read-only or not in a shown window, or there is nothing to edit.
    static MarkdownExtensionSourcePopover* open(MarkdownNativeTextView* view, std::optional<qsizetype> index);
    static MarkdownExtensionSourcePopover* openFor(const MarkdownNativeTextView* view);

    enum class Content { diagram, formula, other, wholeNote };
    // The card's size inside the window's content rectangle and the screen's visible area.
    static QSize panelSize(const QRect& visible, const QRect& content, Content kind);
    // The height of the formula editor's template section: 0.52 of the editor's height, within 124 and 260.
    static int templateSectionHeight(int editorHeight);
    // The size a formula's picture of `picture` points is shown at in a preview pane of `pane`.
    static QSizeF formulaPictureSize(QSizeF picture, QSizeF pane);

    QDialog* panel() const { return panel_; }  // test seam
    QWidget* mask() const { return mask_; }  // test seam
    // The tooltip scope every control of the panel belongs to, open on the presenter while the panel shows.
    const QString& tooltipScope() const { return tooltipScope_; }  // test seam
    markdown::extensions::MarkdownSourceModalModel& model() { return *model_; }  // test seam
    Content content() const { return content_; }  // test seam
    bool isFormulaReady() const;
    bool saveEnabled() const;

    bool save();
    void cancel();
    bool deleteBlock();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    MarkdownExtensionSourcePopover(MarkdownNativeTextView* view, MarkdownSourceEditRequest request, bool allowsDeletion);
    ~MarkdownExtensionSourcePopover() override;
    void show();
    // Centres the card on its window, where it stays as the window moves.
    void placePanel();
    void buildCard();
    void refresh();
    void requestPreview();
    void buildDiagramEditor(QVBoxLayout* column);
    void buildFormulaEditor(QVBoxLayout* column);
    QWidget* previewHeader(const char* statusName, int height, QFont::Weight titleWeight);
    // The field shows line feeds; a block written with CR LF gets them back.
    QString fromField(const QString& text) const;
    QString toField(const QString& text) const;
    void tearDown();
    bool ownerIsCurrent() const;

    QPointer<MarkdownNativeTextView> owner_;
    QPointer<QWidget> parentWindow_;
    MarkdownSourceEditRequest request_;
    bool allowsDeletion_ = true;
    Content content_ = Content::other;
    std::unique_ptr<markdown::extensions::MarkdownSourceModalModel> model_;
    QPointer<QDialog> panel_;
    QPointer<QWidget> mask_;
    MarkdownSourceTextView* field_ = nullptr;
    // The formula field's handle for the template tiles and the clear button.
    std::shared_ptr<MarkdownFormulaInputController> formulaInput_ = std::make_shared<MarkdownFormulaInputController>();
    QLabel* preview_ = nullptr;  // the formula's
    MarkdownDiagramCanvas* canvas_ = nullptr;  // the diagram's
    QLabel* previewStatus_ = nullptr;
    MarkdownSourceModeButton* mode_ = nullptr;
    MarkdownBlockBackgroundPicker* background_ = nullptr;
    MarkdownMermaidHelp* help_ = nullptr;
    MarkdownFormulaTemplateSection* templates_ = nullptr;
    QWidget* formulaEditor_ = nullptr;
    QWidget* diagramEditor_ = nullptr;  // the diagram editor's whole area; its size sizes its panes and help
    QWidget* diagramSourcePane_ = nullptr;
    QWidget* diagramPreviewPane_ = nullptr;  // the formula editor's whole area; its height sizes the templates
    QAbstractButton* clear_ = nullptr;
    bool crlf_ = false;
    QLabel* error_ = nullptr;
    QAbstractButton* save_ = nullptr;
    bool tornDown_ = false;
    QString tooltipScope_;
    // What the running preview was asked for: text, whole-point width and appearance.
    QString previewIdentity_;
};

}  // namespace tessaril::ui::editor
