// Reading a diagnostics archive back: the entries with their content through libzip, and
// the compression method and DOS date and time fields from the central directory and the
// local headers themselves, which libzip's own reading turns into a time_t.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace calverin::desktop::testing_support {

// ReadArchive fills the name and the six header fields in its first pass and `data` in its second.
// The 0xFFFF defaults differ from the deflate method and the zero dates the tests compare with, so
// a field left unset cannot pass as right.
struct ArchiveEntry {
  std::string name;
  std::string data;
  uint16_t method = 0xFFFF;
  uint16_t dosTime = 0xFFFF;
  uint16_t dosDate = 0xFFFF;
  uint16_t localMethod = 0xFFFF;
  uint16_t localDosTime = 0xFFFF;
  uint16_t localDosDate = 0xFFFF;
};

// The assertion returns from this helper only, so after a failed write the calling test is marked
// failed but runs on.
inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// Puts the lowest byte first: the bytes 0x2E 0x01 with width 2 give 0x012E. The cast through
// unsigned char keeps bytes above 0x7F from being sign-extended. `at` throws past the end, and
// width must be at most 4.
inline uint32_t LittleEndian(const std::string& bytes, size_t offset, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes.at(offset + i))) << (8 * i);
  }
  return value;
}

// Fails the test (and returns what it has) when the archive is not consistent.
inline std::vector<ArchiveEntry> ReadArchive(const std::filesystem::path& path) {
  std::vector<ArchiveEntry> entries;
  const std::string bytes = calverin::testing::ReadFile(path);
  // Searched from the back because the record closes the archive, while the same four bytes could
  // also turn up earlier in compressed data.
  const size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) {
    ADD_FAILURE() << "no end of central directory in " << path;
    return entries;
  }
  const uint32_t count = LittleEndian(bytes, end + 10, 2);
  size_t at = LittleEndian(bytes, end + 16, 4);
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(bytes.substr(at, 4), std::string("PK\x01\x02", 4));
    ArchiveEntry e;
    e.method = LittleEndian(bytes, at + 10, 2);
    e.dosTime = LittleEndian(bytes, at + 12, 2);
    e.dosDate = LittleEndian(bytes, at + 14, 2);
    const size_t nameLength = LittleEndian(bytes, at + 28, 2);
    const size_t extraLength = LittleEndian(bytes, at + 30, 2);
    const size_t commentLength = LittleEndian(bytes, at + 32, 2);
    // The local header has no "version made by" field, so its method, time and date sit two bytes
    // lower than in the central record: 8 instead of 10, and so on.
    const size_t local = LittleEndian(bytes, at + 42, 4);
    e.name = bytes.substr(at + 46, nameLength);
    EXPECT_EQ(bytes.substr(local, 4), std::string("PK\x03\x04", 4));
    e.localMethod = LittleEndian(bytes, local + 8, 2);
    e.localDosTime = LittleEndian(bytes, local + 10, 2);
    e.localDosDate = LittleEndian(bytes, local + 12, 2);
    entries.push_back(e);
    // 46 is the fixed part of a central record. For "status.json" with no extra field or comment
    // the next record is 57 bytes on; a wrong step fails the signature check above.
    at += 46 + nameLength + extraLength + commentLength;
  }

  int error = 0;
  zip_t* archive = zip_open(path.string().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    ADD_FAILURE() << "libzip cannot open " << path << ": error " << error;
    return entries;
  }
  EXPECT_EQ(zip_get_num_entries(archive, 0), static_cast<zip_int64_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_STREQ(zip_get_name(archive, i, ZIP_FL_ENC_RAW), entries[i].name.c_str());
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    if (file == nullptr) {
      ADD_FAILURE() << "cannot open entry " << entries[i].name << ": " << zip_strerror(archive);
      continue;
    }
    char buffer[65536];
    zip_int64_t n;
    while ((n = zip_fread(file, buffer, sizeof buffer)) > 0) entries[i].data.append(buffer, n);
    // zip_fread returns 0 at the end of the entry and -1 on an error, which includes a CRC
    // mismatch found there.
    EXPECT_EQ(n, 0) << "reading " << entries[i].name << " (CRC or length wrong?)";
    zip_fclose(file);
  }
  zip_discard(archive);
  return entries;
}

}  // namespace calverin::desktop::testing_support
