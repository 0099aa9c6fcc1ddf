#include "ui/assistant/RelayCreationModal.hpp"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/assistant/AppShellAssistantTools.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/assistant/ThemedLabel.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/window/RootLayers.hpp"
#include "ui/window/StandardModalOverlay.hpp"
#include "ui/kit/TypedText.hpp"

namespace tessaril::ui {

using namespace palette;

namespace {

QString qtext(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

bool isBlank(const QString& text) { return text.trimmed().isEmpty(); }

// A multi-line editor with a 1-point border in the secondary colour at 20 % opacity, drawn inside its frame
// (the colour is read at each paint, so it follows the appearance).
class BorderedTextEdit final : public QPlainTextEdit {
public:
    explicit BorderedTextEdit(QWidget* parent) : QPlainTextEdit(parent) {
        setFrameShape(QFrame::NoFrame);
        setViewportMargins(1, 1, 1, 1);
    }

protected:
    bool event(QEvent* event) override {
        const bool handled = QPlainTextEdit::event(event);
        if (event->type() == QEvent::Paint) {
            QPainter painter(this);
            painter.setPen(QPen(withOpacity(secondaryText(), 0.2), 1));
            painter.setBrush(Qt::NoBrush);
            painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        }
        return handled;
    }
};

QPlainTextEdit* editor(const char* name, const char* accessibleKey, int height, QWidget* parent) {
    auto* edit = new BorderedTextEdit(parent);
    edit->setObjectName(name);
    edit->setAccessibleName(qtext(accessibleKey));
    edit->setFont(uiFont(14));
    edit->setFixedHeight(height);
    edit->setTabChangesFocus(true);
    return edit;
}

}  // namespace

RelayCreationModal::RelayCreationModal(AppShellState& shell, AppShellAssistantTools& tools, QWidget* parent)
    : QWidget(parent), shell_(shell), tools_(tools) {
    setObjectName("relay.create.modal");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(18);

    auto* header = new QHBoxLayout;
    header->addWidget(new ThemedLabel(qtext("relay.new"), primaryText, 19, this, QFont::DemiBold));
    header->addStretch();
    close_ = makeModalCloseButton(qtext("关闭"), this);
    close_->setObjectName("relay.create.close");
    connect(close_, &QAbstractButton::clicked, this, [this] { cancel(); });
    header->addWidget(close_);
    column->addLayout(header);

    content_ = new QWidget(this);
    auto* fields = new QVBoxLayout(content_);
    fields->setContentsMargins(0, 0, 0, 0);
    fields->setSpacing(18);
    auto field = [&](const char* labelKey, QWidget* control) {
        auto* box = new QVBoxLayout;
        box->setSpacing(8);
        box->addWidget(new ThemedLabel(qtext(labelKey), primaryText, 14, content_));
        box->addWidget(control);
        fields->addLayout(box);
    };
    name_ = new QLineEdit(content_);
    name_->setObjectName("relay.create.name");
    name_->setPlaceholderText(qtext("relay.namePlaceholder"));
    name_->setFont(uiFont(14));
    field("relay.nameRequired", name_);
    goal_ = editor("relay.create.goal", "relay.goal", 74, content_);
    field("relay.goalRequired", goal_);
    requirements_ = editor("relay.create.requirements", "relay.requirements", 64, content_);
    field("relay.requirementsOptional", requirements_);
    fields->addWidget(new ThemedLabel(qtext("relay.destinationHint"), secondaryText, 12, content_));
    column->addWidget(content_);

    auto* footer = new QVBoxLayout;
    footer->setSpacing(10);
    error_ = new ThemedLabel(QString(), red, 12, this);
    error_->setObjectName("relay.create.error");
    footer->addWidget(error_);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch();
    cancel_ = makeModalActionButton(qtext("取消"), false, this);
    cancel_->setObjectName("relay.create.cancel");
    connect(cancel_, &QAbstractButton::clicked, this, [this] { cancel(); });
    buttons->addWidget(cancel_);
    create_ = makeModalActionButton(qtext("relay.create"), true, this);
    create_->setObjectName("relay.create.submit");
    connect(create_, &QAbstractButton::clicked, this, [this] { submit(); });
    buttons->addWidget(create_);
    footer->addLayout(buttons);
    column->addLayout(footer);

    connect(name_, &QLineEdit::textChanged, this, [this] { refresh(); });
    connect(goal_, &QPlainTextEdit::textChanged, this, [this] { refresh(); });
    connect(name_, &QLineEdit::returnPressed, this, [this] { submit(); });
    // Return creates from anywhere in the dialog; the two text editors keep it for their line breaks.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { submit(); });
    }
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] { cancel(); });
    connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
        if (name == "isCreatingRelay" || name == "relayCreationError") refresh();
    });
    refresh();
}

void RelayCreationModal::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    name_->setFocus();
}

void RelayCreationModal::cancel() {
    if (shell_.isCreatingRelay()) return;
    shell_.isRelayCreationPresented = false;
}

void RelayCreationModal::submit() {
    if (!create_->isEnabled()) return;
    tools_.createRelay(name_->text().toStdString(), typedText(*goal_->document()).toStdString(),
                       typedText(*requirements_->document()).toStdString());
}

void RelayCreationModal::refresh() {
    const bool creating = shell_.isCreatingRelay();
    content_->setEnabled(!creating);
    close_->setEnabled(!creating);
    cancel_->setEnabled(!creating);
    create_->setEnabled(!creating && !isBlank(name_->text()) && !isBlank(typedText(*goal_->document())));
    const auto& error = shell_.relayCreationError();
    error_->setVisible(error.has_value());
    error_->setText(error ? QString::fromStdString(*error) : QString());
}

void registerRelayCreationDialog(AppShellAssistantTools& tools) {
    static AppShellAssistantTools* registered = nullptr;
    const bool first = registered == nullptr;
    registered = &tools;
    if (!first) return;
    registerRootLayer(RootLayerRow{
        12, "layer.relayCreation", 39, false,
        [](const AppShellState& shell) { return shell.isRelayCreationPresented(); },
        [](AppShellState& shell, QWidget* parent) -> QWidget* {
            QPointer<AppShellState> guard(&shell);
            auto dismiss = [guard] {
                if (guard && !guard->isCreatingRelay()) guard->isRelayCreationPresented = false;
            };
            StandardModalOptions options;
            options.onDismiss = dismiss;
            options.closePriority = 39;
            options.width = 540;
            options.maxHeight = 570;
            return new StandardModalOverlay(options, new RelayCreationModal(shell, *registered), parent);
        },
        nullptr, nullptr, nullptr});
}

}  // namespace tessaril::ui
