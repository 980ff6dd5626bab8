#pragma once

#include <string>

namespace Zentarik
{

/// Common part of the factories a plugin hands to the host: a name and whether the host uses it.
class FactoryBase
{
public:
    /// `name` also prefixes the ids the factory registers ("name.Algorithm"); a disabled factory is kept
    /// but skipped by every query of the host's registry.
    FactoryBase(std::string name, bool enabled);
    virtual ~FactoryBase();
    FactoryBase(const FactoryBase&) = delete;
    FactoryBase& operator=(const FactoryBase&) = delete;

    const std::string& name() const { return m_name; }
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }

private:
    std::string m_name;
    bool m_enabled;
};

/// Factory of data annotations; plugins that add none hand the host an empty owner instead.
class DataAnnotationFactory : public FactoryBase
{
public:
    using FactoryBase::FactoryBase;
    ~DataAnnotationFactory() override;
};

} // namespace Zentarik
