// The engine knows no encoding and no pairing: none of its sources includes
// a header of an encoding or of a module's own folder. Encodings and modules
// build on the engine, never the other way round.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// The quoted includes of a source file.
std::vector<std::string> quoted_includes(const std::string &path) {
    std::istringstream text(hktest::read_file(path));
    std::vector<std::string> found;
    for (std::string line; std::getline(text, line);) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, 8, "#include") != 0) continue;
        const auto open = line.find('"', start);
        const auto close = open == std::string::npos ? open : line.find('"', open + 1);
        if (close != std::string::npos) found.push_back(line.substr(open + 1, close - open - 1));
    }
    return found;
}

TEST(Layering, TheEngineIncludesNoEncodingAndNoModuleFolder) {
    const std::filesystem::path engine = std::filesystem::path(HKICONV_SOURCE_DIR) / "generic_iconv";
    unsigned int sources = 0;
    for (const auto &entry : std::filesystem::directory_iterator(engine)) {
        const auto ext = entry.path().extension();
        if (ext != ".cpp" && ext != ".h") continue;
        ++sources;
        for (const std::string &inc : quoted_includes(entry.path().string())) {
            EXPECT_EQ(inc.rfind("encodings/", 0), std::string::npos)
                << entry.path().filename() << " includes " << inc;
            EXPECT_EQ(inc.find('%'), std::string::npos)
                << entry.path().filename() << " includes " << inc;
        }
    }
    EXPECT_GT(sources, 5u);
}

}  // namespace
