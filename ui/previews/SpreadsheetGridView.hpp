#pragma once

#include <QAbstractScrollArea>
#include <QPointer>
#include <QTextEdit>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "extraction/SpreadsheetReader.hpp"
#include "thumbnails/SpreadsheetGridPainting.hpp"

namespace tessaril {
class AppShellState;
}
namespace tessaril::pdf {
class PDFMarkupDocument;
}
namespace tessaril::ui {
class PDFDocumentView;
}

// The spreadsheet viewer: the grid of one sheet (a scroll area that paints only the cells it exposes, a
// column header that also resizes columns, a row header and a corner), the selection of one cell whose text
// shows in a selectable overlay (Ctrl+C copies the selection, or the whole cell when nothing is selected),
// the workbook with its sheet tabs, and the Excel viewer that reads the workbook through the office
// converter and falls back to the converter's PDF. Main thread only.
namespace tessaril::ui::previews {

class SpreadsheetCanvas;

class SpreadsheetGridContainer : public QWidget {
    Q_OBJECT
public:
    SpreadsheetGridContainer(extraction::SpreadsheetSheet sheet, int selectionID, QWidget* parent = nullptr);
    int selectionID() const { return selectionID_; }  // test seam
    thumbnails::SpreadsheetGridGeometry& geometry() { return *geometry_; }  // test seam
    SpreadsheetCanvas* canvas() const { return canvas_; }  // test seam
    // The whole container at its current size, drawn on white.
    QImage snapshotImage() const;  // test seam
    QPointF scrollOrigin() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class SpreadsheetColumnHeader;
    friend class SpreadsheetRowHeader;
    void layoutParts();
    int selectionID_ = 0;
    std::shared_ptr<thumbnails::SpreadsheetGridGeometry> geometry_;
    SpreadsheetCanvas* canvas_ = nullptr;
    QWidget* columnHeader_ = nullptr;
    QWidget* rowHeader_ = nullptr;
    QWidget* corner_ = nullptr;
};

class SpreadsheetCanvas : public QAbstractScrollArea {
    Q_OBJECT
public:
    SpreadsheetCanvas(std::shared_ptr<thumbnails::SpreadsheetGridGeometry> geometry, QWidget* parent);
    std::optional<std::pair<int, int>> selectedCell() const { return selected_; }  // test seam
    QTextEdit* selectionView() const { return overlay_; }  // test seam
    void clearSelection();
    void layoutSelectionView();
    void updateScrollRanges();
    QPointF origin() const;
    // Presses at a point of the canvas (grid coordinates), as a click there does.
    void pressAt(QPointF point);

signals:
    void scrolled();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    // The rest of a press passed on to the overlay (the window keeps sending it here): a drag selects text.
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    std::shared_ptr<thumbnails::SpreadsheetGridGeometry> geometry_;
    std::optional<std::pair<int, int>> selected_;
    QPointer<QTextEdit> overlay_;
    bool pressPassedOn_ = false;
    thumbnails::SpreadsheetTextCache textCache_;
};

// The palette of the appearance the app draws in now.
thumbnails::SpreadsheetPalette currentSpreadsheetPalette();

// One sheet at a time with a bar of sheet tabs ("spreadsheet-tab-<index>") under it.
class SpreadsheetWorkbookContent : public QWidget {
    Q_OBJECT
public:
    SpreadsheetWorkbookContent(std::filesystem::path url, std::vector<extraction::SpreadsheetSheet> sheets, QWidget* parent = nullptr);
    int selectedTable() const { return selected_; }
    void selectTable(int index);
    // Puts `sheet` in place of the sheet at `index` (a fresh grid when it is the one shown, its selection
    // identity `selectionID`).
    void replaceSheet(int index, extraction::SpreadsheetSheet sheet, int selectionID);
    SpreadsheetGridContainer* grid() const { return grid_; }  // test seam
    // A column above the grid for what the viewer shows over it (empty and hidden until something is added).
    QWidget* header() const { return header_; }
    // The bar of sheet tabs along the bottom.
    QWidget* tabStrip() const { return strip_; }

signals:
    void tableSelected(int index);

private:
    void showSelected();
    std::filesystem::path url_;
    std::vector<extraction::SpreadsheetSheet> sheets_;
    std::vector<int> selectionIDs_;
    int selected_ = 0;
    SpreadsheetGridContainer* grid_ = nullptr;
    QWidget* header_ = nullptr;
    QWidget* tabs_ = nullptr;
    QWidget* strip_ = nullptr;
};

// A workbook as the converter's PDF (one page per sheet): the first page's width fills the view less 16
// points, further pages scroll inside the PDF view. objectName "spreadsheet.pdfPreview"; its PDF view
// "spreadsheet.pdfPreview.pdf".
class SpreadsheetPDFPreview : public QWidget {
    Q_OBJECT
public:
    // `document`: the file already read (on a worker); none shows nothing.
    SpreadsheetPDFPreview(const std::filesystem::path& pdf, QSizeF pageSize, std::shared_ptr<pdf::PDFMarkupDocument> document,
                          QWidget* parent = nullptr);
    PDFDocumentView* pdfView() const { return pdf_; }  // test seam
    bool isOpen() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    PDFDocumentView* pdf_ = nullptr;
    QSizeF pageSize_;
};

// The detail viewer of xls and xlsx files.
class ExcelDocumentView : public QWidget {
    Q_OBJECT
public:
    ExcelDocumentView(AppShellState* shell, std::filesystem::path url, QWidget* parent = nullptr);
    // Leaving the workbook stops its reading and conversion: the converter's process group ends with it.
    ~ExcelDocumentView() override;
    bool isLoading() const { return loading_; }  // test seam
    SpreadsheetWorkbookContent* workbook() const { return workbook_; }  // test seam
    // The fallback's state: the converter's PDF shown, or the failure text.
    bool showsFallback() const { return fallback_ != nullptr; }  // test seam
    // The workbook as the converter lays it out (the shell's "original" switch) or the grid again.
    void showOriginal(bool original);
    QWidget* original() const { return original_; }  // test seam

private:
    void showSheets(std::vector<extraction::SpreadsheetSheet> sheets);
    void showFallback();
    // The fallback's PDF, or (the shell's "original" switch) the workbook's content picture.
    void showFallbackOriginal(bool original);
    void setReady(bool ready);
    QPointer<AppShellState> shell_;
    std::filesystem::path url_;
    bool loading_ = true;
    QWidget* current_ = nullptr;
    SpreadsheetWorkbookContent* workbook_ = nullptr;
    QWidget* fallback_ = nullptr;
    QWidget* original_ = nullptr;
    bool fallbackHasPicture_ = false;
    std::stop_source stop_;
};

}  // namespace tessaril::ui::previews
