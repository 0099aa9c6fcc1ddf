#include "ui/kit/TintedPanel.hpp"
#include "ui/overview/DependencyModelsSection.hpp"

#include <QKeyEvent>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/overview/AdaptiveGridLayout.hpp"
#include "ui/overview/DependencyValues.hpp"
#include "ui/overview/OverviewValues.hpp"
#include "ui/overview/ElidedLabel.hpp"

namespace tessaril::ui {

namespace {

using Status = models::DownloadArtifactStatus;
constexpr auto kCopyFeedback = std::chrono::milliseconds(1200);

QString qs(const std::string& text) { return QString::fromStdString(text); }
QString localizedText(std::string_view key) { return qs(L10n::localizedString(key, L10n::currentLanguageCode())); }

void colour(QWidget* widget, const QColor& value) {
    QPalette colours = widget->palette();
    colours.setColor(QPalette::WindowText, value);
    colours.setColor(QPalette::ButtonText, value);
    widget->setPalette(colours);
}

QLabel* label(const QString& text, QWidget* parent, double size, const QColor& tint, const char* name = nullptr) {
    auto* view = new QLabel(text, parent);
    view->setTextFormat(Qt::PlainText);
    view->setFont(uiFont(size));
    colour(view, tint);
    if (name) view->setObjectName(name);
    return view;
}

KitButton* linkButton(const QString& title, const QString& name, QWidget* parent) {
    auto* button = new KitButton(ButtonStyle::hoverLink, title, parent);
    button->setObjectName(name);
    button->setFont(uiFont(12));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

KitButton* smallButton(const QString& title, const QString& name, QWidget* parent) {
    auto* button = new KitButton(ButtonStyle::smallControl, title, parent);
    button->setObjectName(name);
    return button;
}

QHBoxLayout* hbox(int spacing) {
    auto* layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// The card's ground: a rounded panel of the primary colour at 3.5 %.
class CardPanel final : public TintedPanel {
public:
    explicit CardPanel(QWidget* parent = nullptr) : TintedPanel(12, 0.035, parent) {}
};

class Bar final : public QWidget {
public:
    Bar(double value, QWidget* parent) : QWidget(parent), value_(value) {
        setFixedHeight(5);
        setObjectName("dependency.progress");
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath track;
        track.addRoundedRect(QRectF(rect()), 2.5, 2.5);
        painter.fillPath(track, palette::withOpacity(palette::primaryText(), 0.08));
        QPainterPath bar;
        bar.addRoundedRect(QRectF(0, 0, width() * std::clamp(value_, 0.0, 1.0), height()), 2.5, 2.5);
        painter.fillPath(bar, palette::accent());
    }

private:
    double value_;
};

// The copy button's picture: two overlapping rounded squares, or the check mark while the copy shows.
class CopyGlyphButton final : public QToolButton {
public:
    CopyGlyphButton(bool copied, QWidget* parent) : QToolButton(parent), copied_(copied) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor tint = palette::secondaryText();
        if (copied_) {
            Symbols::paint(painter, QRectF(rect()), "checkmark", 11, tint);
            return;
        }
        QPen pen(tint, 1.1);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        const QPointF c = QRectF(rect()).center();
        painter.drawRoundedRect(QRectF(c.x() - 5, c.y() - 5, 7.5, 7.5), 1.5, 1.5);
        painter.setBrush(palette::themeChromeColor());
        painter.drawRoundedRect(QRectF(c.x() - 2.5, c.y() - 2.5, 7.5, 7.5), 1.5, 1.5);
    }

private:
    bool copied_;
};

// The error link: the message with a warning sign, accent, underlined, at most two lines; a click acts.
class ErrorLink final : public QLabel {
public:
    std::function<void()> onClick;
    ErrorLink(const QString& text, QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setText("⚠︎ " + text);
        QFont font = uiFont(12);
        font.setUnderline(true);
        setFont(font);
        colour(this, palette::accent());
        setMaximumHeight(fontMetrics().lineSpacing() * 2 + 2);
        setCursor(Qt::PointingHandCursor);
        setToolTip(text);
        // Reached by Tab and run on Return or Space as a click is; named by its message.
        setFocusPolicy(Qt::TabFocus);
        setAccessibleName(text);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && onClick) onClick();
    }
    void keyPressEvent(QKeyEvent* event) override {
        const int key = event->key();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && onClick && !event->isAutoRepeat()) {
            event->accept();
            onClick();
            return;
        }
        QLabel::keyPressEvent(event);
    }
    void paintEvent(QPaintEvent* event) override {
        QLabel::paintEvent(event);
        if (!hasFocus()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette::accent(), 1.5));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 4, 4);
    }
    void focusInEvent(QFocusEvent* event) override {
        QLabel::focusInEvent(event);
        update();
    }
    void focusOutEvent(QFocusEvent* event) override {
        QLabel::focusOutEvent(event);
        update();
    }
};

QString sourceTitle(models::ModelSourcePreference preference) {
    switch (preference) {
        case models::ModelSourcePreference::automatic: return localizedText("自动选择");
        case models::ModelSourcePreference::huggingFace: return "Hugging Face";
        case models::ModelSourcePreference::modelScope: return "ModelScope";
    }
    return {};
}

}  // namespace

DependencyModelsSection::DependencyModelsSection(AppShellState& shell, const platform::Clock& clock, QWidget* parent)
    : QWidget(parent), shell_(shell), clock_(clock) {
    setObjectName("analytics.dependencies");
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(12);
    render();
}

void DependencyModelsSection::queueRender() {
    if (renderQueued_) return;
    renderQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        renderQueued_ = false;
        render();
    });
}

void DependencyModelsSection::snapshotsChanged() {
    for (const auto& snapshot : shell_.dependencyDownloadSnapshots())
        if (overview::isActiveDownload(snapshot.status)) validationResults_.erase(snapshot.id);
}

bool DependencyModelsSection::showsCopied(const std::string& value) const {
    const auto copied = copied_.find(value);
    return copied != copied_.end() && clock_.steadyNow() - copied->second < kCopyFeedback;
}

void DependencyModelsSection::render() {
    // An open source menu belongs to a card: the cards are rebuilt once it closes, not under the pointer.
    if (auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        for (QWidget* owner = popup->parentWidget(); owner; owner = owner->parentWidget())
            if (owner == this) {
                connect(popup, &QMenu::aboutToHide, this, &DependencyModelsSection::queueRender, Qt::UniqueConnection);
                return;
            }
    }
    while (auto* item = layout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    grid_ = nullptr;
    gridLayout_ = nullptr;
    auto* title = label(localizedText("依赖"), this, 16, palette::primaryText(), "analytics.dependencies.title");
    title->setFont(uiFont(16, QFont::DemiBold));
    layout_->addWidget(title);
    const auto& snapshots = shell_.dependencyDownloadSnapshots();
    if (snapshots.empty()) {
        auto* empty = label(localizedText("暂无依赖模型"), this, 12, palette::withOpacity(palette::secondaryText(), 0.7),
                            "analytics.dependencies.empty");
        empty->setContentsMargins(0, 4, 0, 4);
        layout_->addWidget(empty);
        return;
    }
    grid_ = new QWidget(this);
    grid_->setObjectName("analytics.dependencies.grid");
    gridLayout_ = new AdaptiveGridLayout(390, 16, 16, grid_);
    for (const auto& snapshot : snapshots) gridLayout_->addWidget(makeCard(snapshot));
    layout_->addWidget(grid_);
}

QWidget* DependencyModelsSection::makeCard(const models::DownloadArtifactSnapshot& snapshot) {
    auto* card = new CardPanel(grid_);
    card->setObjectName(qs("dependency.card." + snapshot.id));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(16, 16, 16, 16 + 13);
    column->setSpacing(9);
    const bool active = overview::isActiveDownload(snapshot.status);
    const bool changing = snapshot.isChangingSource.value_or(false);

    auto* header = hbox(8);
    auto* title = label(localizedText(overview::isOptionalArtifact(snapshot.id) ? "依赖模型（可选）" : "依赖模型"), card, 14,
                        palette::primaryText(), "dependency.title");
    title->setFont(uiFont(14, QFont::Medium));
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(label(changing ? localizedText("正在切换来源…") : qs(overview::dependencyStatusLabel(snapshot.status)),
                            card, 12, palette::secondaryText(), "dependency.status"));
    column->addLayout(header);

    auto* name = label(qs(snapshot.name), card, 28, palette::primaryText(), "dependency.name");
    name->setFont(uiFont(28, QFont::DemiBold));
    name->setContentsMargins(0, 9, 0, 9);
    name->setMinimumWidth(0);
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(name);
    column->addWidget(sourceRow(snapshot, card));

    if (!active) {
        auto* licence = hbox(8);
        licence->addWidget(label(localizedText("使用许可"), card, 12, palette::secondaryText()));
        licence->addStretch(1);
        licence->addWidget(label(qs(overview::trustedLicenseName(snapshot.modelID, shell_.downloadCenter().catalog())), card,
                                 12, palette::secondaryText(), "dependency.licenseName"));
        licence->addWidget(label("·", card, 12, palette::secondaryText()));
        auto* show = linkButton(localizedText(snapshot.licenseReady.value_or(true) ? "查看许可" : "重试获取许可"),
                                "dependency.license", card);
        show->setToolTip(localizedText("在 Finder 中查看许可文件"));
        show->setEnabled(!changing);
        connect(show, &QAbstractButton::clicked, this, [this, id = snapshot.id] { shell_.showModelLicense(id); });
        licence->addWidget(show);
        column->addLayout(licence);
        const bool expanded = expanded_.count(snapshot.id) > 0;
        if (expanded) {
            column->addWidget(detailRow("Model ID", qs(snapshot.modelID), snapshot.modelID, card));
            column->addWidget(detailRow(localizedText("版本"), qs(snapshot.version), std::nullopt, card));
        }
        column->addWidget(detailRow(localizedText("下载时间"), qs(overview::dependencyDownloadTimeText(snapshot)), std::nullopt, card));
        if (expanded)
            column->addWidget(detailRow(localizedText("文件"), qs(overview::groupedInteger(snapshot.fileCount)), std::nullopt, card));
        column->addWidget(detailRow(localizedText("文件大小"),
                                    snapshot.totalBytes ? qs(L10n::byteCountString(*snapshot.totalBytes)) : localizedText("尚未下载"),
                                    std::nullopt, card));
        if (expanded)
            column->addWidget(detailRow(localizedText("清单指纹"),
                                        snapshot.fingerprint ? qs(*snapshot.fingerprint) : localizedText("尚未校验"),
                                        snapshot.fingerprint, card));
        if (snapshot.lastError && !snapshot.lastError->empty() && !overview::hasDeepFailureOnRecord(snapshot)) {
            auto* error = new ErrorLink(qs(*snapshot.lastError), card);
            error->setObjectName("dependency.error");
            error->onClick = [this] { if (openFailureDrawer) openFailureDrawer(); };
            column->addWidget(error);
        }
        if (overview::showsVerificationRow(snapshot, validating_, validationResults_))
            column->addWidget(verificationRow(snapshot, card));
        column->addWidget(actionRow(snapshot, card));
    } else {
        column->addSpacing(3);
        column->addWidget(new Bar(snapshot.fractionCompleted, card));
        auto* sizes = hbox(4);
        QFont digits("DejaVu Sans Mono");
        digits.setPixelSize(11);
        auto* downloaded = label(qs(L10n::byteCountString(snapshot.downloadedBytes)) + " / " +
                                     (snapshot.totalBytes ? qs(L10n::byteCountString(*snapshot.totalBytes)) : localizedText("大小未知")),
                                 card, 11, palette::secondaryText(), "dependency.sizes");
        downloaded->setFont(digits);
        sizes->addWidget(downloaded);
        sizes->addStretch(1);
        auto* percent = label(QString::number(std::lround(std::clamp(snapshot.fractionCompleted, 0.0, 1.0) * 100)) + "%", card,
                              11, palette::secondaryText(), "dependency.percent");
        percent->setFont(digits);
        sizes->addWidget(percent);
        column->addLayout(sizes);
        auto* pause = smallButton(localizedText("暂停"), "dependency.pause", card);
        pause->setToolTip(localizedText("暂停"));
        connect(pause, &QAbstractButton::clicked, this,
                [this, id = snapshot.id] { shell_.performModelDownloadAction(id, ModelDownloadAction::pause); });
        column->addWidget(pause, 0, Qt::AlignLeft);
    }
    column->addStretch(1);
    return card;
}

QWidget* DependencyModelsSection::detailRow(const QString& title, const QString& value,
                                            const std::optional<std::string>& copy, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName("dependency.row." + title);
    row->setFixedHeight(18);
    auto* layout = hbox(4);
    row->setLayout(layout);
    layout->addWidget(label(title, row, 12, palette::secondaryText()), 0);
    layout->addStretch(1);
    auto* text = new ElidedLabel(value, Qt::ElideMiddle, row);
    text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    text->setMinimumWidth(40);
    text->setAccessibleName(value);
    text->setObjectName("dependency.value");
    text->setFont(uiFont(12));
    colour(text, palette::secondaryText());
    layout->addWidget(text, 2);
    if (copy) layout->addWidget(copyButton(*copy, row));
    return row;
}

QWidget* DependencyModelsSection::copyButton(const std::string& value, QWidget* parent) {
    const bool copied = showsCopied(value);
    auto* button = new CopyGlyphButton(copied, parent);
    button->setObjectName("dependency.copy");
    button->setProperty("copied", copied);
    button->setToolTip(localizedText(copied ? "已复制" : "复制"));
    button->setAutoRaise(true);
    button->setFixedSize(20, 20);
    button->setFont(uiFont(11));
    button->setCursor(Qt::PointingHandCursor);
    connect(button, &QToolButton::clicked, this, [this, value] { copyValue(value); });
    return button;
}

void DependencyModelsSection::copyValue(const std::string& value) {
    auto* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(qs(value));
    if (clipboard->text() != qs(value)) return;  // a write that did not take gives no feedback
    // The first of overlapping copies decides when the feedback ends.
    if (!showsCopied(value)) copied_[value] = clock_.steadyNow();
    QTimer::singleShot(kCopyFeedback, this, [this] { queueRender(); });
    queueRender();
}

QWidget* DependencyModelsSection::sourceRow(const models::DownloadArtifactSnapshot& snapshot, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName("dependency.source");
    row->setFixedHeight(18);
    auto* layout = hbox(4);
    row->setLayout(layout);
    layout->addWidget(label(localizedText("来源"), row, 12, palette::secondaryText()));
    layout->addStretch(1);
    const std::string target = overview::sourceLinkTarget(snapshot.source);
    const QUrl url(qs(target), QUrl::StrictMode);
    if (!snapshot.source.empty() && url.isValid() && !url.host().isEmpty()) {
        // The address cut in the middle to the room a card of the narrowest column leaves it.
        const QString shown = QFontMetrics(uiFont(12)).elidedText(qs(snapshot.source), Qt::ElideMiddle, 200);
        auto* link = linkButton(shown, "dependency.sourceLink", row);
        link->setToolTip(qs(snapshot.source));
        connect(link, &QAbstractButton::clicked, this, [url] { QDesktopServices::openUrl(url); });
        layout->addWidget(link);
        layout->addWidget(copyButton(target, row));
    } else {
        layout->addWidget(label(localizedText("自动选择"), row, 12, palette::secondaryText(), "dependency.sourceAutomatic"));
    }
    auto* menuButton = new QToolButton(row);
    menuButton->setObjectName("dependency.sourceMenu");
    menuButton->setText("⌄");
    menuButton->setAutoRaise(true);
    menuButton->setFixedSize(18, 18);
    menuButton->setToolTip(localizedText("选择模型下载源"));
    menuButton->setCursor(Qt::PointingHandCursor);
    menuButton->setPopupMode(QToolButton::InstantPopup);
    menuButton->setStyleSheet("QToolButton::menu-indicator{image:none;}");
    menuButton->setEnabled(!snapshot.isChangingSource.value_or(false));
    auto* menu = new QMenu(menuButton);
    menu->setObjectName("dependency.sourceMenu.items");
    const auto current = snapshot.sourcePreference.value_or(models::ModelSourcePreference::automatic);
    for (const auto preference : {models::ModelSourcePreference::automatic, models::ModelSourcePreference::huggingFace,
                                  models::ModelSourcePreference::modelScope}) {
        QAction* action = menu->addAction(sourceTitle(preference));
        action->setObjectName(qs(std::string("dependency.source.") + models::rawValue(preference)));
        action->setCheckable(true);
        action->setChecked(preference == current);
        connect(action, &QAction::triggered, this, [this, snapshot, preference] { chooseSource(snapshot, preference); });
    }
    menuButton->setMenu(menu);
    layout->addWidget(menuButton);
    return row;
}

QWidget* DependencyModelsSection::verificationRow(const models::DownloadArtifactSnapshot& snapshot, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName("dependency.verification");
    auto* layout = hbox(8);
    row->setLayout(layout);
    layout->addWidget(label(localizedText("深度校验"), row, 12, palette::secondaryText()));
    layout->addStretch(1);
    layout->addSpacing(8);
    const auto verify = [&](const char* key) {
        auto* button = linkButton(localizedText(key), "dependency.verify", row);
        connect(button, &QAbstractButton::clicked, this, [this, id = snapshot.id] { startVerification(id); });
        layout->addWidget(button);
    };
    switch (overview::verificationRowCase(snapshot, validating_, validationResults_)) {
        case overview::VerificationRowCase::running:
            layout->addWidget(label(localizedText("正在校验…"), row, 12, palette::secondaryText(), "dependency.verification.state"));
            break;
        case overview::VerificationRowCase::passed:
            layout->addWidget(label(localizedText("校验通过"), row, 12, palette::secondaryText(), "dependency.verification.state"));
            verify("再次校验");
            break;
        case overview::VerificationRowCase::failed: {
            layout->addWidget(label(localizedText("校验未通过"), row, 12, palette::red(), "dependency.verification.state"));
            verify("再次校验");
            auto* repair = linkButton(localizedText("立即修复"), "dependency.repair", row);
            connect(repair, &QAbstractButton::clicked, this, [this, id = snapshot.id] { requestRepair(id); });
            layout->addWidget(repair);
            break;
        }
        case overview::VerificationRowCase::notChecked: verify("立即校验"); break;
    }
    return row;
}

QWidget* DependencyModelsSection::actionRow(const models::DownloadArtifactSnapshot& snapshot, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName("dependency.actions");
    auto* layout = hbox(12);
    layout->setContentsMargins(0, 4, 0, 0);
    row->setLayout(layout);
    if (const auto primary = overview::primaryDownloadButton(snapshot, validationResults_)) {
        auto* button = smallButton(localizedText(primary->title), "dependency.primary", row);
        button->setToolTip(button->text());
        connect(button, &QAbstractButton::clicked, this,
                [this, id = snapshot.id, action = primary->action] { shell_.performModelDownloadAction(id, action); });
        layout->addWidget(button);
    }
    if (overview::showsFolderAndDetails(snapshot.status)) {
        auto* reveal = smallButton(localizedText("在 Finder 中查看"), "dependency.reveal", row);
        connect(reveal, &QAbstractButton::clicked, this, [this, id = snapshot.id] { shell_.revealModelFolder(id); });
        layout->addWidget(reveal);
        auto* details = smallButton(localizedText(expanded_.count(snapshot.id) ? "隐藏技术详情" : "显示技术详情"),
                                    "dependency.details", row);
        connect(details, &QAbstractButton::clicked, this, [this, id = snapshot.id] { toggleDetails(id); });
        layout->addWidget(details);
    }
    layout->addStretch(1);
    return row;
}

void DependencyModelsSection::toggleDetails(const std::string& artifactID) {
    if (!expanded_.erase(artifactID)) expanded_.insert(artifactID);
    queueRender();
}

void DependencyModelsSection::startVerification(const std::string& artifactID) {
    if (validating_.count(artifactID)) return;
    validating_.insert(artifactID);
    validationResults_.erase(artifactID);
    queueRender();
    QPointer<DependencyModelsSection> self(this);
    shell_.verifyModelArtifact(artifactID, [self, artifactID](bool passed) {
        if (!self) return;
        self->validationResults_[artifactID] = passed;
        self->validating_.erase(artifactID);
        self->queueRender();
    });
}

void DependencyModelsSection::requestRepair(const std::string& artifactID) {
    QPointer<DependencyModelsSection> self(this);
    shell_.modelFolderExists(artifactID, [self, artifactID](bool exists) {
        if (!self) return;
        ++self->repairChecks_;
        self->repairRepositoryExists_ = exists;
        self->repairPromptArtifactID_ = artifactID;
        self->showRepairPrompt(artifactID, exists);
    });
}

void DependencyModelsSection::showRepairPrompt(const std::string& artifactID, bool repositoryExists) {
    if (repairPrompt_) repairPrompt_->close();
    auto* box = new QMessageBox(this);
    box->setObjectName("dependency.repairPrompt");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setText(localizedText("立即修复模型？"));
    box->setInformativeText(localizedText(repositoryExists
                                              ? "修复将删除当前模型目录并重新下载。使用此模型的后台任务可能会暂时等待，是否继续？"
                                              : "模型目录不存在，Tessaril 将重新下载一份完整模型。是否继续？"));
    auto* confirm = box->addButton(localizedText("立即修复"), QMessageBox::DestructiveRole);
    confirm->setObjectName("dependency.repairPrompt.confirm");
    auto* cancel = box->addButton(localizedText("取消"), QMessageBox::RejectRole);
    cancel->setObjectName("dependency.repairPrompt.cancel");
    box->setDefaultButton(cancel);
    // Every way out clears the prompt first; only the destructive button repairs.
    connect(box, &QMessageBox::finished, this, [this, box, confirm, artifactID] {
        repairPromptArtifactID_.reset();
        if (box->clickedButton() == confirm) shell_.repairDependency(artifactID);
    });
    repairPrompt_ = box;
    box->open();
}

void DependencyModelsSection::chooseSource(const models::DownloadArtifactSnapshot& snapshot,
                                           models::ModelSourcePreference preference) {
    const auto current = snapshot.sourcePreference.value_or(models::ModelSourcePreference::automatic);
    if (preference == current) return;
    if (snapshot.blocksSourceChange(preference)) {
        pendingSourcePreference_ = preference;
        sourcePromptArtifactID_ = snapshot.id;
        showSourcePrompt(snapshot);
        return;
    }
    shell_.switchModelDownloadSource(snapshot.id, preference);
}

void DependencyModelsSection::showSourcePrompt(const models::DownloadArtifactSnapshot& snapshot) {
    if (sourcePrompt_) sourcePrompt_->close();
    auto* box = new QMessageBox(this);
    box->setObjectName("dependency.sourcePrompt");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    box->setText(localizedText("切换下载源并重新下载？"));
    box->setInformativeText(localizedText(snapshot.status == Status::installed
                                              ? "将删除此模型的本地文件，并从新的下载源完整下载。使用该模型的功能会暂时等待。是否继续？"
                                              : "将停止此模型的下载，删除已下载内容和断点，并从新的下载源重新开始。是否继续？"));
    auto* confirm = box->addButton(localizedText("切换并重新下载"), QMessageBox::DestructiveRole);
    confirm->setObjectName("dependency.sourcePrompt.confirm");
    auto* cancel = box->addButton(localizedText("取消"), QMessageBox::RejectRole);
    cancel->setObjectName("dependency.sourcePrompt.cancel");
    box->setDefaultButton(cancel);
    connect(box, &QMessageBox::finished, this, [this, box, confirm, id = snapshot.id] {
        sourcePromptArtifactID_.reset();
        if (box->clickedButton() == confirm) shell_.switchModelDownloadSource(id, pendingSourcePreference_);
    });
    sourcePrompt_ = box;
    box->open();
}

}  // namespace tessaril::ui
