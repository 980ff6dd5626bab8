/*
 * Tests how algorithm factories register, find and create algorithms, and how a registry combines
 * the factories of several owners. Small algorithm classes serve as products: TestFactory
 * registers them with creators that stamp the factory info on the result and count their runs, so
 * a test can tell a refused request from a failed creation. Controller factories are handled
 * alike, with one that counts requests and one that throws. The tests build their own factories
 * and registries; the global IoAlgorithm settings are shared by the process, and the test that
 * fills them clears them again.
 */
#include "TestApplication.h"

#include <ZentarikCore/Log.h>
#include <ZentarikCore/Properties.h>
#include <ZentarikLib/Algorithm.h>
#include <ZentarikLib/AlgorithmControllerFactory.h>
#include <ZentarikLib/AlgorithmFactory.h>
#include <ZentarikLib/Controller.h>
#include <ZentarikLib/FactoryBase.h>
#include <ZentarikLib/FactoryRegistry.h>
#include <ZentarikLib/IoAlgorithm.h>
#include <ZentarikStream/Data.h>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Zentarik;

namespace
{

class PlainAlgorithm : public Algorithm
{
public:
    void compute() override { setStatus(Success); }
};

class FileReader : public IoAlgorithm
{
public:
    void compute() override { setStatus(Failure); }
    // The mixed case is deliberate: the tests offer "8700340.rom" and "NOTES.TXT", which match
    // only if case is ignored.
    std::vector<std::string> supportedFileExtensions() const override { return {"ROM", "txt"}; }
    void configure(const Properties* p) override
    {
        // Null properties leave the rate as it was.
        if (p)
            p->param("rate", rate);
    }
    int rate = 0;
};

// Exposes the protected registration to the tests.
class TestFactory : public AlgorithmFactory
{
public:
    explicit TestFactory(std::string name = "Test", bool enabled = true)
        : AlgorithmFactory(std::move(name), enabled)
    {
    }

    // Registers class A under the qualified name. The class is given as a template argument as
    // well as through the creator, because algorithmId() later maps a type back to its id.
    template <typename A>
    bool add(const std::string& name, const std::string& category, int priority = 0,
             std::function<bool(const DataList&)> compatibility = {})
    {
        Descriptor d;
        d.id = qualifiedId(name);
        d.category = category;
        d.priority = priority;
        d.compatibility = std::move(compatibility);
        // The id is copied into the lambda before the descriptor is moved away below. The lambda
        // also keeps a pointer to this factory for the counter, so the factory must outlive the
        // descriptor's use.
        d.creator = [this, id = d.id, category](const DataList& data)
        {
            ++created;
            auto a = std::make_unique<A>();
            // The display name is the last part of the category: "Tools;Plain" gives "Plain".
            // Without a semicolon rfind() returns npos, adding 1 wraps to 0, and the whole text is
            // taken, so "First" stays "First".
            a->setFactoryInfo({id, category.substr(category.rfind(';') + 1), data});
            return a;
        };
        return registerAlgorithm<A>(std::move(d));
    }
    bool addThrowing(const std::string& name)
    {
        Descriptor d;
        d.id = qualifiedId(name);
        d.category = "Test";
        // The return type has to be written out: a body that only throws would be deduced as void,
        // which does not fit the creator's signature.
        d.creator = [](const DataList&) -> std::unique_ptr<Algorithm>
        { throw std::runtime_error("no memory"); };
        return registerAlgorithm<PlainAlgorithm>(std::move(d));
    }
    std::string idFor(const std::string& name) const { return qualifiedId(name); }

    // Counts creator runs, so a test can see that a refused request never got as far as the
    // creator.
    mutable int created = 0;
};

// Accepts an empty data list and refuses one with any element.
bool acceptsNothing(const DataList& data)
{
    return data.empty();
}

// Keeps the order of the input, so comparing the result checks the sorting as well as the
// contents.
std::vector<std::string> ids(const std::vector<const AlgorithmFactory::Descriptor*>& descriptors)
{
    std::vector<std::string> result;
    for (const auto* d : descriptors)
        result.push_back(d->id);
    return result;
}

// Follows one descriptor through creation, refusal and the reverse lookup from an object to its
// id.
TEST(AlgorithmFactory, CreatesRegisteredAlgorithmsByIdForCompatibleData)
{
    TestFactory factory;
    ASSERT_TRUE(factory.add<PlainAlgorithm>("Plain", "Tools;Plain", 0, acceptsNothing));
    const DataList one{std::make_shared<Data>("image")};

    std::unique_ptr<Algorithm> a = factory.instantiateAlgorithm("Test.Plain", {});
    ASSERT_TRUE(a);
    EXPECT_TRUE(dynamic_cast<PlainAlgorithm*>(a.get()));
    EXPECT_EQ(a->factoryInfo().id, "Test.Plain");
    EXPECT_EQ(a->factoryInfo().name, "Plain");
    EXPECT_EQ(a->status(), Algorithm::NotComputed);
    a->compute();
    EXPECT_EQ(a->status(), Algorithm::Success);

    // Data the descriptor does not accept never reaches the creator.
    EXPECT_FALSE(factory.instantiateAlgorithm("Test.Plain", one));
    // The bare name is not an id; the factory prefix is part of the key.
    EXPECT_FALSE(factory.instantiateAlgorithm("Plain", {}));
    // Still 1 after two refused requests: neither of them ran the creator.
    EXPECT_EQ(factory.created, 1);
    EXPECT_EQ(ids(factory.compatibleDescriptors({})), std::vector<std::string>{"Test.Plain"});
    EXPECT_TRUE(factory.compatibleDescriptors(one).empty());

    EXPECT_EQ(factory.algorithmId(*a), "Test.Plain");
    // A class that was never registered has no id, which is told by an empty optional and not by
    // an empty string.
    EXPECT_EQ(factory.algorithmId(std::type_index(typeid(FileReader))), std::nullopt);
}

// The second registration uses another class and another category, so a replacement of the
// descriptor, the creator or the recorded type would each show.
TEST(AlgorithmFactory, DuplicateIdIsWarnedAboutAndTheFirstStays)
{
    Log::Capture capture(Log::Detail);
    TestFactory factory;
    ASSERT_TRUE(factory.add<PlainAlgorithm>("Plain", "First"));
    EXPECT_FALSE(factory.add<FileReader>("Plain", "Second"));
    EXPECT_EQ(capture.count(Log::Warning, "AlgorithmFactory", "Algorithm already registered: Test.Plain"),
              1u);
    ASSERT_EQ(factory.algorithmDescriptors().size(), 1u);
    EXPECT_EQ(factory.algorithmDescriptor("Test.Plain")->category, "First");
    EXPECT_TRUE(dynamic_cast<PlainAlgorithm*>(factory.instantiateAlgorithm("Test.Plain", {}).get()));
    // The refused class was not recorded.
    EXPECT_EQ(factory.algorithmId(std::type_index(typeid(FileReader))), std::nullopt);
}

TEST(AlgorithmFactory, IdsArePrefixedWithTheFactoryNameIfItHasOne)
{
    EXPECT_EQ(TestFactory("NDITracking").idFor("AuroraTrackingStream"), "NDITracking.AuroraTrackingStream");
    // Without a factory name the separating dot is dropped too; the id does not become
    // ".AuroraTrackingStream".
    EXPECT_EQ(TestFactory("").idFor("AuroraTrackingStream"), "AuroraTrackingStream");
}

// The exception stops at the factory: the caller gets null, and the text of the exception goes to
// the log together with the id.
TEST(AlgorithmFactory, ACreatorThatThrowsGivesNoAlgorithmAndAnError)
{
    Log::Capture capture(Log::Detail);
    TestFactory factory;
    ASSERT_TRUE(factory.addThrowing("Broken"));
    EXPECT_FALSE(factory.instantiateAlgorithm("Test.Broken", {}));
    EXPECT_EQ(
        capture.count(Log::Error, "AlgorithmFactory", "Creating algorithm Test.Broken failed: no memory"),
        1u);
}

// The priorities 0, 5, 5 and 1 show two orders. The plain list keeps the order of registration.
// The compatible list sorts by falling priority and leaves equals as registered, so Reader (5)
// stays before High (5), then NotIo (1) and Low (0).
TEST(AlgorithmFactory, OrdersByPriorityAndTellsIoAlgorithmsApart)
{
    TestFactory factory;
    factory.add<PlainAlgorithm>("Low", "Tools;Low", 0);
    factory.add<FileReader>("Reader", "IO;Files;Reader", 5);
    factory.add<PlainAlgorithm>("High", "Tools;High", 5);
    // The category begins with the letters IO but its first part is "IOX", so it must not be
    // listed among the IO algorithms.
    factory.add<PlainAlgorithm>("NotIo", "IOX;Tools", 1);

    EXPECT_EQ(ids(factory.algorithmDescriptors()),
              (std::vector<std::string>{"Test.Low", "Test.Reader", "Test.High", "Test.NotIo"}));
    EXPECT_EQ(ids(factory.compatibleDescriptors({})),
              (std::vector<std::string>{"Test.Reader", "Test.High", "Test.NotIo", "Test.Low"}));
    EXPECT_EQ(ids(factory.ioAlgorithmDescriptors()), std::vector<std::string>{"Test.Reader"});
    EXPECT_EQ(ids(factory.compatibleIoDescriptors(DataList{})), std::vector<std::string>{"Test.Reader"});

    EXPECT_EQ(ids(factory.compatibleIoDescriptors(Filesystem::Path("tools/8700340.rom"))),
              std::vector<std::string>{"Test.Reader"});
    EXPECT_EQ(ids(factory.compatibleIoDescriptors(Filesystem::Path("NOTES.TXT"))),
              std::vector<std::string>{"Test.Reader"});
    EXPECT_TRUE(factory.compatibleIoDescriptors(Filesystem::Path("workspace.xml")).empty());
    // A file named "rom" has no extension, so the name alone is no match.
    EXPECT_TRUE(factory.compatibleIoDescriptors(Filesystem::Path("rom")).empty());

    EXPECT_TRUE(factory.instantiateIoAlgorithm("Test.Reader"));
    // Test.High exists and could be created as a plain algorithm, but it is no IoAlgorithm, so the
    // result is null.
    EXPECT_FALSE(factory.instantiateIoAlgorithm("Test.High"));
}

TEST(AlgorithmFactory, FactoriesAddedToTheFrontAreConsultedFirst)
{
    // Both factories carry the same name on purpose: that makes both register "Base.A", and the
    // lookup has to choose.
    TestFactory base("Base"), front("Base");
    base.add<PlainAlgorithm>("A", "Base;A");
    base.add<PlainAlgorithm>("B", "Base;B");
    front.add<FileReader>("A", "IO;Front;A");

    base.addAlgorithmFactoryToFront(&front);
    EXPECT_EQ(base.algorithmDescriptor("Base.A")->category, "IO;Front;A");
    EXPECT_TRUE(dynamic_cast<FileReader*>(base.instantiateAlgorithm("Base.A", {}).get()));
    EXPECT_TRUE(dynamic_cast<PlainAlgorithm*>(base.instantiateAlgorithm("Base.B", {}).get()));
    EXPECT_EQ(base.algorithmId(std::type_index(typeid(FileReader))), "Base.A");
    // The front factory hides an id only in lookups. The list still shows both: the front's
    // "Base.A", then the base's own "Base.A" and "Base.B".
    EXPECT_EQ(ids(base.algorithmDescriptors()), (std::vector<std::string>{"Base.A", "Base.A", "Base.B"}));

    // A loop would make every lookup recurse forever; it is not formed.
    front.addAlgorithmFactoryToFront(&base);
    base.addAlgorithmFactoryToFront(&base);
    // The sizes are the proof that neither call added a link: front still lists its 1 descriptor,
    // and base its own 2 plus that 1.
    EXPECT_EQ(front.algorithmDescriptors().size(), 1u);
    EXPECT_EQ(base.algorithmDescriptors().size(), 3u);

    // Once the front factory is taken out, the base's own "Base.A", hidden until now, answers
    // again.
    base.removeAlgorithmFactory(&front);
    EXPECT_EQ(base.algorithmDescriptor("Base.A")->category, "Base;A");
}

TEST(IoAlgorithm, ConfiguresFromTheGlobalSettingsOfItsId)
{
    Properties& settings = IoAlgorithm::globalSettings();
    // The settings of an algorithm sit in a sub-section named by its id. The second section, with
    // another rate, shows that the id picks the section and not the order of adding.
    settings.addSubProperties("Test.Reader")->setParam("rate", 40);
    settings.addSubProperties("Test.Other")->setParam("rate", 20);

    FileReader reader;
    reader.configureFromGlobalSettings(); // no factory info yet: nothing to look up
    EXPECT_EQ(reader.rate, 0);
    reader.setFactoryInfo({"Test.Reader", "Reader", {}});
    reader.configureFromGlobalSettings();
    EXPECT_EQ(reader.rate, 40);

    // An id without a section leaves the rate at its initial value.
    FileReader unknown;
    unknown.setFactoryInfo({"Test.Unknown", "Unknown", {}});
    unknown.configureFromGlobalSettings();
    EXPECT_EQ(unknown.rate, 0);
    // The settings belong to the whole process; left filled, they would reach other tests in the
    // same run.
    settings.clear();
}

// Answers only for algorithms of class A.
template <typename A> class TestControllerFactory : public AlgorithmControllerFactory
{
public:
    explicit TestControllerFactory(std::string name, bool enabled = true)
        : AlgorithmControllerFactory(std::move(name), enabled)
    {
    }
    std::unique_ptr<AlgorithmController> createController(Algorithm* a) const override
    {
        // Counted before the class check, so a request that is turned down counts as well.
        ++asked;
        if (!dynamic_cast<A*>(a))
            return nullptr;
        return std::make_unique<AlgorithmController>(a);
    }
    // Mutable because createController() is const.
    mutable int asked = 0;
};

// Shows that one failing factory does not stop the search among the ones behind it.
class ThrowingControllerFactory : public AlgorithmControllerFactory
{
public:
    ThrowingControllerFactory() : AlgorithmControllerFactory("Throwing", true) {}
    std::unique_ptr<AlgorithmController> createController(Algorithm*) const override
    {
        throw std::runtime_error("no screen");
    }
};

// The order of adding is the order of asking: a disabled factory, one that throws, one for another
// class, and finally the one that fits.
TEST(FactoryRegistry, AsksControllerFactoriesInTurn)
{
    ensureApplication();
    Log::Capture capture(Log::Detail);
    FactoryRegistry registry;
    // Only the addresses matter: they are the keys under which the registry groups factories for
    // removal.
    int ownerA = 0, ownerB = 0, ownerC = 0, ownerD = 0;
    auto disabled = std::make_unique<TestControllerFactory<PlainAlgorithm>>("Disabled", false);
    // The raw pointers are taken before ownership moves to the registry and stay valid until the
    // owner is removed.
    auto* disabledRaw = disabled.get();
    auto readers = std::make_unique<TestControllerFactory<FileReader>>("Readers");
    auto* readersRaw = readers.get();
    auto plain = std::make_unique<TestControllerFactory<PlainAlgorithm>>("Plain");
    auto* plainRaw = plain.get();
    registry.add(&ownerA, nullptr, std::move(disabled), nullptr);
    registry.add(&ownerB, nullptr, std::make_unique<ThrowingControllerFactory>(), nullptr);
    registry.add(&ownerC, nullptr, std::move(readers), nullptr);
    registry.add(&ownerD, nullptr, std::move(plain), nullptr);

    PlainAlgorithm algorithm;
    // The disabled factory is passed over without being asked (0), the throwing one is logged,
    // Readers is asked once and returns null, and Plain is asked once and delivers.
    std::unique_ptr<AlgorithmController> controller = registry.createController(&algorithm);
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->algorithm(), &algorithm);
    EXPECT_EQ(disabledRaw->asked, 0);
    EXPECT_EQ(readersRaw->asked, 1);
    EXPECT_EQ(plainRaw->asked, 1);
    EXPECT_EQ(capture.count(Log::Error, "FactoryRegistry", "Controller factory Throwing failed: no screen"),
              1u);

    EXPECT_FALSE(registry.controllerFactory("Disabled"));
    // Four were added, but the disabled one is left out of the list as it is out of the lookup by
    // name.
    EXPECT_EQ(registry.controllerFactories().size(), 3u);
    EXPECT_FALSE(registry.createController(nullptr));
    registry.removeOwner(&ownerD);
    // Readers is still asked but does not know the class, so with Plain gone nobody answers.
    EXPECT_FALSE(registry.createController(&algorithm));
}

TEST(FactoryRegistry, FindsDescriptorsAcrossFactoriesAndDropsThemByOwner)
{
    FactoryRegistry registry;
    int pluginA = 0, pluginB = 0;
    auto first = std::make_unique<TestFactory>("First");
    first->add<PlainAlgorithm>("Shared", "First");
    auto second = std::make_unique<TestFactory>("Second");
    second->add<FileReader>("Reader", "IO;Second;Reader");
    // Kept so that the test can link the factories and look into the first one after the registry
    // has taken ownership.
    TestFactory* firstRaw = first.get();
    TestFactory* secondRaw = second.get();
    // Three factories go in under one owner here and one under the other, which is what the counts
    // returned by removeOwner() are checked against.
    registry.add(&pluginA, std::move(first), std::make_unique<AlgorithmControllerFactory>("First", true),
                 std::make_unique<DataAnnotationFactory>("First", true));
    registry.add(&pluginB, std::move(second), nullptr, nullptr);
    // A factory of one plugin consulting one of another.
    firstRaw->addAlgorithmFactoryToFront(secondRaw);

    EXPECT_EQ(registry.algorithmFactory("Second"), secondRaw);
    EXPECT_EQ(registry.algorithmDescriptor("Second.Reader")->category, "IO;Second;Reader");
    EXPECT_TRUE(dynamic_cast<FileReader*>(registry.createAlgorithm("Second.Reader").get()));
    EXPECT_TRUE(dynamic_cast<PlainAlgorithm*>(registry.createAlgorithm("First.Shared").get()));
    EXPECT_FALSE(registry.createAlgorithm("Third.Nothing"));
    EXPECT_EQ(registry.dataAnnotationFactories().size(), 1u);

    // Destroys the second factory while the first still consults it. Were the link not cut at this
    // point, the listing below would follow a dangling pointer.
    EXPECT_EQ(registry.removeOwner(&pluginB), 1u);
    EXPECT_FALSE(registry.algorithmFactory("Second"));
    EXPECT_FALSE(registry.createAlgorithm("Second.Reader"));
    // The remaining factory no longer consults the destroyed one.
    EXPECT_EQ(ids(firstRaw->algorithmDescriptors()), std::vector<std::string>{"First.Shared"});
    EXPECT_EQ(registry.removeOwner(&pluginA), 3u);
    EXPECT_TRUE(registry.algorithmFactories().empty());
    // A repeated removal finds nothing and reports 0 instead of failing.
    EXPECT_EQ(registry.removeOwner(&pluginA), 0u);
}

} // namespace
