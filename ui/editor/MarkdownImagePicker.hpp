#pragma once

#include <QFrame>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "markdown/images/MarkdownImagePager.hpp"

class QGridLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;

namespace tessaril {
class AppShellState;
}

namespace tessaril::ui::editor {

// The sheet from which a picture of the vault is put into the note: a search field and a grid of the
// vault's raster images, newest import first, loaded a page at a time as the grid scrolls. A click hands
// the item's id to `onSelect`; the import button calls `onImport`. It never touches the note itself.
class MarkdownImagePicker : public QFrame {
 public:
  MarkdownImagePicker(AppShellState& shell, std::function<void()> onImport,
                      std::function<void(const std::string& itemID)> onSelect, QWidget* parent = nullptr);
  ~MarkdownImagePicker() override;

  // The sheet's width for an editor of width `editorWidth` (480 when there is none).
  static int sheetWidth(std::optional<double> editorWidth);
  // Three full rows of the grid at that width.
  static int pageLimit(std::optional<double> editorWidth);
  // The grid's columns in a sheet of that width.
  static int gridColumns(int sheetWidth);

  markdown::MarkdownImagePager& pager() { return pager_; }  // test seam

 protected:
  void changeEvent(QEvent* event) override;

 private:
  // The error and empty rows in the secondary text colour of the appearance now.
  void applyColours();
  void startSearch();
  void rebuild();
  void reportViewport();
  // Cells scrolled into the grid's visible area get their thumbnail made and shown; cells scrolled away
  // stop that work and let their picture go.
  void updateCellsOnScreen();
  QToolButton* makeCell(const markdown::MarkdownImagePager::Choice& choice);

  AppShellState& shell_;
  std::function<void()> onImport_;
  std::function<void(const std::string&)> onSelect_;
  markdown::MarkdownImagePager pager_;
  QLineEdit* search_;
  QScrollArea* scroll_;
  QGridLayout* grid_;
  QProgressBar* loadingRow_;
  QLabel* errorText_;
  QPushButton* retry_;
  QLabel* emptyText_;
  std::map<std::string, QPointer<QToolButton>> cells_;
  std::map<std::string, std::stop_source> cellTasks_;
  int columns_ = 1;
};

}  // namespace tessaril::ui::editor
