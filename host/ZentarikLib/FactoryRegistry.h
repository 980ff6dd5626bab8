#pragma once

#include <ZentarikLib/AlgorithmFactory.h>
#include <ZentarikLib/DataList.h>

#include <memory>
#include <string>
#include <vector>

namespace Zentarik
{
class Algorithm;
class AlgorithmController;
class AlgorithmControllerFactory;
class DataAnnotationFactory;

/// The host's factories, as handed over by plugins. Each set of factories is kept under an owner key (the
/// plugin that registered it) so that all of a plugin's factories can be dropped before its module is
/// unloaded. Queries skip disabled factories and visit the others in registration order.
/// Main (GUI) thread only.
class FactoryRegistry
{
public:
    /// The registry plugins register into unless their application controller names another.
    static FactoryRegistry& instance();

    FactoryRegistry();
    ~FactoryRegistry();
    FactoryRegistry(const FactoryRegistry&) = delete;
    FactoryRegistry& operator=(const FactoryRegistry&) = delete;

    /// Takes over the factories under `owner`; each may be empty.
    void add(const void* owner, std::unique_ptr<AlgorithmFactory> algorithmFactory,
             std::unique_ptr<AlgorithmControllerFactory> controllerFactory,
             std::unique_ptr<DataAnnotationFactory> annotationFactory);
    /// Destroys every factory registered under `owner`; returns how many.
    std::size_t removeOwner(const void* owner);
    /// Destroys every factory.
    void clear();

    std::vector<AlgorithmFactory*> algorithmFactories() const;
    std::vector<AlgorithmControllerFactory*> controllerFactories() const;
    std::vector<DataAnnotationFactory*> dataAnnotationFactories() const;
    /// First algorithm factory with this name, or null.
    AlgorithmFactory* algorithmFactory(const std::string& name) const;
    /// First controller factory with this name, or null.
    AlgorithmControllerFactory* controllerFactory(const std::string& name) const;

    /// Descriptor with this id in the first factory that has one, or null.
    const AlgorithmFactory::Descriptor* algorithmDescriptor(const std::string& id) const;
    /// Descriptors of all factories that fit `data`, factory by factory.
    std::vector<const AlgorithmFactory::Descriptor*> compatibleDescriptors(const DataList& data) const;
    /// A new algorithm of descriptor `id` for `data` from the first factory that has the id; none if no
    /// factory has it or the factory gives none.
    std::unique_ptr<Algorithm> createAlgorithm(const std::string& id, const DataList& data = {}) const;
    /// Asks the controller factories in turn; the first panel given wins. None if no factory has one
    /// (a factory that throws is logged under "FactoryRegistry" and skipped).
    std::unique_ptr<AlgorithmController> createController(Algorithm* algorithm) const;

private:
    struct Entry
    {
        const void* owner = nullptr;
        std::unique_ptr<AlgorithmFactory> algorithmFactory;
        std::unique_ptr<AlgorithmControllerFactory> controllerFactory;
        std::unique_ptr<DataAnnotationFactory> annotationFactory;
    };

    std::vector<Entry> m_entries;
};

} // namespace Zentarik
