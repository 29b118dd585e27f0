/*
 * Builds the widgets once in the constructor and rebuilds the URL rows on each SetServing. Each
 * row holds a radio button, registered in one button group under its row index, and a Copy button
 * kept in FCopyButtons at the same index. Checking a radio button redraws the QR code, and
 * SelectedUrl maps the checked id back into FUrls. The group's ids must therefore stay equal to
 * positions in FUrls.
 */
#include "app/share_area.h"

#include "app/qr_code.h"

#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Four pixels per module keeps a URL's code (25 to 33 modules) near
// 150 pixels: small on screen, easily read by a phone camera.
constexpr int kQrModulePixels = 4;

} // namespace

TShareArea::TShareArea(QWidget* parent) : QWidget(parent)
{
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(6, 4, 6, 4);

    auto* texts = new QVBoxLayout;
    auto* caption = new QLabel(tr("<b>Share</b> — open one of these addresses on another device:"), this);
    caption->setWordWrap(true);
    texts->addWidget(caption);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    FRowsHolder = new QWidget(scroll);
    FRows = new QVBoxLayout(FRowsHolder);
    FRows->setContentsMargins(0, 0, 0, 0);
    // The stretch stays the layout's last item: rows are inserted before it and clearing stops at
    // it, so the rows stay packed at the top.
    FRows->addStretch(1);
    scroll->setWidget(FRowsHolder);
    texts->addWidget(scroll, 1);

    // A read-only field shows the whole path however long, selectable and
    // scrollable, where a label would cut it off.
    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(new QLabel(tr("Serving"), this));
    FFolderLabel = new QLineEdit(this);
    FFolderLabel->setReadOnly(true);
    FFolderLabel->setFrame(false);
    // A minimum width of 1 lets the field shrink below its text instead of widening the window for
    // a long path.
    FFolderLabel->setMinimumWidth(1);
    folderRow->addWidget(FFolderLabel, 1);
    texts->addLayout(folderRow);
    outer->addLayout(texts, 1);

    FQrLabel = new QLabel(this);
    FQrLabel->setAlignment(Qt::AlignCenter);
    FQrLabel->setToolTip(tr("Scan with a phone on the same network to open the selected address."));
    outer->addWidget(FQrLabel, 0, Qt::AlignTop);

    FChoices = new QButtonGroup(this);
    // Only the toggle to checked redraws. The button unchecked by the same switch also emits, and
    // that call is ignored.
    connect(FChoices, &QButtonGroup::idToggled, this, [this](int, bool checked) {
        if (checked)
            ShowQrCode();
    });
}

void TShareArea::SetServing(const QString& folder, const QStringList& urls)
{
    FFolder = folder;
    FUrls = urls;
    FFolderLabel->setText(folder);
    // Cursor position 0 shows the start of a long path rather than its end.
    FFolderLabel->setCursorPosition(0);
    FFolderLabel->setToolTip(folder);

    // The group is emptied before the rows are deleted, so the ids assigned below go into a group
    // that holds none of the old buttons.
    for (QAbstractButton* button : FChoices->buttons())
        FChoices->removeButton(button);
    // Takes items until only the stretch is left. Deleting a row widget deletes its radio and Copy
    // buttons, which are its children.
    while (FRows->count() > 1) {
        QLayoutItem* item = FRows->takeAt(0);
        delete item->widget();
        delete item;
    }
    FCopyButtons.clear();

    for (int index = 0; index < urls.size(); ++index) {
        auto* row = new QWidget(FRowsHolder);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        auto* choice = new QRadioButton(urls[index], row);
        choice->setToolTip(tr("Show the QR code of %1").arg(urls[index]));
        FChoices->addButton(choice, index);
        rowLayout->addWidget(choice, 1);
        auto* copy = new QPushButton(tr("Copy"), row);
        copy->setToolTip(tr("Copy %1 to the clipboard").arg(urls[index]));
        connect(copy, &QPushButton::clicked, this,
                [url = urls[index]] { QApplication::clipboard()->setText(url); });
        rowLayout->addWidget(copy);
        FCopyButtons.push_back(copy);
        FRows->insertWidget(index, row);
    }
    // SelectUrl checks button 0 and thereby redraws through the toggle handler. With an empty list
    // no button exists, so the explicit ShowQrCode call is what redraws then.
    SelectUrl(0);
    ShowQrCode();
}

QString TShareArea::SelectedUrl() const
{
    const int index = FChoices->checkedId();
    // checkedId is -1 when nothing is checked, which gives an empty string.
    return index >= 0 && index < FUrls.size() ? FUrls[index] : QString();
}

void TShareArea::SelectUrl(int index)
{
    if (QAbstractButton* button = FChoices->button(index))
        button->setChecked(true);
}

QPushButton* TShareArea::CopyButton(int index) const
{
    return index >= 0 && index < static_cast<int>(FCopyButtons.size()) ? FCopyButtons[index]
                                                                        : nullptr;
}

void TShareArea::ShowQrCode()
{
    // The image is kept as well, so QrImage returns exactly what the label shows.
    FQrImage = QrCodeImage(SelectedUrl(), kQrModulePixels);
    FQrLabel->setPixmap(QPixmap::fromImage(FQrImage));
}
