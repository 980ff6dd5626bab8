// The runner's command line as parsed: every form of a value, repeats, and the messages of a refusal.
#include <Options.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nditrack::Options;
using nditrack::OutputFormat;
using nditrack::parseOptions;
using nditrack::SimulatedSystem;

namespace
{

// Checks parseOptions from both sides: the command lines it refuses, with the exact message, and
// those it takes, with the values that end up in Options. The refusals form a table: each Refused
// row becomes a test of its own, and OptionsRefused runs the same two checks on it. The accepted
// lines are plain tests that assert the parse first, so the fields are read only after a success.
// Arguments come without a program name, and a fresh Options goes into each parse, so no value
// carries over from one line to the next.
struct Refused
{
    const char* name;
    std::vector<std::string> args;
    std::string message;
};

// Adds nothing to the base; it exists to give the parameterised tests a suite name and the type of
// their parameter.
class OptionsRefused : public ::testing::TestWithParam<Refused>
{
};

// Compares the whole message, so any change of wording in the parser, even in the hint in
// brackets, must be made in the table below too.
TEST_P(OptionsRefused, WithItsOneLineMessage)
{
    Options o;
    std::string error;
    EXPECT_FALSE(parseOptions(GetParam().args, o, error));
    EXPECT_EQ(error, GetParam().message);
}

// Each row holds one fault. A fault is found after good options as well: in "badSecondOfTwo" the 3
// is fine and the x is still refused, although a later value replaces an earlier one. In
// "valueThatLooksLikeAnOption" --device takes "--rom" as its value, which leaves "extra" as the
// unknown word. With "--ip-port=0" the message names the option and the value apart. The function
// at the end makes the row's name part of the test's name, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsRefused,
    ::testing::Values(
        Refused{"unknown", {"--bogus"}, "unknown option: --bogus"},
        Refused{
            "unknownAfterGoodOnes", {"--frames", "3", "--gui", "--bogus", "x"}, "unknown option: --bogus"},
        Refused{"word", {"vega"}, "unknown option: vega"},
        Refused{"missingValueAtTheEnd", {"--gui", "--frames"}, "option --frames needs a value"},
        Refused{"missingValueOfAShortName", {"-o"}, "option -o needs a value"},
        // An option that takes a value takes the next argument, as it always did.
        Refused{"valueThatLooksLikeAnOption", {"--device", "--rom", "extra"}, "unknown option: extra"},
        Refused{"badPort", {"--ip-port", "http"}, "bad value for --ip-port: 'http' (a TCP port 1..65535)"},
        Refused{"badPortWithEquals", {"--ip-port=0"}, "bad value for --ip-port: '0' (a TCP port 1..65535)"},
        Refused{
            "negativeSeconds", {"--duration", "-1"}, "bad value for --duration: '-1' (seconds, more than 0)"},
        Refused{"badSecondOfTwo",
                {"--rate", "3", "--rate", "x"},
                "bad value for --rate: 'x' (an option index from 0)"},
        Refused{"badSystem",
                {"--simulate", "lyra"},
                "bad value for --simulate: 'lyra' (vicra, spectra, vega or aurora)"},
        Refused{"badFormat", {"--format", "xml"}, "bad value for --format: 'xml' (table, csv or json)"},
        Refused{
            "badRomPort",
            {"--rom", "t.rom:abc"},
            "bad value for --rom: 't.rom:abc' (the port 'abc' after the colon is not a number from 0 to 99)"},
        Refused{"badLogLevel",
                {"--log-level", "6"},
                "bad value for --log-level: '6' (1..5: 1 detail, 2 information, 3 warning, 4 error, 5 none)"},
        Refused{"emptyBind", {"--igtl-bind", ""}, "bad value for --igtl-bind: '' (a local IPv4 address)"},
        Refused{"nameWithoutTool",
                {"--name", "Pointer"},
                "bad value for --name: 'Pointer' (TOOL=NAME, TOOL being an instrument id or a tool "
                "definition file)"},
        Refused{"nameEmpty",
                {"--name", "a.rom="},
                "bad value for --name: 'a.rom=' (TOOL=NAME, TOOL being an instrument id or a tool definition "
                "file)"},
        Refused{"tipWithoutTool",
                {"--tip", "0,0,-160"},
                "bad value for --tip: '0,0,-160' (TOOL=X,Y,Z: an instrument id or name and the tip in its "
                "coordinates, mm)"},
        Refused{
            "tipOfTwoNumbers",
            {"--tip", "pointer=0,-160"},
            "bad value for --tip: 'pointer=0,-160' (TOOL=X,Y,Z: an instrument id or name and the tip in its "
            "coordinates, mm)"},
        Refused{"pivotWithoutTool",
                {"pivot", "--seconds", "5"},
                "pivot needs --tool TOOL (an instrument id or name)"},
        Refused{"pivotBadSeconds",
                {"pivot", "--tool", "pointer", "--seconds", "0"},
                "bad value for --seconds: '0' (seconds, more than 0)"},
        Refused{"badReconnect",
                {"--reconnect-timeout", "soon"},
                "bad value for --reconnect-timeout: 'soon' (seconds, 0 for never)"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// One long line mixes the forms: a value as the next argument or after "=", short and long names,
// flags between options with values, and options given twice.
TEST(Options, EveryFormOfAValueIsTaken)
{
    Options o;
    std::string error;
    ASSERT_TRUE(parseOptions({"-a",
                              "NDITracking.AuroraTrackingStream",
                              "--device=/dev/ttyUSB0",
                              "-o",
                              "p.csv",
                              "--rom",
                              "a.rom",
                              "--rom",
                              "b.rom:2",
                              "--rate",
                              "1",
                              "--rate",
                              "5",
                              "--simulate",
                              "aurora",
                              "--format",
                              "json",
                              "--duration",
                              "2.5",
                              "--frames",
                              "7",
                              "--reconnect-timeout",
                              "0",
                              "--replay-speed",
                              "max",
                              "--serial-ports",
                              "/dev/a,/dev/b",
                              "--text-mode",
                              "--igtl-strays",
                              "--igtl-send-invalid",
                              "--name",
                              "dB/probe.rom=ProbeB",
                              "--name",
                              "ndi-polaris-8700339=Pointer",
                              "--gui",
                              "--log-level",
                              "2",
                              "--igtl-port",
                              "0"},
                             o, error))
        << error;
    EXPECT_EQ(o.algorithm, "NDITracking.AuroraTrackingStream");
    // Given as "--device=/dev/ttyUSB0"; the name and the "=" are gone from the value.
    EXPECT_EQ(o.device, "/dev/ttyUSB0");
    EXPECT_TRUE(o.igtlSendInvalid);
    ASSERT_EQ(o.names.size(), 2U);
    // Tool and name are joined by a space so that one comparison covers both. The first tool is a
    // definition file with a path, the second an instrument id.
    EXPECT_EQ(o.names[0].tool + " " + o.names[0].name, "dB/probe.rom ProbeB");
    EXPECT_EQ(o.names[1].tool + " " + o.names[1].name, "ndi-polaris-8700339 Pointer");
    EXPECT_EQ(o.output, "p.csv");
    // Unlike --rate, a repeated --rom adds an entry, and the order of the command line is kept.
    ASSERT_EQ(o.roms.size(), 2u);
    EXPECT_EQ(o.roms[0].path, "a.rom");
    // Without a colon the port stays unset, which is not the same as port 0, a value the option
    // accepts.
    EXPECT_FALSE(o.roms[0].port);
    EXPECT_EQ(o.roms[1].path, "b.rom");
    // "b.rom:2" is split at the colon, so the path above no longer holds the port.
    EXPECT_EQ(o.roms[1].port, 2);
    EXPECT_EQ(o.rate, 5); // the last one given
    EXPECT_EQ(o.simulate, SimulatedSystem::Aurora);
    EXPECT_EQ(o.format, OutputFormat::Json);
    EXPECT_EQ(o.duration, 2.5);
    EXPECT_EQ(o.frames, 7);
    // Zero is a valid value here and means never, whereas --seconds refuses it.
    EXPECT_EQ(o.reconnectTimeout, 0.0);
    // The word "max" in place of a number sets this flag.
    EXPECT_TRUE(o.replayAsFastAsAsked);
    // One argument with a comma in it becomes two entries, in the order written.
    EXPECT_EQ(o.serialPorts, (std::vector<std::string>{"/dev/a", "/dev/b"}));
    EXPECT_TRUE(o.textMode && o.igtlStrays && o.gui);
    // Flags that were not given stay off, even on a line this long.
    EXPECT_FALSE(o.help || o.version || o.list);
    EXPECT_EQ(o.logLevel, 2);
    // Port 0 is taken here, while --ip-port refuses it and starts at 1.
    EXPECT_EQ(o.igtlPort, 0);
}

// An empty command line is no error. The caller can tell "not given" from a given value, since the
// device and the others tested here read as false until their option appears.
TEST(Options, NoArgumentsSetNothing)
{
    Options o;
    std::string error;
    ASSERT_TRUE(parseOptions({}, o, error));
    EXPECT_FALSE(o.device || o.simulate || o.format || o.duration || o.frames || o.help);
    EXPECT_TRUE(o.roms.empty());
}

TEST(Options, HelpAndVersionAreFlags)
{
    for (const char* help : {"-h", "--help"})
    {
        // Fresh for each spelling, so that "--help" cannot pass on the flag that "-h" set.
        Options o;
        std::string error;
        ASSERT_TRUE(parseOptions({help}, o, error)) << error;
        EXPECT_TRUE(o.help);
    }
    Options o;
    std::string error;
    // Neither flag takes a value, so "--list" is read as an option of its own and both end up set.
    ASSERT_TRUE(parseOptions({"--version", "--list"}, o, error)) << error;
    EXPECT_TRUE(o.version && o.list);
}

TEST(Options, NavigationOptionsAndThePivotSubcommand)
{
    Options o;
    std::string error;
    ASSERT_TRUE(parseOptions({"--tip", "pointer=1,2,-160", "--tip", "ndi-polaris-8700339=0,0,-150.5", "--tip",
                              "pointer=0,0,-170", "--calibration", "a.json", "--calibration", "b.json",
                              "--reference", "patient"},
                             o, error))
        << error;
    EXPECT_FALSE(o.pivot);
    // Three --tip options leave two entries: the second one for "pointer" replaces the first, (1,
    // 2, -160), and does not add another.
    EXPECT_EQ(o.tips.size(), 2u);
    EXPECT_EQ(o.tips["pointer"], (std::array<double, 3>{0, 0, -170})) << "the last one counts";
    EXPECT_EQ(o.tips["ndi-polaris-8700339"], (std::array<double, 3>{0, 0, -150.5}));
    // Calibration files add up in the order given, where --tip keeps one value for each tool.
    EXPECT_EQ(o.calibrations, (std::vector<std::string>{"a.json", "b.json"}));
    EXPECT_EQ(o.reference, "patient");

    // The runner's own options may come before or after the subcommand; its -o is the calibration file.
    Options p;
    // Here --device stands before "pivot" and --rom after it, and both must arrive in the same
    // Options.
    ASSERT_TRUE(parseOptions({"--device", "192.0.2.10", "pivot", "--tool", "pointer", "--seconds", "12.5",
                              "-o", "tips.json", "--reference", "patient", "--rom", "pointer.rom"},
                             p, error))
        << error;
    EXPECT_TRUE(p.pivot);
    EXPECT_EQ(p.pivotTool, "pointer");
    EXPECT_EQ(p.pivotSeconds, 12.5);
    EXPECT_EQ(p.pivotOutput, "tips.json");
    // After "pivot" the value of -o goes to pivotOutput alone; without the subcommand the same
    // option sets output, as the long line in the test further up shows.
    EXPECT_FALSE(p.output) << "not the poses file";
    EXPECT_EQ(p.reference, "patient");
    EXPECT_EQ(p.device, "192.0.2.10");
    ASSERT_EQ(p.roms.size(), 1u);
    EXPECT_EQ(p.roms[0].path, "pointer.rom");

    Options q;
    // The shortest pivot line that is accepted: only --tool is required, and leaving it out is
    // refused in the table above.
    ASSERT_TRUE(parseOptions({"pivot", "--tool", "pointer"}, q, error)) << error;
    EXPECT_EQ(q.pivotSeconds, 20.0) << "20 s by default";
    // No file is made up when -o is absent; the field stays unset, so the caller can see that none
    // was asked for.
    EXPECT_FALSE(q.pivotOutput);
}

} // namespace
