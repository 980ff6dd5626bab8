/*
 * Draws tracked tools and stray markers as two flat projections of camera space, with a legend and
 * a caption below. showFrame() stores the latest frame, remembers each tool's last position and
 * widens the seen extent, then asks for a repaint. paintEvent() later splits the widget and calls
 * paintProjection() once per view, which scales everything to that extent. Last positions and
 * extent build up over frames until clear() drops them, so the picture zooms out but does not zoom
 * back in by itself.
 */
#include "VolumeView.h"

#include <ZentarikNDI/NDIToolStatesData.h>

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace Zentarik
{
namespace
{
// Room around the seen extent, mm; and the extent shown before anything was seen.
constexpr double kMarginMm = 100.0;
// Applies to both x and y, so the empty view spans -300 to 300 mm on each, and z from -1000 to 0.
constexpr double kEmptyHalfWidthMm = 300.0;
constexpr double kEmptyDepthMm = 1000.0;
// In drawing units, not mm: a tool's dot keeps its size whatever the scale.
constexpr double kToolRadius = 6.0;
constexpr int kCaptionRows = 3; // the legend, and the caption on up to two lines

struct Legend
{
    NDIToolState state;
    const char* words;
};
// Off stands for Disabled as well, since toolStateColour() gives both the same grey.
constexpr Legend kLegend[] = {
    {NDIToolState::Ok, "ok"},
    {NDIToolState::PartlyOutOfVolume, "partly out"},
    {NDIToolState::OutOfVolume, "out of volume"},
    {NDIToolState::Missing, "missing"},
    {NDIToolState::Late, "late"},
    {NDIToolState::Off, "off / disabled"},
};
} // namespace

// Used for the legend and the tool dots alike, so the two cannot disagree. Disabled, Off and any
// value not listed end at the grey after the switch.
QColor toolStateColour(NDIToolState state)
{
    switch (state)
    {
    case NDIToolState::Ok:
        return QColor(0x2f, 0x9e, 0x44);
    case NDIToolState::PartlyOutOfVolume:
        return QColor(0xe6, 0xa7, 0x00);
    case NDIToolState::OutOfVolume:
        return QColor(0xf7, 0x67, 0x07);
    case NDIToolState::Missing:
        return QColor(0xc9, 0x2a, 0x2a);
    case NDIToolState::Late:
        return QColor(0x19, 0x71, 0xc2);
    case NDIToolState::Disabled:
    case NDIToolState::Off:
        break;
    }
    return QColor(0x86, 0x8e, 0x96);
}

VolumeView::VolumeView(QWidget* parent) : QWidget(parent)
{
    setObjectName("volumeView");
    // Qt does not clear the background of such a widget, so paintEvent() must fill the whole
    // rectangle itself before drawing.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setToolTip(tr("Top and side view of camera space: tools in their state's colour (hollow: last position "
                  "of a tool without a pose), stray markers as grey crosses, the camera as a black "
                  "triangle. The dashed box is the extent of what was seen."));
}

void VolumeView::showFrame(const std::vector<Tool>& tools, const std::vector<std::array<double, 3>>& strays)
{
    m_tools = tools;
    m_strays = strays;
    for (const Tool& t : m_tools)
        if (t.position)
        {
            m_lastPositions[t.id] = *t.position;
            extend(*t.position);
        }
    for (const auto& p : m_strays)
        extend(p);
    // Only schedules a paint; several calls before the next one are merged, and the last stored
    // frame is drawn.
    update();
}

void VolumeView::setVolumeName(const QString& name)
{
    if (name == m_volumeName)
        return;
    m_volumeName = name;
    update();
}

// Keeps the volume name. The old m_min and m_max may stay, because with m_seen false the next
// point overwrites both.
void VolumeView::clear()
{
    m_tools.clear();
    m_strays.clear();
    m_lastPositions.clear();
    m_seen = false;
    update();
}

// Also answers for a tool that the current frame no longer lists, as entries are removed only by
// clear().
std::optional<std::array<double, 3>> VolumeView::lastPosition(const std::string& id) const
{
    const auto found = m_lastPositions.find(id);
    if (found == m_lastPositions.end())
        return std::nullopt;
    return found->second;
}

QString VolumeView::caption() const
{
    const QString volume = m_volumeName.isEmpty() ? tr("not listed by the device yet") : m_volumeName;
    return tr("Volume: %1. No outline: what the device's volume numbers mean is not confirmed; the dashed "
              "box is the extent of what was seen.")
        .arg(volume);
}

QSize VolumeView::sizeHint() const
{
    return {640, 260};
}

QSize VolumeView::minimumSizeHint() const
{
    return {320, 160};
}

// Grows the seen box to include p. Non-finite points are skipped: an infinite one would ruin the
// scale, and a NaN taken as the first point would stay, since comparisons with it are false.
// Points (10, 20, -900) and (-5, 40, -800) give the corners (-5, 20, -900) and (10, 40, -800).
void VolumeView::extend(const std::array<double, 3>& p)
{
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
        return;
    if (!m_seen)
    {
        m_min = p;
        m_max = p;
        m_seen = true;
        return;
    }
    for (int i = 0; i < 3; ++i)
    {
        m_min[i] = std::min(m_min[i], p[i]);
        m_max[i] = std::max(m_max[i], p[i]);
    }
}

void VolumeView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), palette().color(QPalette::Base));

    const QFontMetrics metrics(font());
    const int line = metrics.height();
    const QRectF views(4, 4, width() - 8, height() - 8 - kCaptionRows * line - 4);
    // NDI camera space: the camera at the origin, looking along -z. Top: x to the right, depth down.
    // Side: depth to the right, y up.
    const Projection top{0, 1.0, 2, -1.0, "Top", "+x", "depth (-z)"};
    // Both signs are -1 because depth is -z and screen y grows downwards. The point (50, 30, -900)
    // is thus drawn from (50, 900) in the top view and (900, -30) in the side view.
    const Projection side{2, -1.0, 1, -1.0, "Side", "depth (-z)", "+y"};
    const double gap = 8.0;
    const QRectF left(views.left(), views.top(), (views.width() - gap) / 2.0, views.height());
    const QRectF right(left.right() + gap, views.top(), left.width(), views.height());
    paintProjection(painter, left, top);
    paintProjection(painter, right, side);

    // Legend and caption.
    double x = 6.0;
    // Starts 6 units below the views, whose height already leaves these rows free.
    const double legendY = height() - kCaptionRows * line - 2;
    for (const Legend& l : kLegend)
    {
        painter.setPen(Qt::NoPen);
        painter.setBrush(toolStateColour(l.state));
        painter.drawEllipse(QPointF(x + 5, legendY + line / 2.0), 5, 5);
        painter.setPen(palette().color(QPalette::Text));
        const QString words = tr(l.words);
        painter.drawText(QPointF(x + 13, legendY + metrics.ascent()), words);
        x += 13 + metrics.horizontalAdvance(words) + 14;
    }
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(QRectF(6, legendY + line, width() - 12, 2 * line),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, caption());
}

void VolumeView::paintProjection(QPainter& painter, const QRectF& area, const Projection& p) const
{
    painter.setPen(palette().color(QPalette::Mid));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(area);
    const QFontMetrics metrics(painter.font());
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(area.adjusted(4, 2, -4, -2), Qt::AlignTop | Qt::AlignLeft, tr(p.title));
    painter.drawText(area.adjusted(4, 2, -4, -2), Qt::AlignBottom | Qt::AlignRight, tr(p.hLabel));
    painter.drawText(area.adjusted(4, 2, -4, -2), Qt::AlignTop | Qt::AlignRight, tr(p.vLabel));

    // What is shown: the camera, and what was seen (or a default extent before anything was).
    std::array<double, 3> lo{-kEmptyHalfWidthMm, -kEmptyHalfWidthMm, -kEmptyDepthMm};
    std::array<double, 3> hi{kEmptyHalfWidthMm, kEmptyHalfWidthMm, 0.0};
    if (m_seen)
        for (int i = 0; i < 3; ++i)
        {
            // Including 0 keeps the camera in view even when all points lie far from it: z seen
            // from -1500 to -900 is shown from -1600 to 100.
            lo[i] = std::min(m_min[i], 0.0) - kMarginMm;
            hi[i] = std::max(m_max[i], 0.0) + kMarginMm;
        }
    // Drawn coordinates: sign applied, so that "down" and "right" grow.
    auto hOf = [&](const std::array<double, 3>& q)
    { return p.hSign * q[static_cast<std::size_t>(p.horizontal)]; };
    auto vOf = [&](const std::array<double, 3>& q)
    { return p.vSign * q[static_cast<std::size_t>(p.vertical)]; };
    // A sign of -1 swaps the ends, so the smaller one is picked after the sign is applied: z from
    // -1600 to 100 becomes depth from -100 to 1600.
    const double h0 = std::min(p.hSign * lo[static_cast<std::size_t>(p.horizontal)],
                               p.hSign * hi[static_cast<std::size_t>(p.horizontal)]);
    const double h1 = std::max(p.hSign * lo[static_cast<std::size_t>(p.horizontal)],
                               p.hSign * hi[static_cast<std::size_t>(p.horizontal)]);
    const double v0 = std::min(p.vSign * lo[static_cast<std::size_t>(p.vertical)],
                               p.vSign * hi[static_cast<std::size_t>(p.vertical)]);
    const double v1 = std::max(p.vSign * lo[static_cast<std::size_t>(p.vertical)],
                               p.vSign * hi[static_cast<std::size_t>(p.vertical)]);
    // Leaves a text line free at top and bottom for the title and axis labels.
    const QRectF inner = area.adjusted(10, metrics.height() + 4, -10, -metrics.height() - 4);
    // One scale for both axes: distances look as they are.
    const double scale =
        std::min(inner.width() / std::max(1.0, h1 - h0), inner.height() / std::max(1.0, v1 - v0));
    // The axis that does not set the scale has room left over, which is halved to centre the
    // drawing. With 292 by 160 units for 600 by 1000 mm, the scale is 0.16, the width used is 96
    // and the left offset 98.
    const double offsetX = inner.left() + (inner.width() - (h1 - h0) * scale) / 2.0;
    const double offsetY = inner.top() + (inner.height() - (v1 - v0) * scale) / 2.0;
    auto at = [&](const std::array<double, 3>& q)
    { return QPointF(offsetX + (hOf(q) - h0) * scale, offsetY + (vOf(q) - v0) * scale); };

    painter.save();
    // Keeps tool names and markers near the edge from running into the other view; the restore()
    // at the end lifts the clip again.
    painter.setClipRect(area.adjusted(1, 1, -1, -1));
    if (m_seen)
    {
        QPen dashed(palette().color(QPalette::Mid), 1, Qt::DashLine);
        painter.setPen(dashed);
        // Flipped axes can put m_min below or to the right of m_max on screen, which would give a
        // negative width or height without normalized().
        painter.drawRect(QRectF(at(m_min), at(m_max)).normalized());
    }

    // The camera: a triangle at the origin, pointing into the volume.
    const QPointF camera = at({0.0, 0.0, 0.0});
    // One mm along -z, mapped to the screen, gives the viewing direction: down in the top view,
    // right in the side view. Dividing by its length makes the triangle's size independent of the
    // scale; a zero length, when the scale is 0, falls back to pointing down.
    const QPointF inward = at({0.0, 0.0, -1.0}) - camera;
    const double length = std::hypot(inward.x(), inward.y());
    const QPointF dir = length > 0 ? inward / length : QPointF(0, 1);
    const QPointF normal(-dir.y(), dir.x());
    QPainterPath triangle;
    triangle.moveTo(camera + dir * 10.0);
    triangle.lineTo(camera - dir * 4.0 + normal * 8.0);
    triangle.lineTo(camera - dir * 4.0 - normal * 8.0);
    triangle.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette().color(QPalette::Text));
    painter.drawPath(triangle);
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(camera + QPointF(12, -6), tr("camera"));

    // Stray markers: small grey crosses.
    painter.setPen(QPen(QColor(0x70, 0x70, 0x70), 1.5));
    for (const auto& s : m_strays)
    {
        const QPointF c = at(s);
        painter.drawLine(c + QPointF(-3, -3), c + QPointF(3, 3));
        painter.drawLine(c + QPointF(-3, 3), c + QPointF(3, -3));
    }

    // Tools: filled with a pose, hollow at their last position without one.
    for (const Tool& t : m_tools)
    {
        // Falls back to the remembered position; a tool that has had no position since the last
        // clear() is not drawn at all.
        std::optional<std::array<double, 3>> where = t.position;
        if (!where)
            where = lastPosition(t.id);
        if (!where)
            continue;
        const QColor colour = toolStateColour(t.state);
        const QPointF c = at(*where);
        // Without a fill the outline alone has to show the state's colour, so it is drawn twice as
        // thick.
        painter.setPen(QPen(colour.darker(130), t.position ? 1.0 : 2.0));
        painter.setBrush(t.position ? QBrush(colour) : QBrush(Qt::NoBrush));
        painter.drawEllipse(c, kToolRadius, kToolRadius);
        painter.setPen(palette().color(QPalette::Text));
        painter.drawText(c + QPointF(kToolRadius + 3, 4), t.name);
    }
    painter.restore();
}

} // namespace Zentarik
