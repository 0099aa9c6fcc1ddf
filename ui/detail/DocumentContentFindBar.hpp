#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include "app/documents/DocumentFindCoordinator.hpp"
#include "ui/kit/RelationshipFindActionStyle.hpp"
#include "ui/kit/Theme.hpp"

// The find-and-replace bar of the detail area over the shell's one find coordinator. Every change of the
// search text searches at once (selecting the first match); Return goes to the next match; Escape anywhere in
// the bar closes it. The replacement rows show only while the attached view replaces (Markdown notes) and the
// disclosure is open. The bar keeps only view state; a new bar starts empty. Main thread only.
namespace tessaril::ui {

class DocumentContentFindBar final : public QWidget {
    Q_OBJECT
public:
    DocumentContentFindBar(DocumentFindCoordinator& coordinator, int focusRequestID, std::function<void()> close,
                           QWidget* parent = nullptr);

    // The find command again while the bar is open: focus the field, keep its text.
    void setFocusRequestID(int id);
    QLineEdit* searchField() const { return field_; }  // test seam
    QLineEdit* replacementField() const { return replacement_; }  // test seam
    QString counterText() const;
    std::optional<int> replacementResult() const { return replacementResult_; }  // test seam
    QSize sizeHint() const override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void queryChanged(const QString& text);
    void sync();
    void replace(bool all);
    void applyColors();

    DocumentFindCoordinator& coordinator_;
    int focusRequestID_;
    std::function<void()> close_;
    bool showsReplacement_ = false;
    std::optional<int> replacementResult_;
    QLineEdit* field_;
    RelationshipFindActionButton* disclosure_;
    QAbstractButton* clear_;
    QLabel* counter_;
    QAbstractButton* previous_;
    QAbstractButton* next_;
    QWidget* replaceRow_;
    QLineEdit* replacement_;
    QAbstractButton* replaceOne_;
    QAbstractButton* replaceAll_;
    QLabel* status_;
    ThemeAppearance coloredAppearance_ = currentAppearance();
};

}  // namespace tessaril::ui
