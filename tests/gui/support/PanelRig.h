#pragma once
// A control panel on a real stream aimed at the simulator, as the host would show it: the panel gets the
// stream through a stream algorithm.

#include "support/GuiTestApp.h"

#include <gui/NDITrackingController.h>
#include <support/StreamTestSupport.h>

#include <ZentarikLib/StreamIoAlgorithm.h>

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>

#include <memory>
#include <string>

namespace guitest
{
/// A stream algorithm that holds a stream made elsewhere (the plugin's algorithm makes its own).
class HeldStreamAlgorithm : public Zentarik::StreamIoAlgorithm
{
public:
    explicit HeldStreamAlgorithm(Zentarik::Stream* stream) : m_stream(stream) {}
    Zentarik::Stream* stream() const override { return m_stream; }
    void releaseStream() override { m_stream = nullptr; }
    void compute() override { setStatus(Success); }

private:
    Zentarik::Stream* m_stream;
};

/// Path of a sample ROM file of the test data.
std::string romPath(const std::string& fileName);

/// The texts of the geometry labels, top to bottom.
QStringList geometryLabels(const QWidget& panel);

/// Presses and releases a button as the user would (the panel acts on `pressed`).
void press(QAbstractButton* button);

/// Finds a push button of the panel by its object name.
QPushButton* button(const QWidget& panel, const char* objectName);

/// A simulator, a stream of the type aimed at it, an algorithm holding the stream and its panel
/// (constructed and init()ed, shown). Members are destroyed panel first, simulator last.
template <Zentarik::SystemType Type> struct PanelRig
{
    explicit PanelRig(ndisim::SimulatorConfig config = Zentarik::test::simulatorConfig(Type))
        : rig(std::move(config)), algorithm(rig.stream.get())
    {
    }

    /// Builds the panel (as the controller factory and the host would) and shows it.
    Zentarik::NDITrackingController& createPanel()
    {
        panel = std::make_unique<Zentarik::NDITrackingController>(&algorithm);
        panel->init();
        panel->show();
        return *panel;
    }

    QPushButton* connectionButton() const { return button(*panel, "connectionButton"); }
    QPushButton* startButton() const { return button(*panel, "startButton"); }
    QPushButton* addTrackerButton() const { return button(*panel, "addTrackerButton"); }

    Zentarik::test::StreamRig<Type> rig;
    HeldStreamAlgorithm algorithm;
    std::unique_ptr<Zentarik::NDITrackingController> panel;
};
} // namespace guitest
