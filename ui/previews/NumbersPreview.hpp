#pragma once

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "extraction/NumbersWorkbook.hpp"

class QComboBox;
class QLabel;

namespace tessaril {
class AppShellState;
}
namespace tessaril::ui {
class PDFDocumentView;
}
namespace tessaril::pdf {
class PDFMarkupDocument;
}

// Numbers workbooks in the detail area: the sheets read through the office converter, shown either as their
// page layout (the converter's PDF: the selected sheet's own page when there is one page per sheet, else the
// whole workbook under a notice) or as the grid of one of each sheet's tables, with the sheet tabs under
// both. The shell's "show original" switch chooses; a workbook with a layout opens on it, and a sheet without
// tables shows the layout whatever the switch says. Over the grid: a picker of the sheet's tables when it has
// two or more ("表格"), and "仅显示部分单元格" when the table was read only in part. When the reader fails
// for a reason of its own (its cache cannot be stored), the converter's sheets are shown as they are; when
// nothing can be read: "无法预览文件内容" and "用默认应用打开". Main thread only; the reading runs on a worker.
namespace tessaril::ui::previews {

class SpreadsheetWorkbookContent;

// objectName "numbers.document".
class NumbersDocumentView : public QWidget {
    Q_OBJECT
public:
    // Reads a workbook on a worker; throws as NumbersWorkbookReader::read does.
    using Reader = std::function<extraction::NumbersWorkbookReader::Result(const std::filesystem::path&, const std::stop_token&)>;
    NumbersDocumentView(AppShellState* shell, const std::filesystem::path& url, QWidget* parent = nullptr);
    NumbersDocumentView(AppShellState* shell, const std::filesystem::path& url, Reader reader, QWidget* parent = nullptr);
    ~NumbersDocumentView() override;

    bool isLoading() const { return loading_; }  // test seam
    const std::optional<extraction::NumbersWorkbookPreview>& workbook() const {  // test seam
        return workbook_;
    }
    bool showsLayout() const;  // test seam
    int selectedSheet() const;
    PDFDocumentView* layoutView() const { return layout_; }  // test seam
    SpreadsheetWorkbookContent* content() const { return content_; }  // test seam
    QLabel* notice() const { return notice_; }  // test seam
    // The index of the table shown in the selected sheet's grid.
    int selectedTable() const { return selectedTable_; }  // test seam
    QComboBox* tablePicker() const { return tablePicker_; }  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    // The sheet tabs grow a scroll bar when their names are wider than the view: the layout above follows.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Outcome {
        std::optional<extraction::NumbersWorkbookReader::Result> result;
        // The layout PDFs (the whole workbook's and every sheet's), read on the worker; a file that could not
        // be read has none.
        std::map<std::filesystem::path, std::shared_ptr<pdf::PDFMarkupDocument>> documents;
        // The converter's own sheets, when the reader failed for a reason of its own (its cache could not
        // be stored) while the workbook itself converts.
        std::vector<extraction::SpreadsheetSheet> fallback;
    };
    void finish(Outcome outcome);
    void applyColours();
    void refresh();
    void layoutParts();
    // The PDF view of the layout for `sheet`: its own page, or the whole workbook (identity −1).
    void showLayoutFor(int sheet);
    // A new sheet: its first table in the grid, its tables in the picker.
    void sheetChosen();
    void tableChosen(int table);
    // `table` of the selected sheet in the grid (none when it has no such table), and the header for it.
    void showTable(int table);
    bool selectedSheetHasTables() const;

    QPointer<AppShellState> shell_;
    std::filesystem::path url_;
    std::stop_source stop_;
    bool loading_ = true;
    QWidget* progress_ = nullptr;
    QWidget* failure_ = nullptr;
    std::optional<extraction::NumbersWorkbookPreview> workbook_;
    std::optional<std::filesystem::path> pdfURL_;
    std::vector<std::filesystem::path> sheetPDFs_;
    std::map<std::filesystem::path, std::shared_ptr<pdf::PDFMarkupDocument>> documents_;
    PDFDocumentView* layout_ = nullptr;
    QLabel* notice_ = nullptr;
    SpreadsheetWorkbookContent* content_ = nullptr;
    int selectedTable_ = 0;
    QWidget* tableBar_ = nullptr;
    QComboBox* tablePicker_ = nullptr;
    QLabel* truncationNotice_ = nullptr;
    QLabel* noTables_ = nullptr;
};

}  // namespace tessaril::ui::previews
