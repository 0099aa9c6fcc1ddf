#pragma once

#include <QCache>
#include <QString>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "pdf/PDFSpeech.hpp"

// The readability checks of the last PDFs, so a document opened again unchanged is not read again: each kept
// under its path, size and modification time, with its text (or nothing, for a file without any). A changed
// file has another stamp and is read afresh. They are weighed by their text, about two documents of 300 full
// pages in all (a larger one is not kept). Thread-safe.
namespace tessaril::reading {

class PDFReadabilityCache {
public:
    struct Stamp {
        std::string path;
        std::uintmax_t size = 0;
        std::int64_t modified = 0;  // the modification time in the file clock's ticks
        bool operator==(const Stamp&) const = default;
    };
    struct Checked {
        std::optional<pdf::PDFSpeechSnapshot> snapshot;  // nothing: no text to read
    };

    static PDFReadabilityCache& shared();
    // The file's stamp now, nothing when it cannot be read.
    static std::optional<Stamp> stampOf(const std::string& path);

    std::optional<Checked> find(const Stamp& stamp);
    void store(const Stamp& stamp, Checked checked);

private:
    static QString key(const Stamp& stamp);
    static constexpr qsizetype kEntryCost = 4096;        // in characters, besides the text
    static constexpr qsizetype kCapacity = 1'600'000;    // about 8 MB of snapshots
    std::mutex mutex_;
    QCache<QString, Checked> entries_{kCapacity};
};

}  // namespace tessaril::reading
