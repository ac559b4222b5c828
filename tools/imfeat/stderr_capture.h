// Keeps what libraries write on standard error off the terminal: the image
// decoders' own warnings (libpng's "iCCP: known incorrect sRGB profile", the
// image library's log lines) would otherwise run through the progress bar,
// once per image. While a capture is active, file descriptor 2 is a pipe
// drained by a thread of its own; the program's own lines go to terminal(),
// the original standard error.
//
// Text written while collect() runs its body is handed back to the caller as
// lines (the image's messages); collect() calls run one at a time. Text
// written at any other time is passed on to the terminal unchanged.
#ifndef IMFEAT_BATCH_STDERR_CAPTURE_H
#define IMFEAT_BATCH_STDERR_CAPTURE_H

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace imfeat_batch {

class StderrCapture {
 public:
  // Starts capturing; if the pipe or the thread cannot be made, nothing is
  // captured and terminal() is stderr.
  StderrCapture();
  // Puts standard error back and passes on what is still in the pipe.
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  FILE* terminal() const { return terminal_; }

  // Runs body; appends the lines written on standard error meanwhile (without
  // their newlines; empty lines left out) to `lines`.
  void collect(const std::function<void()>& body, std::vector<std::string>& lines);

 private:
  void drain();

  bool active_ = false;
  int saved_ = -1;      // the original standard error
  int read_end_ = -1;
  FILE* terminal_ = stderr;
  std::thread reader_;

  std::mutex collect_mutex_;  // one collect() at a time
  std::mutex state_mutex_;
  std::condition_variable seen_;
  bool collecting_ = false;
  std::string collected_;
  std::string marker_;  // the end of the current collect(), as written on fd 2
  bool marker_seen_ = false;
  unsigned long sequence_ = 0;
};

}  // namespace imfeat_batch

#endif
