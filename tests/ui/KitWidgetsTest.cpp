// The kit's small controls: button looks by state, the segmented picker, file icons and the loading
// overlay.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "tests/support/TempDir.hpp"
#include "ui/kit/ButtonStyles.hpp"
#include "ui/kit/FileIconView.hpp"
#include "ui/kit/LoadingOverlay.hpp"
#include "ui/kit/SegmentedPicker.hpp"

namespace tessaril::ui {
namespace {

TEST(ButtonStyles, TintFollowsHoverPressAndEnabledState) {
    QWidget window;
    window.resize(400, 200);
    auto* secondary = new KitButton(ButtonStyle::secondary, "Open", &window);
    auto* small = new KitButton(ButtonStyle::smallControl, "Edit", &window);
    small->move(0, 60);
    window.show();
    QTest::qWaitForWindowExposed(&window);
    EXPECT_EQ(secondary->sizeHint(), QSize(90, 36));  // a short label never makes it narrower than 90
    QEvent leave(QEvent::Leave);  // the pointer may rest where the window opened
    QApplication::sendEvent(secondary, &leave);
    EXPECT_DOUBLE_EQ(secondary->tintOpacity(), 0);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(secondary, &enter);
    EXPECT_DOUBLE_EQ(secondary->tintOpacity(), 0.10);
    secondary->setDown(true);
    EXPECT_DOUBLE_EQ(secondary->tintOpacity(), 0.16);  // pressed wins over hovered
    secondary->setDown(false);
    secondary->setEnabled(false);
    EXPECT_DOUBLE_EQ(secondary->tintOpacity(), 0);
    // The small control keeps its stronger hover fill while disabled.
    QApplication::sendEvent(small, &enter);
    small->setEnabled(false);
    EXPECT_DOUBLE_EQ(small->tintOpacity(), 0.14);
    auto* wide = new KitButton(ButtonStyle::secondary, "A label much longer than ninety pixels", &window);
    EXPECT_GT(wide->sizeHint().width(), 90);
}

// The compact style's optional symbol sits before the title and widens the button by its square and gap.
TEST(ButtonStyles, TheCompactStyleDrawsItsSymbolBeforeTheTitle) {
    QWidget window;
    window.resize(400, 100);
    auto* button = new KitButton(ButtonStyle::compactSecondary, "Play the recording", &window);
    const QSize plain = button->sizeHint();
    button->resize(plain);
    const QImage without = button->grab().toImage();
    struct Case {
        const char* symbol;
        double size;
        int extra;
    };
    for (const Case& c : {Case{"play.fill", 0, 17}, Case{"speech.reading", 16, 21}, Case{"", 0, 0}}) {
        button->setSymbol(c.symbol, c.size);
        EXPECT_EQ(button->symbol(), c.symbol);
        EXPECT_EQ(button->sizeHint(), plain + QSize(c.extra, 0)) << c.symbol;
        button->resize(button->sizeHint());
        // The title's left edge moves right by the symbol's room, and the symbol is inked where the plain
        // button had only its fill.
        const QImage with = button->grab().toImage();
        int inked = 0;
        for (int y = 0; y < with.height(); ++y)
            for (int x = 13; x < 13 + c.extra - 5; ++x)
                if (with.pixelColor(x, y) != without.pixelColor(x, y)) ++inked;
        if (c.extra > 0)
            EXPECT_GT(inked, 10) << c.symbol;
        else
            EXPECT_EQ(with, without);
    }
}

TEST(SegmentedPicker, ClicksChooseAndADisabledPickerIgnoresThem) {
    AppSegmentedPicker picker({"Follow System", "Light", "Dark"});
    picker.resize(360, 34);
    picker.show();
    QTest::qWaitForWindowExposed(&picker);
    QSignalSpy chosen(&picker, &AppSegmentedPicker::selectionChosen);
    picker.setSelection(7);  // not among the choices: no segment marked
    EXPECT_EQ(picker.selection(), -1);
    QTest::mouseClick(&picker, Qt::LeftButton, {}, picker.segmentRect(2).center().toPoint());
    EXPECT_EQ(picker.selection(), 2);
    QTest::mouseClick(&picker, Qt::LeftButton, {}, picker.segmentRect(2).center().toPoint());
    EXPECT_EQ(chosen.count(), 2);  // the chosen one again writes again
    EXPECT_NEAR(picker.segmentRect(0).width(), (360 - 6) / 3.0, 0.01);
    picker.setEnabled(false);
    QTest::mouseClick(&picker, Qt::LeftButton, {}, picker.segmentRect(0).center().toPoint());
    EXPECT_EQ(picker.selection(), 2);
    EXPECT_EQ(chosen.count(), 2);
}

// A screen reader meets one radio button per segment, named by its title, the chosen one checked; pressing
// one chooses it, and the arrow keys walk the segments.
TEST(SegmentedPicker, EachSegmentIsAnAccessibleRadioButton) {
    AppSegmentedPicker picker({"Follow System", "Light", "Dark"});
    picker.resize(360, 34);
    picker.show();
    QTest::qWaitForWindowExposed(&picker);
    picker.setSelection(1);
    QSignalSpy chosen(&picker, &AppSegmentedPicker::selectionChosen);
    QAccessibleInterface* group = QAccessible::queryAccessibleInterface(&picker);
    ASSERT_TRUE(group);
    ASSERT_EQ(group->childCount(), 3);
    const auto checkedSegments = [&] {
        std::vector<int> checked;
        for (int index = 0; index < group->childCount(); ++index)
            if (group->child(index)->state().checked) checked.push_back(index);
        return checked;
    };
    for (int index = 0; index < 3; ++index) {
        QAccessibleInterface* segment = group->child(index);
        ASSERT_TRUE(segment);
        EXPECT_EQ(segment->role(), QAccessible::RadioButton);
        EXPECT_EQ(segment->text(QAccessible::Name), picker.titles()[index]);
        EXPECT_TRUE(segment->state().checkable);
        EXPECT_EQ(segment->parent(), group);
        EXPECT_EQ(group->indexOfChild(segment), index);
        EXPECT_EQ(group->child(index), segment);  // the same interface each time
        const QRect local = picker.segmentRect(index).toAlignedRect();
        EXPECT_EQ(segment->rect(), QRect(picker.mapToGlobal(local.topLeft()), local.size()));
    }
    EXPECT_EQ(checkedSegments(), std::vector<int>{1});
    // Pressing a segment chooses it.
    auto* press = group->child(2)->actionInterface();
    ASSERT_TRUE(press);
    press->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(picker.selection(), 2);
    EXPECT_EQ(chosen.count(), 1);
    EXPECT_EQ(checkedSegments(), std::vector<int>{2});
    // Keys: Left chooses the previous segment, Right at the end stays.
    picker.setFocus();
    QTest::keyClick(&picker, Qt::Key_Left);
    EXPECT_EQ(picker.selection(), 1);
    QTest::keyClick(&picker, Qt::Key_Right);
    QTest::keyClick(&picker, Qt::Key_Right);
    EXPECT_EQ(picker.selection(), 2);
    EXPECT_EQ(chosen.count(), 3);
    // A selection outside the choices checks nothing; a disabled picker's segments are disabled and ignore presses.
    picker.setSelection(9);
    EXPECT_TRUE(checkedSegments().empty());
    picker.setEnabled(false);
    EXPECT_TRUE(group->child(0)->state().disabled);
    group->child(0)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(picker.selection(), -1);
    EXPECT_EQ(chosen.count(), 3);
}

TEST(FileIcons, CacheKeysAndMediaNames) {
    EXPECT_EQ(systemFileIconKey("README", std::nullopt), "type:__unknown__");
    EXPECT_EQ(systemFileIconKey("a.PDF", std::nullopt), "type:pdf");
    EXPECT_EQ(systemFileIconKey("b.pdf", std::nullopt), systemFileIconKey("a.pdf", std::nullopt));
    EXPECT_NE(systemFileIconKey("a.pdf", std::filesystem::path("/x/a.pdf")),
              systemFileIconKey("a.pdf", std::filesystem::path("/y/a.pdf")));
    EXPECT_FALSE(systemFileIcon("README", std::nullopt).isNull());
    EXPECT_FALSE(systemFileIcon("report.pdf", std::nullopt).isNull());
    EXPECT_TRUE(isMediaFileName("photo.JPG"));
    EXPECT_TRUE(isMediaFileName("clip.mp4"));
    EXPECT_FALSE(isMediaFileName("notes.md"));
    EXPECT_FALSE(isMediaFileName("noextension"));
}

TEST(FileIcons, AnImageGetsItsThumbnailAndAnUnreadableOneKeepsTheIcon) {
    test::TempDir root("file-icons");
    QImage picture(300, 150, QImage::Format_RGB32);
    picture.fill(QColor(30, 120, 220));
    const auto good = root / "wide.png";
    picture.save(QString::fromStdString(good.string()));
    test::writeFile(root / "broken.png", "not a picture");
    SystemFileIconView view("wide.png", good, 64);
    QSignalSpy loaded(&view, &SystemFileIconView::thumbnailLoaded);
    ASSERT_TRUE(loaded.wait(10'000));
    EXPECT_TRUE(view.hasThumbnail());
    view.setFile("broken.png", root / "broken.png");
    EXPECT_FALSE(view.hasThumbnail());  // the old picture never shows for the new file
    ASSERT_TRUE(loaded.wait(10'000));
    EXPECT_FALSE(view.hasThumbnail());
}

TEST(LoadingOverlay, SwallowsKeysOfItsWindowAndGivesTheFocusBack) {
    QWidget window;
    auto* field = new QLineEdit(&window);
    window.resize(500, 400);
    window.show();
    QTest::qWaitForWindowActive(&window);
    field->setFocus();
    LoadingModalOverlay overlay("正在准备图片描述");
    overlay.install(&window);
    EXPECT_EQ(overlay.geometry(), window.rect());
    QTest::keyClicks(field, "typed");
    EXPECT_TRUE(field->text().isEmpty());
    window.resize(700, 500);
    QCoreApplication::processEvents();
    EXPECT_EQ(overlay.size(), QSize(700, 500));
    overlay.remove();
    EXPECT_TRUE(field->hasFocus());
    QTest::keyClicks(field, "ok");
    EXPECT_EQ(field->text(), "ok");
}

// The spinner turns while the card is on screen and stops when it, or the layer holding it, is hidden.
TEST(LoadingOverlay, TheSpinnerTurnsOnlyWhileItCanBeSeen) {
    QWidget window;
    auto* layer = new QWidget(&window);
    auto* panel = new LoadingIndicatorPanel("正在加载…", layer);
    EXPECT_FALSE(panel->isSpinning());  // made, never shown
    window.show();
    EXPECT_TRUE(panel->isSpinning());
    layer->hide();
    EXPECT_FALSE(panel->isSpinning());
    layer->show();
    EXPECT_TRUE(panel->isSpinning());
    window.hide();
    EXPECT_FALSE(panel->isSpinning());
}

}  // namespace
}  // namespace tessaril::ui
