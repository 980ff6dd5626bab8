#pragma once

namespace Zentarik
{

class Properties;

// Something whose settings are written to and read from a Properties block.
class Configurable
{
public:
    virtual ~Configurable();

    // Reads settings from p; absent keys leave settings unchanged. p may be null (then nothing happens).
    virtual void configure(const Properties* p);
    // Writes the current settings into p; p may be null (then nothing happens).
    virtual void configuration(Properties* p) const;
    // Resets settings to their defaults. The base does nothing.
    virtual void configureDefaults();
};

} // namespace Zentarik
