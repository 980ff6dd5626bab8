#pragma once

#include <ZentarikNDI/NDIExport.h>

#include <ZentarikStream/TrackingStream.h>

#include <ZentarikNDI/NDIDeviceIdentity.h>
#include <ZentarikNDI/NDIDeviceLink.h>
#include <ZentarikNDI/NDIRefusedTools.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Zentarik
{

class Properties;

// A tracking stream of an NDI system: the host's tracking stream plus the measurement-rate and
// maximum-range settings, each a list of option texts and a selected index.
class ZENTARIK_NDI_EXPORT NDITrackingStream : public TrackingStream
{
public:
    explicit NDITrackingStream(const std::string& name);
    ~NDITrackingStream() override;

    // Writes / reads "maxRange" and the two removed keys.
    void configure(const Properties* p) override;
    void configuration(Properties* p) const override;

    // True from the end of a successful open until close begins (started or not).
    virtual bool isInitialized() const = 0;
    // Measurement-rate option texts; index = measurementRate(). None by default.
    virtual std::vector<std::string> measurementRateOptions() const;
    virtual int measurementRate() const = 0;
    // Refused (logged) while initialised; out-of-range indexes are ignored.
    virtual void setMeasurementRate(int index) = 0;
    // Display names of the device's operating volumes; index = maxRange(). None by default.
    virtual std::vector<std::string> maxRangeOptions() const;
    virtual int maxRange() const;
    // Refused (logged) while initialised; negative indexes are ignored.
    virtual void setMaxRange(int index);
    // The state of the link to the device: connected, lost and reconnecting, or reconnected.
    virtual NDIDeviceLink deviceLink() const { return {}; }
    // The device of the last open (model, serial number, firmware, API revision), read once per open;
    // kept until the next open begins. Empty fields before the first.
    virtual NDIDeviceIdentity deviceIdentity() const { return {}; }
    // The registered tool files the last open could not set up, with their reasons (none before it).
    virtual std::vector<NDIRefusedTool> refusedTools() const { return {}; }
    // Why the last open failed: the last error line it logged (its last warning when it logged no
    // error; "" when neither). Nothing before the first open, after a successful one, or while one runs.
    virtual std::optional<std::string> lastOpenFailure() const { return std::nullopt; }

    // Why the last change of a setting was refused: a connection setting while the connection is open,
    // a COM port the system does not know. "" when the last configure took everything it was given.
    std::string settingRefusal() const;

    // Fires when deviceLink() changes (lost, each reconnect attempt, back, reset by an open or close), on
    // the thread that changed it, possibly with the device lock held: slots must not block or call into
    // the stream beyond deviceLink().
    Signal<> signalDeviceLinkChanged;

protected:
    // Keeps `why` for settingRefusal(); logs it as an error when `log`.
    void refuseSetting(const std::string& why, bool log = true) const;
    void clearSettingRefusal() const;

private:
    mutable std::mutex m_refusalMutex;
    mutable std::string m_refusal;
};

} // namespace Zentarik
