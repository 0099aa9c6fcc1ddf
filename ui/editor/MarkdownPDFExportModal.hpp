#pragma once

#include <QAbstractButton>
#include <QImage>
#include <QWidget>

#include <functional>

#include "ui/editor/MarkdownPDFExportModel.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QSlider;

namespace tessaril {
class AppShellState;
}
namespace tessaril::ui {
class AppSegmentedPicker;
}

// The export dialog of one note: a preview of the paginated PDF with page navigation on the left; paper,
// orientation, margins, scale and the title line on the right; Cancel and Export below. Every change of a
// setting renders again through the model (after its short wait); while the PDF shown is not the one of the
// current settings the page is dimmed under a busy indicator and Export waits. Main thread.
namespace tessaril::ui::editor {

// The page area of the preview: the page on a rounded field, dimmed while it is out of date.
class MarkdownPDFPreviewArea final : public QWidget {
    Q_OBJECT
public:
    explicit MarkdownPDFPreviewArea(QWidget* parent = nullptr);
    void setPreview(const QImage& preview, bool stale);
    const QImage& preview() const { return preview_; }  // test seam
    // Where the page is drawn for the area's current size (empty without a page).
    QRectF pageRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage preview_;
    bool stale_ = true;
};

// The previous and next page buttons (32 × 28, the symbol at 13, a faint fill while hovered).
class MarkdownPDFPageButton final : public QAbstractButton {
    Q_OBJECT
public:
    MarkdownPDFPageButton(const QString& symbol, const QString& title, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {32, 28}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QString symbol_;
    bool hovered_ = false;
};

class MarkdownPDFExportModal final : public QWidget {
    Q_OBJECT
public:
    MarkdownPDFExportModal(AppShellState& shell, MarkdownPDFExportRequest request, QWidget* parent = nullptr);
    MarkdownPDFExportModel& model() { return *model_; }  // test seam
    // The options as the dialog's settings show them.
    const MarkdownPDFOptions& options() const { return options_; }  // test seam
    void setOptions(const MarkdownPDFOptions& options);
    // The preview is stale while the PDF shown is not the one of the current options.
    bool isPreviewStale() const;
    bool isExportAllowed() const;
    // Runs the rendering of the current options again (the error panel's button).
    void retry();
    void resetOptions();
    void exportPDF();
    void dismiss();
    // A paper's label for the orientation: its name and its sides in millimetres.
    static QString paperLabel(MarkdownPDFOptions::Paper paper, bool landscape);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void readSettings();
    void refresh();
    void relabelPapers();
    void recolour();
    void retranslate();

    AppShellState& shell_;
    MarkdownPDFExportModel* model_;
    MarkdownPDFOptions options_;
    QLabel* info_ = nullptr;
    QLabel* fit_ = nullptr;
    MarkdownPDFPreviewArea* preview_ = nullptr;
    QWidget* busy_ = nullptr;
    QWidget* errorPanel_ = nullptr;
    QLabel* errorText_ = nullptr;
    QLabel* warning_ = nullptr;
    MarkdownPDFPageButton* previous_ = nullptr;
    MarkdownPDFPageButton* next_ = nullptr;
    QLabel* pageCount_ = nullptr;
    QWidget* sections_ = nullptr;
    QComboBox* paper_ = nullptr;
    AppSegmentedPicker* orientation_ = nullptr;
    QComboBox* margins_ = nullptr;
    QLabel* scaleValue_ = nullptr;
    QSlider* scale_ = nullptr;
    QCheckBox* title_ = nullptr;
    QAbstractButton* reset_ = nullptr;
    QAbstractButton* retry_ = nullptr;
    QAbstractButton* close_ = nullptr;
    QLabel* saveError_ = nullptr;
    QAbstractButton* cancel_ = nullptr;
    QAbstractButton* export_ = nullptr;
    bool updatingSettings_ = false;
};

// Registers the dialog as a layer of the root window, shown while the shell holds an export request: the
// tenth row of the layer table, z 24, no fade, its frame following the window (pdfExportFrameSize).
void registerPDFExportLayer();
// The export dialog's frame for a window of W × H: min(max(W − 48, 0), 880) wide and at most
// min(max(H − 48, 0), 650) high.
QSize pdfExportFrameSize(int windowWidth, int windowHeight);

}  // namespace tessaril::ui::editor
