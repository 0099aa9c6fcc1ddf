#pragma once

// The Links page view over the shared Links ground: the page opened offscreen, its layers found by object
// name, the timers run out on the fake clocks, and pictures written to test-artifacts/links.

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <memory>

#include "tests/ui-links/LinksFixture.hpp"
#include "ui/graph/LinksPageView.hpp"
#include "ui/graph/LinksPageView_impl.hpp"
#include "ui/graph/RelationshipScene.hpp"
#include "ui/kit/AccessibilityPrefs.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril {

using ui::links::LinksPageView;

class LinksView : public LinksFixture {
protected:
    void makeModel() override {}
    void dropView() override { view.reset(); }
    void TearDown() override {
        LinksFixture::TearDown();
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
        ui::AccessibilityPrefs::shared().setReduceMotion(false);
    }
    void language(const char* code) { platform::SettingsStore::standard()->set("appLanguage", code); }
    LinksPageView& open(QSize size = {1000, 900}) {
        shell->isGraphDataReady = true;
        view = std::make_unique<LinksPageView>(*shell, clock);
        view->resize(size);
        view->show();
        // The first layout is installed and reported to the shell, which marks it ready.
        QTest::qWaitFor([&] { return shell->isGraphLayoutReady(); }, 20'000);
        if (!shell->isGraphLayoutReady()) shell->isGraphLayoutReady = true;
        settle();
        return *view;
    }
    LinksPageModel& page() { return view->model(); }
    // Lets the scene's entrance fade and the model's timers finish.
    void finishAnimations() {
        clock.advance(2s);
        view->scene().actions().tick();
        page().actions().tick();
        settle();
    }
    template <typename T = QWidget>
    T* find(const char* name) const {
        return view->findChild<T*>(QString::fromLatin1(name));
    }
    static QWidget* top(const char* name) {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == QLatin1String(name) && widget->isVisible()) return widget;
        return nullptr;
    }
    void settle() {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QTest::qWait(10);
        }
    }
    void grab(const std::string& name) {
        settle();
        const auto directory = fs::path(TESSARIL_SOURCE_DIR) / "test-artifacts" / "links";
        fs::create_directories(directory);
        QPixmap picture = view->grab();
        {
            QPainter painter(&picture);
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (widget == view.get() || !widget->isVisible()) continue;
                painter.drawPixmap(widget->geometry().topLeft() - view->mapToGlobal(QPoint(0, 0)),
                                   widget->grab());
            }
        }
        picture.save(QString::fromStdString((directory / (name + ".png")).string()));
    }
    // A vault with a group of three, a stash of two and linked items on the canvas.
    // Stashes a new "report.txt", opens the stash drawer on it and returns its id.
    std::string stashedTextFile() {
        shell->dragExportRootURL = store->filesURL();
        const auto ids = make({"report.txt"});
        shell->placeGraphItems({ids[0]}, GraphItemPlacement::Location::stash, std::nullopt);
        EXPECT_TRUE(idle());
        open();
        page().openStashDrawer();
        settle();
        return ids[0];
    }

    std::vector<std::string> furnish() {
        const auto ids = make({"Quarterly report with a rather long name.pdf", "notes.md", "budget.xlsx",
                               "photo.png", "draft.txt", "minutes.txt", "plan.txt", "summary.txt"});
        link(ids[0], ids[1]);
        link(ids[0], ids[2]);
        link(ids[4], ids[1]);
        link(ids[5], ids[6]);
        shell->createGraphGroup("Reading", {ids[4], ids[5], ids[6]}, 300, 120);
        EXPECT_TRUE(idle());
        shell->placeGraphItems({ids[3], ids[7]}, GraphItemPlacement::Location::stash, std::nullopt);
        EXPECT_TRUE(idle());
        reloadOrganization();
        return ids;
    }

    std::unique_ptr<LinksPageView> view;
};

}  // namespace tessaril
