/*
 * Draws search results as a scrolling list of cards and handles selecting, hovering, previewing,
 * opening and renaming them. A state handed to the view goes to its model first, which rebuilds
 * one row per shown result; the delegate then measures and paints each row from those same rows.
 * Measuring and painting build the same text blocks and repeat the same spacing numbers, so a
 * change to one must be made in the other. Selection and hover are kept by item id rather than by
 * row number, so they do not depend on the order of the results. When there are no results, a
 * placeholder covers the list instead.
 */
#include "ui/search/SearchResultsListView.hpp"

#include <QAbstractTextDocumentLayout>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include <map>
#include <tuple>

#include "app/search/SearchResultText.hpp"
#include "app/shell/AppShellState.hpp"
#include "localization/L10n.hpp"
#include "ui/browser/CachedThumbnailView.hpp"
#include "ui/kit/DestructiveMenuItems.hpp"
#include "ui/kit/FileIconView.hpp"
#include "ui/kit/LanguageChange.hpp"
#include "ui/kit/ContinuousCorners.hpp"
#include "ui/kit/Theme.hpp"
#include "ui/kit/SpringMotion.hpp"
#include "ui/kit/Tooltip.hpp"
#include "ui/search/SearchResultsPlaceholder.hpp"
#include "vault/StoreHelpers.hpp"

namespace tessaril::ui {

namespace {

// These distances fix the card's place inside its row. The same inset by kOuterPadding and half of
// kRowGap is repeated in paint, titleGeometry and resultAt, so drawing, badge position and pointer
// hits agree only while all three use it.
constexpr int kOuterPadding = 28;
constexpr int kRowGap = 12;
constexpr int kCardPadding = 14;
constexpr int kThumbnail = 144;

QString qs(const std::string& text) { return QString::fromStdString(text); }
// Looks the key up again on each call, so text drawn after a language change appears in the new
// language without any stored copy to refresh. The Chinese source string itself is the key.
std::string text(std::string_view key) { return L10n::localizedString(key, L10n::currentLanguageCode()); }

// Styled runs as escaped rich text: a result's texts are shown as plain text, never interpreted.
QString runsHtml(const std::vector<search::StyledRun>& runs, const QColor& accent) {
    QString html;
    for (const auto& run : runs) {
        // Escaping comes before the tags are added; done afterwards it would escape the tags too
        // and show them as text.
        QString piece = qs(run.text).toHtmlEscaped();
        if (run.accent) piece = QString("<span style=\"color:%1\">%2</span>").arg(accent.name(), piece);
        if (run.bold) piece = "<b>" + piece + "</b>";
        html += piece;
    }
    return html;
}

QString plainHtml(const std::string& value) { return qs(value).toHtmlEscaped(); }

// One line group of the text column: rich text, font, colour and the most lines shown.
struct TextBlock {
    // Must already be escaped, because document() places it in a page body and has it parsed as
    // HTML.
    QString html;
    QFont font;
    QColor colour;
    // Limits the measured height, not the text: the whole text is laid out and paint clips
    // whatever lies below this many lines.
    int maxLines = 1;
    double lineGap = 0;  // extra points between lines
};

// Builds the lines under a card's title, top to bottom. File details and dates are present for
// each result, the rest only when there is something to show. sizeHint and paint both call this
// with the same row, query and plan; different arguments would give a row height that does not fit
// what is drawn.
std::vector<TextBlock> textBlocks(const SearchResultsModel::Row& row, const std::string& query,
                                  const std::optional<QueryPlanV1>& plan) {
    const auto& result = row.result;
    const auto& item = result.item;
    const QColor secondary = palette::secondaryText();
    const QColor primary = palette::primaryText();
    const QColor accent = palette::accent();
    // Gives the term that matched in one field, or nothing when the match was elsewhere, in which
    // case there is no term to pass on for bolding.
    const auto term = [&](SearchMatchField field) -> std::optional<std::string> {
        const auto found = result.matchedTermByField.find(field);
        return found == result.matchedTermByField.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    std::vector<TextBlock> blocks;
    blocks.push_back({plainHtml(search::fileMetadataText(result, row.metadata)), uiFont(11), secondary, 2});
    blocks.push_back({runsHtml(search::dateLine(search::dateEntries(item), plan), accent), uiFont(11), secondary, 2});
    if (row.metadata && !row.metadata->tags.empty()) {
        std::string joined;
        // The separator goes in only once something has been joined, so tags a, b and c give two
        // separators and none at either end. Bolding then looks at the joined line as a whole, not
        // at each tag.
        for (const auto& tag : row.metadata->tags) joined += (joined.empty() ? "" : "  ·  ") + tag;
        blocks.push_back({plainHtml(text("标签：")) + runsHtml(search::boldFirstMatch(joined, term(SearchMatchField::tag)), accent),
                          uiFont(11), secondary, 2});
    }
    // A definition made only of white space counts as absent, so its label never stands alone.
    if (qs(item.meaning).trimmed().size() > 0)
        blocks.push_back({plainHtml(text("我的定义：")) +
                              runsHtml(search::boldFirstMatch(item.meaning, term(SearchMatchField::meaning)), accent),
                          uiFont(12), primary, 2});
    if (row.metadata && row.metadata->summary && !row.metadata->summary->empty())
        blocks.push_back({plainHtml(text("自动摘要：")) +
                              runsHtml(search::boldFirstMatch(normalizedSummaryText(*row.metadata->summary),
                                                              term(SearchMatchField::summary)),
                                       accent),
                          uiFont(12), secondary, 2});
    if (row.metadata && row.metadata->visualDescription && !row.metadata->visualDescription->empty()) {
        const auto& description = *row.metadata->visualDescription;
        blocks.push_back({plainHtml(text("视觉描述：")) +
                              runsHtml(search::boldFirstMatch(description,
                                                              search::visualDescriptionTerm(result, plan, description)),
                                       accent),
                          uiFont(12), secondary, 3});
    }
    // The excerpt is dereferenced below with no further check, so showsExcerpt may answer true
    // only when an excerpt exists. Its block alone has a line gap, 3 points, which blockHeight
    // counts in its two-line limit.
    const auto excerpt = search::excerptSource(result, query);
    if (search::showsExcerpt(excerpt, item, row.metadata))
        blocks.push_back({runsHtml(search::accentFirstMatch(*excerpt, result, query), accent), uiFont(12), secondary, 2, 3});
    return blocks;
}

// Lays out one block as a document wrapped at the given width. The caller owns it, and each call
// parses and lays out afresh.
std::unique_ptr<QTextDocument> document(const TextBlock& block, double width) {
    auto doc = std::make_unique<QTextDocument>();
    doc->setDefaultFont(block.font);
    doc->setDocumentMargin(0);
    // The style sheet has to be set before the HTML, since Qt applies it while parsing and leaves
    // content that is already there unchanged.
    doc->setDefaultStyleSheet(QString("body{color:%1;}").arg(block.colour.name()));
    doc->setHtml("<body>" + block.html + "</body>");
    // The gap is a block format, so it can be set only once setHtml has created the paragraphs.
    // Each paragraph's own format is read first and changed in one property, which keeps its other
    // settings.
    if (block.lineGap > 0) {
        for (QTextBlock paragraph = doc->begin(); paragraph.isValid(); paragraph = paragraph.next()) {
            QTextCursor cursor(paragraph);
            QTextBlockFormat format = paragraph.blockFormat();
            format.setLineHeight(block.lineGap, QTextBlockFormat::LineDistanceHeight);
            cursor.setBlockFormat(format);
        }
    }
    doc->setTextWidth(width);
    return doc;
}

// Height the block takes in a card: its natural height, cut off at maxLines. With a line spacing
// of 15, no gap and two lines allowed, a five-line text measures 30 and a one-line text stays at
// about 15.
double blockHeight(const TextBlock& block, double width) {
    const double line = QFontMetricsF(block.font).lineSpacing() + block.lineGap;
    return std::min(document(block, width)->size().height(), line * block.maxLines);
}

QColor badgeColour(const SemanticSearchResult& result) {
    const auto colour = search::badgeColour(result);
    // This kind takes its colour from the palette, and the numeric components are read only for
    // the other kinds.
    if (colour.kind == search::BadgeColour::Kind::secondaryLabel) return palette::secondaryText();
    return QColor::fromRgbF(colour.red, colour.green, colour.blue, colour.opacity);
}

// One box pass along rows (step 1) or columns (step = width) of an alpha plane.
void boxPass(std::vector<float>& plane, int width, int height, int radius, bool rows) {
    std::vector<float> line;
    const int length = rows ? width : height, count = rows ? height : width;
    for (int n = 0; n < count; ++n) {
        // Results gather in a separate buffer, because writing them straight into the plane would
        // feed blurred values into the sums of the samples that follow.
        line.assign(static_cast<std::size_t>(length), 0);
        const auto at = [&](int i) -> float& {
            return plane[static_cast<std::size_t>(rows ? n * width + i : i * width + n)];
        };
        for (int i = 0; i < length; ++i) {
            float sum = 0;
            // Samples beyond the edge count as zero while the divisor stays 2 * radius + 1, so the
            // blur fades out at the border. With radius 1, the samples 0, 1, 0 become one third
            // each.
            for (int k = -radius; k <= radius; ++k)
                if (i + k >= 0 && i + k < length) sum += at(i + k);
            line[static_cast<std::size_t>(i)] = sum / static_cast<float>(2 * radius + 1);
        }
        for (int i = 0; i < length; ++i) at(i) = line[static_cast<std::size_t>(i)];
    }
}

// The card's shadow: its rounded outline in black, blurred to radius 3 (a Gaussian of sigma 1.5, as three
// box passes), at opacity 0.12. Cached by size: cards of one list share few heights.
constexpr int kShadowMargin = 6;
// Returns a reference into the static cache. It holds until a later call empties the cache, so use
// it at once, as paint does, and do not store it. The cache has no lock, so calls must stay on one
// thread.
const QImage& cardShadow(const QSizeF& size, double devicePixelRatio) {
    static std::map<std::tuple<int, int, int>, QImage> cache;
    // Sizes are rounded to whole points and the ratio to hundredths, so cards 171.6 and 172 high
    // share one image, and a ratio of 1.25 is kept as 125.
    const auto key = std::make_tuple(qRound(size.width()), qRound(size.height()), qRound(devicePixelRatio * 100));
    if (auto found = cache.find(key); found != cache.end()) return found->second;
    // Bounds the memory used while a window is being resized, when each new width adds an entry.
    // Emptying happens before the new image is stored, so the reference returned below stays
    // valid.
    if (cache.size() > 64) cache.clear();
    // The image is larger than the card by the margin on each side, in device pixels. A card of
    // 544 by 172 at ratio 2 gives (556 by 184) * 2, or 1112 by 368.
    const QSize pixels = ((size + QSizeF(2 * kShadowMargin, 2 * kShadowMargin)) * devicePixelRatio).toSize();
    QImage outline(pixels, QImage::Format_ARGB32_Premultiplied);
    outline.fill(Qt::transparent);
    {
        // The painter lives in its own scope so that it has finished with the image before the
        // pixels are read below.
        QPainter painter(&outline);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(devicePixelRatio, devicePixelRatio);
        const QPainterPath shape = continuousRoundedRect(QRectF(QPointF(kShadowMargin, kShadowMargin), size), 10);
        painter.fillPath(shape, Qt::black);
    }
    const int width = pixels.width(), height = pixels.height();
    // Only alpha is blurred, as values from 0 to 1; the outline is black, so its colour channels
    // carry nothing.
    std::vector<float> plane(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(outline.constScanLine(y));
        for (int x = 0; x < width; ++x) plane[static_cast<std::size_t>(y * width + x)] = qAlpha(line[x]) / 255.0f;
    }
    // The radius is in pixels and follows the ratio, so the blur looks equally wide on each
    // screen. Three passes spread the edge by three radii: at ratio 2 that is 6 pixels or 3
    // points, well inside the 6-point margin.
    const int radius = std::max(1, qRound(devicePixelRatio));
    for (int pass = 0; pass < 3; ++pass) {
        boxPass(plane, width, height, radius, true);
        boxPass(plane, width, height, radius, false);
    }
    QImage shadow(pixels, QImage::Format_ARGB32_Premultiplied);
    // Black with any alpha is already a valid premultiplied pixel, so no colour needs scaling. A
    // fully covered pixel gets 0.12 * 255 = 30.6, rounded to 31.
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(shadow.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = qRgba(0, 0, 0, qRound(plane[static_cast<std::size_t>(y * width + x)] * 0.12f * 255.0f));
    }
    // Makes the painter draw the image at its size in points; without it a ratio of 2 would show
    // the shadow twice as large.
    shadow.setDevicePixelRatio(devicePixelRatio);
    return cache.emplace(key, std::move(shadow)).first->second;
}

// The title line of a card: the name's document and width, and the badge's rectangle (view coordinates).
struct TitleGeometry {
    std::unique_ptr<QTextDocument> name;
    double x = 0, y = 0, nameWidth = 0;
    QRectF badge;
    QString badgeText;
};

// Works out the title line for a row rectangle. paint draws from it and badgeRect tests the
// pointer against it, so the tooltip's area is the badge as drawn.
TitleGeometry titleGeometry(const SearchResultsModel::Row& row, const std::optional<QueryPlanV1>& plan,
                            const QRect& rowRect) {
    const auto& result = row.result;
    const QRectF card = QRectF(rowRect).adjusted(kOuterPadding, kRowGap / 2.0, -kOuterPadding, -kRowGap / 2.0);
    TitleGeometry geometry;
    geometry.x = card.left() + kCardPadding + kThumbnail + 16;
    geometry.y = card.top() + kCardPadding;
    const double width = card.right() - kCardPadding - geometry.x;
    geometry.badgeText = qs(search::matchSummary(result, plan));
    // The 14 leaves 7 points on either side of the text. The location's width adds another 10 for
    // the gap before it, which paint takes off again when drawing the capsule.
    const double badgeWidth = QFontMetricsF(uiFont(10, QFont::Medium)).horizontalAdvance(geometry.badgeText) + 14;
    const double locationWidth =
        row.graphLocation ? QFontMetricsF(uiFont(10)).horizontalAdvance(qs(*row.graphLocation)) + 14 + 10 : 0;
    // The badge and location get their full width first and the name takes the rest, but at least
    // 40. With a width of 400, a badge of 60 and no location the name has 400 - 60 - 10 - 8 = 322.
    const double nameRoom = std::max(40.0, width - badgeWidth - 10 - locationWidth - 8);
    const auto filename = result.matchedTermByField.find(SearchMatchField::filename);
    TextBlock title{runsHtml(search::boldFirstMatch(result.item.name, filename == result.matchedTermByField.end()
                                                                           ? std::nullopt
                                                                           : std::optional<std::string>(filename->second)),
                             palette::accent()),
                    uiFont(13, QFont::Medium), palette::primaryText(), 1};
    // The huge width keeps the name on one line, so idealWidth is its natural length. A name of
    // 150 puts the badge at x + 160; one longer than its room is clipped there by paint, without
    // an ellipsis.
    geometry.name = document(title, 100000);
    geometry.nameWidth = std::min(nameRoom, geometry.name->idealWidth());
    geometry.badge = QRectF(geometry.x + geometry.nameWidth + 10, geometry.y + 1, badgeWidth, 17);
    return geometry;
}

// Measures and paints the rows. It keeps no row data of its own but asks the view for model,
// selection, hover and thumbnails on each call; the view is also its parent, so the pointer does
// not outlive it.
class SearchResultDelegate final : public QStyledItemDelegate {
public:
    explicit SearchResultDelegate(SearchResultsListView* view) : QStyledItemDelegate(view), view_(view) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto& model = view_->resultsModel();
        // The option may carry no width yet while the list is being laid out, so the viewport's
        // width stands in. The lower limit of 400 leaves 156 for text.
        const int width = std::max(400, option.rect.width() > 0 ? option.rect.width() : view_->viewport()->width());
        // The footer has to be recognised before the rows are indexed, since its row number lies
        // one past the last result.
        if (index.data(SearchResultsModel::FooterRole).toBool()) return {width, 12 + 18 + 12};
        const auto& row = model.rows()[static_cast<std::size_t>(index.row())];
        const double textWidth = textColumnWidth(width);
        // Adds up what paint will draw: 22 for the title, then 6 plus the height of each block.
        // Three blocks of 28 give 22 + 3 * 34 = 124, less than the thumbnail's 144, so the row is
        // 144 + 28 + 12 = 184 high. Rounding up keeps the last line from losing a fraction.
        double height = 22;  // title line
        for (const auto& block : textBlocks(row, model.query(), model.state().search.executedSearchPlan))
            height += 6 + blockHeight(block, textWidth);
        const int card = static_cast<int>(std::ceil(std::max<double>(kThumbnail, height))) + 2 * kCardPadding;
        return {width, card + kRowGap};
    }

    // Draws back to front: shadow, card, tint, thumbnail, title line, text blocks. The outer save
    // and restore hand the shared painter back unchanged, so an early return needs its own
    // restore, as in the footer branch.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto& model = view_->resultsModel();
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (index.data(SearchResultsModel::FooterRole).toBool()) {
            painter->setPen(palette::secondaryText());
            painter->setFont(uiFont(12));
            painter->drawText(option.rect.adjusted(kOuterPadding, 0, -kOuterPadding, 0), Qt::AlignLeft | Qt::AlignVCenter,
                              qs(text("当前仅使用关键词检索；安装本地语义模型后可按含义搜索")));
            painter->restore();
            return;
        }
        const auto& row = model.rows()[static_cast<std::size_t>(index.row())];
        const auto& result = row.result;
        const QRectF card = QRectF(option.rect).adjusted(kOuterPadding, kRowGap / 2.0, -kOuterPadding, -kRowGap / 2.0);
        const QPainterPath shape = continuousRoundedRect(card, 10);
        // Moving the image back by its margin lines its outline up with the card, and the added 2
        // drops the shadow slightly below it.
        painter->drawImage(card.topLeft() + QPointF(-kShadowMargin, 2 - kShadowMargin),
                           cardShadow(card.size(), painter->device() ? painter->device()->devicePixelRatioF() : 1.0));
        painter->fillPath(shape, palette::themeChromeColor());
        // Selection wins over hover: a selected card has a steady tint of 0.10, any other grows to
        // 0.055 with its hover level, so at level 0.5 it is 0.0275.
        const bool selected = view_->selectedItemID() == result.item.id;
        const double hover = view_->hoverLevel(result.item.id);
        if (selected) painter->fillPath(shape, palette::withOpacity(palette::accent(), 0.10));
        else if (hover > 0) painter->fillPath(shape, palette::withOpacity(palette::accent(), 0.055 * hover));

        // The thumbnail from the thumbnail cache, filling its square; until it is there (or for a kind without
        // one) the file-type icon at 42 × 42 in the middle.
        const QRectF thumb(card.left() + kCardPadding, card.top() + kCardPadding, kThumbnail, kThumbnail);
        const QPainterPath thumbShape = continuousRoundedRect(thumb, 8);
        painter->fillPath(thumbShape, palette::withOpacity(palette::secondaryText(), 0.07));
        if (const auto image = view_->thumbnails().image(result.item); image && !image->isNull()) {
            // Scales the picture until it covers the square and centres it, so the excess is cut
            // evenly. One of 200 by 100 becomes 288 by 144 and loses 72 on the left and right.
            const QSizeF filled = QSizeF(image->size()).scaled(thumb.size(), Qt::KeepAspectRatioByExpanding);
            const QRectF target(thumb.center().x() - filled.width() / 2, thumb.center().y() - filled.height() / 2,
                                filled.width(), filled.height());
            // Confines the clip to the picture; otherwise the title and text drawn next would be
            // cut to the thumbnail's outline.
            painter->save();
            painter->setClipPath(thumbShape);
            painter->setRenderHint(QPainter::SmoothPixmapTransform);
            painter->drawImage(target, *image);
            painter->restore();
        } else {
            const QPointF centre = thumb.center();
            ui::browser::SearchResultIcon::paint(*painter, QRectF(centre.x() - 21, centre.y() - 21, 42, 42),
                                                 result.item.fileExtension);
        }

        auto title = titleGeometry(row, model.state().search.executedSearchPlan, option.rect);
        const double x = title.x;
        // Equals textColumnWidth for the same row, the row width less 244. The two must stay
        // equal, or lines would wrap differently from how sizeHint measured them.
        const double width = card.right() - kCardPadding - x;
        double y = title.y;
        // Title line: name, badge, Links page place.
        const QFont badgeFont = uiFont(10, QFont::Medium);
        const QString& badge = title.badgeText;
        const double badgeWidth = title.badge.width();
        double locationWidth = 0;
        QString location;
        if (row.graphLocation) {
            location = qs(*row.graphLocation);
            // Must match the measure in titleGeometry, which reserved this room when it limited
            // the name.
            locationWidth = QFontMetricsF(uiFont(10)).horizontalAdvance(location) + 14 + 10;
        }
        const double nameWidth = title.nameWidth;
        painter->save();
        painter->translate(x, y);
        painter->setClipRect(QRectF(0, 0, nameWidth, 20));
        title.name->drawContents(painter, QRectF(0, 0, nameWidth, 20));
        painter->restore();
        double bx = title.badge.left();
        const QColor colour = badgeColour(result);
        QPainterPath capsule;
        capsule.addRoundedRect(title.badge, 8.5, 8.5);
        painter->fillPath(capsule, palette::withOpacity(colour, 0.09));
        painter->setPen(colour);
        painter->setFont(badgeFont);
        painter->drawText(title.badge, Qt::AlignCenter, badge);
        if (!location.isEmpty()) {
            // Steps past the badge and the 10-point gap. That gap is part of locationWidth, hence
            // the subtraction in both rectangles below.
            bx += badgeWidth + 10;
            QPainterPath place;
            place.addRoundedRect(QRectF(bx, y + 1, locationWidth - 10, 17), 8.5, 8.5);
            painter->fillPath(place, palette::withOpacity(palette::secondaryText(), 0.09));
            painter->setPen(palette::secondaryText());
            painter->setFont(uiFont(10));
            painter->drawText(QRectF(bx, y + 1, locationWidth - 10, 17), Qt::AlignCenter, location);
        }
        // The 22 and the 6 before each block are the same steps that sizeHint adds up.
        y += 22;
        for (const auto& block : textBlocks(row, model.query(), model.state().search.executedSearchPlan)) {
            y += 6;
            auto doc = document(block, width);
            const double height = blockHeight(block, width);
            painter->save();
            painter->translate(x, y);
            // Cuts off the lines beyond maxLines; the document itself still holds the full text
            // and would run into the next block.
            painter->setClipRect(QRectF(0, 0, width, height));
            QAbstractTextDocumentLayout::PaintContext context;
            context.palette.setColor(QPalette::Text, block.colour);
            doc->documentLayout()->draw(painter, context);
            painter->restore();
            y += height;
        }
        painter->restore();
    }

private:
    // Takes off both outer and both card paddings, the thumbnail and the 16 beside it: 56 + 28 +
    // 144 + 16 = 244, so a row of 800 leaves 556.
    static double textColumnWidth(int rowWidth) {
        return std::max(120, rowWidth - 2 * kOuterPadding - 2 * kCardPadding - kThumbnail - 16);
    }
    SearchResultsListView* view_;
};

}  // namespace

// MARK: Model

void SearchResultsModel::setState(const SearchPageState& state) {
    // Everything that changes the rows stays between the begin and end calls, because attached
    // views drop their indexes and read the row count again at the end.
    beginResetModel();
    state_ = state;
    rows_.clear();
    // Reads from the stored copy, so rows and state_ always come from the same state. Metadata
    // stays empty for a result that has none, and textBlocks then leaves out the parts that depend
    // on it.
    for (const auto& result : state_.shownResults()) {
        Row row;
        row.result = result;
        if (auto found = state_.search.searchResultMetadata.find(result.item.id);
            found != state_.search.searchResultMetadata.end())
            row.metadata = found->second;
        row.graphLocation = graphLocationLabel(result.item.id, state_.graphItemPlacements, state_.graphGroups);
        rows_.push_back(std::move(row));
    }
    endResetModel();
}

// The text of the search that was submitted, without surrounding white space; painting and
// accessibility labels both use this form.
std::string SearchResultsModel::query() const { return qs(state_.search.submittedSearchText).trimmed().toStdString(); }

int SearchResultsModel::rowCount(const QModelIndex& parent) const {
    // A list has no children, so a valid parent must report zero rows.
    if (parent.isValid()) return 0;
    return static_cast<int>(rows_.size()) + (hasFooter() ? 1 : 0);
}

QVariant SearchResultsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    // The footer follows the last result: with three results it is row 3 and rowCount is 4. It is
    // handled before rows_ is indexed, which would otherwise read past the end.
    const bool footer = index.row() >= static_cast<int>(rows_.size());
    if (role == FooterRole) return footer;
    if (footer) {
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
            return qs(text("当前仅使用关键词检索；安装本地语义模型后可按含义搜索"));
        return {};
    }
    const auto& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case ItemIDRole: return qs(row.result.item.id);
        case AccessibilityIdentifierRole: return qs("file.item." + row.result.item.id);
        case Qt::DisplayRole: return qs(row.result.item.name);
        case Qt::AccessibleTextRole:
            return qs(search::resultAccessibilityLabel(row.result, row.metadata, query(), state_.search.executedSearchPlan));
        default: return {};
    }
}

// MARK: View

SearchResultsListView::SearchResultsListView(AppShellState& shell, QWidget* parent, const platform::Clock& clock)
    : QListView(parent), shell_(shell), model_(new SearchResultsModel(this)),
      placeholderView_(new SearchResultsPlaceholder(shell, clock, this)),
      thumbnails_(new browser::BrowserThumbnails(shell, this)), hoverAnimation_(new QVariantAnimation(this)) {
    setObjectName("search.results");
    hoverAnimation_->setStartValue(0.0);
    hoverAnimation_->setEndValue(1.0);
    hoverAnimation_->setDuration(150);
    hoverAnimation_->setEasingCurve(easeInOutCurve());
    // QWidget::update has several overloads; this picks the one without arguments, and the
    // animation's value is dropped because hoverLevel reads it while painting.
    connect(hoverAnimation_, &QVariantAnimation::valueChanged, viewport(), qOverload<>(&QWidget::update));
    // A picture that arrived or changed repaints its card.
    connect(thumbnails_, &browser::BrowserThumbnails::changed, this, [this](const QString& itemID) {
        const int row = rowOf(itemID.toStdString());
        if (row >= 0) viewport()->update(visualRect(model_->index(row)));
    });
    retranslateOnLanguageChange(this, [this] {
        setAccessibleName(qs(text("搜索")));
        viewport()->update();
    });
    placeholderView_->hide();
    setModel(model_);
    setItemDelegate(new SearchResultDelegate(this));
    // Card heights differ with their text, so each row has to be measured by itself.
    setUniformItemSizes(false);
    // Stops Qt from selecting on clicks and keys. The selection is selectedItemID_, and
    // syncAccessibleSelection copies it to the selection model.
    setSelectionMode(QAbstractItemView::NoSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);  // no scroll indicator; the wheel and keys still scroll
    setFrameShape(QFrame::NoFrame);
    // Without tracking, move events arrive only while a button is held, and hover tints and badge
    // tooltips would not work.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setSpacing(0);
    // Each row already holds half the gap, 6 points, above and below its card, so a margin of 10
    // makes 16 above the first card and below the last row.
    setViewportMargins(0, 16 - kRowGap / 2, 0, 16 - kRowGap / 2);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    setStyleSheet("QListView{background:transparent;outline:0;}");
}

SearchResultsListView::~SearchResultsListView() = default;

void SearchResultsListView::setState(const SearchPageState& state) {
    // The model comes first, since the selection check and the rows looked up afterwards must see
    // the new results.
    model_->setState(state);
    // A selection that left the results is cleared.
    if (selectedItemID_ && rowOf(*selectedItemID_) < 0) selectedItemID_.reset();
    // Needed even when the selection survives, because resetting the model clears Qt's selection
    // model.
    syncAccessibleSelection();

    // A notice never hides results that are present, and a prompt's confirmation wins over a failure.
    using Kind = SearchResultsPlaceholder::Kind;
    const bool noResults = state.shownResults().empty();
    std::optional<Kind> kind;
    if (noResults && state.search.searchPlanNotice) kind = Kind::confirmation;
    else if (noResults && state.search.searchFailureNotice) kind = Kind::failure;
    else if (noResults && state.isSearchTextStale) kind = Kind::changedText;
    else if (noResults) kind = Kind::empty;
    // No kind was chosen, which happens exactly when there are results to show.
    if (!kind) {
        placeholder_ = Placeholder::none;
        placeholderView_->hide();
        return;
    }
    switch (*kind) {
        case Kind::confirmation: placeholder_ = Placeholder::confirmation; break;
        case Kind::failure: placeholder_ = Placeholder::failure; break;
        case Kind::changedText: placeholder_ = Placeholder::changedText; break;
        case Kind::empty: placeholder_ = Placeholder::empty; break;
    }
    placeholderView_->setGeometry(rect());
    placeholderView_->showState(*kind, state);
}

const QString& SearchResultsListView::placeholderSymbol() const { return placeholderView_->symbol(); }

SearchProgressLabel& SearchResultsListView::progressLabel() const { return placeholderView_->progressLabel(); }

// The placeholder is a plain child laid over the list and not part of its layout, so its size has
// to be followed by hand.
void SearchResultsListView::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    placeholderView_->setGeometry(rect());
}

// One-way copy from selectedItemID_ to Qt's selection model; nothing here reads the selection back
// from there. Call it after each change of the id or of the rows.
void SearchResultsListView::syncAccessibleSelection() {
    const int row = selectedItemID_ ? rowOf(*selectedItemID_) : -1;
    if (row < 0) selectionModel()->clearSelection();
    else selectionModel()->select(model_->index(row), QItemSelectionModel::ClearAndSelect);
}

// Linear search for the first row with this id, or -1. The footer is not among the rows, so it can
// never be found.
int SearchResultsListView::rowOf(const std::string& itemID) const {
    const auto& rows = model_->rows();
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].result.item.id == itemID) return static_cast<int>(i);
    return -1;
}

void SearchResultsListView::selectItem(const std::string& itemID) {
    selectedItemID_ = itemID;
    syncAccessibleSelection();
    viewport()->update();
}

// Returns a copy, or nothing when no id is set or the id is no longer among the rows.
std::optional<SemanticSearchResult> SearchResultsListView::selectedResult() const {
    if (!selectedItemID_) return std::nullopt;
    const int row = rowOf(*selectedItemID_);
    if (row < 0) return std::nullopt;
    return model_->rows()[static_cast<std::size_t>(row)].result;
}

// Direction 1 goes down and 0 goes up; any other value is ignored. It neither wraps nor reaches
// the footer: with three results and row 2 selected, moving down aims at 3 and stops. An open
// preview follows to the new item.
void SearchResultsListView::moveSelection(int direction) {
    if (!selectedItemID_ || (direction != 0 && direction != 1)) return;
    const int row = rowOf(*selectedItemID_);
    if (row < 0) return;
    const int target = direction == 1 ? row + 1 : row - 1;
    if (target < 0 || target >= static_cast<int>(model_->rows().size())) return;
    selectedItemID_ = model_->rows()[static_cast<std::size_t>(target)].result.item.id;
    syncAccessibleSelection();
    scrollTo(model_->index(target), QAbstractItemView::EnsureVisible);
    viewport()->update();
    if (isPreviewVisible && isPreviewVisible()) showQuickLookForSelection();
}

void SearchResultsListView::showQuickLookForSelection() {
    const auto result = selectedResult();
    if (!result || !showPreview) return;
    if (const auto url = shell_.managedFileURL(result->item.managedPath)) showPreview(*url);
}

// Needs a selected result even for closing, so without one an open preview stays as it is.
void SearchResultsListView::togglePreviewForSelection() {
    const auto result = selectedResult();
    if (!result) return;
    if (isPreviewVisible && isPreviewVisible()) {
        if (closePreview) closePreview();
        return;
    }
    showQuickLookForSelection();
}

// Finds the result under a point in viewport coordinates. It returns a copy, so callers such as
// the menu actions can keep it after the model has been reset.
std::optional<SemanticSearchResult> SearchResultsListView::resultAt(const QPoint& point) const {
    const auto index = indexAt(point);
    if (!index.isValid() || index.data(SearchResultsModel::FooterRole).toBool()) return std::nullopt;
    // Only the card itself takes the pointer: the list's side padding and the gaps between cards do not.
    const QRectF card = QRectF(visualRect(index)).adjusted(kOuterPadding, kRowGap / 2.0, -kOuterPadding, -kRowGap / 2.0);
    if (!card.contains(point)) return std::nullopt;
    return model_->rows()[static_cast<std::size_t>(index.row())].result;
}

void SearchResultsListView::openResult(const SemanticSearchResult& result) {
    shell_.openItem(result.item, result.pageIndex);
}

void SearchResultsListView::keyPressEvent(QKeyEvent* event) {
    // Only these four modifiers count. Qt also reports a keypad modifier for the arrow keys on
    // macOS, and comparing the full set would reject plain arrows there.
    const auto modifiers = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier | Qt::MetaModifier);
    if (model_->state().isShareCreationPresented || modifiers != Qt::NoModifier) {
        event->ignore();
        return;
    }
    if (event->key() == Qt::Key_Space) {
        // Ignoring repeats keeps a held space bar from opening and closing the preview over and
        // over.
        if (event->isAutoRepeat() || !selectedResult()) {
            event->ignore();
            return;
        }
        togglePreviewForSelection();
        event->accept();
        return;
    }
    // Arrows move an existing selection but never start one; an ignored key passes on to the
    // parent widget.
    if ((event->key() != Qt::Key_Up && event->key() != Qt::Key_Down) || !selectedItemID_) {
        event->ignore();
        return;
    }
    moveSelection(event->key() == Qt::Key_Down ? 1 : 0);
    event->accept();
}

void SearchResultsListView::mousePressEvent(QMouseEvent* event) {
    const auto result = resultAt(event->pos());
    if (!result) {
        QListView::mousePressEvent(event);
        return;
    }
    selectItem(result->item.id);
    setFocus(Qt::MouseFocusReason);
    // Comes after selectItem, because the preview shows whatever is selected at that moment.
    if (isPreviewVisible && isPreviewVisible()) showQuickLookForSelection();
    event->accept();
}

// Tint strength of a card from 0 to 1. One animation drives both the card entered, which rises
// with progress, and the card left, which falls from unhoverStart_. A card left at 0.5 stands at
// 0.5 * (1 - 0.4) = 0.3 when progress is 0.4. At rest progress counts as 1, so the hovered card is
// full and the other is at 0.
double SearchResultsListView::hoverLevel(const std::string& itemID) const {
    const double progress = hoverAnimation_->state() == QAbstractAnimation::Running
                                ? hoverAnimation_->currentValue().toDouble()
                                : 1.0;
    if (hoveredItemID_ == itemID) return progress;
    if (unhoveredItemID_ == itemID) return unhoverStart_ * (1.0 - progress);
    return 0;
}

void SearchResultsListView::setHoveredItem(std::optional<std::string> itemID) {
    // Moves within one card end here; otherwise each would restart the fade.
    if (itemID == hoveredItemID_) return;
    // The card left fades from wherever its tint stood.
    unhoverStart_ = hoveredItemID_ ? hoverLevel(*hoveredItemID_) : 0;
    // The starting level above had to be read while the old ids and the running animation were
    // still in place; from here on both change.
    unhoveredItemID_ = hoveredItemID_;
    hoveredItemID_ = std::move(itemID);
    hoverAnimation_->stop();
    hoverAnimation_->start();
    viewport()->update();
}

std::optional<QRect> SearchResultsListView::badgeRect(int row) const {
    if (row < 0 || row >= static_cast<int>(model_->rows().size())) return std::nullopt;
    const auto geometry = titleGeometry(model_->rows()[static_cast<std::size_t>(row)],
                                        model_->state().search.executedSearchPlan, visualRect(model_->index(row)));
    // Widens the rectangle to whole points, so no part of the painted badge falls outside the area
    // that shows the tooltip.
    return geometry.badge.toAlignedRect();
}

void SearchResultsListView::mouseMoveEvent(QMouseEvent* event) {
    const auto result = resultAt(event->pos());
    setHoveredItem(result ? std::optional<std::string>(result->item.id) : std::nullopt);
    auto& tooltips = TooltipPresenter::shared();
    const auto badge = result ? badgeRect(rowOf(result->item.id)) : std::nullopt;
    if (badge && badge->contains(event->pos())) {
        const QRect anchor(viewport()->mapToGlobal(badge->topLeft()), badge->size());
        tooltips.show(qs(search::badgeTooltip(*result, model_->state().search.executedSearchPlan)), anchor, window(), this,
                      tooltipScope(this), TooltipPlacement::bottom);
    } else if (tooltips.owner() == this) {
        tooltips.hide();
    }
    QListView::mouseMoveEvent(event);
}

bool SearchResultsListView::viewportEvent(QEvent* event) {
    // The pointer leaves the viewport, not the list widget itself, so the event is caught here. No
    // move event follows to clear the tint or the tooltip.
    if (event->type() == QEvent::Leave) {
        setHoveredItem(std::nullopt);
        if (TooltipPresenter::shared().owner() == this) TooltipPresenter::shared().hide();
    }
    return QListView::viewportEvent(event);
}

void SearchResultsListView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (const auto result = resultAt(event->pos())) openResult(*result);
    event->accept();
}

void SearchResultsListView::contextMenuEvent(QContextMenuEvent* event) {
    const auto result = resultAt(event->pos());
    if (!result) return;
    QMenu* menu = makeContextMenu(*result);
    // popup returns at once, so the menu has to delete itself on closing; otherwise menus would
    // pile up as children of the list.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

// Builds the menu without showing it; the caller does that and decides when it is deleted. Actions
// capture the result or item by value, since the list may get new rows while the menu is open.
QMenu* SearchResultsListView::makeContextMenu(const SemanticSearchResult& result) {
    auto* menu = new QMenu(this);
    menu->setObjectName("search.contextMenu");
    const auto item = result.item;
    const auto add = [menu](const char* key, std::function<void()> action, bool enabled = true) {
        QAction* entry = menu->addAction(qs(text(key)));
        // Uses the untranslated key, so an action keeps the same object name in each language.
        entry->setObjectName(QString("search.menu.") + key);
        entry->setEnabled(enabled);
        QObject::connect(entry, &QAction::triggered, menu, std::move(action));
        return entry;
    };
    add("打开", [this, result] { openResult(result); });
    // Whether an entry is enabled is fixed when the menu is built, so the action tests the
    // callback again when it is triggered.
    add("在连接页面定位", [this, item] { if (focusItemInGraph) focusItemInGraph(item.id); }, bool(focusItemInGraph));
    add("快速预览", [this, item] {
        selectItem(item.id);
        if (!showPreview) return;
        if (const auto url = shell_.managedFileURL(item.managedPath)) showPreview(*url);
    }, bool(showPreview));
    QMenu* openWithMenu = menu->addMenu(qs(text("打开方式")));
    openWithMenu->setObjectName("search.menu.openWith");
    openWithMenu->setEnabled(bool(openWith));
    QObject::connect(openWithMenu->addAction(qs(text("用默认应用打开"))), &QAction::triggered, menu,
                     [this, item] { if (openWith && shell_.store) openWith(item, false); });
    QObject::connect(openWithMenu->addAction(qs(text("选择其他应用…"))), &QAction::triggered, menu,
                     [this, item] { if (openWith && shell_.store) openWith(item, true); });
    menu->addSeparator();
    add("复制", [this, item] { shell_.copyItemsToPasteboard({item.managedPath}); });
    add("制作副本", [this, item] { if (shell_.store) shell_.duplicateEntry(item.managedPath, shell_.store); });
    add("重命名", [this, item] { beginRename(item); });
    menu->addSeparator();
    add("在 Finder 中显示", [this, item] { if (shell_.store) shell_.revealItemInFinder(item, shell_.store); });
    markDestructiveMenuItem(add("移到回收站", [this, item] { shell_.moveToTrash(item.managedPath); }));
    return menu;
}

void SearchResultsListView::beginRename(const VaultItem& item) {
    // Allows one rename dialog at a time; starting another cancels the one still open.
    if (renameDialog_) renameDialog_->reject();
    auto* dialog = new QDialog(this);
    dialog->setObjectName("search.renameDialog");
    dialog->setWindowTitle(qs(text("重命名")));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(dialog);
    auto* title = new QLabel(qs(text("重命名")), dialog);
    title->setFont(uiFont(13, QFont::DemiBold));
    layout->addWidget(title);
    auto* field = new QLineEdit(qs(renameDraft(item.name)), dialog);
    field->setObjectName("search.renameField");
    field->setPlaceholderText(qs(text("名称")));
    field->selectAll();
    layout->addWidget(field);
    auto* buttons = new QDialogButtonBox(dialog);
    auto* cancel = buttons->addButton(qs(text("取消")), QDialogButtonBox::RejectRole);
    cancel->setObjectName("search.renameCancel");
    auto* confirm = buttons->addButton(qs(text("重命名")), QDialogButtonBox::AcceptRole);
    confirm->setObjectName("search.renameConfirm");
    confirm->setDefault(true);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // The item is the one the dialog was opened for, whatever is selected by now. The typed text
    // is passed on unchanged, and the dialog closes even when there is no store to rename in.
    connect(buttons, &QDialogButtonBox::accepted, dialog, [this, dialog, field, item] {
        if (shell_.store) shell_.renameItem(item, field->text().toStdString(), shell_.store);
        dialog->accept();
    });
    connect(dialog, &QObject::destroyed, this, [this, dialog] {
        // A rejected dialog is destroyed only later, when renameDialog_ may already point to its
        // successor; the comparison keeps that newer pointer.
        if (renameDialog_ == dialog) renameDialog_ = nullptr;
    });
    renameDialog_ = dialog;
    // Shows the dialog without blocking, so this returns at once and the outcome arrives through
    // the connections above.
    dialog->open();
}

}  // namespace tessaril::ui
