#pragma once

// A relationship scene in an offscreen GraphView on a fake clock, over items at fixed positions, with the
// interface language and appearance chosen per test and the XDG folders in a temporary directory.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Clock.hpp"
#include "platform/SettingsStore.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDir.hpp"
#include "ui/graph/GraphView.hpp"
#include "ui/graph/RelationshipScene.hpp"
#include "ui/graph/SceneCoordinates.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::graph {
// Points in failure messages as (x, y) rather than their bytes.
inline void PrintTo(const Point& p, std::ostream* out) { *out << "(" << p.x << ", " << p.y << ")"; }
}  // namespace tessaril::graph

namespace tessaril::test::graphcanvas {

using ui::canvas::GraphView;
using ui::canvas::RelationshipScene;

inline std::string uuid(int n) {
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')).toStdString();
}

inline VaultItem item(int n, const std::string& name, bool favorite = false) {
    VaultItem value;
    value.id = uuid(n);
    value.itemKind = "file";
    value.name = name;
    const auto dot = name.find_last_of('.');
    value.fileExtension = dot == std::string::npos ? "" : name.substr(dot + 1);
    value.isFavorite = favorite;
    return value;
}

inline ItemLink link(const std::string& id, const std::string& a, const std::string& b,
                     ItemLink::Kind kind = ItemLink::Kind::manual) {
    ItemLink value;
    value.id = id;
    value.sourceItemID = a;
    value.targetItemID = b;
    value.kind = kind;
    if (kind == ItemLink::Kind::semantic) value.score = 0.8;
    return value;
}

// Runs events until `done` holds (at most 60 s of real time: a generous bound, never a fixed sleep).
inline bool waitFor(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 60000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

inline void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

class GraphCanvasTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment.useXdgSandbox(root.path());
        environment.set("TESSARIL_TEST_HOST", "1");
        setLanguage("en-US");
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
    }
    void TearDown() override {
        view.reset();
        scene.reset();
        ui::setCurrentAppearance(ui::ThemeAppearance::light);
    }
    void setLanguage(const std::string& language) { platform::SettingsStore::standard()->set("appLanguage", language); }

    // Shows the canvas and installs the items at the given positions (the layout keeps restored positions);
    // the camera then stands at (0, 0), scale 1.
    // A scene and its view made anew and shown, with nothing fed to them yet.
    void freshView(QSize size = {900, 650}) {
        view.reset();
        scene.reset();
        scene = std::make_unique<RelationshipScene>(clock);
        scene->reduceMotion = false;
        scene->setThumbnailLayout({root.path() / "thumbnails"});
        view = std::make_unique<GraphView>(*scene, clock);
        view->resize(size);
        view->show();
        settle();
    }
    void show(const std::vector<VaultItem>& items, const std::vector<graph::Point>& positions,
              const std::vector<ItemLink>& links = {}, const RelationshipScene::ImportanceMap& importance = {},
              QSize size = {900, 650}) {
        freshView(size);
        RelationshipScene::GraphInput input;
        input.items = items;
        input.links = links;
        input.importance = importance;
        for (std::size_t i = 0; i < items.size(); ++i) input.restoredPositions[items[i].id] = positions[i];
        input.refreshRevision = 1;
        int applied = 0;
        scene->layoutApplied = [&](const RelationshipScene::PositionMap&, bool) { ++applied; };
        scene->applyGraphInput(input);
        ASSERT_TRUE(waitFor([&] { return applied > 0; }));
        scene->layoutApplied = nullptr;
        scene->setCamera({{0, 0}, 1});
        scene->refreshVisibleElements(true);
        settle();
        // The first frame starts the entrance fade; let it run out.
        view->viewport()->repaint();
        clock.advance(std::chrono::milliseconds(400));
        scene->actions().tick();
    }
    // The items again as one update of the shown revision, with their links and importance.
    void reimport(const std::vector<VaultItem>& items, const RelationshipScene::ImportanceMap& importance,
                  const std::vector<ItemLink>& links = {}) {
        RelationshipScene::GraphInput input;
        input.items = items;
        input.links = links;
        input.importance = importance;
        input.refreshRevision = 1;
        scene->applyGraphInput(input);
    }

    // The view point of a y-up scene point under the current camera.
    QPoint viewPoint(graph::Point p) const {
        const auto& camera = scene->camera();
        const QSize size = view->viewport()->size();
        return QPoint(qRound(size.width() / 2.0 + (p.x - camera.position.x) / camera.scale),
                      qRound(size.height() / 2.0 - (p.y - camera.position.y) / camera.scale));
    }

    // Puts the view in a window above a text field that holds the keyboard focus.
    void placeBesideAFocusedField(QWidget& window, QLineEdit& field) {
        window.resize(view->width(), view->height() + 40);
        field.setGeometry(0, view->height(), 200, 30);
        view->setParent(&window);
        view->show();
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        field.setFocus();
        ASSERT_TRUE(field.hasFocus());
    }
    void mouse(QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons,
               Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = view->viewport();
        QMouseEvent event(type, QPointF(at), target->mapToGlobal(QPointF(at)), button, buttons, modifiers);
        QApplication::sendEvent(target, &event);
    }
    void press(QPoint at, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        mouse(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton, modifiers);
    }
    void dragTo(QPoint at) { mouse(QEvent::MouseMove, at, Qt::NoButton, Qt::LeftButton); }
    void release(QPoint at, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        mouse(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton, modifiers);
    }
    void click(QPoint at, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        press(at, modifiers);
        release(at, modifiers);
    }
    void key(QWidget* target, int code, Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool repeat = false) {
        QKeyEvent event(QEvent::KeyPress, code, modifiers, QString(), repeat);
        QApplication::sendEvent(target, &event);
    }

    std::filesystem::path grab(const std::string& name) {
        settle();
        const auto directory = std::filesystem::path(TESSARIL_SOURCE_DIR) / "test-artifacts" / "ui-graph";
        std::filesystem::create_directories(directory);
        const auto path = directory / (name + ".png");
        view->grab().save(QString::fromStdString(path.string()));
        return path;
    }

    TempDir root{"ui-graph"};
    ScopedEnvironment environment;
    platform::FakeClock clock;
    std::unique_ptr<RelationshipScene> scene;
    std::unique_ptr<GraphView> view;
};

}  // namespace tessaril::test::graphcanvas
