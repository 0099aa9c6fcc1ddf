#pragma once

#include <QColor>
#include <QImage>
#include <QString>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pdf/PDFMarkupKinds.hpp"

// The small vocabulary of PDF markup: three tools, seven colours with their four renderings, two underline
// styles, four annotation categories, and the user's markup preferences with their stored form. Plain values
// and pure functions, usable on any thread (images are made on the main thread by their callers).
namespace tessaril::pdf {


inline constexpr PDFMarkupColor kAllMarkupColors[] = {PDFMarkupColor::yellow, PDFMarkupColor::green,
                                                      PDFMarkupColor::blue,   PDFMarkupColor::pink,
                                                      PDFMarkupColor::purple, PDFMarkupColor::cyan,
                                                      PDFMarkupColor::black};

QString rawValue(PDFMarkupTool tool);
std::optional<PDFMarkupTool> parseMarkupTool(const QString& raw);
QString rawValue(PDFAnnotationCategory category);
std::optional<PDFAnnotationCategory> parseAnnotationCategory(const QString& raw);
std::optional<PDFMarkupTool> toolOf(PDFAnnotationCategory category);
int rawValue(PDFMarkupColor color);
std::optional<PDFMarkupColor> parseMarkupColor(long long raw);
std::optional<PDFUnderlineStyle> parseUnderlineStyle(long long raw);

// The four renderings (opaque sRGB).
QColor lightColor(PDFMarkupColor color);
QColor lineColor(PDFMarkupColor color);
QColor highlightAnnotationColor(PDFMarkupColor color);
QColor halfShadeColor(PDFMarkupColor color);
// The read-aloud band's colour for each markup colour.
QColor speechHighlightColor(PDFMarkupColor color);

double colorDistanceSquared(const QColor& reference, const QColor& sample);
// The markup colour that best explains any annotation colour (ties go to the lower raw value).
PDFMarkupColor nearestMarkupColor(const QColor& sample);
// The colours offered for a tool: six for highlight (no black), seven for the others.
std::vector<PDFMarkupColor> colorChoices(PDFMarkupTool tool);

// A string-table entry in the interface's current language.
QString localizedText(const char* key);
QString localizedName(PDFMarkupColor color);
QString localizedName(PDFUnderlineStyle style);
QString localizedName(PDFAnnotationCategory category);
// "preview.pdf.markup." + the tool's raw value.
QString accessibilityIdentifier(PDFMarkupTool tool);

// Menu pictures (16 × 16 logical pixels at the given pixel ratio).
QImage swatchImage(PDFMarkupColor color, bool lineVariant, qreal devicePixelRatio = 1.0);
QImage underlineStyleIcon(PDFUnderlineStyle style, const QColor& color, qreal devicePixelRatio = 1.0);

}  // namespace tessaril::pdf
