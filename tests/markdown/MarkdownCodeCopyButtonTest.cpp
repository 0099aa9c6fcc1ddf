// The copy button of code blocks: what it copies, its feedback and that it leaves the caret alone.
#include "markdown/model/MarkdownCodeCopyButton.hpp"
#include "markdown/model/MarkdownLocalization.hpp"
#include "markdown/model/MarkdownTheme.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

namespace tessaril::markdown {
namespace {

TEST(MarkdownCodeCopyButton, CopiesShowsACheckMarkAndComesBack) {
  QWidget window;
  // The layout hands both widgets to the window as children, so the window deletes them.
  auto* layout = new QVBoxLayout(&window);
  auto* text = new QLineEdit;
  auto* button = new MarkdownCodeCopyButton;
  layout->addWidget(text);
  layout->addWidget(button);
  window.show();
  // The text field takes the focus first, so that a click on the button has a caret to steal.
  text->setFocus();

  EXPECT_EQ(button->objectName(), QStringLiteral("markdown.code.copy"));
  EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(button->cursor().shape(), Qt::ArrowCursor);
  EXPECT_TRUE(button->autoRaise());
  // Both words come from the same lookup the button's texts are compared with, so the test isn't
  // tied to one language.
  const QString copy = localization::localizedString(QStringLiteral("复制"));
  const QString copied = localization::localizedString(QStringLiteral("已复制"));
  EXPECT_EQ(button->accessibleName(), copy);
  EXPECT_EQ(button->toolTip(), copy);
  EXPECT_FALSE(button->showsCopiedFeedback());
  const QColor idleTint = button->tintColor();

  int copies = 0;
  button->copyAction = [&] { ++copies; };
  QElapsedTimer clock;
  // Started before the click, so the measured time covers the whole feedback.
  clock.start();
  button->click();
  EXPECT_EQ(copies, 1);
  EXPECT_TRUE(button->showsCopiedFeedback());
  EXPECT_EQ(button->accessibleName(), copied);
  EXPECT_GT(button->tintColor().green(), button->tintColor().red()) << "green feedback";
  // There may be no focus widget at all, for instance when the platform never activates the
  // window; the check is skipped then.
  if (QApplication::focusWidget()) {
    EXPECT_NE(QApplication::focusWidget(), button) << "the caret stays in the text";
  }

  while (button->showsCopiedFeedback() && clock.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 20);
  // Tells the feedback ending by itself from the loop giving up after 5000 ms.
  EXPECT_FALSE(button->showsCopiedFeedback());
  // The slack of 100 ms allows for a timer that fires slightly early.
  EXPECT_GE(clock.elapsed(), MarkdownCodeCopyButton::kFeedbackMilliseconds - 100);
  EXPECT_EQ(button->accessibleName(), copy);
  EXPECT_EQ(button->tintColor(), idleTint);

  // Without an action the click only shows the feedback.
  button->copyAction = nullptr;
  button->click();
  EXPECT_TRUE(button->showsCopiedFeedback());
  EXPECT_EQ(copies, 1);
}

// The button is drawn again in the words and tint of a language or appearance switched to while it stands.
TEST(MarkdownCodeCopyButton, FollowsALanguageAndAnAppearanceSwitch) {
  MarkdownTheme::setDarkAppearance(false);
  QString language = QStringLiteral("en");
  // The lookup holds a reference to the local language, so assigning that variable switches every
  // later lookup. Under "zh-Hans" no branch matches and the key itself comes back, which is why
  // the Chinese words are expected below.
  localization::setLookup([&language](const QString& key, const QString&) {
    if (language == QStringLiteral("en") && key == QStringLiteral("复制")) return QStringLiteral("Copy");
    if (language == QStringLiteral("en") && key == QStringLiteral("已复制")) return QStringLiteral("Copied");
    return key;
  });
  MarkdownCodeCopyButton button;
  EXPECT_EQ(button.accessibleName(), QStringLiteral("Copy"));
  const QColor light = button.tintColor();
  language = QStringLiteral("zh-Hans");
  QEvent languageChange(QEvent::LanguageChange);
  // sendEvent delivers before it returns and leaves ownership with the caller, so the event can
  // live on the stack, be sent again later, and have its effect checked at once.
  QApplication::sendEvent(&button, &languageChange);
  EXPECT_EQ(button.accessibleName(), QStringLiteral("复制"));
  EXPECT_EQ(button.toolTip(), QStringLiteral("复制"));
  MarkdownTheme::setDarkAppearance(true);
  QEvent paletteChange(QEvent::PaletteChange);
  QApplication::sendEvent(&button, &paletteChange);
  EXPECT_EQ(button.tintColor(), MarkdownTheme::secondaryLabelColor());
  // Without this, a button that ignored the switch would pass if both appearances shared one tint.
  EXPECT_NE(button.tintColor(), light);
  MarkdownTheme::setDarkAppearance(false);

  // A switch while the check mark shows: its words, and the tooltip that tells what a click does, follow too.
  MarkdownCodeCopyButton clicked;
  // Created while the language is still "zh-Hans", so the English words expected below can only
  // come from the event.
  clicked.click();
  ASSERT_TRUE(clicked.showsCopiedFeedback());
  language = QStringLiteral("en");
  QApplication::sendEvent(&clicked, &languageChange);
  EXPECT_TRUE(clicked.showsCopiedFeedback());
  EXPECT_EQ(clicked.accessibleName(), QStringLiteral("Copied"));
  // During feedback the two texts differ: the accessible name reports the copy just made, the
  // tooltip still names the action.
  EXPECT_EQ(clicked.toolTip(), QStringLiteral("Copy"));
  // The lookup refers to a local variable and must not outlive it.
  localization::setLookup({});
}

}  // namespace
}  // namespace tessaril::markdown
