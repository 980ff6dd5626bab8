#pragma once

namespace Zentarik
{
class FactoryRegistry;

/// The running application as plugins reach it: where their factories go.
class ApplicationController
{
public:
    explicit ApplicationController(FactoryRegistry& factories);
    virtual ~ApplicationController();
    ApplicationController(const ApplicationController&) = delete;
    ApplicationController& operator=(const ApplicationController&) = delete;

    FactoryRegistry& factoryRegistry() const { return m_factories; }

private:
    FactoryRegistry& m_factories;
};

} // namespace Zentarik
