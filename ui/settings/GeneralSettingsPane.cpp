/*
 * Builds the cards for language, appearance and start at login and keeps them in step with the
 * settings store and the system. Both pickers read their stored value in the constructor and write
 * a new choice straight to the store. The login switch works as a round trip: a toggle registers
 * or unregisters the item, then a worker thread reads the real state and posts it back to the
 * switch. Blocked signals and two flags keep that answer from counting as a new toggle. Labels
 * carry their text key as a property, so a language change can set them again in place.
 */
#include "ui/kit/TintedPanel.hpp"
#include "ui/settings/GeneralSettingsPane.hpp"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

#include <thread>

#include "localization/L10n.hpp"
#include "platform/LoginItem.hpp"
#include "platform/SettingsStore.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/SegmentedPicker.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/settings/SettingsSwitch.hpp"

namespace tessaril::ui {

using namespace palette;

namespace {

// Looks the key up in the language that is current at the call, so calling it again after a
// language change gives the new text.
QString qtext(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

// Same order as the picker's titles; the index is all that links them, so index 2 is both the
// title "Dark" and the stored "dark".
const char* appearanceValues[] = {"system", "light", "dark"};

// A section card: padded 20, rounded 10, the primary colour at 0.045.
class Card final : public TintedPanel {
public:
    explicit Card(QWidget* parent = nullptr) : TintedPanel(10, 0.045, parent) {}
};

// The key of a label's text, so that a new interface language can set it again.
constexpr const char* kTextKey = "tessaril.textKey";

QLabel* heading(const char* key, double size, QWidget* parent) {
    auto* label = new QLabel(qtext(key), parent);
    label->setProperty(kTextKey, QString::fromUtf8(key));
    label->setFont(uiFont(size, QFont::DemiBold));
    return label;
}

// One section: heading, then a card with the label, a gap and the control.
QWidget* section(const char* title, const char* rowLabel, QWidget* control, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(heading(title, 16, box));
    auto* card = new Card(box);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(20, 20, 20, 20);
    auto* label = new QLabel(qtext(rowLabel), card);
    label->setProperty(kTextKey, QString::fromUtf8(rowLabel));
    label->setFont(uiFont(13));
    row->addWidget(label);
    row->addStretch();
    // The constructor makes the controls without a parent; from here on the card owns them.
    control->setParent(card);
    row->addWidget(control);
    column->addWidget(card);
    return box;
}

}  // namespace

GeneralSettingsPane::GeneralSettingsPane(QWidget* parent) : QWidget(parent) {
    setObjectName("settings.pane.general");
    auto settings = platform::SettingsStore::standard();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(22);
    column->addWidget(heading("General", 22, this));

    // Language: a stored "system" becomes the concrete language of the system when the picker is shown.
    auto stored = settings->string("appLanguage").value_or("system");
    if (stored == "system") {
        stored = app_language::localeIdentifier(AppLanguage::system);
        settings->set("appLanguage", stored);
    }
    language_ = new QComboBox;
    language_->setObjectName("settings.general.language");
    language_->setAccessibleName(qtext("Language"));
    language_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Stays -1 when the stored value matches none of the choices; the box then shows no selection.
    int current = -1;
    for (const auto choice : app_language::allCases()) {
        const auto raw = std::string(app_language::rawValue(choice));
        language_->addItem(QString::fromStdString(app_language::optionTitle(choice)), QString::fromStdString(raw));
        if (raw == stored) current = language_->count() - 1;
    }
    language_->setCurrentIndex(current);
    // activated is sent for a user's choice only, so setCurrentIndex above and the new item titles
    // after a language change write nothing to the store.
    connect(language_, &QComboBox::activated, this, [this](int index) {
        platform::SettingsStore::standard()->set("appLanguage", language_->itemData(index).toString().toStdString());
    });
    column->addWidget(section("Language", "Language", language_, this));

    // Appearance.
    theme_ = new AppSegmentedPicker({qtext("Follow System"), qtext("Light"), qtext("Dark")});
    theme_->setObjectName("settings.general.theme");
    theme_->setAccessibleName(qtext("Theme"));
    const auto appearance = settings->string("tessaril.appearance").value_or("system");
    // A stored "light" gives 1; a value outside the table leaves -1, so no segment is passed off
    // as the stored one.
    int chosen = -1;
    for (int i = 0; i < 3; ++i)
        if (appearance == appearanceValues[i]) chosen = i;
    theme_->setSelection(chosen);
    connect(theme_, &AppSegmentedPicker::selectionChosen, this, [this](int index) {
        if (index < 0 || index > 2) return;
        theme_->setSelection(index);
        platform::SettingsStore::standard()->set("tessaril.appearance", appearanceValues[index]);
    });
    column->addWidget(section("Appearance", "Theme", theme_, this));

    // Start at login.
    startup_ = new SettingsSwitch;
    startup_->setFixedSize(startup_->sizeHint());
    startup_->setObjectName("settings.general.launchAtLogin");
    startup_->setAccessibleName(qtext("Launch Tessaril when your computer starts"));
    // With launchesAtLogin_ false, a click sends true: the values differ, the field becomes true
    // and the item is registered. A signal that only repeats the known state ends at the first
    // test.
    connect(startup_, &QAbstractButton::toggled, this, [this](bool on) {
        if (on == launchesAtLogin_) return;
        launchesAtLogin_ = on;
        if (!isRefreshingLoginItem_) applyLaunchAtLogin(on);
    });
    column->addWidget(section("Startup", "Launch Tessaril when your computer starts", startup_, this));

    error_ = new QLabel(this);
    error_->setObjectName("settings.general.error");
    error_->setFont(uiFont(12));
    error_->setWordWrap(true);
    QPalette colours = error_->palette();
    colours.setColor(QPalette::WindowText, red());
    error_->setPalette(colours);
    error_->hide();
    column->addWidget(error_);
    column->addStretch();

    // Only labels with a text key are set again; error_ has none, so a message on show keeps its
    // text.
    retranslateOnLanguageChange(this, [this] {
        for (QLabel* label : findChildren<QLabel*>())
            if (const QVariant key = label->property(kTextKey); key.isValid()) label->setText(qtext(key.toString().toUtf8().constData()));
        language_->setAccessibleName(qtext("Language"));
        // The raw value in the item data stays as it is; only the title changes, so the selection
        // keeps its meaning.
        for (int i = 0; i < language_->count(); ++i)
            if (const auto choice = app_language::fromRawValue(language_->itemData(i).toString().toStdString()))
                language_->setItemText(i, QString::fromStdString(app_language::optionTitle(*choice)));
        theme_->setTitles({qtext("Follow System"), qtext("Light"), qtext("Dark")});
        theme_->setAccessibleName(qtext("Theme"));
        startup_->setAccessibleName(qtext("Launch Tessaril when your computer starts"));
    });
    refreshLoginItem();
}

// The field is set first and the switch's signals are blocked, so showing a state that was read
// never registers or unregisters the item.
void GeneralSettingsPane::setLaunchesAtLogin(bool value) {
    launchesAtLogin_ = value;
    const QSignalBlocker quiet(startup_);
    startup_->setChecked(value);
}

// No message hides the label as well as emptying it, so it takes up no room in the column.
void GeneralSettingsPane::setErrorMessage(std::optional<QString> message) {
    errorMessage_ = std::move(message);
    error_->setText(errorMessage_.value_or(QString()));
    error_->setVisible(errorMessage_.has_value());
}

void GeneralSettingsPane::applyLaunchAtLogin(bool enabled) {
    const auto item = platform::LoginItem::forThisApplication();
    std::optional<QString> failure;
    try {
        if (enabled) item.registerItem();
        else item.unregisterItem();
    } catch (const std::exception& error) {
        // The same arguments go in twice: once with the choice of the template, once to fill its
        // placeholders.
        const std::vector<std::string> arguments{L10n::userMessage(error)};
        failure = QString::fromStdString(L10n::fillPlaceholders(
            L10n::localizedTemplate("backup.loginItemError", L10n::currentLanguageCode(), arguments), arguments));
    }
    // Read again after a failure too: if registering failed and the item is still off, the switch
    // goes back to off while the message says why.
    refreshLoginItem();
    setErrorMessage(failure);
}

// The switch stays disabled from here until the answer arrives, so the user cannot toggle it
// against a state that is still being read.
void GeneralSettingsPane::refreshLoginItem() {
    isRefreshingLoginItem_ = true;
    startup_->setEnabled(false);
    // The entry is read off the main thread; the answer comes back only to a pane that is still there.
    QPointer<GeneralSettingsPane> guard(this);
    // The worker gets its own copy of the item and does not touch the pane; it only carries the
    // guard along, which is tested later on the main thread.
    std::thread([guard, item = platform::LoginItem::forThisApplication()] {
        bool enabled = false;
        try {
            enabled = item.isEnabled();
        } catch (const std::exception&) {
            // A state that cannot be read is shown as off, without a message. Catching it here
            // also matters because an exception leaving the thread's function would end the
            // program.
            enabled = false;
        }
        // qApp is the context because it lives on the main thread and does not depend on the pane;
        // the pane may be gone by then, which the guard finds out.
        QMetaObject::invokeMethod(qApp, [guard, enabled] {
            if (!guard) return;
            guard->setLaunchesAtLogin(enabled);
            guard->isRefreshingLoginItem_ = false;
            guard->startup_->setEnabled(true);
        }, Qt::QueuedConnection);
    }).detach();
}

}  // namespace tessaril::ui
