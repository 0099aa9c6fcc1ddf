#include "ui/pdf/PDFReadingPage.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "app/documents/MediaAudioSettings.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "pdf/PDFMarkupFactory.hpp"
#include "pdf/PDFMarkupPersistence.hpp"
#include "pdf/PDFTextMarkupWriter.hpp"
#include "pdf/PDFThumbnails.hpp"
#include "ui/kit/BusySpinner.hpp"
#include "ui/kit/ChromeFooterBar.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/ChromeButton.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/LoadingOverlay.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/pdf/PDFAnnotationRequests.hpp"
#include "ui/pdf/PDFNoteController.hpp"
#include "ui/pdf/PDFNoteToolbarControl.hpp"
#include "ui/pdf/PDFSidebarRows.hpp"
#include "ui/window/PDFAnnotationToolbar.hpp"

namespace tessaril::ui {

namespace {

QString text(const char* key) { return pdf::localizedText(key); }

double monotonicSeconds() {
    timespec clock{};
    clock_gettime(CLOCK_MONOTONIC, &clock);
    return static_cast<double>(clock.tv_sec) + static_cast<double>(clock.tv_nsec) / 1e9;
}

QString freshRequestID() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }


// The page count under the pages, in the secondary text colour of the current appearance.
class SecondaryLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override {
        QPalette colours = palette();
        if (colours.color(QPalette::WindowText) != palette::secondaryText()) {
            colours.setColor(QPalette::WindowText, palette::secondaryText());
            setPalette(colours);
        }
        QLabel::paintEvent(event);
    }
};

// A line filled with a colour of the current appearance, read when painted so it follows a change of theme.
class ThemedLine : public QWidget {
public:
    ThemedLine(QColor (*color)(ThemeAppearance), QWidget* parent) : QWidget(parent), color_(color) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), color_(currentAppearance()));
    }

private:
    QColor (*color_)(ThemeAppearance);
};

// The drag handle between the sidebar and the pages: a clear 9 px hit area laid over the divider line. It
// takes no room in the row, and stays live while the sidebar (and its line) is shut.
class SidebarResizeHandle : public QWidget {
public:
    SidebarResizeHandle(AppShellState& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
        setObjectName("pdf.sidebarResizeHandle");
        setCursor(Qt::SplitHCursor);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        pressX_ = event->globalPosition().x();
        startWidth_.reset();
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        const double dx = event->globalPosition().x() - pressX_;
        if (!startWidth_ && std::abs(dx) < 10) return;
        if (!startWidth_) startWidth_ = shell_.pdfReaderSidebarWidth();
        shell_.setPDFReaderSidebarWidth(false, *startWidth_ + dx);
    }
    void mouseReleaseEvent(QMouseEvent*) override {
        if (!startWidth_) return;
        startWidth_.reset();
        // The end stores the width reached, whether or not it changed at this step.
        shell_.setPDFReaderSidebarWidth(true, shell_.pdfReaderSidebarWidth());
    }

private:
    AppShellState& shell_;
    double pressX_ = 0;
    std::optional<double> startWidth_;
};

// The line between the sidebar and the pages: 1 px while the sidebar shows, 0 px while it is shut. The
// drag handle follows it.
class SidebarDivider : public QWidget {
public:
    SidebarDivider(QWidget* handle, QWidget* parent) : QWidget(parent), handle_(handle) {
        setObjectName("pdf.sidebarDivider");
        setFixedWidth(0);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette::separatorColor());
    }
    void moveEvent(QMoveEvent*) override { place(); }
    void resizeEvent(QResizeEvent*) override { place(); }

private:
    void place() {
        handle_->setGeometry(x() + width() / 2 - 4, y(), 9, height());
        handle_->raise();
    }
    QWidget* handle_;
};

// The sidebar's column: its content keeps the sidebar's width and is clipped, so hiding slides it shut.
class SidebarColumn : public QWidget {
public:
    SidebarColumn(QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
        setObjectName("preview.pdf.reading-assistant.column");
        content_->setParent(this);
    }

protected:
    void resizeEvent(QResizeEvent*) override { content_->setGeometry(0, 0, content_->width(), height()); }

private:
    QWidget* content_;
};

// A damped spring (response 0.34 s, damping fraction 0.78) over the animation's 0.45 s.
constexpr double kSidebarSpringSeconds = 0.45;
// The pages of the sidebar's body.
constexpr int kSidebarThumbnailsPage = 0;
constexpr int kSidebarListPage = 1;
constexpr int kSidebarProgressPage = 2;
qreal sidebarSpring(qreal progress) {
    constexpr double omega = 2 * M_PI / 0.34;
    constexpr double zeta = 0.78;
    const double damped = omega * std::sqrt(1 - zeta * zeta);
    const double t = progress * kSidebarSpringSeconds;
    if (progress >= 1) return 1;
    return 1 - std::exp(-zeta * omega * t) * (std::cos(damped * t) + zeta * omega / damped * std::sin(damped * t));
}

// read aloud
PDFReadingPage::AccessoryFactory& accessoryFactory() {
    static PDFReadingPage::AccessoryFactory factory;
    return factory;
}

}  // namespace

void PDFReadingPage::setAccessoryFactory(AccessoryFactory factory) { accessoryFactory() = std::move(factory); }

PDFReadingPage::PDFReadingPage(AppShellState& shell, std::filesystem::path url, std::string itemID, QWidget* parent,
                               bool usesTabResources)
    : QWidget(parent), shell_(shell), url_(std::move(url)), itemID_(std::move(itemID)), usesTabResources_(usesTabResources) {
    setObjectName("pdf.readingPage");
    // The reading row (sidebar, handle, pages) over the bottom bar, which spans the whole width.
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    auto* outer = new QHBoxLayout;
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    page->addLayout(outer, 1);
    sidebar_ = makeSidebar();
    sidebarColumn_ = new SidebarColumn(sidebar_, this);
    sidebarColumn_->setFixedWidth(0);
    sidebarColumn_->hide();
    outer->addWidget(sidebarColumn_);
    sidebarAnimation_ = new QVariantAnimation(this);
    sidebarAnimation_->setDuration(static_cast<int>(kSidebarSpringSeconds * 1000));
    QEasingCurve spring(QEasingCurve::Custom);
    spring.setCustomType(sidebarSpring);
    sidebarAnimation_->setEasingCurve(spring);
    connect(sidebarAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        sidebarColumn_->setFixedWidth(std::max(0, static_cast<int>(std::lround(value.toDouble()))));
    });
    connect(sidebarAnimation_, &QVariantAnimation::finished, this, [this] {
        if (!sidebarShown_) sidebarColumn_->hide();
    });
    handle_ = makeResizeHandle();
    divider_ = new SidebarDivider(handle_, this);
    outer->addWidget(divider_);
    stack_ = new QStackedWidget(this);
    outer->addWidget(stack_, 1);

    auto* reader = new QWidget(stack_);
    auto* column = new QVBoxLayout(reader);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    toolbar_ = new PDFAnnotationToolbar(shell_, reader);
    noteControl_ = new PDFNoteToolbarControl(shell_);
    toolbar_->setNoteControl(noteControl_);
    column->addWidget(toolbar_);
    auto* divider = new ThemedLine(palette::themeBorderColor, reader);
    divider->setObjectName("pdf.toolbarDivider");
    divider->setFixedHeight(1);
    column->addWidget(divider);
    view_ = new PDFDocumentView(reader);
    view_->setAutoScales(false);  // the page holds its zoom (fitted or chosen)
    column->addWidget(view_, 1);
    bottomBar_ = makeBottomBar();
    bottomBar_->hide();  // shown with the document
    page->addWidget(bottomBar_);
    stack_->addWidget(reader);

    auto* failure = new QWidget(stack_);
    failure->setObjectName("pdf.loadFailed");
    auto* failureColumn = new QVBoxLayout(failure);
    failureColumn->addStretch();
    auto* message = new QLabel(failure);
    failureMessage_ = message;
    message->setObjectName("pdf.loadFailed.message");
    message->setAlignment(Qt::AlignCenter);
    failureColumn->addWidget(message);
    auto* openButton = new KitButton(ButtonStyle::secondary, text("用默认应用打开"), failure);
    openDefaultButton_ = openButton;
    openButton->setObjectName("pdf.loadFailed.openDefault");
    connect(openButton, &QAbstractButton::clicked, this, [this] {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(url_.string())));
    });
    failureColumn->addWidget(openButton, 0, Qt::AlignHCenter);
    failureColumn->addStretch();
    stack_->addWidget(failure);

    // While the file is read (on a worker): the spinner over the chrome colour, filling the page.
    loadingPanel_ = new QWidget(stack_);
    loadingPanel_->setObjectName("pdf.loading");
    loadingPanel_->setAccessibleName(text("正在载入 PDF…"));
    loadingPanel_->setAutoFillBackground(true);
    QPalette loadingColours = loadingPanel_->palette();
    loadingColours.setColor(QPalette::Window, palette::themeChromeColor());
    loadingPanel_->setPalette(loadingColours);
    auto* loadingColumn = new QVBoxLayout(loadingPanel_);
    loadingColumn->addStretch();
    loadingIndicator_ = new LoadingIndicatorPanel(text("正在载入 PDF…"), loadingPanel_);
    loadingColumn->addWidget(loadingIndicator_, 0, Qt::AlignCenter);
    loadingColumn->addStretch();
    stack_->addWidget(loadingPanel_);

    connect(view_, &PDFDocumentView::pageChanged, this, [this](int page) {
        pageLabel_->setText(QStringLiteral("%1 / %2").arg(page + 1).arg(view_->pageCount()));
        if (thumbnails_->isVisible() && page < thumbnails_->count()) {
            const QSignalBlocker blocker(thumbnails_);
            thumbnails_->setCurrentRow(page);
            thumbnails_->scrollToItem(thumbnails_->item(page), QAbstractItemView::PositionAtCenter);
        }
    });
    connect(view_, &PDFDocumentView::pageSettled, this, [this](int page) { shell_.commitDetailPDFPageIndex(itemID_, page); });
    connect(view_, &PDFDocumentView::positionRestored, this, [this](int page) {
        initialPosition_.reset();
        positionConfirmed_ = true;
        // The page reached is the shell's current page, not stored as read.
        shell_.syncDetailPDFPageIndex(itemID_, page);
    });
    // The thumbnails around the current page are warmed 0.25 s after it last changed.
    warmTimer_.setSingleShot(true);
    warmTimer_.setInterval(250);
    connect(&warmTimer_, &QTimer::timeout, this, [this] {
        if (view_->pageCount() > 0) warmThumbnails(shell_.detailPDFPageIndex().value_or(0));
    });
    connect(view_, &PDFDocumentView::readingPositionChanged, this, [this](int page, QPointF point) {
        const auto& open = shell_.documentTabs().orderedItemIDs;
        if (std::find(open.begin(), open.end(), itemID_) == open.end()) return;
        auto& position = shell_.documentPositions[itemID_];
        position.pdfPageIndex = page;
        position.pdfPagePoint = DocumentReadingPosition::Point{point.x(), point.y()};
    });
    connect(view_, &PDFDocumentView::scaleChangedByUser, this, [this](double scale) { chooseZoom(scale); });
    connect(view_, &PDFDocumentView::navigationApplied, this, [this](qint64 page, bool startSpeech) {
        // read aloud: a navigation that asks for it pauses the players and reads from that page.
        if (!startSpeech || !speechReader_) return;
        MediaAudioSettings::shared().pauseAll();
        speechReader_->startReading(QString::fromStdString(url_.string()), static_cast<int>(page));
    });
    const auto markupMoved = [this] {
        publishInventory();
        refreshSidebar();
    };
    connect(view_, &PDFDocumentView::markupChanged, this, markupMoved);
    QPointer<PDFReadingPage> self(this);
    view_->notes().onChanged = [self] {
        // A burst of keystrokes rebuilds the lists once.
        if (!self || self->property("notesChangePending").toBool()) return;
        self->setProperty("notesChangePending", true);
        QTimer::singleShot(0, self, [self] {
            if (!self) return;
            self->setProperty("notesChangePending", false);
            self->publishInventory();
            self->refreshSidebar();
        });
    };
    connect(view_, &PDFDocumentView::markupSaveFailed, this, &PDFReadingPage::showSaveError);
    // The detail area's page keeps its alert state in the shell: a write that fails after the page went (another
    // document opened meanwhile) still raises the shell's flag, and the next page shows the alert.
    if (usesTabResources_) view_->setSaveFailureFallback(shellSaveFailureFlag());
    // read aloud: working with a sticky note stops the reading.
    view_->notes().onInteraction = [self] {
        if (self && self->speechReader_) self->speechReader_->stop();
    };
    connect(&shell_, &AppShellState::published, this, &PDFReadingPage::syncFromShell);
    // A save failure reported before this page was made (the page it came from went away) still shows.
    QTimer::singleShot(0, this, [self] {
        if (self) self->presentSaveError();
    });
    lastNavigationID_ = shell_.detailPDFNavigationID();
    // A page opens fitted to the window: a zoom the user chooses lives as long as the page, while the shell
    // keeps the document's stored zoom for itself.
    // read aloud: the strip goes above the bottom bar once the document is open; making it dispatches the
    // document's reading check.
    readerColumn_ = column;
    connect(view_, &PDFDocumentView::fileOpened, this, [this](bool) { finishLoading(false); });
    // A sidebar kept shown for the document is there while the file is read, with its spinner. The texts
    // (and the sidebar, whose title and list placeholders are texts too) follow a language switch.
    retranslateOnLanguageChange(this, [this] { retranslate(); });
    load();
    // Reported only once the page stands where it opened, so opening reports no page change.
    connect(view_, &PDFDocumentView::pageReported, this, [this](int page, bool followingSpeech) {
        if (!reportsPages_ || !shell_.activeItem() || shell_.activeItem()->id != itemID_) return;
        // A page turned by hand stops a reading of this file elsewhere; one reached by following the speech
        // is the reading position at once, while a page scrolled to is stored once it settles.
        if (!followingSpeech && speechReader_) speechReader_->handleManualPageChange(page, QString::fromStdString(url_.string()));
        shell_.setDetailPDFPageIndex(itemID_, page, followingSpeech);
    });
}

PDFReadingPage::~PDFReadingPage() {
    // The view goes with the page: the place the reader left is kept for the next opening.
    if (positionConfirmed_) view_->captureReadingPosition();
    ++*warmGeneration_;  // queued warm-ups of this page are dropped
    shell_.documentFind().detach(static_cast<FindablePDFView*>(view_));
}

void PDFReadingPage::retranslate() {
    failureMessage_->setText(text("无法预览文件内容"));
    openDefaultButton_->setText(text("用默认应用打开"));
    loadingPanel_->setAccessibleName(text("正在载入 PDF…"));
    loadingIndicator_->setTitle(text("正在载入 PDF…"));
    zoom_->setResetTitle(text("适应窗口"));
    zoom_->setZoomTitle(text("缩放画布"));
    sidebarMode_->setAccessibleName(text("阅读辅助栏视图"));
    emptyLabel_->setText(text("没有此类标注"));
    for (int i = 0; i < thumbnails_->count(); ++i)
        thumbnails_->item(i)->setData(Qt::AccessibleTextRole, text("detail.pageNumber").replace("{0}", QString::number(i + 1)));
    // The title, the toggle's tooltip and a shown list (read again, for its placeholders).
    refreshSidebar();
}

std::optional<DocumentSwitchTiming> PDFReadingPage::switchTiming() const {
    if (!shell_.documentSwitchTiming || shell_.documentSwitchTiming->first != itemID_) return std::nullopt;
    return shell_.documentSwitchTiming->second;
}

void PDFReadingPage::load() {
    // The active item's page takes the document its tab keeps, or keeps the one it opens there.
    if (usesTabResources_ && shell_.activeItem() && shell_.activeItem()->id == itemID_)
        resources_ = shell_.documentTabResources(itemID_, url_);
    std::shared_ptr<pdf::PDFMarkupDocument> cached;
    if (resources_ && resources_->pdf && resources_->pdf->document)
        cached = std::static_pointer_cast<pdf::PDFMarkupDocument>(resources_->pdf->document);
    loadingStarted_ = monotonicSeconds();
    if (cached) {
        view_->openFile(QString::fromStdString(url_.string()), std::move(cached));
        finishLoading(true);
        return;
    }
    // A file read afresh is parsed on a worker: the window keeps answering while a long document opens.
    stack_->setCurrentWidget(loadingPanel_);
    bottomBar_->hide();
    view_->openFileInBackground(QString::fromStdString(url_.string()));
}

void PDFReadingPage::finishLoading(bool fromCache) {
    // A document of no pages is read and shown (its label reads "1 / 0"); only one that could not be read
    // fails. That one gets the failure page with the way out to the default app, not a spinner for ever.
    failed_ = view_->document() == nullptr;
    const bool hasPages = !failed_ && view_->pageCount() > 0;
    const auto timing = switchTiming();
    const double openedAt = timing ? timing->logStage(fromCache ? "pdf-cache-hit" : "pdf-open", loadingStarted_) : 0;
    // A file read afresh has its marks of former colours brought to the current ones.
    if (!fromCache) {
        if (auto* document = view_->document(); document && !failed_ && pdf::PDFTextMarkupWriter::refreshMarkupColors(*document)) {
            QPointer<PDFReadingPage> self(this);
            std::function<void()> fallback = usesTabResources_ ? shellSaveFailureFlag() : std::function<void()>();
            pdf::PDFMarkupPersistence::shared().saveColorRefresh(QString::fromStdString(url_.string()), [self, fallback] {
                if (self) self->showSaveError();
                else if (fallback) fallback();
            });
        }
    }
    if (timing) timing->logStage("pdf-markup-preparation", openedAt);
    const auto resources = std::move(resources_);
    resources_.reset();
    if (resources) {
        const auto& document = view_->sharedDocument();
        resources->pdf = document && !failed_ ? std::optional(ResidentPDF{document, document->pageCount()}) : std::nullopt;
        shell_.refreshDocumentCacheCost(itemID_);
    }
    stack_->setCurrentIndex(failed_ ? 1 : 0);
    bottomBar_->setVisible(!failed_);
    if (shell_.activeItem() && shell_.activeItem()->id == itemID_) shell_.detailPDFLoadFailed = failed_;
    if (failed_) {
        // The find bar searches this file now, and finds nothing in it, not the document shown before.
        shell_.documentFind().attach(static_cast<FindablePDFView*>(view_));
        publishInventory();
        refreshSidebar();
        return;
    }
    if (hasPages) shell_.setDetailPDFPageCount(itemID_, view_->pageCount());
    // The reading position: the page, and the point on it where the reader left it. It is kept through the
    // first layouts (the fitted zoom follows the page's width) and confirmed 0.12 s after the page shows.
    const auto position = shell_.documentReadingPosition(itemID_);
    const auto page = shell_.detailPDFPageIndex() ? shell_.detailPDFPageIndex() : position.pdfPageIndex;
    // A stored point with a coordinate that is not a number (or infinite) is not a place: the page's top is.
    if (page && position.pdfPagePoint && position.pdfPageIndex == page && std::isfinite(position.pdfPagePoint->x)
        && std::isfinite(position.pdfPagePoint->y)) {
        initialPosition_ = std::make_pair(*page, std::optional<QPointF>(QPointF(position.pdfPagePoint->x, position.pdfPagePoint->y)));
    } else if (page) {
        initialPosition_ = std::make_pair(*page, std::optional<QPointF>());
    }
    view_->setMinimumScaleFactor(kMinimumZoom);
    // The page holds its own zoom as the fixed one, so the view gets no first-shown zoom of its own.
    view_->setInitialScaleFactor(std::nullopt);
    applyZoom();
    // The view goes there now and again 0.12 s later; no page settles (is stored as read) meanwhile.
    if (hasPages) {
        const auto opening = initialPosition_.value_or(std::make_pair(0, std::optional<QPointF>()));
        view_->installInitialPosition(opening.first, opening.second);
    } else {
        positionConfirmed_ = true;
    }
    QPointer<PDFReadingPage> capturing(this);
    shell_.captureDocumentPosition = [capturing] {
        // Until the opening position is confirmed the view may not stand where the reader left it yet:
        // leaving that early keeps the position stored before.
        if (capturing && capturing->positionConfirmed_) capturing->view_->captureReadingPosition();
    };
    pageLabel_->setText(QStringLiteral("%1 / %2").arg(std::max(0, view_->currentPageIndex()) + 1).arg(view_->pageCount()));
    syncFromShell("activePDFMarkupTools");
    syncFromShell("pdfTextMarkupPreferences");
    shell_.documentFind().attach(static_cast<FindablePDFView*>(view_));
    publishInventory();
    refreshSidebar();
    // Without pages there is nothing to warm and nothing to read aloud, so no availability check either.
    if (hasPages) warmThumbnails(std::clamp(shell_.detailPDFPageIndex().value_or(0), 0, view_->pageCount() - 1));
    reportsPages_ = true;
    if (hasPages && accessoryFactory() && !accessoryMade_) {
        accessoryMade_ = true;
        const double dispatching = monotonicSeconds();
        if (QWidget* accessory = accessoryFactory()(*this)) readerColumn_->insertWidget(readerColumn_->indexOf(view_) + 1, accessory);
        if (const auto timing = switchTiming()) timing->logStage("pdf-speech-check-dispatch", dispatching);
    }
    noteContentAppeared();
}

double PDFReadingPage::fittedZoom(double availableWidth, double pageWidth) {
    const double fitted = pageWidth >= 1 ? availableWidth * kFitFactor / pageWidth : availableWidth * kFitFactor;
    return std::clamp(fitted, kMinimumZoom, kMaximumZoom);
}

double PDFReadingPage::fittedZoom() const {
    const auto* document = view_->document();
    const int page = shell_.detailPDFPageIndex().value_or(0);
    // The width of the page's media box (the shown page's own when the media box is that page); 595 without a page.
    double pageWidth = 595;
    if (document && page >= 0 && page < document->pageCount()) {
        const auto& shown = document->page(page);
        pageWidth = shown.mediaBox.isEmpty() ? shown.size.width() : shown.mediaBox.width();
    }
    const bool sidebar = sidebarShown_;
    return fittedZoom(width() - (sidebar ? shell_.pdfReaderSidebarWidth() + 1 : 0), pageWidth);
}

void PDFReadingPage::applyZoom() {
    if (failed_) return;
    const double fitted = fittedZoom();
    const double zoom = std::clamp(fitsWindow_ ? fitted : manualZoom_.value_or(fitted), kMinimumZoom, kMaximumZoom);
    view_->setFixedScaleFactor(zoom);  // held by the view; a user zoom comes back through chooseZoom
    zoom_->setZoom(zoom);
    restoreInitialPosition();
}

// A zoom the user chose (the zoom row or the view): kept for this page and told to the shell.
void PDFReadingPage::chooseZoom(double zoom) {
    fitsWindow_ = false;
    manualZoom_ = std::clamp(zoom, kMinimumZoom, kMaximumZoom);
    applyZoom();
    shell_.updatePDFScaleFactor(itemID_, *manualZoom_);
}

void PDFReadingPage::restoreInitialPosition() {
    if (!initialPosition_) return;
    const auto& [page, point] = *initialPosition_;
    if (point) {
        view_->goToPagePoint(page, *point);
    } else if (page > 0) {
        view_->goToPage(page);
    }
}

void PDFReadingPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    noteContentAppeared();
}

void PDFReadingPage::noteContentAppeared() {
    // The document's content, not the loading state before it: a file read on a worker appears once read.
    if (appeared_ || failed_ || !isVisible() || !view_->document() || view_->isLoading()) return;
    appeared_ = true;
    if (const auto timing = switchTiming()) timing->logStage("pdf-view-appeared");
}

void PDFReadingPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    applyZoom();
}

void PDFReadingPage::navigate(PDFPageNavigationRequest request) {
    if (request.id.isEmpty()) request.id = freshRequestID();
    // A page asked for replaces the opening position, which would otherwise move the view back once it is
    // confirmed.
    initialPosition_.reset();
    view_->navigate(request);
}

void PDFReadingPage::syncFromShell(const QString& property) {
    if (property == u"activePDFMarkupTools") {
        const auto& active = shell_.activePDFMarkupTools();
        view_->setActiveMarkupTools(std::set<pdf::PDFMarkupTool>(active.begin(), active.end()));
    } else if (property == u"pdfTextMarkupPreferences") {
        const auto& p = shell_.pdfTextMarkupPreferences();
        view_->setMarkupPreferences({p.highlightColor, p.underlineColor, p.strikeOutColor, p.underlineStyle});
    } else if (property == u"pdfMarkupActionRequest") {
        const auto& request = shell_.pdfMarkupActionRequest();
        if (!request || request->id == lastMarkupRequest_) return;
        // The toolbar's requests are the active item's, not those of another file's page.
        if (!shell_.activeItem() || shell_.activeItem()->id != itemID_) return;
        lastMarkupRequest_ = request->id;
        if (view_->applyMarkupAction(request->tool, request->colorOverride, request->removesAnyExistingUnderline)) {
            // Marked (or reported as not marked) on the selection.
        } else if (request->togglesModeWhenNoSelection) {
            QMetaObject::invokeMethod(this, [this, t = request->tool] { shell_.togglePDFMarkupTool(t); }, Qt::QueuedConnection);
        }
    } else if (property == u"pdfNoteActionRequest") {
        const auto& request = shell_.pdfNoteActionRequest();
        if (!request || request->id == lastNoteRequest_ || failed_) return;
        if (!shell_.activeItem() || shell_.activeItem()->id != itemID_) return;
        lastNoteRequest_ = request->id;
        std::optional<QPointF> source;
        if (request->sourceScreenPoint) source = QPointF(request->sourceScreenPoint->first, request->sourceScreenPoint->second);
        view_->notes().handle(QString::fromStdString(request->id), request->color, request->addsNote, source);
    } else if (property == u"pdfAnnotationClearRequest") {
        handleClearRequest();
    } else if (property == u"isPDFMarkupSaveErrorPresented") {
        presentSaveError();
    } else if (property == u"pdfReaderSidebars" || property == u"pdfReaderSidebarWidth") {
        refreshSidebar();
        applyZoom();
    } else if (property == u"detailPDFPageIndex") {
        applyZoom();
        warmTimer_.start();
    } else if (property == u"detailPDFNavigationID") {
        if (shell_.detailPDFNavigationID() == lastNavigationID_) return;
        lastNavigationID_ = shell_.detailPDFNavigationID();
        if (const auto target = shell_.detailPDFNavigationTarget()) {
            PDFPageNavigationRequest request;
            request.pageIndex = *target;
            request.startSpeech = shell_.detailPDFNavigationStartsSpeech();
            navigate(request);
        }
    }
}

void PDFReadingPage::publishInventory() {
    // The shell's inventory is the active item's: a page of another file (the preview window's) leaves it.
    if (!shell_.activeItem() || shell_.activeItem()->id != itemID_) return;
    shell_.pdfAnnotationInventory = makeAnnotationInventory(itemID_, view_->document());
}

void PDFReadingPage::handleClearRequest() {
    const auto& request = shell_.pdfAnnotationClearRequest();
    if (!request || request->id == lastClearRequest_ || request->itemID != itemID_) return;
    if (!shell_.activeItem() || shell_.activeItem()->id != itemID_ || !view_->document()) return;
    lastClearRequest_ = request->id;
    const auto category = request->category;
    const auto color = request->color;
    const int count = matchingAnnotationCount(*request, *view_->document());
    if (count < 1) return;
    auto* box = new QMessageBox(this);
    box->setObjectName("pdf.clearConfirmation");
    auto* cancel = box->addButton(QString(), QMessageBox::RejectRole);
    cancel->setObjectName("cancel");
    auto* confirm = box->addButton(QString(), QMessageBox::DestructiveRole);
    confirm->setObjectName("confirm");
    // The question is asked again in the new language when the language is switched while it stands.
    retranslateOnLanguageChange(box, [box, cancel, confirm, asked = *request, count] {
        box->setText(printfText("PDF Clear Question", {scopeDescription(asked)}));
        box->setInformativeText(confirmationMessage(asked, count));
        cancel->setText(text("取消"));
        confirm->setText(text("PDF Clear Action"));
    });
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::buttonClicked, this, [this, confirm, category, color](QAbstractButton* button) {
        if (button != confirm) return;
        // A confirmation that arrives after another item became active clears nothing.
        if (!shell_.activeItem() || shell_.activeItem()->id != itemID_) return;
        // Markup mode ends first, then the marks go.
        shell_.activePDFMarkupTools = {};
        view_->clearMarkup(category, color);
    });
    box->open();
}

std::function<void()> PDFReadingPage::shellSaveFailureFlag() {
    return [shell = QPointer<AppShellState>(&shell_)] {
        if (shell) shell->isPDFMarkupSaveErrorPresented = true;
    };
}

void PDFReadingPage::showSaveError() {
    // The detail area's page raises the shell's flag, and the alert follows the flag (presentSaveError), so a
    // failure reported while the page is made again still shows. The preview window's page tells its own.
    if (usesTabResources_) {
        shell_.isPDFMarkupSaveErrorPresented = true;
    } else if (!saveErrorBox_) {
        openSaveErrorBox(false);
    }
}

void PDFReadingPage::presentSaveError() {
    if (!usesTabResources_) return;
    if (!shell_.isPDFMarkupSaveErrorPresented()) {
        if (saveErrorBox_ && saveErrorBox_->isVisible()) saveErrorBox_->close();
        return;
    }
    if (!saveErrorBox_ && shell_.activeItem() && shell_.activeItem()->id == itemID_) openSaveErrorBox(true);
}

void PDFReadingPage::openSaveErrorBox(bool boundToShell) {
    // The alert's title leads in bold (as the clear confirmation's does), its message below.
    auto* box = new QMessageBox(QMessageBox::Warning, QString(), QString(), QMessageBox::NoButton, this);
    box->setObjectName("pdf.saveError");
    auto* ok = box->addButton(QString(), QMessageBox::RejectRole);
    retranslateOnLanguageChange(box, [box, ok] {
        box->setWindowTitle(text("Unable to Save PDF Markup"));
        box->setText(text("Unable to Save PDF Markup"));
        box->setInformativeText(
            text("Tessaril could not save this annotation. The PDF may be read-only, encrypted, or otherwise protected."));
        ok->setText(text("好"));
    });
    box->setAttribute(Qt::WA_DeleteOnClose);
    saveErrorBox_ = box;
    if (boundToShell) {
        connect(box, &QDialog::finished, this, [this] {
            saveErrorBox_ = nullptr;
            if (shell_.isPDFMarkupSaveErrorPresented()) shell_.isPDFMarkupSaveErrorPresented = false;
        });
    }
    box->open();
}

QWidget* PDFReadingPage::makeBottomBar() {
    auto* bar = new ChromeFooterBar(this, true);
    bar->setObjectName("pdf.bottomBar");
    bar->setFixedHeight(42);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(14, 4, 14, 4);
    row->setSpacing(5);
    // The sidebar glyph shows its page marks while the sidebar is open.
    auto* toggle = new PresentationControlButton(
        "pdf.toggleReadingAssistant",
        [this](QPainter& painter, const QRectF& frame, const QColor& color) {
            paintPresentationThumbnailsGlyph(painter, frame, sidebarShown_, color);
        },
        bar);
    toggle->setTooltipText(text("显示阅读辅助栏"));
    connect(toggle, &QAbstractButton::clicked, this, [this] { shell_.togglePDFReaderSidebar(); });
    row->addWidget(toggle);
    auto* separator = new ThemedLine(palette::separatorColor, bar);
    separator->setFixedSize(1, 16);
    separator->setObjectName("pdf.bottomBar.separator");
    row->addSpacing(4);
    row->addWidget(separator);
    row->addSpacing(4);
    pageLabel_ = new SecondaryLabel(bar);
    pageLabel_->setObjectName("pdf.pageLabel");
    pageLabel_->setFont(uiFont(11));
    row->addWidget(pageLabel_);
    row->addStretch();
    zoom_ = new DocumentZoomControls("pdf", bar);
    zoom_->setZoomRange({kMinimumZoom, kMaximumZoom});
    zoom_->setResetTitle(text("适应窗口"));
    zoom_->setZoomTitle(text("缩放画布"));
    zoom_->onSetZoom = [this](double scale) { chooseZoom(scale); };
    zoom_->onReset = [this] {
        fitsWindow_ = true;
        manualZoom_.reset();
        applyZoom();
        shell_.updatePDFScaleFactor(itemID_, fittedZoom());
    };
    row->addWidget(zoom_);
    return bar;
}

QWidget* PDFReadingPage::makeResizeHandle() { return new SidebarResizeHandle(shell_, this); }

QMenu* PDFReadingPage::buildSidebarMenu() {
    auto* menu = sidebarMode_->menu();
    menu->clear();
    const auto& sidebars = shell_.pdfReaderSidebars();
    const auto it = sidebars.find(itemID_);
    const PDFReaderSidebarState state = it != sidebars.end() ? it->second : PDFReaderSidebarState{};
    // The current view's item carries the checkmark symbol before its title; the others show the title alone.
    const QIcon checkmark(Symbols::pixmap("checkmark", 12, palette::primaryText(), devicePixelRatioF()));
    const auto add = [&](const char* key, const QString& name, bool current, std::function<void()> action) {
        QAction* item = current ? menu->addAction(checkmark, text(key)) : menu->addAction(text(key));
        item->setObjectName("preview.pdf.reading-assistant.mode." + name);
        item->setData(current);
        connect(item, &QAction::triggered, this, std::move(action));
    };
    add("页面", "pages", !state.showsNotes && !state.tool, [this] { shell_.selectPDFSidebarTool(std::nullopt, itemID_); });
    for (auto [tool, key] : {std::pair{PDFMarkupTool::highlight, "PDF Highlight"}, std::pair{PDFMarkupTool::underline, "PDF Underline"},
                             std::pair{PDFMarkupTool::strikeOut, "PDF Strikethrough"}}) {
        add(key, pdf::rawValue(tool), !state.showsNotes && state.tool == tool, [this, tool] { shell_.selectPDFSidebarTool(tool, itemID_); });
    }
    add("便笺", "notes", state.showsNotes, [this] { shell_.showPDFSidebarNotes(itemID_); });
    menu->addSeparator();
    QAction* hide = menu->addAction(text("隐藏阅读辅助栏"));
    hide->setObjectName("preview.pdf.reading-assistant.mode.hide");
    connect(hide, &QAction::triggered, this, [this] { shell_.togglePDFReaderSidebar(); });
    return menu;
}

QWidget* PDFReadingPage::makeSidebar() {
    auto* sidebar = new QWidget(this);
    sidebar->setObjectName("preview.pdf.reading-assistant.sidebar");
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QWidget(sidebar);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(12, 8, 12, 8);
    sidebarTitle_ = new QLabel(header);
    sidebarTitle_->setObjectName("preview.pdf.reading-assistant.title");
    sidebarTitle_->setFont(uiFont(12, QFont::DemiBold));
    headerRow->addWidget(sidebarTitle_, 1);
    headerRow->addSpacing(8);
    sidebarMode_ = new QToolButton(header);
    sidebarMode_->setObjectName("preview.pdf.reading-assistant.mode");
    sidebarMode_->setAccessibleName(text("阅读辅助栏视图"));
    sidebarMode_->setFixedSize(26, 26);
    sidebarMode_->setAutoRaise(true);
    sidebarMode_->setPopupMode(QToolButton::InstantPopup);
    sidebarMode_->setStyleSheet("QToolButton { border: none; } QToolButton::menu-indicator { image: none; }");
    sidebarMode_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    sidebarMode_->setIconSize(QSize(11, 11));
    auto* menu = new QMenu(sidebarMode_);
    connect(menu, &QMenu::aboutToShow, this, &PDFReadingPage::buildSidebarMenu);
    sidebarMode_->setMenu(menu);
    headerRow->addWidget(sidebarMode_);
    column->addWidget(header);
    auto* line = new QFrame(sidebar);
    line->setFixedHeight(1);
    line->setObjectName("preview.pdf.reading-assistant.line");
    column->addWidget(line);

    sidebarBody_ = new QStackedWidget(sidebar);
    sidebarBody_->setObjectName("preview.pdf.reading-assistant.body");
    thumbnails_ = new QListWidget(sidebarBody_);
    thumbnails_->setObjectName("preview.pdf.thumbnails");
    thumbnails_->setFrameShape(QFrame::NoFrame);
    thumbnails_->setResizeMode(QListView::Adjust);
    // Not uniform: the first and last rows carry the column's padding.
    thumbnails_->setUniformItemSizes(false);
    thumbnails_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    thumbnails_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    thumbnails_->setItemDelegate(new ThumbnailDelegate(thumbnails_));
    connect(thumbnails_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { requestVisibleThumbnails(); });
    auto* keys = new ThumbnailKeys(
        [this](int delta) {
            const int count = view_->pageCount();
            if (count < 1) return;
            const int current = shell_.detailPDFPageIndex().value_or(0);
            const int target = std::clamp(current + delta, 0, count - 1);
            if (target == current) return;
            PDFPageNavigationRequest request;
            request.pageIndex = target;
            navigate(request);
        },
        [this] {
            // A press that ended away from its row chose nothing: the mark goes back to the view's page.
            const int page = view_->currentPageIndex();
            if (page < 0 || page >= thumbnails_->count() || thumbnails_->currentRow() == page) return;
            const QSignalBlocker blocker(thumbnails_);
            thumbnails_->setCurrentRow(page);
        },
        thumbnails_);
    thumbnails_->installEventFilter(keys);
    thumbnails_->viewport()->installEventFilter(keys);
    connect(thumbnails_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        // A click chooses its page, the current one too (the view goes back to its top); the list follows
        // the view's page silently.
        const int row = thumbnails_->row(item);
        if (row < 0) return;
        PDFPageNavigationRequest request;
        request.pageIndex = row;
        navigate(request);
    });
    sidebarBody_->addWidget(thumbnails_);

    auto* listPage = new QWidget(sidebarBody_);
    listPage->setObjectName("preview.pdf.reading-assistant.list");
    auto* listColumn = new QVBoxLayout(listPage);
    listColumn->setContentsMargins(8, 8, 8, 8);
    list_ = new AnnotationEntryList(listPage);
    list_->setObjectName("preview.pdf.annotations");
    list_->setFrameShape(QFrame::NoFrame);
    list_->setUniformItemSizes(false);
    list_->setResizeMode(QListView::Adjust);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setItemDelegate(new AnnotationEntryDelegate(entries_, list_));
    connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { chooseEntry(list_->row(item)); });
    connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { chooseEntry(list_->row(item)); });
    listColumn->addWidget(list_, 1);
    emptyLabel_ = new QLabel(text("没有此类标注"), listPage);
    emptyLabel_->setObjectName("preview.pdf.annotations.empty");
    emptyLabel_->setFont(uiFont(kCaptionSize));
    emptyLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    emptyLabel_->setContentsMargins(8, 8, 8, 8);
    listColumn->addWidget(emptyLabel_, 1);
    sidebarBody_->addWidget(listPage);
    // While the document has no pages yet (it is still being read), the pages' place shows a spinner.
    auto* progress = new QWidget(sidebarBody_);
    progress->setObjectName("preview.pdf.reading-assistant.progress");
    auto* progressLayout = new QVBoxLayout(progress);
    progressLayout->addWidget(new BusySpinner(progress), 0, Qt::AlignCenter);
    sidebarBody_->addWidget(progress);
    column->addWidget(sidebarBody_, 1);
    return sidebar;
}

void PDFReadingPage::chooseEntry(int row) {
    if (row < 0 || row >= static_cast<int>(entries_.size())) return;
    const auto& entry = entries_[static_cast<std::size_t>(row)];
    selectedEntry_ = entry.id;
    // The chosen row alone is drawn selected (the list's own input selects nothing).
    list_->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
    // read aloud: the reading stops before the view moves to the annotation.
    if (speechReader_) speechReader_->stop();
    const auto& sidebars = shell_.pdfReaderSidebars();
    const auto it = sidebars.find(itemID_);
    const bool notes = it != sidebars.end() && it->second.showsNotes;
    PDFPageNavigationRequest request;
    request.pageIndex = entry.pageIndex;
    request.annotationBounds = entry.bounds;
    request.annotationTextRects = entry.textRects;
    if (notes) request.noteID = entry.id;
    navigate(request);
}

void PDFReadingPage::warmThumbnails(int page) {
    if (!view_->document()) return;
    const int generation = ++*warmGeneration_;
    const auto current = warmGeneration_;
    const QString path = QString::fromStdString(url_.string());
    for (int index : pdf::thumbnailWarmUpOrder(page, view_->pageCount())) {
        pdf::PDFThumbnailProvider::shared().thumbnailData(path, index, pdf::PDFThumbnailProvider::kRenderSize, [](QByteArray) {},
                                                          [current, generation] { return current->load() == generation; });
    }
}

void PDFReadingPage::requestVisibleThumbnails() {
    if (!thumbnails_->isVisible() || !view_->document()) return;
    const QRect visible = thumbnails_->viewport()->rect().adjusted(0, -400, 0, 400);
    const QString path = QString::fromStdString(url_.string());
    QPointer<QListWidget> list(thumbnails_);
    for (int i = 0; i < thumbnails_->count(); ++i) {
        if (i < static_cast<int>(thumbnailRequested_.size()) && thumbnailRequested_[static_cast<std::size_t>(i)]) continue;
        if (!thumbnails_->visualItemRect(thumbnails_->item(i)).intersects(visible)) continue;
        if (i < static_cast<int>(thumbnailRequested_.size())) thumbnailRequested_[static_cast<std::size_t>(i)] = true;
        const auto setIcon = [list, i](const QImage& image) {
            if (!list || i >= list->count() || image.isNull()) return;
            list->item(i)->setData(kThumbnailImageRole, image);
        };
        const QString key = pdf::pdfThumbnailCacheKey(path, i, pdf::PDFThumbnailProvider::kRenderSize);
        const QImage cached = pdf::PDFThumbnailProvider::shared().cachedImage(key);
        if (!cached.isNull()) {
            setIcon(cached);
            continue;
        }
        pdf::PDFThumbnailProvider::shared().thumbnailData(path, i, pdf::PDFThumbnailProvider::kRenderSize, [setIcon](QByteArray png) {
            QImage image;
            if (png.isEmpty() || !image.loadFromData(png, "PNG")) return;
            QMetaObject::invokeMethod(qApp, [setIcon, image] { setIcon(image); }, Qt::QueuedConnection);
        });
    }
}

// Opening and closing slide on the spring (at once under reduced motion or while the page is not shown);
// a new width while it stays open applies at once.
void PDFReadingPage::showSidebarColumn(bool visible, int width) {
    const int target = visible ? width : 0;
    if (visible == sidebarShown_) {
        if (sidebarAnimation_->state() == QAbstractAnimation::Running) {
            sidebarAnimation_->setEndValue(static_cast<double>(target));
        } else {
            sidebarColumn_->setFixedWidth(target);
        }
        return;
    }
    sidebarShown_ = visible;
    sidebarAnimation_->stop();
    if (!isVisible() || AccessibilityPrefs::shared().reduceMotion()) {
        sidebarColumn_->setFixedWidth(target);
        sidebarColumn_->setVisible(visible);
        return;
    }
    sidebarColumn_->show();
    sidebarAnimation_->setStartValue(static_cast<double>(sidebarColumn_->width()));
    sidebarAnimation_->setEndValue(static_cast<double>(target));
    sidebarAnimation_->start();
}

void PDFReadingPage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::ApplicationPaletteChange) return;
    if (sidebar_) applySidebarColours();
    if (loadingPanel_) {
        QPalette loadingColours = loadingPanel_->palette();
        loadingColours.setColor(QPalette::Window, palette::themeChromeColor());
        loadingPanel_->setPalette(loadingColours);
    }
}

void PDFReadingPage::applySidebarColours() {
    // Colours resolved now, so the sidebar follows the appearance.
    // The lists are clear: the sidebar's own fill, the control background at half opacity, shows through.
    QPalette colours = thumbnails_->palette();
    colours.setColor(QPalette::Base, Qt::transparent);
    colours.setColor(QPalette::Window, Qt::transparent);
    colours.setColor(QPalette::Text, palette::secondaryText());
    colours.setColor(QPalette::WindowText, palette::secondaryText());
    colours.setColor(QPalette::Highlight, palette::withOpacity(palette::accent(), 0.18));
    colours.setColor(QPalette::HighlightedText, palette::primaryText());
    for (QWidget* w : std::initializer_list<QWidget*>{thumbnails_, list_, emptyLabel_, sidebarTitle_, sidebarMode_}) w->setPalette(colours);
    QPalette fill = colours;
    fill.setColor(QPalette::Window, palette::withOpacity(palette::controlBackground(), 0.5));
    sidebar_->setAutoFillBackground(true);
    sidebar_->setPalette(fill);
    // The view menu's label: the chevron, 11 pt with a semibold stroke.
    sidebarMode_->setIcon(QIcon(Symbols::pixmap("chevron.down", 11, palette::primaryText(), devicePixelRatioF(), 2.6)));
    if (auto* line = sidebar_->findChild<QFrame*>("preview.pdf.reading-assistant.line")) {
        QPalette lineColours = line->palette();
        lineColours.setColor(QPalette::Window, palette::withOpacity(palette::primaryText(), 0.1));
        line->setAutoFillBackground(true);
        line->setPalette(lineColours);
    }
}

void PDFReadingPage::refreshSidebar() {
    applySidebarColours();
    const auto& sidebars = shell_.pdfReaderSidebars();
    const auto it = sidebars.find(itemID_);
    const PDFReaderSidebarState state = it != sidebars.end() ? it->second : PDFReaderSidebarState{};
    // The shell's entry alone decides: a file without pages shows the column with its spinner.
    const bool visible = shell_.isPDFReaderSidebarVisible();
    divider_->setFixedWidth(visible ? 1 : 0);
    const int width = static_cast<int>(shell_.pdfReaderSidebarWidth());
    sidebar_->setFixedWidth(width);
    showSidebarColumn(visible, width);
    if (auto* toggle = findChild<PresentationControlButton*>("pdf.toggleReadingAssistant")) {
        toggle->setTooltipText(text(visible ? "隐藏阅读辅助栏" : "显示阅读辅助栏"));
        toggle->update();
    }
    const char* title = state.showsNotes                              ? "便笺"
                        : !state.tool                                 ? "页面"
                        : *state.tool == PDFMarkupTool::highlight     ? "PDF Highlight"
                        : *state.tool == PDFMarkupTool::underline     ? "PDF Underline"
                                                                      : "PDF Strikethrough";
    sidebarTitle_->setText(text(title));
    auto* document = view_->document();
    // The body: the list of the chosen kind while shown; otherwise (pages, or hidden whatever is chosen) the
    // thumbnails, or the spinner while the document has no pages yet.
    if (!visible || (!state.tool && !state.showsNotes)) {
        ++indexGeneration_;
        indexLoading_ = false;
        indexKind_.reset();
        entries_.clear();
        if (!document || document->pageCount() < 1) {
            sidebarBody_->setCurrentIndex(kSidebarProgressPage);
            return;
        }
        sidebarBody_->setCurrentIndex(kSidebarThumbnailsPage);
        if (!visible) return;
        // Rows scale with the sidebar's width: 128 × 148 at 220.
        auto* rows = static_cast<ThumbnailDelegate*>(thumbnails_->itemDelegate());
        const double s = width / 220.0;
        if (thumbnails_->count() != document->pageCount() || std::abs(rows->scale - s) > 1e-9) {
            const QSignalBlocker blocker(thumbnails_);
            rows->scale = s;
            thumbnails_->clear();
            thumbnailRequested_.assign(static_cast<std::size_t>(document->pageCount()), false);
            for (int i = 0; i < document->pageCount(); ++i) {
                auto* item = new QListWidgetItem(QString::number(i + 1), thumbnails_);
                item->setData(Qt::UserRole, QStringLiteral("preview.pdf.thumbnail.%1").arg(i + 1));
                item->setData(Qt::AccessibleTextRole, text("detail.pageNumber").replace("{0}", QString::number(i + 1)));
            }
        }
        {
            const QSignalBlocker blocker(thumbnails_);
            const int current = std::clamp(view_->currentPageIndex(), 0, std::max(0, document->pageCount() - 1));
            thumbnails_->setCurrentRow(current);
            thumbnails_->doItemsLayout();
            if (thumbnails_->item(current)) thumbnails_->scrollToItem(thumbnails_->item(current), QAbstractItemView::PositionAtCenter);
        }
        requestVisibleThumbnails();
        return;
    }
    sidebarBody_->setCurrentIndex(kSidebarListPage);
    const bool notes = state.showsNotes;
    std::optional<pdf::PDFMarkupTool> tool;
    if (!notes) tool = state.tool;
    // A list of another kind goes at once; the new one is published when all pages are read.
    const int kind = tool ? static_cast<int>(*tool) : -1;
    if (kind != indexKind_) {
        // A list of another kind starts empty: it says there is nothing of the kind until its read ends.
        indexKind_ = kind;
        entries_.clear();
        list_->clear();
        selectedEntry_ = nullptr;
        emptyLabel_->show();
        list_->hide();
    }
    const int generation = ++indexGeneration_;
    if (!document) {
        // Read once the document is there.
        indexLoading_ = false;
        return;
    }
    indexLoading_ = true;
    loadIndexPage(generation, 0, tool, std::make_shared<std::vector<pdf::PDFAnnotationIndexEntry>>());
}

// One page per turn of the event loop, so a long document stays responsive while its list loads; a newer
// load drops this one.
void PDFReadingPage::loadIndexPage(int generation, int page, std::optional<pdf::PDFMarkupTool> tool,
                                   std::shared_ptr<std::vector<pdf::PDFAnnotationIndexEntry>> collected) {
    if (generation != indexGeneration_) return;
    auto* document = view_->document();
    if (!document) {
        indexLoading_ = false;
        return;
    }
    if (page < document->pageCount()) {
        auto entries = pdf::annotationIndexEntries(*document, page, tool);
        collected->insert(collected->end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
        QPointer<PDFReadingPage> self(this);
        QTimer::singleShot(0, this, [self, generation, page, tool, collected] {
            if (self) self->loadIndexPage(generation, page + 1, tool, collected);
        });
        return;
    }
    indexLoading_ = false;
    entries_ = std::move(*collected);
    // The delegate reads the tool through the item and draws notes as cards.
    static_cast<AnnotationEntryDelegate*>(list_->itemDelegate())->setShowsNotes(!tool);
    list_->clear();
    int selectedRow = -1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        auto* item = new QListWidgetItem(entries_[i].snippet, list_);
        item->setData(Qt::UserRole + 1, entries_[i].pageIndex);
        item->setData(Qt::UserRole + 2, tool ? static_cast<int>(*tool) : -1);
        if (entries_[i].id == selectedEntry_) selectedRow = static_cast<int>(i);
    }
    if (selectedRow >= 0) {
        list_->setCurrentRow(selectedRow, QItemSelectionModel::ClearAndSelect);
    } else {
        selectedEntry_ = nullptr;
    }
    emptyLabel_->setVisible(entries_.empty());
    list_->setVisible(!entries_.empty());
    list_->doItemsLayout();  // laid out now, not on the view's next timer
}

}  // namespace tessaril::ui
