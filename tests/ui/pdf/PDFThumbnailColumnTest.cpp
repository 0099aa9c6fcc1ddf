// The reading page's thumbnail column: a page rendered before shows its picture as soon as its row is made.

#include <gtest/gtest.h>

#include <QListWidget>

#include "tests/ui/pdf/PDFReadingPageFixture.hpp"
#include "ui/pdf/PDFSidebarRows.hpp"

namespace tessaril::ui {
namespace {

// The rows are made again for a new sidebar width; the pages drawn before come from memory at once, before the
// event loop runs again, rather than after a round through the renderer (an empty box in between).
TEST(PDFThumbnailColumn, ARowMadeAgainShowsItsPageFromMemoryAtOnce) {
    PageFixture f;
    f.waitForPages();
    f.showSidebar();
    auto* thumbnails = f.page->findChild<QListWidget*>("preview.pdf.thumbnails");
    ASSERT_NE(thumbnails, nullptr);
    ASSERT_EQ(thumbnails->count(), 3);
    const auto shown = [&](int row) { return !thumbnails->item(row)->data(kThumbnailImageRole).value<QImage>().isNull(); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown(0) && shown(1) && shown(2); }, 30000));
    f.harness.shell().setPDFReaderSidebarWidth(false, 330);
    ASSERT_EQ(static_cast<ThumbnailDelegate*>(thumbnails->itemDelegate())->scale, 1.5);  // the rows were made again
    for (int row = 0; row < thumbnails->count(); ++row) {
        if (!thumbnails->visualItemRect(thumbnails->item(row)).intersects(thumbnails->viewport()->rect())) continue;
        EXPECT_TRUE(shown(row)) << row;
    }
    EXPECT_TRUE(shown(0));
}

}  // namespace
}  // namespace tessaril::ui
