/*
 * A deliberate leak for showing that the soak's steady-state check fails on
 * one: preloaded into krocap by scripts/soak when KRO_SOAK_LEAK names what to
 * leak ("descriptor", "mapping" or "memory"). A thread of its own leaks one
 * descriptor, one mapping or 1 MiB of touched memory every 100 ms, from
 * 300 ms after the program starts until it ends, so the growth falls inside
 * the capture, as a leak of the frame path would.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

char* soak_leaked_blocks;

enum leak_kind { LEAK_NONE, LEAK_DESCRIPTOR, LEAK_MAPPING, LEAK_MEMORY };

static enum leak_kind leak_kind_named(const char* name)
{
    if (!name)
        return LEAK_NONE;
    if (strcmp(name, "descriptor") == 0)
        return LEAK_DESCRIPTOR;
    if (strcmp(name, "mapping") == 0)
        return LEAK_MAPPING;
    if (strcmp(name, "memory") == 0)
        return LEAK_MEMORY;
    return LEAK_NONE;
}

static void sleep_ms(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

static void leak_one(enum leak_kind kind)
{
    enum { kMiB = 1 << 20 };
    switch (kind) {
    case LEAK_DESCRIPTOR:
        (void)open("/dev/null", O_RDONLY | O_CLOEXEC);
        break;
    case LEAK_MAPPING: {
        /* PROT_READ only and alternating protections would merge; one page
         * apart with a guard between keeps every mapping its own line. */
        char* area = mmap(NULL, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area != MAP_FAILED)
            munmap(area + 4096, 4096);
        break;
    }
    case LEAK_MEMORY: {
        char* block = malloc(kMiB);
        if (block) {
            memset(block, 0x5a, kMiB);
            /* Chained from a global the compiler must assume is read, or it
             * drops an allocation nobody uses. */
            memcpy(block, &soak_leaked_blocks, sizeof soak_leaked_blocks);
            soak_leaked_blocks = block;
        }
        break;
    }
    case LEAK_NONE:
        break;
    }
}

static void* leak_thread(void* arg)
{
    const enum leak_kind kind = (enum leak_kind)(long)arg;
    sleep_ms(300);
    for (;;) {
        leak_one(kind);
        sleep_ms(100);
    }
    return NULL;
}

__attribute__((constructor)) static void start_leaking(void)
{
    const enum leak_kind kind = leak_kind_named(getenv("KRO_SOAK_LEAK"));
    if (kind == LEAK_NONE)
        return;
    pthread_t thread;
    if (pthread_create(&thread, NULL, leak_thread, (void*)(long)kind) == 0)
        pthread_detach(thread);
}
