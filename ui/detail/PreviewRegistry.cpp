/*
 * Turns a file extension into a kind of previewer and builds the widget for that kind.
 * previewKindFor picks the PreviewKind, and makePreview looks it up in one process-wide table that
 * registerPreview fills. A factory affects only previews made after it was stored; widgets already
 * built are not touched. Without a usable factory the fallback view paints the file's icon and
 * name, so the caller gets a widget either way.
 */
#include "ui/detail/PreviewRegistry.hpp"

#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "app/documents/MediaAudioSettings.hpp"
#include "ui/kit/FileIconView.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

namespace {

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values other than EOF, which bytes above 127 would be where char is signed.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The table is built on first use, so even a registration that runs during static initialisation
// finds it constructed.
std::map<PreviewKind, PreviewFactory>& factories() {
    static std::map<PreviewKind, PreviewFactory> table;
    return table;
}

}  // namespace

std::optional<PreviewKind> detailMediaKind(const std::string& fileExtension) {
    const auto kind = mediaPreviewKind(fileExtension);
    if (!kind) return std::nullopt;
    switch (*kind) {
        case MediaPreviewKind::video: return PreviewKind::video;
        case MediaPreviewKind::image: return PreviewKind::image;
        case MediaPreviewKind::audio: return PreviewKind::audio;
    }
    return std::nullopt;
}

PreviewKind previewKindFor(const std::string& fileExtension) {
    if (const auto media = detailMediaKind(fileExtension)) return *media;
    static const std::map<std::string, PreviewKind> table{
        {"pdf", PreviewKind::pdf},         {"doc", PreviewKind::word},           {"docx", PreviewKind::word},
        {"xls", PreviewKind::excel},       {"xlsx", PreviewKind::excel},         {"numbers", PreviewKind::numbers},
        {"pages", PreviewKind::pages},     {"ppt", PreviewKind::presentation},   {"pptx", PreviewKind::presentation},
        {"odp", PreviewKind::presentation}, {"key", PreviewKind::keynote}};
    // Keys are lower case and carry no dot: "DOCX" becomes "docx" and gives word, while ".docx"
    // would match no entry.
    const auto found = table.find(lowered(fileExtension));
    return found == table.end() ? PreviewKind::unclassified : found->second;
}

const char* previewKindName(PreviewKind kind) {
    switch (kind) {
        case PreviewKind::video: return "video";
        case PreviewKind::image: return "image";
        case PreviewKind::audio: return "audio";
        case PreviewKind::pdf: return "pdf";
        case PreviewKind::word: return "word";
        case PreviewKind::excel: return "excel";
        case PreviewKind::numbers: return "numbers";
        case PreviewKind::pages: return "pages";
        case PreviewKind::presentation: return "presentation";
        case PreviewKind::keynote: return "keynote";
        case PreviewKind::unclassified: return "unclassified";
    }
    return "unclassified";
}

bool isKeyedByURL(PreviewKind kind) {
    return kind == PreviewKind::audio || kind == PreviewKind::pdf || kind == PreviewKind::unclassified;
}

void registerPreview(PreviewKind kind, PreviewFactory factory) { factories()[kind] = std::move(factory); }

QWidget* makePreview(PreviewKind kind, const PreviewContext& context, QWidget* parent) {
    const auto found = factories().find(kind);
    // An empty std::function can be stored, and calling it would throw, so it is treated like a
    // missing entry. A factory that returns null also falls through to the fallback view.
    if (found != factories().end() && found->second) {
        if (QWidget* view = found->second(context, parent)) return view;
    }
    return new PreviewFallbackView(context, parent);
}

PreviewFallbackView::PreviewFallbackView(const PreviewContext& context, QWidget* parent)
    : QWidget(parent), name_(QString::fromStdString(context.name)) {
    setObjectName("preview.fallback");
    setAccessibleName(name_);
    // An empty path leaves url_ unset, so the icon lookup gets no path instead of an empty one.
    if (!context.url.empty()) url_ = context.url;
}

void PreviewFallbackView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    constexpr int kIcon = 64;
    const QFont font = uiFont(13, QFont::Medium);
    // The text is 24 pixels in from each side, within 40 to 420: a view 300 wide gives 252, one
    // 1000 wide gives 420.
    const int textWidth = std::max(40, std::min(width() - 48, 420));
    // The name wraps over at most three lines under the icon.
    QTextLayout layout(name_, font);
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    int lines = 0;
    // Text left over after the third line gets no line and is not drawn.
    while (lines < 3) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(textWidth);
        line.setPosition(QPointF(0, y));
        y += line.height();
        ++lines;
    }
    layout.endLayout();
    // Icon, gap and text are centred as one block. In a view 400 high with one line of 20, total
    // is 96 and top 152, so the icon starts at 152 and the text at 228.
    const qreal total = kIcon + 12 + y;
    const qreal top = (height() - total) / 2;
    const QRect iconRect((width() - kIcon) / 2, static_cast<int>(top), kIcon, kIcon);
    systemFileIcon(name_, url_).paint(&painter, iconRect);
    painter.setPen(palette::secondaryText());
    layout.draw(&painter, QPointF((width() - textWidth) / 2.0, top + kIcon + 12));
}

}  // namespace tessaril::ui
