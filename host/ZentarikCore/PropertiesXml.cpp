#include <ZentarikCore/Properties.h>
#include <ZentarikCore/PropertiesXml.h>

#include <QByteArray>
#include <QFile>
#include <QSaveFile>
#include <QString>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace Zentarik
{
namespace PropertiesXml
{

namespace
{

const char* const kFileElement = "propertyfile";
const char* const kBlockElement = "property";
const char* const kParamElement = "param";
const char* const kFormatVersion = "1";

// Code points XML 1.0 can carry at all.
bool isXmlChar(uint c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

bool isNameStart(QChar c)
{
    return c.isLetter() || c == QLatin1Char('_');
}

bool isXmlName(const QString& name)
{
    if (name.isEmpty() || !isNameStart(name.front()))
        return false;
    for (QChar c : name)
        if (!(c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('-') ||
              c == QLatin1Char('.')))
            return false;
    return true;
}

class Writer
{
public:
    explicit Writer(QByteArray& out) : m_xml(&out) { m_xml.setAutoFormatting(true); }

    bool write(const Properties& root, Error& error)
    {
        m_xml.writeStartDocument();
        m_xml.writeStartElement(kFileElement);
        m_xml.writeAttribute("version", kFormatVersion);
        if (!writeBlock(root, error))
            return false;
        m_xml.writeEndElement();
        m_xml.writeEndDocument();
        return true;
    }

private:
    bool text(const std::string& in, const std::string& what, QString& out, Error& error)
    {
        out = QString::fromStdString(in);
        if (out.toStdString() != in)
        {
            error.message = what + " is not valid UTF-8";
            return false;
        }
        const auto ucs4 = out.toUcs4();
        for (uint c : ucs4)
            if (!isXmlChar(c))
            {
                error.message = what + " holds the character U+" +
                                QString::number(c, 16).toUpper().toStdString() + ", which XML cannot carry";
                return false;
            }
        return true;
    }

    bool attributes(const Properties::Attributes& attributes, const std::vector<std::string>& reserved,
                    const std::string& owner, Error& error)
    {
        for (const auto& [key, value] : attributes)
        {
            QString k, v;
            if (!text(key, "attribute name of " + owner, k, error) ||
                !text(value, "attribute '" + key + "' of " + owner, v, error))
                return false;
            if (!isXmlName(k) || std::find(reserved.begin(), reserved.end(), key) != reserved.end())
            {
                error.message = "attribute name '" + key + "' of " + owner + " cannot be written as XML";
                return false;
            }
            m_xml.writeAttribute(k, v);
        }
        return true;
    }

    // Text content; a carriage return is written as a character reference because the parser would
    // otherwise turn it into a line feed.
    void characters(const QString& value)
    {
        int start = 0;
        for (int i = 0; i < value.size(); ++i)
        {
            if (value[i] == QLatin1Char('\r'))
            {
                if (i > start)
                    m_xml.writeCharacters(value.mid(start, i - start));
                m_xml.writeEntityReference("#13");
                start = i + 1;
            }
        }
        if (start < value.size())
            m_xml.writeCharacters(value.mid(start));
    }

    bool writeBlock(const Properties& block, Error& error)
    {
        QString name;
        if (!text(block.name(), "block name '" + block.name() + "'", name, error))
            return false;
        const std::string owner = "block '" + block.name() + "'";
        m_xml.writeStartElement(kBlockElement);
        m_xml.writeAttribute("name", name);
        if (!attributes(block.attributes(), {"name"}, owner, error))
            return false;
        for (const std::string& paramName : block.paramNames())
        {
            Properties::Kind kind = Properties::Kind::Text;
            std::string value;
            block.paramKind(paramName, kind);
            block.paramText(paramName, value);
            QString n, v;
            const std::string what = "parameter '" + paramName + "' of " + owner;
            if (!text(paramName, what, n, error) || !text(value, "value of " + what, v, error))
                return false;
            m_xml.writeStartElement(kParamElement);
            m_xml.writeAttribute("name", n);
            m_xml.writeAttribute("type", QString::fromStdString(Properties::kindName(kind)));
            if (const int type = block.paramType(paramName); type != 0)
                m_xml.writeAttribute("paramType", QString::number(type));
            if (!attributes(block.paramAttributes(paramName), {"name", "type", "paramType"}, what, error))
                return false;
            characters(v);
            m_xml.writeEndElement();
        }
        for (const Properties* child : block.subProperties())
            if (!writeBlock(*child, error))
                return false;
        m_xml.writeEndElement();
        return true;
    }

    QXmlStreamWriter m_xml;
};

class Reader
{
public:
    explicit Reader(const QByteArray& data) : m_xml(data) {}

    bool read(Properties& root, Error& error)
    {
        bool seenFile = false;
        bool seenRoot = false;
        while (!m_xml.atEnd())
        {
            m_xml.readNext();
            if (m_xml.hasError())
                break;
            if (m_xml.isStartElement())
            {
                if (!seenFile)
                {
                    if (m_xml.name() != QLatin1String(kFileElement))
                        return fail(error, "expected <propertyfile>, found <" +
                                               m_xml.name().toString().toStdString() + ">");
                    seenFile = true;
                }
                else if (m_xml.name() == QLatin1String(kBlockElement) && !seenRoot)
                {
                    if (!readBlock(root, error))
                        return false;
                    seenRoot = true;
                }
                else
                {
                    return fail(error, "unexpected element <" + m_xml.name().toString().toStdString() + ">");
                }
            }
            else if (m_xml.isCharacters() && !m_xml.isWhitespace())
            {
                return fail(error, "unexpected text");
            }
        }
        if (m_xml.hasError())
            return fail(error, m_xml.errorString().toStdString());
        if (!seenFile)
            return fail(error, "no <propertyfile> element");
        if (!seenRoot)
            return fail(error, "no <property> block in <propertyfile>");
        return true;
    }

private:
    bool fail(Error& error, const std::string& message, long long line = -1, long long column = -1)
    {
        error.message = message;
        error.line = line >= 0 ? line : m_xml.lineNumber();
        error.column = column >= 0 ? column : m_xml.columnNumber() + 1;
        return false;
    }

    bool nameAttribute(std::string& name, Error& error)
    {
        const auto attrs = m_xml.attributes();
        if (!attrs.hasAttribute("name"))
            return fail(error, "<" + m_xml.name().toString().toStdString() + "> without a name attribute");
        name = attrs.value("name").toString().toStdString();
        return true;
    }

    bool readBlock(Properties& block, Error& error)
    {
        std::string name;
        if (!nameAttribute(name, error))
            return false;
        block.setName(name);
        Properties::Attributes attributes;
        for (const auto& a : m_xml.attributes())
            if (a.qualifiedName() != QLatin1String("name"))
                attributes.emplace_back(a.qualifiedName().toString().toStdString(),
                                        a.value().toString().toStdString());
        block.setAttributes(attributes);
        while (!m_xml.atEnd())
        {
            m_xml.readNext();
            if (m_xml.hasError())
                return fail(error, m_xml.errorString().toStdString());
            if (m_xml.isEndElement())
                return true;
            if (m_xml.isStartElement())
            {
                if (m_xml.name() == QLatin1String(kParamElement))
                {
                    if (!readParam(block, error))
                        return false;
                }
                else if (m_xml.name() == QLatin1String(kBlockElement))
                {
                    if (!readBlock(*block.addSubProperties(""), error))
                        return false;
                }
                else
                {
                    return fail(error, "unexpected element <" + m_xml.name().toString().toStdString() + ">");
                }
            }
            else if (m_xml.isCharacters() && !m_xml.isWhitespace())
            {
                return fail(error, "unexpected text in block '" + name + "'");
            }
        }
        return fail(error,
                    m_xml.hasError() ? m_xml.errorString().toStdString() : "premature end of document");
    }

    bool readParam(Properties& block, Error& error)
    {
        const long long line = m_xml.lineNumber();
        const long long column = m_xml.columnNumber() + 1;
        std::string name;
        if (!nameAttribute(name, error))
            return false;
        const auto attrs = m_xml.attributes();
        Properties::Kind kind = Properties::Kind::Text;
        const std::string typeName = attrs.value("type").toString().toStdString();
        if (!Properties::kindFromName(typeName, kind))
            return fail(error, "parameter '" + name + "' has unknown type '" + typeName + "'");
        int paramType = 0;
        if (attrs.hasAttribute("paramType"))
        {
            bool ok = false;
            paramType = attrs.value("paramType").toInt(&ok);
            if (!ok)
                return fail(error, "parameter '" + name + "' has an invalid paramType");
        }
        if (block.hasParam(name))
            return fail(error, "parameter '" + name + "' appears twice in block '" + block.name() + "'");
        Properties::Attributes attributes;
        for (const auto& a : attrs)
        {
            const QString key = a.qualifiedName().toString();
            if (key != QLatin1String("name") && key != QLatin1String("type") &&
                key != QLatin1String("paramType"))
                attributes.emplace_back(key.toStdString(), a.value().toString().toStdString());
        }
        const QString text = m_xml.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
        if (m_xml.hasError())
            return fail(error, m_xml.errorString().toStdString());
        if (!block.setParamFromText(name, kind, text.toStdString()))
            return fail(error,
                        "value '" + text.toStdString() + "' of parameter '" + name + "' is not a valid " +
                            typeName,
                        line, column);
        block.setParamType(name, paramType);
        block.setParamAttributes(name, attributes);
        return true;
    }

    QXmlStreamReader m_xml;
};

} // namespace

std::string Error::toString() const
{
    if (line <= 0)
        return message;
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + message;
}

bool toString(const Properties& properties, std::string& xml, Error* error)
{
    Error local;
    QByteArray out;
    Writer writer(out);
    if (!writer.write(properties, local))
    {
        if (error)
            *error = local;
        return false;
    }
    xml.assign(out.constData(), static_cast<size_t>(out.size()));
    return true;
}

bool writeFile(const Properties& properties, const std::string& path, Error* error)
{
    std::string xml;
    if (!toString(properties, xml, error))
        return false;
    QSaveFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(xml.data(), static_cast<qint64>(xml.size())) != static_cast<qint64>(xml.size()) ||
        !file.commit())
    {
        if (error)
            *error = Error{"cannot write " + path + ": " + file.errorString().toStdString(), 0, 0};
        return false;
    }
    return true;
}

bool fromString(const std::string& xml, Properties& target, Error* error)
{
    Error local;
    Properties result;
    Reader reader(QByteArray(xml.data(), static_cast<int>(xml.size())));
    if (!reader.read(result, local))
    {
        if (error)
            *error = local;
        return false;
    }
    target = std::move(result);
    return true;
}

bool readFile(const std::string& path, Properties& target, Error* error)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
    {
        if (error)
            *error = Error{"cannot open " + path + ": " + file.errorString().toStdString(), 0, 0};
        return false;
    }
    const QByteArray data = file.readAll();
    return fromString(std::string(data.constData(), static_cast<size_t>(data.size())), target, error);
}

} // namespace PropertiesXml
} // namespace Zentarik
