/*
 * Turns a symbol's name into a picture: a fixed table leads from the name to an SVG text, taken
 * from the Qt resources or the icons directory, and QSvgRenderer draws it into a pixmap.
 * Symbols::paint goes through Symbols::pixmap, which tints the text with one colour;
 * Symbols::paintOriginal hands the text over untinted. Static caches keep the texts by table row
 * and the pixmaps of each of the two ways by a string key. They have no lock, and QPixmap belongs
 * to the GUI thread, so the drawing calls belong there too. heartGlyphPath stands apart and uses
 * neither table nor cache.
 */
#include "ui/kit/Symbols.hpp"

#include <QFile>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <array>
#include <cmath>

#include "platform/Paths.hpp"

// The lucide resources live in a static library: their registration is asked for by name.
static void registerSymbolResources() {
    // The initialiser of a local static runs once, on the first call; later calls cost a check.
    static const bool registered = [] {
        // The macro declares a function of the global namespace, so it cannot be expanded inside
        // tessaril::ui; that is why this helper stands before the namespace opens.
        Q_INIT_RESOURCE(lucide);
        return true;
    }();
    (void)registered;
}

namespace tessaril::ui {

namespace {

// Where a row's file is found: lucide means compiled into the Qt resources, own means a file on
// disk under the resources directory.
enum class Source { lucide, own };

// One name and the file drawn for it. Several names may share a file, as "heart" and "heart.fill"
// do. The address of a row is the key of the text cache, so rows have to stay in static storage
// and must not be copied before the lookup.
struct SymbolRow {
    const char* name;
    Source source;
    const char* file;  // lucide: the file name without ".svg"; own: the file in resources/icons
};

// The design's symbol names and the pictures they are drawn with.
constexpr std::array symbolTable{
    SymbolRow{"magnifyingglass", Source::lucide, "search"},
    SymbolRow{"plus.magnifyingglass", Source::lucide, "zoom-in"},
    SymbolRow{"xmark", Source::lucide, "x"},
    SymbolRow{"arrow.clockwise", Source::lucide, "rotate-cw"},
    SymbolRow{"arrow.left", Source::lucide, "arrow-left"},
    SymbolRow{"arrow.right", Source::lucide, "arrow-right"},
    SymbolRow{"sidebar.right", Source::lucide, "panel-right"},
    SymbolRow{"mic", Source::lucide, "mic"},
    SymbolRow{"waveform", Source::lucide, "audio-waveform"},
    SymbolRow{"delete.backward", Source::lucide, "delete"},
    SymbolRow{"chevron.down", Source::lucide, "chevron-down"},
    SymbolRow{"speaker.wave.2.fill", Source::lucide, "volume-2"},
    SymbolRow{"folder", Source::lucide, "folder"},
    SymbolRow{"tag", Source::lucide, "tag"},
    SymbolRow{"folder.fill", Source::lucide, "folder"},
    SymbolRow{"book", Source::lucide, "book-open"},
    SymbolRow{"point.3.connected.trianglepath.dotted", Source::lucide, "waypoints"},
    SymbolRow{"folder.badge.arrow.forward", Source::lucide, "folder-output"},
    SymbolRow{"externaldrive.badge.icloud", Source::lucide, "hard-drive-upload"},
    SymbolRow{"chart.pie", Source::lucide, "chart-pie"},
    SymbolRow{"trash", Source::lucide, "trash-2"},
    SymbolRow{"doc", Source::lucide, "file"},
    SymbolRow{"note.text", Source::lucide, "notepad-text"},
    SymbolRow{"tablecells", Source::lucide, "table"},
    SymbolRow{"doc.text", Source::lucide, "file-text"},
    SymbolRow{"doc.text.image", Source::lucide, "file-image"},
    SymbolRow{"chart.bar.xaxis", Source::lucide, "chart-column"},
    SymbolRow{"photo", Source::lucide, "image"},
    SymbolRow{"photo.badge.exclamationmark", Source::lucide, "image-off"},
    SymbolRow{"exclamationmark.triangle", Source::lucide, "triangle-alert"},
    SymbolRow{"checkmark", Source::lucide, "check"},
    SymbolRow{"plus", Source::lucide, "plus"},
    SymbolRow{"ellipsis", Source::lucide, "ellipsis"},
    SymbolRow{"ellipsis.circle", Source::lucide, "circle-ellipsis"},
    SymbolRow{"eye", Source::lucide, "eye"},
    SymbolRow{"progress.spinner", Source::lucide, "loader-circle"},
    SymbolRow{"checkmark.circle", Source::lucide, "circle-check"},
    SymbolRow{"xmark.circle", Source::lucide, "circle-x"},
    SymbolRow{"info.circle", Source::lucide, "info"},
    // library sheets and the find bar
    SymbolRow{"square", Source::lucide, "square"},
    SymbolRow{"checkmark.square.fill", Source::lucide, "square-check"},
    SymbolRow{"minus.square.fill", Source::lucide, "square-minus"},
    SymbolRow{"chevron.left", Source::lucide, "chevron-left"},
    SymbolRow{"chevron.right", Source::lucide, "chevron-right"},
    SymbolRow{"questionmark.circle", Source::lucide, "circle-help"},
    // detail views (the favourite heart is one outline drawn in the accent colour when set)
    SymbolRow{"heart", Source::lucide, "heart"},
    SymbolRow{"heart.fill", Source::lucide, "heart"},
    SymbolRow{"minus.circle", Source::lucide, "circle-minus"},
    // backup page and settings
    SymbolRow{"externaldrive", Source::lucide, "hard-drive"},
    SymbolRow{"externaldrive.badge.plus", Source::lucide, "hard-drive-download"},
    SymbolRow{"folder.badge.plus", Source::lucide, "folder-plus"},
    SymbolRow{"key.viewfinder", Source::lucide, "key-round"},
    SymbolRow{"tray.and.arrow.down", Source::lucide, "archive-restore"},
    SymbolRow{"gearshape", Source::lucide, "settings"},
    SymbolRow{"speaker.wave.2", Source::lucide, "volume-2"},
    SymbolRow{"checkmark.shield", Source::lucide, "shield-check"},
    SymbolRow{"person.crop.circle.badge.questionmark", Source::lucide, "user-round-search"},
    SymbolRow{"exclamationmark.triangle.fill", Source::lucide, "triangle-alert"},
    SymbolRow{"AIRelayHandshake", Source::lucide, "handshake"},
    SymbolRow{"link.excluded", Source::lucide, "unlink"},
    // overview usage cards
    SymbolRow{"arrow.up.left", Source::lucide, "arrow-up-left"},
    SymbolRow{"SidebarConnectionsFilled", Source::own, "SidebarConnectionsFilled.svg"},
    SymbolRow{"SidebarFolderFilled", Source::own, "SidebarFolderFilled.svg"},
    SymbolRow{"SidebarShareFilled", Source::own, "SidebarShareFilled.svg"},
    SymbolRow{"SidebarAnalyticsFilled", Source::own, "SidebarAnalyticsFilled.svg"},
    SymbolRow{"SidebarBackupFilled", Source::own, "SidebarBackupFilled.svg"},
    SymbolRow{"SidebarTrashEmptyFilled", Source::own, "SidebarTrashEmptyFilled.svg"},
    SymbolRow{"SidebarTrashContentsFilled", Source::own, "SidebarTrashContentsFilled.svg"},
    SymbolRow{"ShareExport", Source::own, "ShareExport.svg"},
    SymbolRow{"BackupStatusGraySelected", Source::own, "BackupStatusGray.svg"},
    SymbolRow{"BackupStatusGrayUnselected", Source::own, "BackupStatusGray.svg"},
    SymbolRow{"BackupStatusOrangeSelected", Source::own, "BackupStatusOrange.svg"},
    SymbolRow{"BackupStatusOrangeUnselected", Source::own, "BackupStatusOrange.svg"},
    SymbolRow{"BackupStatusGreenSelected", Source::own, "BackupStatusGreen.svg"},
    SymbolRow{"BackupStatusGreenUnselected", Source::own, "BackupStatusGreen.svg"},
    SymbolRow{"BackupStatusRedSelected", Source::own, "BackupStatusRed.svg"},
    SymbolRow{"BackupStatusRedUnselected", Source::own, "BackupStatusRed.svg"},
    // read aloud: the strip's play, pause and volume faces
    SymbolRow{"pause.fill", Source::lucide, "pause"},
    SymbolRow{"speaker.slash", Source::lucide, "volume-x"},
    SymbolRow{"speaker.wave.1", Source::lucide, "volume-1"},
    // pdf reader
    SymbolRow{"minus", Source::lucide, "minus"},
    SymbolRow{"sidebar.left", Source::lucide, "panel-left"},
    // note editor: the toolbar's insert actions and the status bar
    SymbolRow{"list.bullet", Source::lucide, "list"},
    SymbolRow{"list.number", Source::lucide, "list-ordered"},
    SymbolRow{"checklist", Source::lucide, "list-checks"},
    SymbolRow{"text.quote", Source::lucide, "text-quote"},
    SymbolRow{"chevron.left.forwardslash.chevron.right", Source::lucide, "code"},
    SymbolRow{"exclamationmark.bubble", Source::lucide, "message-square-warning"},
    SymbolRow{"flowchart", Source::lucide, "workflow"},
    SymbolRow{"text.badge.plus", Source::lucide, "superscript"},
    SymbolRow{"link", Source::lucide, "link"},
    SymbolRow{"doc.plaintext", Source::lucide, "file-code"},
    SymbolRow{"bold", Source::lucide, "bold"},
    SymbolRow{"italic", Source::lucide, "italic"},
    SymbolRow{"underline", Source::lucide, "underline"},
    SymbolRow{"strikethrough", Source::lucide, "strikethrough"},
    SymbolRow{"arrow.uturn.backward", Source::lucide, "undo-2"},
    SymbolRow{"arrow.uturn.forward", Source::lucide, "redo-2"},
    SymbolRow{"arrow.up.to.line", Source::lucide, "arrow-up-to-line"},
    SymbolRow{"doc.badge.plus", Source::lucide, "file-plus"},
    SymbolRow{"line.3.horizontal.decrease.circle", Source::lucide, "list-filter"},
    SymbolRow{"square.and.pencil", Source::lucide, "square-pen"},
    SymbolRow{"tessaril.relay", Source::lucide, "bot"},
    SymbolRow{"decrease.indent", Source::lucide, "indent-decrease"},
    SymbolRow{"increase.indent", Source::lucide, "indent-increase"},
    SymbolRow{"paintpalette", Source::lucide, "palette"},
    // sharing ui
    SymbolRow{"qrcode", Source::lucide, "qr-code"},
    SymbolRow{"archivebox", Source::lucide, "archive"},
    SymbolRow{"square.on.square", Source::lucide, "copy"},
    // note extensions: the source panel
    SymbolRow{"curlybraces", Source::lucide, "braces"},
    SymbolRow{"rectangle", Source::lucide, "rectangle-horizontal"},
    SymbolRow{"diamond", Source::lucide, "diamond"},
    SymbolRow{"arrow.up.right.square", Source::lucide, "square-arrow-up-right"},
    SymbolRow{"eraser", Source::lucide, "eraser"},
    SymbolRow{"rectangle.stack.badge.plus", Source::lucide, "copy-plus"},
    SymbolRow{"square.stack.3d.up", Source::lucide, "layers"},
    SymbolRow{"arrow.down", Source::lucide, "arrow-down"},
    SymbolRow{"arrow.up", Source::lucide, "arrow-up"},
    // previews: the audio and video players
    SymbolRow{"play.fill", Source::lucide, "play"},
    SymbolRow{"speaker.slash.fill", Source::lucide, "volume-x"},
    SymbolRow{"music.note", Source::lucide, "music"},
    SymbolRow{"pianokeys", Source::lucide, "piano"},
    SymbolRow{"video.slash", Source::lucide, "video-off"},
    SymbolRow{"backward.fill", Source::lucide, "rewind"},
    SymbolRow{"forward.fill", Source::lucide, "fast-forward"},
    SymbolRow{"arrow.up.left.and.arrow.down.right", Source::lucide, "maximize-2"},
    SymbolRow{"film", Source::lucide, "film"},
    SymbolRow{"play.circle", Source::lucide, "circle-play"},
    SymbolRow{"bolt.fill", Source::lucide, "zap"},
    SymbolRow{"power", Source::lucide, "power"},
    // files page: the header's view-mode and sort controls and the page menu
    SymbolRow{"square.grid.2x2", Source::lucide, "grid-2x2"},
    SymbolRow{"arrow.up.arrow.down", Source::lucide, "arrow-up-down"},
    SymbolRow{"doc.on.doc", Source::lucide, "files"},
    SymbolRow{"tray.full", Source::lucide, "inbox"},
    SymbolRow{"iphone.radiowaves.left.and.right", Source::lucide, "smartphone"},
    // reading voices: the voice manager's rows
    SymbolRow{"largecircle.fill.circle", Source::lucide, "circle-dot"},
    SymbolRow{"circle", Source::lucide, "circle"},
    SymbolRow{"stop.fill", Source::lucide, "square"},
    SymbolRow{"square.and.arrow.down", Source::lucide, "download"},
    // share drawer: the name's edit button and the mark of files waiting for review
    SymbolRow{"highlighter", Source::lucide, "highlighter"},
    SymbolRow{"exclamationmark.circle.fill", Source::lucide, "circle-alert"},
    SymbolRow{"exclamationmark.circle", Source::lucide, "circle-alert"},
    // links page: the canvas menu, the zoom cluster, the settings panel, the drawers' close and placeholder
    SymbolRow{"wand.and.rays", Source::lucide, "wand-sparkles"},
    SymbolRow{"minus.magnifyingglass", Source::lucide, "zoom-out"},
    SymbolRow{"chevron.left.2", Source::lucide, "chevrons-left"},
    SymbolRow{"chevron.right.2", Source::lucide, "chevrons-right"},
    SymbolRow{"chevron.up.2", Source::lucide, "chevrons-up"},
    SymbolRow{"xmark.circle.fill", Source::lucide, "circle-x"},
    SymbolRow{"plus.circle.fill", Source::own, "PlusCircleFilled.svg"},
    SymbolRow{"checkmark.circle.fill", Source::own, "CheckmarkCircleFilled.svg"},
    SymbolRow{"checkmark.shield.fill", Source::own, "CheckmarkShieldFilled.svg"},
    // The read-aloud glyph (a head in profile with two sound waves) as an outline.
    SymbolRow{"speech.reading", Source::own, "SpeechReadingIcon.svg"},
    SymbolRow{"doc.fill", Source::lucide, "file"},
};

// Goes through the table from the top and returns the first exact match, so a second row with the
// same name would never be reached. The pointer stays valid for the whole run, since the table is
// a constant; an unknown name gives null, which callers have to check.
const SymbolRow* find(std::string_view name) {
    for (const auto& row : symbolTable)
        if (name == row.name) return &row;
    return nullptr;
}

QString pathOf(const SymbolRow& row) {
    // "xmark" has the file "x" and becomes ":/lucide/x.svg"; the suffix is added here, so the
    // table leaves it out.
    if (row.source == Source::lucide) return QStringLiteral(":/lucide/%1.svg").arg(QString::fromLatin1(row.file));
    // Own files carry their suffix in the table: "ShareExport" becomes icons/ShareExport.svg below
    // the resources directory.
    return QString::fromStdString((platform::resourcesDirectory() / "icons" / row.file).string());
}

// The SVG text of a symbol, read once.
const QByteArray& svgText(const SymbolRow& row) {
    // Must come before the file is opened: without the registration the ":/lucide/" paths may not
    // resolve, and the empty result would then be cached.
    registerSymbolResources();
    // Keyed by row, not by file, so two names that share a file each read and keep their own text.
    // The returned reference points into this hash, and a later insertion can move its entries:
    // use it, or copy it, before asking for another symbol.
    static QHash<const SymbolRow*, QByteArray> texts;
    auto found = texts.find(&row);
    if (found != texts.end()) return *found;
    QFile file(pathOf(row));
    QByteArray bytes;
    // If the file cannot be opened, the text stays empty. That is cached like any other result, so
    // a missing file is tried once and not again until the program restarts. A text longer than
    // 1,048,576 bytes would be cut there.
    if (file.open(QIODevice::ReadOnly)) bytes = file.read(1 << 20);
    // A capped read keeps the cap's whole room (1 MiB) behind a text of a few hundred bytes: kept for every
    // symbol drawn, that was ~30 MiB.
    bytes.squeeze();
    return *texts.insert(&row, bytes);
}

// Takes the text by value: QByteArray shares its data until it is changed, so the replacements
// work on a copy and the cached text keeps its "currentColor" for the next tint.
QByteArray tinted(QByteArray svg, const QColor& color, double strokeWidth) {
    // HexRgb has no alpha: a half-transparent red becomes "#ff0000", and the transparency is left
    // to the caller.
    svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    // Matches just the literal stroke-width="2"; a width of 1.5 turns it into stroke-width="1.5".
    // A file that writes its width in another way keeps its own stroke, as does a width of 0.
    if (strokeWidth > 0) svg.replace("stroke-width=\"2\"", QByteArray("stroke-width=\"") + QByteArray::number(strokeWidth) + "\"");
    return svg;
}

}  // namespace

// A name counts as present when it has a row and its file gave some text. The text is not parsed
// here, so this does not tell whether it is valid SVG. The first question about a symbol reads its
// file and fills the text cache.
bool Symbols::exists(std::string_view name) {
    const SymbolRow* row = find(name);
    return row && !svgText(*row).isEmpty();
}

QPixmap Symbols::pixmap(std::string_view name, double size, const QColor& color, qreal devicePixelRatio,
                        double strokeWidth) {
    // Rounded up so the picture has no fewer pixels than it covers: size 15 at ratio 1.25 is
    // 18.75, so 19. At least 1, because an image of zero pixels is null and cannot be painted on.
    const int pixels = std::max(1, static_cast<int>(std::ceil(size * devicePixelRatio)));
    // Everything that changes the result has to be in the key. The ratio is there beside the pixel
    // count because size 16 at ratio 2 and size 32 at ratio 1 both need 32 pixels, yet the pixmaps
    // differ in the ratio they carry. The colour is written with its alpha, for the same reason.
    const QString key = QStringLiteral("%1|%2|%3|%4|%5")
                            .arg(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())))
                            .arg(pixels)
                            .arg(color.name(QColor::HexArgb))
                            .arg(devicePixelRatio)
                            .arg(strokeWidth);
    static QHash<QString, QPixmap> cache;
    if (auto found = cache.find(key); found != cache.end()) return *found;
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // An unknown name or an empty text skips the drawing: the caller gets a fully transparent
    // pixmap of the usual size, not a null one, and that too is cached.
    if (const SymbolRow* row = find(name); row && !svgText(*row).isEmpty()) {
        QSvgRenderer renderer(tinted(svgText(*row), QColor(color.red(), color.green(), color.blue()), strokeWidth));
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // The tint is opaque, so the colour's alpha comes in here: an alpha of 128 draws at about
        // 0.5.
        painter.setOpacity(color.alphaF());
        renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    }
    QPixmap result = QPixmap::fromImage(image);
    // Set before the pixmap is stored, so that one taken from the cache carries its ratio as well.
    result.setDevicePixelRatio(devicePixelRatio);
    // There is no ageing: once the cache holds more than 2048 pixmaps it is emptied whole, and
    // symbols are rendered again as they are needed. The pixmap just made is a separate handle and
    // survives this.
    if (cache.size() > 2048) cache.clear();
    cache.insert(key, result);
    return result;
}

void Symbols::paint(QPainter& painter, const QRectF& rect, std::string_view name, double size, const QColor& color,
                    double strokeWidth) {
    // The ratio of the surface being painted on decides the pixels, so the same symbol is sharp on
    // each screen; a painter without a device counts as 1.
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QPixmap image = pixmap(name, size, color, ratio, strokeWidth);
    // The rect gives just the centre: size 16 in a 40 by 30 rect at the origin starts at (12, 7).
    // A symbol larger than the rect sticks out on all sides, since nothing is scaled down or
    // clipped to it.
    const QPointF origin(rect.center().x() - size / 2, rect.center().y() - size / 2);
    // The target is in the painter's units and the source in the pixmap's own pixels, so the 19
    // pixels of the example size 15 at 1.25 are fitted into exactly 15 units.
    painter.drawPixmap(QRectF(origin, QSizeF(size, size)), image, QRectF(image.rect()));
}

// Draws a symbol with the colours its file names, fitted into the rect with its proportions kept.
// Neither a tint nor a stroke width is applied, so the key needs no colour. An unknown name or an
// empty rect draws nothing.
void Symbols::paintOriginal(QPainter& painter, const QRectF& rect, std::string_view name) {
    const SymbolRow* row = find(name);
    if (!row || rect.isEmpty()) return;
    // Rendered once per name, size and pixel ratio: parsing the SVG on every repaint showed in window resizes.
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // A rect of 20 by 10.5 at ratio 2 needs 40 by 21 pixels. The position is not part of the key,
    // so moving the rect reuses the pixmap.
    const QSize pixels(static_cast<int>(std::ceil(rect.width() * ratio)), static_cast<int>(std::ceil(rect.height() * ratio)));
    static QHash<QString, QPixmap> cache;
    const QString key = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())) +
                        QStringLiteral("|%1x%2@%3").arg(pixels.width()).arg(pixels.height()).arg(ratio);
    auto found = cache.find(key);
    if (found == cache.end()) {
        QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter imagePainter(&image);
        imagePainter.setRenderHint(QPainter::Antialiasing);
        QSvgRenderer renderer(svgText(*row));
        renderer.setAspectRatioMode(Qt::KeepAspectRatio);
        // Uses the unrounded size, so that the drawing matches the rect and not the pixels added
        // by rounding up.
        renderer.render(&imagePainter, QRectF(0, 0, rect.width() * ratio, rect.height() * ratio));
        // Finishes the drawing before the image is turned into a pixmap.
        imagePainter.end();
        QPixmap result = QPixmap::fromImage(image);
        result.setDevicePixelRatio(ratio);
        // Has to come before the insertion: clearing afterwards would leave `found`, which is
        // drawn from below, pointing at a removed entry.
        if (cache.size() > 256) cache.clear();
        found = cache.insert(key, result);
    }
    // No target size is needed: the pixmap's ratio brings its pixels back to the painter's units,
    // 40 pixels at ratio 2 covering 20.
    painter.drawPixmap(rect.topLeft(), *found);
}

// A closed heart outline in fixed units, x from 2.5 to 21.5 and y from 3.5 to 20.5, which the
// caller has to scale and move to its place. It starts at the bottom tip, goes up the left side to
// the notch at (12, 6.3) and returns down the right. The halves mirror each other about x = 12
// (4.8 faces 19.2), so a point changed on one side needs its partner changed too.
QPainterPath heartGlyphPath() {
    QPainterPath heart;
    heart.moveTo(12, 20.5);
    heart.cubicTo(5, 15.5, 2.5, 12, 2.5, 8.5);
    heart.cubicTo(2.5, 5.5, 4.8, 3.5, 7.5, 3.5);
    heart.cubicTo(9.5, 3.5, 11, 4.7, 12, 6.3);
    heart.cubicTo(13, 4.7, 14.5, 3.5, 16.5, 3.5);
    heart.cubicTo(19.2, 3.5, 21.5, 5.5, 21.5, 8.5);
    heart.cubicTo(21.5, 12, 19, 15.5, 12, 20.5);
    return heart;
}

}  // namespace tessaril::ui
