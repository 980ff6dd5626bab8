// Checks an ndi-track CSV written with --reference against the simulator's own trajectories: every
// relative row must be T_ref⁻¹ T_tool of the simulator's exact poses of that device frame, and every
// row of a frame in which the reference was hidden must be reference-missing without a pose.
//   bench_reference_check_run CSV SEED TOOL_INDEX REFERENCE_INDEX [HIDDEN_FIRST HIDDEN_LAST]
// (tool indexes in upload order, as ndi-sim numbers them). Prints the largest differences.

#include <ndinav/RigidPose.h>
#include <ndisim/Motion.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Reads the CSV row by row, recomputes the relative pose from the simulator for the row's frame
// number and keeps the largest deviations. Rows whose space column is "camera" only supply the
// reference's name; the others are judged either as hidden-frame rows, which must carry no pose,
// or as measured rows, which must be ok and are compared numerically. The exit status is 0 only if
// no row was wrong and both deviations stay within their limits, so the seed and tool indexes must
// be those of the recorded run.
std::vector<std::string> split(const std::string& line)
{
    std::vector<std::string> out;
    std::stringstream s(line);
    std::string field;
    while (std::getline(s, field, ','))
        out.push_back(field);
    // getline yields no field after a final comma, so "a,b," would give two instead of three;
    // without this, a row ending in an empty column would come out one field short.
    if (!line.empty() && line.back() == ',')
        out.emplace_back();
    return out;
}

// Puts the scalar part q0 first, the order in which the quaternion columns are compared below.
ndinav::RigidPose rigid(const ndisim::Pose& p)
{
    return {{p.rotation.q0, p.rotation.qx, p.rotation.qy, p.rotation.qz},
            {p.translation.x, p.translation.y, p.translation.z}};
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5)
    {
        std::fprintf(stderr, "usage: %s CSV SEED TOOL_INDEX REFERENCE_INDEX [HIDDEN_FIRST HIDDEN_LAST]\n",
                     argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    const std::uint64_t seed = std::strtoull(argv[2], nullptr, 10);
    const unsigned toolIndex = static_cast<unsigned>(std::atoi(argv[3]));
    const unsigned referenceIndex = static_cast<unsigned>(std::atoi(argv[4]));
    const long hiddenFirst = argc > 6 ? std::atol(argv[5]) : -1;
    // Without both bounds the range is -1 to -2, which is empty, so no frame counts as hidden.
    const long hiddenLast = argc > 6 ? std::atol(argv[6]) : -2;
    std::string line;
    std::getline(in, line); // header
    long relative = 0;
    long missing = 0;
    long wrong = 0;
    double maxMm = 0.0;
    double maxQ = 0.0;
    std::string referenceId;
    while (std::getline(in, line))
    {
        const std::vector<std::string> f = split(line);
        // The space column read below has index 18, so a row needs at least 19 fields; a blank
        // line has none and counts as wrong.
        if (f.size() < 19)
        {
            ++wrong;
            continue;
        }
        const long frame = std::atol(f[1].c_str());
        const bool hidden = frame >= hiddenFirst && frame <= hiddenLast;
        const std::string& space = f[18];
        if (space == "camera")
        {
            referenceId = f[2];
            continue;
        }
        // Tested before the status check, because reference-missing is right inside the hidden
        // range and wrong outside it.
        if (hidden)
        {
            if (f[4] == "reference-missing" && f[5].empty() && f[8].empty())
                ++missing;
            else
                ++wrong;
            continue;
        }
        if (f[4] != "ok" || f[5].empty())
        {
            ++wrong;
            continue;
        }
        const ndinav::RigidPose expected =
            ndinav::relativePose(rigid(ndisim::toolPose(seed, referenceIndex, ndisim::Workspace::Optical,
                                                        static_cast<std::uint32_t>(frame))),
                                 rigid(ndisim::toolPose(seed, toolIndex, ndisim::Workspace::Optical,
                                                        static_cast<std::uint32_t>(frame))));
        for (int k = 0; k < 3; ++k)
            maxMm = std::max(maxMm, std::abs(std::atof(f[5 + static_cast<std::size_t>(k)].c_str()) -
                                             expected.translation[static_cast<std::size_t>(k)]));
        // Components are compared with their signs: q and -q are the same rotation, yet 0.5
        // against -0.5 would count as a difference of 1. The CSV must therefore use the same sign
        // choice as relativePose.
        for (int k = 0; k < 4; ++k)
            maxQ = std::max(maxQ, std::abs(std::atof(f[8 + static_cast<std::size_t>(k)].c_str()) -
                                           expected.rotation[static_cast<std::size_t>(k)]));
        ++relative;
    }
    std::printf("reference %s: %ld relative rows, largest difference %.4f mm and %.2e in the quaternion; "
                "%ld reference-missing rows without a pose; %ld rows otherwise\n",
                referenceId.c_str(), relative, maxMm, maxQ, missing, wrong);
    return wrong == 0 && maxMm <= 0.01 && maxQ <= 1e-5 ? 0 : 1;
}
