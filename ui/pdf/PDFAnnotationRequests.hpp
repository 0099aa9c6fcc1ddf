#pragma once

#include <QString>

#include <string>

#include "app/shell/ShellValues.hpp"
#include "pdf/PDFMarkupDocument.hpp"

// The shell's clear request and annotation inventory over the live document of a reading page: how many
// annotations a clear request would remove, the texts of its confirmation, and the inventory the toolbar's
// clear menu asks. Kinds follow the markup kind rule ("/" trimmed, case ignored; underline takes squiggly
// too, note takes every text annotation); colours are the nearest markup colour. Main thread only.
namespace tessaril::ui {

// The annotations of every page that the request would remove.
int matchingAnnotationCount(const PDFAnnotationClearRequest& request, const pdf::PDFMarkupDocument& document);
// "PDF Clear All Markup" with the category's name, or "PDF Clear Color Markup" with the colour's and the
// category's names.
QString scopeDescription(const PDFAnnotationClearRequest& request);
// "PDF Clear Confirmation" with the count; for notes a line break and "PDF Clear Note Contents Warning" follow.
QString confirmationMessage(const PDFAnnotationClearRequest& request, int count);
// Each annotation counted once, under its first matching category (highlight, underline, strike-out, note)
// and under that category with its nearest colour; empty counts without a document.
PDFAnnotationInventory makeAnnotationInventory(const std::string& itemID, const pdf::PDFMarkupDocument* document);

// The string tables' printf-style entries ("%@", "%ld", "%d"): arguments in order.
QString printfText(const char* key, const QStringList& arguments);

}  // namespace tessaril::ui
