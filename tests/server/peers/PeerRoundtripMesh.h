#pragma once

// Two real daemons linked to each other, timing their round trips every
// second, and what their output files show of it.

#include <algorithm>
#include <fstream>
#include <sstream>

#include "server/PeerMeshFixture.h"

namespace PeerRoundtripMesh
{

inline std::string fileText(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Lines of the file that hold every one of the fragments.
inline int linesWith(const std::string& path, const std::vector<std::string>& fragments)
{
    std::istringstream text(fileText(path));
    int n = 0;
    for (std::string line; std::getline(text, line);)
    {
        n += std::all_of(fragments.begin(), fragments.end(),
                         [&line](const std::string& f) { return line.find(f) != std::string::npos; })
                 ? 1
                 : 0;
    }
    return n;
}

inline bool waitForLines(const std::string& path, const std::vector<std::string>& fragments, int count)
{
    for (int waited = 0; waited < kMeshWaitMs; waited += kProbeEveryMs)
    {
        if (linesWith(path, fragments) >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kProbeEveryMs));
    }
    return false;
}

// Round trips every second; every answer falls under the one threshold.
inline nlohmann::json timing(uint32_t behavior, const std::string& runCmd = std::string())
{
    return {
        {"peerRtTestIntervalMs", 1000},
        {"peerRtBehaviors", nlohmann::json::array({{{"behavior", behavior}, {"atOrAboveMs", 0}, {"runCmd", runCmd}}})}};
}

} // namespace PeerRoundtripMesh

namespace
{

// Two servers, each configured with the other, their output in files of
// the test; started by the test with the settings it needs.
class PeerPair : public PeerMesh
{
  protected:
    // Each dials the other over transport; started with listening() on
    // both when it is not TLS.
    void pair(const std::string& nameA, const std::string& nameB, MeshTransport transport = MeshTransport::tls)
    {
        _nodes.reserve(2);
        a = &node(nameA, false);
        b = &node(nameB, false);
        a->outputPath = outA.path();
        b->outputPath = outB.path();
        writePeering(*a, {{b, transport}});
        writePeering(*b, {{a, transport}});
    }

    MeshNode* a = nullptr;
    MeshNode* b = nullptr;
    TestCerts::TempFile outA{""};
    TestCerts::TempFile outB{""};
};

} // namespace
