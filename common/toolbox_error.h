// The one exception type of the computing code, and the message log it fills.
//
// Computing code never talks to the host: it appends console lines and warnings
// to a MessageLog handed in by its caller and reports a fatal condition by
// throwing tbx::Error with the exact message text. The gateway replays the log
// on the host console and turns the error into one host error.
#ifndef TOOLBOX_COMMON_TOOLBOX_ERROR_H
#define TOOLBOX_COMMON_TOOLBOX_ERROR_H

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace tbx {

class Error : public std::exception {
 public:
  // reason: the second half of the host error identifier (command:reason).
  // text: the message exactly as the user is to see it.
  Error(std::string reason, std::string text)
      : reason_(std::move(reason)), text_(std::move(text)) {}
  const std::string& reason() const { return reason_; }
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string reason_;
  std::string text_;
};

// printf-style formatting into a std::string.
inline std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(&out[0], out.size(), format, args);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

__attribute__((format(printf, 1, 2))) inline std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = vformat(fmt, args);
  va_end(args);
  return out;
}

// Console lines and warnings of one computation, in the order they were made.
class MessageLog {
 public:
  struct Entry {
    bool warning;
    std::string text;
    std::string id;  // a warning's identifier (command:reason), or empty
  };

  __attribute__((format(printf, 2, 3))) void print(const char* fmt, ...) {
    // A format without conversions prints as it stands (most lines are such
    // constant texts, some logged tens of thousands of times in one call).
    if (!std::strchr(fmt, '%')) {
      entries_.push_back({false, std::string(fmt), std::string()});
      return;
    }
    va_list args;
    va_start(args, fmt);
    entries_.push_back({false, vformat(fmt, args), std::string()});
    va_end(args);
  }
  void warn(std::string text) { entries_.push_back({true, std::move(text), std::string()}); }
  void warn(std::string id, std::string text) {
    entries_.push_back({true, std::move(text), std::move(id)});
  }

  void append(MessageLog&& other) {
    if (entries_.empty()) {
      entries_ = std::move(other.entries_);
    } else {
      for (Entry& e : other.entries_) entries_.push_back(std::move(e));
    }
    other.entries_.clear();
  }

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

  // The printed lines run together, as the console shows them (warnings left out).
  std::string printed() const {
    std::string out;
    for (const Entry& e : entries_)
      if (!e.warning) out += e.text;
    return out;
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const Entry& e : entries_)
      if (e.warning) out.push_back(e.text);
    return out;
  }

 private:
  std::vector<Entry> entries_;
};

}  // namespace tbx

#endif
