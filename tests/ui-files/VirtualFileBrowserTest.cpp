// The virtualised browser on its own: the column count it reports to its page, where its cells lie, and
// scrolling an entry into view on request.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QStyleHints>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>

#include <cstdlib>
#include <string>
#include <vector>

#include "ui/browser/BrowserSelectionSurface.hpp"
#include "ui/browser/VirtualFileBrowser.hpp"

namespace tessaril {
namespace {

using ui::browser::BrowserRevealRequest;
using ui::browser::FilesViewMode;
using ui::browser::VirtualFileBrowser;

// A browser of `count` entries inside a host, `width` wide; the reports of its column count are recorded.
struct BrowserFixture {
    explicit BrowserFixture(int entries, int width = 800) : count(entries) {
        host.resize(1400, 700);
        browser = new VirtualFileBrowser(&host);
        browser->setGeometry(0, 0, width, 600);
        VirtualFileBrowser::Source source;
        source.count = [this] { return count; };
        source.itemID = [](int index) { return "entry-" + std::to_string(index); };
        browser->setSource(std::move(source));
        browser->setGridItemHeight(200);
        QObject::connect(browser, &VirtualFileBrowser::columnsChanged, [this](int columns) { reports.push_back(columns); });
    }
    int count;
    std::vector<int> reports;  // before the host: the browser reports until the host takes it down
    QWidget host;
    VirtualFileBrowser* browser = nullptr;
};

TEST(VirtualFileBrowserTest, ThePageHearsTheColumnCountWhenShownAndAtEachChange) {
    BrowserFixture fixture(20, 800);
    auto* browser = fixture.browser;
    // Widths the browser went through before it was shown are never reported.
    browser->setGeometry(0, 0, 500, 600);
    browser->setGeometry(0, 0, 800, 600);
    EXPECT_TRUE(fixture.reports.empty());
    fixture.host.show();
    EXPECT_EQ(fixture.reports, std::vector<int>{4});
    browser->setGeometry(0, 0, 1000, 600);
    EXPECT_EQ(fixture.reports, (std::vector<int>{4, 5}));
    browser->setGeometry(0, 0, 1010, 600);  // the same count: nothing
    browser->setMode(FilesViewMode::list);
    browser->setMode(FilesViewMode::grid);
    EXPECT_EQ(fixture.reports, (std::vector<int>{4, 5, 1, 5}));
    browser->setGeometry(0, 0, 397, 600);
    browser->setGeometry(0, 0, 398, 600);
    EXPECT_EQ(fixture.reports, (std::vector<int>{4, 5, 1, 5, 1, 2}));
}

TEST(VirtualFileBrowserTest, CellsFillRowsFromTheLeadingColumnAtTheirFixedHeights) {
    BrowserFixture fixture(7, 1000);  // five columns: a short second row of two
    fixture.host.show();
    auto* browser = fixture.browser;
    ASSERT_EQ(browser->columnCount(), 5);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(browser->cellRect(i).height(), 200) << i;
    EXPECT_EQ(browser->cellRect(5).left(), browser->cellRect(0).left());
    EXPECT_EQ(browser->cellRect(6).left(), browser->cellRect(1).left());
    EXPECT_EQ(browser->cellRect(5).top(), browser->cellRect(0).bottom() + 1 + 30);
    EXPECT_EQ(browser->cellRect(1).left(), browser->cellRect(0).right() + 1 + 30);
    EXPECT_EQ(browser->cellRect(0).topLeft(), QPoint(28, 24));
    browser->setMode(FilesViewMode::list);
    EXPECT_EQ(browser->cellRect(0).topLeft(), QPoint(28, 14));
    for (int i = 0; i < 7; ++i) EXPECT_EQ(browser->cellRect(i).height(), 41) << i;
    EXPECT_EQ(browser->cellRect(3).top(), browser->cellRect(2).top() + 41);
}

// The scrolled content is the top inset, the header, the cells and 32 points below them: scrolled to its end,
// the last cell's bottom (or, with no entries, the header's) sits 32 points above the viewport's bottom.
TEST(VirtualFileBrowserTest, TheContentEndsThirtyTwoPointsBelowItsLastCell) {
    const struct {
        FilesViewMode mode;
        int entries;
        int headerHeight;
        int expectedMaximum;  // content height − the 600-point viewport
    } rows[] = {
        {FilesViewMode::grid, 0, 800, 24 + 800 + 32 - 600},
        {FilesViewMode::list, 0, 800, 14 + 800 + 32 - 600},
        {FilesViewMode::grid, 12, 40, 24 + 40 + 3 * 200 + 2 * 30 + 32 - 600},  // four columns: three rows
        {FilesViewMode::list, 30, 40, 14 + 40 + 30 * 41 + 32 - 600},
    };
    for (const auto& row : rows) {
        BrowserFixture fixture(row.entries, 800);
        QWidget header;
        header.setFixedHeight(row.headerHeight);
        fixture.browser->setMode(row.mode);
        fixture.browser->setHeaderWidget(&header);
        fixture.host.show();
        fixture.browser->reload();
        auto* scroll = fixture.browser->verticalScrollBar();
        EXPECT_EQ(scroll->maximum(), row.expectedMaximum) << row.entries;
        EXPECT_EQ(header.geometry(), QRect(28, row.mode == FilesViewMode::grid ? 24 : 14, 800 - 56, row.headerHeight))
            << row.entries;
        header.setParent(nullptr);
    }
}

TEST(VirtualFileBrowserTest, ARevealCentresItsEntryAndAskingAgainScrollsAgain) {
    BrowserFixture fixture(200, 800);
    fixture.host.show();
    auto* browser = fixture.browser;
    browser->setMode(FilesViewMode::list);
    auto* scroll = browser->verticalScrollBar();
    const auto settle = [] { QTest::qWait(20); };
    // Positions outside the listing do nothing.
    for (int index : {-1, 200, 500}) {
        browser->reveal(BrowserRevealRequest::make(index));
        settle();
        EXPECT_EQ(scroll->value(), 0) << index;
    }
    const auto centred = [&] {
        const int middle = browser->cellRectInViewport(120).center().y();
        return std::abs(middle - browser->viewport()->height() / 2) <= 1;
    };
    browser->reveal(BrowserRevealRequest::make(120));
    EXPECT_TRUE(QTest::qWaitFor(centred, 10'000));
    const int revealed = scroll->value();
    EXPECT_GT(revealed, 0);
    scroll->setValue(0);  // the user scrolls away; the same position asked for again scrolls back
    browser->reveal(BrowserRevealRequest::make(120));
    EXPECT_TRUE(QTest::qWaitFor(centred, 10'000));
    EXPECT_EQ(scroll->value(), revealed);
    // An empty listing ignores every request.
    fixture.count = 0;
    browser->reload();
    browser->reveal(BrowserRevealRequest::make(0));
    settle();
    EXPECT_EQ(scroll->value(), 0);
}

// A marquee adds to the selection when Ctrl is held as it begins (6 points from the press), whatever was
// held at the press, and keeps that choice to its end.
TEST(VirtualFileBrowserTest, AMarqueeTakesCtrlFromItsBeginning) {
    BrowserFixture fixture(3, 800);  // one row of tiles: empty space below it
    fixture.host.show();
    auto* surface = fixture.browser->viewport();
    std::vector<bool> additive;
    QObject listener;  // disconnects the handler before the locals it uses go
    QObject::connect(fixture.browser, &VirtualFileBrowser::marqueeChanged,
                     &listener, [&](const QRect&, bool adds) { additive.push_back(adds); });
    const auto send = [&](QEvent::Type type, QPoint at, Qt::KeyboardModifiers keys) {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, QPointF(at), QPointF(surface->mapToGlobal(at)), button, held, keys);
        QApplication::sendEvent(surface, &event);
    };
    struct Case {
        Qt::KeyboardModifiers atPress, atStart, later;
        bool adds;
    };
    for (const Case& c : {Case{Qt::NoModifier, Qt::ControlModifier, Qt::NoModifier, true},
                          Case{Qt::ControlModifier, Qt::NoModifier, Qt::ControlModifier, false}}) {
        additive.clear();
        const QPoint press(100, 400);
        send(QEvent::MouseButtonPress, press, c.atPress);
        send(QEvent::MouseMove, press + QPoint(3, 0), c.atPress);  // still a click
        send(QEvent::MouseMove, press + QPoint(10, -40), c.atStart);
        send(QEvent::MouseMove, press + QPoint(20, -300), c.later);
        send(QEvent::MouseButtonRelease, press + QPoint(20, -300), c.later);
        EXPECT_EQ(additive, (std::vector<bool>{c.adds, c.adds})) << c.adds;
    }
}

// A drag of a cell is asked for once the pointer has moved 6 points with the button held since a press on that
// cell: 5.9 points ask nothing; a press on empty space that then moves across a cell asks nothing either.
TEST(VirtualFileBrowserTest, ADragIsAskedForSixPointsFromAPressOnACell) {
    BrowserFixture fixture(3, 800);
    fixture.host.show();
    auto* surface = fixture.browser->viewport();
    const QPointF onCell = QPointF(fixture.browser->cellRectInViewport(1).center());
    const QPointF empty(onCell.x(), fixture.browser->cellRectInViewport(1).bottom() + 40);
    ASSERT_FALSE(fixture.browser->indexAt(empty.toPoint()));
    std::vector<int> asked;
    QObject listener;
    QObject::connect(fixture.browser, &VirtualFileBrowser::dragRequested, &listener,
                     [&](int index, const QPoint&) { asked.push_back(index); });
    const struct {
        const char* name;
        QPointF press, to;
        std::vector<int> asked;
    } rows[] = {{"5.9 points", onCell, onCell + QPointF(5.9, 0), {}},
                {"6 points", onCell, onCell + QPointF(6, 0), {1}},
                {"6 points on the diagonal", onCell, onCell + QPointF(3.6, -4.8), {1}},
                {"from empty space across the cell", empty, onCell, {}}};
    quint64 now = 1'000'000;
    for (const auto& row : rows) {
        asked.clear();
        now += 5'000;
        QMouseEvent down(QEvent::MouseButtonPress, row.press, surface->mapToGlobal(row.press), Qt::LeftButton,
                         Qt::LeftButton, Qt::NoModifier);
        down.setTimestamp(now);
        QApplication::sendEvent(surface, &down);
        QMouseEvent move(QEvent::MouseMove, row.to, surface->mapToGlobal(row.to), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        move.setTimestamp(now + 10);
        QApplication::sendEvent(surface, &move);
        QMouseEvent up(QEvent::MouseButtonRelease, row.to, surface->mapToGlobal(row.to), Qt::LeftButton, Qt::NoButton,
                       Qt::NoModifier);
        up.setTimestamp(now + 20);
        QApplication::sendEvent(surface, &up);
        EXPECT_EQ(asked, row.asked) << row.name;
    }
}

// The selection surface over a browser of two full rows: a Ctrl marquee keeps what was selected and adds what
// it touches, drops what it no longer touches as it shrinks but never the base, and leaves its last selection
// when let go; a drag begun on an entry draws no marquee and leaves the selection alone, even over empty space;
// a tap on empty space then clears it.
TEST(VirtualFileBrowserTest, TheSelectionSurfaceFollowsTheMarqueeAndClearsOnATap) {
    BrowserFixture fixture(8, 800);  // four columns
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) ids.push_back("entry-" + std::to_string(i));
    ui::browser::BrowserSelection selection;
    new ui::browser::BrowserSelectionSurface(*fixture.browser, selection, [&ids] { return ids; });
    fixture.host.show();
    auto* browser = fixture.browser;
    auto* surface = browser->viewport();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&fixture.host));
    surface->repaint();  // the visible cells report their frames
    ASSERT_EQ(browser->reportedFrames().size(), 8u);
    const auto send = [&](QEvent::Type type, QPoint at, Qt::KeyboardModifiers keys) {
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, QPointF(at), QPointF(surface->mapToGlobal(at)), button, held, keys);
        event.setTimestamp(quint64(10'000 * (type + 1)));
        QApplication::sendEvent(surface, &event);
    };
    const auto centre = [&](int index) { return browser->cellRectInViewport(index).center(); };
    const QPoint below(centre(5).x(), browser->cellRectInViewport(5).bottom() + 15);
    ASSERT_FALSE(browser->indexAt(below));
    selection.select(ids[0], ids);
    const struct {
        const char* name;
        QEvent::Type type;
        QPoint at;
        Qt::KeyboardModifiers keys;
        std::set<std::string> selected;
        bool marquee;
    } steps[] = {
        {"Ctrl press below the rows", QEvent::MouseButtonPress, below, Qt::ControlModifier, {ids[0]}, false},
        {"over the sixth entry", QEvent::MouseMove, centre(5), Qt::ControlModifier, {ids[0], ids[5]}, true},
        {"on over the seventh", QEvent::MouseMove, centre(6), Qt::ControlModifier, {ids[0], ids[5], ids[6]}, true},
        {"back to the sixth", QEvent::MouseMove, centre(5), Qt::ControlModifier, {ids[0], ids[5]}, true},
        {"back to where it began", QEvent::MouseMove, below + QPoint(0, 1), Qt::NoModifier, {ids[0]}, true},
        {"over the sixth again", QEvent::MouseMove, centre(5), Qt::NoModifier, {ids[0], ids[5]}, true},
        {"let go", QEvent::MouseButtonRelease, centre(5), Qt::NoModifier, {ids[0], ids[5]}, false},
        {"press on the third entry", QEvent::MouseButtonPress, centre(2), Qt::NoModifier, {ids[0], ids[5]}, false},
        {"dragged over empty space", QEvent::MouseMove, below, Qt::NoModifier, {ids[0], ids[5]}, false},
        {"and let go there", QEvent::MouseButtonRelease, below, Qt::NoModifier, {ids[0], ids[5]}, false},
        {"a tap on empty space", QEvent::MouseButtonPress, below, Qt::NoModifier, {ids[0], ids[5]}, false},
        {"let go", QEvent::MouseButtonRelease, below, Qt::NoModifier, {}, false},
    };
    for (const auto& step : steps) {
        send(step.type, step.at, step.keys);
        EXPECT_EQ(selection.ids, step.selected) << step.name;
        EXPECT_EQ(browser->marqueeRect().has_value(), step.marquee) << step.name;
    }
    // A tap on empty space with Ctrl or Shift held clears it too.
    for (const Qt::KeyboardModifiers keys : {Qt::KeyboardModifiers(Qt::ControlModifier), Qt::KeyboardModifiers(Qt::ShiftModifier)}) {
        selection.select(ids[3], ids);
        send(QEvent::MouseButtonPress, below, keys);
        send(QEvent::MouseButtonRelease, below, keys);
        EXPECT_TRUE(selection.ids.empty()) << int(keys);
    }
}

// What the browser says of presses, clicks and double clicks on its cells, in order.
struct HeardCellEvents {
    std::vector<std::string> heard;
    QObject listener;
    explicit HeardCellEvents(VirtualFileBrowser* browser) {
        QObject::connect(browser, &VirtualFileBrowser::cellPressed, &listener,
                         [this](int index, Qt::KeyboardModifiers, bool) { heard.push_back("press " + std::to_string(index)); });
        QObject::connect(browser, &VirtualFileBrowser::cellClicked, &listener,
                         [this](int index, Qt::KeyboardModifiers, bool) { heard.push_back("click " + std::to_string(index)); });
        QObject::connect(browser, &VirtualFileBrowser::cellDoubleClicked, &listener,
                         [this](int index) { heard.push_back("double " + std::to_string(index)); });
    }
};

// A double click on a selected cell: its first press and click say the entry was selected at the press; its
// second press says it was not (a double click opens, it never starts a rename), and the double click follows
// when that press is let go.
TEST(VirtualFileBrowserTest, TheSecondPressOfADoubleClickIsNeverAPressOnASelectedEntry) {
    BrowserFixture fixture(3, 800);
    VirtualFileBrowser::Source source;
    source.count = [] { return 3; };
    source.itemID = [](int index) { return "entry-" + std::to_string(index); };
    source.isSelected = [](int index) { return index == 1; };
    fixture.browser->setSource(std::move(source));
    fixture.host.show();
    auto* surface = fixture.browser->viewport();
    std::vector<std::string> heard;
    QObject listener;
    QObject::connect(fixture.browser, &VirtualFileBrowser::cellPressed, &listener,
                     [&](int, Qt::KeyboardModifiers, bool was) { heard.push_back(was ? "press selected" : "press"); });
    QObject::connect(fixture.browser, &VirtualFileBrowser::cellClicked, &listener,
                     [&](int, Qt::KeyboardModifiers, bool was) { heard.push_back(was ? "click selected" : "click"); });
    QObject::connect(fixture.browser, &VirtualFileBrowser::cellDoubleClicked, &listener,
                     [&](int) { heard.push_back("double"); });
    const QPoint on = fixture.browser->cellRectInViewport(1).center();
    QTest::mouseClick(surface, Qt::LeftButton, Qt::NoModifier, on);
    QTest::mouseDClick(surface, Qt::LeftButton, Qt::NoModifier, on);
    QTest::mouseRelease(surface, Qt::LeftButton, Qt::NoModifier, on);
    EXPECT_EQ(heard, (std::vector<std::string>{"press selected", "click selected", "press", "double"}));
}

// A double click on a cell: its second press is a press like the first, the double click comes when that
// press is let go in the same cell, and not when it is let go elsewhere.
TEST(VirtualFileBrowserTest, ADoubleClickOpensOnItsSecondRelease) {
    BrowserFixture fixture(3, 800);
    fixture.host.show();
    auto* surface = fixture.browser->viewport();
    HeardCellEvents events(fixture.browser);
    std::vector<std::string>& heard = events.heard;
    const QPoint on = fixture.browser->cellRectInViewport(1).center();
    const QPoint other = fixture.browser->cellRectInViewport(2).center();
    QTest::mouseClick(surface, Qt::LeftButton, Qt::NoModifier, on);
    QTest::mouseDClick(surface, Qt::LeftButton, Qt::NoModifier, on);
    EXPECT_EQ(heard, (std::vector<std::string>{"press 1", "click 1", "press 1"}));
    QTest::mouseRelease(surface, Qt::LeftButton, Qt::NoModifier, on);
    EXPECT_EQ(heard, (std::vector<std::string>{"press 1", "click 1", "press 1", "double 1"}));
    heard.clear();
    QTest::mouseDClick(surface, Qt::LeftButton, Qt::NoModifier, on);
    QTest::mouseRelease(surface, Qt::LeftButton, Qt::NoModifier, other);
    EXPECT_EQ(heard, std::vector<std::string>{"press 1"});
}

// A press on a cell is a click only when it is let go in that cell less than 5 points from where it went down,
// measured on the pointer's own positions: 4.9 points still clicks, 5 does not, nor a release in another cell.
TEST(VirtualFileBrowserTest, AClickIsLetGoInItsCellLessThanFivePointsFromThePress) {
    BrowserFixture fixture(3, 800);
    fixture.host.show();
    auto* surface = fixture.browser->viewport();
    HeardCellEvents events(fixture.browser);
    const QPointF press = QPointF(fixture.browser->cellRectInViewport(1).center());
    const QPointF other = QPointF(fixture.browser->cellRectInViewport(2).center());
    const struct {
        const char* name;
        QPointF release;
        bool clicks;
    } rows[] = {{"in place", press, true},
                {"4.9 to the right", press + QPointF(4.9, 0), true},
                {"4.9 up", press + QPointF(0, -4.9), true},
                {"5 to the right", press + QPointF(5, 0), false},
                {"5 on the diagonal", press + QPointF(3, 4), false},
                {"in another cell", other, false}};
    quint64 now = 1'000'000;
    for (const auto& row : rows) {
        events.heard.clear();
        now += 5'000;  // every row its own run of clicks
        QMouseEvent down(QEvent::MouseButtonPress, press, surface->mapToGlobal(press), Qt::LeftButton, Qt::LeftButton,
                         Qt::NoModifier);
        down.setTimestamp(now);
        QApplication::sendEvent(surface, &down);
        QMouseEvent up(QEvent::MouseButtonRelease, row.release, surface->mapToGlobal(row.release), Qt::LeftButton,
                       Qt::NoButton, Qt::NoModifier);
        up.setTimestamp(now + 20);
        QApplication::sendEvent(surface, &up);
        const std::vector<std::string> expected =
            row.clicks ? std::vector<std::string>{"press 1", "click 1"} : std::vector<std::string>{"press 1"};
        EXPECT_EQ(events.heard, expected) << row.name;
    }
}

// A run of clicks on one cell as the window system stamps them: the first press is a click, the second a double
// click, and a third or fourth press within the interval and near the last one does nothing; a press after the
// interval, or on another cell, starts a new run.
TEST(VirtualFileBrowserTest, AThirdClickOfARunAddsNothing) {
    BrowserFixture fixture(3, 800);
    fixture.host.show();
    auto* surface = fixture.browser->viewport();
    HeardCellEvents events(fixture.browser);
    std::vector<std::string>& heard = events.heard;
    const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    const QPoint on = fixture.browser->cellRectInViewport(1).center();
    const QPoint other = fixture.browser->cellRectInViewport(2).center();
    quint64 now = 1'000'000;
    // One press (a double click when Qt says so) and its release, `after` ms after the last event.
    const auto clickAt = [&](QPoint at, bool asDouble, int after) {
        now += quint64(after);
        QMouseEvent press(asDouble ? QEvent::MouseButtonDblClick : QEvent::MouseButtonPress, QPointF(at),
                          QPointF(surface->mapToGlobal(at)), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        press.setTimestamp(now);
        QApplication::sendEvent(surface, &press);
        now += 20;
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), QPointF(surface->mapToGlobal(at)), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        release.setTimestamp(now);
        QApplication::sendEvent(surface, &release);
    };
    const struct {
        const char* name;
        QPoint at;
        bool asDouble;
        int after;
        std::vector<std::string> expected;
    } rows[] = {{"first", on, false, 2 * interval, {"press 1", "click 1"}},
                {"second, a double click", on, true, 60, {"press 1", "double 1"}},
                {"third", on, false, 60, {}},
                {"fourth, which Qt calls a double click", on, true, 60, {}},
                {"after the interval", on, false, interval + 1, {"press 1", "click 1"}},
                {"soon after, on another cell", other, false, 60, {"press 2", "click 2"}}};
    for (const auto& row : rows) {
        heard.clear();
        clickAt(row.at, row.asDouble, row.after);
        EXPECT_EQ(heard, row.expected) << row.name;
    }
}

}  // namespace
}  // namespace tessaril
