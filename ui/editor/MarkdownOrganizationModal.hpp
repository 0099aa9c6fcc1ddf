#pragma once

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "app/notes/TextOrganizationRun.hpp"
#include "app/shell/AppShellState.hpp"
#include "markdown/model/AttributedText.hpp"

class QAbstractButton;
class QLabel;
class QStackedWidget;
class QTextEdit;
class QToolButton;

// The text-tidying dialog and the window layer around it. The user selects note text and asks for it to be
// tidied: the layer shows a waiting dialog while the editor prepares the selection, then the tidying dialog,
// which runs the model once (on the worker pool), offers the finished strengths in a menu and hands the chosen
// text back; the layer lets the text fly to the note (at once with reduce motion) and replaces the selection,
// or shows the refusal when the note changed meanwhile. The dialog never edits the note itself. Main thread.
namespace tessaril::ui::editor {

// The attributed selection the latest request was made from (the editor keeps it here; the request itself
// holds plain text): the preview and the measured height show the tidied text in the selection's own look.
void rememberOrganizationSource(const std::string& requestID, markdown::AttributedText selection);
const markdown::AttributedText* organizationSource(const std::string& requestID);

// The spinner (indeterminate) or the 16 x 16 progress ring of a batch run.
class OrganizationProgressIndicator final : public QWidget {
    Q_OBJECT
public:
    explicit OrganizationProgressIndicator(QWidget* parent = nullptr);
    // A fraction shows the ring; none the spinner.
    void setFraction(std::optional<double> fraction);
    std::optional<double> fraction() const { return fraction_; }  // test seam
    // What a screen reader hears as the ring's value: the whole percentage done, as "33%"; empty for the spinner.
    QString accessibleValue() const;
    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    std::optional<double> fraction_;
    int angle_ = 0;
    int timer_ = 0;
};

class MarkdownOrganizationModal final : public QWidget {
    Q_OBJECT
public:
    MarkdownOrganizationModal(AppShellState& shell, MarkdownOrganizationRequest request, double previewHeight,
                              QWidget* parent = nullptr);
    ~MarkdownOrganizationModal() override;

    std::function<void()> onCancel;
    // The chosen text and the preview box's frame in the layer's coordinates.
    std::function<void(const std::string& text, const QRect& previewFrame)> onReplace;

    void setReplacementError(std::optional<std::string> message);
    void setPreviewHeight(double height);
    const organization::TidyingRunState& runState() const { return state_; }  // test seam
    const std::string& selectedID() const { return selectedID_; }  // test seam
    void select(const std::string& id);
    // The cancel and replace actions (the buttons, Escape and Return).
    void cancel();
    void replace();
    QRect previewFrame() const;

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void startRun();
    void apply(const organization::TidyingRunState& state);
    void refresh();
    void rebuildMenu();
    // `restyle`: write the text again even when it is the one shown (its colours follow a new appearance).
    void showPreviewText(const QString& text, bool restyle = false);
    const organization::TidyingCandidate* selectedCandidate() const;

    AppShellState& shell_;
    MarkdownOrganizationRequest request_;
    organization::TidyingRunState state_;
    std::string selectedID_ = "light";
    std::string lastRunSelection_ = "light";
    std::optional<std::string> replacementError_;
    AppShellState::Task task_;
    bool started_ = false;
    bool readerWasActive_ = false;  // only a reading that starts closes the dialog
    QWidget* previewBox_ = nullptr;
    QWidget* statusPage_ = nullptr;
    QWidget* errorLine_ = nullptr;
    QStackedWidget* previewPages_ = nullptr;
    OrganizationProgressIndicator* boxIndicator_ = nullptr;
    QLabel* boxStatus_ = nullptr;
    QTextEdit* preview_ = nullptr;
    // The preview keeps its end in view while its text is laid out again after a write that followed the end;
    // the user scrolling away from the end stops it.
    bool previewFollowsEnd_ = false;
    bool writingPreview_ = false;
    bool previewDark_ = false;  // the appearance the preview's colours were last given for
    QToolButton* variants_ = nullptr;
    OrganizationProgressIndicator* rowIndicator_ = nullptr;
    QLabel* rowStatus_ = nullptr;
    QLabel* error_ = nullptr;
    QAbstractButton* replace_ = nullptr;
};

// The waiting dialog shown while the editor prepares the selection.
class MarkdownOrganizationOpeningModal final : public QWidget {
    Q_OBJECT
public:
    MarkdownOrganizationOpeningModal(double previewHeight, std::function<void()> onCancel, QWidget* parent = nullptr);
    void setPreviewHeight(double height);

private:
    QWidget* box_ = nullptr;
};

// The layer of the root window that frames either dialog.
class MarkdownOrganizationOverlay final : public QWidget {
    Q_OBJECT
public:
    MarkdownOrganizationOverlay(AppShellState& shell, QWidget* parent);

    // min(max(W - 32, 320), preferred): 568 without an editor width, else max(editor + 8, 560).
    static double dialogWidth(double windowWidth, std::optional<double> editorWidth);
    // The preview box's height for a selection in a window H high and a dialog w wide: the measured text
    // (+ 24) within [min(upper, 160), upper], upper = max(2/3 H - 240, 40); the upper bound for more than
    // 3000 characters, the lower one without a selection.
    static double previewHeight(double windowHeight, double dialogWidth, const std::optional<QString>& selection,
                                const markdown::AttributedText* attributed = nullptr);

    MarkdownOrganizationModal* modal() const { return modal_; }  // test seam
    QWidget* flight() const { return flight_; }  // test seam
    // Replaces the selection with `text`, through the flight unless reduce motion is on.
    void replace(const std::string& text, const QRect& previewFrame);
    // Ctrl+W: nothing while text flies; else closes the waiting dialog or the tidying dialog.
    void closeCommand();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    std::optional<QString> selection() const;
    // The waiting dialog while there is no request, else the tidying dialog for it.
    QWidget* makeContent(double height);
    void followRequest();
    void layoutFrame();
    void land(const std::string& text);
    void refuse();
    void setFrameShown(bool shown);

    AppShellState& shell_;
    QWidget* frame_ = nullptr;
    MarkdownOrganizationModal* modal_ = nullptr;
    MarkdownOrganizationOpeningModal* opening_ = nullptr;
    QPointer<QWidget> flight_;
    std::optional<std::string> shownRequestID_;
};

// Registers the layer with the root view (once).
void registerOrganizationLayer();

}  // namespace tessaril::ui::editor
