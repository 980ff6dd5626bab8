#pragma once

#include <ZentarikNDI/NDIExport.h>

#include <ZentarikStream/DataComponent.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace Zentarik
{

// One system condition the tracker reports (Polaris Vega, BX2 replies and the alert parameters):
// faults need repair, alerts may impair measurement and can clear alone, events are normal operation.
struct NDISystemAlert
{
    std::uint8_t type = 0;  // 0 fault, 1 alert, 2 event; others passed on as sent
    std::uint16_t code = 0; // the device's code within its type
    char text[48] = {}; // "bump detected", "illuminator voltage fault"; "unknown" for codes not documented
    bool operator==(const NDISystemAlert& o) const { return type == o.type && code == o.code; }
};

// "fault", "alert", "event", or "condition" for another type.
inline const char* systemAlertTypeName(std::uint8_t type)
{
    switch (type)
    {
    case 0:
        return "fault";
    case 1:
        return "alert";
    case 2:
        return "event";
    default:
        return "condition";
    }
}

// "bump detected (alert 2)": the text, type and code, as logs and outputs write an alert.
inline std::string systemAlertText(const NDISystemAlert& a)
{
    char line[96];
    std::snprintf(line, sizeof line, "%s (%s %u)", a.text, systemAlertTypeName(a.type),
                  static_cast<unsigned>(a.code));
    return line;
}

// The conditions current in a published frame: every one the device listed, in its order. Attached to
// the snapshots of a device that reports them (none attached otherwise). Everything is inline so that a
// host can read it with this header alone, without linking the module.
class ZENTARIK_NDI_EXPORT NDISystemAlertsData : public DataComponent
{
public:
    std::string id() const override { return "NDISystemAlertsData"; }
    std::unique_ptr<DataComponent> clone() const override
    {
        return std::make_unique<NDISystemAlertsData>(*this);
    }

    std::vector<NDISystemAlert> alerts;
};

} // namespace Zentarik
