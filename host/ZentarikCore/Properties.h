#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Zentarik
{

// A named block of typed parameters and ordered child blocks, as kept in workspaces and configurations.
// Parameters and children keep the order in which they were first added. Not thread-safe: one owner.
//
// Reading a parameter (`param`) never throws and never invents a value: it returns false when the
// parameter is missing, and false with a warning (category "Properties", naming key and value) when its
// value cannot be read as the requested kind ("abc" as an integer, 2.5 as an integer, "yes" as a bool).
class Properties
{
public:
    // Kind of a parameter's value. Integers, doubles and booleans are kept in their canonical text form,
    // so any kind can be read as text and numbers read as doubles.
    enum class Kind
    {
        Bool,
        Int,
        Double,
        Text,
    };

    // Parameter type: a hint for property editors, stored and saved with the parameter.
    // 0 plain editor; 8 a choice among the ", "-joined options of the "values" attribute.
    enum ParamType : int
    {
        DefaultParamType = 0,
        EnumStringParamType = 8,
    };

    using Attribute = std::pair<std::string, std::string>;
    using Attributes = std::vector<Attribute>;
    // Parameter filter for copyFrom: true keeps the parameter (called with its name).
    using ParamFilter = std::function<bool(const std::string& name)>;

    // copyFrom options (bits).
    enum CopyOption : int
    {
        CopyAll = 0,
        SkipSubProperties = 1, // parameters and block attributes only
        SkipAttributes = 2,    // no parameter or block attributes
        CopyName = 4,          // also take the source's name
    };

    explicit Properties(std::string name = "");
    ~Properties();
    Properties(const Properties& other);            // deep copy
    Properties& operator=(const Properties& other); // deep copy
    Properties(Properties&&) noexcept;
    Properties& operator=(Properties&&) noexcept;

    const std::string& name() const { return m_name; }
    void setName(const std::string& name) { m_name = name; }

    // --- parameters -------------------------------------------------------------------------------
    // Sets or replaces a parameter (kind and value; position, attributes and type are kept if it exists).
    void setParam(const std::string& name, bool value);
    void setParam(const std::string& name, double value);
    void setParam(const std::string& name, const std::string& value);
    void setParam(const std::string& name, const char* value); // text (not a bool)
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    void setParam(const std::string& name, T value)
    {
        setRaw(name, Kind::Int, std::to_string(value));
    }

    // Reads a parameter; true only if it exists and its value fits the type, and only then writes value.
    bool param(const std::string& name, bool& value) const;
    bool param(const std::string& name, double& value) const;
    bool param(const std::string& name, std::string& value) const;
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    bool param(const std::string& name, T& value) const
    {
        if constexpr (std::is_signed_v<T>)
        {
            long long v = 0;
            if (!readSigned(name, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()))
                return false;
            value = static_cast<T>(v);
        }
        else
        {
            unsigned long long v = 0;
            if (!readUnsigned(name, v, std::numeric_limits<T>::max()))
                return false;
            value = static_cast<T>(v);
        }
        return true;
    }

    bool hasParam(const std::string& name) const;
    // Removes a parameter with its attributes; false if there was none.
    bool removeParam(const std::string& name);
    // Parameter names in order.
    std::vector<std::string> paramNames() const;
    // Kind of a parameter; false if missing.
    bool paramKind(const std::string& name, Kind& kind) const;
    // The value as text (any kind); false if missing.
    bool paramText(const std::string& name, std::string& text) const;
    // Sets a parameter of the given kind from text (as read from a file or an editor);
    // false (and nothing changed) if the text is not a valid value of that kind.
    bool setParamFromText(const std::string& name, Kind kind, const std::string& text);

    // Parameter type (see ParamType); setting it on a missing parameter does nothing and returns false.
    bool setParamType(const std::string& name, int type);
    int paramType(const std::string& name) const; // 0 if missing

    // Adds or replaces parameter attributes (each name keeps its first position); false if missing.
    bool setParamAttributes(const std::string& name, const Attributes& attributes);
    // One attribute given as text "key: value" (the first ": " splits; no ": " gives key = the text
    // and an empty value); false if the parameter is missing.
    bool setParamAttributes(const std::string& name, const std::string& attributeText);
    Attributes paramAttributes(const std::string& name) const;
    // One parameter attribute; false if the parameter or the attribute is missing.
    bool paramAttribute(const std::string& name, const std::string& key, std::string& value) const;

    // --- block attributes ---------------------------------------------------------------------------
    // Adds or replaces attributes of this block (each name keeps its first position).
    void setAttributes(const Attributes& attributes);
    void setAttributes(const std::string& attributeText); // "key: value" as for parameters
    const Attributes& attributes() const { return m_attributes; }
    bool attribute(const std::string& key, std::string& value) const;

    // --- child blocks -------------------------------------------------------------------------------
    // First child with this name; null if none (and create is false).
    Properties* subProperties(const std::string& name, bool create = false);
    const Properties* subProperties(const std::string& name) const;
    // All children in order.
    std::vector<Properties*> subProperties();
    std::vector<const Properties*> subProperties() const;
    // All children with this name, in order.
    std::vector<Properties*> subPropertiesAll(const std::string& name);
    std::vector<const Properties*> subPropertiesAll(const std::string& name) const;
    // Appends a new, empty child and returns it (owned by this block).
    Properties* addSubProperties(const std::string& name);
    // Appends a child, taking it over; returns it.
    Properties* addSubProperties(std::unique_ptr<Properties> child);
    // Removes and destroys a direct child; false if it is not one.
    bool removeSubProperties(const Properties* child);
    size_t numSubProperties() const { return m_children.size(); }

    // Copies the source into this block: parameters (replacing same-named ones in place, appending new
    // ones; with their attributes and type) that pass the filter, block attributes, and deep copies of
    // the children appended after the existing ones (the filter applies at every level). `options` is a
    // combination of CopyOption. Copying a block into itself is a no-op.
    void copyFrom(const Properties& source, int options = CopyAll, const ParamFilter& filter = {});

    // Removes everything but the name.
    void clear();

    // Structural equality: name, parameters (name, kind, value, type, attributes, in order), block
    // attributes, children, in order.
    bool operator==(const Properties& other) const;
    bool operator!=(const Properties& other) const { return !(*this == other); }

    static std::string kindName(Kind kind); // "bool", "int", "double", "string"
    static bool kindFromName(const std::string& name, Kind& kind);

private:
    struct Param
    {
        std::string name;
        Kind kind = Kind::Text;
        std::string value;
        int type = 0;
        Attributes attributes;
        bool operator==(const Param&) const = default;
    };

    Param* find(const std::string& name);
    const Param* find(const std::string& name) const;
    Param& append(Param param);
    void setRaw(const std::string& name, Kind kind, std::string value);
    bool readSigned(const std::string& name, long long& value, long long min, long long max) const;
    bool readUnsigned(const std::string& name, unsigned long long& value, unsigned long long max) const;
    void warnUnreadable(const Param& p, const char* as) const;

    std::string m_name;
    std::vector<Param> m_params;
    // Parameter name -> position in m_params: lookups stay constant-time in blocks of any size.
    std::unordered_map<std::string, std::size_t> m_index;
    Attributes m_attributes;
    std::vector<std::unique_ptr<Properties>> m_children;
};

} // namespace Zentarik
