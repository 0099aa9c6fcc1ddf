/*
 * Turns the converter's completion callback into a value a test can read in a straight line.
 * convertKeynote starts a conversion, turns the event loop until the callback has stored its
 * result, and returns that. The error stays a std::exception_ptr; the helpers below rethrow it to
 * read its text, case or type.
 */
#pragma once

// What the Keynote tests share: a conversion run to its end on the event loop, and what its error was.

#include <QColor>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "tests/support/EventLoopWait.hpp"
#include "ui/previews/KeynotePDFConverter.hpp"
#include "ui/previews/KeynoteWebRenderer.hpp"

namespace tessaril::test {

// Holds what the completion was given, unchanged; nothing here makes the two fields exclude each
// other.
struct KeynoteConversion {
    std::optional<std::filesystem::path> pdf;
    std::exception_ptr error;
};

// Runs the conversion until its completion; `whileWaiting` runs between event-loop turns.
inline KeynoteConversion convertKeynote(const std::filesystem::path& deck, ui::previews::KeynotePDFConverter::Options options,
                                        std::stop_token stop = {}, std::function<void()> whileWaiting = {}) {
    // Shared with the callback, so a completion that comes after the wait has given up still
    // writes to live memory.
    auto result = std::make_shared<std::optional<KeynoteConversion>>();
    ui::previews::KeynotePDFConverter::pdfURL(
        deck, std::move(stop),
        [result](std::optional<std::filesystem::path> pdf, std::exception_ptr error) { *result = KeynoteConversion{pdf, error}; },
        std::move(options));
    runEventsUntil(
        [&] {
            // Runs before the result is looked at, so it also runs once on the check that finds
            // the completion.
            if (whileWaiting) whileWaiting();
            return result->has_value();
        },
        180000);
    // A wait that ends without a completion becomes an error with no PDF, which describe() reports
    // as "no completion".
    return result->value_or(KeynoteConversion{std::nullopt, std::make_exception_ptr(std::runtime_error("no completion"))});
}

inline std::string describe(const std::exception_ptr& error) {
    if (!error) return "no error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

inline std::optional<ui::previews::KeynotePDFConverter::Failure::Case> failureCase(const std::exception_ptr& error) {
    try {
        // Rethrowing a null pointer is undefined, so no error skips to nullopt, the same answer as
        // for another exception type.
        if (error) std::rethrow_exception(error);
    } catch (const ui::previews::KeynotePDFConverter::Failure& failure) {
        return failure.failureCase();
    } catch (...) {
    }
    return std::nullopt;
}

// Catching by reference also matches classes derived from Error; a null error gives false.
template <typename Error>
bool errorIs(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const Error&) {
        return true;
    } catch (...) {
    }
    return false;
}
inline bool isWebFailure(const std::exception_ptr& error) { return errorIs<ui::previews::KeynoteWebRenderer::Failure>(error); }
inline bool isCancellation(const std::exception_ptr& error) { return errorIs<ui::previews::KeynotePDFConverter::Cancelled>(error); }
inline bool isFileError(const std::exception_ptr& error) { return errorIs<std::filesystem::filesystem_error>(error); }

// Colours equal but for the rounding of a PDF's drawing.
inline bool sameColour(const QColor& a, const QColor& b, int tolerance = 10) {
    // Each channel is compared alone and alpha is ignored: at tolerance 10, reds of 200 and 210
    // match, 200 and 211 do not.
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

}  // namespace tessaril::test
