/*
 * Sets web engine environment variables, builds the unseen view and switches page features off;
 * the functions share no state, and the variables must be set before the engine starts, because
 * Chromium takes them in as it starts.
 */
#include "markdown/extensions/OffscreenWebEngine.hpp"

#include <QWebEngineSettings>
#include <QWebEngineView>

#include <unistd.h>

namespace tessaril::markdown::extensions {

void prepareWebEngineEnvironment() {
    // Both variables are written only where they are unset or empty, so a value from the user's
    // own environment wins.
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // The platform name must match exactly; a session that leaves QT_QPA_PLATFORM unset keeps its
    // GPU settings.
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen" && qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
}

QWebEngineView* makeOffscreenWebView() {
    auto* view = new QWebEngineView();
    view->setAttribute(Qt::WA_DontShowOnScreen);
    view->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput |
                         Qt::X11BypassWindowManagerHint);
    view->setAttribute(Qt::WA_ShowWithoutActivating);
    view->move(-32000, -32000);
    return view;
}

void closePageSettings(QWebEngineSettings* settings) {
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    settings->setAttribute(QWebEngineSettings::ShowScrollBars, false);
}

}  // namespace tessaril::markdown::extensions
