/*
 * Renders DashedBorderButton offscreen with grab() and measures stroked and unstroked pixel runs
 * along the top edge. The tests compare those runs with the dash pattern the button reports, check
 * that an undashed outline has no gaps, and check the outline's bounding box and rounded corner
 * against the widget's size.
 */
#include "AppTestSupport.hpp"

#include "app/DashedBorderButton.hpp"

#include <QImage>
#include <gtest/gtest.h>

using namespace plenzo;

namespace {

// Runs of stroked / unstroked pixels along the top edge, away from the corners.
struct Runs {
    std::vector<int> on, off;
};

// A pixel counts as stroke when it is mostly opaque and each channel lies within 40 of the stroke
// colour, which allows for antialiasing.
bool isStroke(const QColor& c, const QColor& stroke) {
    return c.alpha() > 128 && std::abs(c.red() - stroke.red()) < 40 && std::abs(c.green() - stroke.green()) < 40 &&
           std::abs(c.blue() - stroke.blue()) < 40;
}

Runs topEdgeRuns(DashedBorderButton& button) {
    const QImage image = button.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    Runs runs;
    int length = 0;
    bool current = false;
    // Scans row 1 from x = 20 to width - 21, so a 200-wide button gives 160 samples and the
    // rounded corners are skipped.
    for (int x = 20; x < image.width() - 20; ++x) {
        const bool on = isStroke(image.pixelColor(x, 1), button.strokeColor());
        // A run is stored only when the state changes, so the last run is never stored. At x = 20
        // there is no earlier pixel to compare with.
        if (x > 20 && on != current) {
            (current ? runs.on : runs.off).push_back(length);
            length = 0;
        }
        current = on;
        ++length;
    }
    return runs;
}

TEST(DashedBorderButtonTest, DrawsAGreyFiveThreeDashedOutlineUntilFilled) {
    DashedBorderButton button;
    button.resize(200, 100);
    EXPECT_TRUE(button.isFlat()) << "no bezel";
    EXPECT_EQ(button.cornerRadius(), 8.0);
    EXPECT_EQ(button.lineWidth(), 2.0);
    EXPECT_EQ(button.strokeColor(), QColor(Qt::gray));
    ASSERT_TRUE(button.isDashed());
    EXPECT_EQ(button.dashLengths(), (QVector<qreal>{5.0, 3.0}));

    const Runs dashed = topEdgeRuns(button);
    ASSERT_GE(dashed.on.size(), 15u) << "160 points of edge hold about twenty 8-point periods";
    // Interior runs only: the first and last are cut by the sampling window.
    for (size_t i = 1; i + 1 < dashed.on.size(); ++i) EXPECT_NEAR(dashed.on[i], 5, 1.5) << "dash " << i;
    for (size_t i = 1; i + 1 < dashed.off.size(); ++i) EXPECT_NEAR(dashed.off[i], 3, 1.5) << "gap " << i;

    // Passing false turns off the dashes: the dash list empties and the stroke is drawn solid.
    button.updateBorder(false);
    EXPECT_TRUE(button.dashLengths().isEmpty());
    const Runs solid = topEdgeRuns(button);
    EXPECT_TRUE(solid.off.empty()) << "a filled target has an unbroken outline";
}

TEST(DashedBorderButtonTest, OutlineFollowsTheButtonsSizeAndRoundsItsCorners) {
    DashedBorderButton button;
    button.updateBorder(false);
    button.resize(120, 60);
    // The outline is inset by 1 on every side, half of the 2-wide line. At 120 by 60 this gives
    // (1, 1, 118, 58).
    EXPECT_EQ(button.borderPath().boundingRect(), QRectF(1, 1, 118, 58));
    button.resize(300, 200);
    EXPECT_EQ(button.borderPath().boundingRect(), QRectF(1, 1, 298, 198));

    const QImage image = button.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_TRUE(isStroke(image.pixelColor(150, 1), button.strokeColor()));
    // (1, 1) lies inside the corner's radius of 8, outside the rounded stroke.
    EXPECT_FALSE(isStroke(image.pixelColor(1, 1), button.strokeColor())) << "the corner is rounded off";
}

} // namespace
