// Passes over a whole document: spacing between blocks, paragraphs holding attachments, Chinese paragraphs
// with an ideographic first-line indent, and the owner mentions of AI Relay task lists.
#include "markdown/model/MarkdownServices.hpp"
#include "markdown/model/MarkdownTheme.hpp"

#include <QRegularExpression>

#include <algorithm>
#include <array>

namespace tessaril::markdown::MarkdownTheme {
namespace K = MarkdownAttributeKey;

namespace {

template <typename F>
void forEachParagraph(const AttributedText& text, F&& visit) {
  qsizetype position = 0;
  while (position < text.length()) {
    const TextRange paragraph = text.paragraphRange(position);
    visit(paragraph);
    if (paragraph.end() <= position) break;
    position = paragraph.end();
  }
}

MarkdownBlockKind kindAt(const AttributedText& text, qsizetype index) {
  return blockKindFromRaw(text.attribute(K::blockKind(), index).toString()).value_or(MarkdownBlockKind::paragraph);
}

QString trimmedParagraphText(const AttributedText& text, TextRange paragraph) {
  QString s = text.string().mid(paragraph.location, paragraph.length);
  while (!s.isEmpty() && (s.back() == u'\n' || s.back() == u'\r' || s.back() == QChar(0x2029))) s.chop(1);
  while (!s.isEmpty() && (s.front() == u'\n' || s.front() == u'\r')) s.remove(0, 1);
  return s;
}

// Whether the paragraph's text trimmed of its line breaks and of white space is empty.
bool onlySpaces(const AttributedText& text, TextRange paragraph) {
  const QString& s = text.string();
  for (qsizetype i = paragraph.location; i < paragraph.end(); ++i)
    if (!s[i].isSpace()) return false;
  return true;
}

double fontSizeAt(const AttributedText& text, qsizetype index, MarkdownBlockKind kind) {
  const QVariant value = text.attribute(DisplayKey::font, index);
  if (value.typeId() == QMetaType::QFont) return designSize(value.value<QFont>());
  return designSize(font(kind));
}

}  // namespace

namespace {
// The paragraphs that hold an attachment, in order.
std::vector<TextRange> attachmentParagraphs(const AttributedText& text) {
  std::vector<TextRange> paragraphs;
  // Run by run, without copying values: a document has many runs and few attachments.
  const auto& runs = text.runs();
  const int attachmentType = qMetaTypeId<MarkdownAttachmentRef>();
  for (size_t r = 0; r < runs.size(); ++r) {
    const QVariant* value = runs[r].attributes.find(DisplayKey::attachment);
    if (!value || value->typeId() != attachmentType) continue;
    const qsizetype end = r + 1 < runs.size() ? runs[r + 1].start : text.length();
    const TextRange paragraph = text.paragraphRange(TextRange{runs[r].start, end - runs[r].start});
    if (paragraphs.empty() || paragraphs.back().end() <= paragraph.location) paragraphs.push_back(paragraph);
  }
  return paragraphs;
}

// The unclamped styles of one attachment paragraph as the text has them.
template <typename Out>
void unclampedStyles(const AttributedText& text, TextRange paragraph, Out&& add) {
  text.enumerateAttribute(DisplayKey::paragraphStyle, paragraph, [&](TextRange r, const QVariant& v) {
    if (v.typeId() != qMetaTypeId<MarkdownParagraphStyle>()) return;
    MarkdownParagraphStyle style = v.value<MarkdownParagraphStyle>();
    if (style.maximumLineHeight > 0) {
      style.maximumLineHeight = 0;
      add(r, std::move(style));
    }
  });
}

// The styles as changes of the text: equal styles share one value, so that the runs they go to share one
// set without comparing styles.
std::vector<std::pair<TextRange, QVariant>> sharedStyleValues(
    const std::vector<std::pair<TextRange, MarkdownParagraphStyle>>& styles) {
  std::vector<std::pair<TextRange, QVariant>> changes;
  changes.reserve(styles.size());
  struct Known {
    const MarkdownParagraphStyle* style = nullptr;
    QVariant value;
  };
  std::array<Known, 8> recent{};
  size_t nextRecent = 0;
  for (const auto& change : styles) {
    const TextRange& range = change.first;
    const MarkdownParagraphStyle& style = change.second;
    const auto found = std::find_if(recent.begin(), recent.end(),
                                    [&](const Known& known) { return known.style && *known.style == style; });
    if (found != recent.end()) {
      changes.emplace_back(range, found->value);
      continue;
    }
    QVariant value = QVariant::fromValue(style);
    recent[nextRecent] = Known{&style, value};
    nextRecent = (nextRecent + 1) % recent.size();
    changes.emplace_back(range, std::move(value));
  }
  return changes;
}
}  // namespace

void normalizeParagraphSpacing(AttributedText& text) {
  std::vector<std::pair<TextRange, QVariant>> changes = paragraphSpacingChanges(text);
  // A note just read already has its spacing: only the paragraphs whose style would change are set again.
  const auto& runs = text.runs();
  size_t run = 0;
  auto alreadySet = [&](const std::pair<TextRange, QVariant>& change) {
    if (change.second.typeId() != qMetaTypeId<MarkdownParagraphStyle>()) return false;
    const auto& wanted = *static_cast<const MarkdownParagraphStyle*>(change.second.constData());
    const TextRange range = change.first;
    if (run < runs.size() && runs[run].start > range.location) run = 0;  // the changes come in order; if not, from the top
    while (run + 1 < runs.size() && runs[run + 1].start <= range.location) ++run;
    for (size_t r = run; r < runs.size() && runs[r].start < range.end(); ++r) {
      const QVariant* present = runs[r].attributes.find(DisplayKey::paragraphStyle);
      if (!present || present->typeId() != qMetaTypeId<MarkdownParagraphStyle>() ||
          !(*static_cast<const MarkdownParagraphStyle*>(present->constData()) == wanted))
        return false;
    }
    return true;
  };
  std::erase_if(changes, alreadySet);
  if (!changes.empty()) text.addAttributeToRanges(DisplayKey::paragraphStyle, changes);
}

std::vector<std::pair<TextRange, QVariant>> paragraphSpacingChanges(const AttributedText& text) {
  // Styles are computed for the whole walk first and set in one pass at the end.
  std::vector<std::pair<TextRange, MarkdownParagraphStyle>> styles;
  struct Previous {
    size_t change;  // index into `styles`
    MarkdownBlockKind kind;
  };
  std::optional<Previous> previous;
  double blank = 0;
  auto reset = [&] {
    previous.reset();
    blank = 0;
  };
  // The theme's style and font size of each kind, looked up once per walk.
  struct Theme {
    MarkdownBlockKind kind;
    MarkdownParagraphStyle style;
    double fontSize;
  };
  std::vector<Theme> themes;
  auto themeOf = [&](MarkdownBlockKind kind) -> const Theme& {
    for (const Theme& known : themes)
      if (known.kind == kind) return known;
    themes.push_back(Theme{kind, paragraphStyle(kind), font(kind).pointSizeF()});
    return themes.back();
  };
  // The kind a raw value names, read once per text: the document's sets share a few raw texts, which stay
  // alive (and so keep their addresses) while the walk lasts.
  std::vector<std::pair<const QChar*, MarkdownBlockKind>> kinds;
  auto kindOf = [&](const QVariant* raw) {
    if (!raw) return MarkdownBlockKind::paragraph;
    if (raw->typeId() != QMetaType::QString)
      return blockKindFromRaw(raw->toString()).value_or(MarkdownBlockKind::paragraph);
    const QString& name = *static_cast<const QString*>(raw->constData());
    for (const auto& [address, known] : kinds)
      if (address == name.constData() && !name.isEmpty()) return known;
    const MarkdownBlockKind kind = blockKindFromRaw(name).value_or(MarkdownBlockKind::paragraph);
    if (!name.isEmpty() && kinds.size() < 32) kinds.emplace_back(name.constData(), kind);
    return kind;
  };
  // The paragraphs come in order: the run of each one's first character is found by walking forward.
  const auto& runs = text.runs();
  size_t run = 0;
  auto attributesAt = [&](qsizetype at) -> const Attributes& {
    while (run + 1 < runs.size() && runs[run + 1].start <= at) ++run;
    return runs[run].attributes;
  };
  std::vector<TextRange> paragraphs;
  forEachParagraph(text, [&](TextRange r) { paragraphs.push_back(r); });
  styles.reserve(paragraphs.size());
  for (const TextRange& range : paragraphs) {
    const qsizetype at = range.location;
    // The paragraph's first character, looked up once (the text does not change during the walk).
    const Attributes& first = attributesAt(at);
    const QVariant* styleValue = first.find(DisplayKey::paragraphStyle);
    if (!styleValue || styleValue->typeId() != qMetaTypeId<MarkdownParagraphStyle>()) {
      reset();
      continue;
    }
    const MarkdownParagraphStyle& style = *static_cast<const MarkdownParagraphStyle*>(styleValue->constData());
    const MarkdownBlockKind kind = kindOf(first.find(K::blockKind()));
    if (style.hasTextBlock) {
      if (kind == MarkdownBlockKind::codeBlock || first.contains(K::calloutType())) {
        if (previous && previous->kind == MarkdownBlockKind::paragraph) styles[previous->change].second.paragraphSpacing = 0;
      }
      reset();
      continue;
    }
    const bool flowing = kind == MarkdownBlockKind::paragraph || isHeading(kind) ||
                         kind == MarkdownBlockKind::bulletList || kind == MarkdownBlockKind::orderedList ||
                         kind == MarkdownBlockKind::taskList;
    if (!flowing) {
      reset();
      continue;
    }
    const Theme& known = themeOf(kind);
    const MarkdownParagraphStyle& theme = known.style;
    const QVariant* fontValue = first.find(DisplayKey::font);
    const double size = fontValue && fontValue->typeId() == QMetaType::QFont
                            ? static_cast<const QFont*>(fontValue->constData())->pointSizeF()
                            : known.fontSize;
    const double s = size / known.fontSize;
    MarkdownParagraphStyle w = style;
    w.paragraphSpacing = s * theme.paragraphSpacing;
    w.paragraphSpacingBefore = s * theme.paragraphSpacingBefore;
    w.minimumLineHeight = s * theme.minimumLineHeight;
    w.maximumLineHeight = s * theme.maximumLineHeight;
    w.lineSpacing = s * theme.lineSpacing;
    if (kind == MarkdownBlockKind::paragraph && onlySpaces(text, range)) {
      w.paragraphSpacing = 0;
      w.paragraphSpacingBefore = 0;
      blank += w.minimumLineHeight;
      styles.emplace_back(range, std::move(w));
      continue;
    }
    if (previous) {
      MarkdownParagraphStyle& p = styles[previous->change].second;
      double m = 0;
      if (blank == 0 && previous->kind == MarkdownBlockKind::paragraph && kind == MarkdownBlockKind::paragraph) {
        p.paragraphSpacing = 0;
      } else if (previous->kind == MarkdownBlockKind::heading1 || previous->kind == MarkdownBlockKind::heading2) {
        m = 0.3 * fontSizeAt(text, styles[previous->change].first.location, previous->kind);
      }
      const double z = std::max(p.paragraphSpacing - m, 0.0);
      const double g = std::max(z, w.paragraphSpacingBefore) - blank;
      if (g >= 0) {
        p.paragraphSpacing = m + std::min(z, g);
        w.paragraphSpacingBefore = std::max(g - z, 0.0);
      } else {
        p.paragraphSpacing = m;
        w.paragraphSpacingBefore = 0;
      }
    } else if (at == 0) {
      w.paragraphSpacingBefore = 0;
    }
    styles.emplace_back(range, std::move(w));
    previous = Previous{styles.size() - 1, kind};
    blank = 0;
  }
  // Paragraphs holding an attachment are then unclamped (as unclampAttachmentParagraphs does), here on the
  // styles about to be set, so that the document's runs are changed once.
  std::vector<std::pair<TextRange, MarkdownParagraphStyle>> unclamped;
  for (const TextRange& paragraph : attachmentParagraphs(text)) {
    const auto found = std::lower_bound(styles.begin(), styles.end(), paragraph.location,
                                        [](const auto& change, qsizetype location) { return change.first.location < location; });
    if (found != styles.end() && found->first == paragraph) {
      if (found->second.maximumLineHeight > 0) found->second.maximumLineHeight = 0;
    } else {
      // No change covers it: its styles stay as they are before the unclamping.
      unclampedStyles(text, paragraph,
                      [&](TextRange r, MarkdownParagraphStyle style) { unclamped.emplace_back(r, std::move(style)); });
    }
  }
  if (!unclamped.empty()) {
    styles.insert(styles.end(), std::make_move_iterator(unclamped.begin()), std::make_move_iterator(unclamped.end()));
    std::stable_sort(styles.begin(), styles.end(),
                     [](const auto& a, const auto& b) { return a.first.location < b.first.location; });
  }
  return sharedStyleValues(styles);
}

void unclampAttachmentParagraphs(AttributedText& text) {
  std::vector<std::pair<TextRange, QVariant>> changes;
  for (const TextRange& paragraph : attachmentParagraphs(text))
    unclampedStyles(text, paragraph,
                    [&](TextRange r, const MarkdownParagraphStyle& style) { changes.emplace_back(r, QVariant::fromValue(style)); });
  text.addAttributeToRanges(DisplayKey::paragraphStyle, changes);
}

bool mayJoinChineseIndentedParagraphs(const AttributedText& text) {
  // Only a paragraph that begins with two ideographic spaces joins the one before it.
  return QStringView(text.string()).contains(QStringView(u"\u3000\u3000"));
}

void joinChineseIndentedParagraphs(AttributedText& text) {
  if (!mayJoinChineseIndentedParagraphs(text)) return;
  std::vector<TextRange> paragraphs;
  forEachParagraph(text, [&](TextRange r) { paragraphs.push_back(r); });
  auto chinese = [](const QString& s) { return services::containsHanIdeograph(s) && services::isDominantlyChinese(s); };
  std::vector<std::pair<TextRange, QVariant>> changes;
  for (size_t i = 0; i + 1 < paragraphs.size(); ++i) {
    const TextRange first = paragraphs[i];
    // The next paragraph must begin (after line breaks) with two ideographic spaces: checked first, in
    // place, as most paragraphs do not.
    const QString& s = text.string();
    qsizetype p = paragraphs[i + 1].location;
    const qsizetype e = paragraphs[i + 1].end();
    while (p < e && (s[p] == u'\n' || s[p] == u'\r')) ++p;
    if (e - p < 2 || s[p] != QChar(0x3000) || s[p + 1] != QChar(0x3000)) continue;
    // A plain paragraph: no kind, kind paragraph, or a kind that is no kind of the model (read as a paragraph,
    // as every reader of the kind does).
    if (kindAt(text, first.location) != MarkdownBlockKind::paragraph) continue;
    const QString t2 = trimmedParagraphText(text, paragraphs[i + 1]);
    if (!t2.startsWith(QStringLiteral("\u3000\u3000"))) continue;
    if (!chinese(t2.mid(2)) || !chinese(trimmedParagraphText(text, first))) continue;
    const QVariant styleValue = text.attribute(DisplayKey::paragraphStyle, first.location);
    if (styleValue.typeId() != qMetaTypeId<MarkdownParagraphStyle>()) continue;
    MarkdownParagraphStyle style = styleValue.value<MarkdownParagraphStyle>();
    style.paragraphSpacing = 0;
    changes.emplace_back(first, QVariant::fromValue(style));
  }
  text.addAttributeToRanges(DisplayKey::paragraphStyle, changes);
}

bool isRelayDocument(const AttributedText& text) {
  for (const char* language : {"en", "zh-Hans", "zh-Hant"}) {
    const QString prefix = services::relayTitlePrefix(QString::fromLatin1(language));
    if (!prefix.isEmpty() && text.string().startsWith(prefix + u'-')) return true;
  }
  return false;
}

void applyRelayTaskOwners(AttributedText& text) {
  if (!isRelayDocument(text)) return;
  std::vector<TextRange> owned;
  text.enumerateAttribute(K::taskOwner(), TextRange{0, text.length()}, [&](TextRange r, const QVariant& v) {
    if (v.isValid()) owned.push_back(r);
  });
  for (const TextRange& r : owned) {
    text.removeAttribute(K::taskOwner(), r);
    text.removeAttribute(DisplayKey::background, r);
    text.removeAttribute(DisplayKey::toolTip, r);
    text.addAttribute(DisplayKey::foreground, labelColor(), r);
  }
  static const QRegularExpression mention(QStringLiteral("^\u2610 @[^\\s@]+(?=[ \\t])"),
                                          QRegularExpression::UseUnicodePropertiesOption);
  std::vector<TextRange> paragraphs;
  forEachParagraph(text, [&](TextRange r) { paragraphs.push_back(r); });
  for (const TextRange& paragraph : paragraphs) {
    if (kindAt(text, paragraph.location) != MarkdownBlockKind::taskList) continue;
    const auto match = mention.match(trimmedParagraphText(text, paragraph));
    if (!match.hasMatch()) continue;
    const auto canonical = services::knownRelayOwner(match.captured(0).mid(3).trimmed());
    if (!canonical) continue;
    const TextRange target{paragraph.location + 2, match.capturedLength() - 2};
    text.addAttribute(K::taskOwner(), *canonical, target);
    text.addAttribute(DisplayKey::foreground, systemBlueColor(), target);
  }
}

bool isChineseInputSource(const std::optional<QString>& identifier) {
  if (!identifier) return false;
  const QString lower = identifier->toLower();
  for (const char* word : {"chinese", "pinyin", "scim", "tcim", "zhuyin", "cangjie", "wubi", "shuangpin"})
    if (lower.contains(QLatin1String(word))) return true;
  return false;
}

namespace {
bool isCJKIdeographAt(const QString& s, qsizetype i) {
  if (i >= s.size()) return false;
  char32_t u = s[i].unicode();
  if (QChar::isHighSurrogate(u) && i + 1 < s.size()) u = QChar::surrogateToUcs4(s[i], s[i + 1]);
  return (u >= 0x3400 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF) || (u >= 0x20000 && u <= 0x2FA1F);
}
}  // namespace

std::optional<Replacement> indentTypingReplacement(const QString& documentText, const QString& typed,
                                                   qsizetype location, qsizetype n, bool chineseInput) {
  if (location < 0 || n < 0 || location + n > documentText.size()) return std::nullopt;
  qsizetype c = location;
  while (c > 0 && !isParagraphSeparator(documentText[c - 1])) --c;
  const QString prefix = documentText.mid(c, location - c);
  for (QChar ch : prefix)
    if (ch != u' ' && ch != QChar(0x2002)) return std::nullopt;
  if (typed == QStringLiteral(" ") && n == 0) {
    if (chineseInput || isCJKIdeographAt(documentText, location))
      return Replacement{TextRange{location, 0}, QString(QChar(0x2002))};
    return std::nullopt;
  }
  if (prefix.contains(u' ') && isCJKIdeographAt(typed, 0)) {
    QString converted = prefix;
    converted.replace(u' ', QChar(0x2002));
    return Replacement{TextRange{c, location - c + n}, converted + typed};
  }
  return std::nullopt;
}

}  // namespace tessaril::markdown::MarkdownTheme
