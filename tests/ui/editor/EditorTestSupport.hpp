#pragma once

// Shared set-up of the text view tests: an offscreen view found by its objectName, driven by real key
// events, with its refusal beeps counted.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QUndoStack>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "markdown/model/MarkdownLocalization.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/editor/MarkdownNativeTextView.hpp"

// Readable failures: QStrings print as their text.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"';
    for (QChar c : text) {
        if (c == u'\n') *out << "\\n";
        else if (c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() < 0xA0) || c.unicode() == 0xA0 ||
                 (c.unicode() >= 0x2000 && c.unicode() <= 0x206F) || c.unicode() == 0xFFFC)
            *out << "\\u{" << std::hex << unsigned(c.unicode()) << std::dec << "}";
        else *out << QString(c).toStdString();
    }
    *out << '"';
}

namespace tessaril::test {

// Saves a picture of `widget` as test-artifacts/text-view/<name>.png, to look at.
inline std::filesystem::path saveViewPicture(QWidget& widget, const std::string& name) {
    QApplication::processEvents();
    const char* source = std::getenv("TESSARIL_SOURCE_DIR");
    const auto directory = std::filesystem::path(source ? source : ".") / "test-artifacts" / "text-view";
    std::filesystem::create_directories(directory);
    const auto path = directory / (name + ".png");
    widget.grab().save(QString::fromStdString(path.string()));
    return path;
}

// Calls `visit(run, attachment)` for each extension block of `view`'s text, in order.
template <typename Visit>
void forEachExtension(ui::editor::MarkdownNativeTextView& view, Visit visit) {
    view.text().enumerateAttribute(markdown::DisplayKey::attachment, markdown::TextRange{0, view.text().length()},
                                   [&](markdown::TextRange run, const QVariant& value) {
                                       if (auto* e = dynamic_cast<markdown::MarkdownExtensionAttachment*>(
                                               value.value<markdown::MarkdownAttachmentRef>().object.get()))
                                           visit(run, *e);
                                   });
}

// Whether every extension block of `view` has its rendering.
inline bool everyExtensionRendered(ui::editor::MarkdownNativeTextView& view) {
    bool all = true;
    forEachExtension(view, [&](markdown::TextRange, const markdown::MarkdownExtensionAttachment& e) {
        if (e.renderedKey.isEmpty()) all = false;
    });
    return all;
}

// Where the first extension block of `kind` starts, -1 when there is none.
inline qsizetype firstExtensionOf(ui::editor::MarkdownNativeTextView& view, markdown::MarkdownExtensionKind kind) {
    qsizetype found = -1;
    forEachExtension(view, [&](markdown::TextRange run, const markdown::MarkdownExtensionAttachment& e) {
        if (e.kind == kind && found < 0) found = run.location;
    });
    return found;
}

// The notes' shared footprint cache lives as long as the process and keeps the file it was made with; the
// application's quit writes it once more. Made in a test's data folder it would make that folder again
// after the test has removed it, so it is made first in a folder of the process, removed at exit after
// the quit's write.
inline void keepFootprintsOutsideTheTestFolder() {
    static const TempDir home("text-view-footprints");
    static const auto footprints = [] {
        ScopedEnvironment environment;
        environment.set("XDG_DATA_HOME", home.path().string());
        return markdown::MarkdownExtensionFootprintCache::shared();
    }();
    (void)footprints;
}

class EditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        keepFootprintsOutsideTheTestFolder();
        environment.useXdgSandbox(root.path());
        environment.set("TMPDIR", (root / "tmp").string());
        std::filesystem::create_directories(root / "tmp");
        setLanguage("zh-Hans-CN");
    }

    static void setLanguage(const std::string& language) {
        platform::SettingsStore::standard()->set("appLanguage", language);
    }

    // A shown view of the given Markdown, with the caret at 0 and keyboard focus.
    ui::editor::MarkdownNativeTextView& open(const QString& markdown, QSize size = {720, 520}) {
        host = std::make_unique<QWidget>();
        host->resize(size);
        view = new ui::editor::MarkdownNativeTextView(host.get());
        view->setGeometry(QRect(QPoint(0, 0), size));
        view->beepHook = [this] { ++beeps; };
        view->loadMarkdown(markdown);
        host->show();
        view->setFocus();
        QApplication::processEvents();
        return *view;
    }

    ui::editor::MarkdownNativeTextView& find() {
        auto* found = host->findChild<ui::editor::MarkdownNativeTextView*>(QStringLiteral("markdownTextView"));
        EXPECT_NE(found, nullptr);
        return *found;
    }

    // Keys: plain characters are typed; {Return}, {Tab}, {Backtab}, {Left}, {Right}, {Up}, {Down}, {End},
    // {Home}, {BS}, {Del}, {ShiftReturn} are keys.
    void keys(const QString& script) {
        QWidget* target = view;
        for (qsizetype i = 0; i < script.size();) {
            if (script[i] == u'{') {
                const qsizetype close = script.indexOf(u'}', i);
                const QString name = script.mid(i + 1, close - i - 1);
                static const QMap<QString, Qt::Key> named{{"Return", Qt::Key_Return}, {"Tab", Qt::Key_Tab},
                                                          {"Backtab", Qt::Key_Backtab}, {"Left", Qt::Key_Left},
                                                          {"Right", Qt::Key_Right},  {"Up", Qt::Key_Up},
                                                          {"Down", Qt::Key_Down},    {"End", Qt::Key_End},
                                                          {"Home", Qt::Key_Home},    {"BS", Qt::Key_Backspace},
                                                          {"Del", Qt::Key_Delete}};
                if (name == QStringLiteral("ShiftReturn")) QTest::keyClick(target, Qt::Key_Return, Qt::ShiftModifier);
                else if (name == QStringLiteral("CtrlEnd")) QTest::keyClick(target, Qt::Key_End, Qt::ControlModifier);
                else QTest::keyClick(target, named.value(name));
                i = close + 1;
            } else {
                QTest::keyClicks(target, QString(script[i]));
                ++i;
            }
        }
    }

    void undoAll() {
        while (view->documentUndoManager()->canUndo()) view->documentUndoManager()->undo();
    }
    void redoAll() {
        while (view->documentUndoManager()->canRedo()) view->documentUndoManager()->redo();
    }

    TempDir root{"text-view"};
    ScopedEnvironment environment;
    std::unique_ptr<QWidget> host;
    ui::editor::MarkdownNativeTextView* view = nullptr;
    int beeps = 0;
};

}  // namespace tessaril::test
