// The interface kit: the palette in both appearances, the appearance choice, the symbol table and the
// tooltip bubble's size and placement.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QVariantAnimation>

#include <cmath>
#include <filesystem>

#include "tests/support/PaintedPaths.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/kit/ContinuousCornerFrame.hpp"
#include "ui/kit/ControlGroupFade.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/CreationMenuIcons.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/SegmentTrack.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/kit/TypedText.hpp"

namespace tessaril::ui {
namespace {

TEST(Palette, ResolvesEachNameForTheAppearanceItIsDrawnIn) {
    struct Row {
        const char* name;
        QColor (*colour)(ThemeAppearance);
        QColor light, dark;
    };
    const std::vector<Row> rows{
        {"themeChromeColor", palette::themeChromeColor, QColor(255, 255, 255), QColor(18, 18, 18)},
        {"themePanelSurfaceColor", palette::themePanelSurfaceColor, QColor(245, 245, 245), QColor(27, 27, 27)},
        {"themeSelectionColor", palette::themeSelectionColor, QColor(233, 233, 233), QColor(44, 44, 44)},
        {"themeBorderColor", palette::themeBorderColor, QColor(190, 190, 190), QColor(76, 76, 76)},
        {"themeStrongTextColor", palette::themeStrongTextColor, QColor(48, 48, 48), QColor(232, 232, 232)},
        {"themeRaisedSurfaceColor", palette::themeRaisedSurfaceColor, QColor(255, 255, 255), QColor(45, 45, 45)},
        {"themeStrongLabelColor", palette::themeStrongLabelColor, QColor(31, 31, 31), QColor(222, 222, 222)},
        {"chromeFieldFill", palette::chromeFieldFill, QColor(245, 245, 245), QColor(27, 27, 27)},
        {"chromeHoverFill", palette::chromeHoverFill, QColor(233, 233, 233), QColor(44, 44, 44)},
        {"themeControlBorderColor", palette::themeControlBorderColor, QColor(190, 190, 190), QColor(76, 76, 76)},
        {"chromeBackground", palette::chromeBackground, QColor(245, 245, 245), QColor(27, 27, 27)},
        {"themeSettingsSurfaceColor", palette::themeSettingsSurfaceColor, QColor(245, 245, 245), QColor(27, 27, 27)},
        {"themeErrorFillColor", palette::themeErrorFillColor, QColor::fromRgbF(1.0f, 0.96f, 0.95f),
         QColor::fromRgbF(0.30f, 0.12f, 0.14f)},
        // The system red at 0.65 in light and 0.9 in dark.
        {"themeErrorStrokeColor", palette::themeErrorStrokeColor, palette::withOpacity(palette::red(ThemeAppearance::light), 0.65),
         palette::withOpacity(palette::red(ThemeAppearance::dark), 0.9)},
        {"themeWhiteColor", [](ThemeAppearance) { return palette::themeWhiteColor(); }, QColor(255, 255, 255),
         QColor(255, 255, 255)},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.colour(ThemeAppearance::light), row.light) << row.name;
        EXPECT_EQ(row.colour(ThemeAppearance::dark), row.dark) << row.name;
    }
    // The default argument is the appearance of the moment of the call.
    setCurrentAppearance(ThemeAppearance::dark);
    EXPECT_EQ(palette::themeChromeColor(), QColor(18, 18, 18));
    setCurrentAppearance(ThemeAppearance::light);
    EXPECT_EQ(palette::themeChromeColor(), QColor(255, 255, 255));
}

TEST(Appearance, OnlyTheExactLowerCaseValuesForceAScheme) {
    struct Row {
        std::string stored;
        std::optional<ColorScheme> desktop;
        ThemeAppearance expected;
    };
    const std::vector<Row> rows{
        {"dark", ColorScheme::light, ThemeAppearance::dark},
        {"light", ColorScheme::dark, ThemeAppearance::light},
        {"system", ColorScheme::dark, ThemeAppearance::dark},
        {"Dark", ColorScheme::light, ThemeAppearance::light},  // acts as "system"
        {"Dark", ColorScheme::dark, ThemeAppearance::dark},
        {"", std::nullopt, ThemeAppearance::light},
        {"DARK", std::nullopt, ThemeAppearance::light},
    };
    for (const Row& row : rows) EXPECT_EQ(resolveAppearance(row.stored, row.desktop), row.expected) << row.stored;
    // The choice's raw values, in the order the settings list them; nothing else names a case.
    std::vector<std::string> raw;
    for (const AppAppearance appearance : allAppAppearances) {
        raw.emplace_back(rawValue(appearance));
        EXPECT_EQ(appAppearance(rawValue(appearance)), appearance);
    }
    EXPECT_EQ(raw, (std::vector<std::string>{"system", "light", "dark"}));
    for (const char* other : {"", "Dark", "System", " light"}) EXPECT_FALSE(appAppearance(other).has_value()) << other;
    EXPECT_FALSE(colorScheme(AppAppearance::system).has_value());
}

TEST(Symbols, EveryDesignNameDrawsTintedInItsOwnColour) {
    for (const char* name : {"magnifyingglass", "xmark", "arrow.left", "arrow.right", "sidebar.right", "mic", "waveform",
                             "delete.backward", "chevron.down", "speaker.wave.2.fill", "folder",
                             "point.3.connected.trianglepath.dotted", "folder.badge.arrow.forward",
                             "externaldrive.badge.icloud", "chart.pie", "doc", "note.text", "tablecells", "doc.text",
                             "chart.bar.xaxis", "SidebarFolderFilled", "SidebarTrashContentsFilled", "ShareExport"}) {
        ASSERT_TRUE(Symbols::exists(name)) << name;
        const QImage image = Symbols::pixmap(name, 32, QColor(200, 30, 40)).toImage();
        int painted = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.alpha() < 250) continue;
                ++painted;
                EXPECT_NEAR(pixel.red(), 200, 2) << name;
                EXPECT_NEAR(pixel.blue(), 40, 2) << name;
            }
        EXPECT_GT(painted, 10) << name;
    }
    EXPECT_FALSE(Symbols::exists("no.such.symbol"));
    EXPECT_EQ(Symbols::pixmap("no.such.symbol", 16, Qt::black).toImage().pixelColor(8, 8).alpha(), 0);
}

// The filled circles are discs with their mark cut out; the reading glyph is an outline.
TEST(Symbols, FilledCirclesCutTheirMarkOutOfADisc) {
    struct Case {
        const char* name;
        QPoint inDisc;   // on a 32-pixel picture: inside the disc, off the mark
        QPoint onMark;   // on the mark: cut out
        bool filled;
    };
    const Case cases[] = {
        {"plus.circle.fill", {9, 9}, {16, 16}, true},
        {"checkmark.circle.fill", {16, 8}, {14, 20}, true},
        {"speech.reading", {16, 30}, {9, 10}, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Symbols::exists(c.name)) << c.name;
        const QImage image = Symbols::pixmap(c.name, 32, QColor(20, 120, 220)).toImage();
        int painted = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) painted += image.pixelColor(x, y).alpha() > 128;
        if (c.filled) {
            EXPECT_GT(painted, 32 * 32 * 2 / 5) << c.name;  // a disc of radius 13 less its mark
            EXPECT_GT(image.pixelColor(c.inDisc).alpha(), 250) << c.name;
            EXPECT_LT(image.pixelColor(c.onMark).alpha(), 10) << c.name;
        } else {
            EXPECT_GT(painted, 40) << c.name;
            EXPECT_LT(painted, 32 * 32 / 4) << c.name;
        }
    }
}

// What a plain-text field hands on for saving is what was put in it: only block breaks become line feeds.
// The extent of what is drawn in an image, in points of an image drawn at twice the scale.
QRectF kitInkExtentInPoints(const QImage& image) {
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0) box = box.united(QRect(x, y, 1, 1));
    return QRectF(box.x() / 2.0, box.y() / 2.0, box.width() / 2.0, box.height() / 2.0);
}

// The creation menus' entries: the relay's handshake fitted to 15 of the 18 points and centred, the new-note
// pencil at the full 18 points and 2 points left of the centre.
TEST(CreationMenuIcons, TheRelayFitsFifteenPointsAndTheNewNotePencilSitsTwoPointsLeft) {
    const QColor ink(20, 20, 20);
    const struct {
        const char* symbol;
        QIcon icon;
        double scale;
        double shiftX;
    } rows[] = {{"AIRelayHandshake", relayMenuIcon(ink), 15.0 / 18, 0}, {"square.and.pencil", newNoteMenuIcon(ink), 1, -2}};
    for (const auto& row : rows) {
        ASSERT_FALSE(row.icon.isNull()) << row.symbol;
        const QImage icon = row.icon.pixmap(QSize(36, 36)).toImage();
        ASSERT_EQ(icon.size(), QSize(36, 36)) << row.symbol;
        const QRectF drawn = kitInkExtentInPoints(icon);
        const QRectF whole = kitInkExtentInPoints(Symbols::pixmap(row.symbol, 18, ink, 2, 1.6).toImage());
        EXPECT_NEAR(drawn.width(), whole.width() * row.scale, 1) << row.symbol;
        EXPECT_NEAR(drawn.height(), whole.height() * row.scale, 1) << row.symbol;
        EXPECT_NEAR(drawn.center().x(), whole.center().x() + row.shiftX, 0.5) << row.symbol;
        EXPECT_NEAR(drawn.center().y(), whole.center().y(), 0.5) << row.symbol;
    }
}

TEST(TypedText, KeepsNoBreakSpacesAndLineSeparatorsAndTurnsBlockBreaksIntoLineFeeds) {
    const std::vector<QString> texts{
        QString(), QStringLiteral("plain"), QString::fromUtf8("a\u00A0b"), QString::fromUtf8("line\u2028next"),
        QStringLiteral("one\ntwo\n\nfour\n"), QString::fromUtf8("\u00A0\n\u2028\u00A0"),
    };
    for (const auto& text : texts) {
        QPlainTextEdit field;
        field.setPlainText(text);
        EXPECT_EQ(ui::typedText(*field.document()), text) << text.toStdString();
    }
    // Typed: Shift+Return is a line separator within the block, Return a new block.
    QPlainTextEdit field;
    QTextCursor cursor(field.document());
    cursor.insertText(QString::fromUtf8("x\u00A0y"));
    cursor.insertText(QString(QChar::LineSeparator));
    cursor.insertBlock();
    cursor.insertText(QStringLiteral("z"));
    EXPECT_EQ(ui::typedText(*field.document()), QString::fromUtf8("x\u00A0y\u2028\nz"));
}

// A stored text loaded into a field comes back as it was, paragraph separators and carriage returns
// included, also after an edit; a break typed by the user is a line feed.
TEST(TypedText, KeepsTheBreaksOfALoadedTextThroughEdits) {
    const QString ps(QChar::ParagraphSeparator);
    const QString loaded = QString::fromUtf8("a\u00A0b") + ps + QString::fromUtf8("c\u2028d\ne") + ps + ps + "f\r\ng\rh";
    struct Row {
        const char* what;
        void (*edit)(QPlainTextEdit&);
        QString expected;
    };
    const std::vector<Row> rows{
        {"as loaded", [](QPlainTextEdit&) {}, loaded},
        {"a letter at the end",
         [](QPlainTextEdit& field) {
             field.moveCursor(QTextCursor::End);
             QTest::keyClick(&field, Qt::Key_X);
         },
         loaded + "x"},
        {"Return after the first letter",
         [](QPlainTextEdit& field) {
             field.moveCursor(QTextCursor::Start);
             field.moveCursor(QTextCursor::Right);
             QTest::keyClick(&field, Qt::Key_Return);
         },
         QString::fromUtf8("a\n\u00A0b") + ps + QString::fromUtf8("c\u2028d\ne") + ps + ps + "f\r\ng\rh"},
        {"Return after the c",
         [](QPlainTextEdit& field) {
             QTextCursor cursor(field.document()->findBlockByNumber(1));
             cursor.movePosition(QTextCursor::Right);
             field.setTextCursor(cursor);
             QTest::keyClick(&field, Qt::Key_Return);
         },
         QString::fromUtf8("a\u00A0b") + ps + QString::fromUtf8("c\n\u2028d\ne") + ps + ps + "f\r\ng\rh"},
        {"the first separator deleted",
         [](QPlainTextEdit& field) {
             QTextCursor cursor(field.document()->findBlockByNumber(1));
             field.setTextCursor(cursor);
             QTest::keyClick(&field, Qt::Key_Backspace);
         },
         QString::fromUtf8("a\u00A0bc\u2028d\ne") + ps + ps + "f\r\ng\rh"},
    };
    for (const Row& row : rows) {
        QPlainTextEdit field;
        int changes = 0;
        QObject::connect(&field, &QPlainTextEdit::textChanged, &field, [&] {
            ++changes;
            EXPECT_EQ(ui::typedText(*field.document()), changes == 1 ? loaded : row.expected) << row.what;
        });
        ui::setTypedText(field, loaded);
        EXPECT_EQ(changes, 1) << row.what;
        row.edit(field);
        EXPECT_EQ(ui::typedText(*field.document()), row.expected) << row.what;
    }
}

// A group of controls fades in and out over 0.2 s along the ease-in-out curve.
TEST(ControlGroupFade, FadesAlongTheEaseInOutCurve) {
    QWidget group;
    ui::ControlGroupFade fade(&group, nullptr);
    fade.fadeTo(false);
    auto* animation = fade.findChild<QVariantAnimation*>();
    ASSERT_TRUE(animation);
    EXPECT_EQ(animation->duration(), 200);
    for (const double t : {0.25, 0.75})
        EXPECT_NEAR(animation->easingCurve().valueForProgress(t), ui::easeInOutCurve().valueForProgress(t), 1e-4) << t;
}

TEST(TooltipGeometry, WrapsLongTextsAtThreeHundredAndSixty) {
    const QSize area(1440, 900);
    const QString long600 = QString("wrapped words ").repeated(40);
    EXPECT_EQ(tooltipBubbleSize(long600, area).width(), 360);
    const QSize word = tooltipBubbleSize("Back", area);
    EXPECT_GE(word.width(), 44);
    EXPECT_LT(word.width(), 120);
    EXPECT_GT(tooltipBubbleSize(long600, area).height(), word.height());
    // Never larger than the usable area.
    EXPECT_EQ(tooltipBubbleSize(long600, QSize(200, 50)), QSize(200, 50));
}

// "label<tab>value" lines form two columns with the values 68 from the left: the bubble is measured so.
TEST(TooltipGeometry, TabbedLinesAreMeasuredWithTheirSixtyEightPixelColumn) {
    const QSize area(1440, 900);
    const QFontMetricsF metrics(uiFont(14));
    const int expected = static_cast<int>(std::ceil(68 + metrics.horizontalAdvance("Yes"))) + 44;
    EXPECT_NEAR(tooltipBubbleSize("Size\tYes\nKind\tYes", area).width(), expected, 1);
    EXPECT_NEAR(tooltipBubbleSize("Size\tYes", area).width(), expected, 1);
    // A long value wraps within its column: every line of it is 316 - 68 wide, the first as the later ones.
    const QString value = QString("wrapped words ").repeated(12).trimmed();
    const double line = metrics.lineSpacing();
    const double inColumn = std::round(metrics.boundingRect(QRectF(0, 0, 316 - 68, 1e6), Qt::TextWordWrap, value).height() / line);
    const double unindented = std::ceil((metrics.horizontalAdvance(value) - (316 - 68)) / 316) + 1;
    ASSERT_GT(inColumn, unindented) << "the case tells the indented layout from the other";
    EXPECT_NEAR(tooltipBubbleSize("Path\t" + value, area).height(), std::ceil(inColumn * line) + 44, 2);
}

TEST(TooltipGeometry, FlipsToTheOtherSideAndStaysOnScreen) {
    const QRect usable(8, 8, 1424, 884);
    const QSize size(100, 44);
    // Bottom placement at the bottom edge of the screen shows above the control.
    const QRect nearBottom(600, 860, 40, 24);
    const QRect flipped = tooltipFrame(TooltipPlacement::bottom, nearBottom, size, usable);
    EXPECT_EQ(flipped.bottom() + 1, nearBottom.top() - 8);
    // Right of a control: 8 pixels gap, vertically centred.
    const QRect item(12, 200, 54, 54);
    const QRect right = tooltipFrame(TooltipPlacement::right, item, size, usable);
    EXPECT_EQ(right.left(), item.left() + item.width() + 8);
    EXPECT_EQ(right.center().y(), item.center().y());
    // Fits on neither side: stays on the requested side, pushed inside.
    const QRect tall(700, 20, 40, 860);
    const QRect pushed = tooltipFrame(TooltipPlacement::top, tall, QSize(100, 60), usable);
    EXPECT_TRUE(usable.contains(pushed));
}

// The task buttons' rule: above, below or right of the bar, whichever frame (inset by 8) covers the least
// of the rectangles to avoid; the earlier side on a tie; a right-hand frame pushed back over the bar never.
TEST(TooltipGeometry, TheAvoidingRuleTakesTheSideThatCoversTheLeastText) {
    const QRect screen(0, 0, 1440, 900);
    const QRect usable = screen.adjusted(8, 8, -8, -8);
    const QSize size(180, 60);
    const QRect button(400, 300, 30, 30);
    const QRect bar(363, 300, 141, 30);
    const QRect above = tooltipFrame(TooltipPlacement::top, button, size, usable);
    const QRect below = tooltipFrame(TooltipPlacement::bottom, button, size, usable);
    const QRect right = tooltipFrame(TooltipPlacement::right, bar, size, usable);
    const QRect textAbove(0, above.top(), 1440, above.height());
    const QRect textBelow(0, below.top(), 1440, below.height());
    const QRect narrowBelow(below.left() + 20, below.top() + 20, 10, 10);
    // A bar near the screen's right edge: its right-hand frame would be pushed back over it.
    const QRect edgeButton(1390, 300, 30, 30);
    const QRect edgeBar(1280, 300, 150, 30);
    const QRect edgeAbove = tooltipFrame(TooltipPlacement::top, edgeButton, size, usable);
    const QRect edgeBelow = tooltipFrame(TooltipPlacement::bottom, edgeButton, size, usable);
    const struct {
        const char* name;
        QRect anchor, side;
        std::vector<QRect> avoid;
        QRect expected;
    } rows[] = {
        {"nothing to avoid", button, bar, {}, above},
        {"text above", button, bar, {textAbove}, below},
        {"a little text below, more above and right", button, bar, {textAbove, narrowBelow, right}, below},
        {"text above and below", button, bar, {textAbove, textBelow}, right},
        {"no text near: the first side", button, bar, {QRect(0, 0, 20, 20)}, above},
        {"at the right edge, text above and below", edgeButton, edgeBar,
         {QRect(0, edgeAbove.top(), 1440, edgeAbove.height()), QRect(0, edgeBelow.top(), 1440, 20)}, edgeBelow},
    };
    for (const auto& row : rows) {
        const QRect frame = tooltipFrameAvoidingRects(size, row.anchor, screen, row.side, row.avoid);
        EXPECT_EQ(frame, row.expected) << row.name;
        EXPECT_TRUE(usable.contains(frame)) << row.name;
    }
    // The size is kept within the usable area.
    EXPECT_EQ(tooltipFrameAvoidingRects(QSize(2000, 60), button, screen, bar, {}).width(), usable.width());
}

}  // namespace
}  // namespace tessaril::ui

namespace tessaril::ui {
namespace {

// The curly quotes of English texts take the width of a straight one, in the interface and display fonts and
// in bold; Han characters keep their full-width CJK shapes.
TEST(InterfaceFont, CurlyQuotesAreProportionalAndHanStaysFullWidth) {
    struct Case {
        const char* name;
        QFont font;
    };
    for (const Case& c : {Case{"regular", uiFont(13)}, Case{"bold", uiFont(13, QFont::Bold)}, Case{"display", displayFont(13)}}) {
        SCOPED_TRACE(c.name);
        const QFontMetricsF metrics(c.font);
        for (const char16_t quote : {u'\u2018', u'\u2019', u'\u201C', u'\u201D'})
            EXPECT_LT(metrics.horizontalAdvance(QChar(quote)), 13 * 0.6) << std::hex << int(quote);
        EXPECT_NEAR(metrics.horizontalAdvance(QStringLiteral("isn\u2019t")), metrics.horizontalAdvance(QStringLiteral("isn't")), 2.5);
        EXPECT_NEAR(metrics.horizontalAdvance(QStringLiteral("汉")), 13, 0.5);
    }
    EXPECT_EQ(QApplication::font().families().value(1), QStringLiteral("Noto Sans CJK SC"));

    // A picture to look at: English error texts with apostrophes, and Chinese with its own quotes.
    for (const auto appearance : {ThemeAppearance::light, ThemeAppearance::dark}) {
        QLabel label(QStringLiteral("Tessaril doesn\u2019t have permission to access this file.\n"
                                    "There isn\u2019t enough disk space. Can\u2019t Open Tessaril.\n"
                                    "\u201CQuoted\u201D and \u2018single\u2019 \u00B7 \u201C\u5F15\u53F7\u201D\u6D4B\u8BD5\uFF0C\u4E2D\u6587\u3002"));
        label.setFont(uiFont(13));
        label.setMargin(12);
        label.setAutoFillBackground(true);
        QPalette colours = label.palette();
        colours.setColor(QPalette::Window, palette::chromeBackground(appearance));
        colours.setColor(QPalette::WindowText, palette::primaryText(appearance));
        label.setPalette(colours);
        label.adjustSize();
        const auto folder = test::UiHarness::artifactsDirectory() / "kit";
        std::filesystem::create_directories(folder);
        const char* look = appearance == ThemeAppearance::light ? "light" : "dark";
        EXPECT_TRUE(label.grab().save(QString::fromStdString((folder / (std::string("quotes-") + look + ".png")).string())));
    }
}

// A frame clipped to continuous corners: a child that paints its whole rectangle is cut off at the corners,
// where the colour behind the frame shows, and the border runs along the inside of the outline over the child;
// a child added later is cut off too.
TEST(ContinuousCornerFrame, CutsItsChildrenOffAtTheCornersAndDrawsTheBorderOverThem) {
    const QColor backdrop(10, 200, 30), red(200, 20, 40), border(0, 0, 255);
    tessaril::ui::ContinuousCornerFrame frame(8);
    frame.resize(120, 80);
    frame.setBackdrop([=] { return backdrop; });
    const auto opaqueChild = [&] {
        auto* child = new QWidget(&frame);
        child->setAutoFillBackground(true);
        QPalette colours = child->palette();
        colours.setColor(QPalette::Window, red);
        child->setPalette(colours);
        child->setGeometry(frame.rect());
        child->show();
    };
    opaqueChild();
    QImage image = frame.grab().toImage();
    EXPECT_EQ(image.pixelColor(0, 0), backdrop);
    EXPECT_EQ(image.pixelColor(119, 79), backdrop);
    EXPECT_EQ(image.pixelColor(60, 40), red);
    EXPECT_EQ(image.pixelColor(0, 40), red);  // straight edges are not cut
    frame.setBorder([=] { return border; }, 1);
    opaqueChild();
    image = frame.grab().toImage();
    EXPECT_EQ(image.pixelColor(0, 0), backdrop);
    EXPECT_EQ(image.pixelColor(0, 40), border);
    EXPECT_EQ(image.pixelColor(60, 79), border);
    EXPECT_EQ(image.pixelColor(60, 40), red);
    EXPECT_TRUE(tessaril::test::PaintedPaths::sameOutline(frame.outline(), tessaril::ui::continuousRoundedRect(QRectF(0, 0, 120, 80), 8)));
    EXPECT_TRUE(tessaril::test::PaintedPaths::sameOutline(frame.borderOutline(),
                                                          tessaril::ui::continuousRoundedRect(QRectF(0.5, 0.5, 119, 79), 7.5)));
}

// Per-corner radii: a square corner is the rectangle's own corner, a rounded one curves as the uniform
// shape does at that corner.
TEST(ContinuousCorners, EachCornerTakesItsOwnRadius) {
    const QRectF box(0, 0, 200, 100);
    struct Case {
        const char* name;
        tessaril::ui::CornerRadii radii;
        bool topLeftSquare;
        bool topRightSquare;
    };
    const Case cases[] = {
        {"leading corners only", {20, 0, 0, 20}, false, true},
        {"trailing corners only", {0, 20, 20, 0}, true, false},
        {"all four", {20, 20, 20, 20}, false, false},
    };
    const QPainterPath uniform = tessaril::ui::continuousRoundedRect(box, 20);
    for (const Case& c : cases) {
        const QPainterPath shape = tessaril::ui::continuousRoundedRect(box, c.radii);
        EXPECT_EQ(shape.boundingRect(), box) << c.name;
        // Just inside each top corner: inside only when that corner is square.
        EXPECT_EQ(shape.contains(QPointF(1, 1)), c.topLeftSquare) << c.name;
        EXPECT_EQ(shape.contains(QPointF(199, 1)), c.topRightSquare) << c.name;
        // A rounded corner's curve is the uniform one's: the same points at and near the corner.
        for (const QPointF probe : {QPointF(5.9, 5.9), QPointF(6.3, 6.3), QPointF(25, 0.3), QPointF(31, 0.3)}) {
            if (!c.topLeftSquare) EXPECT_EQ(shape.contains(probe), uniform.contains(probe)) << c.name;
        }
    }
    // With every radius equal the outline is the uniform one, element by element.
    const QPainterPath same = tessaril::ui::continuousRoundedRect(box, tessaril::ui::CornerRadii{20, 20, 20, 20});
    ASSERT_EQ(same.elementCount(), uniform.elementCount());
    for (int i = 0; i < same.elementCount(); ++i) EXPECT_EQ(QPointF(same.elementAt(i)), QPointF(uniform.elementAt(i))) << i;
}

// The segmented track is filled, and its segments are shaped, on continuous corners.
TEST(ContinuousCorners, SegmentTracksUseThem) {
    const QRectF track(0, 0, 240, 38);
    test::PaintedPaths trackPaths(QSize(240, 38));
    {
        QPainter painter(&trackPaths);
        paintSegmentTrack(painter, track, 19, Qt::red);
    }
    ASSERT_EQ(trackPaths.painted().size(), 1u);
    EXPECT_TRUE(test::PaintedPaths::sameOutline(trackPaths.painted().front().path, continuousRoundedRect(track, 19)));
    EXPECT_TRUE(test::PaintedPaths::sameOutline(segmentShape(QRectF(3, 3, 80, 32)), continuousRoundedRect(QRectF(3, 3, 80, 32), 16)));
}

}  // namespace
}  // namespace tessaril::ui
