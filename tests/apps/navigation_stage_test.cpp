// The runner's navigation stage on hand-made frame records: tips, reference-relative rows, the rows
// of a frame without its reference, and the option and calibration-file readers.

#include "Navigation.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace nditrack;

namespace
{

// Checks how a NavigationStage rewrites the rows of a frame in place, and how the readers of its
// settings take or refuse text. The stage tests share one hand-made frame of three tools in fixed
// order: index 0 is the pointer, 1 the reference, 2 a needle without a pose. A test fills
// NavigationSettings, builds the stage from them, applies it to a fresh frame and compares the
// rows with values worked out by hand. The reader tests need no frame; they check the values
// accepted and, for calibration files, the error text too.
const double kHalf = std::sqrt(0.5);

// The pose arguments count only for the two states that carry a pose. For other states position,
// rotation, quality and RMS keep ToolPose's defaults, so a caller may pass a position for a
// missing tool and it is dropped.
ToolPose tool(const std::string& id, const std::string& name, const std::string& state,
              std::array<double, 3> position = {}, std::array<double, 4> rotation = {1, 0, 0, 0})
{
    ToolPose t;
    t.id = id;
    t.name = name;
    t.state = state;
    t.hasPose = state == "ok" || state == "partly-out-of-volume";
    if (t.hasPose)
    {
        t.position = position;
        t.rotation = rotation;
        t.quality = 0.97;
        t.rmsMm = 0.3;
    }
    return t;
}

// Pointer at (100, 50, 0) unturned; reference at (100, 0, 0) turned 90° about z.
FrameRecord frame(const std::string& referenceState)
{
    FrameRecord r;
    r.frame = 12;
    r.tools.push_back(tool("ndi-polaris-1", "pointer", "ok", {100, 50, 0}));
    // The rotation is w, x, y, z, so cos 45° and sin 45° in the first and last places make the
    // quarter turn.
    r.tools.push_back(tool("ndi-polaris-2", "reference", referenceState, {100, 0, 0}, {kHalf, 0, 0, kHalf}));
    r.tools.push_back(tool("ndi-polaris-3", "needle", "missing"));
    return r;
}

// Needs a tolerance: the square of kHalf is not exactly 0.5 in floating point, so turned
// coordinates can miss the round numbers by a rounding error.
void expectNear(const std::array<double, 3>& a, const std::array<double, 3>& b, const std::string& what)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(a[i], b[i], 1e-9) << what << " axis " << i;
}

TEST(NavigationStage, AddsTipsInCameraSpace)
{
    NavigationSettings settings;
    settings.tips["pointer"] = {0, 0, -10};        // by name
    settings.tips["ndi-polaris-2"] = {10, 0, 0};   // by id
    settings.tips["ndi-polaris-3"] = {0, 0, -150}; // missing: no tip
    FrameRecord r = frame("ok");
    NavigationStage(settings).apply(r);
    for (const ToolPose& t : r.tools)
        EXPECT_EQ(t.space, "camera") << t.id;
    ASSERT_TRUE(r.tools[0].tip);
    // The pointer is unturned, so its offset is simply added: (100, 50, 0) + (0, 0, -10).
    expectNear(*r.tools[0].tip, {100, 50, -10}, "pointer tip");
    // Must stop the test if there is no tip, because the comparison below dereferences it.
    ASSERT_TRUE(r.tools[1].tip);
    // The reference's x is camera y.
    expectNear(*r.tools[1].tip, {100, 10, 0}, "reference tip");
    EXPECT_FALSE(r.tools[2].tip) << "no pose, no tip";
    // The poses themselves stay camera poses.
    expectNear(r.tools[0].position, {100, 50, 0}, "pointer position");
}

TEST(NavigationStage, PutsTheOtherToolsInTheReferencesCoordinates)
{
    NavigationSettings settings;
    settings.reference = "reference";
    settings.tips["pointer"] = {0, 0, -10};
    FrameRecord r = frame("ok");
    NavigationStage(settings).apply(r);

    const ToolPose& pointer = r.tools[0];
    EXPECT_EQ(pointer.state, "ok");
    // The setting named the reference by its name, but the rows are labelled with its id.
    EXPECT_EQ(pointer.space, "ndi-polaris-2");
    ASSERT_TRUE(pointer.hasPose);
    // The difference of the positions is (0, 50, 0); turning it back by 90° about z gives (50, 0,
    // 0).
    expectNear(pointer.position, {50, 0, 0}, "pointer in the reference");
    EXPECT_NEAR(pointer.rotation[0], kHalf, 1e-12);
    // The unturned pointer, seen from a reference turned by +90°, is turned by -90°: the same w
    // and the opposite z.
    EXPECT_NEAR(pointer.rotation[3], -kHalf, 1e-12);
    EXPECT_EQ(pointer.quality, 0.97);
    ASSERT_TRUE(pointer.tip);
    // The camera tip (100, 50, -10) goes the same way: less the reference's position it is (0, 50,
    // -10), turned back (50, 0, -10).
    expectNear(*pointer.tip, {50, 0, -10}, "pointer tip in the reference");

    const ToolPose& reference = r.tools[1];
    EXPECT_EQ(reference.space, "camera") << "the reference's own row stays in camera coordinates";
    expectNear(reference.position, {100, 0, 0}, "reference");

    const ToolPose& needle = r.tools[2];
    EXPECT_EQ(needle.state, "missing") << "a missing tool stays missing";
    // A row without a pose still gets the reference's label, so the rows other than the
    // reference's share one space.
    EXPECT_EQ(needle.space, "ndi-polaris-2");
    EXPECT_FALSE(needle.hasPose);
}

TEST(NavigationStage, AFrameWithoutAnOkReferenceHasNoRelativePoses)
{
    // "partly-out-of-volume" belongs here although tool() gives that reference a pose: only an
    // "ok" reference may carry relative poses.
    for (const std::string state : {"missing", "partly-out-of-volume", "out-of-volume", "disabled"})
    {
        NavigationSettings settings;
        settings.reference = "ndi-polaris-2";
        settings.tips["pointer"] = {0, 0, -10};
        FrameRecord r = frame(state);
        NavigationStage(settings).apply(r);
        // The pointer and the needle; index 1 is the reference itself, checked after this loop.
        for (std::size_t i : {0u, 2u})
        {
            const ToolPose& t = r.tools[i];
            // Holds for the needle too: its own "missing" is replaced here, while with an "ok"
            // reference it is kept.
            EXPECT_EQ(t.state, kReferenceMissing) << state << " " << t.id;
            EXPECT_EQ(t.space, "ndi-polaris-2") << state;
            EXPECT_FALSE(t.hasPose) << state << ": never a camera pose under the reference's label";
            EXPECT_FALSE(t.tip) << state;
            EXPECT_EQ(t.quality, 0.0) << state;
        }
        EXPECT_EQ(r.tools[1].state, state) << "the reference keeps its own state";
        EXPECT_EQ(r.tools[1].space, "camera");
    }
}

TEST(NavigationStage, NamesTheToolsItDoesNotKnow)
{
    NavigationSettings settings;
    settings.reference = "patient";
    settings.tips["pointer"] = {0, 0, 1};
    settings.tips["ndi-polaris-9"] = {0, 0, 1};
    const NavigationStage stage(settings);
    // The vector is compared in order, the reference first and then the tips. "pointer" is left
    // out because it matches a tool's name.
    EXPECT_EQ(stage.unknownTools(frame("ok")), (std::vector<std::string>{"patient", "ndi-polaris-9"}));
    EXPECT_TRUE(stage.unknownTools(FrameRecord{}).empty()) << "no tools yet: nothing to judge by";
    // A reference that names no tool leaves the rows in camera space.
    FrameRecord r = frame("ok");
    stage.apply(r);
    EXPECT_EQ(r.tools[0].space, "camera");
}

TEST(NavigationStage, ReadsTipOptions)
{
    struct Case
    {
        std::string text;
        bool fits;
        std::string tool;
        std::array<double, 3> tip;
    };
    // "a=b=1,2,3" shows that the last "=" splits the text, so a tool name may contain one. Numbers
    // may have exponents (3e1 is 30), but "nan" is refused, as are an empty tool name and any
    // count other than three.
    const std::vector<Case> cases = {
        {"pointer=0,0,-160", true, "pointer", {0, 0, -160}},
        {"ndi-polaris-8700339=1.5,-2,3e1", true, "ndi-polaris-8700339", {1.5, -2, 30}},
        {"a=b=1,2,3", true, "a=b", {1, 2, 3}},
        {"pointer=1,2", false, {}, {}},
        {"pointer=1,2,3,4", false, {}, {}},
        {"pointer=1,2,x", false, {}, {}},
        {"=1,2,3", false, {}, {}},
        {"pointer", false, {}, {}},
        {"pointer=nan,0,0", false, {}, {}},
    };
    for (const Case& c : cases)
    {
        std::string name;
        std::array<double, 3> tip{};
        EXPECT_EQ(parseTipOption(c.text, name, tip), c.fits) << c.text;
        // After a refusal the outputs are not looked at, so nothing here fixes what they hold
        // then.
        if (c.fits)
        {
            EXPECT_EQ(name, c.tool) << c.text;
            EXPECT_EQ(tip, c.tip) << c.text;
        }
    }
}

TEST(NavigationStage, ReadsCalibrationFiles)
{
    // Of this process: the suite may run twice at once.
    const std::string path =
        ::testing::TempDir() + "/calibration_test-" + std::to_string(::getpid()) + ".json";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // reader opens the file. Each call replaces the whole content.
    const auto write = [&](const std::string& text) { std::ofstream(path) << text; };
    std::map<std::string, std::array<double, 3>> tips;
    std::string error;

    // The tips are keyed by "tool"; "name" and "rms_mm" are extra, and the second entry shows that
    // both may be absent.
    write(R"({"tools":[{"tool":"ndi-polaris-1","name":"pointer","tip":[1.5,-2,-160.25],"rms_mm":0.3},
                       {"tool":"ndi-polaris-3","tip":[0,0,-200]}]})");
    ASSERT_TRUE(readCalibrationFile(path, tips, error)) << error;
    EXPECT_EQ(tips.size(), 2u);
    EXPECT_EQ(tips["ndi-polaris-1"], (std::array<double, 3>{1.5, -2, -160.25}));
    EXPECT_EQ(tips["ndi-polaris-3"], (std::array<double, 3>{0, 0, -200}));

    // In turn: no JSON at all, no "tools" list, an entry without a tip, a tip of two numbers, and
    // a tip with a string among its numbers.
    const std::vector<std::string> bad = {"not json", R"({"tip":[1,2,3]})", R"({"tools":[{"tool":"a"}]})",
                                          R"({"tools":[{"tool":"a","tip":[1,2]}]})",
                                          R"({"tools":[{"tool":"a","tip":[1,"2",3]}]})"};
    for (const std::string& text : bad)
    {
        write(text);
        // Otherwise the message of the file before, which holds the same path, could satisfy the
        // check below.
        error.clear();
        EXPECT_FALSE(readCalibrationFile(path, tips, error)) << text;
        EXPECT_NE(error.find(path), std::string::npos) << text << ": " << error;
    }
    std::remove(path.c_str());
    EXPECT_FALSE(readCalibrationFile(path, tips, error));
    // A file that is gone has its own exact message, unlike the bad contents above, where only the
    // path is looked for.
    EXPECT_EQ(error, "cannot read " + path);
}

} // namespace
