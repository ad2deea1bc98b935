/* The one translation unit that compiles the image resizer. */
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>

#include "capture/stb_resize.h"

int korvanel_resize_rgb_triangle(const unsigned char* input, int width, int height, unsigned char* output,
                                 int new_width, int new_height) {
  /* Strides of 0 make the resizer take both buffers as tightly packed rows of width*3 bytes, so
     output must hold new_width*new_height*3 bytes; edges clamp and filtering runs in linear colour
     space. */
  return stbir_resize_uint8_generic(input, width, height, 0, output, new_width, new_height, 0, 3,
                                    STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                    STBIR_COLORSPACE_LINEAR, NULL);
}
