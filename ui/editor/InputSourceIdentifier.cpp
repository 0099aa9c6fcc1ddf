/*
 * Asks the running input method framework over D-Bus for the name of the selected input source.
 * Fcitx 5 is tried first on the session bus; if it gives nothing, the address of IBus's own bus is
 * worked out, a connection is opened or reused, and the global engine is read from it. A step that
 * fails yields nullopt, with no difference between an absent daemon and a reply of an unexpected
 * shape. The method calls block the calling thread up to a short timeout.
 */
#include "ui/editor/InputSourceIdentifier.hpp"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>

#include "platform/Paths.hpp"

namespace tessaril::ui::editor {

namespace {

// Asked while a key is typed: a framework that does not answer at once counts as none.
constexpr int kInputSourceCallTimeoutMs = 150;

// Gives the first argument as it arrived, so callers must check its type. A timeout comes back as
// an error message and ends as nullopt like any other error.
std::optional<QVariant> firstReplyArgument(const QDBusConnection& bus, const QDBusMessage& call) {
    if (!bus.isConnected()) return std::nullopt;
    const QDBusMessage reply = bus.call(call, QDBus::Block, kInputSourceCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    return reply.arguments().first();
}

// The machine's id does not change while the app runs: read once, not at every space typed.
QString machineID() {
    static const QString id = [] {
        // The first file with content wins. If neither can be read, the empty result is kept as
        // well, and ibusAddress then gives up on the file lookup.
        for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
            QFile file(QString::fromLatin1(path));
            if (file.open(QIODevice::ReadOnly)) {
                const QString read = QString::fromLatin1(file.readAll()).trimmed();
                if (!read.isEmpty()) return read;
            }
        }
        return QString();
    }();
    return id;
}

// IBus names its address file after the display: "unix-0" for ":0.0", "unix-wayland-0" on Wayland.
std::optional<QString> ibusDisplayName() {
    const QString display = qEnvironmentVariable("DISPLAY");
    // DISPLAY comes first, so a Wayland session that also sets it uses the X name. A DISPLAY
    // without a colon ends the search without trying Wayland.
    if (!display.isEmpty()) {
        const qsizetype colon = display.lastIndexOf(u':');
        if (colon < 0) return std::nullopt;
        const QString host = display.left(colon);
        QString number = display.mid(colon + 1);
        // Drops the screen number: "localhost:10.0" has host "localhost" and number "10", which
        // gives "localhost-10".
        if (const qsizetype dot = number.indexOf(u'.'); dot >= 0) number.truncate(dot);
        return (host.isEmpty() ? QStringLiteral("unix") : host) + u'-' + number;
    }
    const QString wayland = qEnvironmentVariable("WAYLAND_DISPLAY");
    if (!wayland.isEmpty()) return QStringLiteral("unix-") + wayland;
    return std::nullopt;
}

}  // namespace

std::optional<QString> fcitxInputMethod(const QDBusConnection& bus) {
    const QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.fcitx.Fcitx5"), QStringLiteral("/controller"),
                                                             QStringLiteral("org.fcitx.Fcitx.Controller1"),
                                                             QStringLiteral("CurrentInputMethod"));
    const auto value = firstReplyArgument(bus, call);
    if (!value || value->typeId() != QMetaType::QString || value->toString().isEmpty()) return std::nullopt;
    return value->toString();
}

std::optional<QString> ibusGlobalEngine(const QDBusConnection& bus) {
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.IBus"), QStringLiteral("/org/freedesktop/IBus"),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << QStringLiteral("org.freedesktop.IBus") << QStringLiteral("GlobalEngine");
    auto value = firstReplyArgument(bus, call);
    // Properties.Get returns its value inside a variant, and that value may be a variant again, so
    // up to two layers are peeled off.
    for (int depth = 0; value && depth < 2 && value->canConvert<QDBusVariant>(); ++depth)
        value = value->value<QDBusVariant>().variant();
    // Qt hands over a structure it has no registered type for as a QDBusArgument, which is then
    // read by hand, field by field.
    if (!value || value->typeId() != qMetaTypeId<QDBusArgument>()) return std::nullopt;
    // An engine description as IBus writes it: its type name, its attachments, then the engine's name.
    const QDBusArgument description = value->value<QDBusArgument>();
    if (description.currentType() != QDBusArgument::StructureType) return std::nullopt;
    description.beginStructure();
    QString typeName;
    description >> typeName;
    if (description.currentType() != QDBusArgument::MapType) return std::nullopt;
    description.beginMap();
    // The attachments are not used. They are read because the fields come in sequence and the name
    // lies behind the map.
    while (!description.atEnd()) {
        QString key;
        QDBusVariant attachment;
        description.beginMapEntry();
        description >> key >> attachment;
        description.endMapEntry();
    }
    description.endMap();
    if (description.currentType() != QDBusArgument::BasicType) return std::nullopt;
    QString name;
    // Reading stops at the name; nothing after it in the structure is needed.
    description >> name;
    if (name.isEmpty()) return std::nullopt;
    return name;
}

std::optional<QString> ibusAddress(const QString& configHome) {
    const QString given = qEnvironmentVariable("IBUS_ADDRESS");
    // An address from the environment wins, and no file is read.
    if (!given.isEmpty()) return given;
    const QString id = machineID();
    const auto display = ibusDisplayName();
    if (id.isEmpty() || !display) return std::nullopt;
    // For machine id "abc" and display ":0" this is "ibus/bus/abc-unix-0" under configHome.
    QFile file(QDir(configHome).filePath(QStringLiteral("ibus/bus/") + id + u'-' + *display));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return std::nullopt;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        // The prefix is 13 characters long. Only it is cut off, so later equals signs stay:
        // "IBUS_ADDRESS=unix:path=/tmp/x" gives "unix:path=/tmp/x". Other lines are skipped.
        if (line.startsWith(QStringLiteral("IBUS_ADDRESS="))) return line.mid(13);
    }
    return std::nullopt;
}

std::optional<QString> currentInputSourceIdentifier() {
    if (auto fcitx = fcitxInputMethod(QDBusConnection::sessionBus())) return fcitx;
    const auto address = ibusAddress(QString::fromStdString(platform::configHome().string()));
    if (!address) return std::nullopt;
    // One connection, named after the address: a daemon started again listens elsewhere.
    const QString name = QStringLiteral("tessaril.ibus:") + *address;
    // For a name already in use Qt returns the existing connection, so repeated calls with the
    // same address do not connect again.
    QDBusConnection bus = QDBusConnection::connectToBus(*address, name);
    if (!bus.isConnected()) {
        // Qt keeps a failed connection under its name too. Removing it lets the next call try
        // afresh instead of getting the dead one back.
        QDBusConnection::disconnectFromBus(name);
        return std::nullopt;
    }
    return ibusGlobalEngine(bus);
}

}  // namespace tessaril::ui::editor
