#pragma once

#include "ToolNames.h"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nditrack
{

enum class OutputFormat
{
    Table, // live table, redrawn in place (terminals)
    Csv,   // one line per tool and frame, with a header line
    Json,  // one JSON object per frame
};

enum class SimulatedSystem
{
    Vicra,
    Vega,
    Aurora,
    Spectra, // a serial Polaris like the Vicra (its stream algorithm), at 60 Hz
};

struct RomOption
{
    std::string path;
    std::optional<int> port; // physical port (Aurora); none: the stream's default
};

// The --rate indexes of the serial systems (the Vega has none) and the --range indexes any device can have.
inline constexpr int kLastRateIndex = 7;
inline constexpr int kLastRangeIndex = 9;
inline constexpr const char* kRateIndexes =
    "0..7 on a serial system: 9600, 14400, 19200, 38400, 57600, 115200, 921600 or 1228739 bit/s";
inline constexpr const char* kRangeIndexes = "0..9: a device has at most 10 operating volumes";

// What the command line asked for. Unset values fall back to the workspace, then to the defaults.
struct Options
{
    bool help = false;
    bool version = false;
    bool list = false;
    bool listVolumes = false; // open the device, print its operating volumes and exit
    bool gui = false;
    std::optional<std::string> algorithm;
    std::optional<std::string> workspace;
    std::optional<std::string> saveWorkspace;
    std::optional<std::string> plugin;
    std::optional<std::string> device;
    std::optional<int> ipPort;
    std::optional<int> rate;
    std::optional<int> range;
    bool textMode = false;
    std::optional<double> waitForDevice;    // seconds the first open keeps trying; none: fail at once
    bool allowMissingTools = false;         // stream even when a --rom file could not be set up
    std::optional<std::string> poll;        // "locked" or "fixed"
    std::optional<std::string> pollCommand; // Vega: "auto" (BX2 where the device has it) or "bx"
    std::optional<int> frameRate;           // Vega: frame frequency in Hz, set before tracking starts
    std::optional<std::vector<std::string>> serialPorts;
    std::vector<RomOption> roms;
    std::optional<SimulatedSystem> simulate;
    std::optional<OutputFormat> format;
    std::optional<std::string> output;
    std::optional<double> duration; // seconds
    std::optional<long long> frames;
    std::optional<int> logLevel;
    std::optional<double> statsSeconds;     // --stats: period of the JSON stats record
    std::optional<double> reconnectTimeout; // --reconnect-timeout: seconds; 0 never gives up
    std::optional<int> igtlPort;            // OpenIGTLink server port; 0: any free one
    std::optional<std::string> igtlBind;
    std::optional<std::string> igtlNameSuffix;
    bool igtlStrays = false;
    bool igtlSendInvalid = false;       // also TRANSFORMs of poses that are not "ok"
    std::vector<NameOption> names;      // --name TOOL=NAME, in order
    std::optional<std::string> capture; // --capture FILE
    std::optional<std::string> record;  // --record FILE.seq.mha
    std::optional<std::string> replay;  // --replay FILE
    bool replayAsFastAsAsked = false;   // --replay-speed max
    // Navigation: tip offsets (tool coordinates, mm) by instrument id or name, calibration files (the
    // pivot command's JSON), the reference tool.
    std::map<std::string, std::array<double, 3>> tips; // --tip TOOL=X,Y,Z
    std::vector<std::string> calibrations;             // --calibration FILE
    std::optional<std::string> reference;              // --reference TOOL
    // The pivot subcommand: `ndi-track pivot --tool TOOL [--seconds S] [-o FILE]`.
    bool pivot = false;
    std::optional<std::string> pivotTool;
    double pivotSeconds = 20.0;
    std::optional<std::string> pivotOutput;
};

// Parses argv; false with a one-line reason in `error` for anything it does not understand.
bool parseOptions(const std::vector<std::string>& args, Options& options, std::string& error);

// The --help text.
const char* helpText();

const char* simulatedSystemName(SimulatedSystem system);

} // namespace nditrack
