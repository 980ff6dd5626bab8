// The names a tool goes by: --name, OpenIGTLink device names within 20 bytes, sequence-file names, and
// the clashes refused before the device opens.

#include <ToolNames.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace nditrack;

TEST(ToolNames, DeviceNamesFitTwentyBytesKeepingTheirFixedParts)
{
    // One row per call: the tip flag chooses between igtlTipName and igtlPoseName, and the other
    // three strings are their arguments.
    struct Case
    {
        const char* name;
        const char* reference;
        const char* suffix;
        bool tip;
        const char* expected;
    };
    // Separators go first, then letters from the end of the name. "tool_8700339" with "ToTracker"
    // is 21 bytes, and 20 without the underscore. With "TipToTracker" only 8 bytes are left, hence
    // "tool8700". With a reference, "TipTo" leaves 15 bytes for both names: "navigat" (7) and
    // "patientr" (8). The umlaut row has 6 bytes left, which would end inside the two-byte letter,
    // so the result has 19 bytes.
    const Case cases[] = {
        {"tool_8700339", "", "", false, "tool_8700339"},
        // The README's suffix: the separators go, the digits that tell the tools apart stay.
        {"tool_8700339", "", "ToTracker", false, "tool8700339ToTracker"},
        {"tool_8700339", "", "ToTracker", true, "tool8700TipToTracker"},
        {"Pointer", "", "ToTracker", true, "PointerTipToTracker"},
        {"Pointer", "Reference", "", false, "PointerToReference"},
        // 21 bytes: the longer name part gives way, "TipTo" stays.
        {"Pointer", "Reference", "", true, "PointerTipToReferenc"},
        {"Pointer", "Reference", "ToTracker", false,
         "PointerToReference"}, // no suffix in a reference's space
        {"navigation_pointer_tool_A", "", "", false, "navigationpointertoo"},
        {"navigation_pointer_tool_A", "", "ToTracker", false, "navigationpToTracker"},
        {"navigation_pointer_tool_A", "patient_reference_frame", "", true, "navigatTipTopatientr"},
        // A suffix that leaves no room: the whole is cut.
        {"a", "", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", false, "aABCDEFGHIJKLMNOPQRS"},
        // Never half a character: "ö" is two bytes, and a cut inside it drops it whole.
        {"Nadelöhr", "", "ToTheTrackerXY", false, "NadelToTheTrackerXY"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + " / " + c.reference + " / " + c.suffix + (c.tip ? " tip" : ""));
        const std::string got =
            c.tip ? igtlTipName(c.name, c.reference, c.suffix) : igtlPoseName(c.name, c.reference, c.suffix);
        EXPECT_EQ(got, c.expected);
        // Checked apart from the expected text, so that a row with a wrong, too long expectation
        // cannot pass.
        EXPECT_LE(got.size(), kDeviceNameBytes);
    }
    // The full name is the one before any shortening: this one has 21 bytes and the next keeps its
    // underscore.
    EXPECT_EQ(igtlFullName("Pointer", true, "Reference", ""), "PointerTipToReference");
    EXPECT_EQ(igtlFullName("tool_8700339", false, "", "ToTracker"), "tool_8700339ToTracker");
    // A name that fits is returned unchanged. Otherwise the separators are dropped, which is
    // enough for 11 bytes, and only then is the rest cut, as for 5 bytes.
    EXPECT_EQ(shortenedName("probe", 20), "probe");
    EXPECT_EQ(shortenedName("tool_8700339", 11), "tool8700339");
    EXPECT_EQ(shortenedName("tool_8700339", 5), "tool8");
}

TEST(ToolNames, SequenceFileNamesAreNeverShortened)
{
    // An empty reference means the tracker's space. Underscores stay, and the last name below has
    // 48 characters, far beyond what a device name may hold.
    EXPECT_EQ(sequencePoseName("tool_8700339", ""), "tool_8700339ToTrackerTransform");
    EXPECT_EQ(sequenceTipName("tool_8700339", ""), "tool_8700339TipToTrackerTransform");
    EXPECT_EQ(sequencePoseName("Pointer", "Reference"), "PointerToReferenceTransform");
    EXPECT_EQ(sequenceTipName("navigation_pointer_tool_A", "Reference"),
              "navigation_pointer_tool_ATipToReferenceTransform");
}

TEST(ToolNames, NameOptionsAreReadAndMatchedByIdFileOrName)
{
    struct Parse
    {
        const char* text;
        // No value means that the text must be refused.
        std::optional<NameOption> expected;
    };
    // The text is split at the first equals sign, so a later one belongs to the name: "a=b=c"
    // gives the tool "a" and the name "b=c". Both sides must be non-empty. A space in the name is
    // accepted, a tab is not.
    const Parse parses[] = {
        {"dB/probe.rom=ProbeB", NameOption{"dB/probe.rom", "ProbeB"}},
        {"ndi-polaris-8700339=Pointer", NameOption{"ndi-polaris-8700339", "Pointer"}},
        {"a=b=c", NameOption{"a", "b=c"}},
        {"a=Probe 1", NameOption{"a", "Probe 1"}},
        {"Pointer", std::nullopt},
        {"=Pointer", std::nullopt},
        {"a=", std::nullopt},
        {"a=x\ty", std::nullopt},
    };
    for (const Parse& p : parses)
    {
        SCOPED_TRACE(p.text);
        std::string error;
        const std::optional<NameOption> got = parseNameOption(p.text, error);
        // Stops here when the two disagree, so that reading the expected value below is valid
        // whenever a result was returned.
        ASSERT_EQ(got.has_value(), p.expected.has_value()) << error;
        if (got)
        {
            EXPECT_EQ(got->tool, p.expected->tool);
            EXPECT_EQ(got->name, p.expected->name);
            EXPECT_EQ(error, "");
        }
        else
        {
            // The message must start with the option as typed, so the user can tell which of
            // several was refused.
            EXPECT_EQ(error.rfind(std::string("--name ") + p.text + ": ", 0), 0U) << error;
        }
    }

    // The fields are the instrument id, the name and the file.
    const ToolKey key{"ndi-polaris-8700339", "probe", "dA/probe.rom"};
    // Four ways to name the same tool: its id, its name, its file as given, and the file without
    // its folder.
    for (const char* tool : {"ndi-polaris-8700339", "probe", "dA/probe.rom", "probe.rom"})
        EXPECT_TRUE(namesTool(tool, key)) << tool;
    // Matches are whole: part of a name, an id one digit short, the folder alone or the same file
    // name in another folder names nothing.
    for (const char* tool : {"", "dB/probe.rom", "robe", "ndi-polaris-870033", "dA"})
        EXPECT_FALSE(namesTool(tool, key)) << tool;
    const ToolKey wired{"ndi-aurora-1-610029", "Probe", ""};
    EXPECT_TRUE(namesTool("Probe", wired));
    // This tool has no file, so its file field is empty. An empty text must not match it through
    // that field.
    EXPECT_FALSE(namesTool("", wired));

    EXPECT_EQ(displayNameOf(key, {}), "probe");
    // An option for another tool is skipped. When several match, the last one given wins, even if
    // they name the tool in different ways, as the next line shows.
    EXPECT_EQ(displayNameOf(key, {{"dB/probe.rom", "B"}, {"probe.rom", "A"}}), "A");
    EXPECT_EQ(displayNameOf(key, {{"probe", "First"}, {"ndi-polaris-8700339", "Last"}}), "Last");
    EXPECT_EQ(displayNameOf(ToolKey{"ndi-polaris-1", "", ""}, {}), "ndi-polaris-1");
    // In messages a tool goes by its file, without a file by its id, and by its name only when it
    // has neither.
    EXPECT_EQ(toolLabel(key), "dA/probe.rom");
    EXPECT_EQ(toolLabel(wired), "ndi-aurora-1-610029");
    EXPECT_EQ(toolLabel(ToolKey{"", "probe", ""}), "probe");
}

namespace
{

// A tool known only by its file, as before the device has been asked: the id is empty and the name
// is the file name without folder and extension. "dA/probe.rom" gives "probe". Without a dot the
// search gives npos and the whole file name is kept.
ToolKey fileTool(const std::string& file)
{
    const std::size_t slash = file.rfind('/');
    const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    return {"", base.substr(0, base.rfind('.')), file};
}

// Defaults let each case state only what matters to it. A reference without a value means that
// poses are in the tracker's space.
NamingPlan planOf(std::vector<NameOption> names = {}, std::string suffix = {},
                  std::optional<std::string> reference = {}, std::vector<std::string> tips = {})
{
    return {std::move(names), std::move(suffix), std::move(reference), std::move(tips)};
}

} // namespace

TEST(ToolNames, EqualDeviceNamesAreRefusedNamingBothToolsAndTheFix)
{
    // These differ only in their last letter. Without separators the names have 22 bytes, so the
    // cut to 20 removes the difference.
    const std::vector<ToolKey> pointers{fileTool("navigation_pointer_tool_A.rom"),
                                        fileTool("navigation_pointer_tool_B.rom")};
    // Different files with the same stem, so the names are equal without any cut.
    const std::vector<ToolKey> probes{fileTool("dA/probe.rom"), fileTool("dB/probe.rom")};
    // These differ only in the last digit, so the result depends on how much room the suffix
    // leaves.
    const std::vector<ToolKey> samples{fileTool("tool_8700339.rom"), fileTool("tool_8700338.rom")};
    // The third tool is named just as the tip of the first would be, so a clash appears only when
    // a tip is asked for.
    const std::vector<ToolKey> navigation{fileTool("pointer.rom"), fileTool("ref.rom"),
                                          fileTool("pointerTip.rom")};
    struct Case
    {
        const char* what;
        std::vector<ToolKey> tools;
        NamingPlan plan;
        // No value means that the names are distinct and the run may start.
        std::optional<std::string> expected;
    };
    // The byte count in the advice is what the fixed part leaves: "ToTheTracker" takes 12 of 20,
    // so 8 remain, and "Toref" takes 5, so 15 remain. "ToTracker" leaves 11, just enough for
    // "tool8700339" and "tool8700338" to stay apart. The remark that device names hold 20 bytes is
    // expected only where shortening made the names equal. The example names the second tool of
    // the pair. An option for a tool that is not there, such as "ndi-x", changes nothing.
    const Case cases[] = {
        {"cut to 20 bytes", pointers, planOf(),
         "tools navigation_pointer_tool_A.rom and navigation_pointer_tool_B.rom would both be sent over "
         "OpenIGTLink as 'navigationpointertoo' (device names hold 20 bytes); give one of them another name "
         "with --name, e.g. --name navigation_pointer_tool_B.rom=NAME (at most 20 bytes to keep the name "
         "whole)"},
        {"named apart",
         pointers,
         planOf({{"navigation_pointer_tool_A.rom", "PointerA"}, {"ndi-x", "unused"}}),
         {}},
        {"one stem in two folders", probes, planOf(),
         "tools dA/probe.rom and dB/probe.rom would both be sent over OpenIGTLink as 'probe'; give one of "
         "them another name with --name, e.g. --name dB/probe.rom=NAME (at most 20 bytes to keep the name "
         "whole)"},
        {"named by path", probes, planOf({{"dB/probe.rom", "probeB"}}), {}},
        {"renamed into the other", probes, planOf({{"dA/probe.rom", "x"}, {"dB/probe.rom", "x"}}),
         "tools dA/probe.rom and dB/probe.rom would both be sent over OpenIGTLink as 'x'; give one of them "
         "another name with --name, e.g. --name dB/probe.rom=NAME (at most 20 bytes to keep the name whole)"},
        {"samples with the README's suffix", samples, planOf({}, "ToTracker"), {}},
        {"a suffix that cuts the digits", samples, planOf({}, "ToTheTracker"),
         "tools tool_8700339.rom and tool_8700338.rom would both be sent over OpenIGTLink as "
         "'tool8700ToTheTracker' (device names hold 20 bytes); give one of them another name with --name, "
         "e.g. --name tool_8700338.rom=NAME (at most 8 bytes to keep the name whole)"},
        {"a tool under the tracker's name",
         {fileTool("Tracker.rom")},
         planOf(),
         "tool Tracker.rom would be sent over OpenIGTLink as 'Tracker', the tracker's own device name; give "
         "it "
         "another name with --name, e.g. --name Tracker.rom=NAME"},
        // pointer's tip in camera space is "pointerTip", the third tool's own name.
        {"a tip under another tool's name", navigation, planOf({}, "", std::nullopt, {"pointer"}),
         "tools pointer.rom and pointerTip.rom would both be sent over OpenIGTLink as 'pointerTip'; give one "
         "of them another name with --name, e.g. --name pointerTip.rom=NAME (at most 20 bytes to keep the "
         "name "
         "whole)"},
        // With a reference: "pointerToref", its tip "pointerTipToref", "ref" itself, and "pointerTipToref".
        {"a tip in the reference's space", navigation, planOf({}, "", "ref.rom", {"pointer"}),
         "tools pointer.rom and pointerTip.rom would both be sent over OpenIGTLink as 'pointerTipToref'; "
         "give "
         "one of them another name with --name, e.g. --name pointerTip.rom=NAME (at most 15 bytes to keep "
         "the "
         "name whole)"},
        {"renamed apart with a reference",
         navigation,
         planOf({{"pointerTip.rom", "Needle"}}, "", "ref", {"pointer"}),
         {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The whole message is compared, so a change to its wording must be made here as well.
        EXPECT_EQ(deviceNameClash(c.tools, c.plan), c.expected);
    }
}

TEST(ToolNames, EveryDeviceNameOfARunIsListed)
{
    // The last tool has no file, so it is listed under its id.
    const std::vector<ToolKey> tools{{"ndi-polaris-1", "pointer", "pointer.rom"},
                                     {"ndi-polaris-2", "ref", "ref.rom"},
                                     {"ndi-aurora-3-99", "Probe", ""}};
    // "Pointer" in --tip is a display name only: it names no tool.
    NamingPlan plan = planOf({{"pointer.rom", "Pointer"}, {"ndi-polaris-2", "Reference"}}, "ToTracker", {},
                             {"Pointer", "ndi-polaris-2"});
    std::vector<std::string> names;
    // Names come in the order of the tools, with each tool's tip right after its pose.
    // "TipToTracker" leaves 8 bytes, which turns "Reference" into "Referenc".
    for (const DeviceNameUse& u : igtlDeviceNames(tools, plan))
        names.push_back(u.tool + " " + u.deviceName + (u.tip ? " tip" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"pointer.rom PointerToTracker", "ref.rom ReferenceToTracker",
                                               "ref.rom ReferencTipToTracker tip",
                                               "ndi-aurora-3-99 ProbeToTracker"}));
    // The plan still has its suffix, but tools in the reference's space end in the reference's
    // name instead. The reference itself stays in the tracker's space and keeps the suffix.
    plan.reference = "ref.rom";
    plan.tips = {"pointer"};
    names.clear();
    for (const DeviceNameUse& u : igtlDeviceNames(tools, plan))
        names.push_back(u.deviceName + "/" + u.fullName);
    EXPECT_EQ(names, (std::vector<std::string>{"PointerToReference/PointerToReference",
                                               "PointerTipToReferenc/PointerTipToReference",
                                               "ReferenceToTracker/ReferenceToTracker",
                                               "ProbeToReference/ProbeToReference"}));
}

TEST(ToolNames, AToolOptionThatNamesTwoToolsIsRefused)
{
    // Two files with the same name and stem, which only the folder tells apart, so both
    // "probe.rom" and "probe" match the two of them.
    const std::vector<ToolKey> probes{fileTool("dA/probe.rom"), fileTool("dB/probe.rom")};
    struct Case
    {
        NamingPlan plan;
        std::optional<std::string> expected;
    };
    // One row each for --name, --reference and --tip. In the third the first tip is unambiguous,
    // and the message is about the second. The last row passes because each file with its folder
    // matches one tool, and "nothing" matches none, which is not an ambiguity.
    const Case cases[] = {
        {planOf({{"probe.rom", "P"}}), "--name probe.rom: names both dA/probe.rom and dB/probe.rom; name the "
                                       "tool by its file as given or by "
                                       "its instrument id"},
        {planOf({{"dA/probe.rom", "P"}}, "", "probe"),
         "--reference probe: names both dA/probe.rom and dB/probe.rom; name the tool by its file as given or "
         "by "
         "its instrument id"},
        {planOf({}, "", std::nullopt, {"dB/probe.rom", "probe"}),
         "--tip probe: names both dA/probe.rom and dB/probe.rom; name the tool by its file as given or by "
         "its "
         "instrument id"},
        {planOf({{"dA/probe.rom", "P"}, {"nothing", "Q"}}, "", "dB/probe.rom", {"dA/probe.rom"}),
         std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ambiguousToolOption(probes, c.plan), c.expected);
}
