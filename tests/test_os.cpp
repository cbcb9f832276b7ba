// The operating-system layer behaves as the platform functions it forwards to.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "lib3d_os.h"

namespace {

TEST(OsMemory, MallocFreeMemcpyMemset) {
    auto *block = static_cast<unsigned char *>(lib3d_os_malloc(32));
    ASSERT_NE(block, nullptr);
    lib3d_os_memset(block, 7, 32);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(block[i], 7);

    const unsigned char source[4] = {1, 2, 3, 4};
    // Bytes 10 to 13 are overwritten, well inside the 32 allocated.
    lib3d_os_memcpy(block + 10, source, sizeof source);
    EXPECT_EQ(std::memcmp(block + 10, source, sizeof source), 0);
    lib3d_os_free(block);
}

TEST(OsStreams, RoundTripThroughATemporaryFile) {
    // A writable array, because mkstemp replaces the six X characters in place with the name it
    // creates.
    char path[] = "/tmp/parvex_os_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);

    FILE *out = lib3d_os_fopen(path, "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(lib3d_os_fprintf(out, "%d %s %.2f\n", 42, "lib3d", 1.25), 14);  // "42 lib3d 1.25\n"
    // The zero in the middle shows that the transfer goes by count and does not stop at a
    // terminator.
    const unsigned char raw[3] = {0xAB, 0x00, 0xCD};
    EXPECT_EQ(lib3d_os_fwrite(raw, 1, sizeof raw, out), sizeof raw);
    // Closing flushes the buffered bytes, which must happen before the file is reopened for
    // reading.
    EXPECT_EQ(lib3d_os_fclose(out), 0);

    FILE *in = lib3d_os_fopen(path, "rb");
    ASSERT_NE(in, nullptr);
    int number = 0;
    char word[16] = {};
    float value = 0.0f;
    // The width 15 leaves room for the terminator in word. The trailing newline in the format
    // skips any run of whitespace, so the raw bytes must not start with one.
    EXPECT_EQ(lib3d_os_fscanf(in, "%d %15s %f\n", &number, word, &value), 3);
    EXPECT_EQ(number, 42);
    EXPECT_STREQ(word, "lib3d");
    EXPECT_EQ(value, 1.25f);
    unsigned char back[3] = {};
    EXPECT_EQ(lib3d_os_fread(back, 1, sizeof back, in), sizeof back);
    EXPECT_EQ(std::memcmp(back, raw, sizeof raw), 0);
    EXPECT_EQ(lib3d_os_fclose(in), 0);
    std::remove(path);
}

TEST(OsMutex, InitLockUnlockDestroy) {
    pthread_mutex_t mutex;
    EXPECT_EQ(lib3d_os_mutex_init(&mutex), 0);
    EXPECT_EQ(lib3d_os_mutex_lock(&mutex), 0);
    // Trylock reports a held mutex at once, where a second plain lock could block forever.
    EXPECT_EQ(pthread_mutex_trylock(&mutex), EBUSY);
    EXPECT_EQ(lib3d_os_mutex_unlock(&mutex), 0);
    EXPECT_EQ(lib3d_os_mutex_destroy(&mutex), 0);
}

}  // namespace
