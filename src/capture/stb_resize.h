#pragma once
/* The resizer behind a plain C function, so its header stays in one file. */
#ifdef __cplusplus
extern "C" {
#endif

/* Scales a tightly packed 8-bit RGB image with a triangle (linear) filter;
   answers 1 on success. */
int korvanel_resize_rgb_triangle(const unsigned char* input, int width, int height, unsigned char* output,
                                 int new_width, int new_height);

#ifdef __cplusplus
}
#endif
