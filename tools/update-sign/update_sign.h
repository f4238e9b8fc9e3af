// calverin-update-sign: the publisher's side of signed updates. It makes the Ed25519 key pair
// whose public half is the build setting CALVERIN_UPDATE_PUBLIC_KEY, and writes the signed
// manifest for an installer package (version, versioned address on the update host, size,
// SHA-256, release notes, signature over the canonical bytes), checking it the way the
// desktop program will before it is written.
//
//   calverin-update-sign keygen --secret-key FILE
//   calverin-update-sign public-key --secret-key FILE
//   calverin-update-sign manifest --secret-key FILE --installer FILE --version V --origin URL
//                                 [--notes TEXT | --notes-file FILE] [--published-at TIME]
//                                 (--out FILE | --root DIR)
//
// The secret key file holds the key in Base64, is created owner-only and is never
// overwritten; the key itself is never printed. With --root the manifest goes to
// DIR/print-agent/windows/latest.json and a copy of the installer to its versioned path below
// DIR: the layout of the update host (calverin-cloud-sim serves such a directory).
//
// The program's logic lives here so tests can run it in-process.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "core/time.h"

namespace calverin::updatesign {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

std::string Usage();

// `now` stamps published_at when --published-at is not given.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, Time now);

}  // namespace calverin::updatesign
