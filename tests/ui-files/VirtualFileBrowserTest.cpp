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
