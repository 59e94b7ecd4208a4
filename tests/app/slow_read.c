// A preload library for the shell's GUI tests: every read() of a file named host.json waits
// VELMOR_SLOW_READ_MS milliseconds first, as on a network home at login, and says so in the file
// VELMOR_SLOW_READ_LOG ("reading" before the wait, "read" after it, one line each).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static ssize_t (*real_read)(int, void*, size_t);

static int is_settings_file(int fd) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = '\0';
    const char* name = strrchr(path, '/');
    return name && strcmp(name, "/host.json") == 0;
}

static void note(const char* what) {
    const char* log = getenv("VELMOR_SLOW_READ_LOG");
    if (!log) return;
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t ignored = write(fd, what, strlen(what));
    (void)ignored;
    close(fd);
}

ssize_t read(int fd, void* buf, size_t count) {
    if (!real_read) real_read = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    const char* ms = getenv("VELMOR_SLOW_READ_MS");
    if (ms && is_settings_file(fd)) {
        note("reading\n");
        long wait = strtol(ms, NULL, 10);
        struct timespec left = {wait / 1000, (wait % 1000) * 1000000L};
        while (nanosleep(&left, &left) != 0) {
        }
        note("read\n");
    }
    return real_read(fd, buf, count);
}
