#pragma once

// A PDF view over a fixture file in a temporary folder, with its own save queue on a fake clock.

#include <gtest/gtest.h>

#include <QTest>
#include <QThreadPool>

#include "pdf/PDFMarkupPersistence.hpp"
#include "platform/Clock.hpp"
#include "tests/pdf/PDFFixtures.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/pdf/PDFDocumentView.hpp"

namespace tessaril::ui {

struct ViewFixture {
    tessaril::test::TempDir dir{"pdf-view"};
    // Settings and caches of the view (the note colour, thumbnails) stay in the test's folder.
    tessaril::test::ScopedEnvironment environment;
    platform::FakeClock clock;
    pdf::PDFMarkupPersistence queue{clock};
    PDFDocumentView view;
    QString path;
    explicit ViewFixture(int pages = 3, const QStringList& lines = pdf::test::kFixtureLines) {
        environment.useXdgSandbox(dir.path() / "xdg");
        path = pdf::test::writeTextPDF(dir.path() / "reading.pdf", pages, lines);
        view.setPersistence(&queue);
        view.resize(760, 640);
        view.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
    // Pages still rendering read the environment (fonts): they finish before it is restored.
    ~ViewFixture() { QThreadPool::globalInstance()->waitForDone(); }
    void open() {
        ASSERT_TRUE(view.openFile(path));
        ASSERT_TRUE(QTest::qWaitFor([&] { return view.visiblePagesRendered(); }, 30000));
    }
    QPoint viewPointOf(const QString& phrase, bool end, int page = 0) {
        const auto& text = view.document()->text(page);
        const int at = text.text().indexOf(phrase);
        const int index = end ? at + static_cast<int>(phrase.size()) - 1 : at;
        return view.viewPointFromPage(page, text.glyphRect(index).center()).toPoint();
    }
    void flush() {
        bool done = false;
        queue.flushPendingSaves([&](bool, QStringList) { done = true; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 30000));
    }
};

}  // namespace tessaril::ui
