// Grey pages as PNG files: the preview tool writes them, the golden tests read them back.
#pragma once

#include <filesystem>

#include "core/error.h"
#include "render/image.h"

namespace calverin::receipt {

// Writes the page as an 8-bit grey PNG. The file appears complete or not at all (written
// beside it, then renamed over it).
Status WriteGrayPng(const std::filesystem::path& path, const render::GrayImage& page);

// Reads any PNG as 8-bit grey (colour by luma, transparency over white).
Result<render::GrayImage> ReadGrayPng(const std::filesystem::path& path);

}  // namespace calverin::receipt
