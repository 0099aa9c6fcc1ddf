// The builders the voice dialogs, their overlay and their menu share.
#pragma once

#include <QFont>
#include <QString>

#include <filesystem>
#include <optional>
#include <string>

#include "ui/kit/ButtonStyles.hpp"

class QColor;
class QLabel;
class QWidget;

namespace tessaril::ui::voice_parts {

QString localized(const char* key);
QString q(const std::string& text);

QLabel* label(const QString& text, double size, QFont::Weight weight, const QColor& color, QWidget* parent,
              const char* name = nullptr);

void setTextColor(QLabel* label, const QColor& color);

KitButton* button(ButtonStyle style, const QString& title, const char* name, QWidget* parent);

// The open panel for a reference recording: the audio and video files the import can read.
std::optional<std::filesystem::path> chooseAudioFile(QWidget* parent);

}  // namespace tessaril::ui::voice_parts
