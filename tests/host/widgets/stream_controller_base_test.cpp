/*
 * Tests how a stream controller panel carries settings between a PropertiesWidget and the stream
 * of its algorithm. An edit goes from the widget through onParameterChanged() to the stream's
 * configure(), and updatePropertiesWidget() brings back what configuration() reports.
 * SettingsStream makes both directions visible by recording the blocks it receives and by refusing
 * a new rate while open. The algorithm owns the stream, so compute() has to run before a panel's
 * init() for the panel to find one.
 */
#include "../../support/NoOpStream.h"
#include "WidgetTestApp.h"

#include <ZentarikCore/Properties.h>
#include <ZentarikLib/PropertiesWidget.h>
#include <ZentarikLib/StreamControllerBase.h>
#include <ZentarikLib/StreamIoAlgorithm.h>
#include <ZentarikStream/Stream.h>

#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace Zentarik;

namespace
{
// A stream with two settings; like a device stream it refuses a new rate while open.
class SettingsStream : public zndi::test::NoOpStream<Stream>
{
public:
    SettingsStream() : NoOpStream("settings") {}
    // Closes while the object is still a complete SettingsStream; virtual calls made from a base
    // destructor no longer reach this class.
    ~SettingsStream() override { close(); }

    // Records each non-null block, even when part of it is refused. The device is taken in any
    // state, the rate only while the stream is closed.
    void configure(const Properties* p) override
    {
        Stream::configure(p);
        if (!p)
            return;
        received.push_back(*p);
        p->param("device", device);
        // Read into a temporary so that a refused value never reaches rate.
        int newRate = 0;
        if (p->param("rate", newRate) && currentState() == State::Closed)
            rate = newRate;
    }
    // Reports the values in force, not those last requested: after a refused 7 the rate is still
    // given as 5.
    void configuration(Properties* p) const override
    {
        Stream::configuration(p);
        if (!p)
            return;
        p->setParam("device", device);
        p->setParam("rate", rate);
    }

    std::string device = "auto";
    int rate = 5;
    std::vector<Properties> received;
};

// Owns its stream and hands out plain pointers to it. A further compute() or releaseStream()
// destroys the stream, which ends the life of pointers obtained earlier.
class SettingsAlgorithm : public StreamIoAlgorithm
{
public:
    Stream* stream() const override { return m_stream.get(); }
    void releaseStream() override { m_stream.reset(); }
    void compute() override
    {
        m_stream = std::make_unique<SettingsStream>();
        setStatus(Success);
    }
    SettingsStream* settings() const { return m_stream.get(); }

private:
    std::unique_ptr<SettingsStream> m_stream;
};

// A panel that builds its own content, as stream panels do.
class OwnPanel : public StreamControllerBase
{
public:
    // Passing false keeps the base from building its own widget and layout, which init() sets up
    // here instead.
    explicit OwnPanel(StreamIoAlgorithm* a) : StreamControllerBase(a, false) {}
    void init() override
    {
        // Must come first: the base takes the algorithm's stream here, and the refresh at the end
        // needs it.
        StreamControllerBase::init();
        m_propertiesWidget = new PropertiesWidget(nullptr, nullptr, this);
        m_mainLayout = new QVBoxLayout(this);
        m_mainLayout->addWidget(m_propertiesWidget);
        // String-based connections are matched at run time, so a changed signature still compiles
        // and only stops edits from arriving. The slot may leave out the signal's argument.
        connect(m_propertiesWidget, SIGNAL(parameterChanged(std::string)), this, SLOT(onParameterChanged()));
        updatePropertiesWidget();
    }
    QVBoxLayout* mainLayout() const { return m_mainLayout; }
};

class StreamControllerBaseTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { widgettest::app(); }
    // Gives each test a stream before any panel is initialised.
    void SetUp() override { algorithm.compute(); }

    // Finds the row by its visible label and returns the label's buddy, or null when there is no
    // such row. The text must match the panel's label style.
    static QWidget* editorFor(QWidget* panel, const QString& labelText)
    {
        for (auto* l : panel->findChildren<QLabel*>())
            if (l->text() == labelText && l->parentWidget()->isVisibleTo(panel))
                return l->buddy();
        return nullptr;
    }

    SettingsAlgorithm algorithm;
};
} // namespace

TEST_F(StreamControllerBaseTest, InitTakesTheAlgorithmsStream)
{
    OwnPanel panel(&algorithm);
    EXPECT_EQ(panel.algorithm(), &algorithm);
    EXPECT_EQ(panel.stream(), nullptr) << "nothing is taken before init";
    panel.init();
    EXPECT_EQ(panel.stream(), algorithm.stream());

    // compute() is never called on this one, so its stream() stays null.
    SettingsAlgorithm withoutStream;
    OwnPanel empty(&withoutStream);
    empty.init();
    EXPECT_EQ(empty.stream(), nullptr);
    empty.updatePropertiesWidget(); // nothing to show; must not fail
    empty.onParameterChanged();
}

TEST_F(StreamControllerBaseTest, FlagChoosesWhetherTheBaseBuildsAPanel)
{
    // With false, init() leaves the panel without widget or layout; with true it builds both and
    // fills in the stream's settings.
    StreamControllerBase own(&algorithm, false);
    own.init();
    EXPECT_EQ(own.propertiesWidget(), nullptr);
    EXPECT_EQ(own.layout(), nullptr);

    StreamControllerBase generic(&algorithm, true);
    generic.init();
    ASSERT_NE(generic.propertiesWidget(), nullptr);
    EXPECT_NE(generic.layout(), nullptr);
    EXPECT_TRUE(generic.propertiesWidget()->properties().hasParam("device"));
}

TEST_F(StreamControllerBaseTest, EditsReachTheStreamAndTheWidgetShowsWhatItKept)
{
    for (const bool generic : {false, true})
    {
        SCOPED_TRACE(generic ? "default panel" : "own panel");
        // Starts each round with a new stream, as the first round leaves its device at "COM7". The
        // previous panel is already destroyed at this point.
        algorithm.compute();
        SettingsStream* stream = algorithm.settings();
        std::unique_ptr<StreamControllerBase> panel;
        if (generic)
            panel = std::make_unique<StreamControllerBase>(&algorithm, true);
        else
            panel = std::make_unique<OwnPanel>(&algorithm);
        panel->init();
        panel->show();

        // The default panel splits and capitalises names ("Device"), while the own panel shows
        // them as they are ("device").
        auto* device = qobject_cast<QLineEdit*>(editorFor(panel.get(), "Device"));
        if (!generic)
            device = qobject_cast<QLineEdit*>(editorFor(panel.get(), "device"));
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->text(), "auto");
        device->clear();
        QTest::keyClicks(device, "COM3");
        QTest::keyClick(device, Qt::Key_Return);
        EXPECT_EQ(stream->device, "COM3");
        // The last block received is the one this edit caused, so it must carry the new device.
        ASSERT_FALSE(stream->received.empty());
        std::string written;
        EXPECT_TRUE(stream->received.back().param("device", written));
        EXPECT_EQ(written, "COM3");

        // The stream refuses a rate while open; after a refresh the widget shows the kept rate.
        ASSERT_TRUE(stream->open());
        auto* rate = qobject_cast<QSpinBox*>(editorFor(panel.get(), generic ? "Rate" : "rate"));
        ASSERT_NE(rate, nullptr);
        // The edit does reach configure(), but the open stream drops the 7 and keeps 5.
        rate->setValue(7);
        EXPECT_EQ(stream->rate, 5);
        panel->updatePropertiesWidget();
        QApplication::processEvents();
        // Looked up again because a refresh may replace the editors, which would leave the earlier
        // pointer dangling.
        rate = qobject_cast<QSpinBox*>(editorFor(panel.get(), generic ? "Rate" : "rate"));
        ASSERT_NE(rate, nullptr);
        EXPECT_EQ(rate->value(), 5);

        // Changes made elsewhere show after a refresh.
        stream->device = "COM7";
        panel->updatePropertiesWidget();
        EXPECT_EQ(qobject_cast<QLineEdit*>(editorFor(panel.get(), generic ? "Device" : "device"))->text(),
                  "COM7");
        stream->close();
    }
}
