// Pictures under the pointer in the text view: the hover controls stay inside the visible rectangle, a
// first click selects a picture and a second opens the enlarged viewer, which Escape closes, giving the
// focus back. Real picture files in a temporary folder.

#include <functional>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QShortcut>
#include <QCursor>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>

#include "localization/L10n.hpp"
#include "markdown/model/MarkdownObjects.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"
#include "ui/editor/MarkdownImagePreview.hpp"
#include "ui/kit/EditorOverlayFlags.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/Tooltip.hpp"

namespace tessaril::test {
namespace {

namespace md = tessaril::markdown;
using ui::editor::MarkdownImageControls;
using ui::editor::MarkdownImagePreviewOverlay;

class ImageInteractionTest : public EditorTest {
 protected:
  void TearDown() override {
    ui::EditorOverlayFlags::shared() = ui::EditorOverlayFlags{};
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    md::MarkdownTheme::setDarkAppearance(false);
  }
  QString path(const QString& name) const { return QString::fromStdString((root / name.toStdString()).string()); }
  void picture(const QString& name, QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(60, 120, 200));
    QPainter painter(&image);
    painter.fillRect(QRect(QPoint(), size / 2), QColor(240, 180, 40));
    ASSERT_TRUE(image.save(path(name)));
  }
  ui::editor::MarkdownNativeTextView& openNote(const QString& markdown, QSize size) {
    host = std::make_unique<QWidget>();
    host->resize(size);
    view = new ui::editor::MarkdownNativeTextView(host.get());
    view->setGeometry(QRect(QPoint(0, 0), size));
    view->imageDownloadResumer = [](const QUrl&) {};
    view->setDocumentURL(QUrl::fromLocalFile(path("note.md")));
    view->loadMarkdown(markdown);
    host->show();
    view->setFocus();
    QApplication::processEvents();
    return *view;
  }
  qsizetype pictureIndex() const { return view->text().string().indexOf(QChar(0xFFFC)); }
  // The pointer rests there too: what asks where the pointer is (a re-fit, a scroll) finds it there.
  void hover(QPointF point) {
    QCursor::setPos(view->viewport()->mapToGlobal(point.toPoint()));
    QMouseEvent move(QEvent::MouseMove, point, view->viewport()->mapToGlobal(point), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &move);
  }
  MarkdownImageControls* controls() const { return view->imageControls.data(); }
  // The controls' frame in viewport coordinates.
  QRect controlsFrame() const { return controls()->geometry().translated(-view->viewport()->pos()); }
  MarkdownImagePreviewOverlay* viewer() const { return host->findChild<MarkdownImagePreviewOverlay*>("markdown.image.viewer"); }
};

TEST_F(ImageInteractionTest, HoverControlsSitInsideTheVisiblePartOfThePicture) {
  picture("tall.png", {2000, 3000});
  openNote("Before\n\n![](tall.png)\n\nAfter\n", {640, 480});
  const auto target = view->imageTarget(pictureIndex());
  ASSERT_TRUE(target);
  const QRectF visible = view->viewport()->rect();
  // The target is where the picture is drawn: its orange top left quarter starts at the rectangle's corner.
  const QImage shot = view->viewport()->grab().toImage();
  const QColor orange(240, 180, 40);
  EXPECT_EQ(shot.pixelColor(QPointF(target->rect.left() + 24, target->rect.top() + 24).toPoint()), orange);
  EXPECT_NE(shot.pixelColor(QPointF(target->rect.left() + 24, target->rect.top() - 3).toPoint()), orange);
  EXPECT_NE(shot.pixelColor(QPointF(target->rect.left() - 3, target->rect.top() + 24).toPoint()), orange);
  hover(target->rect.intersected(visible).center());
  ASSERT_NE(controls(), nullptr);
  const QRect frame = controlsFrame();
  EXPECT_EQ(frame.size(), QSize(64, 32));
  EXPECT_TRUE(visible.contains(QRectF(frame))) << frame.x() << "," << frame.y();
  EXPECT_EQ(frame.top(), int(target->rect.top() + 6));
  EXPECT_EQ(frame.right() + 1, int(std::min(visible.right() - 64, target->rect.right() - 70)) + 64);
  EXPECT_EQ(controls()->infoButton->helpText(), QStringLiteral("无描述"));
  EXPECT_EQ(controls()->infoButton->accessibleName(), QStringLiteral("无描述"));
  // The buttons draw the interface's own symbols, as the block viewer's controls do.
  EXPECT_EQ(controls()->infoButton->symbolName(), QStringLiteral("info.circle"));
  EXPECT_EQ(controls()->enlargeButton->symbolName(), QStringLiteral("plus.magnifyingglass"));
  saveViewPicture(*host, "image-controls-light-zh");
  // The card is the window background at 0.96, in either appearance; the buttons sit on it.
  for (const ui::ThemeAppearance appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark}) {
    ui::setCurrentAppearance(appearance);
    QImage card(controls()->size(), QImage::Format_ARGB32);
    card.fill(Qt::transparent);
    controls()->render(&card, QPoint(), QRegion(), QWidget::RenderFlags());
    const QColor edge = card.pixelColor(2, 16);
    const QColor window = ui::palette::chromeBackground(appearance);
    EXPECT_NEAR(edge.alphaF(), 0.96, 0.01);
    EXPECT_NEAR(edge.red(), window.red(), 1) << int(appearance);
    EXPECT_NEAR(edge.blue(), window.blue(), 1) << int(appearance);
  }
  ui::setCurrentAppearance(ui::ThemeAppearance::light);
  {
    // The description shows at once above the info button.
    auto* info = controls()->infoButton;
    const QPoint inside(5, 5);
    QEnterEvent enter(inside, inside, info->mapToGlobal(inside));
    QApplication::sendEvent(info, &enter);
    auto& presenter = ui::TooltipPresenter::shared();
    ASSERT_TRUE(presenter.isShowing());
    EXPECT_EQ(presenter.owner(), info);
    EXPECT_EQ(presenter.shownText(), QStringLiteral("无描述"));
    EXPECT_LE(presenter.bubble()->geometry().bottom(), info->mapToGlobal(QPoint(0, 0)).y());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(info, &leave);
    EXPECT_FALSE(presenter.isShowing());
  }

  // Scrolled so that the picture's top is gone: the controls keep 6 points below the visible top.
  view->verticalScrollBar()->setValue(int(target->rect.top()) + 200);
  QApplication::processEvents();
  const auto scrolled = view->imageTarget(pictureIndex());
  hover(scrolled->rect.intersected(visible).center());
  ASSERT_NE(controls(), nullptr);
  EXPECT_EQ(controlsFrame().top(), 6);
  EXPECT_TRUE(visible.contains(QRectF(controlsFrame())));

  // Off the picture the controls go, and with them the tooltip a button of theirs was showing.
  {
    auto* info = controls()->infoButton;
    const QPoint inside(5, 5);
    QEnterEvent enter(inside, inside, info->mapToGlobal(inside));
    QApplication::sendEvent(info, &enter);
    ASSERT_TRUE(ui::TooltipPresenter::shared().isShowing());
  }
  hover(QPointF(visible.right() - 2, visible.bottom() - 2));
  EXPECT_TRUE(view->imageControls.isNull());
  QApplication::processEvents();
  EXPECT_FALSE(ui::TooltipPresenter::shared().isShowing());
  // Ending the image interaction also hides a tooltip of the text view's own.
  auto& presenter = ui::TooltipPresenter::shared();
  presenter.show(QStringLiteral("张三"), QRect(view->viewport()->mapToGlobal(QPoint(10, 10)), QSize(40, 20)), host.get(), view,
                 std::nullopt, ui::TooltipPlacement::top);
  ASSERT_TRUE(presenter.isShowing());
  view->clearImageInteraction();
  EXPECT_FALSE(presenter.isShowing());
  // While a preview overlay is open none show.
  ui::EditorOverlayFlags::shared().previewOverlayShown = true;
  hover(scrolled->rect.intersected(visible).center());
  EXPECT_TRUE(view->imageControls.isNull());
}

TEST_F(ImageInteractionTest, FirstClickSelectsSecondOpensTheViewerAndEscapeGivesTheFocusBack) {
  struct Look {
    const char* name;
    ui::ThemeAppearance appearance;
    const char* language;
    const char* expectedTooltip;
    const char* closeText;
  };
  for (const Look& look : {Look{"light-en", ui::ThemeAppearance::light, "en", "A harbour at dusk", "Close"},
                           Look{"dark-zh", ui::ThemeAppearance::dark, "zh-Hans-CN", "A harbour at dusk", "关闭"}}) {
    setLanguage(look.language);
    ui::setCurrentAppearance(look.appearance);
    md::MarkdownTheme::setDarkAppearance(look.appearance == ui::ThemeAppearance::dark);
    picture("a-very-long-file-name-of-a-photograph-taken-at-the-harbour-at-dusk-in-winter-2026.png", {800, 500});
    openNote("Text above\n\n![A harbour at dusk](a-very-long-file-name-of-a-photograph-taken-at-the-harbour-at-dusk-in-winter-2026.png)\n\nText below\n",
             {720, 520});
    view->refreshAppearance();
    const auto target = view->imageTarget(pictureIndex());
    ASSERT_TRUE(target) << look.name;
    const QPoint center = target->rect.center().toPoint();
    hover(center);
    ASSERT_NE(controls(), nullptr);
    EXPECT_EQ(controls()->infoButton->helpText(), QString::fromLatin1(look.expectedTooltip));

    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, center);
    EXPECT_EQ(view->selectedImageLocation, pictureIndex()) << look.name;
    EXPECT_EQ(view->textCursor().selectionStart(), pictureIndex());
    EXPECT_EQ(view->textCursor().selectionEnd(), pictureIndex() + 1);
    EXPECT_EQ(viewer(), nullptr);
    view->viewport()->repaint();
    saveViewPicture(*host, std::string("image-selected-") + look.name);
    // Selected, the picture keeps its look inside the accent border and nothing shows outside it: no
    // highlight under its rounded corners or below it, no caret beside it.
    const QImage shot = view->viewport()->grab().toImage();
    const QColor page = shot.pixelColor(4, 4);
    EXPECT_EQ(shot.pixelColor(target->rect.center().toPoint() + QPoint(0, 60)), QColor(60, 120, 200)) << look.name;
    const int left = int(target->rect.left()), right = int(target->rect.right());
    const int bottom = int(target->rect.bottom()), middle = int(target->rect.center().y());
    for (const QPoint outside : {QPoint(right, middle), QPoint(right + 1, middle), QPoint(left + 1, bottom - 1),
                                 QPoint(left + 2, bottom), QPoint(right - 1, bottom - 1), QPoint(right, bottom)})
      EXPECT_EQ(shot.pixelColor(outside), page) << look.name << " at " << outside.x() << "," << outside.y();

    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, center);
    ASSERT_NE(viewer(), nullptr) << look.name;
    EXPECT_TRUE(ui::EditorOverlayFlags::shared().previewOverlayShown);
    EXPECT_EQ(viewer()->geometry(), host->rect());
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(!viewer()->image().isNull()); }, 5000));
    EXPECT_EQ(viewer()->image().size(), QSize(800, 500));
    EXPECT_EQ(QApplication::focusWidget(), viewer());
    saveViewPicture(*host, std::string("image-viewer-") + look.name);
    // The viewer is a modal tooltip scope: controls behind it stay silent, its close button speaks.
    auto& presenter = ui::TooltipPresenter::shared();
    EXPECT_FALSE(presenter.canPresent(std::nullopt, host.get())) << look.name;
    auto* close = viewer()->findChild<ui::editor::MarkdownImageControlButton*>(QStringLiteral("markdown.image.viewer.close"));
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->helpText(), QString::fromUtf8(look.closeText)) << look.name;
    EXPECT_EQ(close->symbolName(), QStringLiteral("xmark"));
    // The long file name is shortened in the middle to the width the viewer has, also after a resize.
    auto* title = viewer()->findChild<QLabel*>(QStringLiteral("markdown.image.viewer.title"));
    EXPECT_EQ(title->text(), title->toolTip());  // it fits the first width
    for (const int width : {420, 320}) {
      host->resize(width, 520);
      QApplication::processEvents();
      EXPECT_TRUE(title->text().contains(QChar(0x2026))) << width;
      EXPECT_TRUE(title->text().startsWith(u"a-very")) << width;
      EXPECT_TRUE(title->text().endsWith(u"2026.png")) << width;
      EXPECT_LE(QFontMetrics(title->font()).horizontalAdvance(title->text()), width - 104) << width;
    }
    saveViewPicture(*host, std::string("image-viewer-narrow-") + look.name);
    host->resize(720, 520);
    QApplication::processEvents();
    EXPECT_EQ(title->text(), title->toolTip());

    // Keys do not reach the note; Escape closes and the view has the focus again.
    QTest::keyClick(viewer(), Qt::Key_A);
    EXPECT_FALSE(view->markdown().contains(u"Text aboveA"));
    QTest::keyClick(viewer(), Qt::Key_Escape);
    EXPECT_FALSE(ui::EditorOverlayFlags::shared().previewOverlayShown);
    EXPECT_TRUE(presenter.canPresent(std::nullopt, host.get())) << look.name;
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool((viewer()) == (nullptr)); }, 5000));
    EXPECT_EQ(QApplication::focusWidget(), view);
    EXPECT_EQ(view->selectedImageLocation, pictureIndex());

    // Moving the caret away ends the selection.
    QTest::keyClick(view, Qt::Key_Home, Qt::ControlModifier);
    EXPECT_FALSE(view->selectedImageLocation);
  }
}

// A selected picture stays selected only while the selection is exactly its character.
TEST_F(ImageInteractionTest, ThePictureStaysSelectedOnlyForItsOwnCharacter) {
  picture("first.png", {300, 200});
  struct Row {
    const char* name;
    qsizetype fromPicture, length;
    bool kept;
  };
  const Row rows[] = {{"the picture", 0, 1, true},
                      {"the caret before it", 0, 0, false},
                      {"the next character", 1, 1, false},
                      {"the picture and more", 0, 2, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    openNote("Text above\n\n![](first.png)\n\nText below\n", {700, 700});
    const qsizetype at = pictureIndex();
    const auto target = view->imageTarget(at);
    ASSERT_TRUE(target);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, target->rect.center().toPoint());
    ASSERT_EQ(view->selectedImageLocation, at);
    hover(target->rect.center());
    ASSERT_NE(controls(), nullptr);
    view->setSelectedRange(md::TextRange{at + row.fromPicture, row.length});
    EXPECT_EQ(view->selectedImageLocation.has_value(), row.kept);
    // The controls go with the picture selection (they come back on the next pointer move).
    if (!row.kept) EXPECT_TRUE(QTest::qWaitFor([&] { return controls() == nullptr; }, 5000));
  }
}

// A language switch while the controls or the viewer are shown: their texts follow at once, not only on the
// next pointer move or the next viewer.
TEST_F(ImageInteractionTest, TheControlsAndTheViewerSpeakTheLanguageSwitchedTo) {
  const auto text = [](const char* key, const char* language) {
    return QString::fromStdString(L10n::localizedString(key, language));
  };
  for (const char* key : {"markdown.image.noDescription", "markdown.image.enlarge", "markdown.image.unavailable", "关闭"})
    ASSERT_NE(text(key, "zh-Hans"), text(key, "en")) << key;
  picture("plain.png", {300, 200});
  openNote("![](plain.png)\n", {700, 600});
  const auto target = view->imageTarget(pictureIndex());
  ASSERT_TRUE(target);
  hover(target->rect.center());
  ASSERT_NE(controls(), nullptr);
  EXPECT_EQ(controls()->infoButton->helpText(), text("markdown.image.noDescription", "zh-Hans"));
  const auto switchTo = [&](const char* language) {
    setLanguage(language);
    QEvent change(QEvent::LanguageChange);
    QApplication::sendEvent(host.get(), &change);
  };
  switchTo("en");
  ASSERT_NE(controls(), nullptr);
  EXPECT_EQ(controls()->infoButton->helpText(), text("markdown.image.noDescription", "en"));
  EXPECT_EQ(controls()->infoButton->accessibleName(), text("markdown.image.noDescription", "en"));
  EXPECT_EQ(controls()->enlargeButton->helpText(), text("markdown.image.enlarge", "en"));

  // Its file gone, the viewer says so at once.
  QFile::remove(path("plain.png"));
  view->showImagePreview(pictureIndex());
  ASSERT_NE(viewer(), nullptr);
  auto* status = viewer()->findChild<QLabel*>("markdown.image.viewer.status");
  auto* close = viewer()->findChild<ui::editor::MarkdownImageControlButton*>("markdown.image.viewer.close");
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(status->text(), text("markdown.image.unavailable", "en"));
  switchTo("zh-Hans-CN");
  EXPECT_EQ(status->text(), text("markdown.image.unavailable", "zh-Hans"));
  EXPECT_EQ(close->helpText(), text("关闭", "zh-Hans"));
  EXPECT_EQ(close->accessibleName(), text("关闭", "zh-Hans"));
  saveViewPicture(*host, "image-viewer-unavailable-zh-after-switch");
  viewer()->dismiss();
  setLanguage("zh-Hans-CN");
}

TEST_F(ImageInteractionTest, TheZoomCursorShowsOverTheSelectedPictureAndTheArrowOverOthers) {
  picture("first.png", {300, 200});
  picture("second.png", {300, 200});
  openNote("![](first.png)\n\nSome text between the pictures\n\n![](second.png)\n", {700, 700});
  const qsizetype first = pictureIndex();
  const qsizetype second = view->text().string().indexOf(QChar(0xFFFC), first + 1);
  const auto one = view->imageTarget(first), two = view->imageTarget(second);
  ASSERT_TRUE(one && two);
  const auto shape = [&] { return view->viewport()->cursor().shape(); };
  hover(one->rect.center());
  EXPECT_EQ(shape(), Qt::ArrowCursor);  // not selected yet: a click selects, it does not enlarge
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, one->rect.center().toPoint());
  ASSERT_EQ(view->selectedImageLocation, first);
  EXPECT_EQ(shape(), Qt::BitmapCursor);
  EXPECT_EQ(view->viewport()->cursor().hotSpot(), QPoint(8, 8));
  EXPECT_FALSE(view->viewport()->cursor().pixmap().isNull());
  {
    QLabel shown;
    shown.setAutoFillBackground(true);
    shown.setPixmap(view->viewport()->cursor().pixmap().scaled(80, 80, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    shown.resize(80, 80);
    saveViewPicture(shown, "image-zoom-cursor");
  }
  // Over the other picture the arrow, over text the text cursor, and back on the selected one the zoom.
  hover(two->rect.center());
  EXPECT_EQ(shape(), Qt::ArrowCursor);
  const QRectF textLine = view->cursorRect(QTextCursor(view->document()->findBlock(int(first) + 2))).toRectF();
  hover(QPointF(textLine.left() + 30, textLine.center().y()));
  EXPECT_EQ(shape(), Qt::IBeamCursor);
  hover(one->rect.center() + QPointF(40, 30));
  EXPECT_EQ(shape(), Qt::BitmapCursor);
}

// A selection that ends while the pointer rests on the picture takes the zoom cursor with it at once, whatever
// ends it: the caret moved by the keyboard, a selection set from elsewhere, the view leaving its window.
TEST_F(ImageInteractionTest, TheZoomCursorGoesWithTheSelectionWithoutAPointerMove) {
  picture("first.png", {300, 200});
  struct Row {
    const char* name;
    std::function<void()> end;
    bool selectionEnds;
  };
  const std::vector<Row> rows = {
      {"Ctrl+Home", [&] { QTest::keyClick(view, Qt::Key_Home, Qt::ControlModifier); }, true},
      {"the caret set after it", [&] { view->setSelectedRange(md::TextRange{pictureIndex() + 1, 0}); }, true},
      {"the view hidden", [&] { view->hide(); }, true},
      {"the same selection again", [&] { view->setSelectedRange(md::TextRange{pictureIndex(), 1}); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    openNote("Text above\n\n![](first.png)\n\nText below\n", {700, 700});
    const auto target = view->imageTarget(pictureIndex());
    ASSERT_TRUE(target);
    const QPoint center = target->rect.center().toPoint();
    view->viewport()->setAttribute(Qt::WA_UnderMouse, true);  // the pointer rests on the picture
    hover(center);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, center);
    ASSERT_EQ(view->selectedImageLocation, pictureIndex());
    ASSERT_EQ(view->viewport()->cursor().shape(), Qt::BitmapCursor);
    row.end();
    EXPECT_EQ(view->selectedImageLocation.has_value(), !row.selectionEnds);
    EXPECT_EQ(view->viewport()->cursor().shape(), row.selectionEnds ? Qt::ArrowCursor : Qt::BitmapCursor);
  }
}

// A view rendering for PDF export has no picture interaction at all: hovering shows no controls, clicks select
// nothing and set no zoom cursor, and no border is drawn even for a location marked selected.
TEST_F(ImageInteractionTest, APDFExportViewShowsNoControlsBordersOrZoomCursors) {
  picture("first.png", {300, 200});
  struct Row {
    const char* name;
    bool exportView;
  };
  for (const Row& row : {Row{"the editing view", false}, Row{"a PDF-export view", true}}) {
    SCOPED_TRACE(row.name);
    openNote("Text above\n\n![](first.png)\n\nText below\n", {700, 700});
    const qsizetype at = pictureIndex();
    const auto target = view->imageTarget(at);
    ASSERT_TRUE(target);
    view->isPDFExportView = row.exportView;
    const QPoint center = target->rect.center().toPoint();
    hover(center);
    EXPECT_EQ(controls() != nullptr, !row.exportView);
    EXPECT_EQ(view->imageTargetAtPoint(center).has_value(), !row.exportView);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, center);
    EXPECT_EQ(view->selectedImageLocation.has_value(), !row.exportView);
    hover(center + QPoint(10, 10));
    EXPECT_EQ(view->viewport()->cursor().shape() == Qt::BitmapCursor, !row.exportView);
    // The border: the accent on the picture's edge, marked selected either way.
    view->selectedImageLocation = at;
    view->viewport()->repaint();
    const QImage shot = view->viewport()->grab().toImage();
    const QColor edge = shot.pixelColor(QPointF(target->rect.center().x(), target->rect.bottom() - 1).toPoint());
    EXPECT_EQ(edge == QColor(60, 120, 200), row.exportView) << edge.name().toStdString();
    view->selectedImageLocation.reset();
  }
}

// Each full-window overlay that covers the editor (settings, voice management, PDF export, a preview) takes
// shown hover controls away as it opens, the way its owner tells the editors, and a hover shows none until it
// closes.
TEST_F(ImageInteractionTest, NoHoverControlsWhileAnyCoveringOverlayIsOpen) {
  picture("first.png", {300, 200});
  openNote("Text above\n\n![](first.png)\n\nText below\n", {700, 700});
  const auto target = view->imageTarget(pictureIndex());
  ASSERT_TRUE(target);
  const QPoint center = target->rect.center().toPoint();
  auto& flags = ui::EditorOverlayFlags::shared();
  const auto editorsTold = [] { ui::editor::MarkdownNativeTextView::resetCursorRectsInAllWindows(); };
  const auto flagsTold = [] { ui::EditorOverlayFlags::cursorsChanged(); };
  const struct {
    const char* name;
    bool ui::EditorOverlayFlags::*flag;
    std::function<void()> tell;
  } overlays[] = {{"settings", &ui::EditorOverlayFlags::settingsOverlayShown, flagsTold},
                  {"voice management", &ui::EditorOverlayFlags::voiceManagementShown, editorsTold},
                  {"PDF export", &ui::EditorOverlayFlags::pdfExportDialogShown, editorsTold},
                  {"preview", &ui::EditorOverlayFlags::previewOverlayShown, editorsTold}};
  for (const auto& overlay : overlays) {
    SCOPED_TRACE(overlay.name);
    hover(center);
    ASSERT_NE(controls(), nullptr);
    flags.*overlay.flag = true;
    overlay.tell();
    EXPECT_TRUE(view->imageControls.isNull());
    hover(center + QPoint(4, 4));
    view->updateImageControls(center);
    EXPECT_TRUE(view->imageControls.isNull());
    flags.*overlay.flag = false;
    overlay.tell();
  }
}

// A narrower view fits its pictures again once the width rests, and the controls of the picture under the
// resting pointer move with it; a change of the height alone fits nothing again.
TEST_F(ImageInteractionTest, TheControlsFollowTheirPictureWhenTheViewGetsNarrower) {
  picture("wide.png", {2000, 500});
  openNote("![](wide.png)\n", {700, 500});
  const auto before = view->imageTarget(pictureIndex());
  ASSERT_TRUE(before);
  const QPointF resting = before->rect.topLeft() + QPointF(20, 20);
  hover(resting);
  ASSERT_NE(controls(), nullptr);
  const int right = controlsFrame().right();
  const double fitted = view->lastImageContentWidth;
  view->resize(700, 400);
  QApplication::processEvents();
  auto* refit = view->findChild<QTimer*>(QStringLiteral("markdown.imageRefit"));
  ASSERT_NE(refit, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return bool(!refit->isActive()); }, 5000));  // the resize has rested, so a fit it asked for would have run
  EXPECT_DOUBLE_EQ(view->lastImageContentWidth, fitted);
  view->resize(500, 400);
  ASSERT_TRUE(QTest::qWaitFor([&] { return bool(view->lastImageContentWidth < fitted); }, 5000));
  const auto after = view->imageTarget(pictureIndex());
  ASSERT_TRUE(after);
  EXPECT_LT(after->rect.width(), before->rect.width());
  // Moved by the same re-fit, not by a later pointer event.
  ASSERT_NE(controls(), nullptr);
  EXPECT_EQ(controlsFrame().right() + 1, int(std::min(view->viewport()->rect().right() - 64.0, after->rect.right() - 70)) + 64);
  EXPECT_LT(controlsFrame().right(), right);
}

TEST_F(ImageInteractionTest, AClickBesideThePictureClosesTheViewerAndAMissingFileSaysSo) {
  picture("photo.png", {300, 300});
  openNote("![](photo.png)\n\n![](gone.png)\n", {700, 500});
  const auto target = view->imageTarget(pictureIndex());
  ASSERT_TRUE(target);
  view->showImagePreview(pictureIndex());
  ASSERT_NE(viewer(), nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return bool(!viewer()->image().isNull()); }, 5000));
  const QRectF shown = viewer()->displayedImageRect();
  QTest::mouseClick(viewer(), Qt::LeftButton, Qt::NoModifier, shown.center().toPoint());
  EXPECT_NE(viewer(), nullptr);  // a click on the picture keeps it
  QTest::mouseClick(viewer(), Qt::LeftButton, Qt::NoModifier, QPoint(5, int(shown.center().y())));
  ASSERT_TRUE(QTest::qWaitFor([&] { return bool((viewer()) == (nullptr)); }, 5000));

  // The viewer of a picture whose file vanished says it is unavailable.
  QFile::remove(path("photo.png"));
  view->showImagePreview(pictureIndex());
  ASSERT_NE(viewer(), nullptr);
  EXPECT_EQ(viewer()->findChild<QLabel*>("markdown.image.viewer.status")->text(), QStringLiteral("无法显示这张图片。"));
  saveViewPicture(*host, "image-viewer-unavailable-zh");
  viewer()->dismiss();
}

// The close button, the title and the dark area all close the viewer; the wheel scrolls nothing behind it; a
// resized window resizes the viewer and refits the picture; an SVG says it is loading until it is drawn, and a
// picture whose file is gone says so at once under its own file name.
TEST_F(ImageInteractionTest, TheViewerClosesOnItsButtonTitleOrBackdropAndRefitsWithTheWindow) {
  setLanguage("en");
  picture("photo.png", {400, 300});
  QString markdown = QStringLiteral("![](photo.png)\n\n");
  for (int i = 0; i < 80; ++i) markdown += QStringLiteral("Line %1\n\n").arg(i);
  openNote(markdown, {700, 500});
  const auto open = [&] {
    view->showImagePreview(pictureIndex());
    EXPECT_NE(viewer(), nullptr);
    return viewer() && QTest::qWaitFor([&] { return !viewer()->image().isNull(); }, 5000);
  };
  const std::vector<std::pair<const char*, std::function<void()>>> closers{
      {"close button",
       [&] {
         QTest::mouseClick(viewer()->findChild<QWidget*>(QStringLiteral("markdown.image.viewer.close")), Qt::LeftButton);
       }},
      {"title", [&] { QTest::mouseClick(viewer(), Qt::LeftButton, Qt::NoModifier, QPoint(350, 24)); }},
      {"backdrop", [&] { QTest::mouseClick(viewer(), Qt::LeftButton, Qt::NoModifier, QPoint(8, 480)); }},
  };
  for (const auto& [what, close] : closers) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(open());
    close();
    EXPECT_FALSE(ui::EditorOverlayFlags::shared().previewOverlayShown);
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer() == nullptr; }, 5000));
  }

  ASSERT_TRUE(open());
  const int scrolled = view->verticalScrollBar()->value();
  ASSERT_GT(view->verticalScrollBar()->maximum(), 0);
  // The wheel goes to whatever is under the pointer: the viewer, which keeps it.
  QWidget* under = host->childAt(QPoint(350, 250));
  ASSERT_NE(under, nullptr);
  QWheelEvent wheel(under->mapFrom(host.get(), QPointF(350, 250)), host->mapToGlobal(QPointF(350, 250)), QPoint(),
                    QPoint(0, -360), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(under, &wheel);
  EXPECT_EQ(view->verticalScrollBar()->value(), scrolled);
  EXPECT_NE(viewer(), nullptr);
  // 400 × 300 in the frame (20, 54, 660, 426): the height decides.
  EXPECT_EQ(viewer()->displayedImageRect(), QRectF(350 - 284, 54, 568, 426));
  host->resize(400, 500);
  QApplication::processEvents();
  EXPECT_EQ(viewer()->geometry(), host->rect());
  // Now in (20, 54, 360, 426): the width decides.
  EXPECT_EQ(viewer()->displayedImageRect(), QRectF(20, 132, 360, 270));
  viewer()->dismiss();
  ASSERT_TRUE(QTest::qWaitFor([&] { return viewer() == nullptr; }, 5000));
  host->resize(700, 500);

  QFile drawing(path("chart.svg"));
  ASSERT_TRUE(drawing.open(QIODevice::WriteOnly));
  drawing.write("<svg xmlns='http://www.w3.org/2000/svg' width='40' height='10'><rect width='40' height='10'/></svg>");
  drawing.close();
  picture("gone.png", {30, 30});
  openNote(QStringLiteral("![](chart.svg)\n\n![](gone.png)\n"), {700, 500});
  QFile::remove(path("gone.png"));
  view->showImagePreview(pictureIndex());
  ASSERT_NE(viewer(), nullptr);
  auto* status = viewer()->findChild<QLabel*>(QStringLiteral("markdown.image.viewer.status"));
  EXPECT_TRUE(viewer()->image().isNull());
  EXPECT_TRUE(status->isVisible());
  EXPECT_EQ(status->text(), QStringLiteral("Loading image…"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !viewer()->image().isNull(); }, 5000));
  EXPECT_FALSE(status->isVisible());
  viewer()->dismiss();
  ASSERT_TRUE(QTest::qWaitFor([&] { return viewer() == nullptr; }, 5000));

  view->showImagePreview(view->text().string().indexOf(QChar(0xFFFC), pictureIndex() + 1));
  ASSERT_NE(viewer(), nullptr);
  EXPECT_EQ(viewer()->findChild<QLabel*>(QStringLiteral("markdown.image.viewer.status"))->text(),
            QStringLiteral("This image is unavailable."));
  EXPECT_EQ(viewer()->findChild<QLabel*>(QStringLiteral("markdown.image.viewer.title"))->toolTip(),
            QStringLiteral("gone.png"));
  // Closing the window closes the viewer with it.
  QPointer<MarkdownImagePreviewOverlay> last = viewer();
  host->close();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->isDismissed());
  EXPECT_FALSE(ui::EditorOverlayFlags::shared().previewOverlayShown);
}

// While the viewer is open no window shortcut acts, with any modifier; closing it a second time changes
// nothing that came after the first close.
TEST_F(ImageInteractionTest, TheOpenViewerSwallowsShortcutsAndClosesOnce) {
  picture("photo.png", {300, 300});
  openNote("![](photo.png)\n", {700, 500});
  int fired = 0;
  const QKeySequence keys[] = {QKeySequence(Qt::CTRL | Qt::Key_S), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F),
                               QKeySequence(Qt::META | Qt::Key_K), QKeySequence(Qt::ALT | Qt::Key_1)};
  for (const QKeySequence& sequence : keys) {
    auto* shortcut = new QShortcut(sequence, host.get());
    QObject::connect(shortcut, &QShortcut::activated, host.get(), [&] { ++fired; });
  }
  for (const QKeySequence& sequence : keys) {  // they act on the note before the viewer opens
    QTest::keySequence(view, sequence);
  }
  ASSERT_EQ(fired, 4);
  fired = 0;
  view->showImagePreview(pictureIndex());
  ASSERT_NE(viewer(), nullptr);
  ASSERT_EQ(QApplication::focusWidget(), viewer());
  for (const QKeySequence& sequence : keys) QTest::keySequence(viewer(), sequence);
  EXPECT_EQ(fired, 0);

  QPointer<MarkdownImagePreviewOverlay> first = viewer();
  first->dismiss();
  EXPECT_FALSE(ui::EditorOverlayFlags::shared().previewOverlayShown);
  EXPECT_EQ(QApplication::focusWidget(), view);
  // Another overlay opens and the focus moves on; a late second close of the first leaves both alone.
  ui::EditorOverlayFlags::shared().previewOverlayShown = true;
  auto* elsewhere = new QLineEdit(host.get());
  elsewhere->show();
  elsewhere->setFocus();
  ASSERT_EQ(QApplication::focusWidget(), elsewhere);
  ASSERT_TRUE(first);  // its deletion waits for the event loop
  first->dismiss();
  EXPECT_TRUE(ui::EditorOverlayFlags::shared().previewOverlayShown);
  EXPECT_EQ(QApplication::focusWidget(), elsewhere);
}

// While the viewer is open, the text views of every window show the arrow, not their text cursor; once it
// closes they take up their own cursors again. The viewer itself shows the arrow.
TEST_F(ImageInteractionTest, TheViewerResetsTheCursorsOfTextViewsInEveryWindow) {
  picture("photo.png", {300, 300});
  openNote("![](photo.png)\n", {700, 500});
  QWidget otherWindow;
  otherWindow.resize(400, 300);
  auto* other = new ui::editor::MarkdownNativeTextView(&otherWindow);
  other->setGeometry(0, 0, 400, 300);
  other->loadMarkdown(QStringLiteral("Text in another window\n"));
  otherWindow.show();
  QApplication::processEvents();
  other->viewport()->setCursor(Qt::IBeamCursor);
  view->viewport()->setCursor(Qt::IBeamCursor);

  view->showImagePreview(pictureIndex());
  ASSERT_NE(viewer(), nullptr);
  EXPECT_EQ(viewer()->cursor().shape(), Qt::ArrowCursor);
  for (auto* textView : {view, other}) {
    EXPECT_TRUE(textView->viewport()->testAttribute(Qt::WA_SetCursor));
    EXPECT_EQ(textView->viewport()->cursor().shape(), Qt::ArrowCursor);
  }
  viewer()->dismiss();
  for (auto* textView : {view, other}) EXPECT_FALSE(textView->viewport()->testAttribute(Qt::WA_SetCursor));
}

// The viewer belongs to the note it was opened from: naming the same file again keeps it, another closes it.
TEST_F(ImageInteractionTest, AnotherDocumentLocationClosesTheViewerAndTheSameKeepsIt) {
  picture("photo.png", {300, 300});
  openNote("![](photo.png)\n", {700, 500});
  view->showImagePreview(pictureIndex());
  ASSERT_NE(viewer(), nullptr);
  view->hasInteractedWithTables = true;
  view->setDocumentURL(QUrl::fromLocalFile(path("note.md")));
  ASSERT_NE(viewer(), nullptr);
  EXPECT_FALSE(viewer()->isDismissed());
  EXPECT_TRUE(view->hasInteractedWithTables);
  view->setDocumentURL(QUrl::fromLocalFile(path("other.md")));
  EXPECT_FALSE(view->hasInteractedWithTables);
  EXPECT_TRUE(viewer() == nullptr || viewer()->isDismissed());
}

// A note taken out of its window (another tab shown in its place) leaves no viewer of its pictures open over
// the window, nor a block caret behind.
TEST_F(ImageInteractionTest, TakingTheNoteOutOfItsWindowClosesTheViewerAndTheBlockCaret) {
  picture("photo.png", {300, 300});
  openNote("Intro\n\n![](photo.png)\n\nEnd\n", {700, 500});
  view->showImagePreview(pictureIndex());
  QPointer<MarkdownImagePreviewOverlay> shown = viewer();
  ASSERT_TRUE(shown);
  ASSERT_FALSE(shown->isDismissed());
  const auto blocks = view->boundaryBlocks();
  ASSERT_FALSE(blocks.empty());
  view->setBlockBoundaryCaret(blocks.front(), ui::editor::MarkdownBlockBoundaryCaret::Side::after, false);
  ASSERT_TRUE(view->blockBoundaryCaret());
  view->hide();
  QApplication::processEvents();
  EXPECT_TRUE(shown.isNull() || shown->isDismissed());
  EXPECT_FALSE(ui::EditorOverlayFlags::shared().previewOverlayShown);
  EXPECT_FALSE(view->blockBoundaryCaret());
}

TEST_F(ImageInteractionTest, SVGPicturesOnScreenGetTheirPreviewAndABrokenOneSaysSo) {
  for (const char* look : {"light", "dark"}) {
    const bool dark = std::string(look) == "dark";
    ui::setCurrentAppearance(dark ? ui::ThemeAppearance::dark : ui::ThemeAppearance::light);
    md::MarkdownTheme::setDarkAppearance(dark);
    QFile good(path("chart.svg"));
    ASSERT_TRUE(good.open(QIODevice::WriteOnly));
    good.write("<svg xmlns='http://www.w3.org/2000/svg' width='400' height='100'>"
               "<rect width='400' height='100' rx='12' fill='#2a9d8f'/><circle cx='200' cy='50' r='30' fill='#e9c46a'/></svg>");
    good.close();
    QFile broken(path("broken.svg"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("<svg xmlns='http://www.w3.org/2000/svg' width='40' height='10'><rect");
    broken.close();
    openNote("A chart\n\n![chart](chart.svg)\n\nA broken one\n\n![broken](broken.svg)\n", {720, 620});
    const auto attachmentAt = [&](int n) {
      qsizetype at = -1;
      for (int i = 0; i <= n; ++i) at = view->text().string().indexOf(QChar(0xFFFC), at + 1);
      return dynamic_cast<md::MarkdownImageAttachment*>(
          view->text().attribute(md::DisplayKey::attachment, at).value<md::MarkdownAttachmentRef>().object.get());
    };
    ASSERT_TRUE(attachmentAt(0) && attachmentAt(1));
    // Shown at the document's own size before the preview exists.
    EXPECT_EQ(attachmentAt(0)->bounds, QSizeF(400, 100));
    view->refreshImportedImages();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(!attachmentAt(0)->decodedImage.isNull()); }, 5000));
    EXPECT_EQ(attachmentAt(0)->decodedImage.size(), QSize(400, 100));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(attachmentAt(1)->svgPreviewFailed); }, 5000));
    view->viewport()->repaint();
    saveViewPicture(*host, std::string("image-svg-") + look);
  }
}


// Beside a picture the click puts the boundary caret next to the picture itself, not at the column's edge;
// past those 28 points the click is an ordinary one.
TEST_F(ImageInteractionTest, ClicksBesideAPictureOrACodeBlockPlaceTheBoundaryCaretThere) {
  using Side = ui::editor::MarkdownBlockBoundaryCaret::Side;
  picture("photo.png", {200, 120});
  openNote("![](photo.png)\n\n```\ncode\n```\n\nEnd", {700, 500});
  const auto target = view->imageTarget(pictureIndex());
  ASSERT_TRUE(target);
  const QRectF picture = target->rect;
  ASSERT_LT(picture.right(), 400) << "the picture is narrower than the column";
  const auto blocks = view->boundaryBlocks();
  const auto code = std::find_if(blocks.begin(), blocks.end(), [](const auto& b) { return b.kind == "code"; });
  ASSERT_NE(code, blocks.end());
  struct Row {
    const char* name;
    QPointF point;
    std::optional<Side> side;  // none: no boundary caret
    qsizetype blockStart;
  };
  const Row rows[] = {
      {"right of the picture", {picture.right() + 10, picture.center().y()}, Side::after, pictureIndex()},
      {"12 points into the picture's right edge", {picture.right() - 8, picture.center().y()}, Side::after, pictureIndex()},
      {"well right of the picture", {picture.right() + 60, picture.center().y()}, std::nullopt, 0},
      {"left of the code block", {code->rect.left() - 10, code->rect.center().y()}, Side::before, code->range.location},
      {"8 points into the code block's left edge", {code->rect.left() + 8, code->rect.center().y()}, Side::before,
       code->range.location},
      {"8 points into the code block's right edge", {code->rect.right() - 8, code->rect.center().y()}, Side::after,
       code->range.location},
      {"on the code itself", {code->rect.left() + 30, code->rect.center().y()}, std::nullopt, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    view->setSelectedRange(md::TextRange{view->text().length(), 0});
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, row.point.toPoint());
    if (!row.side) {
      EXPECT_FALSE(view->blockBoundaryCaret());
      continue;
    }
    ASSERT_TRUE(view->blockBoundaryCaret());
    EXPECT_EQ(view->blockBoundaryCaret()->side, *row.side);
    EXPECT_EQ(view->blockBoundaryCaret()->range.location, row.blockStart);
  }
  // The caret after the picture stands just right of it.
  view->setSelectedRange(md::TextRange{view->text().length(), 0});
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, QPointF(picture.right() + 10, picture.center().y()).toPoint());
  const auto caret = view->blockBoundaryCaretRect();
  ASSERT_TRUE(caret);
  EXPECT_DOUBLE_EQ(caret->left(), picture.right() + 1);
  EXPECT_DOUBLE_EQ(caret->top(), picture.top());
  saveViewPicture(*host, "boundary-caret-after-picture");
}

// Beside a picture lower than 18 points the boundary caret is still an 18-point bar, from the picture's top.
TEST_F(ImageInteractionTest, TheCaretBesideALowPictureIsEighteenPointsHigh) {
  using Side = ui::editor::MarkdownBlockBoundaryCaret::Side;
  picture("tiny.png", {12, 8});
  openNote("Text above\n\n![](tiny.png)\n\nText below\n", {700, 500});
  const auto blocks = view->boundaryBlocks();
  const auto image = std::find_if(blocks.begin(), blocks.end(), [](const auto& b) { return b.kind == "image"; });
  ASSERT_NE(image, blocks.end());
  ASSERT_LT(image->rect.height(), 18);
  for (const Side side : {Side::before, Side::after}) {
    view->setBlockBoundaryCaret(*image, side, false);
    const auto caret = view->blockBoundaryCaretRect();
    ASSERT_TRUE(caret);
    EXPECT_EQ(*caret, QRectF(side == Side::after ? image->rect.right() + 1 : image->rect.left() - 2, image->rect.top(), 2, 18));
  }
}

}  // namespace
}  // namespace tessaril::test
