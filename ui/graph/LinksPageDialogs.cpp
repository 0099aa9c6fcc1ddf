// The Links page's dialogs: the import panel, and the confirmations and alerts the model proposes (import
// and connect, semantic exclusion, bulk disconnection, the group name, the quick tag).

#include <QDialog>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/shell/AppShellState.hpp"
#include "ui/graph/LinksPageView_impl.hpp"
#include "app/PlainMessageText.hpp"
#include "ui/kit/OpenPanelPlace.hpp"
#include "ui/kit/PanelFocusReturn.hpp"

namespace tessaril::ui::links {

using namespace view_detail;

// Opens the panel and returns at once; the chosen files arrive later through filesSelected.
// Without a store no panel is made and the result is null. Otherwise the pointer is good only
// until the panel closes, because the panel then deletes itself. The shell and the clock are
// captured by reference and have to outlive it.
QFileDialog* presentLinksImportPanel(AppShellState& shell, const platform::Clock& clock, QWidget* parent) {
    if (!shell.store) return nullptr;
    auto* panel = new QFileDialog(parent);
    panel->setObjectName("links.importPanel");
    panel->setWindowTitle(text("添加文件到 Tessaril"));
    panel->setFileMode(QFileDialog::ExistingFiles);
    panel->setLabelText(QFileDialog::Accept, text("添加"));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    placeOpenPanel(*panel);
    returnFocusWhenPanelCloses(*panel);
    // filesSelected comes when the panel is accepted, not when it is cancelled, and may carry
    // several files. The import time is read at that moment, not when the panel was opened.
    QObject::connect(panel, &QFileDialog::filesSelected, panel, [&shell, &clock](const QStringList& chosen) {
        rememberOpenPanelPlace(chosen);
        std::vector<std::filesystem::path> urls;
        for (const QString& file : chosen) urls.emplace_back(file.toStdString());
        LinksPageModel::importChosenFiles(shell, urls, clock.now());
    });
    panel->open();
    return panel;
}


namespace {
// Makes the common frame without buttons: the caller adds them, connects finished and opens the
// box, which deletes itself on closing. The title is shown as rich text to be bold, so it is
// escaped first; otherwise a < or & in it would be read as markup. The message takes its own route
// through setPlainInformativeText.
QMessageBox* confirmation(QWidget* parent, const char* name, const QString& title, const QString& message) {
    // The title leads in bold (the message box has no title bar of its own offscreen or on some desktops).
    auto* box =
        new QMessageBox(QMessageBox::NoIcon, title, QStringLiteral("<b>%1</b>").arg(title.toHtmlEscaped()),
                        QMessageBox::NoButton, parent);
    box->setObjectName(name);
    box->setTextFormat(Qt::RichText);
    setPlainInformativeText(*box, message);
    box->setStyleSheet(QStringLiteral("QLabel { min-width: 320px; }"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}
}  // namespace

// Brings the dialogs in line with the model and can be called repeatedly. The same two tests apply
// to each kind: a proposal without a dialog opens one, a dialog without a proposal is closed, and
// if both or neither exist nothing happens. The answers travel back to the model through finished.
// open() does not block, so one call can go through all the kinds.
void LinksPageView::updateDialogs() {
    auto& model = *model_;
    // Import and connect.
    if (model.proposedExternalImport() && !importDialog_) {
        auto* box = confirmation(this, "links.importConfirm", text("导入并建立手动连接？"),
                                 qs(model.externalImportMessage()));
        auto* confirm = box->addButton(text("导入并建立连接"), QMessageBox::AcceptRole);
        confirm->setObjectName("links.importConfirm.confirm");
        auto* cancel = box->addButton(text("取消"), QMessageBox::RejectRole);
        cancel->setObjectName("links.importConfirm.cancel");
        box->setEscapeButton(cancel);
        // Return and Escape both lead to the cancel button, so a stray key press cannot start the
        // import.
        box->setDefaultButton(cancel);
        // finished also follows the close() further down, when the model has already dropped the
        // proposal. The test in the second branch keeps that case from being reported as a
        // cancellation.
        connect(box, &QMessageBox::finished, this, [this, box, confirm] {
            if (box->clickedButton() == confirm)
                model_->confirmExternalImport();
            else if (model_->proposedExternalImport())
                model_->cancelExternalImport();
        });
        // Stored before the box opens, so that another updateDialogs call finds it and does not
        // open a second one.
        importDialog_ = box;
        box->open();
    } else if (!model.proposedExternalImport() && importDialog_) {
        importDialog_->close();
    }
    // Semantic exclusion.
    if (model.proposedSemanticExclusion() && !exclusionDialog_) {
        auto* box = confirmation(this, "links.exclusionConfirm", text("排除这条语义连接？"),
                                 qs(model.semanticExclusionMessage()));
        auto* exclude = box->addButton(text("排除"), QMessageBox::DestructiveRole);
        exclude->setObjectName("links.exclusionConfirm.exclude");
        auto* cancel = box->addButton(text("取消"), QMessageBox::RejectRole);
        cancel->setObjectName("links.exclusionConfirm.cancel");
        box->setEscapeButton(cancel);
        box->setDefaultButton(cancel);
        // Three endings are told apart. Exclude confirms, and the cancel button, which Escape
        // presses too, cancels. A close with no button pressed is passed on as a dismissal, and
        // only while the proposal still stands, so closing the box after the model has dropped it
        // changes nothing.
        connect(box, &QMessageBox::finished, this, [this, box, exclude, cancel] {
            if (box->clickedButton() == exclude)
                model_->confirmSemanticExclusion();
            else if (box->clickedButton() == cancel)
                model_->cancelSemanticExclusion();
            else if (model_->proposedSemanticExclusion())
                model_->dismissSemanticExclusion();
        });
        exclusionDialog_ = box;
        box->open();
    } else if (!model.proposedSemanticExclusion() && exclusionDialog_) {
        exclusionDialog_->close();
    }
    // Manual disconnections.
    if (model.proposedBulkDisconnection() && !disconnectDialog_) {
        auto* box = confirmation(this, "links.disconnectConfirm", qs(model.bulkDisconnectionTitle()),
                                 qs(model.bulkDisconnectionMessage()));
        auto* disconnect = box->addButton(text("断开连接"), QMessageBox::DestructiveRole);
        disconnect->setObjectName("links.disconnectConfirm.disconnect");
        auto* cancel = box->addButton(text("取消"), QMessageBox::RejectRole);
        cancel->setObjectName("links.disconnectConfirm.cancel");
        box->setEscapeButton(cancel);
        box->setDefaultButton(cancel);
        // Whatever ends the box other than the disconnect button counts as a cancellation,
        // including a close with no button pressed.
        connect(box, &QMessageBox::finished, this, [this, box, disconnect] {
            if (box->clickedButton() == disconnect)
                model_->confirmBulkDisconnection();
            else
                model_->cancelBulkDisconnection();
        });
        disconnectDialog_ = box;
        box->open();
    } else if (!model.proposedBulkDisconnection() && disconnectDialog_) {
        disconnectDialog_->close();
    }
    // The group name.
    if (model.isGroupAlertShown() && !groupDialog_) {
        auto* dialog = new QDialog(this);
        dialog->setObjectName("links.groupNameAlert");
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowTitle(qs(model.groupAlertTitle()));
        auto* column = new QVBoxLayout(dialog);
        auto* title =
            label("links.groupNameAlert.title", qs(model.groupAlertTitle()), 15, dialog, QFont::DemiBold);
        auto* field = new QLineEdit(qs(model.groupName), dialog);
        field->setObjectName("links.groupNameField");
        field->setPlaceholderText(text("分组名称"));
        // Each edit goes straight into the model, which is why saveGroupName() takes no argument.
        // The field already has its first text when this is connected, so filling it does not
        // write back.
        connect(field, &QLineEdit::textChanged, this,
                [this](const QString& value) { model_->groupName = value.toStdString(); });
        auto* buttons = new QHBoxLayout;
        auto* cancel = new QPushButton(text("取消"), dialog);
        cancel->setObjectName("links.groupNameAlert.cancel");
        auto* save = new QPushButton(text("保存"), dialog);
        save->setObjectName("links.groupNameAlert.save");
        save->setDefault(true);
        buttons->addStretch(1);
        buttons->addWidget(cancel);
        buttons->addWidget(save);
        column->addWidget(title);
        column->addWidget(field);
        column->addLayout(buttons);
        // The order matters. Closing emits finished, and the handler below cancels the naming if
        // the model still shows the alert. Saving first lets the model take the alert down;
        // closing first would cancel the name before it could be saved.
        connect(save, &QPushButton::clicked, dialog, [this, dialog] {
            model_->saveGroupName();
            dialog->close();
        });
        connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
        connect(dialog, &QDialog::finished, this, [this] {
            if (model_->isGroupAlertShown()) model_->cancelGroupName();
        });
        groupDialog_ = dialog;
        dialog->open();
        field->setFocus();
    } else if (!model.isGroupAlertShown() && groupDialog_) {
        groupDialog_->close();
    }
    // The quick tag.
    if (model.pendingQuickTagDrop() && !quickTagDialog_) {
        // The title carries the whole question here, so the message stays empty.
        auto* box = confirmation(this, "links.quickTagAlert", qs(model.quickTagTitle()), {});
        auto* cancel = box->addButton(text("取消"), QMessageBox::RejectRole);
        auto* add = box->addButton(text("添加标签"), QMessageBox::AcceptRole);
        add->setObjectName("links.quickTagAlert.add");
        box->setEscapeButton(cancel);
        box->setDefaultButton(cancel);
        connect(box, &QMessageBox::finished, this, [this, box, add] {
            if (box->clickedButton() == add)
                model_->confirmQuickTag();
            else
                model_->cancelQuickTag();
        });
        quickTagDialog_ = box;
        box->open();
    } else if (!model.pendingQuickTagDrop() && quickTagDialog_) {
        quickTagDialog_->close();
    }
}

}  // namespace tessaril::ui::links
