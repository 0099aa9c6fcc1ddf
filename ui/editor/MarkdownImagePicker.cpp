#include "ui/editor/MarkdownImagePicker.hpp"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "markdown/images/MarkdownImageWorkLimiter.hpp"
#include "thumbnails/ThumbnailCache.hpp"
#include "thumbnails/ThumbnailService.hpp"
#include "ui/editor/ShareImageArtwork.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/Theme.hpp"
#include "vault/VaultStore.hpp"

namespace tessaril::ui::editor {

namespace {
QString localized(const char* key) {
  return QString::fromStdString(L10n::localizedString(key, L10n::currentLanguageCode()));
}
constexpr int kColumnWidth = 100;
constexpr int kSpacing = 16;
constexpr QSize kArtworkSize(96, 76);

// At most two lines of `text` at `width`, the second shortened with an ellipsis when more would follow.
QString twoLines(const QString& text, const QFont& font, int width) {
  QTextLayout layout(text, font);
  layout.beginLayout();
  QStringList lines;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    if (lines.size() == 1) {
      lines.append(QFontMetrics(font).elidedText(text.mid(line.textStart()), Qt::ElideRight, width));
      break;
    }
    lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
  }
  layout.endLayout();
  return lines.join(u'\n');
}

// The grid's scroll indicator: a slim bar floating over the right edge of the grid, shown while the grid
// can scroll, driving the scroll area's own (hidden) bar, so the grid keeps the sheet's whole width.
class FloatingScrollIndicator final : public QObject {
 public:
  explicit FloatingScrollIndicator(QScrollArea* area) : QObject(area), area_(area), bar_(new QScrollBar(Qt::Vertical, area)) {
    bar_->setObjectName(QStringLiteral("markdown.image.grid.indicator"));
    bar_->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(128, 128, 128, 150); border-radius: 3px; min-height: 24px;"
        " margin: 2px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QScrollBar* hidden = area->verticalScrollBar();
    connect(hidden, &QScrollBar::rangeChanged, bar_, [this](int minimum, int maximum) {
      bar_->setRange(minimum, maximum);
      bar_->setPageStep(area_->verticalScrollBar()->pageStep());
      bar_->setVisible(maximum > minimum);
      place();
    });
    connect(hidden, &QScrollBar::valueChanged, bar_, &QScrollBar::setValue);
    connect(bar_, &QScrollBar::valueChanged, hidden, &QScrollBar::setValue);
    bar_->setVisible(false);
    area->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == area_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) place();
    return QObject::eventFilter(watched, event);
  }

 private:
  void place() {
    const QRect inside = area_->contentsRect();
    bar_->setGeometry(inside.right() + 1 - 10, inside.top(), 10, inside.height());
    bar_->raise();
  }
  QScrollArea* area_;
  QScrollBar* bar_;
};

// A grid cell: the item's artwork tile above its name (11 points, at most two lines, in a frame 30 high,
// aligned to the top); the whole cell is one button.
class ChoiceCell final : public QToolButton {
 public:
  ChoiceCell(const std::string& itemID, const QString& name, QWidget* parent)
      : QToolButton(parent),
        artwork(new ShareImageArtwork(itemID, kArtworkSize.width(), kArtworkSize.height(), this)),
        nameField(new QLabel(this)),
        itemID(itemID),
        name_(name) {
    // Off screen until the picker has placed it in the grid's visible area.
    artwork->setOnScreen(false);
    artwork->setAttribute(Qt::WA_TransparentForMouseEvents);
    nameField->setObjectName(QStringLiteral("markdown.image.choice.name"));
    nameField->setAttribute(Qt::WA_TransparentForMouseEvents);
    nameField->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    QFont font = nameField->font();
    font.setPixelSize(11);
    nameField->setFont(font);
    setAccessibleName(name);
  }
  ShareImageArtwork* artwork;
  QLabel* nameField;
  std::string itemID;

 protected:
  // A plain button: the artwork and the name are all it shows, with no bezel, hover panel or pressed look.
  void paintEvent(QPaintEvent*) override {}
  void resizeEvent(QResizeEvent* event) override {
    QToolButton::resizeEvent(event);
    artwork->move((width() - kArtworkSize.width()) / 2, 0);
    nameField->setGeometry(2, kArtworkSize.height() + 8, std::max(width() - 4, 1), 30);
    nameField->setText(twoLines(name_, nameField->font(), nameField->width()));
  }

 private:
  QString name_;
};
}  // namespace

int MarkdownImagePicker::sheetWidth(std::optional<double> editorWidth) {
  if (!editorWidth) return 480;
  return int(std::min(std::max(*editorWidth - 24, 1.0), 480.0));
}

int MarkdownImagePicker::gridColumns(int sheetWidth) {
  // Columns of at least 100 with 16 between them, in the sheet less its padding: the scroll indicator
  // floats over the grid and takes none of its width.
  return std::max((sheetWidth - 32 + kSpacing) / (kColumnWidth + kSpacing), 1);
}

int MarkdownImagePicker::pageLimit(std::optional<double> editorWidth) {
  const int columns = std::max((sheetWidth(editorWidth) - 16) / (kColumnWidth + kSpacing), 1);
  return 3 * columns;
}

MarkdownImagePicker::MarkdownImagePicker(AppShellState& shell, std::function<void()> onImport,
                                         std::function<void(const std::string&)> onSelect, QWidget* parent)
    : QFrame(parent), shell_(shell), onImport_(std::move(onImport)), onSelect_(std::move(onSelect)) {
  setObjectName(QStringLiteral("markdown.image.picker"));
  setFrameShape(QFrame::NoFrame);
  setAutoFillBackground(true);
  const int width = sheetWidth(shell_.markdownEditorWidth());
  setFixedWidth(width);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(12);

  auto* title = new QLabel(this);
  title->setObjectName(QStringLiteral("markdown.image.picker.title"));
  QFont headline = title->font();
  headline.setPixelSize(13);
  headline.setWeight(QFont::DemiBold);
  title->setFont(headline);
  column->addWidget(title);

  auto* import = new QPushButton(this);
  import->setObjectName(QStringLiteral("markdown.image.import"));
  connect(import, &QPushButton::clicked, this, [this] {
    if (onImport_) onImport_();
  });
  column->addWidget(import, 0, Qt::AlignLeft);

  search_ = new QLineEdit(this);
  search_->setObjectName(QStringLiteral("markdown.image.search"));
  column->addWidget(search_);

  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("markdown.image.grid"));
  scroll_->setFixedHeight(300);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  new FloatingScrollIndicator(scroll_);
  auto* content = new QWidget(scroll_);
  auto* rows = new QVBoxLayout(content);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(8);
  grid_ = new QGridLayout;
  grid_->setHorizontalSpacing(kSpacing);
  grid_->setVerticalSpacing(kSpacing);
  rows->addLayout(grid_);
  // The small indeterminate indicator with 8 points of space on every side.
  auto* loadingBox = new QWidget(content);
  auto* loadingMargins = new QVBoxLayout(loadingBox);
  loadingMargins->setContentsMargins(8, 8, 8, 8);
  loadingRow_ = new QProgressBar(loadingBox);
  loadingRow_->setObjectName(QStringLiteral("markdown.image.loading"));
  loadingRow_->setRange(0, 0);
  loadingRow_->setTextVisible(false);
  loadingRow_->setFixedSize(48, 6);
  loadingMargins->addWidget(loadingRow_);
  rows->addWidget(loadingBox, 0, Qt::AlignHCenter);
  errorText_ = new QLabel(content);
  errorText_->setObjectName(QStringLiteral("markdown.image.error"));
  errorText_->setWordWrap(true);
  errorText_->setAlignment(Qt::AlignCenter);
  QFont caption = errorText_->font();
  caption.setPixelSize(10);
  errorText_->setFont(caption);
  rows->addWidget(errorText_);
  retry_ = new QPushButton(content);
  retry_->setObjectName(QStringLiteral("markdown.image.retry"));
  connect(retry_, &QPushButton::clicked, this, [this] { pager_.retry(); });
  rows->addWidget(retry_, 0, Qt::AlignHCenter);
  emptyText_ = new QLabel(content);
  emptyText_->setObjectName(QStringLiteral("markdown.image.empty"));
  emptyText_->setAlignment(Qt::AlignCenter);
  rows->addWidget(emptyText_);
  rows->addStretch(1);
  scroll_->setWidget(content);
  column->addWidget(scroll_);

  // The texts are those of the interface language now, and again after each switch while the sheet is open.
  retranslateOnLanguageChange(this, [this, title, import] {
    title->setText(localized("插入图片"));
    import->setText(localized("markdown.image.import"));
    search_->setPlaceholderText(localized("搜索 Tessaril 图片"));
    retry_->setText(localized("重试"));
    emptyText_->setText(localized("markdown.image.empty"));
  });
  applyColours();
  columns_ = gridColumns(width);
  // The sheet follows the editor's width at once; the page size changes only with the next search.
  connect(&shell_, &AppShellState::published, this, [this](const QString& name) {
    if (name != u"markdownEditorWidth") return;
    const int sheet = sheetWidth(shell_.markdownEditorWidth());
    if (sheet == this->width() && gridColumns(sheet) == columns_) return;
    setFixedWidth(sheet);
    columns_ = gridColumns(sheet);
    const auto& choices = pager_.choices();
    for (size_t i = 0; i < choices.size(); ++i)
      if (const auto cell = cells_.find(choices[i].id); cell != cells_.end() && cell->second)
        grid_->addWidget(cell->second, int(i) / columns_, int(i) % columns_);
    QMetaObject::invokeMethod(this, [this] {
      updateCellsOnScreen();
      reportViewport();
    }, Qt::QueuedConnection);
  });

  pager_.changed = [this] { rebuild(); };
  connect(search_, &QLineEdit::textChanged, this, [this] { startSearch(); });
  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
    updateCellsOnScreen();
    reportViewport();
  });
  connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] {
    // The range changes while the grid places its cells: they are looked at once it is done.
    QMetaObject::invokeMethod(this, [this] { updateCellsOnScreen(); }, Qt::QueuedConnection);
    reportViewport();
  });
  rebuild();
  startSearch();
}

MarkdownImagePicker::~MarkdownImagePicker() {
  pager_.changed = nullptr;
  pager_.cancel();
  for (auto& [id, task] : cellTasks_) task.request_stop();
}

void MarkdownImagePicker::applyColours() {
  const QColor colour = palette::secondaryText();
  const QString secondary = QStringLiteral("color: rgba(%1, %2, %3, %4);")
                                .arg(colour.red())
                                .arg(colour.green())
                                .arg(colour.blue())
                                .arg(colour.alpha());
  for (QLabel* label : {errorText_, emptyText_})
    if (label->styleSheet() != secondary) label->setStyleSheet(secondary);
}

void MarkdownImagePicker::changeEvent(QEvent* event) {
  QFrame::changeEvent(event);
  // A new light or dark appearance: the secondary texts take its colour.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) applyColours();
}

void MarkdownImagePicker::startSearch() {
  QPointer<MarkdownImagePicker> self = this;
  std::shared_ptr<VaultStore> store = shell_.store;
  // Each keystroke starts over; the page size is the one of the sheet's width at that moment.
  pager_.configure(search_->text().toStdString(), pageLimit(shell_.markdownEditorWidth()),
                   [self, store](const std::string& search, const std::optional<markdown::MarkdownImagePager::Choice>& after,
                                 int limit, markdown::MarkdownImagePager::Completion done) {
                     if (!store) return done({});
                     platform::WorkerPool::shared().submit(0, [store, search, after, limit, done, self](platform::TaskContext&) {
                       markdown::MarkdownImagePager::Result result;
                       try {
                         result.page = store->fetchMarkdownImageChoices(search, after, limit);
                       } catch (const std::exception& error) {
                         result.error = L10n::userMessage(error);
                       }
                       thumbnails::runOnMainThread([self, done, result] {
                         if (self) done(result);
                       });
                     });
                   });
}

QToolButton* MarkdownImagePicker::makeCell(const markdown::MarkdownImagePager::Choice& choice) {
  const QString name = QString::fromStdString(choice.name);
  auto* cell = new ChoiceCell(choice.id, name, grid_->parentWidget());
  cell->setObjectName(QStringLiteral("markdown.image.choice.") + QString::fromStdString(choice.id));
  cell->setToolButtonStyle(Qt::ToolButtonIconOnly);
  cell->setMinimumWidth(kColumnWidth);
  // The artwork, 8 points, and the name's 30-point frame: 114 points, with no padding of its own.
  cell->setFixedHeight(kArtworkSize.height() + 8 + 30);
  cell->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  const std::string id = choice.id;
  connect(cell, &QToolButton::clicked, this, [this, id] {
    if (onSelect_) onSelect_(id);
  });

  return cell;
}

void MarkdownImagePicker::updateCellsOnScreen() {
  QWidget* content = scroll_->widget();
  // New cells stand at the corner, or squeezed together, until the grid has placed them at the height
  // they need: a later pass looks at them.
  if (content->layout()) content->layout()->activate();
  if (content->height() < content->minimumSizeHint().height()) return;
  const QRect visible(QPoint(0, scroll_->verticalScrollBar()->value()), scroll_->viewport()->size());
  for (auto& [id, cell] : cells_) {
    auto* choice = static_cast<ChoiceCell*>(cell.data());
    if (!choice) continue;
    const QRect frame(choice->mapTo(content, QPoint(0, 0)), choice->size());
    const bool onScreen = choice->isVisible() && frame.intersects(visible);
    choice->artwork->setOnScreen(onScreen);
    const auto task = cellTasks_.find(id);
    if (onScreen && task == cellTasks_.end()) {
      // The thumbnail is made when missing; the tile finds it in the cache once it is there.
      std::stop_source work;
      cellTasks_[id] = work;
      shell_.prepareImageChoiceThumbnail(id, work.get_token(), [] {});
    } else if (!onScreen && task != cellTasks_.end()) {
      task->second.request_stop();
      cellTasks_.erase(task);
    }
  }
}

void MarkdownImagePicker::rebuild() {
  const auto& choices = pager_.choices();
  // A new search cleared the list: the old cells go, and their picture work stops.
  if (choices.size() < cells_.size() || (choices.empty() && !cells_.empty())) {
    for (auto& [id, cell] : cells_)
      if (cell) cell->deleteLater();
    for (auto& [id, task] : cellTasks_) task.request_stop();
    cells_.clear();
    cellTasks_.clear();
  }
  for (size_t i = cells_.size(); i < choices.size(); ++i) {
    QToolButton* cell = makeCell(choices[i]);
    cells_[choices[i].id] = cell;
    grid_->addWidget(cell, int(i) / columns_, int(i) % columns_);
  }
  const bool failed = pager_.errorText().has_value();
  loadingRow_->parentWidget()->setVisible(pager_.hasMore() && !failed);
  errorText_->setVisible(failed);
  retry_->setVisible(failed);
  if (failed) errorText_->setText(QString::fromStdString(*pager_.errorText()));
  emptyText_->setVisible(!failed && choices.empty() && !pager_.loading() && !pager_.hasMore());
  QMetaObject::invokeMethod(this, [this] {
    updateCellsOnScreen();
    reportViewport();
  }, Qt::QueuedConnection);
}

void MarkdownImagePicker::reportViewport() {
  const auto& choices = pager_.choices();
  const QWidget* content = scroll_->widget();
  const int visibleBottom = scroll_->verticalScrollBar()->value() + scroll_->viewport()->height();
  markdown::MarkdownImageViewport viewport;
  viewport.cursor = choices.empty() ? std::nullopt : std::optional<std::string>(choices.back().id);
  viewport.nearEnd = content->sizeHint().height() <= visibleBottom + 80;
  pager_.updateViewport(viewport);
}

}  // namespace tessaril::ui::editor
