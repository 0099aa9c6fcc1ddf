#pragma once

// The note editor page over a real vault, shown offscreen in a host widget: a note opened through the shell,
// the page at a size, grabs of it (with its open popups) and widgets found by name.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QTest>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/note-editor/NotePageFixture.hpp"
#include "tests/support/UiHarness.hpp"
#include "ui/editor/MarkdownEditorController.hpp"
#include "ui/editor/NoteEditorView.hpp"
#include "ui/editor/WYSIWYGMarkdownTextView.hpp"

namespace tessaril::ui::editor {

class NoteEditorPageTest : public NotePageFixture {
protected:
    static constexpr int kWait = 60'000;
    static constexpr const char* kLongNote =
        "# 项目计划 Project plan\n\n"
        "The first paragraph of a long note explains what the plan is for and who reads it, in enough words to wrap.\n\n"
        "## 时间表 Timeline\n\n"
        "1. 需求 requirements\n2. 设计 design\n3. 实现 implementation\n\n"
        "## Risks and a very long heading that does not fit into the outline panel at its default width\n\n"
        "- [ ] check the budget\n- [x] book the room\n\n"
        "> 引用一段话。\n\n"
        "```\nlet answer = 42\n```\n\n"
        "| 列 A | 列 B |\n| --- | --- |\n| 1 | 2 |\n\n"
        "### Notes\n\nLast words.\n";

    VaultItem openNote(const std::string& text, const std::string& folder = "inbox") {
        VaultItem note = store->createNote(folder);
        if (!text.empty()) note = store->saveNoteText(note.id, text, false);
        shell->items = store->fetchAllItems();
        shell->openItem(note);
        EXPECT_TRUE(QTest::qWaitFor([&] { return shell->activeNote() && shell->activeNote()->id == note.id &&
                                                 !shell->isOpeningDetailItem(); }, kWait));
        return note;
    }

    NoteEditorView& showPage(QSize size) {
        host = std::make_unique<QWidget>();
        host->resize(size);
        // The page stays on screen for each note opened after this one, as a content surface that keeps its
        // page would hand it over (before the page itself hears of the new note).
        QObject::connect(shell.get(), &AppShellState::published, host.get(), [this](const QString& name) {
            if (page && name == QLatin1String("activeNote") && shell->activeNote()) page->setItemID(shell->activeNote()->id);
        });
        page = new NoteEditorView(*shell, shell->activeNote()->id, host.get());
        page->setGeometry(QRect(QPoint(0, 0), size));
        host->show();
        if (auto* view = page->editor()->textView()) view->setFocus();
        settle();
        return *page;
    }

    std::filesystem::path grab(const std::string& name, QWidget* widget = nullptr) {
        settle();
        const auto directory = test::UiHarness::artifactsDirectory() / "note-editor";
        std::filesystem::create_directories(directory);
        const auto path = directory / (name + ".png");
        QPixmap picture = (widget ? widget : host.get())->grab();
        if (!widget) {
            QPainter painter(&picture);
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (top == host.get() || !top->isVisible() || !(top->windowFlags() & Qt::Popup)) continue;
                painter.drawPixmap(top->geometry().topLeft() - host->mapToGlobal(QPoint(0, 0)), top->grab());
            }
        }
        picture.save(QString::fromStdString(path.string()), "PNG");
        EXPECT_TRUE(std::filesystem::exists(path));
        return path;
    }

    template <typename T = QWidget>
    T* find(const QString& name) const {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->objectName() == name) return qobject_cast<T*>(top);
            if (auto* found = top->findChild<T*>(name)) return found;
        }
        return nullptr;
    }

    NoteEditorView* page = nullptr;
};

}  // namespace tessaril::ui::editor
