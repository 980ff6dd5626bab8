#pragma once

#include <ZentarikCore/Log.h>
#include <ZentarikCore/Properties.h>
#include <ZentarikLib/AlgorithmFactory.h>
#include <ZentarikLib/FactoryInfo.h>

#include <plugin/CreateStreamIoAlgorithm.h>

#include <exception>
#include <memory>
#include <string>

namespace Zentarik
{

/// The factory "NDITracking": one stream algorithm per NDI system family, each a CreateStreamIoAlgorithm
/// over the family's stream, created only for an empty data list.
class NDIAlgorithmFactory : public AlgorithmFactory
{
public:
    /// Registers the Vega, the Vicra and the Aurora stream, in this order.
    NDIAlgorithmFactory();
    ~NDIAlgorithmFactory() override;

protected:
    /// Registers CreateStreamIoAlgorithm<S> as "NDITracking.<name>". An id already registered is
    /// refused with the warning "Algorithm already registered: <id>" and the first registration stays.
    template <typename S>
    bool registerStreamAlgorithm(const std::string& name, const std::string& category, int priority = 0,
                                 std::shared_ptr<const Properties> defaultProperties = {});

    /// The last ";"-separated component of a category: the algorithm's display name.
    static std::string displayName(const std::string& category);
};

template <typename S>
bool NDIAlgorithmFactory::registerStreamAlgorithm(const std::string& name, const std::string& category,
                                                  int priority,
                                                  std::shared_ptr<const Properties> defaultProperties)
{
    Descriptor descriptor;
    descriptor.id = qualifiedId(name);
    descriptor.category = category;
    descriptor.priority = priority;
    descriptor.version = 1;
    descriptor.defaultProperties = defaultProperties;
    descriptor.compatibility = [](const DataList& data) { return data.size() == 0; };
    descriptor.creator = [id = descriptor.id, category,
                          defaultProperties](const DataList& data) -> std::unique_ptr<Algorithm>
    {
        if (data.size() > 0)
            return nullptr;
        try
        {
            auto algorithm = std::make_unique<CreateStreamIoAlgorithm<S>>();
            algorithm->setFactoryInfo(FactoryInfo{id, displayName(category), data});
            algorithm->configureFromGlobalSettings();
            if (defaultProperties)
                algorithm->configure(defaultProperties.get());
            return algorithm;
        }
        catch (const std::exception& e)
        {
            ZLOG(Log::Error, "", "Cannot create algorithm " << category << ": " << e.what());
            return nullptr;
        }
    };
    return registerAlgorithm<CreateStreamIoAlgorithm<S>>(std::move(descriptor));
}

} // namespace Zentarik
