/*
 * Builds the test pictures and encodes them in memory. The Make functions, LargeGrayPNG and
 * InterlacedPNG run pixels through libpng, libjpeg or libtiff; BombPNG and the header-only files
 * are assembled byte by byte, since they hold surplus data or claim sizes with no pixels behind
 * them. libpng's streaming writer and libtiff reach a std::string through callbacks, while libjpeg
 * allocates a buffer that is copied and freed. Source pixels are read as four tightly packed bytes
 * in RGBA order. Calls share nothing except the static colour map arrays of the palette TIFF.
 */
#include "render/image_fixtures.h"

#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>

namespace calverin::testing {

using render::RgbaImage;

RgbaImage Quadrants(int width, int height) {
  RgbaImage img(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = img.at(x, y);
      // Halves round down, so with odd sizes the right and bottom parts are larger: 7 x 5 splits
      // into 3 + 4 columns and 2 + 3 rows. A 1 x 1 picture is all white.
      const bool right = x >= width / 2, bottom = y >= height / 2;
      const uint8_t c[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
      // Bottom adds 2 and right adds 1, so the bottom left quadrant is entry 2, blue.
      const int q = (bottom ? 2 : 0) + (right ? 1 : 0);
      p[0] = c[q][0];
      p[1] = c[q][1];
      p[2] = c[q][2];
      p[3] = 255;
    }
  }
  return img;
}

// Uses libpng's simplified API, which wants one block of pixels in the layout named by
// image.format. The kinds without alpha drop the source's alpha, and the grey kinds take the red
// channel as the grey value.
std::string MakePNG(const RgbaImage& src, PngKind kind) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(src.width);
  image.height = static_cast<png_uint_32>(src.height);
  std::vector<uint8_t> buffer;
  std::vector<uint16_t> wide;
  std::vector<uint8_t> colormap;
  const size_t n = static_cast<size_t>(src.width) * src.height;
  // Points into src or one of the vectors above, and is set once the vector is filled because
  // growth moves its storage.
  const void* pixels = nullptr;
  switch (kind) {
    case PngKind::kRGBA:
      image.format = PNG_FORMAT_RGBA;
      pixels = src.pixels.data();
      break;
    case PngKind::kRGB:
      image.format = PNG_FORMAT_RGB;
      for (size_t i = 0; i < n; ++i) buffer.insert(buffer.end(), &src.pixels[i * 4], &src.pixels[i * 4 + 3]);
      pixels = buffer.data();
      break;
    case PngKind::kGray:
    case PngKind::kGrayAlpha:
      image.format = kind == PngKind::kGray ? PNG_FORMAT_GRAY : PNG_FORMAT_GA;
      for (size_t i = 0; i < n; ++i) {
        buffer.push_back(src.pixels[i * 4]);
        if (kind == PngKind::kGrayAlpha) buffer.push_back(src.pixels[i * 4 + 3]);
      }
      pixels = buffer.data();
      break;
    case PngKind::kPalette: {
      image.format = PNG_FORMAT_RGBA_COLORMAP;
      std::map<uint32_t, uint8_t> index;
      for (size_t i = 0; i < n; ++i) {
        // The four bytes of a pixel serve as one lookup key. Its value depends on the machine's
        // byte order, which does no harm because keys are just compared with each other.
        uint32_t key;
        std::memcpy(&key, &src.pixels[i * 4], 4);
        auto it = index.find(key);
        if (it == index.end()) {
          // Indices are stored in one byte, so 256 colours (0 to 255) are the limit.
          if (index.size() == 256) throw std::runtime_error("too many colours for a palette");
          // The size is read before the insertion, so colours are numbered as they first appear:
          // red 0, green 1, blue 2, white 3 for Quadrants(40, 24). The colour map grows in the
          // same order, which keeps the indices valid.
          it = index.emplace(key, static_cast<uint8_t>(index.size())).first;
          colormap.insert(colormap.end(), &src.pixels[i * 4], &src.pixels[i * 4 + 4]);
        }
        buffer.push_back(it->second);
      }
      image.colormap_entries = static_cast<png_uint_32>(index.size());
      pixels = buffer.data();
      break;
    }
    case PngKind::kRGBA16:
      // Linear 16-bit samples; only 0 and full scale keep exact values through gamma.
      image.format = PNG_FORMAT_LINEAR_RGB_ALPHA;
      // 257 maps 255 to exactly 65535. libpng takes colours in this format as already multiplied
      // by alpha, which is not done here, so the source should be opaque.
      for (size_t i = 0; i < n * 4; ++i) wide.push_back(static_cast<uint16_t>(src.pixels[i] * 257));
      pixels = wide.data();
      break;
  }
  png_alloc_size_t size = 0;
  // With no memory given, the call just reports the size needed; the second call writes. The row
  // stride of 0 tells libpng that rows are tightly packed.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0,
                                 colormap.empty() ? nullptr : colormap.data())) {
    throw std::runtime_error(image.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0,
                                 colormap.empty() ? nullptr : colormap.data())) {
    throw std::runtime_error(image.message);
  }
  out.resize(size);
  return out;
}

namespace {
void appendToString(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}
// Has to exist though there is nothing to flush: given null, libpng installs its stdio flush,
// which would treat the string as a FILE.
void noFlush(png_structp) {}
}  // namespace

std::string LargeGrayPNG(uint32_t width, uint32_t height) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, appendToString, noFlush);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // One row is reused for the whole picture, so 4000 x 4000 needs 4000 bytes here instead of 16
  // million. Its last pixel turns black just before the final row is written.
  std::vector<uint8_t> row(width, 255);
  for (uint32_t y = 0; y < height; ++y) {
    if (y + 1 == height) row[width - 1] = 0;
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string InterlacedPNG(const RgbaImage& src) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, appendToString, noFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(src.width), static_cast<png_uint_32>(src.height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_bytep> rows;
  // png_write_image needs the pointers to all rows at once, because it goes over the picture once
  // for each of the seven Adam7 passes. The cast is there for its parameter type; the rows are not
  // modified.
  for (int y = 0; y < src.height; ++y) rows.push_back(const_cast<png_bytep>(src.at(0, y)));
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

namespace {

uint32_t Crc(const std::string& typeAndData) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(typeAndData.data()), static_cast<uInt>(typeAndData.size())));
}

// The length counts the data alone, while the checksum covers type and data. An empty chunk such
// as IEND therefore still gets a checksum, that of its type.
void AppendChunk(std::string& png, const std::string& type, const std::string& data) {
  auto be32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<char>(v >> shift));
  };
  be32(static_cast<uint32_t>(data.size()));
  png += type + data;
  be32(Crc(type + data));
}

// Deflates `size` bytes of `input` (or zeros) into `out` with the given flush.
void Deflate(z_stream& z, const std::string* input, size_t size, int flush, std::string& out) {
  std::string zeros;
  if (input == nullptr) zeros.assign(size, '\0');
  const std::string& in = input != nullptr ? *input : zeros;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buffer[65536];
  // A full buffer means more output may be waiting. Room left over means the input is used up and
  // the flush complete. The stream state lives in z, so successive calls continue one stream.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    deflate(&z, flush);
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (z.avail_out == 0);
}

}  // namespace

// The compressed stream is made of the complete rows, then repeated blocks of zeros until it
// reaches extraCompressedBytes, then the end of the stream. A reader has the whole picture before
// it meets the surplus.
std::string BombPNG(uint32_t width, uint32_t height, size_t extraCompressedBytes) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  for (uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<char>(v >> shift));
  }
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, not interlaced
  AppendChunk(png, "IHDR", ihdr);

  z_stream z{};
  deflateInit(&z, 9);
  std::string rows;
  // The zero byte in front of each row is its PNG filter type, none. At 10 x 10 that makes 10 * 11
  // = 110 bytes with grey values from 0 to 180; from row 13 on, y * 20 would wrap past 255.
  for (uint32_t y = 0; y < height; ++y) rows += std::string(1, '\0') + std::string(width, static_cast<char>(y * 20));
  std::string stream;
  // The full flush also ends on a byte boundary, so whole blocks can be appended as plain bytes.
  Deflate(z, &rows, rows.size(), Z_FULL_FLUSH, stream);
  // A megabyte of zeros deflates to about a kilobyte; after a full flush it refers to
  // nothing before it, so the same bytes may be repeated to say it again and again.
  std::string megabyte;
  Deflate(z, nullptr, 1 << 20, Z_FULL_FLUSH, megabyte);
  while (stream.size() < extraCompressedBytes) stream += megabyte;
  std::string end;
  // The closing checksum covers the rows and one megabyte of zeros, as fed to z, not the repeated
  // copies. It does not match the stream once the block is repeated, so a reader must stop at the
  // last row.
  Deflate(z, nullptr, 0, Z_FINISH, end);
  deflateEnd(&z);
  stream += end;

  // Consecutive IDAT chunks form one stream and may be cut anywhere. Just over 5,000,000 bytes
  // make five chunks, the last one shorter.
  for (size_t at = 0; at < stream.size(); at += 1 << 20) AppendChunk(png, "IDAT", stream.substr(at, 1 << 20));
  AppendChunk(png, "IEND", "");
  return png;
}

std::string MakeJPEG(const RgbaImage& src, JpegKind kind) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  // The error handler goes in first because jpeg_create_compress already reports through it.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  // A null buffer of size 0 makes libjpeg allocate its own and leaves freeing it to the caller.
  unsigned char* mem = nullptr;
  unsigned long memSize = 0;
  jpeg_mem_dest(&cinfo, &mem, &memSize);
  cinfo.image_width = static_cast<JDIMENSION>(src.width);
  cinfo.image_height = static_cast<JDIMENSION>(src.height);
  int components = 3;
  switch (kind) {
    case JpegKind::kRGB:
    case JpegKind::kProgressive:
      cinfo.input_components = 3;
      cinfo.in_color_space = JCS_RGB;
      break;
    case JpegKind::kGray:
      components = cinfo.input_components = 1;
      cinfo.in_color_space = JCS_GRAYSCALE;
      break;
    case JpegKind::kCMYK:
      components = cinfo.input_components = 4;
      cinfo.in_color_space = JCS_CMYK;
      break;
  }
  // The defaults depend on in_color_space, so the switch comes first. They also overwrite quality
  // and scan settings, so those two calls must follow.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  if (kind == JpegKind::kProgressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(src.width) * components);
  // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
  while (cinfo.next_scanline < cinfo.image_height) {
    const int y = static_cast<int>(cinfo.next_scanline);
    for (int x = 0; x < src.width; ++x) {
      const uint8_t* p = src.at(x, y);
      uint8_t* o = &row[static_cast<size_t>(x) * components];
      if (components == 1) {
        o[0] = p[0];
      } else if (components == 3) {
        o[0] = p[0];
        o[1] = p[1];
        o[2] = p[2];
      } else {
        // Adobe's inverted CMYK, as libjpeg writes it with the Adobe marker: a stored
        // value of 255 means no ink. K stays "no ink"; C, M, Y carry the colour.
        o[0] = p[0];
        o[1] = p[1];
        o[2] = p[2];
        o[3] = 255;
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  // The pointer and size are final once jpeg_finish_compress has run, and the bytes must be copied
  // before the buffer is freed.
  std::string out(reinterpret_cast<char*>(mem), memSize);
  jpeg_destroy_compress(&cinfo);
  std::free(mem);
  return out;
}

namespace {

// A growing file in memory for libtiff; pos is the file position and may lie beyond the end of the
// data.
struct MemoryOut {
  std::string data;
  uint64_t pos = 0;
};

tmsize_t memRead(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<MemoryOut*>(h);
  const uint64_t avail = m->pos < m->data.size() ? m->data.size() - m->pos : 0;
  const uint64_t count = std::min<uint64_t>(avail, static_cast<uint64_t>(n));
  std::memcpy(buf, m->data.data() + m->pos, count);
  m->pos += count;
  return static_cast<tmsize_t>(count);
}
tmsize_t memWrite(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<MemoryOut*>(h);
  // Bytes inside the data are overwritten in place, which libtiff needs when it goes back to fill
  // in the directory offset in the header. Writing past the end grows the string, with zeros in
  // any gap: 20 bytes at 100 make a size of 110 into 120.
  if (m->pos + n > m->data.size()) m->data.resize(m->pos + n);
  std::memcpy(m->data.data() + m->pos, buf, static_cast<size_t>(n));
  m->pos += n;
  return n;
}
toff_t memSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<MemoryOut*>(h);
  if (whence == SEEK_SET) m->pos = off;
  if (whence == SEEK_CUR) m->pos += off;
  if (whence == SEEK_END) m->pos = m->data.size() + off;
  return m->pos;
}
// Nothing to release: the MemoryOut belongs to MakeTIFF, which still reads it after closing.
int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<MemoryOut*>(h)->data.size(); }
// Returning 0 says that mapping is not available, so libtiff uses the read callback.
int memMap(thandle_t, void**, toff_t*) { return 0; }
void memUnmap(thandle_t, void*, toff_t) {}

}  // namespace

std::string MakeTIFF(const RgbaImage& src, TiffKind kind) {
  MemoryOut out;
  // The letter after w sets the byte order of the file, b for big-endian and l for little-endian,
  // whatever the machine's own order.
  TIFF* tif = TIFFClientOpen("fixture", kind == TiffKind::kBigEndian ? "wb" : "wl", &out, memRead,
                             memWrite, memSeek, memClose, memSize, memMap, memUnmap);
  if (tif == nullptr) throw std::runtime_error("cannot create TIFF");
  const uint32_t w = static_cast<uint32_t>(src.width), h = static_cast<uint32_t>(src.height);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // Sample layout first: libtiff sizes the colour map by the bits per sample.
  const int spp = kind == TiffKind::kGray16 || kind == TiffKind::kPalette ? 1
                  : kind == TiffKind::kRGBAUnassociated || kind == TiffKind::kCMYK ? 4
                                                                                     : 3;
  const int bps = kind == TiffKind::kGray16 ? 16 : 8;
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bps);
  switch (kind) {
    case TiffKind::kRGB:
    case TiffKind::kBigEndian:
    case TiffKind::kDeflateTiled:
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
      break;
    case TiffKind::kRGBAUnassociated: {
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
      // Declares the fourth sample as alpha that the colours have not been multiplied by, which
      // matches how the source is copied.
      uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
      break;
    }
    case TiffKind::kGray16:
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
      break;
    case TiffKind::kPalette: {
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
      // An 8-bit palette needs 256 entries per channel; those after the first four stay zero.
      static uint16_t r[256], g[256], b[256];
      // Index 0..3: red, green, blue, white (16-bit colour map entries).
      const uint16_t pal[4][3] = {{65535, 0, 0}, {0, 65535, 0}, {0, 0, 65535}, {65535, 65535, 65535}};
      for (int i = 0; i < 4; ++i) {
        r[i] = pal[i][0];
        g[i] = pal[i][1];
        b[i] = pal[i][2];
      }
      TIFFSetField(tif, TIFFTAG_COLORMAP, r, g, b);
      break;
    }
    case TiffKind::kCMYK:
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
      TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
      break;
  }

  auto sample = [&](uint32_t x, uint32_t y, std::vector<uint8_t>& row, size_t at) {
    const uint8_t* p = src.at(static_cast<int>(x), static_cast<int>(y));
    uint8_t* o = &row[at];
    switch (kind) {
      case TiffKind::kGray16: {
        const uint16_t v = static_cast<uint16_t>(p[0] * 257);
        std::memcpy(o, &v, 2);  // libtiff swaps on writing when the file order differs
        break;
      }
      case TiffKind::kPalette: {
        // White is tested first because it has all three channels at 255. Only the four quadrant
        // colours are told apart; a colour with no channel at 255 would become blue.
        const bool r = p[0] == 255, g = p[1] == 255, b = p[2] == 255;
        o[0] = r && g && b ? 3 : r ? 0 : g ? 1 : 2;
        break;
      }
      case TiffKind::kCMYK:
        // Here 0 means no ink, the reverse of the JPEG fixture: red (255, 0, 0) becomes C 0, M
        // 255, Y 255, K 0.
        o[0] = static_cast<uint8_t>(255 - p[0]);
        o[1] = static_cast<uint8_t>(255 - p[1]);
        o[2] = static_cast<uint8_t>(255 - p[2]);
        o[3] = 0;
        break;
      default:
        std::memcpy(o, p, static_cast<size_t>(spp));
    }
  };
  const size_t pixelBytes = static_cast<size_t>(spp) * bps / 8;
  if (kind == TiffKind::kDeflateTiled) {
    // Replaces the COMPRESSION_NONE set above, and has to come before the first tile is written.
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    const uint32_t tile = 16;
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, tile);
    std::vector<uint8_t> buf(tile * tile * pixelBytes);
    for (uint32_t ty = 0; ty < h; ty += tile) {
      for (uint32_t tx = 0; tx < w; tx += tile) {
        // The buffer is reused, so without clearing it edge tiles would carry pixels of the
        // previous tile in their padding.
        std::fill(buf.begin(), buf.end(), 0);
        for (uint32_t y = ty; y < std::min(h, ty + tile); ++y) {
          for (uint32_t x = tx; x < std::min(w, tx + tile); ++x) {
            // The offset is relative to the tile: pixel (33,17) lies in the tile at (32,16), at (1
            // * 16 + 1) * 3 = 51.
            sample(x, y, buf, ((y - ty) * tile + (x - tx)) * pixelBytes);
          }
        }
        TIFFWriteTile(tif, buf.data(), tx, ty, 0, 0);
      }
    }
  } else {
    // The test that patches a strip offset relies on this: its 16 rows must make more than one
    // strip.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8u);
    std::vector<uint8_t> row(w * pixelBytes);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) sample(x, y, row, x * pixelBytes);
      if (TIFFWriteScanline(tif, row.data(), y, 0) != 1) throw std::runtime_error("TIFF write failed");
    }
  }
  // Closing writes the pending data and the directory, so the string is complete only after this.
  TIFFClose(tif);
  return out.data;
}

namespace {

void put32(std::string& s, uint32_t v) {
  s += static_cast<char>(v >> 24);
  s += static_cast<char>(v >> 16);
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v);
}

void pngChunk(std::string& s, const char* type, const std::string& data) {
  put32(s, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  s += body;
  put32(s, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                       static_cast<uInt>(body.size()))));
}

}  // namespace

// The checksums are valid and the size is written as given, even 0, so a decoder has nothing but
// the size and the absent pixels to object to.
std::string PngHeaderOnly(uint32_t width, uint32_t height) {
  std::string s("\x89PNG\r\n\x1A\n", 8);
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  pngChunk(s, "IHDR", ihdr);
  pngChunk(s, "IEND", "");
  return s;
}

std::string JpegHeaderOnly(uint16_t width, uint16_t height) {
  std::string s("\xFF\xD8", 2);
  // SOF0: length 17, precision 8, height, width, three components.
  s += std::string("\xFF\xC0\x00\x11\x08", 5);
  // The height comes before the width, both big-endian: 4001 is written as 0F A1.
  s += static_cast<char>(height >> 8);
  s += static_cast<char>(height);
  s += static_cast<char>(width >> 8);
  s += static_cast<char>(width);
  // Three components of three bytes each: id, sampling factors, quantisation table. With the 8
  // bytes from length to count that makes the declared 17.
  s += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  s += std::string("\xFF\xD9", 2);
  return s;
}

std::string TiffHeaderOnly(uint32_t width, uint32_t height) {
  std::string s("II*\0\x08\0\0\0", 8);
  // Low byte first, as the II mark promises: 100000 becomes A0 86 01 00.
  auto le16 = [&](uint16_t v) { s += static_cast<char>(v); s += static_cast<char>(v >> 8); };
  auto le32 = [&](uint32_t v) { le16(static_cast<uint16_t>(v)); le16(static_cast<uint16_t>(v >> 16)); };
  le16(2);
  // Tags 256 (width) and 257 (height) have type 4, a 32-bit LONG, and count 1, so the value fits
  // in the entry itself. TIFF wants entries in ascending tag order.
  le16(256); le16(4); le32(1); le32(width);
  le16(257); le16(4); le32(1); le32(height);
  // A next-directory offset of zero ends the chain, for 8 + 2 + 24 + 4 = 38 bytes in all.
  le32(0);
  return s;
}

}  // namespace calverin::testing
