#pragma once

// What the detail view tests share: a harness with a real vault behind the shell, files imported into it,
// an item opened in the real window, and a text previewer registered for unclassified files (a read-only
// QTextEdit attached to the shell's find coordinator; Markdown files get an editable one that replaces).

#include <QApplication>
#include <QBuffer>
#include <QPainter>
#include <QTest>
#include <QTextEdit>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/shell/AppShellState.hpp"
#include "tests/support/UiHarness.hpp"
#include "tests/support/StoreHold.hpp"
#include "ui/detail/DocumentInspectorView.hpp"
#include "ui/detail/ItemDetailView.hpp"
#include "ui/detail/PreviewRegistry.hpp"
#include "ui/detail/TextEditFindTarget.hpp"
#include "ui/window/PageViews.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::test {

inline constexpr int kDetailWait = 60'000;


// A PNG of the given size: its left half blue, the rest the colour.
inline std::string pngBytes(QSize size, QColor colour) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QPainter(&image).fillRect(QRect(0, 0, size.width() / 2, size.height()), QColor(30, 90, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

inline void registerTestTextPreview() {
    ui::registerPreview(ui::PreviewKind::unclassified, [](const ui::PreviewContext& context, QWidget* parent) -> QWidget* {
        auto* edit = new QTextEdit(parent);
        edit->setObjectName("test.textPreview");
        edit->setAccessibleName("Document text");
        std::ifstream file(context.url, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        edit->setPlainText(QString::fromStdString(text));
        const bool markdown = context.url.extension() == ".md";
        edit->setReadOnly(!markdown);
        auto* target = new ui::TextEditFindTarget(edit, markdown);
        context.shell->documentFind().attach(target);
        return edit;
    });
}

class DetailFixture {
public:
    explicit DetailFixture(std::string language = "en-US", QSize size = {1280, 820})
        : harness({.language = std::move(language), .windowSize = size}) {
        store = std::make_shared<VaultStore>(harness.root() / "detail-vault");
        auto& shell = harness.shell();
        shell.store = store;
        shell.dragExportRootURL = store->filesURL();
        shell.documentClock = &harness.clock();
        shell.libraryClock = &harness.clock();
        shell.makeMemoryPressureSource = [] { return std::make_unique<platform::ManualMemoryPressureSource>(); };
        ui::registerDetailView(ui::makeDetailPage);
        registerTestTextPreview();
        // The note editor's stand-in: an editable Markdown text view over the note's text.
        ui::registerNoteContent([](AppShellState& shell, const std::string&, QWidget* parent) -> QWidget* {
            auto* edit = new QTextEdit(parent);
            edit->setObjectName("test.textPreview");
            edit->setAccessibleName("Note text");
            edit->setPlainText(QString::fromStdString(shell.noteText()));
            shell.documentFind().attach(new ui::TextEditFindTarget(edit, true));
            return edit;
        });
    }

    VaultItem importFile(const std::string& name, const std::string& content, const std::string& folder = "inbox") {
        const auto source = harness.root() / "sources" / name;
        std::filesystem::create_directories(source.parent_path());
        { std::ofstream(source, std::ios::binary) << content; }
        std::filesystem::create_directories(store->filesURL() / folder);
        const auto result = store->importFiles({source}, folder, false);
        EXPECT_EQ(result.importedPaths.size(), 1u) << name;
        for (const auto& item : store->fetchAllItems())
            if (!result.importedPaths.empty() && item.managedPath == result.importedPaths.front()) return item;
        ADD_FAILURE() << "not imported: " << name;
        return {};
    }

    // Opens the item in the window and waits until its detail page and inspector data are on screen.
    QWidget* open(const VaultItem& item) {
        auto& shell = harness.shell();
        shell.items = store->fetchAllItems();
        shell.openItem(item);
        const bool note = item.itemKind == "note";
        const bool shown = QTest::qWaitFor(
            [&] {
                const auto& open = note ? shell.activeNote() : shell.activeItem();
                return open && open->id == item.id && !shell.isOpeningDetailItem() && (note || shell.detailFileURL()) &&
                       !shell.pendingInspectorItemID();
            },
            kDetailWait);
        EXPECT_TRUE(shown) << item.name;
        UiHarness::settle();
        return UiHarness::find(note ? "note.detail" : "item.detail");
    }

    // Opens a text file whose summary, once its first refresh has run, is `summary` (succeeded), and returns the
    // inspector that shows it.
    ui::DocumentInspectorView* openWithSummary(const std::string& summary) {
        auto& shell = harness.shell();
        shell.processingClock = &harness.clock();
        const auto text = importFile("summarised.txt", "a text");
        if (open(text) == nullptr) return nullptr;
        EXPECT_TRUE(QTest::qWaitFor([&] { return shell.summaryRefreshCount >= 1; }, 10'000));
        UiHarness::settle();
        shell.summaryState = ItemSummaryState{ItemSummaryState::Status::succeeded, summary, std::nullopt, 3};
        UiHarness::settle();
        return UiHarness::find<ui::DocumentInspectorView>("document.inspector");
    }

    UiHarness harness;
    std::shared_ptr<VaultStore> store;
};

}  // namespace tessaril::test
