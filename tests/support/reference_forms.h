// The command forms of the user reference (docs/reference/*.md), for tests
// that hold the commands to what the reference promises. Each command's
// entry opens with its heading "### Name" and then its forms, each a
// paragraph of one line: `Name(a, b[, c = 1, d])` → results. The first
// other line of the entry ends its forms, so examples further down that
// happen to start with a call are not taken for forms.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace refdoc {

struct Form {
  std::string command;    // as the heading writes it
  std::string arguments;  // what stands between the form's parentheses
};

// Every form of every entry, page by page.
inline std::vector<Form> ReadForms() {
  std::vector<Form> forms;
  for (const auto& page :
       std::filesystem::directory_iterator(std::string(QM_SOURCE_DIR) + "/docs/reference")) {
    std::ifstream in(page.path());
    std::string line, name;
    while (std::getline(in, line)) {
      if (line.rfind("### ", 0) == 0) {
        name = line.substr(4);
        continue;
      }
      if (name.empty() || line.empty()) continue;
      const std::string open = "`" + name + "(";
      const size_t close = line.find(")`");
      if (line.rfind(open, 0) != 0 || close == std::string::npos) {
        name.clear();
        continue;
      }
      forms.push_back({name, line.substr(open.size(), close - open.size())});
    }
  }
  return forms;
}

}  // namespace refdoc
