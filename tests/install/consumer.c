/* A minimal caller of an installed libparvex: exits 0 when the library
 * loads and answers. */
#include <stdio.h>

#include "parvex.h"

int main(void) {
    float version = 0.0f, api_version = 0.0f;
    s3d_context_t *ctx = NULL;

    if (s3d_get_version(&version, &api_version) != S3D_SUCCESS) {
        fprintf(stderr, "consumer: s3d_get_version failed\n");
        return 1;
    }
    if (s3d_create(&ctx) != S3D_SUCCESS || ctx == NULL) {
        fprintf(stderr, "consumer: s3d_create failed\n");
        return 1;
    }
    if (s3d_destroy(ctx) != S3D_SUCCESS) {
        fprintf(stderr, "consumer: s3d_destroy failed\n");
        return 1;
    }
    printf("parvex %.1f (interface %.1f), search range -%u..+%u\n", (double)version,
           (double)api_version, (unsigned)s3d_default_params.search_range_neg,
           (unsigned)s3d_default_params.search_range_pos);
    return 0;
}
