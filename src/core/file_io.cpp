/*
 * Makes File a move-only owner: moving out leaves kNoHandle behind, so that each handle is closed
 * by one object.
 */
#include "core/file_io.h"

#include <utility>

namespace calverin {

File::File(File&& other) noexcept { *this = std::move(other); }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (IsOpen()) (void)Close();
    handle_ = std::exchange(other.handle_, kNoHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (IsOpen()) (void)Close();
}

}  // namespace calverin
