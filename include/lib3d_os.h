/*
 * parvex: the operating-system layer.
 *
 * Thin forwarders to the platform's memory, stream and mutex functions. Each
 * passes its arguments on unchanged and returns the platform function's
 * result; none adds a test, a log line or any state. Usable from C and C++.
 */
#ifndef LIB3D_OS_H
#define LIB3D_OS_H

#include <stddef.h>
#include <stdio.h>
#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(PARVEX_BUILDING_LIBRARY)
#define LIB3D_OS_API __attribute__((visibility("default")))
#else
#define LIB3D_OS_API
#endif

#if defined(__GNUC__)
#define LIB3D_OS_PRINTF(f, a) __attribute__((format(printf, f, a)))
#define LIB3D_OS_SCANF(f, a) __attribute__((format(scanf, f, a)))
#else
#define LIB3D_OS_PRINTF(f, a)
#define LIB3D_OS_SCANF(f, a)
#endif

/* malloc: the new block, or null. */
LIB3D_OS_API void *lib3d_os_malloc(size_t size);
/* free: a null pointer does nothing. */
LIB3D_OS_API void lib3d_os_free(void *ptr);
/* memcpy. */
LIB3D_OS_API void lib3d_os_memcpy(void *dst, const void *src, size_t size);
/* memset: the low 8 bits of value are stored. */
LIB3D_OS_API void lib3d_os_memset(void *dst, int value, size_t size);

/* fopen: the stream, or null. */
LIB3D_OS_API FILE *lib3d_os_fopen(const char *path, const char *mode);
/* fwrite: the number of elements written. */
LIB3D_OS_API size_t lib3d_os_fwrite(const void *src, size_t size, size_t count, FILE *stream);
/* fread: the number of elements read. */
LIB3D_OS_API size_t lib3d_os_fread(void *dst, size_t size, size_t count, FILE *stream);
/* fclose: 0 on success. */
LIB3D_OS_API int lib3d_os_fclose(FILE *stream);
/* fscanf, through vfscanf. */
LIB3D_OS_API int lib3d_os_fscanf(FILE *stream, const char *format, ...) LIB3D_OS_SCANF(2, 3);
/* fprintf, through vfprintf. */
LIB3D_OS_API int lib3d_os_fprintf(FILE *stream, const char *format, ...) LIB3D_OS_PRINTF(2, 3);

/* pthread_mutex_init with default attributes: 0 on success. */
LIB3D_OS_API int lib3d_os_mutex_init(pthread_mutex_t *mutex);
LIB3D_OS_API int lib3d_os_mutex_destroy(pthread_mutex_t *mutex);
LIB3D_OS_API int lib3d_os_mutex_lock(pthread_mutex_t *mutex);
LIB3D_OS_API int lib3d_os_mutex_unlock(pthread_mutex_t *mutex);

#ifdef __cplusplus
}
#endif

#endif /* LIB3D_OS_H */
