#pragma once

#include <QDBusConnection>
#include <QString>

#include <optional>

// The keyboard input source the desktop's input method framework has selected, by the name that framework
// gives it. Typing at the start of a paragraph asks whether it is a Chinese one.
namespace tessaril::ui::editor {

// Fcitx 5's current input method on the session bus ("pinyin", "shuangpin", "keyboard-us"), else the global
// engine of IBus on IBus's own bus ("libpinyin", "table:wubi-jidian86", "xkb:us::eng"); none when neither
// answers.
std::optional<QString> currentInputSourceIdentifier();

// Fcitx 5's current input method on `bus`; none when no Fcitx 5 answers there.
std::optional<QString> fcitxInputMethod(const QDBusConnection& bus);
// The name of the global engine of the IBus daemon on `bus` (IBus's own bus); none when no IBus answers there.
std::optional<QString> ibusGlobalEngine(const QDBusConnection& bus);
// Where IBus's own bus listens: "IBUS_ADDRESS" when set, else the address the daemon wrote for this display
// under `configHome` ("$XDG_CONFIG_HOME", or "~/.config") in "ibus/bus/<machine id>-unix-<display>".
std::optional<QString> ibusAddress(const QString& configHome);

}  // namespace tessaril::ui::editor
