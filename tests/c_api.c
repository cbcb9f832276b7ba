/* The public headers from C: compiled as C99, linked with the shared library. */
#include <stdio.h>
#include <string.h>

#include "lib3d_os.h"
#include "parvex.h"

/* Runs a straight list of checks over the version query, the default parameters, the life of a
   context and the byte fill. A failed check is printed and counted while the rest still run, and
   the exit status is 1 if the count ends above zero. */
static int failures = 0;

#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

int main(void) {
    float version = 0.0f, api_version = 0.0f;
    s3d_context_t *ctx = NULL;
    unsigned char bytes[8];

    CHECK(s3d_get_version(&version, &api_version) == S3D_SUCCESS);
    CHECK(version == 1.2f && api_version == 1.2f);

    CHECK(s3d_default_params.search_range_neg == 30);
    CHECK(s3d_default_params.convergence_lpf_weight == 0.9375f);

    CHECK(s3d_create(&ctx) == S3D_SUCCESS);
    CHECK(ctx != NULL && ctx->state == S3D_STATE_UNCONFIGURED);
    s3d_free_internal_buffers(ctx);
    CHECK(s3d_destroy(ctx) == S3D_SUCCESS);
    CHECK(s3d_destroy(NULL) == S3D_ERROR_INVALID_PARAM);

    /* The fill value is reduced to its low byte, as memset does: 263 - 256 = 7, looked for in the
       first and last byte. */
    lib3d_os_memset(bytes, 263, sizeof bytes);
    CHECK(bytes[0] == 7 && bytes[7] == 7);

    if (failures == 0) printf("c_api: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
