// The tab-separated text files of imfeat's own folder (records of the shards,
// failures, pack indexes): a field has its tabs, newlines, carriage returns,
// backslashes and NUL bytes escaped as \t, \n, \r, \\ and \0.
#ifndef IMFEAT_BATCH_TSV_H
#define IMFEAT_BATCH_TSV_H

#include <string>
#include <vector>

namespace imfeat_batch {

inline std::string escape_field(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '\0') o += "\\0";
    else if (c == '\t') o += "\\t";
    else if (c == '\n') o += "\\n";
    else if (c == '\r') o += "\\r";
    else if (c == '\\') o += "\\\\";
    else o += c;
  }
  return o;
}

// The fields of a line, each unescaped.
inline std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> f(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      f.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      const char n = line[++i];
      f.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n == '0' ? '\0' : n;
    } else {
      f.back() += c;
    }
  }
  return f;
}

}  // namespace imfeat_batch

#endif
