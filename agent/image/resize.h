#pragma once
// Fitting a page image to the printer's dot width: Lanczos resampling through libswscale, with a
// separable Lanczos-3 of our own for the sizes libswscale can't take.

#include "agent/base/errors.h"
#include "agent/image/page.h"

namespace agent {

// height * width_px / width as an exact fraction, rounded half to even, at least 1.
long long fitted_height(long long width, long long height, long long width_px);
// Lanczos resize to `width_px` wide keeping proportions; unchanged when already that wide.
// Throws PayloadError for an image 0 pixels wide.
PageImage fit_width(const PageImage& img, int width_px);
// The same for an image that may be moved from: no copy when it is already that wide.
PageImage fit_width(PageImage&& img, int width_px);

}  // namespace agent
