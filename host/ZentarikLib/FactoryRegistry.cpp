/*
 * Keeps the factories that plugins hand over, one entry per add call, and answers queries by
 * scanning those entries. The three list queries leave out absent and disabled factories, and the
 * name lookups, descriptor searches and creation calls are built on them, so a disabled factory is
 * hidden from those as well. The entries keep ownership: a factory pointer returned here is valid
 * only until removeOwner or clear destroys that factory.
 */
#include <ZentarikLib/FactoryRegistry.h>

#include <ZentarikCore/Log.h>
#include <ZentarikLib/Algorithm.h>
#include <ZentarikLib/AlgorithmControllerFactory.h>
#include <ZentarikLib/Controller.h>

namespace Zentarik
{

FactoryRegistry& FactoryRegistry::instance()
{
    // Built on the first call and destroyed at program exit, where the destructor clears whatever
    // is still registered.
    static FactoryRegistry registry;
    return registry;
}

FactoryRegistry::FactoryRegistry() = default;

FactoryRegistry::~FactoryRegistry()
{
    // Done explicitly because the vector's own destruction does not promise newest-first order.
    clear();
}

void FactoryRegistry::add(const void* owner, std::unique_ptr<AlgorithmFactory> algorithmFactory,
                          std::unique_ptr<AlgorithmControllerFactory> controllerFactory,
                          std::unique_ptr<DataAnnotationFactory> annotationFactory)
{
    // A call that brings no factory leaves no entry, so each stored entry holds at least one.
    if (!algorithmFactory && !controllerFactory && !annotationFactory)
        return;
    // The owner key is stored for comparison and never dereferenced. Calling again with the same
    // key adds another entry; removeOwner finds them all.
    m_entries.push_back(Entry{owner, std::move(algorithmFactory), std::move(controllerFactory),
                              std::move(annotationFactory)});
}

std::size_t FactoryRegistry::removeOwner(const void* owner)
{
    std::size_t removed = 0;
    // Newest first, the reverse of registration, so later factories never outlive earlier ones.
    for (auto it = m_entries.end(); it != m_entries.begin();)
    {
        // Stepping back before use pairs with the erase below: erase returns the position after
        // the removed entry, so the next decrement lands on the entry before it and none is
        // skipped or visited twice.
        --it;
        if (it->owner != owner)
            continue;
        // Counts factories, not entries: an entry with an algorithm and a controller factory but
        // no annotation factory adds 2.
        removed += (it->algorithmFactory ? 1 : 0) + (it->controllerFactory ? 1 : 0) +
                   (it->annotationFactory ? 1 : 0);
        // Factories of other plugins may consult this one; they must not keep a dangling pointer.
        if (it->algorithmFactory)
            for (Entry& other : m_entries)
                if (other.algorithmFactory && other.algorithmFactory != it->algorithmFactory)
                    other.algorithmFactory->removeAlgorithmFactory(it->algorithmFactory.get());
        // The factories are destroyed here, after the others were told to drop their pointers, so
        // the pointer passed above was still valid during those calls.
        it = m_entries.erase(it);
    }
    return removed;
}

void FactoryRegistry::clear()
{
    // Popping from the back destroys the newest entry first; vector::clear leaves the order
    // unspecified.
    while (!m_entries.empty())
        m_entries.pop_back();
}

std::vector<AlgorithmFactory*> FactoryRegistry::algorithmFactories() const
{
    // Collected afresh on each call, so a change through setEnabled shows in the next query but
    // not in a list already returned.
    std::vector<AlgorithmFactory*> result;
    for (const Entry& e : m_entries)
        if (e.algorithmFactory && e.algorithmFactory->isEnabled())
            result.push_back(e.algorithmFactory.get());
    return result;
}

std::vector<AlgorithmControllerFactory*> FactoryRegistry::controllerFactories() const
{
    std::vector<AlgorithmControllerFactory*> result;
    for (const Entry& e : m_entries)
        if (e.controllerFactory && e.controllerFactory->isEnabled())
            result.push_back(e.controllerFactory.get());
    return result;
}

std::vector<DataAnnotationFactory*> FactoryRegistry::dataAnnotationFactories() const
{
    std::vector<DataAnnotationFactory*> result;
    for (const Entry& e : m_entries)
        if (e.annotationFactory && e.annotationFactory->isEnabled())
            result.push_back(e.annotationFactory.get());
    return result;
}

AlgorithmFactory* FactoryRegistry::algorithmFactory(const std::string& name) const
{
    // Searches the filtered list, so a disabled factory does not hide a later enabled one of the
    // same name.
    for (AlgorithmFactory* f : algorithmFactories())
        if (f->name() == name)
            return f;
    return nullptr;
}

AlgorithmControllerFactory* FactoryRegistry::controllerFactory(const std::string& name) const
{
    for (AlgorithmControllerFactory* f : controllerFactories())
        if (f->name() == name)
            return f;
    return nullptr;
}

const AlgorithmFactory::Descriptor* FactoryRegistry::algorithmDescriptor(const std::string& id) const
{
    for (const AlgorithmFactory* f : algorithmFactories())
        if (const auto* d = f->algorithmDescriptor(id))
            return d;
    return nullptr;
}

std::vector<const AlgorithmFactory::Descriptor*>
FactoryRegistry::compatibleDescriptors(const DataList& data) const
{
    std::vector<const AlgorithmFactory::Descriptor*> result;
    // Descriptors are not merged by id: if two factories offer the same id, both appear here,
    // while algorithmDescriptor and createAlgorithm settle on the earlier factory.
    for (const AlgorithmFactory* f : algorithmFactories())
        for (const auto* d : f->compatibleDescriptors(data))
            result.push_back(d);
    return result;
}

std::unique_ptr<Algorithm> FactoryRegistry::createAlgorithm(const std::string& id, const DataList& data) const
{
    // The first enabled factory that knows the id decides alone; if it returns null, later
    // factories with the same id are not tried.
    for (const AlgorithmFactory* f : algorithmFactories())
        if (f->algorithmDescriptor(id))
            return f->instantiateAlgorithm(id, data);
    return nullptr;
}

std::unique_ptr<AlgorithmController> FactoryRegistry::createController(Algorithm* algorithm) const
{
    if (!algorithm)
        return nullptr;
    for (const AlgorithmControllerFactory* f : controllerFactories())
    {
        // One failing factory must not keep the later ones from being asked. Only exceptions
        // derived from std::exception are caught; others reach the caller.
        try
        {
            if (auto controller = f->createController(algorithm))
                return controller;
        }
        catch (const std::exception& e)
        {
            ZLOG(Log::Error, "FactoryRegistry",
                 "Controller factory " << f->name() << " failed: " << e.what());
        }
    }
    return nullptr;
}

} // namespace Zentarik
