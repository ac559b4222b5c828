/* Counts the images a run of the batch program has in flight, for its tests
 * (loaded with LD_PRELOAD). An image is in flight from the open() of a file
 * under IN_FLIGHT_IMAGES to the rename() that puts an output under
 * IN_FLIGHT_OUT (a .mat file outside its _imfeat/ folder); at exit the most at once is written to IN_FLIGHT_REPORT.
 * Meant for runs where every image succeeds (a failed one is never renamed). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

static atomic_int live, most;

static int under(const char* path, const char* variable) {
  const char* dir = getenv(variable);
  if (!dir || !path) return 0;
  const size_t n = strlen(dir);
  return strncmp(path, dir, n) == 0 && path[n] == '/';
}

static void opened(const char* path) {
  if (!under(path, "IN_FLIGHT_IMAGES")) return;
  const int now = atomic_fetch_add(&live, 1) + 1;
  int seen = atomic_load(&most);
  while (now > seen && !atomic_compare_exchange_weak(&most, &seen, now)) {
  }
}

#define OPEN_LIKE(name)                                                        \
  int name(const char* path, int flags, ...) {                                 \
    static int (*real)(const char*, int, ...);                                 \
    if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
    mode_t mode = 0;                                                           \
    if (flags & (O_CREAT | O_TMPFILE)) {                                       \
      va_list a;                                                               \
      va_start(a, flags);                                                      \
      mode = (mode_t)va_arg(a, int);                                           \
      va_end(a);                                                               \
    }                                                                          \
    const int fd = real(path, flags, mode);                                    \
    if (fd >= 0) opened(path);                                                 \
    return fd;                                                                 \
  }
OPEN_LIKE(open)
OPEN_LIKE(open64)

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  const int rc = real(from, to);
  const size_t n = to ? strlen(to) : 0;
  if (rc == 0 && under(to, "IN_FLIGHT_OUT") && !strstr(to, "/_imfeat/") && n > 4 &&
      strcmp(to + n - 4, ".mat") == 0)
    atomic_fetch_sub(&live, 1);
  return rc;
}

__attribute__((destructor)) static void report(void) {
  const char* path = getenv("IN_FLIGHT_REPORT");
  FILE* f = path ? fopen(path, "w") : NULL;
  if (!f) return;
  fprintf(f, "%d\n", atomic_load(&most));
  fclose(f);
}
