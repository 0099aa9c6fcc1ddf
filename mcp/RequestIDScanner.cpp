/*
 * Picks the top-level "id" out of JSON text as the bytes pass, without building a document. feed
 * hands each byte to feedByte, which tracks strings, nesting and the place within a member;
 * endValue stores the captured text, and requestID decodes it on demand. All state lasts from one
 * feed to the next, so a message may be split at any byte.
 */
#include "mcp/RequestIDScanner.hpp"

namespace tessaril::mcp {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void RequestIDScanner::feed(std::string_view bytes) {
    for (char byte : bytes) {
        if (failed_) return;
        feedByte(byte);
    }
}

// The first id text stored stays: a later "id" member does not replace it.
void RequestIDScanner::endValue() {
    if (capturing_) {
        capturing_ = false;
        if (!id_ && !idTooLong_) id_ = idText_;
        idTooLong_ = false;
    }
    idText_.clear();
}

void RequestIDScanner::feedByte(char byte) {
    if (!started_) {
        if (isSpace(byte)) return;
        if (byte != '{') {
            failed_ = true;
            return;
        }
        started_ = true;
        depth_ = 1;
        place_ = Place::key;
        return;
    }
    if (depth_ == 0) return;  // after the closing brace
    if (capturing_) {
        if (idText_.size() < kMaxIDBytes) idText_ += byte;
        else idTooLong_ = true;
    }

    if (inString_) {
        if (escaped_) {
            escaped_ = false;
        } else if (byte == '\\') {
            escaped_ = true;
        } else if (byte == '"') {
            inString_ = false;
            if (depth_ == 1 && keyIsString_) {
                keyIsString_ = false;
                place_ = Place::colon;
            }
        } else if (depth_ == 1 && keyIsString_ && key_.size() <= 2) {
            // Three bytes are enough to tell keys apart: "idx" is kept whole and differs from
            // "id", and longer keys are cut there.
            key_ += byte;
        }
        return;
    }
    switch (byte) {
        case '"':
            inString_ = true;
            if (depth_ == 1 && place_ == Place::key) {
                keyIsString_ = true;
                key_.clear();
            }
            return;
        case ':':
            if (depth_ == 1 && place_ == Place::colon) {
                place_ = Place::value;
                // Capturing starts after the colon, so the colon is not part of the text.
                capturing_ = key_ == "id";
                idText_.clear();
            }
            return;
        case '{':
        case '[':
            ++depth_;
            return;
        case '}':
        case ']':
            if (depth_ == 1) {
                // The closing byte was already captured above and has to come off again: for
                // {"id":7} the text is "7}" here and "7" after this. A text over the limit never
                // took that byte, so nothing is removed.
                if (capturing_ && !idTooLong_) idText_.pop_back();
                endValue();
            }
            --depth_;
            return;
        case ',':
            if (depth_ == 1) {
                if (capturing_ && !idTooLong_) idText_.pop_back();
                endValue();
                place_ = Place::key;
            }
            return;
        default:
            return;
    }
}

std::optional<assistant::AIJSON> RequestIDScanner::requestID() const {
    if (!id_) return std::nullopt;
    auto value = assistant::AIJSON::decode(*id_);
    if (!value || !(value->isString() || value->isNumber())) return std::nullopt;
    return value;
}

}  // namespace tessaril::mcp
