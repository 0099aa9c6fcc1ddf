#pragma once

#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/Clock.hpp"

class QScreen;

class QTextEdit;
class QLabel;
class QKeyEvent;

#include "ui/detail/PreviewRegistry.hpp"

namespace tessaril {
class AppShellState;
}
namespace tessaril::ui {
class DocumentZoomControls;
class PresentationControlButton;
}

// Slide decks: the converter's PDF of the deck with a thumbnail rail, the current slide with swipe paging and
// its speaker notes under it, a toolbar (rail and notes toggles, "1 / 12", playback, zoom) and full-screen
// playback with an end screen and a laser pointer. Pages are drawn from the PDF on workers. Main thread only.
namespace tessaril::ui::previews {

// "3 / 12": the 1-based slide number and the slide count, as the toolbar and the playback bar show them.
class SlideDeck;

QString presentationPageCounter(int page, int count);
// The column of slide thumbnails beside the slide (objectName "presentation.thumbnails"): `selected` tells the
// slide shown, a press on a thumbnail calls `select` with its index.
QWidget* makePresentationThumbnailRail(std::shared_ptr<SlideDeck> deck, std::function<int()> selected,
                                       std::function<void(int)> select, QWidget* parent);
// A slide's height in the thumbnail rail, 110 points wide: the page's own aspect (height over width, the
// height alone for a page narrower than 1 point), kept within 0.1 … 4.
int presentationThumbnailHeight(QSizeF page);

// The deck's pages: their sizes at once, their pictures drawn on a worker (one request at a time per
// receiver, the newest wins) and kept in a small cache.
class SlideDeck : public QObject {
    Q_OBJECT
public:
    explicit SlideDeck(std::filesystem::path pdf, std::vector<QSizeF> pageSizes);
    const std::filesystem::path& pdf() const { return pdf_; }  // test seam
    int pageCount() const { return static_cast<int>(pageSizes_.size()); }
    QSizeF pageSize(int page) const;  // points; empty for a page that does not exist
    // The page's picture at `width` pixels when drawn, else the nearest one drawn so far (null when none);
    // a missing picture is requested and `pictureReady` follows.
    QImage picture(int page, int width);
    // The page sizes of a PDF (any thread); empty when it does not open or has no page.
    static std::vector<QSizeF> readPageSizes(const std::filesystem::path& pdf);

signals:
    void pictureReady(int page);

private:
    void renderNext();
    std::filesystem::path pdf_;
    std::vector<QSizeF> pageSizes_;
    QHash<qint64, QImage> pictures_;  // page << 20 | width
    std::deque<std::pair<int, int>> wanted_;
    bool rendering_ = false;
};

// The thumbnail rail's own pictures: each page once, 220 pixels wide (twice the rail's 110 points) at the
// page's clamped aspect, the first time its row is shown, and kept as long as the store (the rail) lives. The
// slide view's pictures come and go in the deck's small cache; these never leave it. Drawn on a worker, the
// newest request first; a request still waiting when its row has long gone by is dropped and made again if
// the row comes back.
class SlideThumbnails : public QObject {
    Q_OBJECT
public:
    static constexpr int kPixelWidth = 220;
    SlideThumbnails(std::shared_ptr<SlideDeck> deck, QObject* parent = nullptr);
    // The page's thumbnail when drawn (null until then, and for a page the deck does not have); the first
    // call for a page asks for it, and `thumbnailReady` follows.
    QImage thumbnail(int page);
    int renderCount(int page) const;  // test seam: how often the page was drawn
    static QSize pixelSize(QSizeF page);

signals:
    void thumbnailReady(int page);

private:
    enum class State { none, waiting, drawing, drawn };
    void renderNext();
    std::shared_ptr<SlideDeck> deck_;
    std::vector<QImage> images_;
    std::vector<State> states_;
    std::vector<int> renders_;
    std::deque<int> wanted_;
    bool rendering_ = false;
};

// The slide: the page scaled and centred, moved by the pan and the swipe offset; Up, Down, Page Up and Page
// Down and the wheel ask for the previous or next slide, a pinch (or Ctrl and the wheel) for a new zoom within
// 0.5 … 4. objectName "presentation.slide".
class PresentationSlideView : public QWidget {
    Q_OBJECT
public:
    PresentationSlideView(std::shared_ptr<SlideDeck> deck, QWidget* parent = nullptr);
    void setPage(int page);
    void setScale(double scale);
    void resetPan();
    void setSlideOffset(double offset);
    double slideOffset() const { return slideOffset_; }
    QRectF pageRect() const;
    std::function<void(int)> onNavigate;
    std::function<void(double)> onScaleChanged;
    // A vertical swipe: its current translation while dragging, its end (the translation) when released.
    std::function<void(double)> onSwipe;
    std::function<void(double)> onSwipeEnded;
    std::function<bool()> swipesTurnPages;
    // The slide a key asks for: −1 for Up and Page Up, +1 for Down and Page Down (Shift allowed, never with
    // Ctrl, Alt or Meta), 0 for any other key.
    static int navigationStep(const QKeyEvent* event);
    // The same map without the modifier rule (the keys this view takes while it has the keyboard).
    static int keyStep(const QKeyEvent* event);
    // The clock the wheel's 0.3 s page-turn window is measured on; it must outlive the view.
    void setClock(const platform::Clock& clock) { clock_ = &clock; }  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void clampPan();
    std::shared_ptr<SlideDeck> deck_;
    int page_ = 0;
    double scale_ = 1.0;
    QPointF panOffset_;
    double slideOffset_ = 0;
    std::optional<QPointF> pressPoint_, lastDragPoint_;
    bool swiping_ = false;
    const platform::Clock* clock_ = &platform::systemClock();
    // When the wheel last turned a slide; none yet is the distant past.
    std::optional<platform::Clock::SteadyTime> lastWheelNavigation_;
    int wheelZoomRemainder_ = 0;
};

class PresentationPlaybackWindow;

// How a deck becomes a PDF: PowerPoint and OpenDocument decks through the converter's "PresentationPreviews"
// cache; Keynote decks through the program's renderer page, else the converter's "KeynoteLibreOfficePreviews",
// their failure showing the package's own picture.
enum class PresentationSource { powerPoint, keynote };

// objectName "presentation.document".
class PresentationDocumentView : public QWidget, public RelocatablePreview {
    Q_OBJECT
public:
    PresentationDocumentView(AppShellState* shell, const std::filesystem::path& url, std::string itemID,
                             QWidget* parent = nullptr, PresentationSource source = PresentationSource::powerPoint);
    ~PresentationDocumentView() override;
    // Another location of the shown deck (renamed or moved): the running load is cancelled and the deck
    // loads again from the first slide; whether the notes pane shows and its height stay.
    void showFile(const std::filesystem::path& url, const std::string& itemID) override;
    const std::filesystem::path& url() const { return url_; }  // test seam
    bool showsNotes() const { return showsNotes_; }  // test seam
    double notesHeight() const { return notesHeight_; }  // test seam

    bool isLoading() const { return loading_; }  // test seam
    std::optional<QString> errorMessage() const { return errorMessage_; }  // test seam
    const std::shared_ptr<SlideDeck>& deck() const { return deck_; }  // test seam
    const std::vector<std::string>& notes() const { return notes_; }  // test seam
    int pageIndex() const { return pageIndex_; }  // test seam
    bool isTurningPage() const { return turningPage_; }  // test seam
    double zoom() const;
    double fitZoom() const;
    PresentationSlideView* slideView() const { return slide_; }  // test seam
    PresentationPlaybackWindow* playback() const { return playback_; }  // test seam

    void selectPage(int page);
    void turnPage(int delta, double distance);
    void startPlayback();
    void finishPlayback(int page);
    void setZoom(double zoom);
    void resetZoom();
    static double fitZoomFor(QSizeF area, QSizeF slide, bool showsThumbnails, double notesHeight);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Outcome {
        std::filesystem::path pdf;
        std::vector<QSizeF> pageSizes;
        std::vector<std::string> notes;
        QString failure;
        std::exception_ptr error;  // the failure's cause, so its text can be read again in another language
    };
    void start();
    // The deck's PDF: the rendered one when given and readable, else the office converter's.
    void convert(std::optional<std::filesystem::path> rendered);
    void finish(Outcome outcome);
    void build();
    void layoutParts();
    void refresh();
    void retranslateToolbar();
    void setPageIndex(int page);
    double availableHeight() const;

    AppShellState* shell_;
    std::filesystem::path url_;
    std::string itemID_;
    PresentationSource source_;
    std::stop_source stop_;
    QFutureWatcher<Outcome>* watcher_ = nullptr;
    bool loading_ = true;
    QWidget* progress_ = nullptr;
    QWidget* failure_ = nullptr;
    std::shared_ptr<SlideDeck> deck_;
    std::vector<std::string> notes_;
    int pageIndex_ = 0;
    bool showsNotes_ = true;
    bool showsThumbnails_ = true;
    double notesHeight_ = 110;
    std::optional<double> notesDragStart_, dragZoom_, manualZoom_;
    bool turningPage_ = false;
    // A motion driven frame by frame: `step` gets the seconds since its start, the full length last.
    struct Motion {
        QVariantAnimation animation;
        std::function<void(double)> step;
    };
    void runMotion(Motion& motion, double seconds, std::function<void(double)> step);
    // The slide's offset moves to `to` along `progress` (seconds → 0 … 1) for `seconds`.
    void animateOffset(double to, double seconds, std::function<double(double)> progress);
    void springOffsetBack();
    void togglePane(bool thumbnails);
    Motion offsetMotion_, railMotion_, notesMotion_;
    // How far the rail and the notes pane are in (1) or out (0), springing between the two on a toggle.
    double railFraction_ = 1, notesFraction_ = 1;
    QTimer turnStep_;
    std::function<void()> turnNext_;
    std::optional<QString> errorMessage_;
    std::exception_ptr failureError_;

    QWidget* rail_ = nullptr;
    PresentationSlideView* slide_ = nullptr;
    QWidget* grip_ = nullptr;
    QTextEdit* notesText_ = nullptr;
    QWidget* toolbar_ = nullptr;
    PresentationControlButton* thumbnailsToggle_ = nullptr;
    PresentationControlButton* notesToggle_ = nullptr;
    PresentationControlButton* playButton_ = nullptr;
    QLabel* counter_ = nullptr;
    DocumentZoomControls* zoomControls_ = nullptr;
    QPointer<PresentationPlaybackWindow> playback_;
    int generation_ = 0;  // a load's late answers belong to the file it was started for
};

// Full-screen playback: the slide as large as the screen allows on black, the controls bar at the bottom
// right, the end screen after the last slide, the laser pointer's trail. objectName "presentation.playback".
class PresentationPlaybackWindow : public QWidget {
    Q_OBJECT
public:
    PresentationPlaybackWindow(std::shared_ptr<SlideDeck> deck, int startIndex, std::function<void(int)> onExit);
    ~PresentationPlaybackWindow() override;
    int pageIndex() const { return pageIndex_; }  // test seam
    bool isEndScreen() const { return endScreen_; }  // test seam
    bool laserEnabled() const { return laserEnabled_; }  // test seam
    void showPrevious();
    void showNext();
    void setLaserEnabled(bool enabled);
    // Opens the show over `source`'s frame and grows it to the whole of `screen` (0.38 s, at once when motion
    // is reduced). Once only.
    void present(QWidget* source, QScreen* screen);
    // Ends the show: animated, it shrinks back to the frame it grew from (0.3 s) while its source window is
    // still there, then closes, hands the keyboard back to that window and reports the slide shown last.
    void dismiss(bool animated = true);
    bool isDismissing() const { return dismissing_; }  // test seam
    int laserSampleCount() const { return static_cast<int>(laser_.size()); }  // test seam
    // The clock the laser trail's ages are measured on; it must outlive the window.
    void setClock(const platform::Clock& clock);  // test seam

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QRectF pageRect() const;
    void refresh();
    void finish();
    std::shared_ptr<SlideDeck> deck_;
    QPointer<QWidget> sourceWindow_;
    QRect sourceFrame_;
    QPointer<QVariantAnimation> frameMotion_;
    int pageIndex_ = 0;
    bool endScreen_ = false;
    bool laserEnabled_ = false;
    bool dismissing_ = false;
    std::function<void(int)> onExit_;
    struct LaserSample {
        QPointF point;
        double time = 0;
    };
    double seconds() const;  // since the clock was set, the laser samples' time
    std::deque<LaserSample> laser_;
    const platform::Clock* clock_ = &platform::systemClock();
    platform::Clock::SteadyTime clockStart_;
    QTimer laserTimer_;
    QWidget* controls_ = nullptr;
    PresentationControlButton* previous_ = nullptr;
    PresentationControlButton* next_ = nullptr;
    PresentationControlButton* laserButton_ = nullptr;
    PresentationControlButton* exit_ = nullptr;
    QLabel* counter_ = nullptr;
};

}  // namespace tessaril::ui::previews
