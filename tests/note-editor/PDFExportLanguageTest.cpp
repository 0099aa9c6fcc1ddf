// The PDF export dialog stays open across a switch of the interface language and takes the new words.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QSlider>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/editor/MarkdownPDFExport.hpp"
#include "ui/editor/MarkdownPDFExportModal.hpp"
#include "ui/kit/SegmentedPicker.hpp"

namespace tessaril::ui::editor {
namespace {

namespace fs = std::filesystem;

// Takes the language as an argument instead of reading the current setting, so the words of both
// languages are available before and after the switch.
QString exportDialogWords(const char* key, const char* language) {
    return QString::fromStdString(L10n::localizedString(key, language));
}

// Compares the whole text of every label at any depth below the dialog. Hidden labels count too,
// so a text can be found while it is not on screen.
bool exportDialogShowsLabel(const QWidget& modal, const QString& text) {
    for (const QLabel* shown : modal.findChildren<QLabel*>())
        if (shown->text() == text) return true;
    return false;
}

TEST(PDFExportLanguage, TheOpenDialogTakesTheWordsOfANewInterfaceLanguage) {
    test::TempDir root{"pdf-language"};
    test::ScopedEnvironment environment;
    environment.useXdgSandbox(root.path());
    fs::create_directories(root / "tmp");
    environment.set("TMPDIR", (root / "tmp").string());
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
    const fs::path file = root / "Plan.md";
    std::ofstream(file) << "# Plan\n\ntext\n";
    const MarkdownPDFExportRequest note{"id-plan", "# Plan\n\ntext\n", file, "Plan.md"};
    // Declared before the dialog, which is built on it, so it is destroyed after the dialog.
    AppShellState shell(nullptr, false);
    shell.markdownPDFExportRequest = note;
    MarkdownPDFExportModal modal(shell, note);
    modal.resize(860, 600);
    modal.show();
    // Keeps the event loop running until the first preview is done, for at most 30 seconds. The
    // check at the end that the preview is not stale depends on starting from a finished one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !modal.model().rendering(); }, 30'000));

    // These three are looked up once and used again after the switch, so the dialog has to relabel
    // its existing widgets rather than build new ones. Buttons and the slider are found anew on
    // each check.
    auto* margins = modal.findChild<QComboBox*>("markdown.pdf.margins");
    auto* orientation = modal.findChild<AppSegmentedPicker*>("markdown.pdf.orientation");
    auto* info = modal.findChild<QLabel*>("markdown.pdf.info");
    const auto button = [&](const char* name) { return modal.findChild<QAbstractButton*>(name); };
    // One text of the dialog: a name for failure messages, the key of its words, and a test of
    // whether the dialog currently shows a given string.
    struct Row {
        const char* what;
        const char* key;
        std::function<bool(const QString&)> shows;
    };
    // The same table is checked in both languages. The information line is compared only at its
    // end because other details come before the orientation, and the row for Cancel uses a key
    // that is itself Chinese text. The functions capture local variables by reference, so the
    // table must not outlive them.
    const std::vector<Row> rows{
        {"the title", "markdown.pdf.title", [&](const QString& t) { return exportDialogShowsLabel(modal, t); }},
        {"the fit line", "markdown.pdf.fitPage", [&](const QString& t) { return exportDialogShowsLabel(modal, t); }},
        {"a section title", "markdown.pdf.margins", [&](const QString& t) { return exportDialogShowsLabel(modal, t); }},
        {"the title hint", "markdown.pdf.titleHint", [&](const QString& t) { return exportDialogShowsLabel(modal, t); }},
        {"the busy text", "markdown.pdf.updating", [&](const QString& t) { return exportDialogShowsLabel(modal, t); }},
        {"the information line", "markdown.pdf.portrait", [&](const QString& t) { return info->text().endsWith(t); }},
        {"the orientation picker", "markdown.pdf.landscape", [&](const QString& t) { return orientation->titles().value(1) == t; }},
        {"the margin menu", "markdown.pdf.marginNarrow", [&](const QString& t) { return margins->itemText(1) == t; }},
        {"Reset", "markdown.pdf.resetDefaults", [&](const QString& t) { return button("markdown.pdf.resetDefaults")->text() == t; }},
        {"Export", "markdown.pdf.export", [&](const QString& t) { return button("markdown.pdf.export")->text() == t; }},
        {"Cancel", "取消", [&](const QString& t) { return button("markdown.pdf.cancel")->text() == t; }},
        {"Retry", "markdown.pdf.retry", [&](const QString& t) { return button("markdown.pdf.retry")->text() == t; }},
        {"the next page button", "markdown.pdf.next", [&](const QString& t) { return button("markdown.pdf.next")->accessibleName() == t; }},
        {"the scale slider", "markdown.pdf.scale",
         [&](const QString& t) { return modal.findChild<QSlider*>("markdown.pdf.scale")->accessibleName() == t; }},
    };
    for (const auto& row : rows) {
        // The two languages must differ for every key; with equal words, the check after the
        // switch would pass even if the widget had never changed.
        ASSERT_NE(exportDialogWords(row.key, "en"), exportDialogWords(row.key, "zh-Hans")) << row.key;
        EXPECT_TRUE(row.shows(exportDialogWords(row.key, "en"))) << row.what;
    }

    // The setting changes before the event goes out, so the dialog finds the new language when it
    // reacts. The setting carries a region, while the expected words are looked up under plain
    // "zh-Hans".
    platform::SettingsStore::standard()->set("appLanguage", "zh-Hans-CN");
    QEvent change(QEvent::LanguageChange);
    // sendEvent delivers the event before it returns and does not take ownership, so an event on
    // the stack is fine and the rows can be checked at once.
    QApplication::sendEvent(&modal, &change);
    for (const auto& row : rows) EXPECT_TRUE(row.shows(exportDialogWords(row.key, "zh-Hans"))) << row.what;
    // Nothing in the test touched the options, so they must still equal the defaults after every
    // control has been relabelled.
    EXPECT_EQ(modal.options(), MarkdownPDFOptions()) << "the settings are kept";
    EXPECT_FALSE(modal.isPreviewStale()) << "the PDF shown stays ready";
    // The screenshot is kept for people to look at; no expectation depends on it.
    const fs::path directory = test::UiHarness::artifactsDirectory() / "note-editor";
    fs::create_directories(directory);
    modal.grab().save(QString::fromStdString((directory / "editor-pdf-dialog-switched-to-zh.png").string()));
    platform::SettingsStore::standard()->set("appLanguage", "en-US");
}

}  // namespace
}  // namespace tessaril::ui::editor
