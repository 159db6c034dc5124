#pragma once
#include <QColor>
#include <QPainterPath>
#include <QPushButton>
#include <QVector>

namespace plenzo {

// A borderless drop-target button that draws its own grey rounded outline:
// dashed while its target is empty, solid once a file has been chosen.
class DashedBorderButton : public QPushButton {
    Q_OBJECT
public:
    explicit DashedBorderButton(QWidget* parent = nullptr);

    // Switches the outline between dashed and solid and redraws it.
    void updateBorder(bool dashed);

    bool isDashed() const { return dashed_; }
    double cornerRadius() const { return cornerRadius_; }
    double lineWidth() const { return lineWidth_; }
    QColor strokeColor() const { return strokeColor_; }
    // Stroke and gap lengths in points; empty for a solid line.
    QVector<qreal> dashLengths() const;
    // The outline over the button's current bounds.
    QPainterPath borderPath() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double cornerRadius_ = 8.0;
    double lineWidth_ = 2.0;
    QColor strokeColor_{Qt::gray};
    bool dashed_ = true;
};

} // namespace plenzo
