#pragma once

// The field that takes an entry's name while the user renames it in place: a bordered, centred text field that
// grows from one to three lines as the draft wraps, with the part of the name that is not edited (a file's
// extension) on a line beneath it. It checks nothing: Return and the loss of focus ask to commit, Escape to
// cancel; the page that owns the rename decides (and ignores a commit once its rename has ended). Main thread.

#include <QPlainTextEdit>
#include <QWidget>

class QLabel;

namespace tessaril::ui::browser {

// The editable text of the field: word-wrapped, centred lines, never a line break of its own.
class BrowserInlineRenameField final : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit BrowserInlineRenameField(QWidget* parent = nullptr);
    // As typed: a no-break space in a name stays one.
    QString text() const;
    void setText(const QString& text);

signals:
    void commitRequested();
    void cancelRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;
};

class BrowserInlineRenameView final : public QWidget {
    Q_OBJECT
public:
    // The view's width under a grid tile and in a list row.
    static constexpr int gridWidth = 220;
    static constexpr int listWidth = 240;
    static constexpr int maximumLines = 3;

    explicit BrowserInlineRenameView(QWidget* parent = nullptr);

    // Shows the field with `draft` (all of it selected) and the fixed `extensionText` (empty: no second line),
    // `width` wide with its top left corner at `topLeft`, and gives it the keyboard focus.
    void begin(const QString& draft, const QString& extensionText, int width, const QPoint& topLeft);
    void end();
    // Keeps the top centre where it is while the height follows the draft.
    void moveTopTo(const QPoint& topLeft);

    BrowserInlineRenameField* field() const { return field_; }
    QLabel* extensionLabel() const { return extension_; }
    // How many lines the draft takes in the field now (1 to 3).
    int lineCount() const { return lines_; }  // test seam
    // The height of the text frame for n lines: 18 for one, 16 more per further line (at least the font's
    // line height per line).
    static int textFrameHeight(int lines);
    // The lines `text` wraps to at `width` in the field's font: at least 1, at most `maximumLines`.
    static int wrappedLineCount(const QString& text, int width);

signals:
    void commitRequested();
    void cancelRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void relayout();
    // The field's text, its selection and the extension line in the colours of the current appearance.
    void applyColours();

    BrowserInlineRenameField* field_ = nullptr;
    QLabel* extension_ = nullptr;
    int width_ = gridWidth;
    int lines_ = 1;
};

}  // namespace tessaril::ui::browser
