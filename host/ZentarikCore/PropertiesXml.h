#pragma once

#include <string>

namespace Zentarik
{

class Properties;

// Workspace files: a Properties tree as XML.
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <propertyfile version="1">
//     <property name="root" hidden="true">                 block, its attributes as XML attributes
//       <param name="port" type="int" paramType="8" values="a, b">5</param>
//       <property name="child">...</property>
//     </property>
//   </propertyfile>
//
// Parameters and children are written in their order, so reading gives back exactly the same tree
// (names, kinds, values, types, attributes, order, nesting; texts byte for byte, also markup characters,
// empty texts, surrounding white space and non-ASCII UTF-8).
namespace PropertiesXml
{

struct Error
{
    std::string message;
    long long line = 0;   // 1-based; 0 when not tied to a position (e.g. the file cannot be opened)
    long long column = 0; // 1-based
    // "line L, column C: message" (or the message alone).
    std::string toString() const;
};

// Serialises the tree. Fails (false, error set) for what XML cannot carry: invalid UTF-8, characters
// not allowed in XML 1.0 (most control characters), attribute names that are not XML names or collide
// with "name", "type" or "paramType".
bool toString(const Properties& properties, std::string& xml, Error* error = nullptr);
// Writes the file atomically (a temporary file renamed over the target); false with error on failure.
bool writeFile(const Properties& properties, const std::string& path, Error* error = nullptr);

// Parses a document. On any error (malformed or truncated XML, unknown element, missing name,
// unknown type, a value that does not fit its type) returns false with the line and column and leaves
// `target` untouched; on success `target` is replaced by the tree read.
bool fromString(const std::string& xml, Properties& target, Error* error = nullptr);
bool readFile(const std::string& path, Properties& target, Error* error = nullptr);

} // namespace PropertiesXml
} // namespace Zentarik
