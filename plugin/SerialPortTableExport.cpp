// Lets a host that loads the module (it never links it) replace the NDI client's serial port table,
// which lives inside the module: port names by index 0..19 for auto-detection and port checks.

#include <instruments/NDIExport.h>

#include <ndi/SerialPorts.h>

#include <string>
#include <vector>

extern "C"
{

    // names[0..count-1] become port indexes 0..; a negative count restores the platform's default table.
    ZENTARIK_NDI_EXPORT void zentarikNdiSetSerialPortNames(const char* const* names, int count)
    {
        if (count < 0 || names == nullptr)
        {
            ndi::resetSerialPortNames();
            return;
        }
        std::vector<std::string> table;
        for (int i = 0; i < count; ++i)
            table.emplace_back(names[i] != nullptr ? names[i] : "");
        ndi::setSerialPortNames(table);
    }

} // extern "C"
