#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Zentarik
{
// ZentarikNDI/NDIToolStatesData.h; kept out of moc's sight.
enum class NDIToolState : std::uint8_t;

// The colour of a tool state, the same in the table and the volume view: green ok, amber partly out,
// orange out of volume, red missing, grey off or disabled.
QColor toolStateColour(NDIToolState state);

// Where the camera sees the tools: a top and a side projection of camera space (millimetres) with each
// tool's position in its state's colour, the stray markers and the camera, redrawn with every frame the
// panel shows.
//
// Outline: the device lists its characterised volumes ("SFLIST:03") as a shape character and six
// numbers, but what those numbers mean is not confirmed against a real device. So the view draws no
// volume outline made from them: it names the selected volume as the device listed it, and draws the
// extent of everything it has seen since it was cleared (tools and strays, dashed), so the picture stays
// to scale as tools move. A tool without a pose keeps its last position, drawn hollow.
class VolumeView : public QWidget
{
    Q_OBJECT

public:
    struct Tool
    {
        std::string id;
        QString name;
        NDIToolState state{};
        std::optional<std::array<double, 3>> position; // mm, camera space; none without a pose
    };

    explicit VolumeView(QWidget* parent = nullptr);

    // One frame: every tool of it, and the stray markers.
    void showFrame(const std::vector<Tool>& tools, const std::vector<std::array<double, 3>>& strays);
    // The selected volume as the device lists it ("" none known yet).
    void setVolumeName(const QString& name);
    // Forgets tools, strays and the seen extent (a closed or newly opened stream).
    void clear();

    // What the view holds, for tests and the screenshots' captions.
    const std::vector<Tool>& tools() const { return m_tools; }
    const std::vector<std::array<double, 3>>& strays() const { return m_strays; }
    // The last known position of a tool (hollow in the picture when it has no pose now).
    std::optional<std::array<double, 3>> lastPosition(const std::string& id) const;
    // The caption below the projections.
    QString caption() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // A projection: which camera axes go right and down, and its title.
    struct Projection
    {
        int horizontal;     // camera axis drawn to the right (0 x, 1 y, 2 z)
        double hSign;       // +1 / -1
        int vertical;       // camera axis drawn downwards
        double vSign;       // +1 / -1
        const char* title;  // "Top (x, depth)" ...
        const char* hLabel; // axis names at the edges
        const char* vLabel;
    };
    void extend(const std::array<double, 3>& p);
    void paintProjection(class QPainter& painter, const QRectF& area, const Projection& projection) const;

    std::vector<Tool> m_tools;
    std::vector<std::array<double, 3>> m_strays;
    std::map<std::string, std::array<double, 3>> m_lastPositions;
    QString m_volumeName;
    bool m_seen = false;
    std::array<double, 3> m_min{};
    std::array<double, 3> m_max{};
};

} // namespace Zentarik
