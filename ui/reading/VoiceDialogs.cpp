#include "ui/reading/VoiceDialogs.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QMimeData>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QUuid>
#include <QVBoxLayout>

#include <cmath>

#include "app/shell/AppShellState.hpp"
#include "app/voices/SpeechVoiceManager.hpp"
#include "localization/L10n.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"
#include "ui/kit/BusySpinner.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/ChromeButton.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/kit/MonospacedDigits.hpp"
#include "ui/kit/SegmentedPicker.hpp"
#include "ui/kit/TintedPanel.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/window/ModalClose.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/StandardModalOverlay.hpp"
#include "vault/organisation/SpeechVoiceChecks.hpp"

namespace tessaril::ui {

namespace {

using namespace palette;

QString localized(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }
QString q(const std::string& text) { return QString::fromStdString(text); }
// A whole number written for the interface's locale.
std::string appLocaleNumber(long value) { return QLocale(QString::fromStdString(L10n::currentLanguageCode())).toString(qlonglong(value)).toStdString(); }

// The panel of the shared modal frame: the chrome colour in corners of 16 with a faint border in the primary colour.
void paintPanel(QWidget* widget) {
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(widget->rect()), 16, 16);
    painter.fillPath(shape, themeChromeColor());
    QPainterPath border;
    border.addRoundedRect(QRectF(widget->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 15.5, 15.5);
    painter.strokePath(border, QPen(withOpacity(primaryText(), 0.08), 1));
}

// The light over the voice manager while a file it would take is dragged over it: a faint accent fill with
// an accent border and the plus in its centre. It covers the dialog and takes no click or drop itself.
class DropHighlight final : public QWidget {
public:
    explicit DropHighlight(QWidget* parent) : QWidget(parent) {
        setObjectName("voice.manager.dropHighlight");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setGeometry(parent->rect());
        hide();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 15, 15);
        painter.fillPath(shape, withOpacity(accent(), 0.07));
        painter.setPen(QPen(accent(), 2));
        painter.drawPath(shape);
        Symbols::paint(painter, QRectF(rect()), "plus.circle.fill", 42, accent());
    }
};

QLabel* label(const QString& text, double size, QFont::Weight weight, const QColor& color, QWidget* parent,
              const char* name = nullptr) {
    auto* result = new QLabel(text, parent);
    result->setFont(uiFont(size, weight));
    QPalette palette = result->palette();
    palette.setColor(QPalette::WindowText, color);
    result->setPalette(palette);
    result->setWordWrap(true);
    if (name) result->setObjectName(name);
    return result;
}

void setTextColor(QLabel* label, const QColor& color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

KitButton* button(ButtonStyle style, const QString& title, const char* name, QWidget* parent) {
    auto* result = new KitButton(style, title, parent);
    result->setObjectName(name);
    return result;
}

const char* inputKey(SpeechVoiceInputStatus status) {
    switch (status) {
    case SpeechVoiceInputStatus::quiet: return "voice.input.quiet";
    case SpeechVoiceInputStatus::normal: return "voice.input.normal";
    case SpeechVoiceInputStatus::loud: return "voice.input.loud";
    case SpeechVoiceInputStatus::silent: break;
    }
    return "voice.input.silent";
}

void styleField(QWidget* field) {
    field->setFont(uiFont(13));
    QPalette palette = field->palette();
    palette.setColor(QPalette::Base, themePanelSurfaceColor());
    palette.setColor(QPalette::Text, primaryText());
    palette.setColor(QPalette::Window, themeRaisedSurfaceColor());
    palette.setColor(QPalette::WindowText, primaryText());
    palette.setColor(QPalette::Button, themePanelSurfaceColor());
    palette.setColor(QPalette::ButtonText, primaryText());
    field->setPalette(palette);
}

}  // namespace

bool isVoiceImportDrop(const QList<QUrl>& urls) {
    if (urls.size() != 1 || !urls.front().isLocalFile()) return false;
    const QString path = urls.front().toLocalFile();
    static const QStringList extensions{"wav", "wave", "mp3", "m4a", "aac", "aif", "aiff", "aifc", "caf", "flac", "mp4", "m4v", "mov"};
    const QString extension = QFileInfo(path).suffix().toLower();
    if (extensions.contains(extension)) return true;
    if (extension.isEmpty()) return false;
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    return type.isValid() && !type.isDefault() &&
           (type.name().startsWith("audio/") || type.name().startsWith("video/"));
}

// MARK: Arrow cursor backdrop

ModalArrowCursorView::ModalArrowCursorView(QWidget* parent) : QWidget(parent) {
    setObjectName("voice.arrowCursorArea");
    setCursor(Qt::ArrowCursor);
    setMouseTracking(true);
    setGeometry(parent->rect());
    lower();
    parent->installEventFilter(this);
}

bool ModalArrowCursorView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        lower();
    }
    return QWidget::eventFilter(watched, event);
}

bool ModalArrowCursorView::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
        // Not taken: Qt hands the event on to the widget beneath.
        event->ignore();
        return false;
    default: return QWidget::event(event);
    }
}

namespace {

// A row's symbol button: the symbol at 14 pt in a 26 × 28 frame without a bezel, its tooltip also its
// accessible name, and the pointing hand while hovered.
ChromeButton* rowSymbolButton(const QString& objectName, const std::string& symbol, const QString& tooltip,
                              std::function<QColor(bool enabled, bool hovered)> foreground, QWidget* parent) {
    ChromeButton::Look look;
    look.symbol = symbol;
    look.symbolSize = 14;
    look.side = 26;
    look.height = 28;
    look.cornerRadius = 6;
    look.strokeWidth = 2;
    look.hoverFillOpacity = 0;
    look.foreground = foreground ? std::move(foreground) : [](bool enabled, bool hovered) {
        if (!enabled) return withOpacity(secondaryText(), 0.45);
        return hovered ? accent() : primaryText();
    };
    auto* result = new ChromeButton(objectName, look, parent);
    result->setTooltipText(tooltip);
    result->setCursor(Qt::PointingHandCursor);
    return result;
}

}  // namespace

// The voice table: a vertical scroll area over the rows, on a faint fill clipped to corners of 10 with a
// 1-pixel border inside.
class VoiceManagerDialog::VoiceTable final : public QWidget {
public:
    explicit VoiceTable(QWidget* parent) : QWidget(parent), scroll_(new QScrollArea(this)), body_(new QWidget) {
        setObjectName("voice.manager.table");
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(1, 1, 1, 1);
        layout->addWidget(scroll_);
        scroll_->setObjectName("voice.manager.table.scroll");
        scroll_->setFrameShape(QFrame::NoFrame);
        scroll_->setWidgetResizable(true);
        scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        scroll_->viewport()->setAutoFillBackground(false);
        scroll_->setAutoFillBackground(false);
        body_->setObjectName("voice.manager.table.body");
        scroll_->setWidget(body_);
        body_->setAutoFillBackground(false);  // set by the scroll area; the table's own fill shows through
        scroll_->viewport()->installEventFilter(this);
    }
    QWidget* widget() const { return body_; }
    QScrollArea* scrollArea() const { return scroll_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 10, 10);
        painter.fillPath(shape, withOpacity(primaryText(), 0.015));
        painter.setPen(QPen(withOpacity(primaryText(), 0.08), 1));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 9.5, 9.5);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The rows' fills keep inside the rounded corners, whatever size the viewport takes.
        if (watched == scroll_->viewport() && event->type() == QEvent::Resize) {
            QPainterPath shape;
            shape.addRoundedRect(QRectF(scroll_->viewport()->rect()), 9, 9);
            scroll_->viewport()->setMask(QRegion(shape.toFillPolygon().toPolygon()));
        }
        return QWidget::eventFilter(watched, event);
    }

private:
    QScrollArea* scroll_;
    QWidget* body_;
};

// MARK: Voice manager dialog

VoiceManagerDialog::VoiceManagerDialog(SpeechVoiceManager& manager, QWidget* parent) : QWidget(parent), manager_(manager) {
    setObjectName("voice.manager");
    setFixedSize(panelSize);
    setAcceptDrops(true);
    // The shared modal layout: header, content and footer 20 apart, inside 20 (32 at the bottom).
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 32);
    layout->setSpacing(20);
    title_ = label(QString(), 19, QFont::DemiBold, primaryText(), this, "voice.manager.title");
    subtitle_ = label(localized("voice.capacity"), 12, QFont::Normal, secondaryText(), this, "voice.manager.subtitle");
    auto* header = new QHBoxLayout;
    header->addWidget(title_, 1);
    headerClose_ = makeModalCloseButton(localized("关闭"), this);
    headerClose_->setObjectName("voice.manager.headerClose");
    connect(headerClose_, &QAbstractButton::clicked, this, &VoiceManagerDialog::closeRequested);
    header->addWidget(headerClose_, 0, Qt::AlignTop);
    layout->addLayout(header);
    // The content: the capacity note, 8 above the table, and the error 14 below it.
    auto* content = new QVBoxLayout;
    content->setSpacing(8);
    content->addWidget(subtitle_);
    auto* tableAndError = new QVBoxLayout;
    tableAndError->setSpacing(14);
    // The voices in a scrolling table that takes the height left.
    table_ = new VoiceTable(this);
    rows_ = new QVBoxLayout(table_->widget());
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    rows_->addStretch(1);
    tableAndError->addWidget(table_, 1);
    labels_ = {{title_, "voice.manage"}, {subtitle_, "voice.capacity"}};
    error_ = label("", 12, QFont::Normal, red(), this, "voice.manager.error");
    tableAndError->addWidget(error_);
    content->addLayout(tableAndError, 1);
    layout->addLayout(content, 1);
    footer_ = new QWidget(this);
    footer_->setObjectName("voice.manager.footer");
    new ModalArrowCursorView(footer_);
    auto* buttons = new QHBoxLayout(footer_);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    auto* add = makeModalActionButton(localized("voice.add"), false, footer_);
    add->setObjectName("voice.manager.add");
    auto* import = makeModalActionButton(localized("voice.import"), false, footer_);
    import->setObjectName("voice.manager.import");
    // The footer's primary button closes the dialog, as Escape and the header's close button do.
    auto* close = makeModalActionButton(localized("确定"), true, footer_);
    close->setObjectName("voice.manager.close");
    buttons->addWidget(add);
    buttons->addWidget(import);
    // While an import runs: a small busy mark beside its button.
    importing_ = new BusySpinner(footer_);
    importing_->setObjectName("voice.manager.importing");
    importing_->hide();
    buttons->addWidget(importing_);
    buttons->addStretch(1);
    buttons->addWidget(close);
    layout->addWidget(footer_);
    buttons_ = {{add, "voice.add"}, {import, "voice.import"}, {close, "确定"}};
    dropHighlight_ = new DropHighlight(this);
    chooseFile = [](QWidget* parent) -> std::optional<std::filesystem::path> {
        const QString file = QFileDialog::getOpenFileName(
            parent, localized("voice.import"), QString(),
            "Audio and video (*.wav *.wave *.mp3 *.m4a *.aac *.aif *.aiff *.aifc *.caf *.flac *.mp4 *.m4v *.mov)");
        if (file.isEmpty()) return std::nullopt;
        return std::filesystem::path(file.toStdString());
    };
    chooseExportFile = [](QWidget* parent, const std::string& name) -> std::optional<std::filesystem::path> {
        const QString file = QFileDialog::getSaveFileName(parent, QString(), QString::fromStdString(name) + ".wav", "WAV (*.wav)");
        if (file.isEmpty()) return std::nullopt;
        return std::filesystem::path(file.toStdString());
    };
    connect(add, &QAbstractButton::clicked, this, [this] {
        manager_.setPendingRename(false);
        manager_.beginAdding();
    });
    connect(import, &QAbstractButton::clicked, this, [this] {
        if (const auto file = chooseFile ? chooseFile(this) : std::nullopt) manager_.importAudio(*file);
    });
    connect(close, &QAbstractButton::clicked, this, &VoiceManagerDialog::closeRequested);
    connect(&manager_, &SpeechVoiceManager::changed, this, &VoiceManagerDialog::refresh);
    refresh();
}

void VoiceManagerDialog::refresh() {
    for (auto [widget, key] : labels_) {
        widget->setText(localized(key));
        setTextColor(widget, widget == title_ ? primaryText() : secondaryText());
    }
    for (auto [widget, key] : buttons_) widget->setText(localized(key));
    // The rows are made again only when something they show changed: a manager change that leaves them as
    // they are (levels while recording, an error, an import's progress) keeps the buttons under the pointer.
    std::string signature = L10n::currentLanguageCode() + (currentAppearance() == ThemeAppearance::dark ? "|dark" : "|light");
    signature += manager_.working() ? "|working" : "|";
    signature += manager_.isAdding() ? "|adding" : "|";
    for (const auto& voice : manager_.voices()) {
        signature += "\n" + voice.id + "|" + manager_.displayName(voice);
        signature += voice.id == manager_.selectedID() ? "|selected" : "|";
        signature += manager_.unavailableIDs().contains(voice.id) ? "|unavailable" : "|";
        signature += manager_.playingID() == voice.id || manager_.loadingPlaybackID() == voice.id ? "|playing" : "|";
    }
    const auto& voices = manager_.voices();
    if (signature != rowsSignature_) {
        rowsSignature_ = signature;
        // The rows go; the stretch under them stays last.
        while (rows_->count() > 1) {
            auto* item = rows_->takeAt(0);
            delete item->widget();
            delete item;
        }
        for (std::size_t i = 0; i < voices.size(); ++i) {
            const SpeechVoice voice = voices[i];
            const bool selected = voice.id == manager_.selectedID();
            const bool unavailable = manager_.unavailableIDs().contains(voice.id);
            auto* row = new QWidget(table_->widget());
            row->setObjectName(QString("voice.manager.row.%1").arg(i));
            row->setFixedHeight(36);  // on the table's own faint fill
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(12, 4, 12, 4);
            line->setSpacing(12);
            auto* mark = rowSymbolButton(
                QString("voice.manager.choose.%1").arg(i), selected ? "largecircle.fill.circle" : "circle",
                localized("voice.choose"),
                [selected](bool enabled, bool) {
                    return enabled ? (selected ? accent() : secondaryText()) : withOpacity(secondaryText(), 0.45);
                },
                row);
            mark->setEnabled(!unavailable && !manager_.working() && !manager_.isAdding());
            connect(mark, &QAbstractButton::clicked, this, [this, voice] { manager_.select(voice); });
            // The mark sits centred in a column 48 wide.
            auto* markColumn = new QHBoxLayout;
            markColumn->setContentsMargins(11, 0, 11, 0);
            markColumn->addWidget(mark);
            line->addLayout(markColumn);
            auto* name = label(q(manager_.displayName(voice)), 14, QFont::Normal, unavailable ? secondaryText() : primaryText(), row);
            if (unavailable) name->setAccessibleDescription(localized("voice.fileUnavailable"));
            name->setObjectName(QString("voice.manager.name.%1").arg(i));
            name->setWordWrap(false);
            name->setMinimumWidth(0);
            name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            line->addWidget(name, 1);
            const bool playing = manager_.playingID() == voice.id || manager_.loadingPlaybackID() == voice.id;
            const bool idle = !manager_.working() && !manager_.isAdding();
            auto* settings = rowSymbolButton(QString("voice.manager.settings.%1").arg(i), "gearshape",
                                             localized("voice.settings"), nullptr, row);
            settings->setEnabled(idle);
            connect(settings, &QAbstractButton::clicked, this, [this, voice] { manager_.beginEditing(voice); });
            auto* play = rowSymbolButton(QString("voice.manager.play.%1").arg(i), playing ? "stop.fill" : "play.fill",
                                         localized("voice.preview"), nullptr, row);
            play->setEnabled(idle && !unavailable);
            connect(play, &QAbstractButton::clicked, this, [this, voice] { manager_.playVoice(voice); });
            auto* exportButton = rowSymbolButton(QString("voice.manager.export.%1").arg(i), "square.and.arrow.down",
                                                 localized("voice.export"), nullptr, row);
            exportButton->setEnabled(idle && !unavailable);
            connect(exportButton, &QAbstractButton::clicked, this, [this, voice] {
                if (const auto file =
                        chooseExportFile ? chooseExportFile(this, manager_.displayName(voice)) : std::nullopt)
                    manager_.exportAudio(voice, *file);
            });
            // The four buttons sit at the trailing end of a column 136 wide.
            auto* actionColumn = new QWidget(row);
            actionColumn->setObjectName(QString("voice.manager.actions.%1").arg(i));
            actionColumn->setFixedWidth(136);
            auto* actions = new QHBoxLayout(actionColumn);
            actions->setContentsMargins(0, 0, 0, 0);
            actions->setSpacing(8);
            actions->addStretch(1);
            actions->addWidget(settings);
            actions->addWidget(play);
            actions->addWidget(exportButton);
            if (voice.id != speechvoice::builtInVoiceID) {
                auto* remove = rowSymbolButton(QString("voice.manager.delete.%1").arg(i), "trash", localized("删除"),
                                               nullptr, row);
                remove->setEnabled(idle);
                connect(remove, &QAbstractButton::clicked, this, [this, voice] { confirmDeletion(voice); });
                actions->addWidget(remove);
            } else {
                // The built-in voice cannot be deleted; an empty frame keeps the column's width.
                auto* placeholder = new QWidget(row);
                placeholder->setFixedSize(26, 28);
                actions->addWidget(placeholder);
            }
            line->addWidget(actionColumn);
            // A click on the row selects its voice.
            row->installEventFilter(this);
            row->setProperty("voiceIndex", static_cast<int>(i));
            rows_->insertWidget(rows_->count() - 1, row);
        }
    }
    table_->setEnabled(!manager_.working() && !manager_.isAdding());
    error_->setText(q(manager_.error().value_or("")));
    error_->setVisible(manager_.error().has_value());
    setTextColor(error_, red());
    // A drop highlight never outlives a change of the import (it starts or ends under the pointer).
    if (manager_.importing() != wasImporting_) {
        wasImporting_ = manager_.importing();
        dropTargeted_ = false;
    }
    // Closing waits while a voice is saved.
    headerClose_->setEnabled(!manager_.saving());
    headerClose_->setAccessibleName(localized("关闭"));
    footer_->findChild<QWidget*>("voice.manager.close")->setEnabled(!manager_.saving());
    importing_->setVisible(manager_.importing());
    importing_->setAccessibleName(localized("voice.working"));
    footer_->findChild<QWidget*>("voice.manager.add")->setEnabled(!manager_.working() && voices.size() < 3);
    footer_->findChild<QWidget*>("voice.manager.import")->setEnabled(!manager_.working() && voices.size() < 3);
    updateDropHighlight();
    update();
}

void VoiceManagerDialog::confirmDeletion(const SpeechVoice& voice) {
    deletingID_ = voice.id;
    auto* ask = new QMessageBox(QMessageBox::Warning, localized("voice.delete.confirm"), localized("voice.delete.confirm"),
                                QMessageBox::NoButton, this);
    ask->setObjectName("voice.manager.deleteConfirmation");
    ask->setAttribute(Qt::WA_DeleteOnClose);
    QAbstractButton* remove = ask->addButton(localized("删除"), QMessageBox::DestructiveRole);
    remove->setObjectName("voice.manager.deleteConfirmation.delete");
    ask->addButton(localized("取消"), QMessageBox::RejectRole)->setObjectName("voice.manager.deleteConfirmation.cancel");
    connect(ask, &QMessageBox::finished, this, [this, ask, remove, voice] {
        const bool confirmed = ask->clickedButton() == remove && deletingID_ == voice.id;
        deletingID_.reset();
        if (confirmed) manager_.deleteVoice(voice);
    });
    ask->open();
}

bool VoiceManagerDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease && watched->property("voiceIndex").isValid()) {
        const auto index = static_cast<std::size_t>(watched->property("voiceIndex").toInt());
        if (index < manager_.voices().size() && !manager_.unavailableIDs().contains(manager_.voices()[index].id) &&
            !manager_.working())
            manager_.select(manager_.voices()[index]);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void VoiceManagerDialog::paintEvent(QPaintEvent*) { paintPanel(this); }

void VoiceManagerDialog::updateDropHighlight() {
    // The highlight shows only while the dialog is idle, even when a drag stayed over it.
    const bool shown = dropTargeted_ && !manager_.working() && !manager_.isAdding() && !manager_.saving();
    dropHighlight_->setGeometry(rect());
    dropHighlight_->setAccessibleName(localized("voice.import"));
    dropHighlight_->setVisible(shown);
    if (shown) dropHighlight_->raise();
    dropHighlight_->update();
}

bool VoiceManagerDialog::acceptsDrop(const QMimeData* data) const {
    if (manager_.working() || manager_.isAdding() || manager_.saving() || deletingID_) return false;
    if (manager_.voices().size() >= 3) return false;
    return data && data->hasUrls() && isVoiceImportDrop(data->urls());
}

void VoiceManagerDialog::dragEnterEvent(QDragEnterEvent* event) {
    dropTargeted_ = acceptsDrop(event->mimeData());
    if (dropTargeted_) {
        // The file is copied into the library, never moved away from where it lies.
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
    updateDropHighlight();
}

void VoiceManagerDialog::dragMoveEvent(QDragMoveEvent* event) {
    if (acceptsDrop(event->mimeData())) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        dropTargeted_ = false;
        event->ignore();
        updateDropHighlight();
    }
}

void VoiceManagerDialog::dragLeaveEvent(QDragLeaveEvent*) {
    dropTargeted_ = false;
    updateDropHighlight();
}

void VoiceManagerDialog::dropEvent(QDropEvent* event) {
    dropTargeted_ = false;
    updateDropHighlight();
    if (!acceptsDrop(event->mimeData())) return;
    event->setDropAction(Qt::CopyAction);
    event->accept();
    manager_.importAudio(event->mimeData()->urls().front().toLocalFile().toStdString());
}

void VoiceManagerDialog::hideEvent(QHideEvent* event) {
    // A drag that was over the dialog when it went away leaves no light behind.
    dropTargeted_ = false;
    updateDropHighlight();
    QWidget::hideEvent(event);
}

void VoiceManagerDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        emit closeRequested();
        return;
    }
    QWidget::keyPressEvent(event);
}

// MARK: Draft dialog

namespace {

// The system colours the voice dialogs use beside the theme's (level meter, check list).
QColor systemGreen() { return currentAppearance() == ThemeAppearance::dark ? QColor(48, 209, 88) : QColor(52, 199, 89); }
QColor systemYellow() { return currentAppearance() == ThemeAppearance::dark ? QColor(255, 214, 10) : QColor(255, 204, 0); }
QColor systemOrange() { return currentAppearance() == ThemeAppearance::dark ? QColor(255, 159, 10) : QColor(255, 149, 0); }

QColor inputColor(SpeechVoiceInputStatus status) {
    switch (status) {
    case SpeechVoiceInputStatus::silent: return red();
    case SpeechVoiceInputStatus::normal: return systemGreen();
    case SpeechVoiceInputStatus::quiet:
    case SpeechVoiceInputStatus::loud: break;
    }
    return systemYellow();
}

// "reading.durationSeconds" with the seconds written with one decimal, whatever the process locale.
QString durationText(double seconds) {
    const std::string value = QString::number(seconds, 'f', 1).toStdString();
    return q(L10n::fillPlaceholders(L10n::localizedTemplate("reading.durationSeconds", L10n::currentLanguageCode(), {value}), {value}));
}

void setSecondary(QLabel* label, double size) {
    label->setFont(uiFont(size));
    setTextColor(label, secondaryText());
}

}  // namespace

int characterCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0) ++count;
    return count;
}

// The level meter of a take: one capsule per value (oldest first) in the colour of the input's level, its
// status text below. Compact: bars 20 high (values scale 18), spacing 2, the text on at most two lines.
class VoiceDraftDialog::Meter : public QWidget {
public:
    explicit Meter(SpeechVoiceManager& manager, QWidget* parent) : QWidget(parent), manager_(manager) {
        setObjectName("voice.recording.waveform");
        setFixedHeight(54);
    }
    // The values shown: the last 20 of the manager's history.
    std::vector<float> shownLevels() const {
        const auto& levels = manager_.levels();
        const std::size_t count = std::min<std::size_t>(20, levels.size());
        return {levels.end() - static_cast<std::ptrdiff_t>(count), levels.end()};
    }
    static double barWidth(double available, std::size_t count) {
        const double n = static_cast<double>(count);
        return std::max((available - 3 * (n - 1)) / std::max(n, 1.0), 2.0);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // Fully transparent unless a take is being recorded.
        if (!manager_.recording()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor colour = inputColor(manager_.inputStatus());
        const auto levels = shownLevels();
        const double width = barWidth(this->width(), levels.size());
        // Bars, 2, then the status text (at most two lines): centred as one block in the row's height.
        const double barsHeight = 20;
        painter.setFont(uiFont(12));
        const QString status = localized(inputKey(manager_.inputStatus()));
        const QFontMetricsF metrics(painter.font());
        const double textHeight = std::min(
            metrics.boundingRect(QRectF(0, 0, this->width(), 1000), Qt::AlignLeft | Qt::TextWordWrap, status).height(),
            2 * metrics.lineSpacing());
        const double top = std::max((this->height() - (barsHeight + 2 + textHeight)) / 2, 0.0);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        for (std::size_t i = 0; i < levels.size(); ++i) {
            const double height = std::max(18.0 * std::clamp(double(levels[i]), 0.0, 1.0), 4.0);
            const QRectF bar(i * (width + 3), top + (barsHeight - height) / 2, width, height);
            painter.drawRoundedRect(bar, std::min(width, height) / 2, std::min(width, height) / 2);
        }
        painter.setPen(colour);
        const QRectF text(0, top + barsHeight + 2, this->width(), textHeight);
        painter.drawText(text, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, status);
    }

private:
    SpeechVoiceManager& manager_;
};

// A one-line label that elides its text in the middle and shows the whole text as its tooltip.
class VoiceDraftDialog::ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent) : QLabel(parent) {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setMinimumWidth(0);
    }
    void setFullText(const QString& text) {
        full_ = text;
        setToolTip(text);
        setAccessibleName(text);
        update();
    }
    const QString& fullText() const { return full_; }
    QString shownText() const { return fontMetrics().elidedText(full_, Qt::ElideMiddle, width()); }
    QSize sizeHint() const override { return {0, fontMetrics().height()}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
    }

private:
    QString full_;
};

VoiceDraftDialog::VoiceDraftDialog(SpeechVoiceManager& manager, QWidget* parent) : QWidget(parent), manager_(manager) {
    setObjectName("voice.draft");
    setFixedSize(panelSize);
    // The shared modal layout: header, content and footer 20 apart, inside 20 (32 at the bottom).
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 32);
    layout->setSpacing(20);

    // Header: title and the round close button.
    auto* header = new QHBoxLayout;
    title_ = label("", 19, QFont::DemiBold, primaryText(), this, "voice.draft.title");
    title_->setWordWrap(false);
    header->addWidget(title_, 1, Qt::AlignVCenter);
    close_ = makeModalCloseButton(localized("关闭"), this);
    close_->setObjectName("voice.draft.close");
    header->addWidget(close_, 0, Qt::AlignVCenter);
    layout->addLayout(header);
    connect(close_, &QAbstractButton::clicked, this, [this] {
        if (!manager_.saving()) manager_.stop();
    });

    // Name section.
    auto* nameSection = new QVBoxLayout;
    nameSection->setSpacing(8);
    nameLabel_ = label("", 14, QFont::Normal, primaryText(), this, "voice.draft.nameLabel");
    nameSection->addWidget(nameLabel_);
    nameRow_ = new QWidget(this);
    nameRow_->setObjectName("voice.draft.nameRow");
    auto* nameLine = new QHBoxLayout(nameRow_);
    nameLine->setContentsMargins(0, 0, 0, 0);
    nameLine->setSpacing(8);
    name_ = new QLineEdit(nameRow_);
    name_->setObjectName("voice.draft.name");
    name_->setFixedWidth(180);
    nameLine->addWidget(name_);
    nameHint_ = label("", 12, QFont::Normal, secondaryText(), nameRow_, "voice.draft.nameHint");
    nameLine->addWidget(nameHint_, 1);
    nameSection->addWidget(nameRow_);
    layout->addLayout(nameSection);

    // Add dialog: the prompt to read and the recorder row.
    recordSection_ = new QWidget(this);
    recordSection_->setObjectName("voice.draft.recordSection");
    auto* record = new QVBoxLayout(recordSection_);
    record->setContentsMargins(0, 0, 0, 0);
    record->setSpacing(20);
    auto* promptSection = new QVBoxLayout;
    promptSection->setSpacing(8);
    auto* promptHead = new QHBoxLayout;
    readPrompt_ = label("", 14, QFont::Normal, primaryText(), recordSection_, "voice.draft.readPrompt");
    readPrompt_->setWordWrap(false);
    promptHead->addWidget(readPrompt_);
    promptHead->addStretch(1);
    playPrompt_ = button(ButtonStyle::compactSecondary, "", "voice.draft.playPrompt", recordSection_);
    promptHead->addWidget(playPrompt_);
    promptSection->addLayout(promptHead);
    // The text to read on its card, 12 inside the card's edges (a label's own margins give way to the
    // application's style sheet).
    promptCard_ = new QWidget(recordSection_);
    promptCard_->setObjectName("voice.draft.promptCard");
    auto* card = new QVBoxLayout(promptCard_);
    // The line distance is also added under the last line: 5 less at the bottom keeps the text 12 inside.
    card->setContentsMargins(12, 12, 12, 12 - 5);
    prompt_ = label("", 14, QFont::Normal, primaryText(), promptCard_, "voice.draft.prompt");
    card->addWidget(prompt_);
    promptCard_->installEventFilter(this);  // paints the card
    promptSection->addWidget(promptCard_);
    recordHint_ = label("", 12, QFont::Normal, secondaryText(), recordSection_, "voice.draft.recordHint");
    promptSection->addWidget(recordHint_);
    record->addLayout(promptSection);
    auto* recorder = new QHBoxLayout;
    recorder->setSpacing(8);
    recordButton_ = button(ButtonStyle::compactSecondary, "", "voice.draft.record", recordSection_);
    recorder->addWidget(recordButton_, 0, Qt::AlignVCenter);
    // The meter and the preview button share one place.
    auto* place = new QWidget(recordSection_);
    place->setFixedHeight(54);
    auto* stack = new QGridLayout(place);
    stack->setContentsMargins(0, 0, 0, 0);
    meter_ = new Meter(manager_, place);
    stack->addWidget(meter_, 0, 0);
    playDraft_ = button(ButtonStyle::compactSecondary, "", "voice.draft.playDraft", place);
    stack->addWidget(playDraft_, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    recorder->addWidget(place, 1);
    duration_ = label("", 12, QFont::Normal, secondaryText(), recordSection_, "voice.draft.seconds");
    duration_->setWordWrap(false);
    duration_->setFixedWidth(48);
    duration_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    recorder->addWidget(duration_, 0, Qt::AlignVCenter);
    record->addLayout(recorder);
    layout->addWidget(recordSection_);
    connect(playPrompt_, &QAbstractButton::clicked, this, [this] { manager_.playPrompt(); });
    connect(playDraft_, &QAbstractButton::clicked, this, [this] { manager_.playDraft(); });
    connect(recordButton_, &QAbstractButton::clicked, this, [this] {
        if (manager_.recording())
            manager_.finishRecording();
        else
            manager_.startRecording();
    });

    // Import dialog: the file row and the check list of the three steps.
    fileRow_ = new QWidget(this);
    fileRow_->setObjectName("voice.draft.fileRow");
    auto* fileLine = new QHBoxLayout(fileRow_);
    fileLine->setContentsMargins(0, 0, 0, 0);
    fileLine->setSpacing(8);
    fileIcon_ = new QLabel(fileRow_);
    fileIcon_->setFixedSize(18, 18);
    fileLine->addWidget(fileIcon_, 0, Qt::AlignVCenter);
    auto* fileText = new QVBoxLayout;
    fileText->setSpacing(4);
    fileName_ = new ElidedLabel(fileRow_);
    fileName_->setObjectName("voice.draft.fileName");
    fileText->addWidget(fileName_);
    fileDuration_ = label("", 14, QFont::Normal, secondaryText(), fileRow_, "voice.draft.fileDuration");
    fileDuration_->setWordWrap(false);
    fileText->addWidget(fileDuration_);
    fileLine->addLayout(fileText, 1);
    replace_ = button(ButtonStyle::compactSecondary, "", "voice.draft.replace", fileRow_);
    fileLine->addWidget(replace_, 0, Qt::AlignVCenter);
    layout->addWidget(fileRow_);
    chooseFile = [](QWidget* parent) -> std::optional<std::filesystem::path> {
        const QString file = QFileDialog::getOpenFileName(
            parent, localized("voice.import"), QString(),
            "Audio and video (*.wav *.wave *.mp3 *.m4a *.aac *.aif *.aiff *.aifc *.caf *.flac *.mp4 *.m4v *.mov)");
        if (file.isEmpty()) return std::nullopt;
        return std::filesystem::path(file.toStdString());
    };
    connect(replace_, &QAbstractButton::clicked, this, [this] {
        if (const auto file = chooseFile ? chooseFile(this) : std::nullopt) manager_.importAudio(*file);
    });
    checks_ = new QWidget(this);
    checks_->setObjectName("voice.draft.checks");
    auto* checkLayout = new QVBoxLayout(checks_);
    checkLayout->setContentsMargins(0, 0, 0, 0);
    checkLayout->setSpacing(8);
    for (int i = 0; i < 3; ++i) {
        auto* row = new QWidget(checks_);
        row->setObjectName(QString("voice.import.check.%1").arg(i + 1));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        checkMarks_[i] = new QLabel(row);
        checkMarks_[i]->setObjectName(QString("voice.import.check.%1.mark").arg(i + 1));
        checkMarks_[i]->setFixedSize(16, 16);
        line->addWidget(checkMarks_[i]);
        // The working step turns a small spinner in the mark's place.
        checkSpinners_[i] = new BusySpinner(row);
        checkSpinners_[i]->setObjectName(QString("voice.import.check.%1.spinner").arg(i + 1));
        checkSpinners_[i]->hide();
        line->addWidget(checkSpinners_[i]);
        checkTexts_[i] = label("", 14, QFont::Normal, primaryText(), row);
        checkTexts_[i]->setObjectName(QString("voice.import.check.%1.text").arg(i + 1));
        line->addWidget(checkTexts_[i], 1);
        checkLayout->addWidget(row);
    }
    layout->addWidget(checks_);

    // Settings dialog: speed and pause.
    settingsSection_ = new QWidget(this);
    settingsSection_->setObjectName("voice.draft.settingsSection");
    auto* settings = new QVBoxLayout(settingsSection_);
    settings->setContentsMargins(0, 0, 0, 0);
    settings->setSpacing(20);
    speedLabel_ = label("", 14, QFont::Normal, primaryText(), settingsSection_, "voice.draft.speedLabel");
    speed_ = new AppSegmentedPicker({}, settingsSection_);
    speed_->setObjectName("voice.draft.speed");
    pauseLabel_ = label("", 14, QFont::Normal, primaryText(), settingsSection_, "voice.draft.pauseLabel");
    pause_ = new AppSegmentedPicker({}, settingsSection_);
    pause_->setObjectName("voice.draft.pause");
    for (auto [heading, picker] : {std::pair{speedLabel_, speed_}, std::pair{pauseLabel_, pause_}}) {
        auto* section = new QVBoxLayout;
        section->setSpacing(8);
        section->addWidget(heading);
        section->addWidget(picker);
        settings->addLayout(section);
    }
    layout->addWidget(settingsSection_);
    connect(speed_, &AppSegmentedPicker::selectionChosen, this, [this](int index) {
        if (index >= 0 && index < 3) manager_.setDraftSpeed(static_cast<SpeechVoiceSpeed>(index));
    });
    connect(pause_, &AppSegmentedPicker::selectionChosen, this, [this](int index) {
        if (index >= 0 && index < 3) manager_.setDraftPause(static_cast<SpeechVoicePause>(index));
    });

    // The transcript block.
    auto* block = new QVBoxLayout;
    block->setSpacing(8);
    auto* blockHead = new QHBoxLayout;
    transcriptLabel_ = label("", 14, QFont::Normal, primaryText(), this, "voice.draft.transcriptLabel");
    transcriptLabel_->setWordWrap(false);
    blockHead->addWidget(transcriptLabel_);
    blockHead->addStretch(1);
    playOriginal_ = button(ButtonStyle::compactSecondary, "", "voice.settings.playOriginal", this);
    playRecording_ = button(ButtonStyle::compactSecondary, "", "voice.import.playRecording", this);
    transcriptMessage_ = label("", 12, QFont::Normal, secondaryText(), this, "voice.draft.transcriptNote");
    transcriptMessage_->setWordWrap(false);
    blockHead->addWidget(playOriginal_);
    blockHead->addWidget(playRecording_);
    blockHead->addWidget(transcriptMessage_);
    block->addLayout(blockHead);
    connect(playOriginal_, &QAbstractButton::clicked, this, [this] {
        if (manager_.editingVoice()) manager_.playVoice(*manager_.editingVoice());
    });
    connect(playRecording_, &QAbstractButton::clicked, this, [this] { manager_.playDraft(); });
    transcript_ = new QPlainTextEdit(this);
    transcript_->setObjectName("voice.transcript.input");
    transcript_->setFixedHeight(90);
    transcript_->setFrameShape(QFrame::NoFrame);
    transcript_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    transcript_->document()->setDocumentMargin(8);
    transcript_->viewport()->setObjectName("voice.transcript.nativeEditor");
    transcript_->installEventFilter(this);
    transcript_->viewport()->installEventFilter(this);  // paints the rounded fill and border
    block->addWidget(transcript_);
    auto* hintRow = new QHBoxLayout;
    transcriptHint_ = label("", 12, QFont::Normal, secondaryText(), this, "voice.draft.transcriptHint");
    hintRow->addWidget(transcriptHint_, 1);
    hintRow->addSpacing(8);
    counter_ = label("", 12, QFont::Normal, secondaryText(), this, "voice.draft.counter");
    counter_->setWordWrap(false);
    hintRow->addWidget(counter_, 0, Qt::AlignVCenter);
    block->addLayout(hintRow);
    failure_ = new QWidget(this);
    failure_->setObjectName("voice.transcript.failure");
    auto* failureLine = new QHBoxLayout(failure_);
    failureLine->setContentsMargins(0, 0, 0, 0);
    failureLine->setSpacing(6);
    failureIcon_ = new QLabel(failure_);
    failureIcon_->setFixedSize(14, 14);
    failureLine->addWidget(failureIcon_, 0, Qt::AlignTop);
    failureText_ = label("", 12, QFont::Normal, secondaryText(), failure_, "voice.draft.failureText");
    failureLine->addWidget(failureText_, 1);
    block->addWidget(failure_);
    layout->addLayout(block);

    status_ = label("", 12, QFont::Normal, red(), this, "voice.draft.error");
    layout->addWidget(status_);
    layout->addStretch(1);

    footer_ = new QWidget(this);
    footer_->setObjectName("voice.draft.footer");
    auto* footer = new QHBoxLayout(footer_);
    footer->setContentsMargins(0, 0, 0, 0);
    footer->setSpacing(8);
    footer->addStretch(1);
    cancel_ = makeModalActionButton(localized("取消"), false, footer_);
    cancel_->setObjectName("voice.draft.cancel");
    save_ = makeModalActionButton(localized("voice.save"), true, footer_);
    save_->setObjectName("voice.draft.save");
    footer->addWidget(cancel_);
    footer->addWidget(save_);
    layout->addWidget(footer_);

    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (!updating_) manager_.setDraftName(text.toStdString());
    });
    // The transcript is written back only outside an input method's composition.
    connect(transcript_, &QPlainTextEdit::textChanged, this, [this] {
        counter_->setText(QString("%1/%2").arg(characterCount(transcript_->toPlainText())).arg(transcriptLimit));
        if (updating_ || composing_) return;
        manager_.setDraftTranscript(transcript_->toPlainText().toStdString());
    });
    connect(save_, &QAbstractButton::clicked, this, [this] { manager_.save(); });
    connect(cancel_, &QAbstractButton::clicked, this, [this] {
        if (!manager_.saving()) manager_.stop();
    });
    connect(&manager_, &SpeechVoiceManager::changed, this, &VoiceDraftDialog::refresh);
    refresh();
}

VoiceDraftDialog::Mode VoiceDraftDialog::mode() const {
    if (manager_.editingVoice()) return Mode::settings;
    if (manager_.isImportDraft()) return Mode::import;
    return Mode::record;
}

void VoiceDraftDialog::syncTranscript() {
    // Never while an input method composes; an equal text keeps the selection as it is.
    if (composing_) return;
    const QString text = q(manager_.draftTranscript());
    if (transcript_->toPlainText() == text) return;
    // The caret goes where the selection began, within the new text.
    const int caret = transcript_->textCursor().selectionStart();
    transcript_->setPlainText(text);
    QTextCursor cursor = transcript_->textCursor();
    cursor.setPosition(std::min<int>(caret, static_cast<int>(text.size())));
    transcript_->setTextCursor(cursor);
}

void VoiceDraftDialog::refresh() {
    updating_ = true;
    const Mode mode = this->mode();
    const qreal ratio = devicePixelRatioF();
    const bool working = manager_.working(), recording = manager_.recording(), saving = manager_.saving();
    const bool hasDraft = manager_.draft().has_value();
    setObjectName(mode == Mode::settings ? "voice.settings.modal" : mode == Mode::import ? "voice.import.modal" : "voice.add.modal");
    // The add dialog's own names for its close button, name field and footer.
    const bool adding = mode == Mode::record;
    close_->setObjectName(adding ? "voice.add.close" : "voice.draft.close");
    name_->setObjectName(adding ? "voice.add.name" : "voice.draft.name");
    footer_->setObjectName(adding ? "voice.add.footer" : "voice.draft.footer");

    title_->setText(localized(mode == Mode::settings ? "voice.settings" : mode == Mode::import ? "voice.import" : "voice.add"));
    setTextColor(title_, primaryText());
    close_->setAccessibleName(localized("关闭"));
    close_->setEnabled(!saving);

    // Name section: the add dialog locks it while recording or working, the others while working.
    nameLabel_->setText(localized("voice.name"));
    setTextColor(nameLabel_, primaryText());
    name_->setPlaceholderText(localized("voice.name"));
    styleField(name_);
    name_->setFont(uiFont(14));
    if (name_->text().toStdString() != manager_.draftName()) name_->setText(q(manager_.draftName()));
    nameHint_->setText(localized("voice.name.lengthHint"));
    setSecondary(nameHint_, 12);
    name_->setEnabled(!working && !(mode == Mode::record && recording));
    nameLabel_->setEnabled(mode != Mode::settings || !working);
    nameHint_->setEnabled(name_->isEnabled());

    // Add dialog.
    recordSection_->setVisible(mode == Mode::record);
    readPrompt_->setText(localized("voice.readPrompt"));
    setTextColor(readPrompt_, primaryText());
    const bool demoPlaying = manager_.playingID() == "demo";
    static_cast<KitButton*>(playPrompt_)->setText(localized(demoPlaying ? "voice.stopPreview" : "voice.demo"));
    static_cast<KitButton*>(playPrompt_)->setSymbol(demoPlaying ? "stop.fill" : "speaker.wave.2");
    playPrompt_->setEnabled(!recording && !working);
    const std::string locale = manager_.language() == "zh-hant" ? "zh-Hant" : manager_.language() == "zh-hans" ? "zh-Hans" : "en";
    // The text to read, 5 between its lines.
    const QString promptText = q(L10n::localizedStringForLocale("voice.prompt", locale));
    prompt_->setTextFormat(Qt::RichText);
    prompt_->setText(QString("<p style=\"margin:0; line-height:5px; -qt-line-height-type:line-distance;\">%1</p>")
                         .arg(promptText.toHtmlEscaped()));
    prompt_->setAccessibleName(promptText);
    setTextColor(prompt_, primaryText());
    recordHint_->setText(localized("voice.recordHint"));
    setSecondary(recordHint_, 12);
    static_cast<KitButton*>(recordButton_)->setText(localized(recording ? "voice.recordStop" : hasDraft ? "voice.rerecord" : "voice.record"));
    // While recording the stop square, else the read-aloud glyph in its 16 frame.
    static_cast<KitButton*>(recordButton_)->setSymbol(recording ? "stop.fill" : "speech.reading", recording ? 0 : 16);
    recordButton_->setEnabled(!working);
    meter_->setAccessibleName(localized(inputKey(manager_.inputStatus())));  // one element: the status text
    meter_->update();
    playDraft_->setVisible(hasDraft && !recording);
    static_cast<KitButton*>(playDraft_)->setText(localized(manager_.playingID() == "recording" ? "voice.stopPreview" : "voice.playRecording"));
    static_cast<KitButton*>(playDraft_)->setSymbol(manager_.playingID() == "recording" ? "stop.fill" : "play.fill");
    playDraft_->setEnabled(!working);
    duration_->setText(durationText(manager_.seconds()));
    duration_->setFont(withMonospacedDigits(uiFont(12)));
    setTextColor(duration_, (recording || hasDraft) ? secondaryText() : Qt::transparent);

    // Import dialog.
    fileRow_->setVisible(mode == Mode::import);
    checks_->setVisible(mode == Mode::import);
    fileIcon_->setPixmap(Symbols::pixmap("waveform", 16, primaryText(), ratio));
    fileName_->setFont(uiFont(12));
    setTextColor(fileName_, primaryText());
    fileName_->setFullText(q(manager_.importFilename()));
    fileDuration_->setVisible(hasDraft);
    fileDuration_->setText(durationText(manager_.seconds()));
    setSecondary(fileDuration_, 14);
    static_cast<KitButton*>(replace_)->setText(localized("voice.import.replace"));
    replace_->setEnabled(!working);
    static const char* pendingKeys[] = {"voice.import.reading", "voice.import.detecting", "voice.import.transcriptPending"};
    static const char* activeKeys[] = {"voice.import.reading", "voice.import.detecting", "voice.transcript.working"};
    static const char* doneKeys[] = {"voice.import.readable", "voice.import.speech", "voice.import.transcribed"};
    static const char* failedKeys[] = {"voice.import.readFailed", "voice.import.speechUnknown", "voice.import.transcriptFailed"};
    for (int i = 0; i < 3; ++i) {
        const ImportCheckState state = manager_.importCheckState(i + 1);
        const char* key = pendingKeys[i];
        QPixmap mark;
        QColor colour = secondaryText();
        switch (state) {
        case ImportCheckState::pending: mark = Symbols::pixmap("circle", 14, secondaryText(), ratio); break;
        case ImportCheckState::active: key = activeKeys[i]; break;
        case ImportCheckState::done:
            key = doneKeys[i];
            mark = Symbols::pixmap("checkmark.circle.fill", 14, systemGreen(), ratio);
            colour = primaryText();
            break;
        case ImportCheckState::warning:
        case ImportCheckState::failed:
            key = failedKeys[i];
            mark = Symbols::pixmap("exclamationmark.triangle", 14, systemOrange(), ratio);
            colour = primaryText();
            break;
        }
        checkMarks_[i]->setPixmap(mark);
        checkMarks_[i]->setVisible(state != ImportCheckState::active);
        checkSpinners_[i]->setVisible(state == ImportCheckState::active);
        checkMarks_[i]->setProperty("checkState", static_cast<int>(state));
        checkTexts_[i]->setText(localized(key));
        checkTexts_[i]->setFont(uiFont(14));
        setTextColor(checkTexts_[i], colour);
    }

    // Settings dialog.
    settingsSection_->setVisible(mode == Mode::settings);
    settingsSection_->setEnabled(!working);
    speedLabel_->setText(localized("voice.speed"));
    pauseLabel_->setText(localized("voice.pause"));
    setTextColor(speedLabel_, primaryText());
    setTextColor(pauseLabel_, primaryText());
    speed_->setTitles({localized("voice.speed.slower"), localized("voice.speed.normal"), localized("voice.speed.faster")});
    pause_->setTitles({localized("voice.pause.original"), localized("voice.pause.gentle"), localized("voice.pause.spacious")});
    speed_->setAccessibleName(localized("voice.speed"));
    pause_->setAccessibleName(localized("voice.pause"));
    if (speed_->selection() != static_cast<int>(manager_.draftSpeed())) speed_->setSelection(static_cast<int>(manager_.draftSpeed()));
    if (pause_->selection() != static_cast<int>(manager_.draftPause())) pause_->setSelection(static_cast<int>(manager_.draftPause()));

    // Transcript block: the label and at most one trailing element.
    transcriptLabel_->setText(localized("voice.transcript.label"));
    setTextColor(transcriptLabel_, primaryText());
    const bool originalShown = mode == Mode::settings && manager_.editingVoice();
    const bool recordingShown = !originalShown && manager_.isImportDraft();
    playOriginal_->setVisible(originalShown);
    playRecording_->setVisible(recordingShown);
    if (originalShown) {
        const std::string& id = manager_.editingVoice()->id;
        const bool busy = manager_.playingID() == id || manager_.loadingPlaybackID() == id;
        static_cast<KitButton*>(playOriginal_)->setText(localized(busy ? "voice.recording.stopOriginal" : "voice.recording.playOriginal"));
        static_cast<KitButton*>(playOriginal_)->setSymbol(busy ? "stop.fill" : "play.fill");
        playOriginal_->setEnabled(!working && !saving);
    }
    static_cast<KitButton*>(playRecording_)
        ->setText(localized(manager_.playingID() == "recording" ? "voice.recording.stopOriginal" : "voice.playRecording"));
    static_cast<KitButton*>(playRecording_)->setSymbol(manager_.playingID() == "recording" ? "stop.fill" : "play.fill");
    playRecording_->setEnabled(manager_.isImportReady() && !saving);
    const bool messageShown = !originalShown && !recordingShown && !manager_.transcriptionFailure() && manager_.transcriptionMessage();
    transcriptMessage_->setVisible(messageShown);
    transcriptMessage_->setText(q(manager_.transcriptionMessage().value_or("")));
    setSecondary(transcriptMessage_, 12);
    styleField(transcript_);
    transcript_->setFont(uiFont(14));
    transcript_->setPlaceholderText(localized("voice.transcript.placeholder"));
    transcript_->setAccessibleName(localized("voice.transcript.label"));
    // Text typed while the manager works would be overwritten by its result: the editor waits.
    transcript_->setEnabled(!working && !recording);
    syncTranscript();
    transcriptHint_->setText(localized("voice.transcript.hint"));
    setSecondary(transcriptHint_, 12);
    const int count = characterCount(transcript_->toPlainText());
    counter_->setText(QString("%1/%2").arg(count).arg(transcriptLimit));
    counter_->setFont(withMonospacedDigits(uiFont(12)));
    setTextColor(counter_, count > transcriptLimit ? red() : secondaryText());
    failure_->setVisible(manager_.transcriptionFailure().has_value());
    failureIcon_->setPixmap(Symbols::pixmap("exclamationmark.triangle", 12, secondaryText(), ratio));
    failureText_->setText(q(manager_.transcriptionFailure().value_or("")));
    setSecondary(failureText_, 12);

    // Status line: the error; in the add dialog "voice.working" while the manager works.
    if (manager_.error()) {
        status_->setText(q(*manager_.error()));
        setTextColor(status_, red());
    } else if (mode == Mode::record && working) {
        status_->setText(localized("voice.working"));
        setTextColor(status_, secondaryText());
    } else {
        status_->clear();
    }
    status_->setFont(uiFont(12));
    status_->setVisible(!status_->text().isEmpty());

    static_cast<void>(cancel_);
    cancel_->setText(localized("取消"));
    cancel_->setEnabled(!saving);
    save_->setText(localized("voice.save"));
    save_->setEnabled(manager_.canSave());
    update();
    updating_ = false;
}

void VoiceDraftDialog::paintEvent(QPaintEvent*) {
    // The chrome colour, corners of 16 and a faint border in the primary colour.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 16, 16);
    painter.fillPath(shape, themeChromeColor());
    QPainterPath border;
    border.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 15.5, 15.5);
    painter.setPen(QPen(withOpacity(primaryText(), 0.08), 1));
    painter.drawPath(border);
}

bool VoiceDraftDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == transcript_ && event->type() == QEvent::InputMethod) {
        composing_ = !static_cast<QInputMethodEvent*>(event)->preeditString().isEmpty();
        return QWidget::eventFilter(watched, event);
    }
    if (event->type() == QEvent::Paint && (watched == promptCard_ || watched == transcript_->viewport())) {
        // The prompt's card and the editor's chrome fill with its border, drawn under their text.
        auto* widget = static_cast<QWidget*>(watched);
        QPainter painter(widget);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        if (watched == promptCard_) {
            shape.addRoundedRect(QRectF(widget->rect()), 12, 12);
            painter.fillPath(shape, withOpacity(primaryText(), 0.045));
        } else {
            shape.addRoundedRect(QRectF(widget->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
            painter.fillPath(shape, themeChromeColor());
            painter.setPen(QPen(themeBorderColor(), 1));
            painter.drawPath(shape);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void VoiceDraftDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        if (!manager_.saving()) manager_.stop();
        return;
    }
    QWidget::keyPressEvent(event);
}

// MARK: Menu and overlay

QMenu* makeVoiceMenu(SpeechVoiceManager& manager, std::function<void()> manage, QWidget* parent,
                     std::function<void()> openSettings) {
    auto* menu = new QMenu(parent);
    menu->setObjectName("voice.menu");
    for (const SpeechVoice& voice : manager.voices()) {
        QAction* action = menu->addAction(q(manager.displayName(voice)));
        action->setObjectName(q("voice.menu." + voice.id));
        action->setCheckable(true);
        action->setChecked(voice.id == manager.selectedID());
        action->setEnabled(!manager.unavailableIDs().contains(voice.id));
        // Choosing the checked voice again leaves it checked and changes nothing.
        QObject::connect(action, &QAction::triggered, menu, [&manager, voice, action] {
            if (voice.id == manager.selectedID()) {
                action->setChecked(true);
                return;
            }
            manager.select(voice);
        });
    }
    menu->addSeparator();
    QAction* manageAction = menu->addAction(localized("voice.manage"));
    manageAction->setObjectName("voice.manage");
    QObject::connect(manageAction, &QAction::triggered, menu, [&manager, manage] {
        manager.refresh();
        if (manage) manage();
    });
    QAction* settingsAction = menu->addAction(localized("reading.openSettings"));
    settingsAction->setObjectName("reading.openSettings");
    QObject::connect(settingsAction, &QAction::triggered, menu, [openSettings] {
        if (openSettings) openSettings();
    });
    return menu;
}

namespace {

// The label of the voice menu: name (11 pt), 4 apart, chevron (8.6 pt, semibold); it never stretches.
class VoiceMenuButton final : public QAbstractButton {
public:
    VoiceMenuButton(SpeechVoiceManager& manager, std::function<QMenu*(QWidget*)> menu, QWidget* parent)
        : QAbstractButton(parent), manager_(manager), menu_(std::move(menu)) {
        setObjectName("detail.speech.voiceMenu");
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        setCursor(Qt::ArrowCursor);
        connect(&manager_, &SpeechVoiceManager::changed, this, [this] { follow(); });
        connect(this, &QAbstractButton::clicked, this, [this] {
            QMenu* shown = menu_ ? menu_(this) : nullptr;
            if (!shown) return;
            shown->setAttribute(Qt::WA_DeleteOnClose);
            shown->popup(mapToGlobal(QPoint(0, height())));
        });
        follow();
    }
    QSize sizeHint() const override {
        const QFontMetrics metrics(uiFont(11));
        return {metrics.horizontalAdvance(text()) + 4 + 9, std::max(metrics.height(), 10)};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(isDown() ? 0.65 : 1.0);
        const QColor colour = secondaryText();
        painter.setPen(colour);
        painter.setFont(uiFont(11));
        const int chevron = 9;
        const QRectF name(0, 0, width() - 4 - chevron, height());
        painter.drawText(name, Qt::AlignLeft | Qt::AlignVCenter, text());
        Symbols::paint(painter, QRectF(width() - chevron, 0, chevron, height()), "chevron.down", 8.6, colour, 3);
    }
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::LanguageChange) follow();
        QAbstractButton::changeEvent(event);
    }

private:
    // The first listed voice with the selected id; the default voice's text when none matches.
    void follow() {
        QString shown = localized("pdf.speechReading.defaultVoice");
        for (const SpeechVoice& voice : manager_.voices())
            if (voice.id == manager_.selectedID()) {
                shown = q(manager_.displayName(voice));
                break;
            }
        if (shown != text()) {
            setText(shown);
            setAccessibleName(shown);
            updateGeometry();
        }
        attachTooltip(this, localized("voice.choose"), TooltipPlacement::bottom);
        update();
    }
    SpeechVoiceManager& manager_;
    std::function<QMenu*(QWidget*)> menu_;
};

}  // namespace

QAbstractButton* makeVoiceMenuButton(SpeechVoiceManager& manager, std::function<QMenu*(QWidget* parent)> menu,
                                     QWidget* parent) {
    return new VoiceMenuButton(manager, std::move(menu), parent);
}

QWidget* makeVoiceSettingsSection(SpeechVoiceManager& manager, std::function<void()> present, QWidget* parent) {
    auto* section = new QWidget(parent);
    section->setObjectName("reading.voices");
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* heading = label("", 16, QFont::DemiBold, primaryText(), section, "reading.voices.heading");
    column->addWidget(heading);
    // The card of the reading settings: rounded 10, the primary colour at 4.5 %.
    auto* card = new TintedPanel(10, 0.045, section);
    card->setObjectName("reading.voices.card");
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(20, 20, 20, 20);
    row->setSpacing(8);
    // The row's text, then the number of voices in the secondary colour.
    auto* countLabel = label("", 13, QFont::Normal, primaryText(), card, "reading.voices.countLabel");
    countLabel->setWordWrap(false);
    row->addWidget(countLabel);
    auto* count = label("", 13, QFont::Normal, secondaryText(), card, "reading.voices.count");
    count->setWordWrap(false);
    row->addWidget(count);
    row->addStretch(1);
    auto* manage = button(ButtonStyle::hoverLink, "", "reading.voices.manage", card);
    row->addWidget(manage);
    column->addWidget(card);
    auto refresh = [&manager, section, heading, countLabel, count, manage] {
        heading->setText(localized("voice.manage"));
        setTextColor(heading, primaryText());
        countLabel->setText(localized("reading.voiceCount"));
        setTextColor(countLabel, primaryText());
        count->setText(QString::fromStdString(appLocaleNumber(static_cast<long>(manager.voices().size()))));
        setTextColor(count, secondaryText());
        manage->setText(localized("管理"));
        section->update();
    };
    QObject::connect(&manager, &SpeechVoiceManager::changed, section, refresh);
    QObject::connect(manage, &QAbstractButton::clicked, section, [&manager, present] {
        manager.refresh();
        if (present) present();
    });
    refresh();
    manager.reload();
    return section;
}

namespace {

// Widgets whose own accessible tree hides one child (the manager under an open draft): assistive tools
// reach only the other children.
bool hidesFromAccessibility(const QWidget* widget) { return widget->property("tessaril.accessibilityHidden").toBool(); }

class PartlyHiddenAccessible final : public QAccessibleWidget {
public:
    explicit PartlyHiddenAccessible(QWidget* widget) : QAccessibleWidget(widget) {}
    int childCount() const override { return static_cast<int>(children().size()); }
    QAccessibleInterface* child(int index) const override {
        const auto list = children();
        if (index < 0 || index >= static_cast<int>(list.size())) return nullptr;
        return QAccessible::queryAccessibleInterface(list[static_cast<std::size_t>(index)]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto list = children();
        for (std::size_t i = 0; i < list.size(); ++i)
            if (child && child->object() == list[i]) return static_cast<int>(i);
        return -1;
    }

private:
    std::vector<QWidget*> children() const {
        std::vector<QWidget*> result;
        for (QObject* object : widget()->children())
            if (auto* child = qobject_cast<QWidget*>(object); child && !child->isWindow() && !hidesFromAccessibility(child))
                result.push_back(child);
        return result;
    }
};

QAccessibleInterface* partlyHiddenFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget && widget->objectName() == QLatin1String("voice.overlay")) return new PartlyHiddenAccessible(widget);
    return nullptr;
}

// The dimming between the manager and an open draft: black at 0.12 over the whole window; a click on it
// does nothing.
class DraftDimming final : public QWidget {
public:
    explicit DraftDimming(QWidget* parent) : QWidget(parent) {
        setObjectName("voice.overlay.dimming");
        hide();
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor::fromRgbF(0, 0, 0, 0.12)); }
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
};

// Dims the window and holds the dialogs, the draft dialog above the manager while a draft is open.
class VoiceOverlay : public QWidget {
public:
    // `onClosed` takes the overlay away (a layer's shell flag); without one it deletes itself.
    VoiceOverlay(SpeechVoiceManager& manager, QWidget* window, std::function<void()> onClosed = {})
        : QWidget(window), manager_(manager), onClosed_(std::move(onClosed)) {
        static const bool factory = [] {
            QAccessible::installFactory(partlyHiddenFactory);
            return true;
        }();
        (void)factory;
        setObjectName("voice.overlay");
        dialog_ = new VoiceManagerDialog(manager, this);
        dim_ = new DraftDimming(this);
        draft_ = new VoiceDraftDialog(manager, this);
        connect(dialog_, &VoiceManagerDialog::closeRequested, this, [this] { requestClose(); });
        // The close shortcut: the draft first (while it is open), then the dismissal steps of the manager.
        new ModalCloseShortcutHost(45, [this] { requestClose(); }, dialog_);
        new ModalCloseShortcutHost(46, [this] {
            if (!manager_.saving()) manager_.stop();
        }, draft_);
        // The draft floats above the dimmed manager on a soft shadow.
        auto* shadow = new QGraphicsDropShadowEffect(draft_);
        shadow->setColor(QColor::fromRgbF(0, 0, 0, 0.16));
        shadow->setBlurRadius(48);
        shadow->setOffset(0, 10);
        draft_->setGraphicsEffect(shadow);
        connect(&manager_, &SpeechVoiceManager::changed, this, [this] { layoutDialogs(); });
        window->installEventFilter(this);
        setGeometry(window->rect());
        layoutDialogs();
        show();
        raise();
        // Only the dialogs' tooltips show meanwhile, and none of the documents' behind.
        setProperty("tessaril.tooltipScope", scope_);
        TooltipPresenter::shared().beginModalScope(scope_);
        TooltipPresenter::shared().insertDocumentSuspension(scope_);
        // The note editors keep the arrow cursor under the overlay.
        EditorOverlayFlags::shared().voiceManagementShown = true;
        editor::MarkdownNativeTextView::resetCursorRectsInAllWindows();
        EditorOverlayFlags::cursorsChanged();
    }
    ~VoiceOverlay() override {
        TooltipPresenter::shared().endModalScope(scope_);
        TooltipPresenter::shared().removeDocumentSuspension(scope_);
        EditorOverlayFlags::shared().voiceManagementShown = false;
        editor::MarkdownNativeTextView::resetCursorRectsInAllWindows();
        EditorOverlayFlags::cursorsChanged();
    }

protected:
    // A click on the backdrop runs the dismissal steps; with a draft open the dimming takes it and does nothing.
    void mousePressEvent(QMouseEvent* event) override {
        pressOnBackdrop_ = event->button() == Qt::LeftButton && !manager_.isAdding();
        event->accept();
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        const bool backdrop = pressOnBackdrop_ && event->button() == Qt::LeftButton && !manager_.isAdding() &&
                              !dialog_->geometry().contains(event->position().toPoint());
        pressOnBackdrop_ = false;
        event->accept();
        if (backdrop) requestClose();
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parent() && event->type() == QEvent::Resize) {
            setGeometry(parentWidget()->rect());
            layoutDialogs();
        }
        return QWidget::eventFilter(watched, event);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The modal frame's backdrop, with the manager's panel on its soft shadow.
        paintModalBackdrop(painter, rect(), QRectF(dialog_->geometry()), 16);
    }

private:
    void layoutDialogs() {
        dialog_->move((width() - dialog_->width()) / 2, std::max(0, (height() - dialog_->height()) / 2));
        // Centred in a window of at least 664 high, else its top 12 below the window's top.
        draft_->move((width() - draft_->width()) / 2, std::max((height() - draft_->height()) / 2, 12));
        // With a draft open the manager lies under a light dimming that swallows its clicks.
        dim_->setGeometry(rect());
        dim_->setVisible(manager_.isAdding());
        dim_->raise();
        draft_->setVisible(manager_.isAdding());
        draft_->raise();
        // The manager under an open draft takes no input, shows no tooltips and is out of assistive tools' reach.
        const bool reachable = !manager_.isAdding();
        dialog_->setEnabled(reachable);
        if (tooltipsAllowed(dialog_) != reachable) setTooltipsAllowed(dialog_, reachable);
        if (hidesFromAccessibility(dialog_) == reachable) {
            dialog_->setProperty("tessaril.accessibilityHidden", !reachable);
            if (QAccessible::isActive()) {
                QAccessibleEvent event(this, QAccessible::ObjectReorder);
                QAccessible::updateAccessibility(&event);
            }
        }
        update();
        // The arrow over the backdrop, unless a draft or a rename is under way.
        if (!manager_.isAdding() && !manager_.pendingRename())
            setCursor(Qt::ArrowCursor);
        else
            unsetCursor();
    }
    void requestClose() {
        if (manager_.saving()) return;
        if (!manager_.mayClose()) {
            manager_.setConfirmDiscard(true);
            auto* ask = new QMessageBox(QMessageBox::Question, localized("voice.discard.title"), localized("voice.discard.title"),
                                        QMessageBox::NoButton, this);
            ask->setObjectName("voice.discard");
            ask->setAttribute(Qt::WA_DeleteOnClose);
            QAbstractButton* discard = ask->addButton(localized("voice.discard"), QMessageBox::DestructiveRole);
            discard->setObjectName("voice.discard.discard");
            ask->addButton(localized("取消"), QMessageBox::RejectRole)->setObjectName("voice.discard.cancel");
            connect(ask, &QMessageBox::finished, this, [this, ask, discard] {
                manager_.setConfirmDiscard(false);
                if (ask->clickedButton() != discard || manager_.saving()) return;
                manager_.stop();
                manager_.setPendingRename(false);
                requestClose();
            });
            ask->open();
            return;
        }
        manager_.stop();
        manager_.setPendingRename(false);
        manager_.clearError();
        if (onClosed_) onClosed_();
        else deleteLater();
    }
    SpeechVoiceManager& manager_;
    std::function<void()> onClosed_;
    bool pressOnBackdrop_ = false;
    const QString scope_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
    VoiceManagerDialog* dialog_;
    VoiceDraftDialog* draft_;
    DraftDimming* dim_;
};

}  // namespace

namespace {

// The manager the layer shows (the app has one; a later registration replaces it).
SpeechVoiceManager*& layerManager() {
    static SpeechVoiceManager* manager = nullptr;
    return manager;
}

}  // namespace

void registerVoiceManagerLayer(SpeechVoiceManager& manager) {
    layerManager() = &manager;
    static bool registered = false;
    if (registered) return;
    registered = true;
    registerRootLayer(RootLayerRow{
        6, "layer.voiceManager", 45, false,
        [](const AppShellState& shell) { return shell.isVoiceManagerPresented() && layerManager(); },
        [](AppShellState& shell, QWidget* parent) -> QWidget* {
            QPointer<AppShellState> guard(&shell);
            return new VoiceOverlay(*layerManager(), parent, [guard] {
                if (guard) guard->isVoiceManagerPresented = false;
            });
        },
        nullptr, nullptr, nullptr});
}

}  // namespace tessaril::ui
