// The product's folders are layers: a file includes only its own folder's files and
// those of the layers below it, and no set of files includes itself round.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The layers, lowest first. This is the one place the order is written down; a
// new folder of the product gets its row here. Within a layer whose files are one
// machine (the UPS line's two kinds and its protocol; the daemon's threads, which
// share DaemonMutex), files may use each other both ways; elsewhere each file
// stands on those below it.
const struct {
  const char* folder;
  bool files_may_use_each_other;
} kLayers[] = {
    {"base", false},      // the byte string, the lock annotations, the version
    {"platform", false},  // the only calls of the operating system
    {"config", false},    // the loader: names in, settings out
    {"log", false},       // the event log, its texts and the hooks
    {"shutdown", false},  // the machine's shutdown
    {"net", false},       // the network protocol, both sides, and TLS
    {"ups", true},        // the UPS line: serial port or served UPS
    {"check", false},     // -t: the file and the machine around it
    {"rehearse", false},  // -rehearse
    {"core", true},       // the daemon, its threads and the command line
};

int LayerOf(const std::string& folder) {
  for (size_t i = 0; i < std::size(kLayers); ++i) {
    if (folder == kLayers[i].folder) return static_cast<int>(i);
  }
  return -1;
}

// "config/settings.h" -> "config"
std::string FolderOf(const std::string& path) { return path.substr(0, path.find('/')); }

// "config/settings.cc" -> "config/settings": a header and its source are one unit.
std::string UnitOf(const std::string& path) {
  size_t dot = path.rfind('.');
  return dot == std::string::npos ? path : path.substr(0, dot);
}

struct Include {
  std::string from;  // a product file, relative to the source tree
  std::string to;    // the file it includes, as the include writes it
};

// Every `#include "..."` of the product's files.
std::vector<Include> ProductIncludes(const std::filesystem::path& source) {
  std::vector<Include> includes;
  for (const auto& layer : kLayers) {
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(source / layer.folder)) {
      std::string extension = entry.path().extension().string();
      if (extension != ".cc" && extension != ".h" && extension != ".in") continue;
      std::string from = std::filesystem::relative(entry.path(), source).generic_string();
      std::ifstream file(entry.path());
      for (std::string line; std::getline(file, line);) {
        const std::string mark = "#include \"";
        if (!line.starts_with(mark)) continue;
        size_t end = line.find('"', mark.size());
        if (end != std::string::npos) {
          includes.push_back({from, line.substr(mark.size(), end - mark.size())});
        }
      }
    }
  }
  return includes;
}

TEST(LayersTest, NoIncludeRunsUpALayerOrOutOfTheProduct) {
  std::vector<Include> includes = ProductIncludes(TERNOX_SOURCE_DIR);
  ASSERT_FALSE(includes.empty());
  for (const Include& include : includes) {
    int from = LayerOf(FolderOf(include.from));
    int to = LayerOf(FolderOf(include.to));
    EXPECT_GE(to, 0) << include.from << " includes " << include.to
                     << ", which is no part of the product's layers";
    EXPECT_LE(to, from) << include.from << " (" << kLayers[from].folder << ") includes "
                        << include.to << ", a layer above it";
  }
}

TEST(LayersTest, NoFilesIncludeThemselvesRound) {
  std::map<std::string, std::set<std::string>> edges;
  for (const Include& include : ProductIncludes(TERNOX_SOURCE_DIR)) {
    std::string from = UnitOf(include.from), to = UnitOf(include.to);
    int layer = LayerOf(FolderOf(include.from));
    bool one_machine = layer >= 0 && kLayers[layer].files_may_use_each_other &&
                       FolderOf(include.from) == FolderOf(include.to);
    if (from != to && !one_machine) edges[from].insert(to);
  }
  // A depth-first walk; a unit met again while still on the path closes a circle.
  std::map<std::string, int> state;  // 0 unseen, 1 on the path, 2 done
  std::vector<std::string> path;
  std::vector<std::string> circles;
  std::function<void(const std::string&)> visit = [&](const std::string& unit) {
    state[unit] = 1;
    path.push_back(unit);
    for (const std::string& next : edges[unit]) {
      if (state[next] == 1) {
        std::string circle;
        for (auto at = std::find(path.begin(), path.end(), next); at != path.end(); ++at) {
          circle += *at + " -> ";
        }
        circles.push_back(circle + next);
      } else if (state[next] == 0) {
        visit(next);
      }
    }
    path.pop_back();
    state[unit] = 2;
  };
  std::vector<std::string> units;
  for (const auto& [unit, targets] : edges) units.push_back(unit);
  for (const std::string& unit : units) {
    if (state[unit] == 0) visit(unit);
  }
  for (const std::string& circle : circles) ADD_FAILURE() << "circle: " << circle;
}

}  // namespace
