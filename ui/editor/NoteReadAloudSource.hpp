#pragma once

#include <QObject>

namespace tessaril::speech {
class DocumentSpeechReaderController;
}

// The one shared read-aloud controller as the note pages see it. The app installs the reader and reports
// each of its changes here; pages hand the reader to their toolbar and follow `changed` to refresh.
namespace tessaril::ui::editor {

class NoteReadAloudSource final : public QObject {
    Q_OBJECT
public:
    static NoteReadAloudSource& shared();
    void install(const speech::DocumentSpeechReaderController* reader);
    const speech::DocumentSpeechReaderController* reader() const { return reader_; }
    // Reports a change of the installed reader's state to every listener.
    void notifyChanged() { emit changed(); }

signals:
    void changed();

private:
    const speech::DocumentSpeechReaderController* reader_ = nullptr;
};

}  // namespace tessaril::ui::editor
