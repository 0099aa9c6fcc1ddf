#pragma once

class QWebEngineSettings;
class QWebEngineView;

// What every off-screen web page of the program shares: the web engine's environment, set before its first
// profile is made, a view that is never seen nor focused, and page settings that keep a local page closed.
namespace tessaril::markdown::extensions {

// Chromium's sandbox cannot start as root, and an offscreen session (tests, CI) has no GPU to render with.
void prepareWebEngineEnvironment();
// A web view that renders but is never seen: on a desktop the web view's own surface may still be mapped, so
// it lives far outside every screen as a frameless tool window that takes no input. The caller owns it.
QWebEngineView* makeOffscreenWebView();
// No windows, no remote or clipboard access, no plugins, error pages, drops or scroll bars.
void closePageSettings(QWebEngineSettings* settings);

}  // namespace tessaril::markdown::extensions
