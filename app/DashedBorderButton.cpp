#include "app/DashedBorderButton.hpp"

#include <QPainter>
#include <QPen>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace plenzo {

DashedBorderButton::DashedBorderButton(QWidget* parent) : QPushButton(parent) {
    // No bezel and a clear background: the outline is the whole frame.
    setFlat(true);
    setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    updateBorder(true);
}

void DashedBorderButton::updateBorder(bool dashed) {
    dashed_ = dashed;
    update();
}

QVector<qreal> DashedBorderButton::dashLengths() const {
    if (!dashed_) return {};
    return {5.0, 3.0};
}

QPainterPath DashedBorderButton::borderPath() const {
    // Built from the bounds at paint time, so the outline follows the layout;
    // inset by half the line so that the stroke is not clipped at the edges.
    const qreal inset = lineWidth_ / 2.0;
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), cornerRadius_, cornerRadius_);
    return path;
}

void DashedBorderButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // Only the label: the flat style would otherwise still draw a focus or press frame.
    painter.drawControl(QStyle::CE_PushButtonLabel, option);

    painter.setRenderHint(QPainter::Antialiasing);
    // Flat caps: square ones would lengthen every dash by a line width and all
    // but close the gaps.
    QPen pen(strokeColor_, lineWidth_, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    if (dashed_) {
        // Qt measures dashes in line widths; the lengths are given in points.
        QVector<qreal> pattern;
        for (qreal length : dashLengths()) pattern << length / lineWidth_;
        pen.setDashPattern(pattern);
    }
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(borderPath());
}

} // namespace plenzo
