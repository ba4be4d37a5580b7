#pragma once

#include <QWidget>

#include <array>

class QLabel;

// The status bar along the bottom edge: three panels with centred text, the
// first two of fixed width, the third taking the rest; no size grip.
class TStatusBar : public QWidget
{
    Q_OBJECT

public:
    explicit TStatusBar(QWidget* parent = nullptr);

    // A text wider than its panel is cut with an ellipsis, its whole text
    // then the panel's tooltip; PanelText gives the whole text.
    void SetPanelText(int index, const QString& text);
    QString PanelText(int index) const;
    QLabel* Panel(int index) const { return mPanels.at(index); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void PlacePanels();
    void ShowText(int index);

    std::array<QLabel*, 3> mPanels;
    std::array<QString, 3> mTexts;
};
