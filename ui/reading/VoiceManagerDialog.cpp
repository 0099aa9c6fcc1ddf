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
#include "ui/window/StandardModalContent.hpp"
#include "ui/window/StandardModalOverlay.hpp"
#include "vault/organisation/SpeechVoiceChecks.hpp"
#include "ui/reading/VoiceDialogParts.hpp"

namespace tessaril::ui {

namespace {

using namespace palette;
using namespace voice_parts;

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
    title_ = label(QString(), 19, QFont::DemiBold, primaryText(), this, "voice.manager.title");
    subtitle_ = label(localized("voice.capacity"), 12, QFont::Normal, secondaryText(), this, "voice.manager.subtitle");
    auto* headerPart = new QWidget(this);
    auto* header = new QHBoxLayout(headerPart);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(20);
    header->addWidget(title_, 1);
    headerClose_ = makeModalCloseButton(localized("关闭"), this);
    headerClose_->setObjectName("voice.manager.headerClose");
    connect(headerClose_, &QAbstractButton::clicked, this, &VoiceManagerDialog::closeRequested);
    header->addWidget(headerClose_, 0, Qt::AlignTop);
    // The content: the capacity note, 8 above the table, and the error 14 below it.
    auto* contentPart = new QWidget(this);
    auto* content = new QVBoxLayout(contentPart);
    content->setContentsMargins(0, 0, 0, 0);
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
    footer_ = new QWidget(this);
    footer_->setObjectName("voice.manager.footer");
    (new ModalArrowCursorView(footer_))->setObjectName("voice.arrowCursorArea");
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
    // The shared modal layout holds the three parts.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(makeStandardModalContent(headerPart, contentPart, footer_, this));
    buttons_ = {{add, "voice.add"}, {import, "voice.import"}, {close, "确定"}};
    dropHighlight_ = new DropHighlight(this);
    chooseFile = chooseAudioFile;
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
        signature += manager_.playingID() == voice.id ? "|playing" : "|";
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
            // Stop is offered once the voice is heard, not while its audio is still being read.
            const bool playing = manager_.playingID() == voice.id;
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
            // Besides the mark, only the name (all the width between the mark and the buttons) selects the voice.
            name->installEventFilter(this);
            name->setProperty("voiceIndex", static_cast<int>(i));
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
            !manager_.working() && !manager_.isAdding())
            manager_.select(manager_.voices()[index]);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void VoiceManagerDialog::paintEvent(QPaintEvent*) { paintPanel(this); }

void VoiceManagerDialog::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::LanguageChange) refresh();
}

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
    // Every drag of files is followed, a refused one too: the dialog may turn idle while it stays, and its
    // moves then offer the copy. The light shows only for a drag that could drop when it came in.
    if (!event->mimeData() || !event->mimeData()->hasUrls()) return updateDropHighlight();
    // The file is copied into the library, never moved away from where it lies.
    event->setDropAction(dropTargeted_ ? Qt::CopyAction : Qt::IgnoreAction);
    event->accept();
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
    const QStringList files = voiceImportDropFiles(event->mimeData()->urls());
    if (files.isEmpty()) return;
    manager_.importAudio(files.front().toStdString());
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

}  // namespace tessaril::ui
