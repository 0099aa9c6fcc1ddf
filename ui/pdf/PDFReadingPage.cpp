#include "ui/pdf/PDFReadingPage.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QThreadPool>
#include <QUrl>
#include <QVBoxLayout>

#include <poppler-qt6.h>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "pdf/PDFMarkupFactory.hpp"
#include "pdf/PDFMarkupPersistence.hpp"
#include "pdf/PDFTextMarkupWriter.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/ChromeButton.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

namespace {

QString text(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

// The string tables' printf-style entries ("%@", "%ld", "%d"): arguments in order.
QString printfText(const char* key, const QStringList& arguments) {
    QString templateText = text(key);
    QString result;
    int next = 0;
    for (qsizetype i = 0; i < templateText.size(); ++i) {
        if (templateText[i] == u'%' && i + 1 < templateText.size()) {
            const QString rest = templateText.mid(i + 1, 2);
            const int length = rest.startsWith(u"@") || rest.startsWith(u"d") ? 1 : (rest == u"ld" ? 2 : 0);
            if (length > 0) {
                result += next < arguments.size() ? arguments[next] : QString();
                ++next;
                i += length;
                continue;
            }
        }
        result += templateText[i];
    }
    return result;
}

template <typename To, typename From>
To same(From value) {
    return static_cast<To>(static_cast<int>(value));
}

const char* kindKey(pdf::PDFMarkupKind kind) {
    switch (kind) {
        case pdf::PDFMarkupKind::highlight: return "PDF Highlight";
        case pdf::PDFMarkupKind::underline:
        case pdf::PDFMarkupKind::squiggly: return "PDF Underline";
        case pdf::PDFMarkupKind::strikeOut: return "PDF Strikethrough";
        case pdf::PDFMarkupKind::note: return "便签";
        default: return "";
    }
}

// read aloud
PDFReadingPage::AccessoryFactory& accessoryFactory() {
    static PDFReadingPage::AccessoryFactory factory;
    return factory;
}

}  // namespace

void PDFReadingPage::setAccessoryFactory(AccessoryFactory factory) { accessoryFactory() = std::move(factory); }

PDFReadingPage::PDFReadingPage(AppShellState& shell, std::filesystem::path url, std::string itemID, QWidget* parent)
    : QWidget(parent), shell_(shell), url_(std::move(url)), itemID_(std::move(itemID)) {
    setObjectName("pdf.readingPage");
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    sidebar_ = makeSidebar();
    outer->addWidget(sidebar_);
    stack_ = new QStackedWidget(this);
    outer->addWidget(stack_, 1);

    auto* reader = new QWidget(stack_);
    auto* column = new QVBoxLayout(reader);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    view_ = new PDFDocumentView(reader);
    column->addWidget(view_, 1);
    column->addWidget(makeBottomBar());
    stack_->addWidget(reader);

    auto* failure = new QWidget(stack_);
    failure->setObjectName("pdf.loadFailed");
    auto* failureColumn = new QVBoxLayout(failure);
    failureColumn->addStretch();
    auto* message = new QLabel(text("无法预览文件内容"), failure);
    message->setObjectName("pdf.loadFailed.message");
    message->setAlignment(Qt::AlignCenter);
    failureColumn->addWidget(message);
    auto* openButton = new KitButton(ButtonStyle::secondary, text("用默认应用打开"), failure);
    openButton->setObjectName("pdf.loadFailed.openDefault");
    connect(openButton, &QAbstractButton::clicked, this, [this] {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(url_.string())));
    });
    failureColumn->addWidget(openButton, 0, Qt::AlignHCenter);
    failureColumn->addStretch();
    stack_->addWidget(failure);

    connect(view_, &PDFDocumentView::pageChanged, this, [this](int page) {
        pageLabel_->setText(QStringLiteral("%1 / %2").arg(page + 1).arg(view_->pageCount()));
    });
    connect(view_, &PDFDocumentView::pageSettled, this, [this](int page) { shell_.updatePDFPageIndex(itemID_, page); });
    connect(view_, &PDFDocumentView::scaleChangedByUser, this, [this](double scale) {
        zoom_->setZoom(scale);
        shell_.updatePDFScaleFactor(itemID_, scale);
    });
    connect(view_, &PDFDocumentView::markupChanged, this, [this] {
        publishInventory();
        refreshSidebar();
    });
    connect(view_, &PDFDocumentView::markupSaveFailed, this, &PDFReadingPage::showSaveError);
    connect(&shell_, &AppShellState::published, this, &PDFReadingPage::syncFromShell);
    load();
    // read aloud: the strip goes above the bottom bar once the document is open.
    if (accessoryFactory() && !failed_)
        if (QWidget* accessory = accessoryFactory()(*this)) column->insertWidget(1, accessory);
}

void PDFReadingPage::load() {
    failed_ = !view_->openFile(QString::fromStdString(url_.string()));
    stack_->setCurrentIndex(failed_ ? 1 : 0);
    if (failed_) return;
    shell_.detailPDFPageCount = view_->pageCount();
    if (auto* document = view_->document(); document && pdf::PDFTextMarkupWriter::refreshMarkupColors(*document)) {
        QPointer<PDFReadingPage> self(this);
        pdf::PDFMarkupPersistence::shared().saveColorRefresh(QString::fromStdString(url_.string()), [self] {
            if (self) self->showSaveError();
        });
    }
    if (const auto scale = shell_.detailPDFScaleFactor()) view_->setScaleFactor(*scale);
    zoom_->setZoom(view_->scaleFactor());
    if (const auto page = shell_.detailPDFPageIndex()) view_->goToPage(*page);
    pageLabel_->setText(QStringLiteral("%1 / %2").arg(std::max(0, view_->currentPageIndex()) + 1).arg(view_->pageCount()));
    syncFromShell("activePDFMarkupTools");
    syncFromShell("pdfTextMarkupPreferences");
    publishInventory();
    refreshSidebar();
}

void PDFReadingPage::syncFromShell(const QString& property) {
    if (property == u"activePDFMarkupTools") {
        std::set<pdf::PDFMarkupTool> tools;
        for (auto tool : shell_.activePDFMarkupTools()) tools.insert(same<pdf::PDFMarkupTool>(tool));
        view_->setActiveMarkupTools(tools);
    } else if (property == u"pdfTextMarkupPreferences") {
        const auto& p = shell_.pdfTextMarkupPreferences();
        view_->setMarkupPreferences({same<pdf::PDFMarkupColor>(p.highlightColor), same<pdf::PDFMarkupColor>(p.underlineColor),
                                     same<pdf::PDFMarkupColor>(p.strikeOutColor), same<pdf::PDFUnderlineStyle>(p.underlineStyle)});
    } else if (property == u"pdfMarkupActionRequest") {
        const auto& request = shell_.pdfMarkupActionRequest();
        if (!request || request->id == lastMarkupRequest_) return;
        lastMarkupRequest_ = request->id;
        std::optional<pdf::PDFMarkupColor> color;
        if (request->colorOverride) color = same<pdf::PDFMarkupColor>(*request->colorOverride);
        const auto tool = same<pdf::PDFMarkupTool>(request->tool);
        if (!view_->selection().empty()) {
            if (view_->applyMarkup(tool, color, request->removesAnyExistingUnderline)) view_->setSelection({});
        } else if (request->togglesModeWhenNoSelection) {
            QMetaObject::invokeMethod(this, [this, t = request->tool] { shell_.togglePDFMarkupTool(t); }, Qt::QueuedConnection);
        }
    } else if (property == u"pdfAnnotationClearRequest") {
        handleClearRequest();
    } else if (property == u"pdfReaderSidebars" || property == u"pdfReaderSidebarWidth") {
        refreshSidebar();
    } else if (property == u"detailPDFNavigationID") {
        if (const auto target = shell_.detailPDFNavigationTarget()) view_->goToPage(*target);
    }
}

void PDFReadingPage::publishInventory() {
    PDFAnnotationInventory inventory;
    inventory.itemID = itemID_;
    if (auto* document = view_->document()) {
        for (int i = 0; i < document->pageCount(); ++i) {
            for (const auto& a : document->page(i).annotations) {
                for (auto category : {pdf::PDFAnnotationCategory::highlight, pdf::PDFAnnotationCategory::underline,
                                      pdf::PDFAnnotationCategory::strikeOut, pdf::PDFAnnotationCategory::note}) {
                    if (!pdf::PDFTextMarkupWriter::matchesClear(*a, category, std::nullopt)) continue;
                    const std::string key = pdf::rawValue(category).toStdString();
                    const int colour = pdf::rawValue(a->color ? pdf::nearestMarkupColor(*a->color) : pdf::PDFMarkupColor::yellow);
                    ++inventory.counts[key];
                    ++inventory.counts[key + "." + std::to_string(colour)];
                    break;
                }
            }
        }
    }
    shell_.pdfAnnotationInventory = inventory;
}

void PDFReadingPage::handleClearRequest() {
    const auto& request = shell_.pdfAnnotationClearRequest();
    if (!request || request->id == lastClearRequest_ || request->itemID != itemID_) return;
    if (!shell_.activeItem() || shell_.activeItem()->id != itemID_ || !view_->document()) return;
    lastClearRequest_ = request->id;
    const auto category = same<pdf::PDFAnnotationCategory>(request->category);
    std::optional<pdf::PDFMarkupColor> color;
    if (request->color) color = same<pdf::PDFMarkupColor>(*request->color);
    int count = 0;
    auto* document = view_->document();
    for (int i = 0; i < document->pageCount(); ++i)
        for (const auto& a : document->page(i).annotations) count += pdf::PDFTextMarkupWriter::matchesClear(*a, category, color) ? 1 : 0;
    if (count < 1) return;
    const QString scope = color ? printfText("PDF Clear Color Markup", {pdf::localizedName(*color), pdf::localizedName(category)})
                                : printfText("PDF Clear All Markup", {pdf::localizedName(category)});
    QString message = printfText("PDF Clear Confirmation", {QString::number(count)});
    if (category == pdf::PDFAnnotationCategory::note) message += u'\n' + text("PDF Clear Note Contents Warning");
    auto* box = new QMessageBox(this);
    box->setObjectName("pdf.clearConfirmation");
    box->setText(printfText("PDF Clear Question", {scope}));
    box->setInformativeText(message);
    auto* cancel = box->addButton(text("取消"), QMessageBox::RejectRole);
    cancel->setObjectName("cancel");
    auto* confirm = box->addButton(text("PDF Clear Action"), QMessageBox::DestructiveRole);
    confirm->setObjectName("confirm");
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::buttonClicked, this, [this, confirm, category, color](QAbstractButton* button) {
        if (button != confirm) return;
        // Markup mode ends first, then the marks go.
        shell_.activePDFMarkupTools = {};
        view_->clearMarkup(category, color);
    });
    box->open();
}

void PDFReadingPage::showSaveError() {
    if (shell_.isPDFMarkupSaveErrorPresented()) return;
    shell_.isPDFMarkupSaveErrorPresented = true;
    auto* box = new QMessageBox(QMessageBox::Warning, text("Unable to Save PDF Markup"),
                                text("Tessaril could not save this annotation. The PDF may be read-only, encrypted, or otherwise protected."),
                                QMessageBox::NoButton, this);
    box->setObjectName("pdf.saveError");
    box->addButton(text("好"), QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QDialog::finished, this, [this] { shell_.isPDFMarkupSaveErrorPresented = false; });
    box->open();
}

QWidget* PDFReadingPage::makeBottomBar() {
    auto* bar = new QWidget(this);
    bar->setObjectName("pdf.bottomBar");
    bar->setFixedHeight(40);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(10, 4, 10, 4);
    auto* toggle = new ChromeButton("pdf.toggleReadingAssistant", ChromeButton::Look{"sidebar.left", 15, 30, 28, 7}, bar);
    toggle->setTooltipText(text("pdf.toggleReadingAssistant"));
    connect(toggle, &QAbstractButton::clicked, this, [this] { shell_.togglePDFReaderSidebar(); });
    row->addWidget(toggle);
    row->addStretch();
    pageLabel_ = new QLabel(bar);
    pageLabel_->setObjectName("pdf.pageLabel");
    row->addWidget(pageLabel_);
    row->addStretch();
    zoom_ = new DocumentZoomControls("pdf", bar);
    zoom_->setZoomRange({0.25, 5.0});
    zoom_->setResetTitle(text("适合宽度"));
    zoom_->setZoomTitle(text("缩放"));
    zoom_->onSetZoom = [this](double scale) {
        view_->setScaleFactor(scale);
        zoom_->setZoom(view_->scaleFactor());
        shell_.updatePDFScaleFactor(itemID_, view_->scaleFactor());
    };
    zoom_->onReset = [this] {
        view_->zoomToFit();
        zoom_->setZoom(view_->scaleFactor());
        shell_.updatePDFScaleFactor(itemID_, view_->scaleFactor());
    };
    row->addWidget(zoom_);
    return bar;
}

QWidget* PDFReadingPage::makeSidebar() {
    auto* sidebar = new QWidget(this);
    sidebar->setObjectName("pdf.readingAssistant");
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(8, 8, 8, 8);
    list_ = new QListWidget(sidebar);
    list_->setObjectName("pdf.readingAssistant.list");
    list_->setFrameShape(QFrame::NoFrame);
    list_->setIconSize(QSize(90, 127));
    list_->setUniformItemSizes(false);
    list_->setSpacing(4);
    column->addWidget(list_, 1);
    emptyLabel_ = new QLabel(text("没有此类标注"), sidebar);
    emptyLabel_->setObjectName("pdf.readingAssistant.empty");
    emptyLabel_->setAlignment(Qt::AlignCenter);
    column->addWidget(emptyLabel_, 1);
    connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        view_->goToPage(item->data(Qt::UserRole + 1).toInt());
    });
    connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        view_->goToPage(item->data(Qt::UserRole + 1).toInt());
    });
    sidebar->hide();
    return sidebar;
}

void PDFReadingPage::refreshSidebar() {
    // Colours resolved now, so the list follows the appearance.
    QPalette colours = list_->palette();
    colours.setColor(QPalette::Base, palette::themePanelSurfaceColor());
    colours.setColor(QPalette::Window, palette::themePanelSurfaceColor());
    colours.setColor(QPalette::Text, palette::primaryText());
    colours.setColor(QPalette::WindowText, palette::primaryText());
    colours.setColor(QPalette::Highlight, palette::themeSelectionColor());
    colours.setColor(QPalette::HighlightedText, palette::primaryText());
    list_->setPalette(colours);
    emptyLabel_->setPalette(colours);
    sidebar_->setAutoFillBackground(true);
    sidebar_->setPalette(colours);
    const auto& sidebars = shell_.pdfReaderSidebars();
    const auto it = sidebars.find(itemID_);
    const PDFReaderSidebarState state = it != sidebars.end() ? it->second : PDFReaderSidebarState{};
    sidebar_->setVisible(state.isVisible && !failed_);
    sidebar_->setFixedWidth(static_cast<int>(shell_.pdfReaderSidebarWidth()));
    if (!state.isVisible || !view_->document()) return;
    list_->clear();
    auto* document = view_->document();
    if (!state.tool && !state.showsNotes) {
        // Page thumbnails, rendered off the main thread.
        for (int i = 0; i < document->pageCount(); ++i) {
            auto* item = new QListWidgetItem(QString::number(i + 1), list_);
            item->setData(Qt::UserRole, QStringLiteral("preview.pdf.thumbnail.%1").arg(i + 1));
            item->setData(Qt::UserRole + 1, i);
            if (i >= 60) continue;  // the first pages only; the rest come as the list grows in a later pass
            const QString path = QString::fromStdString(url_.string());
            QPointer<QListWidget> list(list_);
            QThreadPool::globalInstance()->start([path, i, list] {
                std::unique_ptr<Poppler::Document> poppler(Poppler::Document::load(path));
                if (!poppler || poppler->isLocked()) return;
                std::unique_ptr<Poppler::Page> page(poppler->page(i));
                if (!page) return;
                const QImage rendered = page->renderToImage(24, 24);
                // The page on white with a hairline frame, so it reads as a sheet in both appearances.
                QImage image(rendered.size() + QSize(2, 2), QImage::Format_ARGB32_Premultiplied);
                image.fill(QColor(0, 0, 0, 60));
                {
                    QPainter painter(&image);
                    painter.fillRect(QRect(QPoint(1, 1), rendered.size()), Qt::white);
                    painter.drawImage(QPoint(1, 1), rendered);
                }
                QMetaObject::invokeMethod(qApp, [list, i, image] {
                    if (!list || i >= list->count()) return;
                    list->item(i)->setIcon(QIcon(QPixmap::fromImage(image)));
                }, Qt::QueuedConnection);
            });
        }
        list_->setIconSize(QSize(90, 127));
    } else {
        list_->setIconSize(QSize(12, 12));
        for (int i = 0; i < document->pageCount(); ++i) {
            for (const auto& a : document->page(i).annotations) {
                const bool wanted = state.showsNotes ? pdf::isTextAnnotation(*a)
                                                     : pdf::annotationMatchesTool(*a, same<pdf::PDFMarkupTool>(*state.tool));
                if (!wanted) continue;
                QString excerpt;
                if (pdf::isTextAnnotation(*a)) {
                    excerpt = a->contents.value_or(QString());
                } else {
                    const auto& pageText = document->text(i);
                    if (auto range = pdf::PDFMarkupAnnotationFactory::textRange(*a, pageText))
                        excerpt = pageText.text().mid(range->location, range->length).simplified();
                }
                auto* item = new QListWidgetItem(QStringLiteral("%1 · %2").arg(text(kindKey(pdf::markupKind(*a))), excerpt), list_);
                item->setData(Qt::UserRole + 1, i);
                QPixmap swatch(12, 12);
                swatch.fill(a->color.value_or(Qt::yellow));
                item->setIcon(QIcon(swatch));
                item->setToolTip(QStringLiteral("%1").arg(i + 1));
            }
        }
    }
    emptyLabel_->setVisible(list_->count() == 0);
    list_->setVisible(list_->count() > 0);
    list_->doItemsLayout();  // laid out now, not on the view's next timer
}

}  // namespace tessaril::ui
