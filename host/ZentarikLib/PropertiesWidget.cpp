/*
 * Builds an editing form from a tree of property blocks and keeps the two in step. `setProperties`
 * copies the block and then either refreshes the existing editors or has `rebuild` create them
 * anew, depending on `sameShape`. Each editor is tied to its parameter by a path of child indices
 * plus a name, which `blockAt` resolves afresh on each use, so replacing the copy leaves no stale
 * block pointers. Values reach the editors through `showValue` with signals blocked; user edits
 * come back through the handlers from `createEditor`, which write to the copy first and then emit
 * `parameterChanged`.
 */
#include "PropertiesWidget.h"

#include <ZentarikCore/Properties.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include <limits>

namespace Zentarik
{
namespace
{
// The comparison is exact: "True" or "yes" counts as false.
bool attributeIsTrue(const std::string& value)
{
    return value == "true" || value == "1";
}

bool paramHidden(const Properties& block, const std::string& name)
{
    std::string value;
    return block.paramAttribute(name, "hidden", value) && attributeIsTrue(value);
}

bool blockHidden(const Properties& block)
{
    std::string value;
    return block.attribute("hidden", value) && attributeIsTrue(value);
}

// The options of a choice parameter (type 8 with "values"); false for any other parameter.
bool choiceOptions(const Properties& block, const std::string& name, QStringList& options)
{
    std::string values;
    if (block.paramType(name) != Properties::EnumStringParamType ||
        !block.paramAttribute(name, "values", values))
        return false;
    // The separator is a comma followed by a space, so "a, b,c" gives the two options "a" and
    // "b,c". An empty text is handled apart because splitting it would give one empty option
    // instead of none.
    options = values.empty() ? QStringList() : QString::fromStdString(values).split(", ");
    return true;
}

// For path {1} and parameter "gain", with the second child named "left", the result is
// "left/gain"; the top block's own name is left out. Indices are not checked here, so the path
// must already have been accepted by `blockAt`.
QString fullName(const Properties& top, const std::vector<size_t>& path, const std::string& name)
{
    QString result;
    const Properties* block = &top;
    for (size_t index : path)
    {
        block = block->subProperties()[index];
        result += QString::fromStdString(block->name()) + "/";
    }
    return result + QString::fromStdString(name);
}
} // namespace

PropertiesWidget::PropertiesWidget(const Properties* properties, QWidget* widget, QWidget* parent)
    : QWidget(parent), m_properties(std::make_unique<Properties>())
{
    // Lets the std::string argument of `parameterChanged` travel through queued connections, which
    // need a registered type.
    qRegisterMetaType<std::string>("std::string");
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    if (widget)
        m_layout->addWidget(widget);
    // `m_content` is still null at this point, so this call takes the rebuild branch. The empty
    // block from the initializer list gives it something to replace.
    setProperties(properties);
}

PropertiesWidget::~PropertiesWidget()
{
    // Editors die with the QWidget base, after this object: a line edit losing its focus then must not
    // reach the (gone) handlers here.
    for (QObject* child : findChildren<QObject*>())
        child->disconnect(this);
}

void PropertiesWidget::setProperties(const Properties* properties)
{
    // Copied before the old block is let go, so a caller may pass the block returned by
    // `properties()`.
    auto copy = properties ? std::make_unique<Properties>(*properties) : std::make_unique<Properties>();
    // Has to be decided while the old block still exists. With equal shapes, the paths and names
    // in `m_rows` fit the new block as well.
    const bool inPlace = m_content && sameShape(*m_properties, *copy);
    m_properties = std::move(copy);
    if (!inPlace)
    {
        rebuild();
        return;
    }
    for (const Row& row : m_rows)
        showValue(row);
}

void PropertiesWidget::setSplitCamelCase(bool split)
{
    if (split == m_splitCamelCase)
        return;
    // Labels are made only while rows are built, so a change of style needs a rebuild. The values
    // are read again from `m_properties`.
    m_splitCamelCase = split;
    rebuild();
}

QString PropertiesWidget::displayName(const std::string& name, bool splitCamelCase)
{
    const QString text = QString::fromStdString(name);
    if (!splitCamelCase)
        return text;
    QString words;
    for (int i = 0; i < text.size(); ++i)
    {
        const QChar c = text[i];
        if (c == '_')
        {
            words += ' ';
            continue;
        }
        if (i > 0 && c.isUpper())
        {
            const QChar before = text[i - 1];
            const bool nextIsLower = i + 1 < text.size() && text[i + 1].isLower();
            // "binaryQueryMode" -> "binary Query Mode", "hardwareIPPort" -> "hardware IP Port"
            if (before.isLower() || before.isDigit() || (before.isUpper() && nextIsLower))
                words += ' ';
        }
        words += c;
    }
    if (!words.isEmpty())
        words[0] = words[0].toUpper();
    // Collapses the runs of spaces that repeated underscores leave and trims the ends, so "a__b"
    // becomes "A b".
    return words.simplified();
}

void PropertiesWidget::rebuild()
{
    // The rows hold plain pointers to editors that are about to go, so they are dropped first.
    m_rows.clear();
    if (m_content)
    {
        // Editors may be inside their own signal here: delete later, and keep their last signals out.
        m_content->hide();
        m_content->deleteLater();
    }
    // From here on, editors of the earlier content no longer match `m_content`, and their handlers
    // ignore whatever they still emit before the deferred deletion.
    m_content = new QWidget(this);
    auto* grid = new QGridLayout(m_content);
    grid->setContentsMargins(0, 0, 0, 0);
    buildBlock(*m_properties, {}, grid);
    // Position 0 keeps the rows above the widget adopted in the constructor.
    m_layout->insertWidget(0, m_content);
    // Now, not with the layout's queued show: the new rows are there when this returns.
    m_content->show();
}

// Adds the block's own parameters first, then one group box per visible child, calling itself with
// the child's index appended to the path. The container `m_content` must already be the new one,
// since the widgets are created in it.
void PropertiesWidget::buildBlock(const Properties& block, const std::vector<size_t>& blockPath,
                                  QGridLayout* grid)
{
    for (const std::string& name : block.paramNames())
    {
        std::string labelText;
        if (!block.paramAttribute(name, "label", labelText))
            labelText.clear();
        // An empty "label" attribute is treated like a missing one and falls back to the name.
        auto* label = new QLabel(labelText.empty() ? displayName(name, m_splitCamelCase)
                                                   : QString::fromStdString(labelText),
                                 m_content);
        QWidget* editor = createEditor(block, name, blockPath);
        label->setBuddy(editor);
        std::string tooltip;
        if (block.paramAttribute(name, "tooltip", tooltip))
        {
            label->setToolTip(QString::fromStdString(tooltip));
            editor->setToolTip(QString::fromStdString(tooltip));
        }
        // The row count lies past all rows in use, so label and editor get a fresh row.
        const int row = grid->rowCount();
        grid->addWidget(label, row, 0);
        grid->addWidget(editor, row, 1);
        // A hidden parameter still has an editor and an entry in `m_rows`, so its value is kept up
        // to date. Being hidden explicitly, the two widgets stay so when `m_content` is shown.
        if (paramHidden(block, name))
        {
            label->hide();
            editor->hide();
        }
        m_rows.push_back(Row{blockPath, name, editor});
        showValue(m_rows.back());
    }

    const auto children = block.subProperties();
    for (size_t i = 0; i < children.size(); ++i)
    {
        // A hidden child gets no editors at all, but its index is still counted: if child 0 is
        // hidden, child 1 keeps path {1}, as `blockAt` expects.
        if (blockHidden(*children[i]))
            continue;
        auto* box = new QGroupBox(displayName(children[i]->name(), m_splitCamelCase), m_content);
        auto* childGrid = new QGridLayout(box);
        std::vector<size_t> childPath = blockPath;
        childPath.push_back(i);
        buildBlock(*children[i], childPath, childGrid);
        grid->addWidget(box, grid->rowCount(), 0, 1, 2);
    }
}

// The handlers keep the path and name by value and not `block`, because `setProperties` may
// replace the whole tree while the editor lives on.
QWidget* PropertiesWidget::createEditor(const Properties& block, const std::string& name,
                                        const std::vector<size_t>& path)
{
    // Signals of editors from an earlier build (e.g. a line edit losing focus as it is hidden) are dropped.
    QWidget* const content = m_content;
    // Shared route for all edits: it finds the current block, lets `write` change it and announces
    // the change. A `write` that returns false has changed nothing, and no signal follows.
    auto edited = [this, content, path, name](auto write)
    {
        if (content != m_content)
            return;
        Properties* target = blockAt(path);
        if (!target || !write(*target))
            return;
        // Emitted after the write, so a receiver that reads `properties()` sees the new value.
        emit parameterChanged(fullName(*m_properties, path, name).toStdString());
    };

    Properties::Kind kind = Properties::Kind::Text;
    block.paramKind(name, kind);
    QStringList options;
    // A bool parameter gets a check box even if it lists options.
    if (kind != Properties::Kind::Bool && choiceOptions(block, name, options))
    {
        auto* combo = new QComboBox(m_content);
        combo->addItems(options);
        // With options "low, high", choosing the second stores the number 1 in an integer
        // parameter and the text "high" otherwise.
        const bool byIndex = kind == Properties::Kind::Int;
        // `activated` comes only from the user, not from `setCurrentIndex`. It also comes when the
        // current option is chosen again, which then counts as an edit.
        connect(combo, qOverload<int>(&QComboBox::activated), this,
                [edited, combo, name, byIndex](int index)
                {
                    edited(
                        [&](Properties& target)
                        {
                            if (byIndex)
                                target.setParam(name, index);
                            else
                                target.setParam(name, combo->itemText(index).toStdString());
                            return true;
                        });
                });
        return combo;
    }

    switch (kind)
    {
    case Properties::Kind::Bool:
    {
        auto* box = new QCheckBox(m_content);
        connect(box, &QCheckBox::toggled, this,
                [edited, name](bool on)
                {
                    edited(
                        [&](Properties& target)
                        {
                            target.setParam(name, on);
                            return true;
                        });
                });
        return box;
    }
    case Properties::Kind::Int:
    {
        auto* spin = new QSpinBox(m_content);
        // The default range of 0 to 99 would clamp larger and negative values on display.
        spin->setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
        // A typed number is reported once it is complete, not after each digit; typing 125 does
        // not announce 1 and 12 on the way.
        spin->setKeyboardTracking(false);
        connect(spin, qOverload<int>(&QSpinBox::valueChanged), this,
                [edited, name](int value)
                {
                    edited(
                        [&](Properties& target)
                        {
                            target.setParam(name, value);
                            return true;
                        });
                });
        return spin;
    }
    case Properties::Kind::Double:
    {
        auto* spin = new QDoubleSpinBox(m_content);
        spin->setRange(-1e12, 1e12);
        // The editor rounds what it shows: 0.00001 appears as 0.0000. The block keeps the exact
        // value until the user edits it, because `showValue` writes nothing back.
        spin->setDecimals(4);
        spin->setKeyboardTracking(false);
        connect(spin, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
                [edited, name](double value)
                {
                    edited(
                        [&](Properties& target)
                        {
                            target.setParam(name, value);
                            return true;
                        });
                });
        return spin;
    }
    // Text leaves the switch for the line edit below, which also serves parameters whose kind
    // could not be read, as `kind` starts as Text.
    case Properties::Kind::Text:
        break;
    }
    auto* line = new QLineEdit(m_content);
    connect(line, &QLineEdit::editingFinished, this,
            [edited, line, name]
            {
                edited(
                    [&](Properties& target)
                    {
                        // editingFinished also comes with a mere loss of focus.
                        std::string current;
                        const std::string text = line->text().toStdString();
                        if (target.paramText(name, current) && current == text)
                            return false;
                        target.setParam(name, text);
                        return true;
                    });
            });
    return line;
}

void PropertiesWidget::showValue(const Row& row)
{
    const Properties* block = blockAt(row.blockPath);
    if (!block)
        return;
    // Without the blocker, setting a check box or spin box would run its edit handler, writing the
    // value back and announcing a change the user did not make.
    const QSignalBlocker blocker(row.editor);
    if (auto* combo = qobject_cast<QComboBox*>(row.editor))
    {
        Properties::Kind kind = Properties::Kind::Text;
        block->paramKind(row.name, kind);
        // Index -1 leaves the combo box without a selection. That is shown for an index past the
        // end, such as 2 with two options, and for a text that is not among the options.
        int index = -1;
        std::string text;
        if (kind == Properties::Kind::Int)
        {
            if (!block->param(row.name, index) || index >= combo->count())
                index = -1;
        }
        else if (block->paramText(row.name, text))
            index = combo->findText(QString::fromStdString(text));
        combo->setCurrentIndex(index);
    }
    else if (auto* box = qobject_cast<QCheckBox*>(row.editor))
    {
        bool on = false;
        block->param(row.name, on);
        box->setChecked(on);
    }
    else if (auto* spin = qobject_cast<QSpinBox*>(row.editor))
    {
        int value = 0;
        block->param(row.name, value);
        spin->setValue(value);
    }
    else if (auto* doubleSpin = qobject_cast<QDoubleSpinBox*>(row.editor))
    {
        double value = 0.0;
        block->param(row.name, value);
        doubleSpin->setValue(value);
    }
    else if (auto* line = qobject_cast<QLineEdit*>(row.editor))
    {
        std::string text;
        block->paramText(row.name, text);
        // Setting the same text again would move the cursor to the end and drop the undo history,
        // so an unchanged line is left alone.
        if (line->text().toStdString() != text)
            line->setText(QString::fromStdString(text));
    }
}

// An empty path gives the top block; an index beyond the children gives null, which callers must
// check. The pointer is good only until `m_properties` is replaced, so it is looked up per use and
// not stored.
Properties* PropertiesWidget::blockAt(const std::vector<size_t>& path)
{
    Properties* block = m_properties.get();
    for (size_t index : path)
    {
        auto children = block->subProperties();
        if (index >= children.size())
            return nullptr;
        block = children[index];
    }
    return block;
}

// Compares everything the rows are built from, and leaves out the values. Attributes count because
// labels, tool tips, hiding and options come from them: a parameter that turns hidden must lead to
// a rebuild.
bool PropertiesWidget::sameShape(const Properties& a, const Properties& b)
{
    if (a.name() != b.name() || a.paramNames() != b.paramNames() || a.attributes() != b.attributes())
        return false;
    for (const std::string& name : a.paramNames())
    {
        // Both start from the same value, so a kind that can be read in neither block does not
        // count as a difference.
        Properties::Kind ka{}, kb{};
        a.paramKind(name, ka);
        b.paramKind(name, kb);
        if (ka != kb || a.paramType(name) != b.paramType(name) ||
            a.paramAttributes(name) != b.paramAttributes(name))
            return false;
    }
    const auto childrenA = a.subProperties();
    const auto childrenB = b.subProperties();
    // Equal counts let the loop below use one index for both lists. Children are compared by
    // position, so two differently named children that swap places change the shape.
    if (childrenA.size() != childrenB.size())
        return false;
    for (size_t i = 0; i < childrenA.size(); ++i)
        if (!sameShape(*childrenA[i], *childrenB[i]))
            return false;
    return true;
}
} // namespace Zentarik
