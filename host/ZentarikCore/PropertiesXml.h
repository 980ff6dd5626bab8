#pragma once

#include <cstddef>
#include <functional>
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

// Limits of the reader. Real workspaces are a few kilobytes and nest blocks a handful of levels deep;
// the limits keep a hostile file from taking unbounded time, memory or stack.
inline constexpr std::size_t kMaxDocumentSize = 16 * 1024 * 1024; // bytes
inline constexpr int kMaxNesting = 64;                            // <property> blocks inside each other

// Polled while reading; true ends the read with an error (Error::stopped set).
using StopRequest = std::function<bool()>;

struct Error
{
    std::string message;
    long long line = 0;   // 1-based; 0 when not tied to a position (e.g. the file cannot be opened)
    long long column = 0; // 1-based
    bool stopped = false; // the StopRequest ended the read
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
// unknown type, a value that does not fit its type, a parameter named twice in a block, blocks nested
// deeper than kMaxNesting, a document type declaration, a document larger than kMaxDocumentSize)
// returns false with the line and column and leaves `target` untouched; on success `target` is
// replaced by the tree read. Time and memory are linear in the size of the document.
bool fromString(const std::string& xml, Properties& target, Error* error = nullptr,
                const StopRequest& stop = {});
bool readFile(const std::string& path, Properties& target, Error* error = nullptr,
              const StopRequest& stop = {});

} // namespace PropertiesXml
} // namespace Zentarik
