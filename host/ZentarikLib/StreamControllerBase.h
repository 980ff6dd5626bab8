#pragma once

#include <ZentarikCore/Signal.h>
#include <ZentarikLib/Controller.h>

class QVBoxLayout;

namespace Zentarik
{
class PropertiesWidget;
class Stream;
class StreamIoAlgorithm;

/// Base of the panels of stream algorithms: holds the algorithm's stream once `init` ran, and keeps the
/// stream's configuration and a PropertiesWidget in sync. A derived panel fills the properties-widget and
/// main-layout members and connects the widget's parameterChanged to onParameterChanged.
/// GUI thread only; the algorithm (and its stream) must outlive the panel.
class StreamControllerBase : public AlgorithmController, public SignalReceiver
{
    Q_OBJECT

public:
    /// `buildDefaultPanel`: `init` itself builds a panel of just the stream's parameters (for streams
    /// without a panel of their own); a derived panel that builds its own passes false.
    StreamControllerBase(StreamIoAlgorithm* algorithm, bool buildDefaultPanel);
    ~StreamControllerBase() override;

    /// Takes the algorithm's stream (null if it has none yet); builds the default panel if asked to.
    void init() override;

    StreamIoAlgorithm* streamAlgorithm() const { return m_streamAlgorithm; }
    /// The stream taken at `init`, or null.
    Stream* stream() const { return m_stream; }
    PropertiesWidget* propertiesWidget() const { return m_propertiesWidget; }

public slots:
    /// Writes the block edited in the properties widget to the stream's `configure`.
    virtual void onParameterChanged();
    /// Shows the stream's current `configuration` in the properties widget.
    virtual void updatePropertiesWidget();

protected:
    Stream* m_stream = nullptr;
    PropertiesWidget* m_propertiesWidget = nullptr;
    QVBoxLayout* m_mainLayout = nullptr;

private:
    StreamIoAlgorithm* m_streamAlgorithm;
    bool m_buildDefaultPanel;
};
} // namespace Zentarik
