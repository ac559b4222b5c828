/* Counts what a run of the batch program does at once, for its tests (loaded
 * with LD_PRELOAD). An image is in flight from the open() of a file under
 * IN_FLIGHT_IMAGES to the rename() that puts an output under IN_FLIGHT_OUT (a
 * .mat file outside its _imfeat/ folder); threads are counted from their start
 * to their end. At exit the most images in flight at once and the most
 * threads alive at once beyond those alive when the first image was opened
 * are written to IN_FLIGHT_REPORT as "IMAGES THREADS". Meant for runs where every image succeeds (a failed one is never
 * renamed). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

static atomic_int live, most;
static atomic_int threads = 1, most_threads = 1, before = -1;

static void raise_to(atomic_int* m, int now) {
  int seen = atomic_load(m);
  while (now > seen && !atomic_compare_exchange_weak(m, &seen, now)) {
  }
}

struct start {
  void* (*fn)(void*);
  void* arg;
};

static void* trampoline(void* p) {
  struct start s = *(struct start*)p;
  free(p);
  raise_to(&most_threads, atomic_fetch_add(&threads, 1) + 1);
  void* r = s.fn(s.arg);
  atomic_fetch_sub(&threads, 1);
  return r;
}

int pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg) {
  static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  if (!real) real = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(RTLD_NEXT, "pthread_create");
  struct start* s = malloc(sizeof *s);
  if (!s) return real(t, a, fn, arg);
  s->fn = fn;
  s->arg = arg;
  const int rc = real(t, a, trampoline, s);
  if (rc != 0) free(s);
  return rc;
}

static int under(const char* path, const char* variable) {
  const char* dir = getenv(variable);
  if (!dir || !path) return 0;
  const size_t n = strlen(dir);
  return strncmp(path, dir, n) == 0 && path[n] == '/';
}

static void opened(const char* path) {
  if (!under(path, "IN_FLIGHT_IMAGES")) return;
  int none = -1;
  atomic_compare_exchange_strong(&before, &none, atomic_load(&threads));
  raise_to(&most, atomic_fetch_add(&live, 1) + 1);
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
  const int b = atomic_load(&before);
  fprintf(f, "%d %d\n", atomic_load(&most), b < 0 ? 0 : atomic_load(&most_threads) - b);
  fclose(f);
}
