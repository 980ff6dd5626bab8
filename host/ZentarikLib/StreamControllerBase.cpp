/*
 * Links a stream's configuration to a properties widget in both directions. init fetches the
 * stream and, if asked, builds the default panel; an edit then goes to the stream through
 * onParameterChanged, and updatePropertiesWidget reads the outcome back.
 */
#include "StreamControllerBase.h"

#include <ZentarikCore/Properties.h>
#include <ZentarikLib/PropertiesWidget.h>
#include <ZentarikLib/StreamIoAlgorithm.h>
#include <ZentarikStream/Stream.h>

#include <QVBoxLayout>

namespace Zentarik
{
StreamControllerBase::StreamControllerBase(StreamIoAlgorithm* algorithm, bool buildDefaultPanel)
    : AlgorithmController(algorithm), m_streamAlgorithm(algorithm), m_buildDefaultPanel(buildDefaultPanel)
{
}

StreamControllerBase::~StreamControllerBase()
{
    disconnectAll();
}

void StreamControllerBase::init()
{
    AlgorithmController::init();
    // The pointer is fetched only here, so a stream the algorithm creates later is not seen until
    // init runs again.
    m_stream = m_streamAlgorithm ? m_streamAlgorithm->stream() : nullptr;
    if (!m_buildDefaultPanel || !m_stream)
        return;

    m_mainLayout = new QVBoxLayout(this);
    m_propertiesWidget = new PropertiesWidget(nullptr, nullptr, this);
    m_propertiesWidget->setSplitCamelCase(true);
    m_mainLayout->addWidget(m_propertiesWidget);
    m_mainLayout->addStretch();
    // Qt calls slots in the order they were connected, so the edit reaches the stream before the
    // next connection reads it back.
    connect(m_propertiesWidget, SIGNAL(parameterChanged(std::string)), this, SLOT(onParameterChanged()));
    // A refused value (say, a rate while the device is open) shows as what the stream really kept.
    connect(m_propertiesWidget, SIGNAL(parameterChanged(std::string)), this, SLOT(updatePropertiesWidget()));
    updatePropertiesWidget();
}

void StreamControllerBase::onParameterChanged()
{
    if (!m_stream || !m_propertiesWidget)
        return;
    m_stream->configure(&m_propertiesWidget->properties());
}

void StreamControllerBase::updatePropertiesWidget()
{
    if (!m_stream || !m_propertiesWidget)
        return;
    Properties current;
    m_stream->configuration(&current);
    m_propertiesWidget->setProperties(&current);
}
} // namespace Zentarik
