#pragma once

#include <QString>

class QMessageBox;

namespace tessaril {

// A message box takes its text and its informative text for rich text as soon as either looks like markup
// ("<b>" in a file name): these show texts that hold names, paths or error reasons exactly as they are.
void setPlainMessageText(QMessageBox& box, const QString& text);
void setPlainInformativeText(QMessageBox& box, const QString& text);

}  // namespace tessaril
