/*
 * Turns a Properties tree into XML text and back, in memory or through files. Writing walks the
 * tree recursively with Writer, which checks the strings taken from the tree before they reach the
 * XML stream, so unsuitable data stops the save with a message instead of giving a broken
 * document. Reading goes through three gates in order: a size limit, the byte-level Prescan, then
 * Reader, which pulls tokens from Qt's parser and builds the tree. The file functions wrap the
 * string functions, and results are built aside and handed to the caller only on success, so a
 * failed call leaves the caller's tree or string as it was. Failures return false and describe
 * themselves in an Error, which the four public functions accept as a null pointer when the caller
 * does not want it.
 */
#include <ZentarikCore/Properties.h>
#include <ZentarikCore/PropertiesXml.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QString>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace Zentarik
{
namespace PropertiesXml
{

namespace
{

// These strings are the file format: Writer emits the element names and Reader matches them
// exactly, so changing one makes files saved earlier unreadable. The version is written, but
// Reader does not compare it with anything.
const char* const kFileElement = "propertyfile";
const char* const kBlockElement = "property";
const char* const kParamElement = "param";
const char* const kFormatVersion = "1";

// Code points XML 1.0 can carry at all.
bool isXmlChar(uint c)
{
    // The gaps are the other control characters below 0x20, the surrogates D800 to DFFF, and FFFE
    // and FFFF. Tab, line feed and carriage return are the only control characters below 0x20 that
    // pass.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

bool isNameStart(QChar c)
{
    return c.isLetter() || c == QLatin1Char('_');
}

// Stricter than XML itself: a colon is refused, so a written attribute name never carries a
// namespace prefix. The test runs on UTF-16 units, and since half of a surrogate pair is not a
// letter, letters beyond U+FFFF are refused too.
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
    // The stream writes straight into the caller's byte array, which must outlive the Writer.
    // Auto-formatting adds line breaks and indentation between elements; Reader skips whitespace
    // there, so they do not come back as data.
    explicit Writer(QByteArray& out) : m_xml(&out) { m_xml.setAutoFormatting(true); }

    // On failure the byte array is left holding an unfinished document, so the caller must discard
    // it.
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
    // Converts to the QString the stream needs and proves that nothing was lost on the way. `what`
    // is only the start of the error message, such as "value of parameter 'x' of block 'y'".
    bool text(const std::string& in, const std::string& what, QString& out, Error& error)
    {
        out = QString::fromStdString(in);
        // QString replaces malformed bytes with U+FFFD instead of failing, so converting back and
        // comparing exposes them: a lone byte FF returns as the three bytes EF BF BD and no longer
        // matches.
        if (out.toStdString() != in)
        {
            error.message = what + " is not valid UTF-8";
            return false;
        }
        // Checked as whole code points, because in UTF-16 a character such as U+1F600 is two
        // surrogates, which isXmlChar would refuse one by one.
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

    // Must run while the element's start tag is still open, that is after writeStartElement and
    // before any content. `reserved` lists the names the element uses for its own data.
    bool attributes(const Properties::Attributes& attributes, const std::vector<std::string>& reserved,
                    const std::string& owner, Error& error)
    {
        for (const auto& [key, value] : attributes)
        {
            QString k, v;
            if (!text(key, "attribute name of " + owner, k, error) ||
                !text(value, "attribute '" + key + "' of " + owner, v, error))
                return false;
            // A user attribute called "name" would give the element two attributes of that name,
            // which is not well-formed XML. An invalid name is refused rather than altered, so
            // what is saved can be read back unchanged.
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
        // Cuts the text at each carriage return. For "a", CR, "b" the step at i = 1 writes "a" and
        // then the reference and sets start to 2; the code after the loop writes "b". Two returns
        // in a row give two references with no empty text between them, because i equals start.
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

    // Parameters are written before child blocks whatever order they were added in, because
    // Properties keeps the two in separate lists. The order within each list is preserved.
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
            // The results of these two reads can be ignored: the name has just come from
            // paramNames, so the parameter exists.
            block.paramKind(paramName, kind);
            block.paramText(paramName, value);
            QString n, v;
            const std::string what = "parameter '" + paramName + "' of " + owner;
            if (!text(paramName, what, n, error) || !text(value, "value of " + what, v, error))
                return false;
            m_xml.writeStartElement(kParamElement);
            m_xml.writeAttribute("name", n);
            m_xml.writeAttribute("type", QString::fromStdString(Properties::kindName(kind)));
            // The default type 0 is left out of the file; readParam starts from 0 when the
            // attribute is absent, so the round trip is exact.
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
    // The stop request is kept by reference, so the caller's function object must live as long as
    // the Reader.
    Reader(const QByteArray& data, const StopRequest& stop) : m_xml(data), m_stop(stop) {}

    // Handles only the outer level: one <propertyfile> holding exactly one <property>. Everything
    // inside that block is consumed by readBlock, which returns on its end tag, and the loop then
    // goes on to the end of the document so that errors after the root block are still found.
    bool read(Properties& root, Error& error)
    {
        bool seenFile = false;
        bool seenRoot = false;
        while (!m_xml.atEnd())
        {
            if (!next(error))
                return false;
            if (m_xml.hasError())
                break;
            if (m_xml.isDTD())
            {
                // Nothing in a workspace needs one, and its entities are the way to blow a small file up.
                return fail(error, "a document type declaration is not allowed in a workspace");
            }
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
                    if (!readBlock(root, 1, error))
                        return false;
                    seenRoot = true;
                }
                else
                {
                    // Reached by a second top-level <property> as well as by foreign elements,
                    // since seenRoot closes the branch above after the first block.
                    return fail(error, "unexpected element <" + m_xml.name().toString().toStdString() + ">");
                }
            }
            else if (m_xml.isCharacters() && !m_xml.isWhitespace())
            {
                return fail(error, "unexpected text");
            }
        }
        // Tested before the two checks below, so that malformed XML is reported with the parser's
        // own message and position and not as a missing element.
        if (m_xml.hasError())
            return fail(error, m_xml.errorString().toStdString());
        if (!seenFile)
            return fail(error, "no <propertyfile> element");
        if (!seenRoot)
            return fail(error, "no <property> block in <propertyfile>");
        return true;
    }

private:
    // How many tokens pass between two polls of the stop request.
    static constexpr unsigned kStopPollInterval = 1024;

    // The next token; false (error set) when the stop request says so.
    bool next(Error& error)
    {
        // Without a stop function the counter does not even move. With one, the first poll comes
        // at token 1024. The tokens that readElementText takes inside a parameter bypass this
        // method and are not counted.
        if (m_stop && ++m_tokens % kStopPollInterval == 0 && m_stop())
        {
            error.stopped = true;
            return fail(error, "reading stopped");
        }
        m_xml.readNext();
        return true;
    }

    // Returns false in every case so that callers can write `return fail(...)`. Without an
    // explicit position it uses the parser's current one; Qt counts columns from 0, hence the + 1.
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

    // depth: 1 for the root block. The recursion is bounded by kMaxNesting.
    bool readBlock(Properties& block, int depth, Error& error)
    {
        if (depth > kMaxNesting)
            return fail(error, "blocks nested deeper than " + std::to_string(kMaxNesting) + " levels");
        std::string name;
        if (!nameAttribute(name, error))
            return false;
        // The name attribute becomes the block's name, and the others become block attributes.
        // This mirrors Writer, which reserves "name" for the same reason. Both must happen before
        // the next token is read, because the parser only offers the attributes of the current
        // start tag.
        block.setName(name);
        Properties::Attributes attributes;
        for (const auto& a : m_xml.attributes())
            if (a.qualifiedName() != QLatin1String("name"))
                attributes.emplace_back(a.qualifiedName().toString().toStdString(),
                                        a.value().toString().toStdString());
        block.setAttributes(attributes);
        while (!m_xml.atEnd())
        {
            if (!next(error))
                return false;
            if (m_xml.hasError())
                return fail(error, m_xml.errorString().toStdString());
            // This can only be the end of this very block: readParam and the nested readBlock each
            // return standing on their own element's end tag, and the next call moves past it.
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
                    // The child is attached first, with an empty name, and then filled in place;
                    // the recursive call sets its real name. If that call fails, the half-built
                    // child stays in the tree, which fromString throws away as a whole.
                    if (!readBlock(*block.addSubProperties(""), depth + 1, error))
                        return false;
                }
                else
                {
                    return fail(error, "unexpected element <" + m_xml.name().toString().toStdString() + ">");
                }
            }
            else if (m_xml.isCharacters() && !m_xml.isWhitespace())
            {
                // Whitespace between elements does not get here, which lets indented files
                // through. Any other loose text is an error rather than being silently dropped.
                return fail(error, "unexpected text in block '" + name + "'");
            }
        }
        return fail(error,
                    m_xml.hasError() ? m_xml.errorString().toStdString() : "premature end of document");
    }

    bool readParam(Properties& block, Error& error)
    {
        // Remembered now because reading the text moves the parser on to the end tag. A bad value
        // spread over several lines is then reported near the parameter's start tag.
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
        // Refused before any setter runs, since setting a name that is already there would change
        // the first parameter instead of adding another one.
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
        // Gathers the whole text up to the parameter's end tag and raises a parser error if an
        // element is nested inside. It leaves the parser on that end tag, as readBlock expects.
        const QString text = m_xml.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
        if (m_xml.hasError())
            return fail(error, m_xml.errorString().toStdString());
        if (!block.setParamFromText(name, kind, text.toStdString()))
            return fail(error,
                        "value '" + text.toStdString() + "' of parameter '" + name + "' is not a valid " +
                            typeName,
                        line, column);
        // The value has to be set first: type and attributes can only be attached to a parameter
        // that exists. It does by now, so the results are not checked.
        block.setParamType(name, paramType);
        block.setParamAttributes(name, attributes);
        return true;
    }

    QXmlStreamReader m_xml;
    const StopRequest& m_stop;
    unsigned m_tokens = 0;
};

std::string sizeText(std::size_t bytes)
{
    return std::to_string(bytes) + " bytes";
}

// A pass over the bytes before the parser sees them, for what the parser handles badly: it reports a
// NUL byte as "Unexpected ''", and it compares each attribute of an element with every other one
// (100,000 attributes take half a minute). Counts '=' outside quoted values in each tag, which is at
// least the number of attributes; the limit is far above what a workspace needs.
class Prescan
{
public:
    static constexpr int kMaxAttributes = 256;

    explicit Prescan(const std::string& data) : m_data(data) {}

    // A single pass with a small state machine that knows just enough XML to tell tags from quoted
    // values, comments, CDATA and instructions. The position moves on at the end of each step, so
    // an error names the offending byte. The state is not reset, so an object serves one run.
    bool run(Error& error)
    {
        const std::size_t n = m_data.size();
        // Markup in UTF-16 starts with an ASCII '<', so one of its first two bytes is zero: 3C 00
        // or 00 3C. The other two tests catch the byte order marks. Doing this first gives a
        // helpful message instead of the one about a NUL byte.
        if (n >= 2 &&
            (m_data[0] == '\0' || m_data[1] == '\0' || startsWith("\xFE\xFF") || startsWith("\xFF\xFE")))
            return fail(error,
                        "the document is UTF-16 or UTF-32 text; a workspace is UTF-8 (or the 8-bit "
                        "encoding its declaration names)",
                        1, 1);
        const std::string encoding = declaredEncoding();
        // The prefix test also covers names such as UTF-16LE and UTF-32BE. The text has already
        // passed the test for wide encodings, so such a declaration contradicts the bytes.
        if (encoding.rfind("UTF-16", 0) == 0 || encoding.rfind("UTF-32", 0) == 0 || encoding == "UCS-2" ||
            encoding == "UCS-4")
            return fail(error, "the declaration names the encoding " + encoding + ", but the text is 8-bit",
                        1, 1);
        // With another declared encoding, such as ISO-8859-1, bytes from 80 upwards are legitimate
        // and the UTF-8 check is skipped.
        const bool utf8 = encoding.empty() || encoding == "UTF-8" || encoding == "UTF8";
        for (m_at = 0; m_at < n; ++m_at)
        {
            const char c = m_data[m_at];
            if (c == '\0')
                return fail(error, "a NUL byte, which XML cannot carry", m_line, m_column);
            if (utf8 && !validUtf8())
                return fail(error, "bytes that are not UTF-8, the encoding of the document", m_line,
                            m_column);
            switch (m_state)
            {
            case State::Content:
                if (c == '<')
                    enterMarkup();
                break;
            case State::Tag:
                // A quote hides everything up to the matching quote of the same kind, so the '='
                // and '>' in a="x=1>2" neither count nor end the tag. Exactly 256 equals signs
                // pass, the 257th fails, and the error points at the tag's '<' rather than at that
                // sign.
                if (c == '"' || c == '\'')
                {
                    m_quote = c;
                    m_state = State::Quoted;
                }
                else if (c == '=' && ++m_attributes > kMaxAttributes)
                {
                    return fail(error,
                                "an element with more than " + std::to_string(kMaxAttributes) + " attributes",
                                m_tagLine, m_tagColumn);
                }
                else if (c == '>')
                {
                    m_state = State::Content;
                }
                break;
            case State::Quoted:
                if (c == m_quote)
                    m_state = State::Tag;
                break;
            case State::Comment:
                leaveAfter("-->");
                break;
            case State::Cdata:
                leaveAfter("]]>");
                break;
            case State::Instruction:
                leaveAfter("?>");
                break;
            case State::Declaration:
                // A document type declaration: the parser refuses it, only NUL bytes matter until then.
                break;
            }
            advance(c);
        }
        return true;
    }

private:
    enum class State
    {
        Content,
        Tag,
        Quoted,
        Comment,
        Cdata,
        Instruction,
        Declaration,
    };

    // The encoding named by the XML declaration, in upper case; empty when none is named.
    std::string declaredEncoding() const
    {
        // The declaration counts only at the very first byte. The later tests against `end` make
        // sure that the word "encoding" and both quotes lie inside the declaration and not
        // somewhere in the document.
        if (!startsWith("<?xml"))
            return {};
        const std::size_t end = m_data.find("?>");
        const std::size_t key = m_data.find("encoding", 0);
        if (end == std::string::npos || key == std::string::npos || key > end)
            return {};
        const std::size_t open = m_data.find_first_of("\"'", key);
        if (open == std::string::npos || open > end)
            return {};
        const std::size_t close = m_data.find(m_data[open], open + 1);
        if (close == std::string::npos || close > end)
            return {};
        std::string name = m_data.substr(open + 1, close - open - 1);
        for (char& ch : name)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return name;
    }

    // Checks the sequence starting at the current byte when it starts one (continuation bytes were
    // checked with their lead byte).
    bool validUtf8()
    {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(m_data[i]); };
        // For the bytes E2 82 AC the lead byte checks all three and sets the counter to 2; the
        // next two calls only count it down. Without it, 82 would be taken for a lead byte and
        // refused.
        if (m_continuations > 0)
        {
            --m_continuations;
            return true;
        }
        const unsigned char lead = byte(m_at);
        if (lead < 0x80)
            return true;
        int more = 0;
        unsigned char low = 0x80, high = 0xBF; // the range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF)
            more = 1;
        else if (lead >= 0xE0 && lead <= 0xEF)
        {
            more = 2;
            low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
            high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
        }
        else if (lead >= 0xF0 && lead <= 0xF4)
        {
            more = 3;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
        }
        else
            return false;
        // A sequence cut off by the end of the data is refused here, which also keeps the reads
        // below inside the string.
        if (m_at + static_cast<std::size_t>(more) >= m_data.size())
            return false;
        if (byte(m_at + 1) < low || byte(m_at + 1) > high)
            return false;
        for (int k = 2; k <= more; ++k)
            if ((byte(m_at + static_cast<std::size_t>(k)) & 0xC0) != 0x80)
                return false;
        m_continuations = more;
        return true;
    }

    bool startsWith(const char* prefix) const { return m_data.compare(0, std::strlen(prefix), prefix) == 0; }
    bool at(const char* text) const { return m_data.compare(m_at, std::strlen(text), text) == 0; }

    void enterMarkup()
    {
        // The order matters: comments and CDATA sections also begin with "<!", so that test has to
        // come after both. End tags fall into the last branch and are scanned like any other tag.
        if (at("<!--"))
            m_state = State::Comment;
        else if (at("<![CDATA["))
            m_state = State::Cdata;
        else if (at("<?"))
            m_state = State::Instruction;
        else if (at("<!"))
            m_state = State::Declaration;
        else
        {
            m_state = State::Tag;
            m_attributes = 0;
            m_tagLine = m_line;
            m_tagColumn = m_column;
        }
    }

    // Back to content once the markup's terminator ends at the current byte (it cannot overlap the
    // opening, which is longer than the terminator is from its start).
    void leaveAfter(const char* terminator)
    {
        const std::size_t length = std::strlen(terminator);
        if (m_at + 1 >= length && m_data.compare(m_at + 1 - length, length, terminator) == 0)
            m_state = State::Content;
    }

    // Lines and columns as the parser counts them, in characters: UTF-8 continuation bytes add none.
    void advance(char c)
    {
        if (c == '\n')
        {
            ++m_line;
            m_column = 1;
        }
        else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
        {
            ++m_column;
        }
    }

    static bool fail(Error& error, const std::string& message, long long line, long long column)
    {
        // Replaces the whole Error, so nothing from an earlier use of the object remains in it.
        error = Error{message, line, column};
        return false;
    }

    const std::string& m_data;
    std::size_t m_at = 0;
    State m_state = State::Content;
    char m_quote = '"';
    int m_attributes = 0;
    int m_continuations = 0; // bytes of the current UTF-8 sequence still to come
    long long m_line = 1;
    long long m_column = 1;
    long long m_tagLine = 1;
    long long m_tagColumn = 1;
};

} // namespace

std::string Error::toString() const
{
    // A line of zero or less marks an error with no place in the text, such as a file that cannot
    // be opened.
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

// The tree is turned into text before the target is touched, so data that cannot be written as XML
// never damages an existing file.
bool writeFile(const Properties& properties, const std::string& path, Error* error)
{
    std::string xml;
    if (!toString(properties, xml, error))
        return false;
    const QString name = QString::fromStdString(path);
    // Shared by both kinds of target; `finish` is the step that makes the data final. The
    // conditions run in order, so after a failed open or a short write `finish` is not called, and
    // an uncommitted QSaveFile leaves the old file in place.
    auto written = [&](QFileDevice& file, auto finish)
    {
        if (file.open(QIODevice::WriteOnly) &&
            file.write(xml.data(), static_cast<qint64>(xml.size())) == static_cast<qint64>(xml.size()) &&
            finish())
            return true;
        if (error)
            *error = Error{"cannot write " + path + ": " + file.errorString().toStdString(), 0, 0};
        return false;
    };
    const QFileInfo target(name);
    if (target.exists() && !target.isFile() && !target.isDir())
    {
        // A device or pipe is written in place: a renamed temporary file would replace the device by a
        // regular file.
        QFile device(name);
        return written(device, [&] { return device.flush(); });
    }
    // Writes to a temporary file and renames it over the target on commit, so a reader sees either
    // the old content or the new one, not a half-written file.
    QSaveFile file(name);
    return written(file, [&] { return file.commit(); });
}

bool fromString(const std::string& xml, Properties& target, Error* error, const StopRequest& stop)
{
    Error local;
    if (xml.size() > kMaxDocumentSize)
    {
        if (error)
            *error = Error{"the document has " + sizeText(xml.size()) + ", more than the " +
                               sizeText(kMaxDocumentSize) + " a workspace may have",
                           0, 0};
        return false;
    }
    if (!Prescan(xml).run(local))
    {
        if (error)
            *error = local;
        return false;
    }
    Properties result;
    // The byte array borrows the string's memory instead of copying it. That works because `xml`
    // outlives the Reader, which is local to this function.
    Reader reader(QByteArray::fromRawData(xml.data(), static_cast<int>(xml.size())), stop);
    if (!reader.read(result, local))
    {
        if (error)
            *error = local;
        return false;
    }
    // Replaces the target completely, name included; nothing of its earlier content is merged.
    target = std::move(result);
    return true;
}

bool readFile(const std::string& path, Properties& target, Error* error, const StopRequest& stop)
{
    // Opened without ever waiting: a FIFO without a writer or a device would hold a plain open or read
    // (and the first Ctrl-C) for good, so anything but a regular file is refused.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat info
    {
    };
    // The order of the tests protects `info`, which is looked at only after fstat has filled it.
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        // Built before close is called, because close may change errno.
        const std::string why = fd < 0                  ? std::string(std::strerror(errno))
                                : S_ISDIR(info.st_mode) ? std::string("it is a folder, not a file")
                                                        : std::string("it is not a regular file");
        if (fd >= 0)
            ::close(fd);
        if (error)
            *error = Error{"cannot open " + path + ": " + why, 0, 0};
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    QFile file;
    // From a successful open on, the QFile owns the descriptor and closes it on every return
    // below. When the open fails it does not, so that branch closes it by hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
    {
        ::close(fd);
        if (error)
            *error = Error{"cannot open " + path + ": " + file.errorString().toStdString(), 0, 0};
        return false;
    }
    // One byte more than allowed tells a file at the limit from a larger one (the size of a pipe or a
    // special file is not known beforehand).
    const QByteArray data = file.read(static_cast<qint64>(kMaxDocumentSize) + 1);
    if (static_cast<std::size_t>(data.size()) > kMaxDocumentSize)
    {
        if (error)
            *error = Error{
                path + " is larger than the " + sizeText(kMaxDocumentSize) + " a workspace may have", 0, 0};
        return false;
    }
    // Size, encoding and syntax are checked there exactly as for text from memory. Errors from
    // that call give a position in the document but do not mention the path, which the caller has
    // to add if it is wanted.
    return fromString(std::string(data.constData(), static_cast<size_t>(data.size())), target, error, stop);
}

} // namespace PropertiesXml
} // namespace Zentarik
