#include "ui/reading/VoiceDialogs.hpp"

#include <QComboBox>
#include <QDragEnterEvent>
#include <QFileDialog>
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
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/ChromeButton.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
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

void paintPanel(QWidget* widget, bool highlighted = false) {
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(widget->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    painter.fillPath(shape, themeRaisedSurfaceColor());
    painter.setPen(QPen(highlighted ? accent() : themeBorderColor(), highlighted ? 2 : 1));
    painter.drawPath(shape);
}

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

const char* speedKey(SpeechVoiceSpeed speed) {
    switch (speed) {
    case SpeechVoiceSpeed::slower: return "voice.speed.slower";
    case SpeechVoiceSpeed::faster: return "voice.speed.faster";
    case SpeechVoiceSpeed::normal: break;
    }
    return "voice.speed.normal";
}
const char* pauseKey(SpeechVoicePause pause) {
    switch (pause) {
    case SpeechVoicePause::gentle: return "voice.pause.gentle";
    case SpeechVoicePause::spacious: return "voice.pause.spacious";
    case SpeechVoicePause::original: break;
    }
    return "voice.pause.original";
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
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(8);
    title_ = label(QString(), 18, QFont::DemiBold, primaryText(), this, "voice.manager.title");
    subtitle_ = label(localized("voice.capacity"), 12, QFont::Normal, secondaryText(), this, "voice.manager.subtitle");
    auto* header = new QHBoxLayout;
    header->addWidget(title_, 1);
    headerClose_ = makeModalCloseButton(localized("关闭"), this);
    headerClose_->setObjectName("voice.manager.headerClose");
    connect(headerClose_, &QAbstractButton::clicked, this, &VoiceManagerDialog::closeRequested);
    header->addWidget(headerClose_, 0, Qt::AlignTop);
    layout->addLayout(header);
    layout->addWidget(subtitle_);
    layout->addSpacing(8);
    // The voices in a scrolling table that takes the height left.
    table_ = new VoiceTable(this);
    rows_ = new QVBoxLayout(table_->widget());
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    rows_->addStretch(1);
    layout->addWidget(table_, 1);
    auto* drop = label(localized("voice.manager.drop"), 11, QFont::Normal, secondaryText(), this, "voice.manager.dropHint");
    layout->addWidget(drop);
    labels_ = {{title_, "voice.manage"}, {subtitle_, "voice.capacity"}, {drop, "voice.manager.drop"}};
    error_ = label("", 12, QFont::Medium, red(), this, "voice.manager.error");
    layout->addWidget(error_);
    footer_ = new QWidget(this);
    footer_->setObjectName("voice.manager.footer");
    new ModalArrowCursorView(footer_);
    auto* buttons = new QHBoxLayout(footer_);
    buttons->setContentsMargins(0, 6, 0, 0);
    auto* add = button(ButtonStyle::secondary, localized("voice.manager.add"), "voice.manager.add", footer_);
    auto* import = button(ButtonStyle::secondary, localized("voice.manager.import"), "voice.manager.import", footer_);
    // The footer's primary button closes the dialog, as Escape and the header's close button do.
    auto* close = makeModalActionButton(localized("确定"), true, footer_);
    close->setObjectName("voice.manager.close");
    buttons->addWidget(add);
    buttons->addWidget(import);
    // While an import runs: a small busy mark beside its button.
    importing_ = new QLabel(footer_);
    importing_->setObjectName("voice.manager.importing");
    importing_->setFixedSize(16, 16);
    importing_->hide();
    buttons->addWidget(importing_);
    buttons->addStretch(1);
    buttons->addWidget(close);
    layout->addWidget(footer_);
    buttons_ = {{add, "voice.manager.add"}, {import, "voice.manager.import"}, {close, "确定"}};
    chooseFile = [](QWidget* parent) -> std::optional<std::filesystem::path> {
        const QString file = QFileDialog::getOpenFileName(
            parent, QString(), QString(),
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
        manager_.beginAdding();
        manager_.setPendingRename(false);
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
        // The title is the menu entry's text without its ellipsis.
        widget->setText(widget == title_ ? localized(key).remove(QString::fromUtf8("…")) : localized(key));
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
            row->setFixedHeight(36);
            row->setAutoFillBackground(true);
            QPalette palette = row->palette();
            palette.setColor(QPalette::Window, selected ? themeSelectionColor() : themePanelSurfaceColor());
            row->setPalette(palette);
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
            line->addWidget(mark);
            auto* name = label(q(manager_.displayName(voice)), 14, QFont::Medium, unavailable ? secondaryText() : primaryText(), row);
            if (unavailable) name->setAccessibleDescription(localized("voice.fileUnavailable"));
            name->setObjectName(QString("voice.manager.name.%1").arg(i));
            name->setWordWrap(false);
            name->setMinimumWidth(0);
            name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            line->addWidget(name, 1);
            if (selected || unavailable) {
                auto* badge = label(localized(unavailable ? "voice.manager.unavailable" : "voice.manager.selected"), 11, QFont::DemiBold,
                                    unavailable ? red() : accent(), row);
                badge->setObjectName(QString("voice.manager.badge.%1").arg(i));
                badge->setWordWrap(false);
                line->addWidget(badge);
            }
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
            auto* actions = new QHBoxLayout;
            actions->setSpacing(8);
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
            line->addLayout(actions);
            // A click on the row selects its voice.
            row->installEventFilter(this);
            row->setProperty("voiceIndex", static_cast<int>(i));
            row->setCursor(unavailable ? Qt::ArrowCursor : Qt::PointingHandCursor);
            rows_->insertWidget(rows_->count() - 1, row);
            row->setToolTip(q(manager_.displayName(voice)));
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
    importing_->setPixmap(Symbols::pixmap("progress.spinner", 14, secondaryText(), devicePixelRatioF()));
    footer_->findChild<QWidget*>("voice.manager.add")->setEnabled(!manager_.working() && voices.size() < 3);
    footer_->findChild<QWidget*>("voice.manager.import")->setEnabled(!manager_.working() && voices.size() < 3);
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

void VoiceManagerDialog::paintEvent(QPaintEvent*) { paintPanel(this, dropTargeted_); }

bool VoiceManagerDialog::acceptsDrop(const QMimeData* data) const {
    if (manager_.working() || manager_.isAdding() || manager_.saving() || deletingID_) return false;
    if (manager_.voices().size() >= 3) return false;
    return data && data->hasUrls() && isVoiceImportDrop(data->urls());
}

void VoiceManagerDialog::dragEnterEvent(QDragEnterEvent* event) {
    dropTargeted_ = acceptsDrop(event->mimeData());
    if (dropTargeted_) event->acceptProposedAction();
    update();
}

void VoiceManagerDialog::dragMoveEvent(QDragMoveEvent* event) {
    if (acceptsDrop(event->mimeData()))
        event->acceptProposedAction();
    else {
        dropTargeted_ = false;
        event->ignore();
        update();
    }
}

void VoiceManagerDialog::dragLeaveEvent(QDragLeaveEvent*) {
    dropTargeted_ = false;
    update();
}

void VoiceManagerDialog::dropEvent(QDropEvent* event) {
    dropTargeted_ = false;
    update();
    if (!acceptsDrop(event->mimeData())) return;
    event->acceptProposedAction();
    manager_.importAudio(event->mimeData()->urls().front().toLocalFile().toStdString());
}

void VoiceManagerDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        emit closeRequested();
        return;
    }
    QWidget::keyPressEvent(event);
}

// MARK: Draft dialog

class VoiceDraftDialog::Meter : public QWidget {
public:
    explicit Meter(SpeechVoiceManager& manager, QWidget* parent) : QWidget(parent), manager_(manager) {
        setObjectName("voice.draft.meter");
        setFixedHeight(44);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const auto& levels = manager_.levels();
        const double gap = 3, width = (this->width() - gap * (levels.size() - 1)) / double(levels.size());
        for (std::size_t i = 0; i < levels.size(); ++i) {
            const double height = std::max(3.0, double(levels[i]) * (this->height() - 4));
            const QRectF bar(i * (width + gap), (this->height() - height) / 2, width, height);
            painter.setPen(Qt::NoPen);
            painter.setBrush(manager_.recording() ? accent() : withOpacity(secondaryText(), 0.45));
            painter.drawRoundedRect(bar, width / 2, width / 2);
        }
    }

private:
    SpeechVoiceManager& manager_;
};

VoiceDraftDialog::VoiceDraftDialog(SpeechVoiceManager& manager, QWidget* parent) : QWidget(parent), manager_(manager) {
    setObjectName("voice.draft");
    setFixedSize(panelSize);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(8);
    title_ = label("", 18, QFont::DemiBold, primaryText(), this, "voice.draft.title");
    layout->addWidget(title_);
    prompt_ = label("", 14, QFont::Normal, primaryText(), this, "voice.draft.prompt");
    prompt_->setMinimumHeight(70);
    layout->addWidget(prompt_);
    auto* recordLine = new QHBoxLayout;
    auto* record = button(ButtonStyle::secondary, localized("voice.add.record"), "voice.draft.record", this);
    recordButton_ = record;
    recordStatus_ = label("", 12, QFont::Medium, secondaryText(), this, "voice.draft.seconds");
    recordStatus_->setWordWrap(false);
    auto* playPrompt = button(ButtonStyle::compactSecondary, localized("voice.add.playPrompt"), "voice.draft.playPrompt", this);
    auto* playDraft = button(ButtonStyle::compactSecondary, localized("voice.listen"), "voice.draft.playDraft", this);
    playPrompt_ = playPrompt;
    playDraft_ = playDraft;
    recordLine->addWidget(record);
    recordLine->addWidget(recordStatus_, 1);
    recordLine->addWidget(playPrompt);
    recordLine->addWidget(playDraft);
    connect(playPrompt, &QAbstractButton::clicked, this, [this] { manager_.playPrompt(); });
    connect(playDraft, &QAbstractButton::clicked, this, [this] { manager_.playDraft(); });
    layout->addLayout(recordLine);
    meter_ = new Meter(manager_, this);
    layout->addWidget(meter_);
    checks_ = new QWidget(this);
    checks_->setObjectName("voice.draft.checks");
    auto* checkLayout = new QVBoxLayout(checks_);
    checkLayout->setContentsMargins(0, 0, 0, 0);
    for (int i = 0; i < 3; ++i) {
        checkRows_[i] = label("", 13, QFont::Medium, primaryText(), checks_);
        checkRows_[i]->setObjectName(QString("voice.draft.check.%1").arg(i + 1));
        checkLayout->addWidget(checkRows_[i]);
    }
    layout->addWidget(checks_);
    auto* nameLabel = label(localized("voice.field.name"), 12, QFont::DemiBold, secondaryText(), this, "voice.draft.nameLabel");
    layout->addWidget(nameLabel);
    name_ = new QLineEdit(this);
    name_->setObjectName("voice.draft.name");
    styleField(name_);
    layout->addWidget(name_);
    auto* transcriptLabel =
        label(localized("voice.field.transcript"), 12, QFont::DemiBold, secondaryText(), this, "voice.draft.transcriptLabel");
    layout->addWidget(transcriptLabel);
    transcript_ = new QPlainTextEdit(this);
    transcript_->setObjectName("voice.draft.transcript");
    styleField(transcript_);
    transcript_->setMinimumHeight(90);
    transcript_->installEventFilter(this);
    layout->addWidget(transcript_, 1);
    transcriptNote_ = label("", 11, QFont::Normal, secondaryText(), this, "voice.draft.transcriptNote");
    layout->addWidget(transcriptNote_);
    auto* choices = new QHBoxLayout;
    speed_ = new QComboBox(this);
    speed_->setObjectName("voice.draft.speed");
    pause_ = new QComboBox(this);
    pause_->setObjectName("voice.draft.pause");
    styleField(speed_);
    styleField(pause_);
    for (auto speed : {SpeechVoiceSpeed::slower, SpeechVoiceSpeed::normal, SpeechVoiceSpeed::faster})
        speed_->addItem(localized(speedKey(speed)), static_cast<int>(speed));
    for (auto pause : {SpeechVoicePause::original, SpeechVoicePause::gentle, SpeechVoicePause::spacious})
        pause_->addItem(localized(pauseKey(pause)), static_cast<int>(pause));
    auto* speedLabel = label(localized("voice.field.speed"), 12, QFont::DemiBold, secondaryText(), this, "voice.draft.speedLabel");
    auto* pauseLabel = label(localized("voice.field.pause"), 12, QFont::DemiBold, secondaryText(), this, "voice.draft.pauseLabel");
    speedLabel->setWordWrap(false);
    pauseLabel->setWordWrap(false);
    choices->addWidget(speedLabel);
    choices->addWidget(speed_, 1);
    choices->addWidget(pauseLabel);
    choices->addWidget(pause_, 1);
    labels_ = {{nameLabel, "voice.field.name"}, {transcriptLabel, "voice.field.transcript"},
               {speedLabel, "voice.field.speed"}, {pauseLabel, "voice.field.pause"}};
    layout->addLayout(choices);
    error_ = label("", 12, QFont::Medium, red(), this, "voice.draft.error");
    layout->addWidget(error_);
    auto* buttons = new QHBoxLayout;
    auto* cancel = button(ButtonStyle::secondary, localized("voice.cancel"), "voice.draft.cancel", this);
    auto* save = button(ButtonStyle::pagePrimary, localized("voice.save"), "voice.draft.save", this);
    save_ = save;
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    layout->addLayout(buttons);
    buttons_ = {{cancel, "voice.cancel"}, {save, "voice.save"}};

    connect(record, &QAbstractButton::clicked, this, [this] {
        if (manager_.recording())
            manager_.finishRecording();
        else
            manager_.startRecording();
    });
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (!updating_) manager_.setDraftName(text.toStdString());
    });
    // The transcript is written back only outside an input method's composition.
    connect(transcript_, &QPlainTextEdit::textChanged, this, [this] {
        if (updating_ || composing_) return;
        manager_.setDraftTranscript(transcript_->toPlainText().toStdString());
    });
    connect(speed_, &QComboBox::activated, this, [this](int index) {
        manager_.setDraftSpeed(static_cast<SpeechVoiceSpeed>(speed_->itemData(index).toInt()));
    });
    connect(pause_, &QComboBox::activated, this, [this](int index) {
        manager_.setDraftPause(static_cast<SpeechVoicePause>(pause_->itemData(index).toInt()));
    });
    connect(save, &QAbstractButton::clicked, this, [this] { manager_.save(); });
    connect(cancel, &QAbstractButton::clicked, this, [this] {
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

void VoiceDraftDialog::refresh() {
    updating_ = true;
    const Mode mode = this->mode();
    for (auto [widget, key] : labels_) {
        widget->setText(localized(key));
        setTextColor(widget, secondaryText());
    }
    for (auto [widget, key] : buttons_) widget->setText(localized(key));
    for (QWidget* field : std::initializer_list<QWidget*>{name_, transcript_, speed_, pause_}) styleField(field);
    setTextColor(prompt_, primaryText());
    setTextColor(recordStatus_, secondaryText());
    const SpeechVoiceSpeed speeds[] = {SpeechVoiceSpeed::slower, SpeechVoiceSpeed::normal, SpeechVoiceSpeed::faster};
    const SpeechVoicePause pauses[] = {SpeechVoicePause::original, SpeechVoicePause::gentle, SpeechVoicePause::spacious};
    for (int i = 0; i < 3; ++i) {
        speed_->setItemText(i, localized(speedKey(speeds[i])));
        pause_->setItemText(i, localized(pauseKey(pauses[i])));
    }
    title_->setText(localized(mode == Mode::settings ? "voice.settings.title" : mode == Mode::import ? "voice.import.title" : "voice.add.title"));
    setTextColor(title_, primaryText());
    const std::string locale = manager_.language() == "zh-hant" ? "zh-Hant" : manager_.language() == "zh-hans" ? "zh-Hans" : "en";
    prompt_->setText(localized("voice.add.instructions") + "\n\n" + q(L10n::localizedStringForLocale("voice.prompt", locale)));
    prompt_->setVisible(mode == Mode::record);
    recordButton_->setVisible(mode == Mode::record);
    recordStatus_->setVisible(mode == Mode::record);
    meter_->setVisible(mode == Mode::record);
    static_cast<KitButton*>(recordButton_)->setText(localized(manager_.recording() ? "voice.add.stop" : "voice.add.record"));
    recordButton_->setEnabled(manager_.recording() || !manager_.working());
    recordStatus_->setText(localized(inputKey(manager_.inputStatus())) + "  ·  " +
                           q(L10n::fillPlaceholders(L10n::localizedString("voice.add.seconds", L10n::currentLanguageCode()),
                                                    {std::to_string(static_cast<int>(manager_.seconds()))})));
    playPrompt_->setVisible(mode == Mode::record);
    static_cast<KitButton*>(playPrompt_)->setText(localized(manager_.playingID() == "demo" ? "voice.stopListening" : "voice.add.playPrompt"));
    playPrompt_->setEnabled(!manager_.recording() && !manager_.working());
    playDraft_->setVisible(mode != Mode::settings);
    static_cast<KitButton*>(playDraft_)->setText(localized(manager_.playingID() == "recording" ? "voice.stopListening" : "voice.listen"));
    playDraft_->setEnabled(manager_.draft().has_value() && !manager_.recording() && (mode != Mode::import || manager_.isImportReady()));
    checks_->setVisible(mode == Mode::import);
    const char* steps[] = {"voice.import.step1", "voice.import.step2", "voice.import.step3"};
    for (int i = 0; i < 3; ++i) {
        const ImportCheckState state = manager_.importCheckState(i + 1);
        const char* mark = state == ImportCheckState::done      ? "\u2713"
                           : state == ImportCheckState::active  ? "\u25CB"
                           : state == ImportCheckState::warning ? "!"
                           : state == ImportCheckState::failed  ? "\u2715"
                                                                : "\u00B7";
        checkRows_[i]->setText(QString("%1  %2").arg(QString::fromUtf8(mark), localized(steps[i])));
        setTextColor(checkRows_[i], state == ImportCheckState::failed    ? red()
                                    : state == ImportCheckState::pending ? secondaryText()
                                                                         : primaryText());
    }
    if (!name_->hasFocus() || name_->text().toStdString() != manager_.draftName()) {
        if (name_->text().toStdString() != manager_.draftName()) name_->setText(q(manager_.draftName()));
    }
    if (transcript_->toPlainText().toStdString() != manager_.draftTranscript()) transcript_->setPlainText(q(manager_.draftTranscript()));
    transcriptNote_->setText(q(manager_.transcriptionFailure().value_or(manager_.transcriptionMessage().value_or(""))));
    setTextColor(transcriptNote_, manager_.transcriptionFailure() ? red() : secondaryText());
    speed_->setCurrentIndex(static_cast<int>(manager_.draftSpeed()));
    pause_->setCurrentIndex(static_cast<int>(manager_.draftPause()));
    error_->setText(q(manager_.error().value_or("")));
    error_->setVisible(manager_.error().has_value());
    setTextColor(error_, red());
    const bool importReady = mode != Mode::import || manager_.isImportReady();
    save_->setEnabled(manager_.canSave() && importReady);
    meter_->update();
    update();
    updating_ = false;
}

void VoiceDraftDialog::paintEvent(QPaintEvent*) { paintPanel(this); }

bool VoiceDraftDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == transcript_ && event->type() == QEvent::InputMethod) {
        composing_ = !static_cast<QInputMethodEvent*>(event)->preeditString().isEmpty();
        const bool handled = QWidget::eventFilter(watched, event);
        return handled;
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

QMenu* makeVoiceMenu(SpeechVoiceManager& manager, std::function<void()> manage, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName("voice.menu");
    for (const SpeechVoice& voice : manager.voices()) {
        QAction* action = menu->addAction(q(manager.displayName(voice)));
        action->setObjectName(q("voice.menu." + voice.id));
        action->setCheckable(true);
        action->setChecked(voice.id == manager.selectedID());
        action->setEnabled(!manager.unavailableIDs().contains(voice.id));
        QObject::connect(action, &QAction::triggered, menu, [&manager, voice] { manager.select(voice); });
    }
    menu->addSeparator();
    QAction* manageAction = menu->addAction(localized("voice.manage"));
    manageAction->setObjectName("voice.manage");
    QObject::connect(manageAction, &QAction::triggered, menu, [&manager, manage] {
        manager.refresh();
        if (manage) manage();
    });
    return menu;
}

QWidget* makeVoiceSettingsSection(SpeechVoiceManager& manager, std::function<void()> present, QWidget* parent) {
    auto* section = new QWidget(parent);
    section->setObjectName("reading.voices");
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* heading = label("", 16, QFont::DemiBold, primaryText(), section, "reading.voices.heading");
    column->addWidget(heading);
    auto* card = new QWidget(section);
    card->setObjectName("reading.voices.card");
    card->setAutoFillBackground(true);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(20, 20, 20, 20);
    auto* count = label("", 13, QFont::Normal, primaryText(), card, "reading.voices.count");
    count->setWordWrap(false);
    row->addWidget(count);
    row->addStretch(1);
    auto* manage = button(ButtonStyle::hoverLink, "", "reading.voices.manage", card);
    row->addWidget(manage);
    column->addWidget(card);
    auto refresh = [&manager, section, heading, card, count, manage] {
        heading->setText(localized("voice.manage").remove(QString::fromUtf8("…")));
        setTextColor(heading, primaryText());
        QPalette palette = card->palette();
        palette.setColor(QPalette::Window, withOpacity(primaryText(), 0.045));
        card->setPalette(palette);
        count->setText(localized("reading.voiceCount") + "  " +
                       QString::fromStdString(appLocaleNumber(static_cast<long>(manager.voices().size()))));
        setTextColor(count, primaryText());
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

// Dims the window and holds the dialogs, the draft dialog above the manager while a draft is open.
class VoiceOverlay : public QWidget {
public:
    // `onClosed` takes the overlay away (a layer's shell flag); without one it deletes itself.
    VoiceOverlay(SpeechVoiceManager& manager, QWidget* window, std::function<void()> onClosed = {})
        : QWidget(window), manager_(manager), onClosed_(std::move(onClosed)) {
        setObjectName("voice.overlay");
        dialog_ = new VoiceManagerDialog(manager, this);
        draft_ = new VoiceDraftDialog(manager, this);
        connect(dialog_, &VoiceManagerDialog::closeRequested, this, [this] { requestClose(); });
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
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parent() && event->type() == QEvent::Resize) {
            setGeometry(parentWidget()->rect());
            layoutDialogs();
        }
        return QWidget::eventFilter(watched, event);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(0, 0, 0, 90));
    }

private:
    void layoutDialogs() {
        dialog_->move((width() - dialog_->width()) / 2, std::max(0, (height() - dialog_->height()) / 2));
        draft_->move((width() - draft_->width()) / 2, std::max(0, (height() - draft_->height()) / 2));
        draft_->setVisible(manager_.isAdding());
        draft_->raise();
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
            auto* ask = new QMessageBox(QMessageBox::Question, localized("voice.discard.title"), localized("voice.discard.message"),
                                        QMessageBox::NoButton, this);
            ask->setObjectName("voice.discard");
            ask->setAttribute(Qt::WA_DeleteOnClose);
            QAbstractButton* discard = ask->addButton(localized("voice.discard.confirm"), QMessageBox::DestructiveRole);
            ask->addButton(localized("voice.discard.keep"), QMessageBox::RejectRole);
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
    const QString scope_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
    VoiceManagerDialog* dialog_;
    VoiceDraftDialog* draft_;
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
