#pragma once

#include <ZentarikLib/DataList.h>
#include <ZentarikLib/FactoryBase.h>
#include <ZentarikLib/Filesystem.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace Zentarik
{
class Algorithm;
class IoAlgorithm;
class Properties;

/// Creates algorithms by id. A plugin derives from it and registers one `Descriptor` per algorithm;
/// the host then asks it which algorithms fit its data and creates them. Main thread only.
class AlgorithmFactory : public FactoryBase
{
public:
    struct Descriptor
    {
        /// Unique id, "factoryName.AlgorithmName".
        std::string id;
        /// ";"-separated menu path; a first component "IO" marks an IO algorithm.
        std::string category;
        /// Order among the compatible algorithms offered to the user: higher first.
        int priority = 0;
        /// Version of the algorithm's saved configuration.
        int version = 1;
        /// Builds the algorithm for the data, or gives none.
        std::function<std::unique_ptr<Algorithm>(const DataList&)> creator;
        /// Whether the algorithm can be created for the data; none means any data.
        std::function<bool(const DataList&)> compatibility;
        /// Configuration for every new instance, if any: the creator passes it to the instance's `configure`
        /// (the factory itself never configures).
        std::shared_ptr<const Properties> defaultProperties;

        bool isCompatible(const DataList& data) const { return !compatibility || compatibility(data); }
        bool isIo() const;
    };

    AlgorithmFactory(std::string name, bool enabled);
    ~AlgorithmFactory() override;

    /// A new algorithm of descriptor `id` for `data`; none if the id is unknown, the data does not fit or
    /// the creator gives none or throws (logged as an error under "AlgorithmFactory").
    virtual std::unique_ptr<Algorithm> instantiateAlgorithm(const std::string& id,
                                                            const DataList& data) const;
    /// As `instantiateAlgorithm`, for IO descriptors only, and only if the result is an `IoAlgorithm`.
    virtual std::unique_ptr<IoAlgorithm> instantiateIoAlgorithm(const std::string& id,
                                                                const DataList& data = {}) const;
    /// Descriptors that fit `data`, by descending priority, then in registration order.
    virtual std::vector<const Descriptor*> compatibleDescriptors(const DataList& data) const;
    /// IO descriptors whose algorithm (created for no data) can load the file at `path`.
    virtual std::vector<const Descriptor*> compatibleIoDescriptors(const Filesystem::Path& path) const;
    /// IO descriptors that fit `data`, ordered as `compatibleDescriptors`.
    virtual std::vector<const Descriptor*> compatibleIoDescriptors(const DataList& data) const;
    /// The descriptor with this id, or null.
    virtual const Descriptor* algorithmDescriptor(const std::string& id) const;
    /// All descriptors: those of factories added to the front first, then this factory's, each in
    /// registration order. The pointers stay valid as long as the factories live.
    virtual std::vector<const Descriptor*> algorithmDescriptors() const;
    /// The IO descriptors among `algorithmDescriptors`.
    virtual std::vector<const Descriptor*> ioAlgorithmDescriptors() const;
    /// Consults `factory` before this factory's own descriptors (the last added first). Not owned: it must
    /// stay alive until removed. Null, this factory, one already added or one that already consults this
    /// factory is ignored.
    virtual void addAlgorithmFactoryToFront(AlgorithmFactory* factory);
    /// Stops consulting a factory added with `addAlgorithmFactoryToFront`.
    void removeAlgorithmFactory(const AlgorithmFactory* factory);

    /// Id under which the algorithm class was registered, or none.
    std::optional<std::string> algorithmId(std::type_index algorithmClass) const;
    /// Id under which the class of `algorithm` was registered, or none.
    std::optional<std::string> algorithmId(const Algorithm& algorithm) const;

protected:
    /// "factoryName.name", or `name` alone for a factory without a name.
    std::string qualifiedId(const std::string& name) const;
    /// Adds a descriptor and records `algorithmClass` under its id. A descriptor whose id is already
    /// registered is not added: logs the warning "Algorithm already registered: <id>" (category
    /// "AlgorithmFactory") and returns false.
    bool registerAlgorithm(Descriptor descriptor, std::type_index algorithmClass);
    template <typename AlgorithmClass> bool registerAlgorithm(Descriptor descriptor)
    {
        return registerAlgorithm(std::move(descriptor), std::type_index(typeid(AlgorithmClass)));
    }

private:
    bool consults(const AlgorithmFactory* factory) const;

    std::deque<Descriptor> m_descriptors; // deque: registering keeps earlier descriptor pointers valid
    std::unordered_map<std::type_index, std::string> m_classIds;
    std::vector<AlgorithmFactory*> m_front; // most recently added first
};

} // namespace Zentarik
