#include "ui/window/StandardModalContent.hpp"

#include <QLayout>
#include <QVBoxLayout>
#include <QWidget>

#include "ui/kit/Theme.hpp"

namespace tessaril::ui {

QWidget* makeStandardModalContent(QWidget* header, QWidget* content, QWidget* footer, QWidget* parent) {
    auto* frame = new QWidget(parent);
    frame->setObjectName("modal.standardContent");
    // The default font of everything inside that does not choose its own.
    frame->setFont(uiFont(14));
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(20, 20, 20, 32);
    layout->setSpacing(20);
    if (header) {
        header->setSizePolicy(header->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        layout->addWidget(header);
    }
    // The content fills what is left; what it shows inside starts at its top-leading corner.
    if (content) layout->addWidget(content, 1);
    if (footer) {
        footer->setSizePolicy(footer->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        // A footer that spreads its own row (a stretch between leading and trailing items) spans the panel;
        // one that only holds its buttons keeps its own width at the trailing end.
        const bool spreads = (footer->sizePolicy().expandingDirections() & Qt::Horizontal) ||
                             (footer->layout() && (footer->layout()->expandingDirections() & Qt::Horizontal));
        layout->addWidget(footer, 0, spreads ? Qt::Alignment() : Qt::Alignment(Qt::AlignRight));
    }
    return frame;
}

}  // namespace tessaril::ui
