/*
 * Mistakes with small instances, the ones the runtime keeps on its per-thread lists when they are
 * released, for cached_blocks_check.sh to show that memcheck sees them:
 *
 *   reuse              a released instance's block goes to the next instance of its size (without
 *                      valgrind; exit status 1 if not, as the other modes would then prove nothing)
 *   leak               one instance made after others of its size were released, never released
 *   use-after-release  an instance read after its last release
 */
#include <Zel/Zel.h>

#include <stdio.h>
#include <string.h>

static ZelNumberRef makeNumber(long long value) {
    return ZelNumberCreate(NULL, kZelNumberLongLongType, &value);
}

/* Fills the lists with blocks of a number's size. */
static __attribute__((noinline)) void releaseSomeNumbers(void) {
    ZelNumberRef numbers[8];
    for (int i = 0; i < 8; i++)
        numbers[i] = makeNumber(i);
    for (int i = 0; i < 8; i++)
        ZelRelease(numbers[i]);
}

static __attribute__((noinline)) void leakOneNumber(void) {
    ZelNumberRef number = makeNumber(42);
    (void)number;
}

static __attribute__((noinline)) long long readReleasedNumber(void) {
    ZelNumberRef number = makeNumber(42);
    ZelRelease(number);
    long long value = 0;
    ZelNumberGetValue(number, kZelNumberLongLongType, &value);
    return value;
}

static int checkReuse(void) {
    ZelNumberRef first = makeNumber(1);
    const void *address = first;
    ZelRelease(first);
    ZelNumberRef second = makeNumber(2);
    const int reused = (const void *)second == address;
    ZelRelease(second);
    if (!reused) fprintf(stderr, "a released number's block was not reused\n");
    return reused ? 0 : 1;
}

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "reuse") == 0) return checkReuse();
    releaseSomeNumbers();
    if (strcmp(mode, "leak") == 0) {
        leakOneNumber();
        return 0;
    }
    if (strcmp(mode, "use-after-release") == 0) {
        printf("%lld\n", readReleasedNumber());
        return 0;
    }
    fprintf(stderr, "usage: cached_blocks reuse | leak | use-after-release\n");
    return 2;
}
