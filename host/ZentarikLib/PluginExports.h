#pragma once

namespace Zentarik
{
class PluginBase;

// The plain C exports through which the host recognises a plugin module:
//   extern "C" const char* zentarikPluginDescriptor;        // address of the descriptor string
//   extern "C" const char* zentarikPluginId();              // the plugin id
//   extern "C" Zentarik::PluginBase* zentarikCreatePlugin(); // a new plugin object, owned by the caller
namespace PluginExports
{
inline constexpr const char* descriptorSymbol = "zentarikPluginDescriptor";
inline constexpr const char* idSymbol = "zentarikPluginId";
inline constexpr const char* createSymbol = "zentarikCreatePlugin";

using DescriptorVariable = const char*;
using IdFunction = const char* (*)();
using CreateFunction = PluginBase* (*)();
} // namespace PluginExports

} // namespace Zentarik
