#include "ui/StatusBar.h"

#include <QLabel>

#include <algorithm>

namespace {

constexpr int PanelWidths[] = {120, 120};

} // namespace

TStatusBar::TStatusBar(QWidget* parent)
    : QWidget(parent)
{
    for (QLabel*& panel : mPanels) {
        panel = new QLabel(this);
        panel->setAlignment(Qt::AlignCenter);
        panel->setTextFormat(Qt::PlainText);
        panel->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
        // A long hint is cut off at the panel's edge instead of widening it.
        panel->setMinimumWidth(0);
        panel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    }
    PlacePanels();
}

void TStatusBar::SetPanelText(int index, const QString& text)
{
    mTexts.at(size_t(index)) = text;
    ShowText(index);
}

QString TStatusBar::PanelText(int index) const
{
    return mTexts.at(size_t(index));
}

void TStatusBar::ShowText(int index)
{
    QLabel* panel = mPanels.at(size_t(index));
    const QString& text = mTexts.at(size_t(index));
    // Centred text wider than the panel would lose both its ends.
    const int room = std::max(0, panel->contentsRect().width() - 2 * panel->margin() - 4);
    const QString shown = panel->fontMetrics().elidedText(text, Qt::ElideRight, room);
    panel->setText(shown);
    panel->setToolTip(shown == text ? QString() : text);
}

void TStatusBar::resizeEvent(QResizeEvent* event)
{
    PlacePanels();
    QWidget::resizeEvent(event);
}

void TStatusBar::PlacePanels()
{
    int left = 0;
    for (int i = 0; i < 2; ++i) {
        mPanels[i]->setGeometry(left, 0, PanelWidths[i], height());
        left += PanelWidths[i];
    }
    mPanels[2]->setGeometry(left, 0, std::max(0, width() - left), height());
    for (int i = 0; i < 3; ++i)
        ShowText(i);
}
