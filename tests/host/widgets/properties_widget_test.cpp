/*
 * Builds a PropertiesWidget from a block of parameters, then finds its editors by row label,
 * drives them with key presses or setValue(), and reads the outcome from the widget's own block
 * and from the names it announces. The fixture records those names in changes, so a test can check
 * both that an edit is reported once and that showing new values is not reported. Rebuilt rows are
 * deleted later through the event queue, which is why tests call flushDeletes() before judging
 * which editors survive. QPointer tells kept editors from replaced ones, as it turns null when its
 * object is deleted.
 */
#include "WidgetTestApp.h"

#include <ZentarikCore/Properties.h>
#include <ZentarikLib/PropertiesWidget.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Zentarik;

namespace
{
// Covers the cases the widget tells apart: text, integer, bool and double values, choices stored
// as an index or as text, and hidden and visible child blocks. Several tests rely on the exact
// values here, so a changed default means changed expectations below.
Properties streamLikeBlock()
{
    Properties p;
    p.setParam("hardwareDevice", std::string("auto"));
    p.setParamAttributes("hardwareDevice", {{"label", "COM port"}});
    // A second call for the same parameter adds to its attributes: the tests expect both the label
    // and the tool tip.
    p.setParamAttributes("hardwareDevice", "tooltip: Auto-detect COM port upon open");
    p.setParam("measurementRate", 5);
    p.setParamType("measurementRate", 8);
    // The integer 5 is a zero-based index into this list, so it selects 115200; index 7 is the
    // last entry, 1228739.
    p.setParamAttributes("measurementRate",
                         {{"values", "9600, 14400, 19200, 38400, 57600, 115200, 921600, 1228739"}});
    p.setParam("hardwarePort", 8765);
    p.setParam("binaryQueryMode", true);
    p.setParam("scale", 2.5);
    p.setParam("mode", std::string("b"));
    p.setParamType("mode", 8);
    // The value is text here, so "b" names the option itself instead of its position.
    p.setParamAttributes("mode", {{"values", "a, b, c"}});
    // Only the outer block is marked hidden, yet the row for Path inside the nested block must not
    // be found either.
    Properties* targets = p.addSubProperties("TrackingTargets");
    targets->setAttributes({{"hidden", "true"}});
    targets->addSubProperties("tool.rom")->setParam("Path", std::string("/roms/tool.rom"));
    p.addSubProperties("filterSettings")->setParam("enabled", false);
    p.setParam("selectedInstrument", std::string("ndi-polaris-1"));
    p.setParamAttributes("selectedInstrument", {{"hidden", "true"}});
    return p;
}

class PropertiesWidgetTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { widgettest::app(); }

    void SetUp() override
    {
        // This block is gone once SetUp() returns, so tests read values back through
        // widget->properties().
        const Properties block = streamLikeBlock();
        widget = std::make_unique<PropertiesWidget>(&block, nullptr, nullptr);
        widget->setSplitCamelCase(true);
        // Switching the label style replaces the rows; deleting the old ones now leaves one set
        // for findChildren() to return.
        widgettest::flushDeletes();
        QObject::connect(widget.get(), &PropertiesWidget::parameterChanged,
                         [this](const std::string& name) { changes.push_back(name); });
        widget->show();
        // Qt gives keyboard focus only inside the active window, and a test below calls setFocus()
        // on an editor.
        QApplication::setActiveWindow(widget.get());
    }

    // Looks at the visibility of the label's parent, not of the label, so the label of a hidden
    // parameter is still found while rows inside a hidden container are skipped. Returns null when
    // no row matches.
    QLabel* label(const QString& text)
    {
        // Rows of an earlier build wait hidden for their deletion; skip them.
        for (auto* l : widget->findChildren<QLabel*>())
            if (l->text() == text && l->parentWidget()->isVisibleTo(widget.get()))
                return l;
        return nullptr;
    }
    // Goes from the label to its buddy, the editor of that row. The result is null both for an
    // absent row and for an editor of another class, so a non-null result also proves the editor's
    // type.
    template <typename T> T* editor(const QString& labelText)
    {
        QLabel* l = label(labelText);
        return l ? qobject_cast<T*>(l->buddy()) : nullptr;
    }

    std::unique_ptr<PropertiesWidget> widget;
    std::vector<std::string> changes;
};
} // namespace

TEST_F(PropertiesWidgetTest, EditorsFollowKindTypeAndAttributes)
{
    auto* device = editor<QLineEdit>("COM port");
    ASSERT_NE(device, nullptr) << "\"label\" names the row";
    EXPECT_EQ(device->text(), "auto");
    EXPECT_EQ(device->toolTip(), "Auto-detect COM port upon open");
    EXPECT_EQ(label("COM port")->toolTip(), "Auto-detect COM port upon open");

    auto* rate = editor<QComboBox>("Measurement Rate");
    ASSERT_NE(rate, nullptr);
    // Counts the comma-separated entries of "values", from 9600 to 1228739.
    EXPECT_EQ(rate->count(), 8);
    EXPECT_EQ(rate->itemText(7), "1228739");
    EXPECT_EQ(rate->currentIndex(), 5) << "an integer choice holds the option's index";

    auto* mode = editor<QComboBox>("Mode");
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->currentText(), "b") << "a text choice holds the option itself";

    auto* port = editor<QSpinBox>("Hardware Port");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->value(), 8765);

    auto* binary = editor<QCheckBox>("Binary Query Mode");
    ASSERT_NE(binary, nullptr);
    EXPECT_TRUE(binary->isChecked());

    auto* scale = editor<QDoubleSpinBox>("Scale");
    ASSERT_NE(scale, nullptr);
    EXPECT_DOUBLE_EQ(scale->value(), 2.5);

    // Hidden rows stay in the block but are not shown.
    auto* selected = editor<QLineEdit>("Selected Instrument");
    ASSERT_NE(selected, nullptr);
    EXPECT_FALSE(selected->isVisible());
    EXPECT_FALSE(label("Selected Instrument")->isVisible());
    EXPECT_TRUE(widget->properties().hasParam("selectedInstrument"));

    // A visible child block is a group box; a hidden one is not shown at all.
    QStringList boxes;
    for (auto* box : widget->findChildren<QGroupBox*>())
        boxes << box->title();
    // The title is split like a parameter name, and TrackingTargets must not appear in the list.
    EXPECT_EQ(boxes, QStringList({"Filter Settings"}));
    EXPECT_EQ(label("Path"), nullptr);
    EXPECT_NE(editor<QCheckBox>("Enabled"), nullptr);
}

// A run of capitals stays together up to the capital that starts the next word, so hardwareIPPort
// gives "Hardware IP Port". A digit stays with the word before it, and an underscore is kept. With
// splitting off, the name comes back unchanged.
TEST(PropertiesWidgetNames, CamelCaseSplitting)
{
    struct Case
    {
        const char* name;
        const char* split;
    };
    for (const Case c :
         {Case{"binaryQueryMode", "Binary Query Mode"}, Case{"hardwareIPPort", "Hardware IP Port"},
          Case{"maxRange", "Max Range"}, Case{"TrackingTargets", "Tracking Targets"}, Case{"open", "Open"},
          Case{"port2Name", "Port2 Name"}, Case{"snake_case", "Snake case"}, Case{"", ""}})
    {
        EXPECT_EQ(PropertiesWidget::displayName(c.name, true).toStdString(), c.split) << c.name;
        EXPECT_EQ(PropertiesWidget::displayName(c.name, false).toStdString(), c.name);
    }
}

TEST_F(PropertiesWidgetTest, SplittingIsOffUntilAsked)
{
    const Properties block = streamLikeBlock();
    // A second widget, because the fixture's has splitting switched on already.
    PropertiesWidget plain(&block);
    EXPECT_FALSE(plain.splitCamelCase());
    QStringList labels;
    for (auto* l : plain.findChildren<QLabel*>())
        labels << l->text();
    EXPECT_TRUE(labels.contains("binaryQueryMode"));
    EXPECT_TRUE(labels.contains("COM port"));
    plain.setSplitCamelCase(true);
    // The search below takes all labels, visible or not, so old rows still waiting for deletion
    // would bring "binaryQueryMode" back into the list.
    widgettest::flushDeletes();
    labels.clear();
    for (auto* l : plain.findChildren<QLabel*>())
        labels << l->text();
    EXPECT_TRUE(labels.contains("Binary Query Mode"));
    EXPECT_FALSE(labels.contains("binaryQueryMode"));
}

// Edits each kind of editor once and expects one announcement per edit, in the order made.
TEST_F(PropertiesWidgetTest, EditsUpdateTheBlockAndAnnounceTheParameter)
{
    QTest::keyClick(editor<QCheckBox>("Binary Query Mode"), Qt::Key_Space);
    // One step down moves the index from 5 to 6, and the block must then hold 6, not the text
    // 921600.
    QTest::keyClick(editor<QComboBox>("Measurement Rate"), Qt::Key_Down);
    QTest::keyClick(editor<QComboBox>("Mode"), Qt::Key_Down);
    auto* device = editor<QLineEdit>("COM port");
    device->clear();
    QTest::keyClicks(device, "/dev/ttyUSB0");
    // Typing alone announces nothing; Return finishes the edit, so the whole path gives a single
    // entry in changes.
    QTest::keyClick(device, Qt::Key_Return);
    editor<QSpinBox>("Hardware Port")->setValue(9000);
    editor<QDoubleSpinBox>("Scale")->setValue(0.25);
    QTest::keyClick(editor<QCheckBox>("Enabled"), Qt::Key_Space);

    // A parameter in a child block is announced with its path, block name first and a slash
    // between.
    EXPECT_EQ(changes,
              (std::vector<std::string>{"binaryQueryMode", "measurementRate", "mode", "hardwareDevice",
                                        "hardwarePort", "scale", "filterSettings/enabled"}));
    const Properties& p = widget->properties();
    // The starting values differ from the expected ones, so a read that leaves its variable
    // untouched cannot pass.
    bool binary = true, enabled = false;
    int rate = 0, port = 0;
    double scale = 0;
    std::string mode, device_;
    EXPECT_TRUE(p.param("binaryQueryMode", binary));
    EXPECT_FALSE(binary);
    EXPECT_TRUE(p.param("measurementRate", rate));
    EXPECT_EQ(rate, 6);
    EXPECT_TRUE(p.param("mode", mode));
    EXPECT_EQ(mode, "c");
    EXPECT_TRUE(p.param("hardwareDevice", device_));
    EXPECT_EQ(device_, "/dev/ttyUSB0");
    EXPECT_TRUE(p.param("hardwarePort", port));
    EXPECT_EQ(port, 9000);
    EXPECT_TRUE(p.param("scale", scale));
    EXPECT_DOUBLE_EQ(scale, 0.25);
    EXPECT_TRUE(p.subProperties("filterSettings")->param("enabled", enabled));
    EXPECT_TRUE(enabled);
    // Attributes and hidden parts are kept.
    EXPECT_EQ(p.paramType("measurementRate"), 8);
    EXPECT_EQ(p.subProperties("TrackingTargets")->numSubProperties(), 1u);

    // Finishing an edit without a change announces nothing.
    changes.clear();
    // Return makes a QLineEdit emit editingFinished even when its text is unchanged, so the
    // silence expected here is the widget's doing.
    QTest::keyClick(device, Qt::Key_Return);
    EXPECT_TRUE(changes.empty());
}

TEST_F(PropertiesWidgetTest, NewValuesUpdateEditorsInPlaceSilently)
{
    QPointer<QLineEdit> device = editor<QLineEdit>("COM port");
    QPointer<QComboBox> rate = editor<QComboBox>("Measurement Rate");
    // Starts from the same block and changes values only, so the rows and their attributes match
    // those already built.
    Properties next = streamLikeBlock();
    next.setParam("hardwareDevice", std::string("auto-detect"));
    next.setParam("measurementRate", 2);
    next.setParam("binaryQueryMode", false);
    widget->setProperties(&next);
    // Carries out pending deletions, so a replaced editor would show up as a null QPointer in the
    // next check.
    widgettest::flushDeletes();

    ASSERT_TRUE(device && rate) << "same shape: the editors stay";
    EXPECT_EQ(device, editor<QLineEdit>("COM port"));
    EXPECT_EQ(device->text(), "auto-detect");
    EXPECT_EQ(rate->currentIndex(), 2);
    EXPECT_FALSE(editor<QCheckBox>("Binary Query Mode")->isChecked());
    EXPECT_TRUE(changes.empty()) << "showing values is not an edit";
    EXPECT_TRUE(widget->properties() == next);
}

TEST_F(PropertiesWidgetTest, NewShapeRebuildsEvenFromInsideAnEdit)
{
    // A panel typically answers an edit by showing the stream's configuration, whose shape may differ
    // (here the tool tip goes once the device is no longer "auto"): the editor that is emitting goes.
    QPointer<QLineEdit> device = editor<QLineEdit>("COM port");
    // Connected after the fixture's recorder, so the name is already in changes when this handler
    // replaces the rows.
    QObject::connect(widget.get(), &PropertiesWidget::parameterChanged, widget.get(),
                     [this](const std::string&)
                     {
                         Properties shown = widget->properties();
                         // The added parameter is what changes the shape; its value 1 selects the
                         // second option, "Dome".
                         shown.setParam("maxRange", 1);
                         shown.setParamType("maxRange", 8);
                         shown.setParamAttributes("maxRange", {{"values", "Cube, Dome"}});
                         widget->setProperties(&shown);
                     });
    // An editor with focus gets a focus-out when it is hidden or removed, which can finish the
    // edit a second time; the last check still expects one announcement.
    device->setFocus();
    device->clear();
    QTest::keyClicks(device, "COM3");
    QTest::keyClick(device, Qt::Key_Return);
    widgettest::flushDeletes();

    EXPECT_TRUE(device.isNull()) << "the old editors are deleted once their signal has returned";
    auto* range = editor<QComboBox>("Max Range");
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(range->currentText(), "Dome");
    EXPECT_EQ(editor<QLineEdit>("COM port")->text(), "COM3");
    EXPECT_EQ(changes, std::vector<std::string>{"hardwareDevice"});
}

// A null block is accepted and gives an empty widget. The extra widget becomes a child of w, which
// therefore deletes it.
TEST(PropertiesWidgetExtra, EmptyBlockAndExtraWidget)
{
    // There is no fixture here to create the QApplication, and Qt needs one before the first
    // QWidget.
    widgettest::app();
    auto* extra = new QLabel("extra");
    PropertiesWidget w(nullptr, extra, nullptr);
    EXPECT_EQ(extra->parentWidget(), &w);
    EXPECT_TRUE(w.properties().paramNames().empty());
    EXPECT_TRUE(w.findChildren<QLineEdit*>().isEmpty());
}
