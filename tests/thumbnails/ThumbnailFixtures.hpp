#pragma once

// Small real files for the thumbnail tests, written on demand into a folder.

#include <QImage>

#include <filesystem>
#include <functional>
#include <string>

namespace tessaril::thumbnails::fixture {

// A picture of `width` × `height`: the left half red, the right half blue (so turns can be told apart).
QImage halvesPicture(int width, int height);
void writeJPEG(const std::filesystem::path& file, const QImage& image, int exifOrientation = 1);
void writeHEIC(const std::filesystem::path& file, int width, int height);
// A one-page A4 PDF with a line of text, drawn by Qt's PDF writer.
void writePDF(const std::filesystem::path& file, const QString& text);
void writeMP4(const std::filesystem::path& file, int width, int height);
// A PNG whose metadata JSON sits only in the Exif UserComment.
void writePNGWithExifComment(const std::filesystem::path& file, const QImage& image, const std::string& json);

// Waits (processing events) until `condition` holds; false after `seconds`.
bool waitUntil(const std::function<bool()>& condition, int seconds = 120);

}  // namespace tessaril::thumbnails::fixture
