#include "ui/previews/NumbersPreview.hpp"

#include <QComboBox>
#include <QEvent>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "app/shell/AppShellState.hpp"
#include "platform/Errors.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/Theme.hpp"
#include "pdf/PDFMarkupDocument.hpp"
#include "ui/pdf/PDFDocumentView.hpp"
#include "ui/previews/PreviewCommon.hpp"
#include "ui/previews/SpreadsheetGridView.hpp"

namespace tessaril::ui::previews {


NumbersDocumentView::NumbersDocumentView(AppShellState* shell, const std::filesystem::path& url, QWidget* parent)
    : NumbersDocumentView(shell, url, [](const std::filesystem::path& file, const std::stop_token& stop) {
          return extraction::NumbersWorkbookReader::read(file, stop);
      }, parent) {}

NumbersDocumentView::NumbersDocumentView(AppShellState* shell, const std::filesystem::path& url, Reader reader, QWidget* parent)
    : QWidget(parent), shell_(shell), url_(url) {
    setObjectName("numbers.document");
    setAttribute(Qt::WA_OpaquePaintEvent);
    progress_ = makeLocalizedPreviewProgress("正在载入 Numbers 表格…", this);
    if (shell_) {
        shell_->setSpreadsheetPreviewReady(url_, false);
        connect(shell_, &AppShellState::published, this, [this](const QString& name) {
            if (name == QLatin1String("previewSpreadsheetShowsOriginal")) refresh();
        });
    }
    auto* watcher = new QFutureWatcher<Outcome>(this);
    connect(watcher, &QFutureWatcher<Outcome>::finished, this, [this, watcher] {
        watcher->deleteLater();
        finish(watcher->result());
    });
    watcher->setFuture(QtConcurrent::run([url = url_, stop = stop_.get_token(), reader = std::move(reader)]() -> Outcome {
        try {
            Outcome outcome{reader(url, stop), {}, {}};
            // The layouts are read here too, so switching to one only shows it.
            if (outcome.result && outcome.result->pdfURL) {
                std::vector<std::filesystem::path> files = outcome.result->sheetPDFs;
                files.push_back(*outcome.result->pdfURL);
                for (const auto& file : files) {
                    if (stop.stop_requested()) break;
                    outcome.documents[file].reset(pdf::PDFMarkupDocument::load(QString::fromStdString(file.string())).release());
                }
            }
            return outcome;
        } catch (const platform::CancellationError&) {
            return {};
        } catch (const extraction::LibreOfficeSpreadsheetReader::Failure&) {
            // The reader's failure is the converter's own: reading the sheets again would fail alike.
            return {};
        } catch (const std::exception&) {
        }
        try {
            return Outcome{std::nullopt, {}, extraction::LibreOfficeSpreadsheetReader::readSheets(url, stop)};
        } catch (const std::exception&) {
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
    if (!outcome.result && !outcome.fallback.empty()) {
        // The converter's sheets as they are, without the tables' picker; the shell keeps "not ready".
        content_ = new SpreadsheetWorkbookContent(url_, std::move(outcome.fallback), this);
        content_->setGeometry(rect());
        content_->show();
        return;
    }
    if (!outcome.result) {
        // Both readers failed: the message in the secondary colour over the open button, on the view's own ground.
        failure_ = new PreviewMessageView(QStringLiteral("item.previewError"), PreviewMessageView::MessageKey{"无法预览文件内容"}, url_,
                                          {[] { return palette::secondaryText(); }, {}, {}}, this);
        failure_->setGeometry(rect());
        failure_->show();
        return;
    }
    workbook_ = outcome.result->workbook;
    documents_ = std::move(outcome.documents);
    std::vector<extraction::SpreadsheetSheet> sheets;
    for (const auto& sheet : workbook_->sheets)
        sheets.push_back(sheet.tables.empty() ? extraction::SpreadsheetSheet{sheet.name, {}, {}, {}, {}}
                                              : extraction::NumbersWorkbookReader::gridSheet(sheet.tables.front()));
    for (std::size_t i = 0; i < sheets.size(); ++i) sheets[i].name = workbook_->sheets[i].name;
    content_ = new SpreadsheetWorkbookContent(url_, std::move(sheets), this);
    // Over the grid: the sheet's tables to choose from, and the notice of a table read only in part.
    tableBar_ = new QWidget(content_->header());
    tableBar_->setObjectName("numbers.tableBar");
    auto* bar = new QHBoxLayout(tableBar_);
    bar->setContentsMargins(8, 8, 8, 8);
    bar->setSpacing(8);
    auto* tableLabel = new QLabel(tableBar_);
    tableLabel->setFont(uiFont(13));
    tablePicker_ = new QComboBox(tableBar_);
    tablePicker_->setObjectName("numbers.tablePicker");
    tablePicker_->setFocusPolicy(Qt::StrongFocus);
    tablePicker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    tableLabel->setBuddy(tablePicker_);
    retranslateOnLanguageChange(tableBar_, [tableLabel, picker = tablePicker_] {
        tableLabel->setText(previewText("表格"));
        picker->setAccessibleName(previewText("表格"));
    });
    bar->addWidget(tableLabel);
    bar->addWidget(tablePicker_);
    bar->addStretch(1);
    truncationNotice_ = new QLabel(content_->header());
    retranslateOnLanguageChange(truncationNotice_, [notice = truncationNotice_] { notice->setText(previewText("仅显示部分单元格")); });
    truncationNotice_->setObjectName("numbers.truncationNotice");
    truncationNotice_->setFont(uiFont(11));
    truncationNotice_->setContentsMargins(6, 6, 6, 6);
    content_->header()->layout()->addWidget(tableBar_);
    content_->header()->layout()->addWidget(truncationNotice_);
    connect(tablePicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0 && index != selectedTable_) tableChosen(index);
    });
    content_->tabStrip()->installEventFilter(this);
    noTables_ = new QLabel(this);
    retranslateOnLanguageChange(noTables_, [label = noTables_] { label->setText(previewText("没有可显示的表格")); });
    noTables_->setObjectName("numbers.noTables");
    noTables_->setAlignment(Qt::AlignCenter);
    noTables_->setAutoFillBackground(true);
    noTables_->hide();
    content_->show();
    // A new sheet tab brings that sheet's first table, and its page when the layout is shown.
    connect(content_, &SpreadsheetWorkbookContent::tableSelected, this, [this] {
        sheetChosen();
        refresh();
    });
    sheetChosen();
    if (outcome.result->pdfURL) {
        pdfURL_ = outcome.result->pdfURL;
        if (outcome.result->sheetPDFs.size() == workbook_->sheets.size()) sheetPDFs_ = outcome.result->sheetPDFs;
        notice_ = new QLabel(this);
        retranslateOnLanguageChange(notice_, [notice = notice_] { notice->setText(previewText("原始布局按整份工作簿显示")); });
        notice_->setObjectName("numbers.layoutNotice");
        notice_->setFont(uiFont(11));
        notice_->setContentsMargins(6, 6, 6, 6);
        notice_->hide();
        showLayoutFor(0);
        if (!layout_) {
            delete notice_;
            notice_ = nullptr;
            pdfURL_.reset();
        }
    }
    // A workbook with a layout opens on it, while it is still the file in the detail area.
    if (shell_) {
        shell_->setSpreadsheetPreviewReady(url_, layout_ != nullptr);
        if (layout_ && shell_->detailFileURL() == std::optional<std::filesystem::path>(url_))
            shell_->previewSpreadsheetShowsOriginal = true;
    }
    refresh();
}

void NumbersDocumentView::showLayoutFor(int sheet) {
    const bool single = sheet >= 0 && sheet < static_cast<int>(sheetPDFs_.size());
    const int identity = single ? sheet : -1;
    if (layout_ && layout_->property("identity").toInt() == identity) return;
    // Each sheet's page gets a fresh view (no scroll position or zoom carries over).
    auto* view = new PDFDocumentView(this);
    view->setObjectName("numbers.layout");
    view->setUsesFlatCanvas(true);  // the sheet's page edge to edge, as the workbook lays it out
    const std::filesystem::path file = single ? sheetPDFs_[static_cast<std::size_t>(sheet)] : *pdfURL_;
    const auto read = documents_.find(file);
    bool opened = read != documents_.end() && read->second &&
                  view->openFile(QString::fromStdString(file.string()), read->second) && view->pageCount() > 0;
    if (!opened && single) {
        // The sheet's page cannot be read on its own: the whole workbook instead.
        sheetPDFs_.clear();
        delete view;
        return showLayoutFor(sheet);
    }
    if (!opened) {
        delete view;
        return;
    }
    view->setProperty("identity", identity);
    const bool shown = layout_ ? layout_->isVisible() : false;
    delete layout_;
    layout_ = view;
    layout_->setVisible(shown);
}

bool NumbersDocumentView::selectedSheetHasTables() const {
    const int sheet = selectedSheet();
    return workbook_ && sheet >= 0 && sheet < static_cast<int>(workbook_->sheets.size()) &&
           !workbook_->sheets[static_cast<std::size_t>(sheet)].tables.empty();
}

void NumbersDocumentView::sheetChosen() {
    selectedTable_ = 0;
    const int sheet = selectedSheet();
    const auto& tables = workbook_->sheets[static_cast<std::size_t>(sheet)].tables;
    {
        const QSignalBlocker quiet(tablePicker_);
        tablePicker_->clear();
        for (const auto& table : tables) tablePicker_->addItem(QString::fromStdString(table.name));
        tablePicker_->setCurrentIndex(tables.empty() ? -1 : 0);
    }
    tableBar_->setVisible(tables.size() >= 2);
    showTable(0);
}

void NumbersDocumentView::tableChosen(int table) {
    const auto& tables = workbook_->sheets[static_cast<std::size_t>(selectedSheet())].tables;
    if (table < 0 || table >= static_cast<int>(tables.size())) return;
    selectedTable_ = table;
    // Another table of the same sheet: a new grid, the layout stays as it is.
    showTable(table);
    refresh();
}

void NumbersDocumentView::showTable(int table) {
    const int sheet = selectedSheet();
    const auto& tables = workbook_->sheets[static_cast<std::size_t>(sheet)].tables;
    const bool exists = table >= 0 && table < static_cast<int>(tables.size());
    if (exists) content_->replaceSheet(sheet, extraction::NumbersWorkbookReader::gridSheet(tables[static_cast<std::size_t>(table)]), table);
    truncationNotice_->setVisible(exists && tables[static_cast<std::size_t>(table)].truncated);
    content_->header()->setVisible(tableBar_->isVisibleTo(content_->header()) || truncationNotice_->isVisibleTo(content_->header()));
}

void NumbersDocumentView::refresh() {
    if (!content_ || !workbook_) return;
    // A sheet without tables shows its layout whenever there is one.
    const bool layout = layout_ && ((shell_ && shell_->previewSpreadsheetShowsOriginal()) || !selectedSheetHasTables());
    // The layout covers the grid; the sheet tabs stay in view under both.
    content_->show();
    if (layout_) {
        if (layout) showLayoutFor(selectedSheet());
        layout_->setVisible(layout);
        layout_->raise();
        const int sheets = static_cast<int>(workbook_->sheets.size());
        const bool whole = layout_->property("identity").toInt() < 0;
        // Any export other than one page per sheet shows the whole workbook, under a notice.
        notice_->setVisible(layout && whole && layout_->pageCount() != sheets);
        notice_->setAutoFillBackground(true);
        notice_->raise();
    }
    applyColours();
    noTables_->setVisible(!layout && !selectedSheetHasTables());
    noTables_->raise();
    layoutParts();
}

void NumbersDocumentView::applyColours() {
    QPalette secondary = noTables_->palette();
    secondary.setColor(QPalette::WindowText, palette::secondaryText());
    truncationNotice_->setPalette(secondary);
    // In place of the grid, and above the layout, on the chrome colour (the grid lies beneath both).
    secondary.setColor(QPalette::Window, palette::themeChromeColor());
    noTables_->setPalette(secondary);
    if (notice_) notice_->setPalette(secondary);
}

void NumbersDocumentView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The notices carry colours of their own: a new appearance gives them its colours while they are shown.
    if (event->type() == QEvent::PaletteChange && noTables_) applyColours();
}

void NumbersDocumentView::layoutParts() {
    if (progress_) progress_->setGeometry(rect());
    if (failure_) failure_->setGeometry(rect());
    if (content_) content_->setGeometry(rect());
    if (noTables_) noTables_->setGeometry(0, 0, width(), std::max(0, height() - (content_ ? content_->tabStrip()->height() : 0)));
    if (layout_) {
        const int tabs = content_ ? content_->tabStrip()->height() : 0;
        int top = 0;
        if (notice_->isVisible()) {
            notice_->setGeometry(0, 0, width(), notice_->sizeHint().height());
            top = notice_->height();
        }
        layout_->setGeometry(0, top, width(), std::max(0, height() - top - tabs));
    }
}

void NumbersDocumentView::resizeEvent(QResizeEvent*) { layoutParts(); }

bool NumbersDocumentView::eventFilter(QObject* watched, QEvent* event) {
    // After the strip's own layout has taken the new size (laying out from inside its resize would undo it).
    if (content_ && watched == content_->tabStrip() && event->type() == QEvent::Resize)
        QMetaObject::invokeMethod(this, [this] { layoutParts(); }, Qt::QueuedConnection);
    return QWidget::eventFilter(watched, event);
}

void NumbersDocumentView::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), palette::themeChromeColor()); }

}  // namespace tessaril::ui::previews
