// GraphView ("links.graph.canvas") under QTest-style events: dragging a node onto another shows the
// connection hint and connects with a drop separation, tiny drags report nothing, Ctrl+Backspace trashes
// once however long it repeats, the rename field, drops, and the render watchdog's log lines.

#include <QDragEnterEvent>
#include <QGraphicsEllipseItem>
#include <QGraphicsSimpleTextItem>
#include <QLabel>
#include <QLineEdit>
#include <QWheelEvent>
#include <QPlainTextEdit>
#include <QMenu>
#include <QContextMenuEvent>
#include <QMimeData>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <fstream>
#include <functional>

#include "app/shell/AppShellState.hpp"
#include "graph/scene/SceneGeometry.hpp"
#include "ui/graph/GraphLabelText.hpp"
#include "tests/ui-graph/GraphCanvasFixture.hpp"
#include "ui/graph/SceneItems.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/graph/SceneShellWiring.hpp"
#include "ui/window/GraphTrashDrag.hpp"

namespace tessaril::test::graphcanvas {
namespace {

using namespace std::chrono_literals;
namespace names = ui::canvas::names;
using ui::canvas::childNamed;

QString hintText(QGraphicsItem* hint) {
    if (!hint || hint->childItems().isEmpty()) return {};
    for (QGraphicsItem* child : hint->childItems().first()->childItems())
        if (auto* text = dynamic_cast<QGraphicsSimpleTextItem*>(child)) return text->text();
    return {};
}

struct Connection {
    std::string center;
    std::vector<std::string> ids;
    std::optional<graph::RelationshipDropSeparation> separation;
};

// The connection hint sits above its candidate when there is room, else to its right, else to its left,
// else below; a bubble above or below stays 8 points inside the view with its pointer at least 22 points
// from either end; zooming keeps its size and its gap to the candidate's rim on screen.
TEST_F(GraphCanvasTest, TheConnectionHintTakesTheFirstSideWithRoomAndKeepsItsSizeOnScreen) {
    setLanguage("zh-Hans-CN");
    struct Case {
        const char* where;
        QSize view;
        QPointF candidate;  // view points
        QPointF offset;     // from the candidate's centre to the bubble's, view points, y down
        double tip;         // the pointer's tip along the bubble's width (0 = centre)
    };
    const double W = 174;
    const double rho = 27;  // a node without importance
    const Case cases[] = {
        {"above", {900, 650}, {450, 325}, {0, -(rho + 30)}, 0},
        {"right", {900, 650}, {450, 40}, {rho + W / 2 + 12, 0}, -W / 2 - 10},
        {"left", {900, 650}, {820, 40}, {-(rho + W / 2 + 12), 0}, W / 2 + 10},
        {"below", {420, 650}, {210, 40}, {0, rho + 30}, 0},
        // Near the left edge the bubble moves in to 8 points from it, the pointer stops 22 from its end.
        {"above, clamped", {900, 650}, {20, 325}, {W / 2 + 8 - 20, -(rho + 30)}, -W / 2 + 22},
    };
    for (const auto& c : cases) {
        const graph::Point b{c.candidate.x() - c.view.width() / 2.0, c.view.height() / 2.0 - c.candidate.y()};
        const graph::Point a{b.x < 0 ? b.x + 200 : b.x - 200, c.candidate.y() < 100 ? b.y - 150 : b.y};
        show({item(1, "a.txt"), item(2, "b.txt")}, {a, b}, {}, {}, c.view);
        press(viewPoint(a));
        dragTo(viewPoint({(a.x + b.x) / 2, (a.y + b.y) / 2}));
        dragTo(viewPoint({b.x + (a.x < b.x ? -15 : 15), b.y + 5}));
        ASSERT_EQ(scene->candidateCenterID(), std::optional<std::string>(uuid(2))) << c.where;
        QGraphicsItem* hint = scene->connectionHint();
        ASSERT_NE(hint, nullptr) << c.where;
        EXPECT_EQ(scene->connectionHintWidth(), W) << c.where;
        const QPointF centre = view->mapFromScene(ui::canvas::coordinates::toQt(b));
        const QPointF bubble = view->mapFromScene(hint->pos());
        EXPECT_NEAR(bubble.x() - centre.x(), c.offset.x(), 1) << c.where;
        EXPECT_NEAR(bubble.y() - centre.y(), c.offset.y(), 1) << c.where;
        // The pointer's tip: its corner farthest out, across the bubble above or below it, along it beside it.
        auto* pointer = static_cast<QGraphicsPathItem*>(
            childNamed(hint->childItems().value(0), names::connectionHintPointer));
        ASSERT_NE(pointer, nullptr) << c.where;
        const bool beside = c.offset.y() == 0;
        const auto reach = [&](QPointF point) { return beside ? std::abs(point.x()) : std::abs(point.y()); };
        const QPolygonF triangle = pointer->path().toFillPolygon();
        QPointF tip = triangle.value(0);
        for (const QPointF& point : triangle)
            if (reach(point) > reach(tip)) tip = point;
        EXPECT_NEAR(tip.x(), c.tip, 0.5) << c.where;
        release(viewPoint({b.x + (a.x < b.x ? -15 : 15), b.y + 5}));
        EXPECT_EQ(scene->connectionHint(), nullptr) << c.where;
    }
    // Zoomed in twice as far during the drag, the bubble keeps its width and its 30-point gap to the rim.
    const graph::Point b{0, 0};
    show({item(1, "a.txt"), item(2, "b.txt")}, {{-100, 0}, b});
    press(viewPoint({-100, 0}));
    dragTo(viewPoint({-50, 0}));
    dragTo(viewPoint({-8, 3}));
    ASSERT_NE(scene->connectionHint(), nullptr);
    clock.advance(300ms);  // the pop-in
    scene->actions().tick();
    for (const double scale : {1.0, 0.5, 2.0}) {
        scene->setCamera({{0, 0}, scale});
        dragTo(viewPoint({-8, 3}));
        QGraphicsItem* hint = scene->connectionHint();
        ASSERT_NE(hint, nullptr) << scale;
        const QPointF centre = view->mapFromScene(ui::canvas::coordinates::toQt(b));
        const QPointF bubble = view->mapFromScene(hint->pos());
        EXPECT_NEAR(centre.y() - bubble.y(), rho / scale + 30, 1) << scale;
        const QRectF onScreen =
            hint->deviceTransform(view->viewportTransform()).mapRect(hint->childrenBoundingRect());
        EXPECT_NEAR(onScreen.width(), W, 1) << scale;
    }
    release(viewPoint({-8, 3}));
}

// Each candidate of one drag gets a hint of its own that pops in (a fade of 0.18 s while the scale goes
// 0.72 → 1.1 in 0.17 s → 1.0 in 0.12 s); a hint taken away mid pop-in leaves no animation behind, and with
// reduced motion the hint stands at once.
TEST_F(GraphCanvasTest, EachCandidateOfADragPopsItsHintInAndReducedMotionShowsItAtOnce) {
    setLanguage("zh-Hans-CN");
    const graph::Point a{-200, -150};
    const graph::Point b{0, 0};
    const graph::Point c{220, 0};
    const auto content = [&]() -> QGraphicsItem* {
        QGraphicsItem* hint = scene->connectionHint();
        return hint && !hint->childItems().isEmpty() ? hint->childItems().first() : nullptr;
    };
    struct Moment {
        std::chrono::milliseconds after;  // since the candidate was taken
        double opacity;
        double scale;
    };
    const Moment popIn[] = {
        {0ms, 0, 0.72},
        {85ms, 0.085 / 0.18, 0.72 + (1.1 - 0.72) * (0.085 / 0.17)},
        {170ms, 0.17 / 0.18, 1.1},
        {230ms, 1, 1.1 - 0.1 * (0.06 / 0.12)},
        {290ms, 1, 1.0},
    };
    const auto expectPopIn = [&](const char* candidate) {
        std::chrono::milliseconds at{0};
        for (const auto& moment : popIn) {
            clock.advance(moment.after - at);
            at = moment.after;
            scene->actions().tick();
            ASSERT_NE(content(), nullptr) << candidate;
            EXPECT_NEAR(content()->opacity(), moment.opacity, 1e-6) << candidate << " at " << moment.after.count();
            EXPECT_NEAR(content()->scale(), moment.scale, 1e-6) << candidate << " at " << moment.after.count();
        }
    };
    show({item(1, "a.txt"), item(2, "b.txt"), item(3, "c.txt")}, {a, b, c});
    press(viewPoint(a));
    dragTo(viewPoint({-100, -75}));
    dragTo(viewPoint({b.x - 8, b.y + 3}));
    ASSERT_EQ(scene->candidateCenterID(), std::optional<std::string>(uuid(2)));
    expectPopIn("first");
    // Over the same candidate the hint is only placed again.
    QGraphicsItem* first = content();
    dragTo(viewPoint({b.x - 6, b.y + 2}));
    EXPECT_EQ(content(), first);
    EXPECT_DOUBLE_EQ(content()->opacity(), 1);
    // Another candidate: a new hint, and the pop-in again from the start.
    dragTo(viewPoint({110, -40}));
    dragTo(viewPoint({c.x - 8, c.y + 3}));
    ASSERT_EQ(scene->candidateCenterID(), std::optional<std::string>(uuid(3)));
    expectPopIn("second");
    // Released mid pop-in: the hint goes, and so does its animation.
    dragTo(viewPoint({110, -40}));
    dragTo(viewPoint({b.x - 8, b.y + 3}));
    ASSERT_EQ(scene->candidateCenterID(), std::optional<std::string>(uuid(2)));
    clock.advance(50ms);
    scene->actions().tick();
    release(viewPoint({b.x - 8, b.y + 3}));
    EXPECT_EQ(scene->connectionHint(), nullptr);
    EXPECT_FALSE(scene->actions().has("connectionHintPopIn"));
    clock.advance(300ms);
    scene->actions().tick();

    show({item(1, "a.txt"), item(2, "b.txt"), item(3, "c.txt")}, {a, b, c});
    scene->reduceMotion = true;
    press(viewPoint(a));
    dragTo(viewPoint({-100, -75}));
    dragTo(viewPoint({b.x - 8, b.y + 3}));
    ASSERT_NE(content(), nullptr);
    EXPECT_DOUBLE_EQ(content()->opacity(), 1);
    EXPECT_DOUBLE_EQ(content()->scale(), 1);
    EXPECT_FALSE(scene->actions().has("connectionHintPopIn"));
    dragTo(viewPoint({110, -40}));
    dragTo(viewPoint({c.x - 8, c.y + 3}));
    ASSERT_EQ(scene->candidateCenterID(), std::optional<std::string>(uuid(3)));
    EXPECT_DOUBLE_EQ(content()->opacity(), 1);
    EXPECT_DOUBLE_EQ(content()->scale(), 1);
    release(viewPoint({c.x - 8, c.y + 3}));
}

TEST_F(GraphCanvasTest, DroppingANodeOnAnotherConnectsWithASeparation) {
    setLanguage("zh-Hans-CN");
    const std::vector<VaultItem> items{item(1, "a.txt"), item(2, "b.txt")};
    show(items, {{0, 0}, {200, 0}});
    std::vector<Connection> connections;
    scene->connect = [&](const std::string& center, const std::vector<std::string>& ids,
                         const std::optional<graph::RelationshipDropSeparation>& separation) {
        connections.push_back({center, ids, separation});
    };
    press(viewPoint({0, 0}));
    dragTo(viewPoint({100, 0}));
    dragTo(viewPoint({185, 5}));
    EXPECT_EQ(scene->candidateCenterID(), std::optional<std::string>(uuid(2)));
    // The target wears a halo (radius 34 without importance) and a 5-point ring.
    auto* halo = dynamic_cast<ui::canvas::items::CandidateHaloItem*>(
        childNamed(scene->sprite(uuid(2)), names::candidateHalo));
    ASSERT_NE(halo, nullptr);
    EXPECT_EQ(halo->radius(), 34);
    EXPECT_EQ(static_cast<QGraphicsEllipseItem*>(childNamed(scene->sprite(uuid(2)), names::ring))->pen().widthF(), 5);
    ASSERT_NE(scene->connectionHint(), nullptr);
    EXPECT_EQ(hintText(scene->connectionHint()), QStringLiteral("松手即建立手动连接"));
    EXPECT_GE(scene->connectionHintWidth(), 174);
    clock.advance(300ms);  // the hint's pop-in
    scene->actions().tick();
    grab("graph-connection-hint-zh");
    release(viewPoint({185, 5}));
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].center, uuid(2));
    EXPECT_EQ(connections[0].ids, std::vector<std::string>{uuid(1)});
    ASSERT_TRUE(connections[0].separation.has_value());
    EXPECT_EQ(connections[0].separation->anchorID, uuid(1));
    EXPECT_EQ(connections[0].separation->preferredPosition, (graph::Point{0, 0}));
    EXPECT_EQ(scene->connectionHint(), nullptr);
}

TEST_F(GraphCanvasTest, AThreePointDragReportsNothing) {
    show({item(1, "a.txt"), item(2, "b.txt")}, {{0, 0}, {200, 0}});
    int reports = 0;
    scene->movedBatch = [&](const RelationshipScene::PositionMap&) { ++reports; };
    scene->connect = [&](const std::string&, const std::vector<std::string>&,
                         const std::optional<graph::RelationshipDropSeparation>&) { ++reports; };
    const QPoint start = viewPoint({0, 0});
    press(start);
    dragTo(start + QPoint(3, 0));
    release(start + QPoint(3, 0));
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(scene->graph().nodes.at(uuid(1)).position, (graph::Point{0, 0}));
    // A real drag moves the node and reports its position.
    press(start);
    dragTo(start + QPoint(40, 0));
    release(start + QPoint(40, 0));
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(scene->graph().nodes.at(uuid(1)).position, (graph::Point{40, 0}));
    // At any zoom a node either stays where it was or moves more than 4 scene points and is reported.
    struct Case {
        double scale;
        int viewPoints;
        bool moves;
    };
    for (const Case& c : {Case{0.5, 6, false}, Case{0.5, 10, true}, Case{2, 3, true}, Case{2, 2, false}}) {
        scene->setCamera({scene->graph().nodes.at(uuid(1)).position, c.scale});
        settle();
        reports = 0;
        const graph::Point before = scene->graph().nodes.at(uuid(1)).position;
        const QPoint from = viewPoint(before);
        press(from);
        dragTo(from + QPoint(c.viewPoints, 0));
        release(from + QPoint(c.viewPoints, 0));
        const graph::Point after = scene->graph().nodes.at(uuid(1)).position;
        EXPECT_EQ(reports, c.moves ? 1 : 0) << c.scale << " " << c.viewPoints;
        EXPECT_EQ(after == before, !c.moves) << c.scale << " " << c.viewPoints;
        settle();
    }
}

TEST_F(GraphCanvasTest, CtrlBackspaceTrashesOnceThroughAutoRepeat) {
    show({item(1, "a.txt"), item(2, "b.txt"), item(3, "c.txt")}, {{0, 0}, {200, 0}, {-200, 0}});
    std::vector<std::vector<std::string>> trashed;
    scene->trash = [&](const std::vector<std::string>& ids, const auto&) { trashed.push_back(ids); };
    key(view.get(), Qt::Key_Backspace, Qt::ControlModifier);  // nothing selected: not handled
    EXPECT_TRUE(trashed.empty());
    click(viewPoint({200, 0}));
    click(viewPoint({0, 0}), Qt::ControlModifier);
    EXPECT_EQ(scene->selectedIDs(), (std::set<std::string>{uuid(1), uuid(2)}));
    key(view.get(), Qt::Key_Backspace, Qt::ControlModifier);
    for (int i = 0; i < 5; ++i) key(view.get(), Qt::Key_Backspace, Qt::ControlModifier, true);
    key(view.get(), Qt::Key_Delete, Qt::ControlModifier | Qt::ShiftModifier);  // with Shift: not a trash key
    key(view.get(), Qt::Key_Delete, Qt::ControlModifier);  // forward delete is not the trash key either
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_EQ(trashed[0], (std::vector<std::string>{uuid(1), uuid(2)}));
}

// The wheel moves the camera by its delta times the camera scale, with or without Control; it never zooms.
TEST_F(GraphCanvasTest, TheWheelScrollsTheCameraAndNeverZooms) {
    show({item(1, "a.txt"), item(2, "b.txt")}, {{0, 0}, {200, 0}});
    scene->setCamera({{0, 0}, 1.5});
    const QPointF at(view->viewport()->width() / 2.0, view->viewport()->height() / 2.0);
    for (const auto modifiers : {Qt::KeyboardModifiers(), Qt::KeyboardModifiers(Qt::ControlModifier)}) {
        const graph::Point before = scene->camera().position;
        QWheelEvent wheel(at, view->viewport()->mapToGlobal(at), QPoint(10, -4), QPoint(80, -32), Qt::NoButton,
                          modifiers, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view->viewport(), &wheel);
        EXPECT_DOUBLE_EQ(scene->camera().scale, 1.5) << int(modifiers);
        EXPECT_DOUBLE_EQ(scene->camera().position.x, before.x - 15) << int(modifiers);
        EXPECT_DOUBLE_EQ(scene->camera().position.y, before.y - 6) << int(modifiers);
    }
}

// A pinch zooms by 1 / max(m + 1, 0.5) for a magnification m about the point under the fingers: spreading
// them (m = 3) scales the camera by 0.25, closing them (m = −0.8) by 2 at most (not 5).
TEST_F(GraphCanvasTest, APinchZoomsByItsMagnificationAboutThePointUnderTheFingers) {
    show({item(1, "a.txt"), item(2, "b.txt")}, {{0, 0}, {200, 0}});
    const QPointF at(view->width() / 2.0 + 120, view->height() / 2.0 - 60);
    const struct {
        double magnification;
        double from;
        double to;
    } pinches[] = {{3, 2.0, 0.5}, {-0.8, 1.0, 2.0}, {0, 1.2, 1.2}};
    for (const auto& pinch : pinches) {
        scene->setCamera({{40, -30}, pinch.from});
        const auto& camera = scene->camera();
        const auto under = [&] {
            return graph::Point{camera.position.x + (at.x() - view->width() / 2.0) * camera.scale,
                                camera.position.y - (at.y() - view->height() / 2.0) * camera.scale};
        };
        const graph::Point before = under();
        QNativeGestureEvent gesture(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2, at, at,
                                    view->mapToGlobal(at), pinch.magnification, QPointF());
        EXPECT_TRUE(QApplication::sendEvent(view.get(), &gesture));
        EXPECT_NEAR(scene->camera().scale, pinch.to, 1e-9) << pinch.magnification;
        const graph::Point after = under();
        EXPECT_NEAR(after.x, before.x, 1e-6) << pinch.magnification;
        EXPECT_NEAR(after.y, before.y, 1e-6) << pinch.magnification;
    }
}

TEST_F(GraphCanvasTest, ReturnRenamesWithoutTheExtension) {
    show({item(1, "report.final.pdf"), item(2, "README")}, {{0, 0}, {200, 0}});
    std::vector<std::string> renames;
    scene->rename = [&](const VaultItem& value, const std::string& base) { renames.push_back(value.id + "=" + base); };
    click(viewPoint({0, 0}));
    key(view.get(), Qt::Key_Return);
    auto* field = view->findChild<QPlainTextEdit*>(QStringLiteral("links.graph.rename"));
    auto* extension = view->findChild<QLabel*>(QStringLiteral("links.graph.renameExtension"));
    ASSERT_NE(field, nullptr);
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(field->toPlainText(), QStringLiteral("report.final"));
    EXPECT_EQ(field->textCursor().selectedText(), QStringLiteral("report.final"));
    EXPECT_EQ(field->height(), 28);
    // The extension sits 2 points under the field.
    EXPECT_EQ(extension->y(), field->y() + field->height() + 2);
    EXPECT_EQ(extension->text(), QStringLiteral(".pdf"));
    EXPECT_FALSE(childNamed(scene->sprite(uuid(1)), names::label)->isVisible());
    EXPECT_GE(field->width(), 80);
    EXPECT_LE(field->width(), 220);
    grab("graph-rename-light");
    // Escape restores the label and renames nothing.
    key(field, Qt::Key_Escape);
    settle();
    EXPECT_TRUE(childNamed(scene->sprite(uuid(1)), names::label)->isVisible());
    EXPECT_TRUE(renames.empty());
    // Blanks rename nothing; an unchanged name neither; a new name is handed on without the extension.
    for (const auto& [typed, expectRename] : std::vector<std::pair<QString, bool>>{
             {QStringLiteral("   "), false}, {QStringLiteral("report.final"), false}, {QStringLiteral(" 季度 "), true}}) {
        key(view.get(), Qt::Key_Return);
        auto* open = view->findChild<QPlainTextEdit*>(QStringLiteral("links.graph.rename"));
        ASSERT_NE(open, nullptr);
        open->setPlainText(typed);
        key(open, Qt::Key_Return);
        settle();
        EXPECT_EQ(renames.size(), expectRename ? 1u : 0u) << typed.toStdString();
    }
    EXPECT_EQ(renames.back(), uuid(1) + "=季度");
    // A name without an extension has no extension label.
    click(viewPoint({200, 0}));
    key(view.get(), Qt::Key_Return);
    settle();
    EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("links.graph.renameExtension")), nullptr);
}

// The name of the only selected node renames it on either press of a double click, and opens nothing; a
// double click on its body opens it.
TEST_F(GraphCanvasTest, ADoubleClickOnTheSelectedNodesNameRenamesAndOnItsBodyOpens) {
    show({item(1, "report.pdf"), item(2, "b.txt")}, {{0, 0}, {200, 0}});
    std::vector<std::string> opened;
    scene->open = [&](const VaultItem& value, const std::vector<std::string>&) { opened.push_back(value.id); };
    scene->setSelection({uuid(1)});
    const QPoint name =
        view->mapFromScene(childNamed(scene->sprite(uuid(1)), names::label)->sceneBoundingRect().center());
    press(name);
    release(name);
    mouse(QEvent::MouseButtonDblClick, name, Qt::LeftButton, Qt::LeftButton);
    release(name);
    settle();
    EXPECT_TRUE(opened.empty());
    QPlainTextEdit* field = nullptr;
    for (auto* open : view->findChildren<QPlainTextEdit*>(QStringLiteral("links.graph.rename")))
        if (open->isVisible()) field = open;
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->toPlainText(), QStringLiteral("report"));
    key(field, Qt::Key_Escape);
    settle();
    press(viewPoint({0, 0}));
    release(viewPoint({0, 0}));
    mouse(QEvent::MouseButtonDblClick, viewPoint({0, 0}), Qt::LeftButton, Qt::LeftButton);
    release(viewPoint({0, 0}));
    EXPECT_EQ(opened, std::vector<std::string>{uuid(1)});
}

// Starting a rename while another is open commits the first with what was typed, and the second still renames.
TEST_F(GraphCanvasTest, ASecondRenameCommitsTheFirstAndStillRenames) {
    show({item(1, "first.txt"), item(2, "second.md")}, {{0, 0}, {200, 0}});
    std::vector<std::string> renames;
    scene->rename = [&](const VaultItem& value, const std::string& base) { renames.push_back(value.id + "=" + base); };
    scene->beginRename(uuid(1));
    auto* field = view->findChild<QPlainTextEdit*>(QStringLiteral("links.graph.rename"));
    ASSERT_NE(field, nullptr);
    field->setPlainText(QStringLiteral("one"));
    scene->beginRename(uuid(2));
    ASSERT_EQ(renames, std::vector<std::string>{uuid(1) + "=one"});
    EXPECT_TRUE(childNamed(scene->sprite(uuid(1)), names::label)->isVisible());
    EXPECT_FALSE(childNamed(scene->sprite(uuid(2)), names::label)->isVisible());
    settle();
    QPlainTextEdit* second = nullptr;
    for (auto* open : view->findChildren<QPlainTextEdit*>(QStringLiteral("links.graph.rename")))
        if (open->isVisible()) second = open;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->toPlainText(), QStringLiteral("second"));
    second->setPlainText(QStringLiteral("two"));
    key(second, Qt::Key_Return);
    settle();
    EXPECT_EQ(renames, (std::vector<std::string>{uuid(1) + "=one", uuid(2) + "=two"}));
    EXPECT_TRUE(childNamed(scene->sprite(uuid(2)), names::label)->isVisible());
}

// The rename field wraps: it grows line by line from 28 to 60 points as the typed name needs, keeping its
// top edge and its extension label right under it, and never grows past three lines.
TEST_F(GraphCanvasTest, TheRenameFieldGrowsToThreeLinesAndStaysInsideANarrowView) {
    show({item(1, "notes.md")}, {{0, 0}});
    click(viewPoint({0, 0}));
    key(view.get(), Qt::Key_Return);
    auto* field = view->findChild<QPlainTextEdit*>(QStringLiteral("links.graph.rename"));
    auto* extension = view->findChild<QLabel*>(QStringLiteral("links.graph.renameExtension"));
    ASSERT_NE(field, nullptr);
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(field->width(), 220);
    const int top = field->y();
    const QFont font = field->font();
    QString typed;
    std::vector<int> heights;
    for (int lines = 1; lines <= 5; ++lines) {
        // Grow the text until it needs the next line at the field's text width.
        while (ui::canvas::graphLabelLineCount(typed, font, 5, field->width() - 12) < lines) typed += QStringLiteral("w");
        field->setPlainText(typed);
        heights.push_back(field->height());
        EXPECT_EQ(field->y(), top);
        EXPECT_EQ(extension->y(), field->y() + field->height() + 2);
    }
    EXPECT_EQ(heights, (std::vector<int>{28, 44, 60, 60, 60}));
    grab("graph-rename-three-lines");
    ui::setCurrentAppearance(ui::ThemeAppearance::dark);
    settle();
    grab("graph-rename-three-lines-dark");
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    key(field, Qt::Key_Escape);
    settle();

    // In a view 90 points wide the field is 80 wide and kept 8 points from the left edge.
    view->resize(90, 400);
    settle();
    scene->setCamera({{0, 0}, 1});
    scene->refreshVisibleElements(true);
    settle();
    scene->beginRename(uuid(1));
    auto* narrow = view->findChild<QPlainTextEdit*>(QStringLiteral("links.graph.rename"));
    ASSERT_NE(narrow, nullptr);
    EXPECT_EQ(narrow->width(), 80);
    EXPECT_EQ(narrow->x(), 8);
}

TEST_F(GraphCanvasTest, GraphItemsTextWithoutValidIdsIsPlainText) {
    show({item(1, "a.txt")}, {{0, 0}});
    std::vector<std::filesystem::path> dropped;
    std::optional<std::string> target;
    view->externalDrop = [&](const std::vector<std::filesystem::path>& files, const std::optional<std::string>& on) {
        dropped = files;
        target = on;
        return true;
    };
    for (const char* text : {"tessaril-graph-items:", "tessaril-graph-items:not-a-uuid"}) {
        QMimeData mime;
        mime.setData(GraphView::graphItemsType, text);
        mime.setText(QString::fromLatin1(text));
        QDragEnterEvent enter(viewPoint({0, 0}), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &enter);
        EXPECT_FALSE(enter.isAccepted()) << text;
    }
    // A local file from outside is taken, with the node under it as target.
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/dropped.pdf"))});
    QDragEnterEvent enter(viewPoint({0, 0}), Qt::CopyAction | Qt::MoveAction, &files, Qt::LeftButton, Qt::NoModifier);
    enter.setDropAction(Qt::MoveAction);
    QApplication::sendEvent(view->viewport(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(enter.dropAction(), Qt::CopyAction);  // files are copied in, whatever the source proposed
    QDropEvent drop(QPointF(viewPoint({0, 0})), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &drop);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0], std::filesystem::path("/tmp/dropped.pdf"));
    EXPECT_EQ(target, std::optional<std::string>(uuid(1)));
    view->canAcceptExternalDrop = false;
    QDragEnterEvent refused(viewPoint({0, 0}), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &refused);
    EXPECT_FALSE(refused.isAccepted());
}

// Graph items are read from the drag's plain text, whichever program started it; the private type alone
// names nothing.
TEST_F(GraphCanvasTest, GraphItemsAreReadFromThePlainTextOfAnyDrag) {
    show({item(1, "a.txt"), item(2, "b.txt")}, {{0, 0}, {100, 0}});
    std::vector<std::vector<std::string>> restored;
    view->restoreItem = [&](const std::vector<std::string>& ids, graph::Point) { restored.push_back(ids); };
    const std::string text = graph::graphItemsText({uuid(2), uuid(1)});
    struct Row {
        const char* what;
        bool plainText;
        bool privateType;
        bool taken;
    };
    const Row rows[] = {
        {"plain text only", true, false, true},
        {"both types", true, true, true},
        {"the private type only", false, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        restored.clear();
        QMimeData mime;
        if (row.plainText) mime.setText(QString::fromStdString(text));
        if (row.privateType) mime.setData(GraphView::graphItemsType, QByteArray::fromStdString(text));
        QDragEnterEvent enter(viewPoint({-200, 0}), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &enter);
        EXPECT_EQ(enter.isAccepted(), row.taken);
        if (row.taken) EXPECT_EQ(enter.dropAction(), Qt::MoveAction);
        QDropEvent drop(QPointF(viewPoint({-200, 0})), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton,
                        Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &drop);
        const std::vector<std::vector<std::string>> expected =
            row.taken ? std::vector<std::vector<std::string>>{{uuid(1), uuid(2)}} : std::vector<std::vector<std::string>>{};
        EXPECT_EQ(restored, expected);
    }
}

TEST_F(GraphCanvasTest, WatchdogRecoversAStalledViewAndStaysQuietWhenIdle) {
    show({item(1, "a.txt")}, {{0, 0}});
    // An idle click on a healthy view: the probe finds a frame newer than its arming and logs nothing.
    testing::internal::CaptureStderr();
    clock.advance(1s);
    click(viewPoint({300, 200}));
    settle();
    ASSERT_TRUE(waitFor([&] { return view->isVisible(); }));
    clock.advance(600ms);
    scene->actions().tick();
    settle();
    std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(output.find("Tessaril graph render"), std::string::npos) << output;
    EXPECT_EQ(view->renderRecoveryCount(), 0);

    // Paints suppressed: 0.5 s after the next click the stall is logged, then the first frame logs the resume.
    view->setPaused(true);
    testing::internal::CaptureStderr();
    clock.advance(1s);
    click(viewPoint({300, 200}));
    settle();
    clock.advance(600ms);
    scene->actions().tick();
    EXPECT_EQ(view->renderRecoveryCount(), 1);
    EXPECT_FALSE(view->isPaused());
    view->viewport()->repaint();
    settle();
    output = testing::internal::GetCapturedStderr();
    const auto stalled = output.find("Tessaril graph render stalled: frameAge=");
    const auto resumed = output.find("Tessaril graph rendering resumed: recovery=1");
    ASSERT_NE(stalled, std::string::npos) << output;
    EXPECT_NE(output.find("recovery=1", stalled), std::string::npos);
    ASSERT_NE(resumed, std::string::npos) << output;
    EXPECT_LT(stalled, resumed);
    // A second stall within a second does not recover again.
    view->setPaused(true);
    clock.advance(600ms);
    EXPECT_FALSE(view->recoverIfStalled(std::chrono::duration<double>(clock.steadyNow().time_since_epoch()).count()));
}

// A node sprite taken out of the scene is drawn anew by a recovery and by the page coming back; while the
// page is away the view is paused as well as hidden.
TEST_F(GraphCanvasTest, DetachedNodeSpritesAreRebuiltByARecoveryAndByComingBack) {
    struct Road {
        const char* what;
        std::function<void()> run;
    };
    const Road roads[] = {
        {"a recovery",
         [this] {
             clock.advance(2s);
             testing::internal::CaptureStderr();
             EXPECT_TRUE(view->recoverIfStalled(
                 std::chrono::duration<double>(clock.steadyNow().time_since_epoch()).count()));
             testing::internal::GetCapturedStderr();
         }},
        {"the page coming back",
         [this] {
             view->setActive(false);
             EXPECT_TRUE(view->isPaused());
             EXPECT_TRUE(view->isHidden());
             view->setActive(true);
             EXPECT_FALSE(view->isPaused());
         }},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.what);
        show({item(1, "a.txt"), item(2, "b.txt")}, {{0, 0}, {150, 0}});
        QGraphicsItem* lost = scene->sprite(uuid(1));
        ASSERT_NE(lost, nullptr);
        QGraphicsItem* kept = scene->sprite(uuid(2));
        scene->removeItem(lost);
        road.run();
        QGraphicsItem* drawn = scene->sprite(uuid(1));
        ASSERT_NE(drawn, nullptr);
        EXPECT_EQ(drawn->scene(), scene.get());
        EXPECT_EQ(scene->sprite(uuid(2)), kept);  // a sprite still in the scene is left alone
    }
}

// Coming back to the app arms the render watchdog once, on the next turn of the event loop.
TEST_F(GraphCanvasTest, ReturningToTheAppArmsTheRenderProbe) {
    show({item(1, "a.txt")}, {{0, 0}});
    clock.advance(600ms);
    scene->actions().tick();
    ASSERT_FALSE(view->hasPendingProbe());
    emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    settle();
    EXPECT_FALSE(view->hasPendingProbe());
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_FALSE(view->hasPendingProbe());  // not yet: on the next turn
    settle();
    EXPECT_TRUE(view->hasPendingProbe());
}

// Leaving the page takes the keyboard focus and the hover from the graph; coming back with a selection gives
// the keys to the graph again, without one it leaves the focus where it is.
TEST_F(GraphCanvasTest, LeavingThePageDropsFocusAndHoverAndASelectionTakesTheKeysBack) {
    show({item(1, "a.txt"), item(2, "b.txt")}, {{0, 0}, {150, 0}});
    // In a window of its own, as on the page: hiding the view leaves the window up.
    QWidget window;
    window.resize(view->size());
    view->setParent(&window);
    view->show();
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    view->setFocus();
    ASSERT_TRUE(view->hasFocus());
    scene->setHoveredID(uuid(2));
    view->setActive(false);
    EXPECT_EQ(QApplication::focusWidget(), nullptr);
    EXPECT_FALSE(scene->hoveredID().has_value());
    view->setActive(true);
    EXPECT_FALSE(view->hasFocus());  // nothing selected
    view->setActive(false);
    scene->setSelection({uuid(1)});
    view->setActive(true);
    EXPECT_TRUE(view->hasFocus());
    view->setParent(nullptr);  // the fixture ends the view
}

// Space toggles the preview; an arrow moves the selection and, while the preview is up, shows the new item in it.
TEST_F(GraphCanvasTest, SpaceTogglesThePreviewAndArrowsCarryItAlongWhileItIsUp) {
    show({item(1, "a.txt"), item(2, "b.txt")}, {{0, 0}, {200, 0}});
    std::vector<std::string> calls;
    bool previewUp = false;
    scene->quickLook = [&](const VaultItem& item, bool toggles) {
        calls.push_back(std::string(toggles ? "toggle " : "show ") + item.name);
    };
    scene->isQuickLookVisible = [&] { return previewUp; };
    scene->setSelection({uuid(1)});
    key(view.get(), Qt::Key_Space);
    key(view.get(), Qt::Key_Right);  // no preview up: the selection moves alone
    EXPECT_EQ(scene->selectedIDs(), std::set<std::string>{uuid(2)});
    previewUp = true;
    key(view.get(), Qt::Key_Left);
    EXPECT_EQ(scene->selectedIDs(), std::set<std::string>{uuid(1)});
    EXPECT_EQ(calls, (std::vector<std::string>{"toggle a.txt", "show a.txt"}));
}

// The stall line: the age in seconds with three decimals and a point, whatever locale the process
// has taken from its environment, no digit grouping, and the flags as 0 or 1.
TEST(GraphRenderStalledLine, WritesTheAgeWithThreeDecimalsAndAPoint) {
    struct Case {
        double age;
        bool viewPaused, scenePaused, hidden;
        int recovery;
        const char* line;
    };
    const Case cases[] = {
        {0.5, true, false, false, 1,
         "Tessaril graph render stalled: frameAge=0.500 viewPaused=1 scenePaused=0 hidden=0 recovery=1"},
        {0.51249, false, true, false, 2,
         "Tessaril graph render stalled: frameAge=0.512 viewPaused=0 scenePaused=1 hidden=0 recovery=2"},
        {12.3456, false, false, true, 7,
         "Tessaril graph render stalled: frameAge=12.346 viewPaused=0 scenePaused=0 hidden=1 recovery=7"},
        {98765.25, true, true, true, 12345,
         "Tessaril graph render stalled: frameAge=98765.250 viewPaused=1 scenePaused=1 hidden=1 recovery=12345"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ui::canvas::renderStalledLine(c.age, c.viewPaused, c.scenePaused, c.hidden, c.recovery), c.line)
            << c.age;
}

TEST_F(GraphCanvasTest, WatchdogLogsAndClearsThePausedScene) {
    show({item(1, "a.txt")}, {{0, 0}});
    // Hiding the canvas pauses its scene, showing it again resumes it.
    view->setActive(false);
    EXPECT_TRUE(scene->isPaused());
    view->setActive(true);
    EXPECT_FALSE(scene->isPaused());
    // A stall with the scene paused: the line tells so, and the recovery resumes the scene.
    scene->setPaused(true);
    view->setPaused(true);
    testing::internal::CaptureStderr();
    clock.advance(1s);
    EXPECT_TRUE(view->recoverIfStalled(std::chrono::duration<double>(clock.steadyNow().time_since_epoch()).count()));
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_NE(output.find("viewPaused=1 scenePaused=1 hidden=0 recovery=1"), std::string::npos) << output;
    EXPECT_FALSE(scene->isPaused());
    EXPECT_FALSE(view->isPaused());
}

// Dragging one window edge keeps the graph where it was on screen; moving the window carries it along.
TEST_F(GraphCanvasTest, ResizingFromOneEdgeKeepsTheGraphInPlaceOnScreen) {
    struct Step {
        const char* what;
        QMargins grow;  // edges moved outwards (negative: inwards)
        QPoint move;    // the whole window moved
    };
    const std::vector<Step> steps{
        {"right edge", {0, 0, 120, 0}, {}},   {"left edge", {120, 0, 0, 0}, {}},
        {"top edge", {0, 80, 0, 0}, {}},      {"bottom edge", {0, 0, 0, -60}, {}},
        {"moved only", {}, {40, 30}},         {"left edge inwards", {-90, 0, 0, 0}, {}},
        {"two edges", {50, 0, 0, 70}, {}},
    };
    for (const double scale : {1.0, 0.5}) {
        show({item(1, "a.txt"), item(2, "b.txt")}, {{0, 0}, {150, 90}});
        scene->setCamera({{20, -10}, scale});
        settle();
        std::vector<graph::Point> reported;
        scene->cameraChanged = [&](graph::Point position, double) { reported.push_back(position); };
        const auto onScreen = [&] {
            const QPointF at = ui::canvas::coordinates::toQt(scene->graph().nodes.at(uuid(2)).position);
            return view->viewport()->mapToGlobal(view->mapFromScene(at));
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(std::string(step.what) + " at scale " + std::to_string(scale));
            const QPoint before = onScreen();
            const QPoint origin = view->viewport()->mapToGlobal(QPoint(0, 0));
            reported.clear();
            view->setGeometry(view->geometry().marginsAdded(step.grow).translated(step.move));
            settle();
            const QPoint after = onScreen();
            // A move carries the graph with the window; a resize leaves it where it was on screen.
            const QPoint carried = step.grow.isNull() ? view->viewport()->mapToGlobal(QPoint(0, 0)) - origin : QPoint();
            if (step.grow.isNull()) EXPECT_NE(carried, QPoint());
            EXPECT_LE((after - (before + carried)).manhattanLength(), 1) << before.x() << "," << before.y()
                                                                         << " -> " << after.x() << "," << after.y();
            EXPECT_EQ(reported.empty(), step.grow.isNull());
        }
    }
}

TEST_F(GraphCanvasTest, DraggingItemsOutPutsThemBackAndCarriesTheirIds) {
    const std::vector<VaultItem> items{item(5, "e.pdf"), item(2, "b.md"), item(4, "d.png"), item(1, "a.txt"),
                                       item(3, "c.docx")};
    // d.png (pressed) is linked to an item that stays behind.
    const std::vector<VaultItem> withStaying{items[0], items[1], items[2], items[3], items[4], item(6, "f.txt")};
    show(withStaying, {{0, 0}, {100, 0}, {200, 0}, {0, 100}, {100, 100}, {300, 0}},
         {link("l1", uuid(4), uuid(6))});
    std::vector<std::string> trashedIDs;
    std::vector<ui::canvas::RelationshipTrashRetractionSnapshot> trashedSnapshots;
    scene->trashDrop = [&](const std::vector<std::string>& ids,
                           const std::vector<ui::canvas::RelationshipTrashRetractionSnapshot>& snapshots) {
        trashedIDs = ids;
        trashedSnapshots = snapshots;
    };
    EXPECT_EQ(scene->beginDragOut(), std::nullopt);  // no drag running
    scene->setSelection({uuid(1), uuid(2), uuid(3), uuid(4), uuid(5)});
    press(viewPoint({200, 0}));
    dragTo(viewPoint({150, -40}));
    dragTo(viewPoint({60, -40}));
    EXPECT_EQ(scene->graph().nodes.at(uuid(4)).position, (graph::Point{60, -40}));
    const auto out = scene->beginDragOut();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->ids, (std::vector<std::string>{uuid(1), uuid(2), uuid(3), uuid(4), uuid(5)}));
    // Back at their starts at once; the gesture is over.
    EXPECT_EQ(scene->graph().nodes.at(uuid(4)).position, (graph::Point{200, 0}));
    EXPECT_EQ(scene->graph().nodes.at(uuid(5)).position, (graph::Point{0, 0}));
    EXPECT_EQ(scene->dragMode(), RelationshipScene::DragMode::none);
    // The link snapshots are taken with the items back at their starts, and the trash callback of that moment
    // is kept: a drop on the trash uses both, even when the scene's callback was replaced meanwhile.
    const auto atStart = scene->trashSnapshots({uuid(1), uuid(2), uuid(3), uuid(4), uuid(5)});
    ASSERT_EQ(out->snapshots.size(), 1u);
    EXPECT_EQ(out->snapshots[0].removedItemID, uuid(4));
    EXPECT_EQ(out->snapshots[0].link.linkID, "l1");
    EXPECT_EQ(out->snapshots[0].link.center, atStart[0].link.center);
    EXPECT_EQ(out->snapshots[0].link.remote, atStart[0].link.remote);
    int laterDrops = 0;
    const auto kept = scene->trashDrop;
    scene->trashDrop = [&](const std::vector<std::string>&, const std::vector<ui::canvas::RelationshipTrashRetractionSnapshot>&) {
        ++laterDrops;
    };
    out->trashCommit()();
    EXPECT_EQ(laterDrops, 0);
    EXPECT_EQ(trashedIDs, out->ids);
    ASSERT_EQ(trashedSnapshots.size(), 1u);
    EXPECT_EQ(trashedSnapshots[0].link.center, atStart[0].link.center);
    scene->trashDrop = kept;
    // The pointer holds the picture 0.35 of its width from the left and 0.4 of its height from the top.
    EXPECT_EQ(GraphView::dragOutHotSpot({88, 88}), QPoint(31, 35));
    EXPECT_EQ(GraphView::dragOutHotSpot({100, 50}), QPoint(35, 20));
    // At most three pictures, the pressed item's first.
    ASSERT_EQ(out->previews.size(), 3u);
    EXPECT_EQ(out->previews[0].size(), QSize(48, 48));
    const QImage pressed = scene->nodePicture(items[2]).toImage().scaled(48, 48, Qt::IgnoreAspectRatio,
                                                                          Qt::SmoothTransformation);
    EXPECT_EQ(out->previews[0], pressed);
    const auto mime = GraphView::dragOutMimeData(QStringLiteral("token-1"), out->ids, std::nullopt);
    EXPECT_EQ(mime->text().toStdString(), graph::graphItemsText(out->ids));
    EXPECT_EQ(graph::graphItemIDs(mime->data(GraphView::graphItemsType).toStdString()), out->ids);
    EXPECT_EQ(mime->data(GraphView::graphTrashItemsType), QByteArray("token-1"));
    EXPECT_FALSE(mime->hasUrls());
    const QPixmap preview = GraphView::dragOutPreview(out->previews, out->ids.size());
    EXPECT_EQ(preview.size(), QSize(88, 88));
    preview.save(QString::fromStdString(grab("graph-drag-out-canvas").parent_path().string() + "/graph-drag-out-preview.png"));
    // Released after that, nothing more happens on the canvas.
    int reports = 0;
    scene->movedBatch = [&](const RelationshipScene::PositionMap&) { ++reports; };
    scene->layoutApplied = [&](const RelationshipScene::PositionMap&, bool) { ++reports; };
    release(viewPoint({60, -40}));
    EXPECT_EQ(reports, 0);
}

// A drag out of the canvas offers the pressed item's vault file to other applications when it has one (copy
// only, so no other application can move it out of the vault), and no file when it has none.
TEST_F(GraphCanvasTest, DraggingOutOffersThePressedItemsFileWhenItHasOne) {
    const auto files = root.path() / "vault" / "files";
    std::filesystem::create_directories(files / "inbox");
    std::ofstream(files / "inbox" / "d.png") << "png";
    AppShellState shell;
    shell.dragExportRootURL = files;
    struct Case {
        const char* what;
        std::string managedPath;  // of the pressed item
        bool exported;
    };
    const std::vector<Case> cases{{"file on disk", "inbox/d.png", true},
                                  {"file missing", "inbox/gone.png", false},
                                  {"no managed path", "", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VaultItem pressed = item(4, "d.png");
        pressed.managedPath = c.managedPath;
        VaultItem other = item(1, "a.txt");
        other.managedPath = "inbox/a.txt";
        show({pressed, other}, {{200, 0}, {0, 100}});
        ui::links::wireSceneToShell(*scene, shell, view.get());
        scene->setSelection({uuid(1), uuid(4)});
        press(viewPoint({200, 0}));
        dragTo(viewPoint({150, -40}));
        auto prepared = view->prepareDragOut();
        ASSERT_TRUE(prepared.has_value());
        EXPECT_EQ(prepared->trashDrag->canExport, c.exported);
        EXPECT_TRUE(prepared->trashDrag->canCollect);
        EXPECT_EQ(ui::GraphTrashDrag::current(), prepared->trashDrag);
        EXPECT_EQ(prepared->mime->hasUrls(), c.exported);
        EXPECT_EQ(prepared->mime->hasFormat(ui::kManagedItemsMimeType), c.exported);
        if (c.exported) {
            ASSERT_EQ(prepared->mime->urls().size(), 1);
            EXPECT_EQ(std::filesystem::path(prepared->mime->urls().front().toLocalFile().toStdString()),
                      std::filesystem::canonical(files / "inbox" / "d.png"));
            EXPECT_EQ(prepared->trashDrag->execActions(), Qt::DropActions(Qt::CopyAction));
        } else {
            EXPECT_EQ(prepared->trashDrag->execActions(), Qt::CopyAction | Qt::MoveAction);
        }
        // The graph's own text goes along either way.
        EXPECT_EQ(graph::graphItemIDs(prepared->mime->data(GraphView::graphItemsType).toStdString()),
                  (std::vector<std::string>{uuid(1), uuid(4)}));
        // The page's drop targets see the dragged ids until the drag ends, wherever it ends.
        EXPECT_EQ(GraphView::graphDragItemIDs(), (std::vector<std::string>{uuid(1), uuid(4)}));
        prepared->trashDrag->ended();
        EXPECT_TRUE(GraphView::graphDragItemIDs().empty());
        release(viewPoint({150, -40}));
    }
}

// The end of a drag that may be collected (a graph drag) empties the graph's shared list of dragged items; the
// end of a file-browser drag leaves it alone.
TEST(GraphDragEnd, OnlyACollectableDragEmptiesTheSharedListOfDraggedItems) {
    struct Row {
        const char* what;
        bool canCollect;
        bool emptied;
    };
    for (const Row& row : {Row{"graph", true, true}, Row{"file browser", false, false}}) {
        SCOPED_TRACE(row.what);
        GraphView::graphDragItemIDs() = {"g1", "g2"};
        auto drag = std::make_shared<ui::GraphTrashDrag>(nullptr, std::vector<std::string>{"x"}, nullptr);
        drag->canCollect = row.canCollect;
        ui::GraphTrashDrag::current() = drag;
        drag->ended();
        EXPECT_FALSE(ui::GraphTrashDrag::current());
        EXPECT_EQ(GraphView::graphDragItemIDs().empty(), row.emptied);
    }
    GraphView::graphDragItemIDs().clear();
}

// The stacked drag picture: the first image on top, the others 9 points further right and down each, at most
// three; a count badge only for two or more items.
TEST(GraphDragPreview, StacksUpToThreeCirclesAndBadgesTheCount) {
    auto solid = [](QColor color) {
        QImage image(48, 48, QImage::Format_ARGB32);
        image.fill(color);
        return image;
    };
    const std::vector<QImage> five{solid(Qt::red), solid(Qt::green), solid(Qt::blue), solid(Qt::yellow), solid(Qt::cyan)};
    const QImage many = GraphView::dragOutPreview(five, 5).toImage();
    ASSERT_EQ(many.size(), QSize(88, 88));
    auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) < 8 && std::abs(a.green() - b.green()) < 8 && std::abs(a.blue() - b.blue()) < 8;
    };
    EXPECT_TRUE(near(many.pixelColor(30, 34), Qt::red)) << "the first circle, centred at (30, 34), is on top";
    EXPECT_TRUE(near(many.pixelColor(55, 55), Qt::green)) << "the second lies over the third";
    EXPECT_TRUE(near(many.pixelColor(62, 66), Qt::blue)) << "the third, 18 further right and down";
    EXPECT_TRUE(near(many.pixelColor(45, 13), ui::palette::accent())) << "the badge at (43, 3, 30, 20)";

    const QImage one = GraphView::dragOutPreview({solid(Qt::red)}, 1).toImage();
    EXPECT_TRUE(near(one.pixelColor(30, 34), Qt::red));
    EXPECT_EQ(one.pixelColor(55, 55).alpha(), 0) << "one circle only";
    EXPECT_EQ(one.pixelColor(45, 13).alpha(), 0) << "no badge for one item";
}

TEST_F(GraphCanvasTest, EmptyCanvasDragsSelectByRectangleOrPanWithAlt) {
    show({item(1, "a.txt"), item(2, "b.txt"), item(3, "c.txt")}, {{0, 0}, {100, 0}, {300, 0}});
    int closes = 0;
    scene->closeGroup = [&] { ++closes; };
    // A rectangle that stops 28 points short of a circle (radius 27) selects nothing; one that only grazes it
    // selects it.
    press(viewPoint({40, 60}));
    dragTo(viewPoint({120, 28}));
    EXPECT_TRUE(scene->selectedIDs().empty());
    dragTo(viewPoint({120, 26}));
    ASSERT_NE(scene->marquee(), nullptr);
    EXPECT_EQ(scene->marquee()->zValue(), 60);
    // Its 1-point outline is a scene line: it grows and shrinks with the zoom like the links.
    EXPECT_DOUBLE_EQ(scene->marquee()->pen().widthF(), 1);
    EXPECT_FALSE(scene->marquee()->pen().isCosmetic());
    EXPECT_EQ(scene->selectedIDs(), (std::set<std::string>{uuid(2)}));
    // The rectangle replaces the selection as it changes.
    dragTo(viewPoint({-10, 26}));
    EXPECT_EQ(scene->selectedIDs(), (std::set<std::string>{uuid(1)}));
    release(viewPoint({-10, 26}));
    EXPECT_EQ(scene->marquee(), nullptr);
    EXPECT_EQ(scene->selectedIDs(), (std::set<std::string>{uuid(1)}));
    // 4 × 4 points select nothing; a plain click with the stash drawer shown closes it, with Ctrl it does not.
    press(viewPoint({200, 100}));
    dragTo(viewPoint({204, 96}));
    EXPECT_TRUE(scene->selectedIDs().empty());
    release(viewPoint({204, 96}));
    EXPECT_EQ(closes, 0);
    scene->setStashDrawerHeight(120);
    click(viewPoint({200, 100}));
    EXPECT_EQ(closes, 1);
    click(viewPoint({200, 100}), Qt::ControlModifier);
    EXPECT_EQ(closes, 1);
    // Control counts as the click ends, not as it starts.
    press(viewPoint({200, 100}), Qt::ControlModifier);
    release(viewPoint({200, 100}));
    EXPECT_EQ(closes, 2);
    press(viewPoint({200, 100}));
    release(viewPoint({200, 100}), Qt::ControlModifier);
    EXPECT_EQ(closes, 2);
    scene->setStashDrawerHeight(0);
    // A rectangle let go over a node leaves that node hovered; over empty canvas nothing is.
    press(viewPoint({200, 100}));
    dragTo(viewPoint({100, 0}));
    release(viewPoint({100, 0}));
    EXPECT_EQ(scene->hoveredID(), uuid(2));
    press(viewPoint({200, 100}));
    dragTo(viewPoint({220, 150}));
    release(viewPoint({220, 150}));
    EXPECT_EQ(scene->hoveredID(), std::nullopt);
    // Alt and a drag of 10 view points to the right at scale 1.5: the camera moves 15 points to the left.
    scene->setCamera({{0, 0}, 1.5});
    const QPoint start = viewPoint({200, 100});
    press(start, Qt::AltModifier);
    mouse(QEvent::MouseMove, start + QPoint(10, 0), Qt::NoButton, Qt::LeftButton, Qt::AltModifier);
    release(start + QPoint(10, 0));
    EXPECT_EQ(scene->camera().position, (graph::Point{-15, 0}));
    // Only Alt with the primary button pans: a middle-button drag moves nothing.
    mouse(QEvent::MouseButtonPress, start, Qt::MiddleButton, Qt::MiddleButton);
    mouse(QEvent::MouseMove, start + QPoint(10, 0), Qt::NoButton, Qt::MiddleButton);
    mouse(QEvent::MouseButtonRelease, start + QPoint(10, 0), Qt::MiddleButton, Qt::NoButton);
    EXPECT_EQ(scene->camera().position, (graph::Point{-15, 0}));
}

// Letting go of a rectangle works out the whole hover where the pointer stops, with no further move: the node
// under it, the heart it rests on and the canvas's tooltip.
TEST_F(GraphCanvasTest, AReleaseHoversTheHeartAndShowsTheTooltipWhereThePointerStops) {
    const std::string longName = "A rather long English file name for the label.txt";
    show({item(1, "a.txt", true), item(2, longName)}, {{0, 0}, {250, 0}});
    auto& presenter = ui::TooltipPresenter::shared();
    const graph::Point label = ui::canvas::coordinates::fromQt(
        childNamed(scene->sprite(uuid(2)), names::label)->sceneBoundingRect().center());
    const graph::Point start{100, 200};
    mouse(QEvent::MouseMove, viewPoint(start), Qt::NoButton, Qt::NoButton);
    ASSERT_EQ(scene->hoveredFavoriteID(), std::nullopt);
    ASSERT_FALSE(presenter.isShowing() && presenter.owner() == view.get());
    struct Row {
        const char* where;
        graph::Point end;
        std::optional<std::string> hovered;
        std::optional<std::string> heart;
        std::optional<std::string> tooltip;
    };
    const Row rows[] = {
        {"on the heart", {-0.4 * 27, -0.4 * 27}, uuid(1), uuid(1), std::nullopt},
        {"on a shortened label", label, std::nullopt, std::nullopt, longName},
        {"on empty canvas", {120, 180}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.where);
        press(viewPoint(start));
        dragTo(viewPoint(row.end));
        release(viewPoint(row.end));
        EXPECT_EQ(scene->hoveredID(), row.hovered);
        EXPECT_EQ(scene->hoveredFavoriteID(), row.heart);
        const bool shown = presenter.isShowing() && presenter.owner() == view.get();
        EXPECT_EQ(shown, row.tooltip.has_value());
        if (row.tooltip && shown) {
            EXPECT_EQ(presenter.shownText().toStdString(), *row.tooltip);
        }
    }
}

TEST_F(GraphCanvasTest, NodesDraggedOntoATagAreTaggedAndParkedMeanwhile) {
    show({item(1, "a.txt"), item(2, "b.txt"), item(3, "c.txt")}, {{0, 0}, {100, 0}, {0, -150}},
         {link("l1", uuid(1), uuid(2))});
    std::vector<std::pair<std::vector<std::string>, std::string>> tagged;
    std::vector<std::optional<std::string>> targets;
    scene->tagDrop = [&](const std::vector<std::string>& ids, const std::string& tag) { tagged.emplace_back(ids, tag); };
    scene->tagTargetChanged = [&](const std::optional<std::string>& tag) { targets.push_back(tag); };
    // Two tags above the view.
    scene->setTagTargetFrames({{"t1", QRectF(100, -40, 80, 24)}, {"t2", QRectF(200, -40, 80, 24)}});
    scene->setSelection({uuid(1), uuid(2)});
    press(viewPoint({0, 0}));
    dragTo(viewPoint({-50, 50}));
    EXPECT_EQ(scene->graph().nodes.at(uuid(1)).position, (graph::Point{-50, 50}));
    dragTo(QPoint(140, -28));
    EXPECT_TRUE(scene->isOverTagPanel());
    // Parked at their starts while over the panel.
    EXPECT_EQ(scene->graph().nodes.at(uuid(1)).position, (graph::Point{0, 0}));
    EXPECT_EQ(scene->graph().nodes.at(uuid(2)).position, (graph::Point{100, 0}));
    dragTo(QPoint(190, -10));  // between the tags, above the view
    EXPECT_TRUE(scene->isOverTagPanel());
    dragTo(QPoint(230, -30));
    release(QPoint(230, -30));
    ASSERT_EQ(tagged.size(), 1u);
    EXPECT_EQ(tagged[0].first, (std::vector<std::string>{uuid(1), uuid(2)}));
    EXPECT_EQ(tagged[0].second, "t2");
    EXPECT_EQ(targets, (std::vector<std::optional<std::string>>{"t1", std::nullopt, "t2", "t2"}));
    // Released between tags: no tag, the highlight goes.
    targets.clear();
    press(viewPoint({0, 0}));
    dragTo(viewPoint({-50, 50}));
    dragTo(QPoint(190, -10));
    release(QPoint(190, -10));
    EXPECT_EQ(tagged.size(), 1u);
    EXPECT_EQ(targets, (std::vector<std::optional<std::string>>{std::nullopt}));
}

// A right click on a heart leaves the focus where it was and opens nothing; elsewhere the canvas takes the
// focus, and a menu without items is not shown.
TEST_F(GraphCanvasTest, ARightClickOnAHeartKeepsTheFocusAndAnEmptyMenuIsNotShown) {
    show({item(1, "a.txt", true), item(2, "b.txt")}, {{0, 0}, {200, 0}});
    QWidget window;
    QLineEdit field(&window);
    ASSERT_NO_FATAL_FAILURE(placeBesideAFocusedField(window, field));
    int emptyMenus = 0;
    int menusShown = 0;
    scene->emptyContextMenu = [&] {
        ++emptyMenus;
        auto menu = std::make_unique<QMenu>();
        QObject::connect(menu.get(), &QMenu::aboutToShow, menu.get(), [&] { ++menusShown; });
        return menu;
    };
    // Whatever popup is up once the event loop turns is recorded and closed.
    const auto rightClick = [&](QPoint at) -> QWidget* {
        QPointer<QWidget> shown;
        QTimer::singleShot(0, [&] {
            shown = QApplication::activePopupWidget();
            if (shown) shown->close();
        });
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
        QApplication::sendEvent(view->viewport(), &event);
        settle();
        return shown;
    };
    EXPECT_EQ(rightClick(viewPoint({-0.4 * 27, -0.4 * 27})), nullptr);
    EXPECT_TRUE(field.hasFocus());
    EXPECT_TRUE(scene->selectedIDs().empty());
    EXPECT_EQ(emptyMenus, 0);
    EXPECT_EQ(rightClick(viewPoint({100, 200})), nullptr);
    EXPECT_EQ(emptyMenus, 1);
    EXPECT_EQ(menusShown, 0);
    EXPECT_TRUE(view->hasFocus());
    view->setParent(nullptr);  // the fixture ends the view
}

// A click on a heart toggles the favourite and leaves the focus where it was; a click on the canvas gives the
// canvas the focus.
TEST_F(GraphCanvasTest, AClickOnAHeartKeepsTheFocusAndOneOnTheCanvasTakesIt) {
    show({item(1, "a.txt", true), item(2, "b.txt")}, {{0, 0}, {200, 0}});
    QWidget window;
    QLineEdit field(&window);
    ASSERT_NO_FATAL_FAILURE(placeBesideAFocusedField(window, field));
    std::vector<std::string> favorites;
    scene->favorite = [&](const std::string& id) { favorites.push_back(id); };
    click(viewPoint({-0.4 * 27, -0.4 * 27}));
    settle();
    EXPECT_EQ(favorites, std::vector<std::string>{uuid(1)});
    EXPECT_TRUE(field.hasFocus());
    EXPECT_TRUE(scene->selectedIDs().empty());
    click(viewPoint({100, 200}));
    settle();
    EXPECT_TRUE(view->hasFocus());
    view->setParent(nullptr);  // the fixture ends the view
}

// Back from the tag panel, where they waited at their starts, the items carry on from there by the pointer's
// steps: the event that leaves the panel moves nothing, the next one moves them by its own step.
TEST_F(GraphCanvasTest, NodesBackFromTheTagPanelMoveOnFromTheirStarts) {
    show({item(1, "a.txt"), item(2, "b.txt")}, {{0, 0}, {100, 0}});
    std::vector<RelationshipScene::PositionMap> moved;
    scene->movedBatch = [&](const RelationshipScene::PositionMap& positions) { moved.push_back(positions); };
    scene->setTagTargetFrames({{"t1", QRectF(100, -40, 80, 24)}});
    scene->setSelection({uuid(1), uuid(2)});
    press(viewPoint({0, 0}));
    dragTo(viewPoint({-50, 50}));
    EXPECT_EQ(scene->graph().nodes.at(uuid(1)).position, (graph::Point{-50, 50}));
    dragTo(QPoint(140, -28));
    ASSERT_TRUE(scene->isOverTagPanel());
    dragTo(QPoint(140, 100));
    EXPECT_FALSE(scene->isOverTagPanel());
    EXPECT_EQ(scene->graph().nodes.at(uuid(1)).position, (graph::Point{0, 0}));
    dragTo(QPoint(150, 110));
    EXPECT_EQ(scene->graph().nodes.at(uuid(1)).position, (graph::Point{10, -10}));
    EXPECT_EQ(scene->graph().nodes.at(uuid(2)).position, (graph::Point{110, -10}));
    release(QPoint(150, 110));
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].at(uuid(1)), (graph::Point{10, -10}));
    EXPECT_EQ(moved[0].at(uuid(2)), (graph::Point{110, -10}));
}

TEST_F(GraphCanvasTest, ADoubleClickAsksToRemoveALinkOfEitherKindAndOnlyAManualOneHasAMenu) {
    show({item(1, "a.txt"), item(2, "b.txt"), item(3, "c.txt")}, {{0, 0}, {100, 0}, {0, -150}},
         {link("l1", uuid(1), uuid(2)), link("s1", uuid(1), uuid(3), ItemLink::Kind::semantic)});
    std::vector<std::pair<std::string, ItemLink::Kind>> asked;
    scene->disconnect = [&](const ItemLink& link) { asked.emplace_back(link.id, link.kind); };
    int many = 0;
    scene->disconnectMany = [&](const std::string&, const std::optional<std::vector<std::string>>&,
                                const std::vector<ui::canvas::RelationshipLinkRetraction>&) { ++many; };
    const std::vector<std::pair<std::string, ItemLink::Kind>> none;
    // A single click only selects the link.
    press(viewPoint({50, 2}));
    release(viewPoint({50, 2}));
    EXPECT_EQ(scene->selectedEdgeID(), "l1");
    EXPECT_EQ(asked, none);
    mouse(QEvent::MouseButtonDblClick, viewPoint({50, 2}), Qt::LeftButton, Qt::LeftButton);
    release(viewPoint({50, 2}));
    mouse(QEvent::MouseButtonDblClick, viewPoint({2, -75}), Qt::LeftButton, Qt::LeftButton);
    release(viewPoint({2, -75}));
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, ItemLink::Kind>>{{"l1", ItemLink::Kind::manual},
                                                                        {"s1", ItemLink::Kind::semantic}}));
    EXPECT_EQ(scene->selectedEdgeID(), "s1");
    // The manual link's menu disconnects that link; a semantic link is selected and gets no menu.
    asked.clear();
    auto menu = scene->buildContextMenu({50, 0});
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->actions().size(), 1);
    menu->actions().front()->trigger();
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, ItemLink::Kind>>{{"l1", ItemLink::Kind::manual}}));
    EXPECT_FALSE(scene->buildContextMenu({0, -75}));
    EXPECT_EQ(scene->selectedEdgeID(), "s1");
    EXPECT_EQ(many, 0);
}

}  // namespace
}  // namespace tessaril::test::graphcanvas
