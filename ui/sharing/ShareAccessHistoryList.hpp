#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>

#include <vector>

#include "vault/sharing/ShareRecords.hpp"

// The drawer's access history: one painted row per access event (up to the store's 1,000 per package), a
// model, a delegate and a list view, so that the list costs what its visible rows cost. Main thread only.
namespace tessaril::ui {

class ShareAccessEventModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { dateRole = Qt::UserRole + 1, timeRole, addressRole, detailRole, idRole };

    using QAbstractListModel::QAbstractListModel;
    // Takes the events as delivered (newest first). An equal list changes nothing; events added in front
    // of the known ones are inserted; anything else resets the model.
    void setEvents(const std::vector<SharePackageAccessEvent>& events);
    const std::vector<SharePackageAccessEvent>& events() const { return events_; }  // test seam
    // Formats the date and time texts again (the app's language changed); the rows stay.
    void refreshTexts();

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    struct Texts {
        QString date;
        QString time;
        QString detail;
    };
    static Texts textsOf(const SharePackageAccessEvent& event);
    std::vector<SharePackageAccessEvent> events_;
    std::vector<Texts> texts_;
};

// One row: the date over the time in an 82-point column, then the address over the detail text, and a
// divider under it.
class ShareAccessEventDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static constexpr int rowHeight = 58;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Where a row draws its address.
    static QRect addressRect(const QRect& row);
    // The address as selectable text: a read-only field over the painted address, nothing written back.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The list: uniform rows, per-pixel scrolling; Ctrl+C copies the selected row's address, and a click on an
// address opens it as selectable text. A change of the app's language formats the rows' texts again.
class ShareAccessHistoryList final : public QListView {
    Q_OBJECT
public:
    explicit ShareAccessHistoryList(QWidget* parent = nullptr);
    ShareAccessEventModel* eventModel() const { return model_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    ShareAccessEventModel* model_;
};

}  // namespace tessaril::ui
