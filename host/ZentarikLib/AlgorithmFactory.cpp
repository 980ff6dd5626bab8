/*
 * Looks up, filters and creates algorithms from registered descriptors. Lookups by id or class ask
 * the factories in m_front first, recursively, and then this factory's own tables, so a front
 * factory can shadow an id. The compatibility queries gather descriptors from the whole chain,
 * filter them and sort by priority. Creation goes through instantiateAlgorithm(), which turns a
 * creator's exception into a log entry and a null result.
 */
#include <ZentarikLib/AlgorithmFactory.h>

#include <ZentarikCore/Log.h>
#include <ZentarikLib/Algorithm.h>
#include <ZentarikLib/IoAlgorithm.h>

#include <algorithm>

namespace Zentarik
{

bool AlgorithmFactory::Descriptor::isIo() const
{
    // "IO;Images" is cut at index 2 and gives "IO"; with no ';' find returns npos and the whole
    // string is compared, so "IOx" does not match.
    return category.substr(0, category.find(';')) == "IO";
}

AlgorithmFactory::AlgorithmFactory(std::string name, bool enabled) : FactoryBase(std::move(name), enabled) {}

AlgorithmFactory::~AlgorithmFactory() = default;

std::unique_ptr<Algorithm> AlgorithmFactory::instantiateAlgorithm(const std::string& id,
                                                                  const DataList& data) const
{
    // The first front factory that knows the id decides alone: if its creation gives null, there
    // is no fallback to a descriptor with the same id further on.
    for (const AlgorithmFactory* front : m_front)
        if (front->algorithmDescriptor(id))
            return front->instantiateAlgorithm(id, data);

    const auto it = std::find_if(m_descriptors.begin(), m_descriptors.end(),
                                 [&](const Descriptor& d) { return d.id == id; });
    // The compatibility check runs outside the try block, so an exception thrown by it reaches the
    // caller, unlike one from the creator.
    if (it == m_descriptors.end() || !it->creator || !it->isCompatible(data))
        return nullptr;
    try
    {
        return it->creator(data);
    }
    catch (const std::exception& e)
    {
        ZLOG(Log::Error, "AlgorithmFactory", "Creating algorithm " << id << " failed: " << e.what());
    }
    catch (...)
    {
        ZLOG(Log::Error, "AlgorithmFactory", "Creating algorithm " << id << " failed");
    }
    return nullptr;
}

std::unique_ptr<IoAlgorithm> AlgorithmFactory::instantiateIoAlgorithm(const std::string& id,
                                                                      const DataList& data) const
{
    const Descriptor* descriptor = algorithmDescriptor(id);
    if (!descriptor || !descriptor->isIo())
        return nullptr;
    std::unique_ptr<Algorithm> algorithm = instantiateAlgorithm(id, data);
    if (auto* io = dynamic_cast<IoAlgorithm*>(algorithm.get()))
    {
        // Ownership is released only once the cast has succeeded; after a failed cast the
        // unique_ptr still owns the object and destroys it on return.
        algorithm.release();
        return std::unique_ptr<IoAlgorithm>(io);
    }
    return nullptr;
}

std::vector<const AlgorithmFactory::Descriptor*>
AlgorithmFactory::compatibleDescriptors(const DataList& data) const
{
    std::vector<const Descriptor*> result;
    for (const Descriptor* d : algorithmDescriptors())
        if (d->isCompatible(data))
            result.push_back(d);
    // The stable sort keeps the gathered order among equals: priorities 1, 5, 1 become 5, then
    // both 1s in their earlier order.
    std::stable_sort(result.begin(), result.end(),
                     [](const Descriptor* a, const Descriptor* b) { return a->priority > b->priority; });
    return result;
}

std::vector<const AlgorithmFactory::Descriptor*>
AlgorithmFactory::compatibleIoDescriptors(const Filesystem::Path& path) const
{
    std::vector<const Descriptor*> result;
    for (const Descriptor* d : ioAlgorithmDescriptors())
    {
        // Builds a temporary instance with an empty DataList just to ask canLoad(), and destroys
        // it at the end of the iteration. An IO creator that gives null for empty data, or a
        // compatibility check that rejects it, keeps its descriptor out of this result.
        const std::unique_ptr<IoAlgorithm> algorithm = instantiateIoAlgorithm(d->id);
        if (algorithm && algorithm->canLoad(path))
            result.push_back(d);
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const Descriptor* a, const Descriptor* b) { return a->priority > b->priority; });
    return result;
}

std::vector<const AlgorithmFactory::Descriptor*>
AlgorithmFactory::compatibleIoDescriptors(const DataList& data) const
{
    std::vector<const Descriptor*> result = compatibleDescriptors(data);
    // erase_if keeps the order of the remaining elements, so no second sort is needed.
    std::erase_if(result, [](const Descriptor* d) { return !d->isIo(); });
    return result;
}

const AlgorithmFactory::Descriptor* AlgorithmFactory::algorithmDescriptor(const std::string& id) const
{
    for (const AlgorithmFactory* front : m_front)
        if (const Descriptor* d = front->algorithmDescriptor(id))
            return d;
    for (const Descriptor& d : m_descriptors)
        if (d.id == id)
            return &d;
    return nullptr;
}

std::vector<const AlgorithmFactory::Descriptor*> AlgorithmFactory::algorithmDescriptors() const
{
    // Ids are not deduplicated: one registered both in a front factory and here is listed twice,
    // while algorithmDescriptor() finds the front one.
    std::vector<const Descriptor*> result;
    for (const AlgorithmFactory* front : m_front)
        for (const Descriptor* d : front->algorithmDescriptors())
            result.push_back(d);
    for (const Descriptor& d : m_descriptors)
        result.push_back(&d);
    return result;
}

std::vector<const AlgorithmFactory::Descriptor*> AlgorithmFactory::ioAlgorithmDescriptors() const
{
    std::vector<const Descriptor*> result = algorithmDescriptors();
    std::erase_if(result, [](const Descriptor* d) { return !d->isIo(); });
    return result;
}

void AlgorithmFactory::addAlgorithmFactoryToFront(AlgorithmFactory* factory)
{
    // A factory that (indirectly) consults this one would make every lookup recurse forever.
    if (!factory || factory == this || consults(factory) || factory->consults(this))
        return;
    // Inserting at the beginning makes the latest addition win: after adding A and then B, B is
    // asked before A.
    m_front.insert(m_front.begin(), factory);
}

void AlgorithmFactory::removeAlgorithmFactory(const AlgorithmFactory* factory)
{
    std::erase(m_front, factory);
}

// Depth-first search through the front factories, direct and indirect. It ends because
// addAlgorithmFactoryToFront() refuses links that would close a cycle.
bool AlgorithmFactory::consults(const AlgorithmFactory* factory) const
{
    for (const AlgorithmFactory* front : m_front)
        if (front == factory || front->consults(factory))
            return true;
    return false;
}

std::optional<std::string> AlgorithmFactory::algorithmId(std::type_index algorithmClass) const
{
    for (const AlgorithmFactory* front : m_front)
        if (auto id = front->algorithmId(algorithmClass))
            return id;
    const auto it = m_classIds.find(algorithmClass);
    if (it == m_classIds.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> AlgorithmFactory::algorithmId(const Algorithm& algorithm) const
{
    // typeid on a reference to a polymorphic object gives its dynamic type, so an instance of an
    // unregistered subclass is not found under its base class's id.
    return algorithmId(std::type_index(typeid(algorithm)));
}

std::string AlgorithmFactory::qualifiedId(const std::string& name) const
{
    return this->name().empty() ? name : this->name() + "." + name;
}

bool AlgorithmFactory::registerAlgorithm(Descriptor descriptor, std::type_index algorithmClass)
{
    // Only this factory's own descriptors are compared, so an id already used by a front factory
    // is accepted here and stays shadowed by it.
    const bool known = std::any_of(m_descriptors.begin(), m_descriptors.end(),
                                   [&](const Descriptor& d) { return d.id == descriptor.id; });
    if (known)
    {
        ZLOG(Log::Warning, "AlgorithmFactory", "Algorithm already registered: " << descriptor.id);
        return false;
    }
    // Copied before the descriptor is moved from, since the id is still needed for m_classIds.
    const std::string id = descriptor.id;
    m_descriptors.push_back(std::move(descriptor));
    m_classIds.emplace(algorithmClass, id); // a class registered twice keeps its first id
    return true;
}

} // namespace Zentarik
