/*
 * Builds a fixed-width card from a static table of text keys: a title, then one row of two labels
 * per table entry. The constructor does the whole job once, translating the keys, naming the
 * labels by row number and finally fixing the height to what the wrapped text needs. Painting adds
 * just the rounded background and border behind the labels.
 */
#include "ui/graph/GraphInteractionHelp.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/graph/SceneItems.hpp"
#include "ui/kit/Theme.hpp"

namespace tessaril::ui::canvas {

const std::array<std::pair<const char*, const char*>, 13>& GraphInteractionHelp::rows() {
    // The table is built on the first call and shared afterwards, so the returned reference stays
    // valid. Its size is part of the type: adding a row means changing 13 here and in the header,
    // and a row short would leave a pair of null keys.
    static const std::array<std::pair<const char*, const char*>, 13> table{{
        {"选中文件", "单击节点；Command＋单击可多选"},
        {"框选文件", "在空白处按住鼠标左键拖拽"},
        {"移动文件", "拖动已选节点；多选时整组移动"},
        {"建立连接", "拖到目标文件后松开，或多选后右键"},
        {"快速添加标签", "展开上方标签后，将一个或多个选中节点拖到标签胶囊并确认"},
        {"导入文件", "从 Finder 或照片拖入；落在节点上可导入并建立手动连接"},
        {"断开连接", "右键节点断开全部或已选连接；右键连线断开单条"},
        {"查看详情", "双击节点"},
        {"快速预览", "选中一个文件后按空格键"},
        {"切换选择", "选中一个文件后按方向键"},
        {"平移画布", "触控板双指滑动，或按住 Option 在空白处拖拽"},
        {"缩放画布", "触控板双指捏合，或使用左下角缩放按钮"},
        {"查找文件", "按 Command＋F 查找当前连接图中的文件名；回车跳到下一个，Esc 关闭"},
    }};
    return table;
}

GraphInteractionHelp::GraphInteractionHelp(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("links.graph.help"));
    setFixedWidth(330);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);
    auto* title = new QLabel(items::text("连接图操作"), this);
    title->setObjectName(QStringLiteral("links.graph.help.title"));
    title->setFont(uiFont(13, QFont::DemiBold));
    // A label's palette can't be edited in place, so it is copied, changed and set again.
    QPalette titlePalette = title->palette();
    titlePalette.setColor(QPalette::WindowText, palette::primaryText());
    title->setPalette(titlePalette);
    layout->addWidget(title);
    // Numbers the object names, so the gesture and the explanation of one row end in the same
    // number, starting at 0.
    int index = 0;
    for (const auto& [gestureKey, explanationKey] : rows()) {
        auto* row = new QHBoxLayout();
        row->setSpacing(12);
        auto* gesture = new QLabel(items::text(gestureKey), this);
        gesture->setObjectName(QStringLiteral("links.graph.help.gesture.%1").arg(index));
        gesture->setFont(uiFont(12));
        gesture->setFixedWidth(65);
        gesture->setWordWrap(true);
        gesture->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        QPalette secondary = gesture->palette();
        secondary.setColor(QPalette::WindowText, palette::secondaryText());
        gesture->setPalette(secondary);
        auto* explanation = new QLabel(items::text(explanationKey), this);
        explanation->setObjectName(QStringLiteral("links.graph.help.explanation.%1").arg(index));
        explanation->setFont(uiFont(12));
        explanation->setWordWrap(true);
        explanation->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        QPalette primary = explanation->palette();
        primary.setColor(QPalette::WindowText, palette::primaryText());
        explanation->setPalette(primary);
        row->addWidget(gesture, 0, Qt::AlignTop);
        // The stretch of 1 gives the explanation what the row has left: 330 less 32 of padding, 65
        // of gesture and 12 of spacing, which is 221.
        row->addWidget(explanation, 1, Qt::AlignTop);
        layout->addLayout(row);
        ++index;
    }
    // Wrapped explanations need the height for the fixed width, not the one-line hint.
    setFixedHeight(layout->totalHeightForWidth(330));
}

void GraphInteractionHelp::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette::themeBorderColor(), 1));
    painter.setBrush(palette::chromeBackground());
    // Half a unit of inset centres the 1-wide border inside the widget; without it the outer half
    // of the line would be cut off.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

}  // namespace tessaril::ui::canvas
