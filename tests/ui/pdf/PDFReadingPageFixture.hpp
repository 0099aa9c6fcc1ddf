#pragma once

// The reading page over a real shell state (offscreen, temporary XDG folders), made for a fixture PDF of the
// active item as the detail area makes it, and colour helpers for its pictures.

#include <gtest/gtest.h>

#include <QColor>
#include <QTest>
#include <QThreadPool>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "app/shell/AppShellState.hpp"
#include "pdf/PDFMarkupPersistence.hpp"
#include "pdf/PDFThumbnails.hpp"
#include "tests/pdf/PDFFixtures.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/pdf/PDFReadingPage.hpp"

namespace tessaril::ui {

void makeActivePDF(AppShellState& shell);

struct PageFixture {
    test::UiHarness harness;
    std::unique_ptr<PDFReadingPage> page;
    std::filesystem::path file;
    explicit PageFixture(test::UiHarness::Options options = {}, bool pdf = true) : harness(options) {
        file = harness.root() / "A long file name for the reading page of the reader.pdf";
        if (pdf) {
            pdf::test::writeTextPDF(file, 3);
        } else {
            std::ofstream(file) << "this text file only looks like a PDF\n";
        }
        // The detail area shows the reading page of its active item only.
        makeActivePDF(harness.shell());
        EXPECT_TRUE(reopen());
    }
    // Pages and thumbnails still rendering read the environment (fonts): they finish before it is restored.
    ~PageFixture() {
        page.reset();
        QThreadPool::globalInstance()->waitForDone();
        pdf::PDFThumbnailProvider::shared().thumbnailDataNow(QString::fromStdString(file.string()), 0);
    }
    // Makes the page (again) for the file, as the detail page does when its tab comes back.
    bool reopen(bool inDetail = false) {
        page = std::make_unique<PDFReadingPage>(harness.shell(), file, "item-1", nullptr, inDetail);
        page->resize(1100, 760);
        page->show();
        // The file is read on a worker; the page is ready once it has been shown.
        return QTest::qWaitForWindowExposed(page.get()) && QTest::qWaitFor([&] { return !page->isLoading(); }, 30000);
    }
    void waitForPages() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return page->documentView()->visiblePagesRendered(); }, 30000));
    }
    // Writes the queued marks before the folder goes.
    void flushSaves() {
        bool done = false;
        pdf::PDFMarkupPersistence::shared().flushPendingSaves([&](bool, QStringList) { done = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 30000));
    }
    // Shows the sidebar and waits until it has slid open and its list is read.
    void showSidebar(std::optional<PDFMarkupTool> tool = std::nullopt, bool notes = false) {
        harness.shell().pdfReaderSidebars = std::map<std::string, PDFReaderSidebarState>{{"item-1", {true, tool, notes}}};
        auto* column = page->findChild<QWidget*>("preview.pdf.reading-assistant.column");
        const int width = static_cast<int>(harness.shell().pdfReaderSidebarWidth());
        EXPECT_TRUE(QTest::qWaitFor([&] { return column->width() == width && !page->isLoadingIndex(); }, 5000));
    }
};

inline void makeActivePDF(AppShellState& shell) {
    VaultItem item;
    item.id = "item-1";
    item.itemKind = "file";
    item.fileExtension = "pdf";
    shell.activeItem = item;
    shell.documentTabs.modify([](DocumentTabSession& tabs) { tabs.orderedItemIDs = {"item-1"}; });
}

// A translucent colour as it shows over the chrome colour.
inline QColor overChrome(const QColor& colour, const QColor& under = palette::themeChromeColor()) {
    const double a = colour.alphaF();
    const auto mix = [a](double top, double bottom) { return top * a + bottom * (1 - a); };
    return QColor::fromRgbF(static_cast<float>(mix(colour.redF(), under.redF())), static_cast<float>(mix(colour.greenF(), under.greenF())),
                            static_cast<float>(mix(colour.blueF(), under.blueF())));
}

inline int colourDistance(const QColor& a, const QColor& b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

}  // namespace tessaril::ui
