// The selected keyboard input source, asked of Fcitx 5 on the session bus and of IBus on its own bus, and the
// first-line indent a typed space becomes when that source is a Chinese one.

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMutex>
#include <QProcess>
#include <QThread>

#include <fstream>

#include "tests/support/PrivateSessionBus.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"
#include "ui/editor/InputSourceIdentifier.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using md::TextRange;

// What the stand-in frameworks answer; none: the framework answers with an error, as one that is not running.
struct InputFrameworkAnswers {
    // Held by the handlers while they read an answer and by `answer()` while it writes both, since
    // these run on different threads.
    QMutex lock;
    std::optional<QString> fcitx;
    std::optional<QString> ibus;
};

// A virtual object receives the calls to its path without any declared interface. Only the member
// name is compared here, so a call under another interface name would be answered too. Returning
// false leaves the call unhandled, and Qt then replies with an error of its own.
class StandInFcitxController : public QDBusVirtualObject {
public:
    explicit StandInFcitxController(InputFrameworkAnswers& answers) : answers_(answers) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != QStringLiteral("CurrentInputMethod")) return false;
        QMutexLocker locked(&answers_.lock);
        // Returning true only says the call was handled, so the reply has to be sent here. Without
        // an answer an error goes back at once, which spares the caller a wait for its timeout.
        connection.send(answers_.fcitx ? message.createReply(*answers_.fcitx)
                                       : message.createErrorReply(QStringLiteral("org.fcitx.Error"), QStringLiteral("none")));
        return true;
    }

private:
    InputFrameworkAnswers& answers_;
};

// IBus's "GlobalEngine" property: an engine description (type name, attachments, name, long name, …).
class StandInIBus : public QDBusVirtualObject {
public:
    explicit StandInIBus(InputFrameworkAnswers& answers) : answers_(answers) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // The property name in the call's arguments is not looked at: whichever property is asked
        // for, the engine description comes back.
        if (message.member() != QStringLiteral("Get")) return false;
        QMutexLocker locked(&answers_.lock);
        if (!answers_.ibus) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"), QStringLiteral("none")));
            return true;
        }
        // The fields are read by position, so their order matters: the signature comes out as
        // (sa{sv}ssss), with the engine's name as the third field, right after the map.
        QDBusArgument description;
        description.beginStructure();
        description << QStringLiteral("IBusEngineDesc");
        // The map stays empty, but its key and value types must still be given, as the a{sv} part
        // of the signature is made from them.
        description.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QDBusVariant>());
        description.endMap();
        description << *answers_.ibus << QStringLiteral("An engine") << QStringLiteral("") << QStringLiteral("zh");
        description.endStructure();
        // The outer QDBusVariant is the single variant that a property Get returns; the structure
        // travels inside it.
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(description)))));
        return true;
    }

private:
    InputFrameworkAnswers& answers_;
};

// Both stand-ins on one bus, answering from a thread of their own while the caller blocks in its call.
class StandInInputFrameworks {
public:
    explicit StandInInputFrameworks(const QString& address)
        : fcitx_(new StandInFcitxController(answers)), ibus_(new StandInIBus(answers)) {
        thread_.start();
        fcitx_->moveToThread(&thread_);
        ibus_->moveToThread(&thread_);
        bus_ = QDBusConnection::connectToBus(address, QStringLiteral("test.input-frameworks"));
        // The service names are claimed last, so whoever finds a name on the bus also finds its
        // object. The chain stops at the first failure and leaves `registered` false, which the
        // tests assert before they ask anything.
        registered = bus_.isConnected() && bus_.registerVirtualObject(QStringLiteral("/controller"), fcitx_.get()) &&
                     bus_.registerVirtualObject(QStringLiteral("/org/freedesktop/IBus"), ibus_.get()) &&
                     bus_.registerService(QStringLiteral("org.fcitx.Fcitx5")) &&
                     bus_.registerService(QStringLiteral("org.freedesktop.IBus"));
    }
    ~StandInInputFrameworks() {
        bus_.unregisterObject(QStringLiteral("/controller"));
        bus_.unregisterObject(QStringLiteral("/org/freedesktop/IBus"));
        QDBusConnection::disconnectFromBus(QStringLiteral("test.input-frameworks"));
        thread_.quit();
        thread_.wait();
    }
    // Both answers change under one lock, so no call sees half of a row.
    void answer(std::optional<QString> fcitx, std::optional<QString> ibus) {
        QMutexLocker locked(&answers.lock);
        answers.fcitx = std::move(fcitx);
        answers.ibus = std::move(ibus);
    }

    InputFrameworkAnswers answers;
    bool registered = false;

private:
    QThread thread_;
    std::unique_ptr<StandInFcitxController> fcitx_;
    std::unique_ptr<StandInIBus> ibus_;
    // QDBusConnection has no default constructor, so this holds a placeholder until the
    // constructor body assigns the real connection.
    QDBusConnection bus_{QString()};
};

struct InputSourceRow {
    const char* fcitx;  // nullptr: no Fcitx 5 answers
    const char* ibus;   // nullptr: no IBus answers
    const char* identifier;
    bool chinese;
};

// Fcitx's answer wins whenever there is one: in the second row "keyboard-us" hides IBus's
// "libpinyin", so the source is not Chinese, while the third row has the same IBus engine and no
// Fcitx, and is.
const InputSourceRow kInputSourceRows[] = {
    {"pinyin", "xkb:us::eng", "pinyin", true},
    {"keyboard-us", "libpinyin", "keyboard-us", false},
    {nullptr, "libpinyin", "libpinyin", true},
    {nullptr, "table:wubi-jidian86", "table:wubi-jidian86", true},
    {nullptr, "xkb:us::eng", "xkb:us::eng", false},
    {nullptr, nullptr, nullptr, false},
};

// Null becomes "no answer", which differs from an empty text: that would stay a value.
std::optional<QString> optionalText(const char* text) {
    return text ? std::optional<QString>(QString::fromUtf8(text)) : std::nullopt;
}

TEST(InputSource, EachFrameworkIsAskedOnItsBusAndIBusFindsItsAddress) {
    PrivateSessionBus bus;
    const QString address = QString::fromStdString(bus.address());
    StandInInputFrameworks frameworks(address);
    ASSERT_TRUE(frameworks.registered);
    // A connection name of its own is needed, because connectToBus returns the existing connection
    // when a name is already in use.
    const QDBusConnection client = QDBusConnection::connectToBus(address, QStringLiteral("test.input-client"));
    ASSERT_TRUE(client.isConnected());
    for (const InputSourceRow& row : kInputSourceRows) {
        SCOPED_TRACE(row.identifier ? row.identifier : "none");
        frameworks.answer(optionalText(row.fcitx), optionalText(row.ibus));
        EXPECT_EQ(ui::editor::fcitxInputMethod(client), optionalText(row.fcitx));
        EXPECT_EQ(ui::editor::ibusGlobalEngine(client), optionalText(row.ibus));
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("test.input-client"));

    // IBus's own bus: the variable when set, else the file the daemon wrote for this display.
    TempDir config("input-source-config");
    ScopedEnvironment environment;
    environment.set("IBUS_ADDRESS", "unix:path=/run/given");
    EXPECT_EQ(ui::editor::ibusAddress(QString::fromStdString(config.path().string())), QStringLiteral("unix:path=/run/given"));
    environment.unset("IBUS_ADDRESS");
    environment.set("DISPLAY", ":3.0");
    // The display is set but no file has been written yet, so there is no address to find.
    EXPECT_EQ(ui::editor::ibusAddress(QString::fromStdString(config.path().string())), std::nullopt);
    QFile machine(QStringLiteral("/etc/machine-id"));
    ASSERT_TRUE(machine.open(QIODevice::ReadOnly));
    // The id becomes part of a file name, so the newline that ends the file has to go.
    const std::string id = QString::fromLatin1(machine.readAll()).trimmed().toStdString();
    std::filesystem::create_directories(config.path() / "ibus" / "bus");
    // For display ":3.0" the file name carries only the display number, 3, without the screen. The
    // unnamed stream closes at the end of this statement, so the text is on disk before it is
    // read.
    std::ofstream(config.path() / "ibus" / "bus" / (id + "-unix-3"))
        << "# This file is created by ibus-daemon, please do not modify it.\n"
        << "IBUS_ADDRESS=unix:abstract=/home/u/.cache/ibus/dbus-x,guid=1\nIBUS_DAEMON_PID=42\n";
    // The address itself contains "=" and a comma, so this holds only if everything after the
    // first "=" up to the line's end is taken.
    EXPECT_EQ(ui::editor::ibusAddress(QString::fromStdString(config.path().string())),
              QStringLiteral("unix:abstract=/home/u/.cache/ibus/dbus-x,guid=1"));
}

// The view asks the desktop's framework itself: a space typed at the start of a paragraph before Latin text
// becomes the indent's en space exactly when the selected source is a Chinese one.
class InputSourceTypingTest : public EditorTest {};

TEST_F(InputSourceTypingTest, ASpaceBecomesTheIndentOnlyWithAChineseSource) {
    // The variable marks the inner run; without it the child would start a child again.
    if (qEnvironmentVariable("TESSARIL_INPUT_SOURCE_ON_PRIVATE_BUS").isEmpty()) {
        // Runs this same test again inside a session bus of its own, which IBus's address names too.
        QProcess child;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TESSARIL_INPUT_SOURCE_ON_PRIVATE_BUS", "1");
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        child.setProcessEnvironment(environment);
        // The filter repeats this test's name and must change along with it.
        child.start("dbus-run-session", {"--", QCoreApplication::applicationFilePath(),
                                         "--gtest_filter=InputSourceTypingTest.ASpaceBecomesTheIndentOnlyWithAChineseSource"});
        ASSERT_TRUE(child.waitForFinished(120'000));
        const QByteArray output = child.readAllStandardOutput();
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString() << child.readAllStandardError().toStdString();
        // A filter that matches nothing can also exit with 0, so the output must show that one
        // test really ran.
        EXPECT_NE(output.indexOf("[  PASSED  ] 1 test"), -1) << output.toStdString();
        return;
    }
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_FALSE(address.isEmpty());
    environment.set("IBUS_ADDRESS", address.toStdString());
    StandInInputFrameworks frameworks(address);
    ASSERT_TRUE(frameworks.registered);
    for (const InputSourceRow& row : kInputSourceRows) {
        SCOPED_TRACE(row.identifier ? row.identifier : "none");
        frameworks.answer(optionalText(row.fcitx), optionalText(row.ibus));
        // Each row gets a fresh note, so the space is typed before "hello" and not after an
        // earlier row's. With "pinyin" the text becomes U+2002 and "hello", with "keyboard-us" a
        // plain space and "hello".
        auto& view = open("hello");
        keys(" ");
        EXPECT_EQ(view.text().string(), (row.chinese ? QString(QChar(0x2002)) : QStringLiteral(" ")) + "hello");
    }
}

}  // namespace
}  // namespace tessaril::test
