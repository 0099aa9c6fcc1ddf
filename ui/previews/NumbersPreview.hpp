#pragma once

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "extraction/NumbersWorkbook.hpp"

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
// whole workbook under a notice) or as the grid of each sheet's table, with the sheet tabs under both. The shell's "show original" switch chooses; a workbook with a layout opens on it. When neither
// can be read: "无法预览文件内容" and "用默认应用打开". Main thread only; the reading runs on a worker.
namespace tessaril::ui::previews {

class SpreadsheetWorkbookContent;

// objectName "numbers.document".
class NumbersDocumentView : public QWidget {
    Q_OBJECT
public:
    NumbersDocumentView(AppShellState* shell, const std::filesystem::path& url, QWidget* parent = nullptr);
    ~NumbersDocumentView() override;

    bool isLoading() const { return loading_; }
    const std::optional<extraction::NumbersWorkbookPreview>& workbook() const { return workbook_; }
    bool showsLayout() const;
    int selectedSheet() const;
    PDFDocumentView* layoutView() const { return layout_; }
    SpreadsheetWorkbookContent* content() const { return content_; }
    QLabel* notice() const { return notice_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Outcome {
        std::optional<extraction::NumbersWorkbookReader::Result> result;
        // The layout PDFs (the whole workbook's and every sheet's), read on the worker; a file that could not
        // be read has none.
        std::map<std::filesystem::path, std::shared_ptr<pdf::PDFMarkupDocument>> documents;
    };
    void finish(Outcome outcome);
    void refresh();
    void layoutParts();
    // The PDF view of the layout for `sheet`: its own page, or the whole workbook (identity −1).
    void showLayoutFor(int sheet);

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
};

}  // namespace tessaril::ui::previews
