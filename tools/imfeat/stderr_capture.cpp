// Standard error captured for the decoders (see stderr_capture.h).
#include "stderr_capture.h"

#include <cerrno>
#include <cstdint>
#include <iostream>

#include <fcntl.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define IMFEAT_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define IMFEAT_SANITIZED 1
#endif
#if defined(IMFEAT_SANITIZED)
#include <sanitizer/common_interface_defs.h>
#endif

namespace imfeat_batch {

namespace {

void write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // the terminal is gone: nothing to tell it
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  int p[2];
  saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (saved_ < 0) return;
  if (::pipe2(p, O_CLOEXEC) != 0) {
    ::close(saved_);
    saved_ = -1;
    return;
  }
  const int term = ::fcntl(saved_, F_DUPFD_CLOEXEC, 3);
  FILE* t = term >= 0 ? ::fdopen(term, "w") : nullptr;
  if (!t) {
    if (term >= 0) ::close(term);
    ::close(p[0]);
    ::close(p[1]);
    ::close(saved_);
    saved_ = -1;
    return;
  }
  std::setvbuf(t, nullptr, _IONBF, 0);  // as unbuffered as stderr itself
  read_end_ = p[0];
  try {
    reader_ = std::thread([this] { drain(); });
  } catch (...) {
    std::fclose(t);
    ::close(p[0]);
    ::close(p[1]);
    ::close(saved_);
    saved_ = read_end_ = -1;
    return;
  }
  ::dup2(p[1], 2);  // fd 2 is now the only writer of the pipe
  ::close(p[1]);
  terminal_ = t;
  active_ = true;
#if defined(IMFEAT_SANITIZED)
  // A sanitizer's report ends the process at once: it must not wait in the pipe.
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(saved_)));
#endif
}

StderrCapture::~StderrCapture() {
  if (!active_) return;
#if defined(IMFEAT_SANITIZED)
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(2)));
#endif
  std::fflush(stderr);
  std::cerr.flush();
  ::dup2(saved_, 2);  // closes the pipe's write end: the reader sees its end
  reader_.join();
  ::close(read_end_);
  std::fclose(terminal_);
  ::close(saved_);
}

void StderrCapture::drain() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(read_end_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::string pass;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      if (!collecting_) {
        pass.assign(buf, static_cast<std::size_t>(n));
      } else {
        collected_.append(buf, static_cast<std::size_t>(n));
        const std::size_t at = collected_.find(marker_);
        if (at != std::string::npos) {
          pass = collected_.substr(at + marker_.size());
          collected_.resize(at);
          collecting_ = false;
          marker_seen_ = true;
          seen_.notify_all();
        }
      }
    }
    write_all(saved_, pass.data(), pass.size());
  }
}

void StderrCapture::collect(const std::function<void()>& body, std::vector<std::string>& lines) {
  if (!active_) {
    body();
    return;
  }
  std::lock_guard<std::mutex> one(collect_mutex_);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    collected_.clear();
    marker_ = "\x1eimfeat-stderr-end-" + std::to_string(++sequence_) + "\x1e";
    marker_seen_ = false;
    collecting_ = true;
  }
  // Whatever the body does, the window is closed: the marker written after
  // it comes through the pipe after everything the body wrote.
  struct Close {
    StderrCapture& c;
    ~Close() {
      std::fflush(stderr);
      std::cerr.flush();
      write_all(2, c.marker_.data(), c.marker_.size());
      std::unique_lock<std::mutex> lock(c.state_mutex_);
      c.seen_.wait(lock, [&] { return c.marker_seen_; });
    }
  };
  {
    Close close{*this};
    body();
  }
  std::lock_guard<std::mutex> lock(state_mutex_);
  std::size_t start = 0;
  while (start < collected_.size()) {
    std::size_t end = collected_.find('\n', start);
    if (end == std::string::npos) end = collected_.size();
    std::string line = collected_.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  collected_.clear();
}

}  // namespace imfeat_batch
