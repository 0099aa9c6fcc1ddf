#pragma once

#include <string>
#include <string_view>

// The phone upload page: one self-contained HTML document (inline style and script, both carrying the
// reply's nonce) that a phone opens from the QR link. The server fills the per-request placeholders
// (__PHONE_IMPORT_REMAINING_MS__, __PHONE_IMPORT_MAX_FILES__, __PHONE_IMPORT_TOKEN__,
// __PHONE_IMPORT_NONCE__) after localizedPhoneImportPage has filled the language ones.
namespace tessaril {

// The template as stored in the program.
std::string_view phoneImportPageTemplate();

// The template with the localized table (35 keys and their singular variants, JSON, "<" written as
// "\u003C"), the language tag and the nine HTML-escaped texts filled in, in the current language.
std::string localizedPhoneImportPage();

// "&" -> "&amp;" first, then "<", ">" and the double quote; the apostrophe stays.
std::string htmlEscaped(std::string_view text);

}  // namespace tessaril
