#include "ui/previews/NumbersPreview.hpp"

#include <QFutureWatcher>
#include <QLabel>
#include <QPainter>
#include <QtConcurrent/QtConcurrentRun>

#include "app/shell/AppShellState.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/pdf/PDFDocumentView.hpp"
#include "ui/previews/PreviewCommon.hpp"
#include "ui/previews/SpreadsheetGridView.hpp"

namespace tessaril::ui::previews {

namespace {

// Whether the detail file's grid has a layout to switch to (only while this file is the detail file); not
// ready also switches the layout off.
void setSpreadsheetPreviewReady(AppShellState& shell, const std::filesystem::path& url, bool ready) {
    if (shell.detailFileURL() != std::optional<std::filesystem::path>(url)) return;
    shell.previewSpreadsheetReady = ready;
    if (!ready) shell.previewSpreadsheetShowsOriginal = false;
}

}  // namespace

NumbersDocumentView::NumbersDocumentView(AppShellState* shell, const std::filesystem::path& url, QWidget* parent)
    : QWidget(parent), shell_(shell), url_(url) {
    setObjectName("numbers.document");
    setAttribute(Qt::WA_OpaquePaintEvent);
    progress_ = makePreviewProgress(previewText("正在载入 Numbers 表格…"), this);
    if (shell_) {
        setSpreadsheetPreviewReady(*shell_, url_, false);
        connect(shell_, &AppShellState::published, this, [this](const QString& name) {
            if (name == QLatin1String("previewSpreadsheetShowsOriginal")) refresh();
        });
    }
    auto* watcher = new QFutureWatcher<Outcome>(this);
    connect(watcher, &QFutureWatcher<Outcome>::finished, this, [this, watcher] {
        watcher->deleteLater();
        finish(watcher->result());
    });
    watcher->setFuture(QtConcurrent::run([url = url_, stop = stop_.get_token()]() -> Outcome {
        try {
            return {extraction::NumbersWorkbookReader::read(url, stop)};
        } catch (const std::exception&) {
            // Both ways through the converter failed; a second, identical conversion would fail alike.
            return {};
        }
    }));
}

NumbersDocumentView::~NumbersDocumentView() { stop_.request_stop(); }

bool NumbersDocumentView::showsLayout() const { return layout_ && layout_->isVisible(); }

int NumbersDocumentView::selectedSheet() const { return content_ ? content_->selectedTable() : 0; }

void NumbersDocumentView::finish(Outcome outcome) {
    if (stop_.stop_requested()) return;
    loading_ = false;
    delete progress_;
    progress_ = nullptr;
    if (!outcome.result) {
        failure_ = new PreviewFailureView("item.previewError", previewText("无法预览文件内容"), QString(), url_, this);
        failure_->setGeometry(rect());
        failure_->show();
        return;
    }
    workbook_ = outcome.result->workbook;
    std::vector<extraction::SpreadsheetSheet> sheets;
    for (const auto& sheet : workbook_->sheets)
        sheets.push_back(sheet.tables.empty() ? extraction::SpreadsheetSheet{sheet.name, {}, {}, {}, {}}
                                              : extraction::NumbersWorkbookReader::gridSheet(sheet.tables.front()));
    for (std::size_t i = 0; i < sheets.size(); ++i) sheets[i].name = workbook_->sheets[i].name;
    content_ = new SpreadsheetWorkbookContent(url_, std::move(sheets), this);
    content_->show();
    if (outcome.result->pdfURL) {
        layout_ = new PDFDocumentView(this);
        layout_->setObjectName("numbers.layout");
        if (layout_->openFile(QString::fromStdString(outcome.result->pdfURL->string())) && layout_->pageCount() > 0) {
            pdfURL_ = outcome.result->pdfURL;
            notice_ = new QLabel(previewText("原始布局按整份工作簿显示"), this);
            notice_->setObjectName("numbers.layoutNotice");
            notice_->setFont(uiFont(11));
            notice_->setContentsMargins(6, 6, 6, 6);
        } else {
            delete layout_;
            layout_ = nullptr;
        }
    }
    // A workbook with a layout opens on it, while it is still the file in the detail area.
    if (shell_) {
        setSpreadsheetPreviewReady(*shell_, url_, layout_ != nullptr);
        if (layout_ && shell_->detailFileURL() == std::optional<std::filesystem::path>(url_))
            shell_->previewSpreadsheetShowsOriginal = true;
    }
    refresh();
}

void NumbersDocumentView::refresh() {
    if (!content_) return;
    const bool layout = layout_ && shell_ && shell_->previewSpreadsheetShowsOriginal();
    content_->setVisible(!layout);
    if (layout_) {
        layout_->setVisible(layout);
        const int sheets = static_cast<int>(workbook_->sheets.size());
        // One page per sheet: the selected sheet's page; any other export shows the whole workbook.
        notice_->setVisible(layout && layout_->pageCount() != sheets);
        if (layout && layout_->pageCount() == sheets) layout_->goToPage(selectedSheet());
        QPalette secondary = notice_->palette();
        secondary.setColor(QPalette::WindowText, palette::secondaryText());
        notice_->setPalette(secondary);
    }
    layoutParts();
}

void NumbersDocumentView::layoutParts() {
    if (progress_) progress_->setGeometry(rect());
    if (failure_) failure_->setGeometry(rect());
    if (content_) content_->setGeometry(rect());
    if (layout_) {
        int top = 0;
        if (notice_->isVisible()) {
            notice_->setGeometry(0, 0, width(), notice_->sizeHint().height());
            top = notice_->height();
        }
        layout_->setGeometry(0, top, width(), std::max(0, height() - top));
    }
}

void NumbersDocumentView::resizeEvent(QResizeEvent*) { layoutParts(); }

void NumbersDocumentView::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), palette::themeChromeColor()); }

}  // namespace tessaril::ui::previews
