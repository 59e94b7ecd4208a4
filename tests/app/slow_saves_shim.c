// Preloaded into the program by the GUI tests: a disk that is slow to write host.json. While the
// file that VELMOR_SLOW_SAVES names exists, each fsync of a temporary file of a host.json save
// waits the milliseconds that file holds, after saying so on standard error ("slow saves:
// holding a save"), so that a test can act while the save is on its way.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define MOST_FDS 65536
static atomic_bool save_fd[MOST_FDS];

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

int mkostemp(char* template, int flags) {
    int (*real)(char*, int) = (int (*)(char*, int))next("mkostemp");
    const int fd = real(template, flags);
    if (fd >= 0 && fd < MOST_FDS) atomic_store(&save_fd[fd], strstr(template, "host.json.tmp") != NULL);
    return fd;
}

int close(int fd) {
    int (*real)(int) = (int (*)(int))next("close");
    if (fd >= 0 && fd < MOST_FDS) atomic_store(&save_fd[fd], 0);
    return real(fd);
}

static long hold_ms(void) {
    const char* control = getenv("VELMOR_SLOW_SAVES");
    if (!control) return 0;
    FILE* f = fopen(control, "re");
    if (!f) return 0;
    long ms = 0;
    if (fscanf(f, "%ld", &ms) != 1) ms = 0;
    fclose(f);
    return ms;
}

int fsync(int fd) {
    int (*real)(int) = (int (*)(int))next("fsync");
    if (fd >= 0 && fd < MOST_FDS && atomic_load(&save_fd[fd])) {
        const long ms = hold_ms();
        if (ms > 0) {
            fprintf(stderr, "slow saves: holding a save for %ld ms\n", ms);
            fflush(stderr);
            struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
            while (nanosleep(&left, &left) != 0 && errno == EINTR) {
            }
        }
    }
    return real(fd);
}
