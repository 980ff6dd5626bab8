/*
 * Keeps a tree of named blocks, each with ordered parameters, attributes and child blocks. Every
 * parameter is stored as text plus a kind: setters turn a value into text, and the typed readers
 * parse that text into the type asked for, so a value can be read as another type when its text
 * allows it. Lookups go through m_index, which maps a name to its position in m_params, so the two
 * must change together. Children are owned by their parent and may share a name.
 */
#include <ZentarikCore/Log.h>
#include <ZentarikCore/Properties.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>

namespace Zentarik
{

namespace
{

std::string doubleText(double value)
{
    char buffer[64];
    // Shortest text that reads back as the same double.
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, result.ptr);
}

// The match is exact and case-sensitive, so "True" is refused; value is left alone on failure.
bool parseBool(const std::string& text, bool& value)
{
    if (text == "true" || text == "1")
        value = true;
    else if (text == "false" || text == "0")
        value = false;
    else
        return false;
    return true;
}

// The whole text as a number (a leading '+' allowed); false for anything else.
template <typename N> bool parseNumber(const std::string& text, N& value)
{
    if (text.empty())
        return false;
    const char* begin = text.data();
    const char* end = begin + text.size();
    // from_chars does not accept a leading plus, so it is stepped over first.
    if (*begin == '+')
        ++begin;
    auto result = std::from_chars(begin, end, value);
    // Both tests are needed: "12abc" parses as 12 but stops before the end, and a number too large
    // for N reports an error code.
    return result.ec == std::errc() && result.ptr == end;
}

// Keys already in target get the new value in place, and new keys go to the end. Merging {b, c}
// into {a, b} replaces b at position 1 and adds c at position 2.
void mergeAttributes(Properties::Attributes& target, const Properties::Attributes& source)
{
    if (source.empty())
        return;
    // Positions by key, so that a long list merges in linear time.
    std::unordered_map<std::string, std::size_t> position;
    position.reserve(target.size() + source.size());
    for (std::size_t i = 0; i < target.size(); ++i)
        position.emplace(target[i].first, i);
    for (const auto& [key, value] : source)
    {
        // The size before the append is the position a new entry will get, so a key repeated in
        // source finds it and the last value wins.
        const auto [it, added] = position.emplace(key, target.size());
        if (added)
            target.emplace_back(key, value);
        else
            target[it->second].second = value;
    }
}

// Splits at the first ": " only, so "note: a: b" gives the key "note" and the value "a: b". Text
// without that separator becomes a key with an empty value.
Properties::Attribute splitAttributeText(const std::string& text)
{
    const auto colon = text.find(": ");
    if (colon == std::string::npos)
        return {text, std::string()};
    return {text.substr(0, colon), text.substr(colon + 2)};
}

} // namespace

Properties::Properties(std::string name) : m_name(std::move(name)) {}

Properties::~Properties() = default;

// The index holds positions rather than pointers, so it can be copied as it is; the children are
// cloned recursively.
Properties::Properties(const Properties& other)
    : m_name(other.m_name), m_params(other.m_params), m_index(other.m_index), m_attributes(other.m_attributes)
{
    m_children.reserve(other.m_children.size());
    for (const auto& child : other.m_children)
        m_children.push_back(std::make_unique<Properties>(*child));
}

Properties& Properties::operator=(const Properties& other)
{
    if (this != &other)
    {
        // Copying first leaves this block unchanged if the copy throws, and lets other be one of
        // this block's own descendants, which the assignment destroys.
        Properties copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Properties::Properties(Properties&&) noexcept = default;
Properties& Properties::operator=(Properties&&) noexcept = default;

// The pointer refers to an element of m_params, so use it only until the next append or removal.
Properties::Param* Properties::find(const std::string& name)
{
    const auto it = m_index.find(name);
    return it == m_index.end() ? nullptr : &m_params[it->second];
}

const Properties::Param* Properties::find(const std::string& name) const
{
    const auto it = m_index.find(name);
    return it == m_index.end() ? nullptr : &m_params[it->second];
}

Properties::Param& Properties::append(Param param)
{
    // Must come before the push: the current size is the new element's position, and the name is
    // gone once param has been moved. The name must not be present yet, as emplace would keep the
    // old position.
    m_index.emplace(param.name, m_params.size());
    m_params.push_back(std::move(param));
    return m_params.back();
}

void Properties::setRaw(const std::string& name, Kind kind, std::string value)
{
    // An existing parameter keeps its place, type and attributes; only its kind and value change.
    if (Param* p = find(name))
    {
        p->kind = kind;
        p->value = std::move(value);
        return;
    }
    Param p;
    p.name = name;
    p.kind = kind;
    p.value = std::move(value);
    append(std::move(p));
}

void Properties::setParam(const std::string& name, bool value)
{
    setRaw(name, Kind::Bool, value ? "true" : "false");
}

void Properties::setParam(const std::string& name, double value)
{
    setRaw(name, Kind::Double, doubleText(value));
}

void Properties::setParam(const std::string& name, const std::string& value)
{
    setRaw(name, Kind::Text, value);
}

// Without this overload a string literal would convert to bool and be stored as "true". Null is
// stored as empty text.
void Properties::setParam(const std::string& name, const char* value)
{
    setRaw(name, Kind::Text, value ? std::string(value) : std::string());
}

void Properties::warnUnreadable(const Param& p, const char* as) const
{
    ZLOG(Log::Warning, "Properties",
         "Parameter '" << p.name << "' has value '" << p.value << "' which cannot be read as " << as);
}

// A missing parameter fails silently, while an unreadable one also logs a warning; value is
// untouched in both cases. The stored kind is not checked, so an integer 1 reads as true, but 5 is
// refused.
bool Properties::param(const std::string& name, bool& value) const
{
    const Param* p = find(name);
    if (!p)
        return false;
    bool v = false;
    if (!parseBool(p->value, v))
    {
        warnUnreadable(*p, "bool");
        return false;
    }
    value = v;
    return true;
}

bool Properties::param(const std::string& name, double& value) const
{
    const Param* p = find(name);
    if (!p)
        return false;
    double v = 0;
    // The stored text would be "true" or "false", which parseNumber refuses, so booleans are
    // mapped to 1 and 0 by hand.
    if (p->kind == Kind::Bool)
        v = p->value == "true" ? 1.0 : 0.0;
    else if (!parseNumber(p->value, v))
    {
        warnUnreadable(*p, "double");
        return false;
    }
    value = v;
    return true;
}

// Works for every kind, because the stored form is already text.
bool Properties::param(const std::string& name, std::string& value) const
{
    const Param* p = find(name);
    if (!p)
        return false;
    value = p->value;
    return true;
}

bool Properties::readSigned(const std::string& name, long long& value, long long min, long long max) const
{
    const Param* p = find(name);
    if (!p)
        return false;
    long long v = 0;
    // A number outside min to max is refused, not clipped: with a max of 255, "300" leaves value
    // unchanged. Text with a fraction, such as "2.5", fails too.
    if (p->kind == Kind::Bool)
        v = p->value == "true" ? 1 : 0;
    else if (!parseNumber(p->value, v) || v < min || v > max)
    {
        warnUnreadable(*p, "int");
        return false;
    }
    value = v;
    return true;
}

bool Properties::readUnsigned(const std::string& name, unsigned long long& value,
                              unsigned long long max) const
{
    const Param* p = find(name);
    if (!p)
        return false;
    unsigned long long v = 0;
    // Negative text is refused, so "-1" cannot wrap round to a huge value.
    if (p->kind == Kind::Bool)
        v = p->value == "true" ? 1 : 0;
    else if (p->value.starts_with('-') || !parseNumber(p->value, v) || v > max)
    {
        warnUnreadable(*p, "unsigned int");
        return false;
    }
    value = v;
    return true;
}

bool Properties::hasParam(const std::string& name) const
{
    return find(name) != nullptr;
}

bool Properties::removeParam(const std::string& name)
{
    const auto it = m_index.find(name);
    if (it == m_index.end())
        return false;
    // Saved first, because erasing the index entry invalidates the iterator.
    const std::size_t at = it->second;
    m_index.erase(it);
    m_params.erase(m_params.begin() + static_cast<std::ptrdiff_t>(at));
    // Everything behind the gap has moved down one place. Removing B from A, B, C leaves C at
    // position 1 while the index still says 2, so it is rewritten here. Removal thus costs time in
    // proportion to the parameters that follow.
    for (std::size_t i = at; i < m_params.size(); ++i)
        m_index[m_params[i].name] = i;
    return true;
}

// Names come in the order of m_params, which is the order in which they were first set.
std::vector<std::string> Properties::paramNames() const
{
    std::vector<std::string> names;
    names.reserve(m_params.size());
    for (const auto& p : m_params)
        names.push_back(p.name);
    return names;
}

bool Properties::paramKind(const std::string& name, Kind& kind) const
{
    const Param* p = find(name);
    if (!p)
        return false;
    kind = p->kind;
    return true;
}

bool Properties::paramText(const std::string& name, std::string& text) const
{
    return param(name, text);
}

// Text that does not fit the kind returns false and leaves any existing parameter as it was.
// Booleans and integers are stored in normal form: "1" becomes "true" and "+007" becomes "7".
bool Properties::setParamFromText(const std::string& name, Kind kind, const std::string& text)
{
    switch (kind)
    {
    case Kind::Bool:
    {
        bool v = false;
        if (!parseBool(text, v))
            return false;
        setParam(name, v);
        return true;
    }
    case Kind::Int:
    {
        long long v = 0;
        if (!parseNumber(text, v))
            return false;
        setRaw(name, Kind::Int, std::to_string(v));
        return true;
    }
    case Kind::Double:
    {
        double v = 0;
        if (!parseNumber(text, v))
            return false;
        // Keep the text as given when it reads back exactly, so that a file's spelling survives.
        setRaw(name, Kind::Double, text);
        return true;
    }
    case Kind::Text:
        setRaw(name, Kind::Text, text);
        return true;
    }
    // Reached only by a kind value outside the enumeration.
    return false;
}

bool Properties::setParamType(const std::string& name, int type)
{
    Param* p = find(name);
    if (!p)
        return false;
    p->type = type;
    return true;
}

// A missing parameter also gives 0, so use hasParam to tell it from one whose type is 0.
int Properties::paramType(const std::string& name) const
{
    const Param* p = find(name);
    return p ? p->type : 0;
}

// Merges into the existing attributes, so keys not named here stay. The parameter must already
// exist.
bool Properties::setParamAttributes(const std::string& name, const Attributes& attributes)
{
    Param* p = find(name);
    if (!p)
        return false;
    mergeAttributes(p->attributes, attributes);
    return true;
}

bool Properties::setParamAttributes(const std::string& name, const std::string& attributeText)
{
    return setParamAttributes(name, Attributes{splitAttributeText(attributeText)});
}

Properties::Attributes Properties::paramAttributes(const std::string& name) const
{
    const Param* p = find(name);
    return p ? p->attributes : Attributes();
}

bool Properties::paramAttribute(const std::string& name, const std::string& key, std::string& value) const
{
    const Param* p = find(name);
    if (!p)
        return false;
    for (const auto& [k, v] : p->attributes)
        if (k == key)
        {
            value = v;
            return true;
        }
    return false;
}

void Properties::setAttributes(const Attributes& attributes)
{
    mergeAttributes(m_attributes, attributes);
}

void Properties::setAttributes(const std::string& attributeText)
{
    mergeAttributes(m_attributes, Attributes{splitAttributeText(attributeText)});
}

bool Properties::attribute(const std::string& key, std::string& value) const
{
    for (const auto& [k, v] : m_attributes)
        if (k == key)
        {
            value = v;
            return true;
        }
    return false;
}

// Finds the first direct child with that name. With create set, a missing one is appended empty,
// so the result is then not null. The block keeps ownership of what it returns.
Properties* Properties::subProperties(const std::string& name, bool create)
{
    for (auto& child : m_children)
        if (child->name() == name)
            return child.get();
    return create ? addSubProperties(name) : nullptr;
}

const Properties* Properties::subProperties(const std::string& name) const
{
    for (const auto& child : m_children)
        if (child->name() == name)
            return child.get();
    return nullptr;
}

std::vector<Properties*> Properties::subProperties()
{
    std::vector<Properties*> result;
    result.reserve(m_children.size());
    for (auto& child : m_children)
        result.push_back(child.get());
    return result;
}

std::vector<const Properties*> Properties::subProperties() const
{
    std::vector<const Properties*> result;
    result.reserve(m_children.size());
    for (const auto& child : m_children)
        result.push_back(child.get());
    return result;
}

std::vector<Properties*> Properties::subPropertiesAll(const std::string& name)
{
    std::vector<Properties*> result;
    for (auto& child : m_children)
        if (child->name() == name)
            result.push_back(child.get());
    return result;
}

std::vector<const Properties*> Properties::subPropertiesAll(const std::string& name) const
{
    std::vector<const Properties*> result;
    for (const auto& child : m_children)
        if (child->name() == name)
            result.push_back(child.get());
    return result;
}

// Does not look for an existing child, so calling it twice with one name gives two blocks;
// subPropertiesAll returns both.
Properties* Properties::addSubProperties(const std::string& name)
{
    return addSubProperties(std::make_unique<Properties>(name));
}

Properties* Properties::addSubProperties(std::unique_ptr<Properties> child)
{
    if (!child)
        return nullptr;
    m_children.push_back(std::move(child));
    // The child lives on the heap, so this pointer stays valid when m_children grows, until the
    // child is removed or its parent is cleared or destroyed.
    return m_children.back().get();
}

bool Properties::removeSubProperties(const Properties* child)
{
    // Compares addresses, not names or contents, and looks at direct children only. Erasing
    // destroys the child, so the caller's pointer dangles after a true result.
    auto it =
        std::find_if(m_children.begin(), m_children.end(), [&](const auto& c) { return c.get() == child; });
    if (it == m_children.end())
        return false;
    m_children.erase(it);
    return true;
}

// Parameters and attributes are merged: matching names are overwritten and others stay. Children
// are appended without merging, so copying the same source twice leaves each child there twice.
void Properties::copyFrom(const Properties& source, int options, const ParamFilter& filter)
{
    if (&source == this)
        return;
    if (options & CopyName)
        m_name = source.m_name;
    for (const Param& p : source.m_params)
    {
        // The filter sees parameter names only, at every depth; a child block is copied even if
        // all its parameters are filtered out.
        if (filter && !filter(p.name))
            continue;
        Param* target = find(p.name);
        // Starts with no attributes, so that the merge below is the one place where SkipAttributes
        // is decided.
        if (!target)
            target = &append(Param{p.name, p.kind, p.value, p.type, {}});
        else
        {
            target->kind = p.kind;
            target->value = p.value;
            target->type = p.type;
        }
        if (!(options & SkipAttributes))
            mergeAttributes(target->attributes, p.attributes);
    }
    if (!(options & SkipAttributes))
        mergeAttributes(m_attributes, source.m_attributes);
    if (options & SkipSubProperties)
        return;
    // Copy first: the source may be a descendant of this block.
    std::vector<std::unique_ptr<Properties>> copies;
    for (const auto& child : source.m_children)
    {
        auto copy = std::make_unique<Properties>(child->m_name);
        // The constructor has already set the child's name, so CopyName is masked off; the other
        // options and the filter apply to the whole subtree.
        copy->copyFrom(*child, (options & ~CopyName), filter);
        copies.push_back(std::move(copy));
    }
    for (auto& copy : copies)
        m_children.push_back(std::move(copy));
}

// The name is kept. Parameters and index have to be emptied together, or find would use stale
// positions.
void Properties::clear()
{
    m_params.clear();
    m_index.clear();
    m_attributes.clear();
    m_children.clear();
}

// Order counts: the same parameters or children in a different order compare unequal. The index is
// left out because it follows from m_params.
bool Properties::operator==(const Properties& other) const
{
    if (m_name != other.m_name || m_params != other.m_params || m_attributes != other.m_attributes ||
        m_children.size() != other.m_children.size())
        return false;
    // Indexing both lists is valid because their sizes were compared above.
    for (size_t i = 0; i < m_children.size(); ++i)
        if (*m_children[i] != *other.m_children[i])
            return false;
    return true;
}

std::string Properties::kindName(Kind kind)
{
    switch (kind)
    {
    case Kind::Bool:
        return "bool";
    case Kind::Int:
        return "int";
    case Kind::Double:
        return "double";
    case Kind::Text:
        return "string";
    }
    return "string";
}

// The inverse of kindName, so a kind added to one must be added to the other. An unknown name
// leaves kind untouched.
bool Properties::kindFromName(const std::string& name, Kind& kind)
{
    if (name == "bool")
        kind = Kind::Bool;
    else if (name == "int")
        kind = Kind::Int;
    else if (name == "double")
        kind = Kind::Double;
    else if (name == "string")
        kind = Kind::Text;
    else
        return false;
    return true;
}

} // namespace Zentarik
