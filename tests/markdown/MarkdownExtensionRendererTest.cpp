// The off-screen renderer with its real page: pictures, baselines, targets, limits, recovery and the
// closed page (no request leaves it, no navigation happens).

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <csignal>
#include <filesystem>

#include "markdown/extensions/MarkdownWebExtensionRenderer.hpp"
#include "tests/support/EventLoopWait.hpp"

// The renderer page's resources, taken away and given back (the page missing from the program).
static void unregisterRendererPage() { Q_CLEANUP_RESOURCE(markdown_renderer); }
// Q_INIT_RESOURCE and Q_CLEANUP_RESOURCE declare a function of the resource system at the place
// where they are used. These wrappers therefore stand outside the namespaces below: inside one,
// the macro would name a function of that namespace, and the program would not link.
static void registerRendererPage() { Q_INIT_RESOURCE(markdown_renderer); }

namespace tessaril::markdown::extensions {
namespace {

using Output = MarkdownExtensionRenderer::Output;
using Request = MarkdownExtensionRenderer::Request;


// Turns the callback interface into a blocking call: the request goes out, then the event loop
// runs until the completion has filled the result. The check is an EXPECT because ASSERT needs a
// function that returns void. A render that is never answered fails here and hands back a default
// Output.
Output renderNow(MarkdownWebExtensionRenderer& renderer, const Request& request) {
  // The optional tells "not answered yet" from an answer that carries an error, since both
  // pictures and failures arrive through the same completion.
  std::optional<Output> result;
  renderer.render(request, [&](const Output& output) { result = output; });
  EXPECT_TRUE(test::runEventsUntil([&] { return result.has_value(); }));
  return result.value_or(Output{});
}

// A loopback server that counts the connections made to it and answers none.
struct LoopbackServer {
  // The count is the proof in the tests below: a request that leaves the page would show up as a
  // connection, whatever happened to it afterwards.
  QTcpServer server;
  int connections = 0;
  LoopbackServer() {
    // No port is given, so the system picks a free one. Tests running side by side cannot collide,
    // and base() reads the chosen number back from the server.
    server.listen(QHostAddress::LocalHost);
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      // Takes the waiting connections until nextPendingConnection() returns null. The sockets are
      // children of the server and go with it, so nothing is deleted here.
      while (QTcpSocket* socket = server.nextPendingConnection()) {
        ++connections;
        socket->close();
      }
    });
  }
  // Tests assert this first. With no server listening the count would stay zero for the wrong
  // reason.
  bool listening() const { return server.isListening(); }
  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()); }
  // Gives a stray request time to arrive: it would be counted, not timed.
  void settle() { test::runEventsUntil([] { return false; }, 500); }
};

// Keeps a picture for a person to look at. The results of mkpath and save are not checked, so a
// folder that cannot be written does not change the outcome of a test.
void saveArtifact(const QImage& image, const QString& name) {
  // qgetenv gives an empty array for a variable that is unset as well as for an empty one; in both
  // cases the artifacts go below the working directory.
  const QByteArray source = qgetenv("TESSARIL_SOURCE_DIR");
  const QString folder = QString::fromUtf8(source.isEmpty() ? "." : source) + QStringLiteral("/test-artifacts/extensions");
  QDir().mkpath(folder);
  image.save(folder + u'/' + name + QStringLiteral(".png"));
}

QString flowchart(int nodes) {
  QString source = QStringLiteral("flowchart TD\n");
  for (int i = 0; i + 1 < nodes; ++i) source += QStringLiteral("  N%1[Node %1] --> N%2[Node %2]\n").arg(i).arg(i + 1);
  return source;
}

// Checks one render from three sides: the size the page reports against the picture's own size,
// the transparency of the pixels, and the geometry and source lines of the targets. The limits on
// size are loose because text metrics differ between machines.
TEST(MarkdownExtensionRenderer, ATwentyNodeFlowchartIsATransparentPictureWithATargetPerNodeAndEdge) {
  MarkdownWebExtensionRenderer renderer;
  const Output output = renderNow(renderer, {MarkdownExtensionKind::mermaid, flowchart(20), false,
                                             MarkdownBlockBackground::none, 640});
  // The message after << is evaluated only when the assertion fails, that is when there is an
  // error, so the dereference never meets an empty optional.
  ASSERT_FALSE(output.error) << output.error->toStdString();
  ASSERT_TRUE(output.hasImage());
  saveArtifact(output.image, QStringLiteral("renderer-flowchart-20"));
  EXPECT_GT(output.size.width(), 40);
  EXPECT_GT(output.size.height(), 200);
  // The picture holds device pixels, so its width is divided by its pixel ratio before the
  // comparison. One unit of slack allows for rounding to whole pixels.
  EXPECT_NEAR(output.image.deviceIndependentSize().width(), output.size.width(), 1);
  // Transparent where nothing is drawn, opaque ink somewhere.
  EXPECT_EQ(qAlpha(output.image.pixel(0, 0)), 0);
  EXPECT_EQ(qAlpha(output.image.pixel(output.image.width() - 1, output.image.height() - 1)), 0);
  // Looks at every second pixel of every second row, about a quarter of the picture, which is
  // plenty to find more than 100 opaque ones in twenty boxes and their labels.
  int opaque = 0;
  for (int y = 0; y < output.image.height(); y += 2)
    for (int x = 0; x < output.image.width(); x += 2) opaque += qAlpha(output.image.pixel(x, y)) == 255;
  EXPECT_GT(opaque, 100);

  // Node ids go into a set while edges are counted one by one: a node reported twice would not
  // raise the set's size, but an edge reported twice would break the count of 19.
  QSet<QString> nodes;
  int edges = 0;
  for (const MarkdownDiagramTarget& target : output.targets) {
    // Target rectangles are in the same units as output.size, with the picture's top left corner
    // as origin. They may stick out by one unit on each side.
    EXPECT_GE(target.rect.left(), -1) << target.id.toStdString();
    EXPECT_GE(target.rect.top(), -1) << target.id.toStdString();
    EXPECT_LE(target.rect.right(), output.size.width() + 1) << target.id.toStdString();
    EXPECT_LE(target.rect.bottom(), output.size.height() + 1) << target.id.toStdString();
    // The two sorts of target carry different geometry: an edge is a line and needs at least two
    // points, anything else is an area and needs a contour.
    if (target.kind == QLatin1String("edge")) {
      ++edges;
      EXPECT_GE(target.points.size(), 2);
    } else {
      nodes.insert(target.id);
      EXPECT_FALSE(target.contours.isEmpty());
    }
  }
  EXPECT_EQ(nodes.size(), 20);
  EXPECT_EQ(edges, 19);
  for (const MarkdownDiagramTarget& target : output.targets)
    if (target.id == QLatin1String("L_N3_N4_0")) EXPECT_EQ(target.line, 4);
  // Node 7 is first named on line 7 of the source (line 0 is the header).
  EXPECT_TRUE(nodes.contains(QStringLiteral("N7")));
  // The set lookup just before makes sure that N7 is there. This loop alone would pass without
  // checking anything if the target were absent.
  for (const MarkdownDiagramTarget& target : output.targets)
    if (target.id == QLatin1String("N7")) {
      EXPECT_EQ(target.line, 7);
      EXPECT_EQ(target.label, QStringLiteral("Node 7"));
    }
}

// An inline formula has to sit on the line of text around it, so it needs a baseline; a display
// formula stands by itself and reports none. The third render shows that a formula that cannot be
// parsed gives an error and no picture.
TEST(MarkdownExtensionRenderer, AnInlineFormulaHasABaselineAndADisplayFormulaNone) {
  MarkdownWebExtensionRenderer renderer;
  const Output inlineFormula = renderNow(renderer, {MarkdownExtensionKind::mathInline, QStringLiteral("x_1^2 + y"), false,
                                                    MarkdownBlockBackground::blue, 400});
  ASSERT_TRUE(inlineFormula.hasImage()) << inlineFormula.error.value_or(QString()).toStdString();
  saveArtifact(inlineFormula.image, QStringLiteral("renderer-inline-formula"));
  ASSERT_TRUE(inlineFormula.baselineFromBottom.has_value());
  // The subscript in x_1 hangs below the baseline, so the distance from the bottom is above zero,
  // yet it stays under half of the height.
  EXPECT_GT(*inlineFormula.baselineFromBottom, 0);
  EXPECT_LT(*inlineFormula.baselineFromBottom, inlineFormula.size.height() / 2);

  const Output display = renderNow(renderer, {MarkdownExtensionKind::mathBlock,
                                              QStringLiteral("\\int_0^1 \\frac{x^2}{2}\\,dx"), true,
                                              MarkdownBlockBackground::blue, 600});
  ASSERT_TRUE(display.hasImage());
  saveArtifact(display.image, QStringLiteral("renderer-display-formula-dark"));
  EXPECT_FALSE(display.baselineFromBottom.has_value());
  // The integral with its limits and the stacked fraction need more height than one line of
  // symbols.
  EXPECT_GT(display.size.height(), inlineFormula.size.height());

  // The brace is never closed. The message has to name KaTeX, which shows that it is the parser's
  // own complaint that reaches the caller.
  const Output broken = renderNow(renderer, {MarkdownExtensionKind::mathBlock, QStringLiteral("\\frac{1"), false,
                                             MarkdownBlockBackground::none, 600});
  EXPECT_FALSE(broken.hasImage());
  ASSERT_TRUE(broken.error.has_value());
  EXPECT_TRUE(broken.error->contains(QLatin1String("KaTeX"))) << broken.error->toStdString();
}

// A requested width becomes a whole number between 120 and 1000. 119.4 rounds to 119 and is raised
// to 120, 1234 is lowered to 1000, and 639.5 and 640.4 both become 640.
TEST(MarkdownExtensionRenderer, WidthsAreRoundedAndKeptWithinTheirRange) {
  MarkdownWebExtensionRenderer renderer;
  struct Case {
    double asked;
    double laidOut;
  };
  // A callout fills the width it is given, so its picture shows the width the page laid it out at.
  for (const Case& c : {Case{119.4, 120}, Case{1234, 1000}, Case{639.5, 640}, Case{640.4, 640}}) {
    const Output output = renderNow(renderer, {MarkdownExtensionKind::callout, QStringLiteral("Note"), false,
                                               MarkdownBlockBackground::blue, c.asked});
    ASSERT_TRUE(output.hasImage()) << c.asked;
    EXPECT_EQ(output.size.width(), c.laidOut) << c.asked;
  }
  // 639.5 and 640.4 share one render.
  EXPECT_EQ(renderer.pageCalls(), 3);
  // Four requests leave three entries, so the width is rounded before the cache is looked up, not
  // merely before the page lays out the callout.
  EXPECT_EQ(renderer.cachedCount(), 3);
}

// The cache keeps the 96 renders inserted last, first in first out: returning an entry from the cache does
// not make it younger.
TEST(MarkdownExtensionRenderer, TheNinetySeventhRenderEvictsTheFirstInsertedEvenRightAfterItWasReturned) {
  // Mixes one real picture with cheap failures, so that pageCalls() tells whether the first entry
  // was served from the cache or rendered anew.
  MarkdownWebExtensionRenderer renderer;
  const Request first{MarkdownExtensionKind::callout, QStringLiteral("First"), false, MarkdownBlockBackground::blue, 300};
  ASSERT_TRUE(renderNow(renderer, first).hasImage());
  // Sources over the limit fail without the page, and failures are kept like pictures: cheap distinct entries.
  const auto oversized = [](int i) {
    // The number at the end makes each source a different cache entry. With 20,001 letters before
    // it, the source is over the limit whatever the number is.
    return Request{MarkdownExtensionKind::mathBlock, QString(20001, u'x') + QString::number(i), false,
                   MarkdownBlockBackground::none, 600};
  };
  // Runs from 1 to 95; together with the first picture that fills the cache to exactly 96 entries
  // with nothing evicted yet.
  for (int i = 1; i < MarkdownWebExtensionRenderer::cacheCount; ++i)
    ASSERT_TRUE(renderNow(renderer, oversized(i)).error) << i;
  EXPECT_EQ(renderer.cachedCount(), 96);
  // Still kept: returned without calling the page, the most recently returned entry now.
  EXPECT_TRUE(renderNow(renderer, first).hasImage());
  // Still the one call made for the first picture: neither the 95 oversized sources nor the
  // repeated request went to the page.
  EXPECT_EQ(renderer.pageCalls(), 1);
  // Index 96 was not used in the loop, so this is a new entry, the 97th, and something has to go.
  // Under a least-recently-used order it would be oversized(1); first in first out takes the
  // callout although it was returned a moment ago.
  renderNow(renderer, oversized(96));
  EXPECT_EQ(renderer.cachedCount(), 96);
  // The 97th distinct render took the place of the first inserted, so the page renders it again.
  EXPECT_TRUE(renderNow(renderer, first).hasImage());
  EXPECT_EQ(renderer.pageCalls(), 2);
  // Putting the callout back evicts the next oldest entry in turn, so the count stays at 96.
  EXPECT_EQ(renderer.cachedCount(), 96);
}

// The limit is checked before anything costly happens: no web view is created and no page is
// loaded for a source of 20,001 units. The limit itself is still allowed.
TEST(MarkdownExtensionRenderer, ASourceOverTwentyThousandUnitsFailsWithoutLoadingThePage) {
  MarkdownWebExtensionRenderer renderer;
  const Output output = renderNow(renderer, {MarkdownExtensionKind::mathBlock, QString(20001, u'x'), false,
                                             MarkdownBlockBackground::none, 600});
  EXPECT_EQ(output.error, QStringLiteral("Source exceeds 20000 characters"));
  EXPECT_FALSE(renderer.hasWebView());
  EXPECT_EQ(renderer.pageLoads(), 0);
  // Exactly 20,000 units reach the page.
  const Output longest = renderNow(renderer, {MarkdownExtensionKind::mathBlock, QString(20000, u'x'), false,
                                              MarkdownBlockBackground::none, 600});
  // What the page makes of 20,000 letters does not matter here, so the test only rules out the
  // limit's message and checks that the page was called.
  EXPECT_NE(longest.error, QStringLiteral("Source exceeds 20000 characters"));
  EXPECT_EQ(renderer.pageCalls(), 1);
}

// The renderer looks for the page's file at the time of a render and does not remember that it was
// missing, so a renderer created before the file vanished works again once it is back.
TEST(MarkdownExtensionRenderer, AMissingPageFailsWithItsMessageAndTheNextRenderFindsItAgain) {
  MarkdownWebExtensionRenderer renderer;
  unregisterRendererPage();
  // Confirms that the resource is really gone; otherwise the render below would succeed and the
  // test would be about something else.
  ASSERT_FALSE(QFile::exists(MarkdownWebExtensionRenderer::pageFile()));
  const Output missing = renderNow(renderer, {MarkdownExtensionKind::mathBlock, QStringLiteral("x"), false,
                                              MarkdownBlockBackground::none, 600});
  // Given back before the results are checked, because the resource belongs to the whole program
  // and later tests need the page.
  registerRendererPage();
  EXPECT_EQ(missing.error, QStringLiteral("Bundled Markdown renderer is missing"));
  EXPECT_FALSE(missing.hasImage());
  EXPECT_EQ(renderer.pageLoads(), 0);
  // Asks for "y" and not "x" again, because the failure for "x" is kept in the cache and would be
  // returned without looking for the page.
  const Output found = renderNow(renderer, {MarkdownExtensionKind::mathBlock, QStringLiteral("y"), false,
                                            MarkdownBlockBackground::none, 600});
  EXPECT_FALSE(found.error);
  EXPECT_TRUE(found.hasImage());
}

// A page that does not load fails the render with the navigation's own error, and the next render loads again.
TEST(MarkdownExtensionRenderer, APageThatFailsToLoadReportsTheNavigationsError) {
  MarkdownWebExtensionRenderer renderer;
  // The bundled page itself is still present, so the error cannot be the one for a missing page.
  // It has to come from the navigation to a file that does not exist.
  renderer.setPageURLForTesting(QUrl(QStringLiteral("qrc:/markdown-renderer/absent.html")));
  const Output failed = renderNow(renderer, {MarkdownExtensionKind::mathBlock, QStringLiteral("x"), false,
                                             MarkdownBlockBackground::none, 600});
  ASSERT_TRUE(failed.error);
  EXPECT_FALSE(failed.hasImage());
  // The engine's description of the failed navigation, not a text of the renderer's own.
  EXPECT_TRUE(failed.error->contains(QStringLiteral("ERR_FILE_NOT_FOUND"))) << failed.error->toStdString();
  // Points back to the real page. The request after it uses another source, since the failed one
  // is cached.
  renderer.setPageURLForTesting(MarkdownWebExtensionRenderer::pageURL());
  const Output found = renderNow(renderer, {MarkdownExtensionKind::mathBlock, QStringLiteral("y"), false,
                                            MarkdownBlockBackground::none, 600});
  EXPECT_FALSE(found.error);
  // The failed load counts too: one for the absent page and one for the real page.
  EXPECT_EQ(renderer.pageLoads(), 2);
}

// Both requests are made before the event loop runs, so the second arrives while the first is
// still open and has to join it. One call to the page answers both completions.
TEST(MarkdownExtensionRenderer, IdenticalRequestsShareOneRender) {
  MarkdownWebExtensionRenderer renderer;
  const Request request{MarkdownExtensionKind::mathBlock, QStringLiteral("a^2+b^2=c^2"), false,
                        MarkdownBlockBackground::blue, 500};
  std::optional<Output> first, second;
  renderer.render(request, [&](const Output& output) { first = output; });
  Request otherBackground = request;
  otherBackground.background = MarkdownBlockBackground::pink;  // formulas ignore it
  renderer.render(otherBackground, [&](const Output& output) { second = output; });
  // An ASSERT, because the lines below dereference both optionals.
  ASSERT_TRUE(test::runEventsUntil([&] { return first && second; }));
  EXPECT_EQ(renderer.pageCalls(), 1);
  EXPECT_EQ(first->image, second->image);
}

// A diagram is drawn on its background, so another background is another render (and another picture),
// unlike a formula's.
TEST(MarkdownExtensionRenderer, ADiagramRendersAgainOnAnotherBackground) {
  // The counterpart to the shared formula: here the background is part of what tells two requests
  // apart, so each colour has its own call to the page and its own cache entry.
  MarkdownWebExtensionRenderer renderer;
  const Request blue{MarkdownExtensionKind::mermaid, flowchart(2), false, MarkdownBlockBackground::blue, 640};
  Request pink = blue;
  pink.background = MarkdownBlockBackground::pink;
  const Output first = renderNow(renderer, blue);
  const Output second = renderNow(renderer, pink);
  ASSERT_TRUE(first.hasImage() && second.hasImage());
  EXPECT_EQ(renderer.pageCalls(), 2);
  EXPECT_EQ(renderer.cachedCount(), 2);
  EXPECT_NE(first.image, second.image);
  // Asked for a second time, the pink diagram comes from the cache and the number of page calls
  // stays at 2.
  EXPECT_TRUE(renderNow(renderer, pink).hasImage());
  EXPECT_EQ(renderer.pageCalls(), 2);
}

// A page's message reaches the caller cut to its first 800 characters, and is kept so.
TEST(MarkdownExtensionRenderer, AFailureMessageIsCutTo800Characters) {
  // 810 characters, of which the first 800 are 790 times "a" and 10 times "b". The two letters
  // show that the cut is made at the end and at the exact place; a text of one letter would show
  // only the length.
  const QString longMessage = QString(790, u'a') + QString(20, u'b');
  // decodeResult is static and takes the page's answer as JSON, so the cut can be tested without a
  // web view.
  const Output output = MarkdownWebExtensionRenderer::decodeResult(QJsonObject{{QStringLiteral("error"), longMessage}}, nullptr);
  ASSERT_TRUE(output.error);
  EXPECT_EQ(*output.error, longMessage.left(800));
  EXPECT_FALSE(output.hasImage());
  EXPECT_TRUE(output.targets.isEmpty());
  EXPECT_FALSE(output.baselineFromBottom);
}

// Losing the render process must not end the renderer's life: it notices the loss, stops being
// ready, and loads the page again for the next request.
TEST(MarkdownExtensionRenderer, AfterTheRenderProcessIsKilledTheNextRenderSucceeds) {
  MarkdownWebExtensionRenderer renderer;
  const Output before = renderNow(renderer, {MarkdownExtensionKind::mathInline, QStringLiteral("a"), false,
                                             MarkdownBlockBackground::none, 300});
  ASSERT_TRUE(before.hasImage());
  const qint64 pid = renderer.renderProcessID();
  // kill() with 0 or a negative number signals a whole process group, so a missing process id has
  // to stop the test before the next line.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  // The death of the process is reported through the event loop. Without this wait the next
  // request could still be handed to the page that is gone.
  ASSERT_TRUE(test::runEventsUntil([&] { return !renderer.isReady(); }));
  // A source that was not rendered before, since "a" would come out of the cache and prove nothing
  // about recovery.
  const Output after = renderNow(renderer, {MarkdownExtensionKind::mathInline, QStringLiteral("b"), false,
                                            MarkdownBlockBackground::none, 300});
  EXPECT_TRUE(after.hasImage()) << after.error.value_or(QString()).toStdString();
  EXPECT_EQ(renderer.pageLoads(), 2);
  EXPECT_NE(renderer.renderProcessID(), pid);
}

// Time is moved by hand and the watchdog is called directly, so the test takes no fifteen seconds.
// The limit is inclusive: 14,999 ms still waits, and 15,000 ms fails.
TEST(MarkdownExtensionRenderer, APageLoadOverFifteenSecondsByTheClockFailsAndTheNextRenderLoadsAgain) {
  platform::FakeClock clock;
  MarkdownWebExtensionRenderer renderer(clock);
  std::optional<Output> result;
  // Calls render() itself and not renderNow(), which would run the event loop and let the page
  // finish loading.
  renderer.render({MarkdownExtensionKind::mathInline, QStringLiteral("a"), false, MarkdownBlockBackground::none, 300},
                  [&](const Output& output) { result = output; });
  ASSERT_FALSE(result.has_value());  // the page is loading
  clock.advance(std::chrono::milliseconds(14999));
  renderer.checkLoadWatchdog();
  EXPECT_FALSE(result.has_value());
  clock.advance(std::chrono::milliseconds(1));
  renderer.checkLoadWatchdog();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error, QStringLiteral("Renderer loading timed out"));
  // The view that hung is dropped together with the load, so a late answer from it cannot reach
  // the next request.
  EXPECT_FALSE(renderer.hasWebView());
  // Failures are kept like pictures; another request loads the page in a new view.
  const Output next = renderNow(renderer, {MarkdownExtensionKind::mathInline, QStringLiteral("b"), false,
                                           MarkdownBlockBackground::none, 300});
  EXPECT_TRUE(next.hasImage()) << next.error.value_or(QString()).toStdString();
  EXPECT_EQ(renderer.pageLoads(), 2);
}

// Each way of naming an address in a source gets its own path on the counting server: a picture in
// a label, a script link, click directives, and links in a formula. None may connect, and none may
// even try to navigate.
TEST(MarkdownExtensionRenderer, LinksPicturesAndScriptURLsInASourceCauseNoRequestAndNoNavigation) {
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  const QString base = server.base();
  MarkdownWebExtensionRenderer renderer;
  // arg() replaces every %1 with the server's address in one go.
  const QString diagram = QStringLiteral(
                              "flowchart LR\n"
                              "  A[\"<img src='%1/node.png'> start\"] --> B[\"<a href='javascript:fetch(`%1/js`)'>go</a>\"]\n"
                              "  click A \"%1/click\" \"tip\"\n"
                              "  click B href \"javascript:window.location='%1/href'\"\n")
                              .arg(base);
  const Output output = renderNow(renderer, {MarkdownExtensionKind::mermaid, diagram, false,
                                             MarkdownBlockBackground::blue, 640});
  // The diagram has to render. A source that was refused as a whole would make no requests either,
  // and the zero below would mean little.
  EXPECT_TRUE(output.hasImage()) << output.error.value_or(QString()).toStdString();
  const Output formula = renderNow(renderer, {MarkdownExtensionKind::mathBlock,
                                              QStringLiteral("\\href{%1/formula}{x} + \\url{%1/u}").arg(base), false,
                                              MarkdownBlockBackground::none, 600});
  (void)formula;  // with trust off the links stay text; a failure is as good as a picture here
  // A request takes time to arrive, so the count is read only after the event loop has run for
  // half a second.
  server.settle();
  EXPECT_EQ(server.connections, 0);
  EXPECT_EQ(renderer.refusedNavigations(), 0);
  EXPECT_TRUE(renderer.isReady());
}

TEST(MarkdownExtensionRenderer, ThePageCanReachNothingButItsOwnFiles) {
  // Even script that gets to run in the page is held: the request guard refuses loopback URLs before they
  // leave and the page refuses to navigate.
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  MarkdownWebExtensionRenderer renderer;
  // One render first, so that the page is loaded and the script below has a document to run in.
  ASSERT_TRUE(renderNow(renderer, {MarkdownExtensionKind::mathInline, QStringLiteral("a"), false,
                                   MarkdownBlockBackground::none, 300}).hasImage());
  const QString base = server.base();
  // Tries three ways out: a picture, a fetch and a change of address. The navigation comes last
  // and the empty catch swallows the refused fetch, so an earlier failure does not keep the later
  // attempts from being made.
  renderer.runScriptForTesting(QStringLiteral("var i = new Image(); i.src = '%1/img'; document.body.appendChild(i);"
                                              "fetch('%1/fetch').catch(function () {});"
                                              "window.location.href = '%1/away';")
                                   .arg(base));
  // The refused navigation is the sign that the script ran to its last statement. Only then does a
  // count of zero connections say something.
  ASSERT_TRUE(test::runEventsUntil([&] { return renderer.refusedNavigations() >= 1; }));
  server.settle();
  EXPECT_EQ(server.connections, 0);
  EXPECT_TRUE(renderer.isReady());
  // A new source, so the page itself has to answer. A cached picture would not show that it
  // survived the refused navigation.
  EXPECT_TRUE(renderNow(renderer, {MarkdownExtensionKind::mathInline, QStringLiteral("b"), false,
                                   MarkdownBlockBackground::none, 300}).hasImage());
}

// Where the two photographs agree the ink is opaque, and where they differ by 255 nothing was
// drawn. Alpha is 255 minus the difference: the half-covered red differs by 191 - 64 = 127, which
// gives 128. The colour is the one seen over black, which is the ink already multiplied by its
// alpha.
TEST(MarkdownExtensionRenderer, TransparencyComesFromTheDifferenceOfTheTwoPhotographs) {
  struct Case {
    QRgb black, white;
    QRgb expected;
  };
  const Case cases[] = {
      {qRgb(0, 0, 0), qRgb(0, 0, 0), qRgba(0, 0, 0, 255)},                 // black ink
      {qRgb(0, 0, 0), qRgb(255, 255, 255), qRgba(0, 0, 0, 0)},             // nothing drawn
      {qRgb(200, 10, 10), qRgb(200, 10, 10), qRgba(200, 10, 10, 255)},     // opaque red
      {qRgb(64, 0, 0), qRgb(191, 127, 127), qRgba(64, 0, 0, 128)},         // half-covered red
      {qRgb(250, 250, 250), qRgb(255, 255, 255), qRgba(250, 250, 250, 250)},
  };
  for (const Case& c : cases) {
    QImage black(1, 1, QImage::Format_RGB32), white(1, 1, QImage::Format_RGB32);
    black.setPixel(0, 0, c.black);
    white.setPixel(0, 0, c.white);
    const QImage composed = MarkdownWebExtensionRenderer::composeTransparent(black, white);
    EXPECT_EQ(composed.pixel(0, 0), c.expected) << std::hex << c.black << " " << c.white;
  }
  // Photographs of different sizes cannot be compared pixel by pixel, so the result is a null
  // image.
  EXPECT_TRUE(MarkdownWebExtensionRenderer::composeTransparent(QImage(2, 2, QImage::Format_RGB32),
                                                               QImage(3, 2, QImage::Format_RGB32)).isNull());
}

// Every render is photographed twice, over black and over white, whatever its colours: formulas in the text
// colour, a formula with a colour of its own and a diagram all give a transparent picture with their ink.
TEST(MarkdownExtensionRenderer, EveryRenderIsPhotographedOverBlackAndOverWhite) {
  MarkdownWebExtensionRenderer renderer;
  // Rendered before anything is counted, so the page is already loaded when the first case runs.
  // This result is not looked at.
  renderNow(renderer, {MarkdownExtensionKind::mathBlock, QStringLiteral("x"), false, MarkdownBlockBackground::none, 600});
  struct Case {
    const char* what;
    Request request;
    int photographs;
  };
  const Case cases[] = {
      {"light formula", {MarkdownExtensionKind::mathBlock, QStringLiteral("\\frac{a^2}{b} + c"), false, MarkdownBlockBackground::none, 600}, 2},
      {"dark inline formula", {MarkdownExtensionKind::mathInline, QStringLiteral("y_1 + 2"), true, MarkdownBlockBackground::none, 400}, 2},
      {"red in a formula", {MarkdownExtensionKind::mathBlock, QStringLiteral("\\color{red}{x} + y"), false, MarkdownBlockBackground::none, 600}, 2},
      {"diagram", {MarkdownExtensionKind::mermaid, flowchart(2), false, MarkdownBlockBackground::blue, 640}, 2},
  };
  for (const Case& c : cases) {
    // The counter runs over the renderer's whole life, so each case compares it with its value
    // just before. The sources are all different, since a cached picture would take no
    // photographs.
    const int before = renderer.photographsTaken();
    const Output out = renderNow(renderer, c.request);
    ASSERT_TRUE(out.hasImage()) << c.what;
    EXPECT_EQ(renderer.photographsTaken() - before, c.photographs) << c.what;
    // Brings the picture to plain ARGB, where the colour channels are not multiplied by alpha and
    // can be compared with fixed limits.
    const QImage picture = out.image.convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(qAlpha(picture.pixel(0, 0)), 0) << c.what;  // the corner is clear
    int ink = 0, red = 0;
    for (int y = 0; y < picture.height(); ++y)
      for (int x = 0; x < picture.width(); ++x) {
        const QRgb p = picture.pixel(x, y);
        if (qAlpha(p) == 255) ++ink;
        // Low green is what separates red from white: white ink also has red above 200, but its
        // green is 255.
        if (qAlpha(p) == 255 && qRed(p) > 200 && qGreen(p) < 60) ++red;
      }
    EXPECT_GT(ink, 20) << c.what;
    // Only the formula with \color{red} has "red" in its source. The others must show no red, so
    // the colour does not leak from one render into the next.
    if (c.request.source.contains(QLatin1String("red"))) EXPECT_GT(red, 10) << c.what;
    else EXPECT_EQ(red, 0) << c.what;
  }
}

// The page is given the font size at the design size, unrounded: the diagram's monospaced labels at 0.85 of
// the body size (13.6, not a whole pixel size), every other kind at the body size.
TEST(MarkdownExtensionRenderer, ThePageGetsTheDesignFontSizeOfEachKind) {
  // The sizes are doubles and the tolerance is tiny on purpose: 16 * 0.85 = 13.6, and a size
  // rounded to 14 would miss it by 0.4.
  const std::pair<MarkdownExtensionKind, double> cases[] = {{MarkdownExtensionKind::mermaid, 16 * 0.85},
                                                            {MarkdownExtensionKind::mathInline, 16},
                                                            {MarkdownExtensionKind::mathBlock, 16},
                                                            {MarkdownExtensionKind::callout, 16}};
  for (const auto& [kind, size] : cases)
    EXPECT_NEAR(MarkdownWebExtensionRenderer::fontSize(kind), size, 1e-6) << static_cast<int>(kind);
}

// Feeds the two decoders with JSON written by hand. A size is accepted up to and including 1100 by
// 5000 and has to be above zero; half a unit more, a zero or a missing width is an invalid size.
// An error from the page is passed on as it stands.
TEST(MarkdownExtensionRenderer, PageResultsAreReadByTheContract) {
  struct Case {
    const char* json;
    std::optional<QString> error;
  };
  const Case cases[] = {
      {R"({"width": 1100, "height": 5000})", std::nullopt},
      {R"({"width": 1100.5, "height": 10})", QStringLiteral("Invalid rendering size")},
      {R"({"width": 10, "height": 5000.5})", QStringLiteral("Invalid rendering size")},
      {R"({"width": 0, "height": 10})", QStringLiteral("Invalid rendering size")},
      {R"({"height": 10})", QStringLiteral("Invalid rendering size")},
      {R"({"error": "Parse error on line 2"})", QStringLiteral("Parse error on line 2")},
      {R"([1, 2])", QStringLiteral("Renderer returned no result")},
  };
  for (const Case& c : cases) {
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(c.json));
    // The decoder takes a JSON value of any type, so the array is wrapped as it is. It stands for
    // an answer that is no object at all.
    const QJsonValue value = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    EXPECT_EQ(MarkdownWebExtensionRenderer::decodeResult(value, nullptr).error, c.error) << c.json;
  }
  // A bad element is left out without spoiling its neighbours: B goes for its negative width and D
  // for its line of 1.5. C stays, although its rectangle has no width or height, because zero is
  // allowed.
  const auto targets = MarkdownWebExtensionRenderer::decodeTargets(QJsonDocument::fromJson(R"([
      {"id": "A", "kind": "node", "line": 1, "rect": {"x": 1, "y": 2, "width": 3, "height": 4},
       "contours": [[{"x": 0, "y": 0}, {"x": 5}]]},
      {"id": "B", "kind": "node", "line": 2, "rect": {"x": 1, "y": 2, "width": -3, "height": 4}},
      {"id": "C", "kind": "edge", "label": "C to D", "line": 3, "rect": {"x": 0, "y": 0, "width": 0, "height": 0},
       "points": [{"x": 1, "y": 1}, {"x": 2, "y": 2}]},
      {"id": "D", "kind": "node", "line": 1.5, "rect": {"x": 0, "y": 0, "width": 1, "height": 1}}
    ])").array());
  ASSERT_EQ(targets.size(), 2);
  EXPECT_EQ(targets[0].id, QStringLiteral("A"));
  // A target without a label shows its id, while C below keeps the label it was given.
  EXPECT_EQ(targets[0].label, QStringLiteral("A"));
  ASSERT_EQ(targets[0].contours.size(), 1);
  EXPECT_EQ(targets[0].contours[0].size(), 1);  // the point without y is skipped
  EXPECT_EQ(targets[1].label, QStringLiteral("C to D"));
  EXPECT_EQ(targets[1].points.size(), 2);
  // One element that is no object: no targets at all.
  EXPECT_TRUE(MarkdownWebExtensionRenderer::decodeTargets(QJsonDocument::fromJson(R"([{"id": "A"}, 3])").array()).isEmpty());
}

}  // namespace
}  // namespace tessaril::markdown::extensions
