// Pictures on a printer that prints only black dots: error diffusion keeps their greys.
//
// A thermal head prints a dot or leaves the paper white, and the raster encoder prints
// every pixel darker than its threshold. A photo or a grey logo thresholded that way
// becomes solid black and white areas. Diffusing each pixel's error to its neighbours
// instead turns a grey into a share of black dots equal to its darkness.
//
// The kernel is Stucki's (12 neighbours over two rows, /42), scanned in alternate
// directions row by row. Of the kernels tried on photos and logos at 203 dpi it gave the
// smoothest greys without the regular textures of Floyd–Steinberg, and on a grey ramp the
// share of black dots of every column follows the ramp closest; Atkinson's loses a quarter
// of the error, which turns light greys white and dark greys black.
//
// Thread-safety: plain functions on caller-owned images.
#pragma once

#include "render/image.h"

namespace calverin::render {

// Replaces the rectangle at (x, y), width x height, of `image` (clipped to the image) by
// black (0) and white (255) pixels whose local share of black follows the darkness of
// the greys there. Nothing outside the rectangle changes: error that would fall outside
// it is dropped. Deterministic: integer arithmetic only, the same dots on every platform.
void DitherRect(GrayImage& image, int x, int y, int width, int height);

}  // namespace calverin::render
