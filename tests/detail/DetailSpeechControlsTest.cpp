// The read-aloud controls of the detail area over a stand-in strip and the shell's reading hooks, in the real
// window over a real vault: which items carry them in the inspector (kept across its rebuilds), and when they
// float over the content (only with the inspector hidden and the shown document being read), so one reading
// never has two sets of controls on screen. Pictures in test-artifacts/detail/.

#include <gtest/gtest.h>

#include <QLabel>
#include <QGraphicsEffect>
#include <QLayout>

#include "tests/detail/DetailTestSupport.hpp"
#include "ui/detail/DetailSpeechControls.hpp"
#include "ui/detail/DocumentDetailLayout.hpp"
#include "ui/detail/DocumentInspectorView.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"
#include "tests/support/PaintedPaths.hpp"

namespace tessaril {
namespace {

using test::DetailFixture;
using test::UiHarness;

// Stands in for the read-aloud client: a labelled strip that remembers whether it was asked for its heading.
struct StandInStrip {
    StandInStrip() {
        ui::registerDetailSpeechControls([this](AppShellState&, const VaultItem& item, bool showsHeading, QWidget* parent) {
            ++made;
            auto* strip = new QLabel(QString::fromStdString("read " + item.name), parent);
            strip->setObjectName("test.speechStrip");
            strip->setProperty("showsHeading", showsHeading);
            strip->setMinimumHeight(32);
            return strip;
        });
    }
    ~StandInStrip() { ui::registerDetailSpeechControls({}); }
    int made = 0;
};

// The shell's view of the reader, set by hand.
struct ReadingHooks {
    explicit ReadingHooks(AppShellState& shell) : shell(shell) {
        shell.isReadingAloudActive = [this] { return active; };
        shell.readingAloudSourcePath = [this] { return source; };
    }
    ~ReadingHooks() {
        shell.isReadingAloudActive = {};
        shell.readingAloudSourcePath = {};
    }
    void set(bool isActive, std::optional<std::string> path) {
        active = isActive;
        source = std::move(path);
        emit shell.documentTabAudioChanged();
    }
    AppShellState& shell;
    bool active = false;
    std::optional<std::string> source;
};

ui::DocumentDetailLayout* layoutOf(QWidget* page) {
    if (auto* layout = qobject_cast<ui::DocumentDetailLayout*>(page)) return layout;
    return page ? page->findChild<ui::DocumentDetailLayout*>() : nullptr;
}

TEST(DetailSpeechControls, TheInspectorHoldsThemForNotesPDFsAndMarkdownFiles) {
    DetailFixture fixture;
    StandInStrip strips;
    struct Row {
        const char* name;  // a file to import, or nothing for a note
        bool holds;
    };
    const Row rows[] = {{"report.pdf", true}, {"SCAN.PDF", true}, {"plan.md", true}, {"notes.txt", false},
                        {"photo.png", false}, {nullptr, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name ? row.name : "a note");
        const VaultItem item = row.name ? fixture.importFile(row.name, "%PDF-1.4 not really") : fixture.store->createNote("inbox");
        QWidget* page = fixture.open(item);
        ASSERT_NE(page, nullptr);
        auto* layout = layoutOf(page);
        ASSERT_NE(layout, nullptr);
        auto* inspector = layout->inspector();
        QWidget* strip = inspector->speechControls();
        EXPECT_EQ(strip != nullptr, row.holds);
        if (!strip) continue;
        EXPECT_TRUE(strip->property("showsHeading").toBool());
        EXPECT_TRUE(inspector->widget()->isAncestorOf(strip));
        // Under the file information, before everything else.
        auto* column = inspector->widget()->layout();
        EXPECT_EQ(column->indexOf(strip), 1);
        // A rebuild of the column keeps the same strip (an open menu or popover stays).
        const int before = strips.made;
        fixture.harness.shell().summaryState =
            ItemSummaryState{ItemSummaryState::Status::failed, std::nullopt, std::string("model gone"), std::nullopt};
        UiHarness::settle();
        EXPECT_EQ(inspector->speechControls(), strip);
        EXPECT_EQ(strips.made, before);
        EXPECT_TRUE(inspector->widget()->isAncestorOf(strip));
        fixture.harness.shell().summaryState = ItemSummaryState{};
        UiHarness::settle();
        // While the inspector data is gathered the block stays, with the file information and the trash button.
        fixture.harness.shell().pendingInspectorItemID = item.id;
        UiHarness::settle();
        EXPECT_NE(inspector->widget()->findChild<QWidget*>("document.inspector.progress"), nullptr);
        EXPECT_EQ(inspector->speechControls(), strip);
        EXPECT_TRUE(inspector->widget()->isAncestorOf(strip));
        fixture.harness.shell().pendingInspectorItemID = std::nullopt;
        UiHarness::settle();
    }
}

// A file is read aloud when its extension is "pdf" or "md", in any case; a plain file carrying another of the
// note extensions (a text file renamed to ".markdown" keeps its kind) is not, while a note always is.
TEST(DetailSpeechControls, OnlyPDFAndMDFilesAndNotesAreReadAloud) {
    struct Row {
        const char* kind;
        const char* extension;
        bool readable;
    };
    const Row rows[] = {{"file", "md", true},        {"file", "MD", true},      {"file", "Pdf", true},
                        {"file", "markdown", false}, {"file", "MARKDOWN", false}, {"file", "mdown", false},
                        {"file", "txt", false},      {"file", "mdx", false},    {"note", "", true},
                        {"note", "markdown", true}};
    for (const Row& row : rows) {
        VaultItem item;
        item.itemKind = row.kind;
        item.fileExtension = row.extension;
        EXPECT_EQ(ui::isReadableAloud(item), row.readable) << row.kind << " ." << row.extension;
    }
}

// A plain file renamed on disk to a ".md" name shows the read-aloud block in its inspector; renamed to a
// ".markdown" name it shows none.
TEST(DetailSpeechControls, AFileRenamedToAnMDNameHoldsThemInItsInspector) {
    DetailFixture fixture;
    StandInStrip strips;
    struct Row {
        const char* name;
        bool holdsControls;
    };
    for (const Row row : {Row{"plan.md", true}, Row{"plan.markdown", false}}) {
        SCOPED_TRACE(row.name);
        const VaultItem text = fixture.importFile(std::string("draft-") + row.name + ".txt", "# Plan\n\nRead me.\n");
        const auto from = fixture.store->managedFileURL(text.managedPath);
        std::filesystem::rename(from, from.parent_path() / row.name);
        fixture.store->reconcileWithFileSystem();
        std::optional<VaultItem> renamed;
        for (const auto& item : fixture.store->fetchAllItems())
            if (item.id == text.id) renamed = item;
        ASSERT_TRUE(renamed);
        ASSERT_EQ(renamed->name, row.name);
        QWidget* page = fixture.open(*renamed);
        ASSERT_NE(page, nullptr);
        auto* layout = layoutOf(page);
        ASSERT_NE(layout, nullptr);
        QWidget* strip = layout->inspector()->speechControls();
        if (!row.holdsControls) {
            EXPECT_EQ(strip, nullptr);
            continue;
        }
        ASSERT_NE(strip, nullptr);
        EXPECT_TRUE(layout->inspector()->widget()->isAncestorOf(strip));
    }
}

TEST(DetailSpeechControls, WithoutAReadAloudClientNothingIsShown) {
    DetailFixture fixture;
    ReadingHooks hooks(fixture.harness.shell());
    const auto item = fixture.importFile("report.pdf", "%PDF-1.4 not really");
    auto* layout = layoutOf(fixture.open(item));
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->inspector()->speechControls(), nullptr);
    EXPECT_EQ(layout->floatingSpeechControls(), nullptr);
    fixture.harness.shell().isDocumentInspectorVisible = false;
    hooks.set(true, fixture.harness.shell().detailFileURL()->string());
    UiHarness::settle();
    EXPECT_EQ(layout->findChild<QWidget*>("detail.speechControls.floating"), nullptr);
}

TEST(DetailSpeechControls, TheyFloatWhileTheInspectorIsHiddenAndTheShownDocumentIsRead) {
    DetailFixture fixture;
    StandInStrip strips;
    auto& shell = fixture.harness.shell();
    ReadingHooks hooks(shell);
    const auto item = fixture.importFile("report.pdf", "%PDF-1.4 not really");
    auto* layout = layoutOf(fixture.open(item));
    ASSERT_NE(layout, nullptr);
    auto* floating = layout->floatingSpeechControls();
    ASSERT_NE(floating, nullptr);
    EXPECT_FALSE(floating->controls()->property("showsHeading").toBool());
    const std::string shown = shell.detailFileURL()->string();
    const std::string spelledOtherwise = (shell.detailFileURL()->parent_path() / "." / shell.detailFileURL()->filename()).string();

    enum class Source { shown, spelledOtherwise, another, none };
    struct Row {
        const char* what;
        bool inspectorVisible;
        bool reading;
        Source source;
        bool floats;
    };
    const Row rows[] = {
        {"inspector hidden, reading the shown file", false, true, Source::shown, true},
        {"the same file spelled otherwise", false, true, Source::spelledOtherwise, true},
        {"inspector visible while reading it", true, true, Source::shown, false},
        {"reading another document", false, true, Source::another, false},
        {"the reader idle", false, false, Source::shown, false},
        {"active without a source while a file is shown", false, true, Source::none, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        shell.isDocumentInspectorVisible = row.inspectorVisible;
        std::optional<std::string> source;
        if (row.source == Source::shown) source = shown;
        if (row.source == Source::spelledOtherwise) source = spelledOtherwise;
        if (row.source == Source::another) source = (fixture.harness.root() / "other.pdf").string();
        hooks.set(row.reading, source);
        EXPECT_EQ(floating->isPresented(), row.floats);
        // It reaches its place (and leaves) within its animation.
        EXPECT_TRUE(QTest::qWaitFor([&] { return floating->isVisible() == row.floats; }, 10'000));
        if (row.floats) {
            const QRect panel = floating->panelRect().translated(floating->pos());
            EXPECT_EQ(panel.width(), ui::FloatingSpeechControls::kWidth);
            EXPECT_TRUE(QTest::qWaitFor([&] {
                const QRect now = floating->panelRect().translated(floating->pos());
                return now.bottom() + 1 == layout->height() - ui::FloatingSpeechControls::kBottomGap;
            }, 10'000));
            const QRect placed = floating->panelRect().translated(floating->pos());
            const int contentWidth = layout->width() - (row.inspectorVisible ? layout->inspector()->width() : 0);
            EXPECT_NEAR(placed.center().x(), contentWidth / 2, 1);
        }
        // Never two strips on screen for one reading.
        const bool inspectorStrip = layout->inspector()->isVisible() && layout->inspector()->speechControls();
        EXPECT_FALSE(inspectorStrip && floating->isVisible());
    }
    // Floating over the page being read, in both looks.
    shell.isDocumentInspectorVisible = false;
    hooks.set(true, shown);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return floating->panelRect().translated(floating->pos()).bottom() + 1 == layout->height() - ui::FloatingSpeechControls::kBottomGap;
    }, 10'000));
    // The panel is the chrome colour inside continuous corners of 24.
    {
        const QRectF panel = floating->panelRect();
        test::PaintedPaths paths(floating->size());
        // Its fade, at full opacity now, would hand the painting over as one picture.
        if (auto* fade = floating->graphicsEffect()) fade->setEnabled(false);
        floating->render(&paths);
        if (auto* fade = floating->graphicsEffect()) fade->setEnabled(true);
        int shapes = 0;
        for (const auto& painted : paths.paintedWithin(panel))
            if (painted.filled && painted.fill == ui::palette::themeChromeColor() &&
                test::PaintedPaths::sameOutline(painted.path, ui::continuousRoundedRect(panel, 24)))
                ++shapes;
        EXPECT_GE(shapes, 1);
    }
    fixture.harness.grab("detail", "detail-speech-floating-light-en");
    fixture.harness.setAppearance(ui::ThemeAppearance::dark);
    UiHarness::settle();
    fixture.harness.grab("detail", "detail-speech-floating-dark-en");
    hooks.set(false, std::nullopt);
    shell.isDocumentInspectorVisible = true;
}

TEST(DetailSpeechControls, TheFloatingControlsComeFromTheInspectorsAndGoBackThere) {
    DetailFixture fixture;
    StandInStrip strips;
    auto& shell = fixture.harness.shell();
    ReadingHooks hooks(shell);
    const auto item = fixture.importFile("report.pdf", "%PDF-1.4 not really");
    auto* layout = layoutOf(fixture.open(item));
    ASSERT_NE(layout, nullptr);
    auto* floating = layout->floatingSpeechControls();
    ASSERT_NE(floating, nullptr);
    hooks.set(true, shell.detailFileURL()->string());
    const auto panel = [&] { return floating->panelRect().translated(floating->pos()); };
    const auto resting = [&] { return panel().bottom() + 1 == layout->height() - ui::FloatingSpeechControls::kBottomGap; };
    for (const bool reduceMotion : {false, true}) {
        SCOPED_TRACE(reduceMotion ? "reduced motion" : "motion");
        ui::AccessibilityPrefs::shared().setReduceMotion(reduceMotion);
        QWidget* strip = layout->inspector()->speechControls();
        ASSERT_NE(strip, nullptr);
        const QRect inInspector(strip->mapTo(layout, QPoint(0, 0)), strip->size());
        shell.isDocumentInspectorVisible = false;
        ASSERT_TRUE(floating->isPresented());
        // It sets out from the inspector's controls (under reduced motion it only fades in where it rests).
        if (reduceMotion) {
            EXPECT_TRUE(resting());
        } else {
            EXPECT_LE((panel().center() - inInspector.center()).manhattanLength(), 2);
        }
        ASSERT_TRUE(QTest::qWaitFor(resting, 10'000));
        // The inspector back: it leaves (towards the inspector's controls) and is gone.
        shell.isDocumentInspectorVisible = true;
        EXPECT_FALSE(floating->isPresented());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !floating->isVisible(); }, 10'000));
    }
    ui::AccessibilityPrefs::shared().setReduceMotion(false);
    hooks.set(false, std::nullopt);
}

}  // namespace
}  // namespace tessaril
