/* A file size limit for one folder, for the batch program's tests (loaded
 * with LD_PRELOAD). A write() to a regular file directly inside CUT_WRITE_DIR
 * that would take the file past CUT_WRITE_BYTES bytes writes only up to that
 * size, then:
 *   CUT_WRITE_MODE=kill   the process is killed there (SIGKILL): a write cut
 *                         off inside, as by a crash or the kernel's own limit;
 *   CUT_WRITE_MODE=full   the write fails with ENOSPC, as on a full disk.
 * Files elsewhere (the program's own folder inside it, files in memory, the
 * terminal) are written as usual, unlike under `ulimit -f`. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*write_fn)(int, const void*, size_t);

static int in_folder(int fd, const char* dir) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  const size_t d = strlen(dir);
  return strncmp(path, dir, d) == 0 && path[d] == '/' && strchr(path + d + 1, '/') == NULL;
}

ssize_t write(int fd, const void* buf, size_t count) {
  static write_fn real;
  if (!real) real = (write_fn)dlsym(RTLD_NEXT, "write");
  const char* dir = getenv("CUT_WRITE_DIR");
  const char* bytes = getenv("CUT_WRITE_BYTES");
  struct stat st;
  if (!dir || !bytes || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !in_folder(fd, dir))
    return real(fd, buf, count);
  const off_t limit = (off_t)strtoll(bytes, NULL, 10);
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0 || at + (off_t)count <= limit) return real(fd, buf, count);
  if (at < limit) real(fd, buf, (size_t)(limit - at));
  const char* mode = getenv("CUT_WRITE_MODE");
  if (mode && strcmp(mode, "full") == 0) {
    errno = ENOSPC;
    return -1;
  }
  raise(SIGKILL);
  return -1;
}
