/*
 * Converts text to Qt strings and builds labels and buttons with their font, colour and object
 * name already set. The widgets belong to the parent passed in.
 */
#include "ui/reading/VoiceDialogParts.hpp"

#include <QFileDialog>
#include <QLabel>

#include "localization/L10n.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::voice_parts {

QString localized(const char* key) { return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode())); }

QString q(const std::string& text) { return QString::fromStdString(text); }

QLabel* label(const QString& text, double size, QFont::Weight weight, const QColor& color, QWidget* parent,
              const char* name) {
    auto* result = new QLabel(text, parent);
    result->setFont(uiFont(size, weight));
    // palette() gives a read-only reference, so a copy is changed and set back. WindowText is the
    // role a QLabel draws plain text with.
    QPalette palette = result->palette();
    palette.setColor(QPalette::WindowText, color);
    result->setPalette(palette);
    result->setWordWrap(true);
    if (name) result->setObjectName(name);
    return result;
}

// The colour is fixed once set, so callers must call this again when the theme changes.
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

// Blocks until the panel closes. Cancelling gives an empty name, returned as nullopt.
std::optional<std::filesystem::path> chooseAudioFile(QWidget* parent) {
    const QString file = QFileDialog::getOpenFileName(
        parent, localized("voice.import"), QString(),
        "Audio and video (*.wav *.wave *.mp3 *.m4a *.aac *.aif *.aiff *.aifc *.caf *.flac *.mp4 *.m4v *.mov)");
    if (file.isEmpty()) return std::nullopt;
    return std::filesystem::path(file.toStdString());
}

}  // namespace tessaril::ui::voice_parts
