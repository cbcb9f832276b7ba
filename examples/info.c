/* Prints the library version and the default tunables. */
#include <stdio.h>

#include "parvex.h"

/* Reads the version through two out-parameters and the tunables straight from the global
   s3d_default_params, so no context has to be created or destroyed. */
int main(void) {
    float version = 0.0f;
    float api_version = 0.0f;
    s3d_get_version(&version, &api_version);
    printf("parvex %.1f (interface %.1f)\n", (double)version, (double)api_version);
    printf("defaults:\n");
    /* The cast gives %u exactly the unsigned int it expects, whatever the field's own integer
       width. */
    printf("  search_range_neg             %u\n", (unsigned)s3d_default_params.search_range_neg);
    printf("  search_range_pos             %u\n", (unsigned)s3d_default_params.search_range_pos);
    printf("  display_angle_of_view        %u\n", (unsigned)s3d_default_params.display_angle_of_view);
    /* %g drops trailing zeros: a value of 0.5 prints as 0.5, where %f would give 0.500000. */
    printf("  display_distance             %g\n", (double)s3d_default_params.display_distance);
    printf("  acceptable_angular_disparity %g\n",
           (double)s3d_default_params.acceptable_angular_disparity);
    printf("  convergence_lpf_weight       %g\n", (double)s3d_default_params.convergence_lpf_weight);
    printf("  adjust_3d_effect             %g\n", (double)s3d_default_params.adjust_3d_effect);
    return 0;
}
