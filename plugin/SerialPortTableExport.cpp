/*
 * Lets a host replace the table of serial port names, and read a name back by index, through plain
 * C types.
 */
#include <ZentarikNDI/SerialPortTable.h>

#include <ndi/SerialPorts.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

extern "C"
{

    void zentarikNdiSetSerialPortNames(const char* const* names, int count)
    {
        // A count of zero with a non-null pointer does not reset; it sets an empty table.
        if (count < 0 || names == nullptr)
        {
            ndi::resetSerialPortNames();
            return;
        }
        std::vector<std::string> table;
        for (int i = 0; i < count; ++i)
        {
            // A null entry becomes an empty name, so the entries after it keep their index.
            table.emplace_back(names[i] != nullptr ? names[i] : "");
        }
        ndi::setSerialPortNames(table);
    }

    int zentarikNdiSerialPortName(int index, char* buffer, int size)
    {
        if (index < 0 || index >= ndi::kSerialPortCount)
        {
            return -1;
        }
        const std::string name = ndi::serialPortName(index);
        if (buffer != nullptr && size > 0)
        {
            // One byte is kept for the terminator: a name of 12 characters in a buffer of 8 is cut
            // to 7, and 12 is still returned.
            const std::size_t copied = std::min(name.size(), static_cast<std::size_t>(size - 1));
            std::memcpy(buffer, name.data(), copied);
            buffer[copied] = '\0';
        }
        return static_cast<int>(name.size());
    }

} // extern "C"
