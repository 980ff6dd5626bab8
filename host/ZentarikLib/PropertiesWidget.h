#pragma once

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class QGridLayout;
class QVBoxLayout;

namespace Zentarik
{
// Properties.h stays out of moc's sight: Qt 5's moc cannot parse <concepts>.
class Properties;

/// Editor of a Properties block: one row per parameter, a group box per child block.
///
/// Editors by parameter: check box (bool), spin box (int), double spin box (double), line edit (text),
/// combo box for a parameter of type 8 whose "values" attribute lists the ", "-joined options (an integer
/// holds the option's index, a text the option itself). Attributes: "label" replaces the row's label,
/// "tooltip" becomes the row's tool tip, "hidden" = "true" hides the row (or a child block); the hidden
/// values stay in the block. Every edit is written to the widget's copy of the block and announced with
/// parameterChanged (name of the parameter; inside a child block "child/name"). GUI thread only.
class PropertiesWidget : public QWidget
{
    Q_OBJECT

public:
    /// Shows a copy of `properties` (null: an empty block). `widget`, when given, is placed below the
    /// parameter rows and adopted.
    explicit PropertiesWidget(const Properties* properties = nullptr, QWidget* widget = nullptr,
                              QWidget* parent = nullptr);
    ~PropertiesWidget() override;

    /// Shows a copy of `properties` (null: an empty block). When only values differ from the block shown,
    /// the editors are updated in place (no signal is emitted); otherwise the rows are rebuilt.
    void setProperties(const Properties* properties);
    /// The block as shown and edited.
    const Properties& properties() const { return *m_properties; }

    /// Labels from parameter names split into capitalised words ("binaryQueryMode" -> "Binary Query Mode").
    void setSplitCamelCase(bool split);
    bool splitCamelCase() const { return m_splitCamelCase; }

    /// The label shown for a parameter name without a "label" attribute.
    static QString displayName(const std::string& name, bool splitCamelCase);

signals:
    void parameterChanged(std::string name);

private:
    struct Row
    {
        std::vector<size_t> blockPath; // child indices from the top block
        std::string name;
        QWidget* editor = nullptr;
    };

    void rebuild();
    void buildBlock(const Properties& block, const std::vector<size_t>& blockPath, QGridLayout* grid);
    QWidget* createEditor(const Properties& block, const std::string& name, const std::vector<size_t>& path);
    void showValue(const Row& row);
    Properties* blockAt(const std::vector<size_t>& path);
    static bool sameShape(const Properties& a, const Properties& b);

    std::unique_ptr<Properties> m_properties;
    bool m_splitCamelCase = false;
    QVBoxLayout* m_layout = nullptr;
    QWidget* m_content = nullptr;
    std::vector<Row> m_rows;
};
} // namespace Zentarik
