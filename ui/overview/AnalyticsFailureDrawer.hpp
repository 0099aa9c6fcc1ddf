#pragma once

#include <QAbstractListModel>
#include <QWidget>

#include <functional>
#include <vector>

#include "vault/model/ProcessingFailureCodes.hpp"

class QLabel;
class QListView;
class QStackedWidget;

// The failure drawer of the overview page ("analytics.failure.drawer"): the title, the count line and the
// close button, then one entry per failure (item, task, the title, explanation and suggested action of its
// code, and the code), painted only while visible, or "暂时没有失败记录" for none. Names are plain text.
namespace tessaril::ui {

class FailureListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    void setFailures(std::vector<AnalyticsFailure> failures);
    const std::vector<AnalyticsFailure>& failures() const { return failures_; }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<AnalyticsFailure> failures_;
};

class AnalyticsFailureDrawer final : public QWidget {
    Q_OBJECT
public:
    static constexpr int drawerWidth = 500;
    explicit AnalyticsFailureDrawer(QWidget* parent = nullptr);
    void setFailures(std::vector<AnalyticsFailure> failures);
    const std::vector<AnalyticsFailure>& failures() const { return model_->failures(); }  // test seam
    QListView& list() const { return *list_; }  // test seam
    std::function<void()> onClose;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    FailureListModel* model_;
    QLabel* title_;
    QLabel* count_;
    QStackedWidget* body_;
    QWidget* empty_;
    QListView* list_;
    int selectableRow_ = -1;  // the entry whose texts can be selected now
};

// The entry texts of a failure's code: "error." + code + ".title", ".message", ".action".
QString failureText(const AnalyticsFailure& failure, const char* part);

}  // namespace tessaril::ui
