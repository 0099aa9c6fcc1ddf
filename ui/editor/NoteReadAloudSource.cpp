/*
 * Creates the single source on first use; installing stores the reader before signalling, so slots
 * read the new one.
 */
#include "ui/editor/NoteReadAloudSource.hpp"

namespace tessaril::ui::editor {

NoteReadAloudSource& NoteReadAloudSource::shared() {
    static NoteReadAloudSource source;
    return source;
}

void NoteReadAloudSource::install(const speech::DocumentSpeechReaderController* reader) {
    reader_ = reader;
    emit changed();
}

}  // namespace tessaril::ui::editor
