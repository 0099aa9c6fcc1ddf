// The image picker over a real vault in temporary folders: its width and page size follow the editor,
// it lists the vault's pictures newest first, shows the empty row for a vault without any, and a click
// hands over the item's id.

#include <map>
#include <fstream>
#include <set>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "markdown/model/MarkdownTheme.hpp"
#include "tests/ui/editor/EditorTestSupport.hpp"
#include "ui/editor/MarkdownImagePicker.hpp"
#include "ui/editor/ShareImageArtwork.hpp"
#include "ui/kit/Theme.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::test {
namespace {

using ui::editor::MarkdownImagePicker;

TEST(ImagePickerSize, ThePageIsThreeFullRowsOfTheSheetsColumns) {
  const struct {
    std::optional<double> editor;
    int width;
    int limit;
  } cases[] = {{std::nullopt, 480, 12}, {324, 300, 6}, {300, 276, 6}, {388, 364, 9}, {1000, 480, 12}, {200, 176, 3}, {10, 1, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(MarkdownImagePicker::sheetWidth(c.editor), c.width) << c.editor.value_or(-1);
    EXPECT_EQ(MarkdownImagePicker::pageLimit(c.editor), c.limit) << c.editor.value_or(-1);
    // The grid shows as many columns at that width, so a page is three full rows.
    EXPECT_EQ(3 * MarkdownImagePicker::gridColumns(c.width), c.limit) << c.editor.value_or(-1);
  }
}

// Ends the shell's services before the picker and the shell go, so no background work outlives the test.
struct ImagePickerShellTeardown {
  AppShellState& shell;
  ~ImagePickerShellTeardown() { shell.teardown(); }
};

class ImagePickerTest : public EditorTest {
 protected:
  void TearDown() override {
    ui::setCurrentAppearance(ui::ThemeAppearance::light);
    markdown::MarkdownTheme::setDarkAppearance(false);
  }
  // picture-100.png … picture-119.png: more than one page of the grid.
  static std::vector<std::string> twentyPictures() {
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) names.push_back("picture-" + std::to_string(100 + i) + ".png");
    return names;
  }
  std::shared_ptr<VaultStore> vault(const std::vector<std::string>& names) {
    auto store = std::make_shared<VaultStore>(root / "vault");
    std::vector<std::filesystem::path> files;
    for (const std::string& name : names) {
      QImage image(64, 48, QImage::Format_RGB32);
      image.fill(QColor(80, 140, 210));
      const auto file = root / "outside" / name;
      std::filesystem::create_directories(file.parent_path());
      image.save(QString::fromStdString(file.string()));
      files.push_back(file);
    }
    if (!files.empty()) store->importFiles(files, "inbox", false);
    return store;
  }
  std::vector<QToolButton*> cells(MarkdownImagePicker& picker) {
    std::vector<QToolButton*> found;
    for (auto* button : picker.findChildren<QToolButton*>())
      if (button->objectName().startsWith(u"markdown.image.choice.") && button->isVisible()) found.push_back(button);
    return found;
  }
};

TEST_F(ImagePickerTest, ListsTheVaultsPicturesAndHandsOverTheClickedOne) {
  struct Look {
    const char* name;
    ui::ThemeAppearance appearance;
    const char* language;
  };
  for (const Look& look : {Look{"light-zh", ui::ThemeAppearance::light, "zh-Hans-CN"},
                           Look{"dark-en", ui::ThemeAppearance::dark, "en"}}) {
    setLanguage(look.language);
    ui::setCurrentAppearance(look.appearance);
    markdown::MarkdownTheme::setDarkAppearance(look.appearance == ui::ThemeAppearance::dark);
    std::filesystem::remove_all(root / "vault");
    AppShellState shell(vault({"harbour.png", "a photograph with a rather long name taken in winter.png", "cat.jpg"}), false);
    ImagePickerShellTeardown endsServices{shell};
    shell.markdownEditorWidth = 324;
    std::vector<std::string> selected;
    int imports = 0;
    MarkdownImagePicker picker(shell, [&] { ++imports; }, [&](const std::string& id) { selected.push_back(id); });
    picker.show();
    EXPECT_EQ(picker.width(), 300);
    EXPECT_EQ(picker.pager().limit(), 6);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool((int(cells(picker).size())) == (3)); }, 5000));
    EXPECT_FALSE(picker.pager().hasMore());
    EXPECT_FALSE(picker.findChild<QLabel*>("markdown.image.empty")->isVisible());
    // Names take at most two lines, the second shortened when more would follow.
    for (QToolButton* cell : cells(picker)) {
      auto* name = cell->findChild<QLabel*>("markdown.image.choice.name");
      ASSERT_NE(name, nullptr);
      if (cell->accessibleName().startsWith(u"a photograph")) {
        EXPECT_EQ(name->text().count(u'\n'), 1) << name->text().toStdString();
        EXPECT_TRUE(name->text().endsWith(QChar(0x2026))) << name->text().toStdString();
      } else {
        EXPECT_EQ(name->text(), cell->accessibleName());
      }
    }
    saveViewPicture(picker, std::string("image-picker-") + look.name);
    // A cell is a plain button: no tooltip, and neither the pointer over it nor a press draws a panel.
    for (QToolButton* cell : cells(picker)) {
      EXPECT_TRUE(cell->toolTip().isEmpty()) << cell->toolTip().toStdString();
      const QImage resting = cell->grab().toImage();
      cell->setAttribute(Qt::WA_UnderMouse, true);
      const QImage hovered = cell->grab().toImage();
      cell->setDown(true);
      const QImage pressed = cell->grab().toImage();
      cell->setDown(false);
      cell->setAttribute(Qt::WA_UnderMouse, false);
      EXPECT_EQ(hovered, resting);
      EXPECT_EQ(pressed, resting);
    }

    QTest::mouseClick(cells(picker)[1], Qt::LeftButton);
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0], picker.pager().choices()[1].id);
    QTest::mouseClick(picker.findChild<QPushButton*>("markdown.image.import"), Qt::LeftButton);
    EXPECT_EQ(imports, 1);

    // A wider editor widens the sheet at once; the page size follows with the next search.
    shell.markdownEditorWidth = 504;
    EXPECT_EQ(picker.width(), 480);
    EXPECT_EQ(picker.pager().limit(), 6);
    // A search narrows the list; only its own results are shown.
    picker.findChild<QLineEdit*>("markdown.image.search")->setText(QStringLiteral("CAT"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool((int(cells(picker).size())) == (1)); }, 5000));
    EXPECT_EQ(picker.pager().choices()[0].name.rfind("cat", 0), 0u);
    EXPECT_EQ(picker.pager().limit(), 12);
  }
}

TEST_F(ImagePickerTest, OnlyCellsOnScreenMakeAndHoldTheirThumbnails) {
  AppShellState shell(vault(twentyPictures()), false);
  ImagePickerShellTeardown endsServices{shell};
  MarkdownImagePicker picker(shell, [] {}, [](const std::string&) {});
  picker.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return bool((int(cells(picker).size())) == (12)); }, 5000));
  auto* scroll = picker.findChild<QScrollArea*>("markdown.image.grid");
  ASSERT_NE(scroll, nullptr);
  {
    // A 480-point sheet shows four columns: the scroll indicator floats over the grid, beside which the
    // whole sheet width stays the grid's, and it shows because twelve cells are taller than the area.
    // Rows of 114-point cells (artwork, 8 points, the name's 30) with 16 points between them, once the
    // grid has had its layout pass (new cells stand squeezed together until then).
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool((cells(picker)[4]->y() - cells(picker)[0]->y()) == (114 + 16)); }, 5000));
    std::set<int> rowTops;
    for (int i = 0; i < 4; ++i) rowTops.insert(cells(picker)[size_t(i)]->y());
    EXPECT_EQ(rowTops.size(), 1u);
    EXPECT_GE(cells(picker)[3]->width(), 100);
    EXPECT_EQ(cells(picker)[0]->height(), 114);
    EXPECT_EQ(scroll->viewport()->width(), 480 - 32);
    auto* indicator = scroll->findChild<QScrollBar*>("markdown.image.grid.indicator");
    ASSERT_NE(indicator, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(indicator->isVisible()); }, 5000));
    EXPECT_EQ(indicator->geometry().right(), scroll->width() - 1);
    saveViewPicture(picker, "image-picker-four-columns");
    // Dragging the indicator scrolls the grid.
    indicator->setValue(indicator->maximum());
    EXPECT_EQ(scroll->verticalScrollBar()->value(), scroll->verticalScrollBar()->maximum());
    scroll->verticalScrollBar()->setValue(0);
    EXPECT_EQ(indicator->value(), 0);
  }
  const auto artworkOf = [](QToolButton* cell) { return cell->findChild<ui::editor::ShareImageArtwork*>(); };
  const auto onScreen = [&](QToolButton* cell) {
    const QRect frame(cell->mapTo(scroll->widget(), QPoint(0, 0)), cell->size());
    return frame.intersects(QRect(QPoint(0, scroll->verticalScrollBar()->value()), scroll->viewport()->size()));
  };
  // The cells of the first rows are on screen and find their thumbnails; those below wait untouched.
  ASSERT_TRUE(QTest::qWaitFor([&] { return bool([&] {
    for (QToolButton* cell : cells(picker))
      if (onScreen(cell) && artworkOf(cell)->image().isNull()) return false;
    return true;
  }()); }, 5000));
  int below = 0;
  for (QToolButton* cell : cells(picker)) {
    EXPECT_EQ(artworkOf(cell)->isOnScreen(), onScreen(cell)) << cell->accessibleName().toStdString();
    if (!onScreen(cell)) {
      ++below;
      EXPECT_EQ(artworkOf(cell)->attempts(), 0);
      EXPECT_TRUE(artworkOf(cell)->image().isNull());
    }
  }
  EXPECT_GT(below, 0);
  // Scrolled to the end: the first row lets its pictures go.
  QToolButton* first = cells(picker).front();
  scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  ASSERT_TRUE(QTest::qWaitFor([&] { return bool(!onScreen(first)); }, 5000));
  EXPECT_FALSE(artworkOf(first)->isOnScreen());
  EXPECT_TRUE(artworkOf(first)->image().isNull());
}

// Scrolled to within 80 points of its end the grid asks for the next page; the last page ends the spinner.
TEST_F(ImagePickerTest, ScrollingNearTheEndLoadsTheNextPage) {
  AppShellState shell(vault(twentyPictures()), false);
  ImagePickerShellTeardown endsServices{shell};
  MarkdownImagePicker picker(shell, [] {}, [](const std::string&) {});
  picker.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return cells(picker).size() == 12u; }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.pager().loading(); }, 10000));
  auto* scroll = picker.findChild<QScrollArea*>("markdown.image.grid");
  ASSERT_NE(scroll, nullptr);
  auto* loadingRow = picker.findChild<QWidget*>("markdown.image.loading");
  ASSERT_NE(loadingRow, nullptr);
  EXPECT_TRUE(picker.pager().hasMore());
  EXPECT_TRUE(loadingRow->isVisible());
  QScrollBar* bar = scroll->verticalScrollBar();
  ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0; }, 10000));
  // Further than 80 points from the end: nothing more.
  const int farFromEnd = scroll->widget()->sizeHint().height() - scroll->viewport()->height() - 81;
  ASSERT_LE(farFromEnd + 1, bar->maximum());
  ASSERT_GT(farFromEnd, 0);
  // The scroll is reported as it happens: a next page would be on its way at once.
  bar->setValue(farFromEnd);
  EXPECT_FALSE(picker.pager().loading());
  EXPECT_EQ(int(cells(picker).size()), 12);
  bar->setValue(farFromEnd + 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return cells(picker).size() == 20u; }, 10000)) << cells(picker).size();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.pager().loading(); }, 10000));
  EXPECT_FALSE(picker.pager().hasMore());
  EXPECT_FALSE(loadingRow->isVisible());
}

// A first page that leaves the 300-point area partly empty asks for the next one without any scrolling,
// until the area is filled: here the editor widens after the page size of one column was chosen.
TEST_F(ImagePickerTest, AFirstPageThatDoesNotFillTheAreaLoadsTheNextWithoutScrolling) {
  AppShellState shell(vault(twentyPictures()), false);
  ImagePickerShellTeardown endsServices{shell};
  shell.markdownEditorWidth = 200;
  MarkdownImagePicker picker(shell, [] {}, [](const std::string&) {});
  ASSERT_EQ(picker.pager().limit(), 3);
  shell.markdownEditorWidth = 504;
  picker.show();
  ASSERT_EQ(picker.width(), 480);
  ASSERT_EQ(MarkdownImagePicker::gridColumns(480), 4);
  auto* scroll = picker.findChild<QScrollArea*>("markdown.image.grid");
  ASSERT_NE(scroll, nullptr);
  // A page of three fills less than one row of four: the grid goes on until the area is full, and stops.
  const auto filled = [&] { return scroll->widget()->sizeHint().height() > scroll->viewport()->height() + 80; };
  ASSERT_TRUE(QTest::qWaitFor([&] { return filled() && !picker.pager().loading(); }, 20000)) << cells(picker).size();
  EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
  EXPECT_GT(int(cells(picker).size()), 3);
  EXPECT_LT(int(cells(picker).size()), 20);
  EXPECT_TRUE(picker.pager().hasMore());
}

// A store that fails shows its message and the retry button in place of the grid; the retry reads again.
TEST_F(ImagePickerTest, AStoreErrorShowsTheRetryRowAndTheRetryReadsAgain) {
  setLanguage("zh-Hans-CN");
  auto store = vault({"harbour.png", "cat.jpg"});
  AppShellState shell(store, false);
  ImagePickerShellTeardown endsServices{shell};
  store->database().write([](sqlite::Connection& c) { c.execute("ALTER TABLE items RENAME TO items_away"); });
  MarkdownImagePicker picker(shell, [] {}, [](const std::string&) {});
  picker.show();
  auto* error = picker.findChild<QLabel*>("markdown.image.error");
  auto* retry = picker.findChild<QPushButton*>("markdown.image.retry");
  ASSERT_TRUE(error && retry);
  ASSERT_TRUE(QTest::qWaitFor([&] { return retry->isVisible(); }, 10000));
  EXPECT_TRUE(error->isVisible());
  EXPECT_FALSE(error->text().isEmpty());
  EXPECT_EQ(retry->text(), QStringLiteral("重试"));
  EXPECT_FALSE(picker.findChild<QLabel*>("markdown.image.empty")->isVisible());
  EXPECT_FALSE(picker.findChild<QWidget*>("markdown.image.loading")->isVisible());
  EXPECT_TRUE(cells(picker).empty());
  saveViewPicture(picker, "image-picker-error-zh");
  store->database().write([](sqlite::Connection& c) { c.execute("ALTER TABLE items_away RENAME TO items"); });
  QTest::mouseClick(retry, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return cells(picker).size() == 2u; }, 10000)) << cells(picker).size();
  EXPECT_FALSE(error->isVisible());
  EXPECT_FALSE(retry->isVisible());
}

// A switch of the interface language while the sheet is open gives every text of it again in the new language.
TEST_F(ImagePickerTest, TheSheetsTextsFollowALanguageSwitch) {
  setLanguage("zh-Hans-CN");
  AppShellState shell(vault({}), false);
  ImagePickerShellTeardown endsServices{shell};
  MarkdownImagePicker picker(shell, [] {}, [](const std::string&) {});
  picker.show();
  auto* title = picker.findChild<QLabel*>("markdown.image.picker.title");
  auto* import = picker.findChild<QPushButton*>("markdown.image.import");
  auto* search = picker.findChild<QLineEdit*>("markdown.image.search");
  auto* retry = picker.findChild<QPushButton*>("markdown.image.retry");
  auto* empty = picker.findChild<QLabel*>("markdown.image.empty");
  ASSERT_TRUE(title && import && search && retry && empty);
  for (const auto& [language, code] : {std::pair{"en", "en"}, std::pair{"zh-Hans-CN", "zh-Hans"}}) {
    SCOPED_TRACE(language);
    setLanguage(language);
    QEvent change(QEvent::LanguageChange);
    QApplication::sendEvent(&picker, &change);
    const auto in = [code](const char* key) { return QString::fromStdString(L10n::localizedString(key, code)); };
    EXPECT_EQ(title->text(), in("插入图片"));
    EXPECT_EQ(import->text(), in("markdown.image.import"));
    EXPECT_EQ(search->placeholderText(), in("搜索 Tessaril 图片"));
    EXPECT_EQ(retry->text(), in("重试"));
    EXPECT_EQ(empty->text(), in("markdown.image.empty"));
  }
  EXPECT_NE(title->text(), QString::fromStdString(L10n::localizedString("插入图片", "en")));
}

// Only raster pictures the vault holds now are offered: none from the trash, none whose file has gone, and
// no SVG drawing or other file.
TEST_F(ImagePickerTest, OnlyAvailableRasterPicturesOutsideTheTrashAreOffered) {
  auto store = vault({"keep.png", "away.png", "binned.jpg"});
  const auto outside = root / "outside";
  {
    std::ofstream(outside / "drawing.svg")
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"><rect width=\"8\" height=\"8\"/></svg>";
    std::ofstream(outside / "notes.txt") << "not a picture";
  }
  store->importFiles({outside / "drawing.svg", outside / "notes.txt"}, "inbox", false);
  std::map<std::string, VaultItem> items;
  for (const VaultItem& item : store->fetchAllItems()) items[item.name] = item;
  ASSERT_TRUE(items.count("away.png") && items.count("binned.jpg") && items.count("drawing.svg") && items.count("notes.txt"));
  store->moveToTrash({items["binned.jpg"].managedPath});
  std::filesystem::remove(store->itemFileURL(items["away.png"].id));
  store->reconcileWithFileSystem();
  AppShellState shell(store, false);
  ImagePickerShellTeardown endsServices{shell};
  MarkdownImagePicker picker(shell, [] {}, [](const std::string&) {});
  picker.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !picker.pager().loading() && !picker.pager().hasMore(); }, 10000));
  std::vector<std::string> offered;
  for (const auto& choice : picker.pager().choices()) offered.push_back(choice.name);
  EXPECT_EQ(offered, std::vector<std::string>{"keep.png"});
  EXPECT_TRUE(QTest::qWaitFor([&] { return cells(picker).size() == 1u; }, 10000));
}

TEST_F(ImagePickerTest, AVaultWithoutPicturesShowsTheEmptyRow) {
  for (const char* language : {"zh-Hans-CN", "en"}) {
    setLanguage(language);
    std::filesystem::remove_all(root / "vault");
    AppShellState shell(vault({}), false);
    ImagePickerShellTeardown endsServices{shell};
    MarkdownImagePicker picker(shell, [] {}, [](const std::string&) {});
    picker.show();
    EXPECT_EQ(picker.width(), 480);
    EXPECT_EQ(picker.pager().limit(), 12);
    auto* empty = picker.findChild<QLabel*>("markdown.image.empty");
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(empty->isVisible()); }, 5000));
    EXPECT_FALSE(picker.findChild<QWidget*>("markdown.image.loading")->isVisible());
    saveViewPicture(picker, std::string("image-picker-empty-") + language);
  }
  // The empty row follows a switch between light and dark while the sheet is open: its text stands out
  // darker than the sheet in light and lighter in dark.
  AppShellState shell(vault({}), false);
  ImagePickerShellTeardown endsServices{shell};
  MarkdownImagePicker picker(shell, [] {}, [](const std::string&) {});
  picker.show();
  auto* empty = picker.findChild<QLabel*>("markdown.image.empty");
  ASSERT_TRUE(QTest::qWaitFor([&] { return bool(empty->isVisible()); }, 5000));
  for (const ui::ThemeAppearance appearance : {ui::ThemeAppearance::light, ui::ThemeAppearance::dark,
                                                ui::ThemeAppearance::light}) {
    ui::setCurrentAppearance(appearance);
    QApplication::processEvents();
    const QImage shot = picker.grab().toImage();
    const QRect row = empty->geometry().translated(empty->parentWidget()->mapTo(&picker, QPoint()));
    const int background = qGray(shot.pixel(row.topLeft() + QPoint(1, 1)));
    int darkest = 255, lightest = 0;
    for (int y = row.top(); y <= row.bottom(); ++y)
      for (int x = row.left(); x <= row.right(); ++x) {
        darkest = std::min(darkest, qGray(shot.pixel(x, y)));
        lightest = std::max(lightest, qGray(shot.pixel(x, y)));
      }
    if (appearance == ui::ThemeAppearance::dark) EXPECT_GT(lightest, background + 60) << "dark";
    else EXPECT_LT(darkest, background - 60) << "light";
  }
}

}  // namespace
}  // namespace tessaril::test
