/*
 * Implements the command line that creates signing keys, prints a public key and produces a signed
 * manifest. Run picks the command, ParseFlags turns the remaining arguments into a map, and
 * Keygen, PublicKey or MakeManifest does the work. The commands share no state in memory: the key
 * file Keygen writes is what the other two load through ReadSecretKey. Failures travel back as
 * Result or Status, and Run turns them into a message and an exit code.
 */
#include "update_sign.h"

#include <sodium.h>

#include <fstream>
#include <map>
#include <ostream>
#include <regex>

#include "core/utf8.h"
#include "storage/atomic_file.h"
#include "core/file_io.h"
#include "update/checker.h"
#include "update/encoding.h"
#include "update/manifest.h"
#include "update/signature.h"

namespace calverin::updatesign {
namespace {

namespace fs = std::filesystem;
using Flags = std::map<std::string, std::string, std::less<>>;

// --name VALUE or --name=VALUE, each flag of the command's list at most once.
Result<Flags> ParseFlags(const std::vector<std::string>& args, size_t from, std::vector<std::string_view> known) {
  Flags flags;
  for (size_t i = from; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--")) return Err(Errorf("unexpected argument {}", Quote(arg)));
    std::string name(arg.substr(2));
    std::optional<std::string> value;
    // Only the first '=' splits, so --notes=a=b gives the name notes and the value a=b. The value
    // is taken before resize cuts it off the name.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Checked before a value is consumed, so an unknown option at the end is reported as unknown,
    // not as lacking a value.
    if (std::find(known.begin(), known.end(), name) == known.end()) return Err(Errorf("unknown option --{}", name));
    if (!value) {
      if (i + 1 >= args.size()) return Err(Errorf("option --{} needs a value", name));
      // Takes the next argument whatever it looks like, so a value may itself begin with dashes;
      // the increment keeps the loop from parsing it again as a flag.
      value = args[++i];
    }
    // emplace keeps the first value and reports false for a repeated name, which makes a duplicate
    // an error instead of a silent override.
    if (!flags.emplace(name, *value).second) return Err(Errorf("option --{} is given twice", name));
  }
  return flags;
}

// An empty value counts as missing, so --version= fails here. Optional flags are looked up
// directly and may be empty.
Result<std::string> Required(const Flags& flags, std::string_view name) {
  auto it = flags.find(name);
  if (it == flags.end() || it->second.empty()) return Err(Errorf("--{} is required", name));
  return it->second;
}

// Undoes what Keygen wrote: strips the line end, decodes the Base64 and insists on the exact key
// length. The error names the file but not its contents.
Result<std::string> ReadSecretKey(const fs::path& file) {
  ASSIGN_OR_RETURN(const std::string text, ReadFile(file));
  std::string_view trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' ')) {
    trimmed.remove_suffix(1);
  }
  auto key = update::Base64Decode(trimmed);
  if (!key || key->size() != update::kSecretKeyBytes) {
    return Err(Errorf("{} does not hold an update signing key", file.string()));
  }
  return *key;
}

// Size and SHA-256 of a file, read once.
Result<std::pair<int64_t, std::string>> Measure(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Err(Errorf("open {}: cannot read the file", file.string()));
  crypto_hash_sha256_state hash;
  crypto_hash_sha256_init(&hash);
  int64_t size = 0;
  std::vector<char> buffer(1 << 16);
  // The last read usually comes up short and sets the fail state, yet gcount still tells how many
  // bytes arrived. A 70000-byte file gives 65536, then 4464, and the loop ends. A zero-byte read
  // adds nothing to hash or size.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = in.gcount();
    crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(buffer.data()), static_cast<size_t>(n));
    size += n;
  }
  // Reaching the end of the file also sets the fail bit, so only bad() separates a real read error
  // from a normal finish.
  if (in.bad()) return Err(Errorf("read {}: read failed", file.string()));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&hash, digest);
  return std::make_pair(size, update::HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)));
}

Status Keygen(const Flags& flags, std::ostream& out) {
  ASSIGN_OR_RETURN(const std::string file, Required(flags, "secret-key"));
  ASSIGN_OR_RETURN(const update::KeyPair pair, update::GenerateKeyPair());
  // Never over an existing key: losing it would orphan every program built with its pair.
  ASSIGN_OR_RETURN(File key, File::CreateExclusive(file, kPrivateFileMode));
  // The mode is set before any secret byte is written.
  RETURN_IF_ERROR(key.SetMode(kPrivateFileMode));
  RETURN_IF_ERROR(key.WriteAll(update::Base64Encode(pair.secretKey) + "\n"));
  RETURN_IF_ERROR(key.Sync());
  RETURN_IF_ERROR(key.Close());
  // Printed last, so a public key appears only after its secret key has been written, synced and
  // closed without error.
  out << update::Base64Encode(pair.publicKey) << "\n";
  return OkStatus();
}

Status PublicKey(const Flags& flags, std::ostream& out) {
  ASSIGN_OR_RETURN(const std::string file, Required(flags, "secret-key"));
  ASSIGN_OR_RETURN(const std::string secret, ReadSecretKey(file));
  ASSIGN_OR_RETURN(const std::string publicKey, update::PublicKeyOf(secret));
  out << update::Base64Encode(publicKey) << "\n";
  return OkStatus();
}

// Collects and checks the inputs, signs the manifest, verifies it, and only then touches the
// output.
Status MakeManifest(const Flags& flags, std::ostream& out, Time now) {
  ASSIGN_OR_RETURN(const std::string keyFile, Required(flags, "secret-key"));
  ASSIGN_OR_RETURN(const std::string installer, Required(flags, "installer"));
  ASSIGN_OR_RETURN(const std::string version, Required(flags, "version"));
  ASSIGN_OR_RETURN(const std::string origin, Required(flags, "origin"));
  const bool toFile = flags.contains("out");
  const bool toRoot = flags.contains("root");
  // Equal flags mean that both or neither were given.
  if (toFile == toRoot) return Err("give one of --out and --root");
  if (flags.contains("notes") && flags.contains("notes-file")) return Err("give at most one of --notes and --notes-file");

  static const std::regex kVersion(R"([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+)");
  if (!std::regex_match(version, kVersion)) return Err("--version must be four dot-separated numbers, such as 0.1.0.6");
  ASSIGN_OR_RETURN(const std::string secret, ReadSecretKey(keyFile));
  ASSIGN_OR_RETURN(const auto measured, Measure(installer));

  update::Manifest m;
  m.version = version;
  m.publishedAt = FormatTextTime(now);
  if (auto it = flags.find("published-at"); it != flags.end()) m.publishedAt = it->second;
  // Built from origin and version; the installer's local path does not enter the manifest.
  m.downloadURL = update::InstallerURL(origin, version);
  m.sizeBytes = measured.first;
  m.sha256 = measured.second;
  if (auto it = flags.find("notes"); it != flags.end()) m.releaseNotes = it->second;
  if (auto it = flags.find("notes-file"); it != flags.end()) {
    ASSIGN_OR_RETURN(m.releaseNotes, ReadFile(it->second));
  }
  // Invalid bytes would reach the desktop program as U+FFFD, which it signs differently.
  m.publishedAt = utf8::ToValid(m.publishedAt);
  m.releaseNotes = utf8::ToValid(m.releaseNotes);
  // Every field the signature covers must have its final value by now, including the UTF-8 cleanup
  // above. A later change to one would no longer match the signature.
  ASSIGN_OR_RETURN(const std::string signature, update::Sign(secret, update::CanonicalBytes(m)));
  m.signature = update::Base64Encode(signature);

  // The same checks the desktop program makes, so a manifest it would refuse is never written.
  ASSIGN_OR_RETURN(const std::string publicKey, update::PublicKeyOf(secret));
  update::CheckerOptions options;
  options.updateOrigin = origin;
  // The checker gets the public half of the key that just signed, so Verify tests this very pair.
  ASSIGN_OR_RETURN(const auto checker,
                   update::NewChecker(origin + std::string(update::kManifestPath), update::Base64Encode(publicKey), options));
  RETURN_IF_ERROR(checker->Verify(m), "the manifest would be refused");

  const std::string text = json::EncodeIndented(update::ToJson(m)) + "\n";
  if (toFile) {
    RETURN_IF_ERROR(storage::AtomicWrite(flags.at("out"), text, kSharedFileMode));
    out << flags.at("out") << "\n";
    return OkStatus();
  }
  const fs::path root = flags.at("root");
  const fs::path copy = root / "print-agent" / "windows" / ("v" + version) / update::InstallerFileName(version);
  RETURN_IF_ERROR(MakeDirs(copy.parent_path()));
  std::error_code ec;
  fs::copy_file(installer, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return Err(Errorf("copy {} to {}: {}", installer, copy.string(), ec.message()));
  const fs::path manifestFile = root / "print-agent" / "windows" / "latest.json";
  // Written after the installer copy has succeeded, so a failed copy leaves the existing
  // latest.json in place.
  RETURN_IF_ERROR(storage::AtomicWrite(manifestFile, text, kSharedFileMode));
  out << manifestFile.string() << "\n" << copy.string() << "\n";
  return OkStatus();
}

}  // namespace

// Shown both for help and after a command-line error. The option names are repeated by hand here
// and in the lists Run passes to ParseFlags, so keep them in step.
std::string Usage() {
  return "usage: calverin-update-sign keygen --secret-key FILE\n"
         "       calverin-update-sign public-key --secret-key FILE\n"
         "       calverin-update-sign manifest --secret-key FILE --installer FILE --version V --origin URL\n"
         "                                     [--notes TEXT | --notes-file FILE] [--published-at TIME]\n"
         "                                     (--out FILE | --root DIR)\n"
         "\n"
         "keygen      makes a signing key pair: the secret key goes to FILE (owner-only, never\n"
         "            overwritten), the public key is printed (the CALVERIN_UPDATE_PUBLIC_KEY setting)\n"
         "public-key  prints the public key of a secret key\n"
         "manifest    writes the signed manifest of an installer for the update host at URL (an\n"
         "            https origin such as https://updates.calverin.com); --root DIR lays out the\n"
         "            host's files: DIR/print-agent/windows/latest.json and the versioned installer\n";
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, Time now) {
  // Help is recognised only as the first argument. Asking for it prints to out and succeeds;
  // giving no arguments prints the same text to err and returns kExitUsage.
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    (args.empty() ? err : out) << Usage();
    return args.empty() ? kExitUsage : kExitOK;
  }
  const std::string& command = args[0];
  // Starts out as an error, so a command that matches neither branch below reaches the same usage
  // report as a bad flag.
  Result<Flags> flags = Err("unknown command " + Quote(command));
  if (command == "keygen" || command == "public-key") {
    flags = ParseFlags(args, 1, {"secret-key"});
  } else if (command == "manifest") {
    flags = ParseFlags(args, 1,
                       {"secret-key", "installer", "version", "origin", "notes", "notes-file", "published-at", "out", "root"});
  }
  if (!flags) {
    err << "calverin-update-sign: " << flags.error().Message() << "\n\n" << Usage();
    return kExitUsage;
  }
  // The last case can only be manifest, because an unknown command has already returned.
  const Status done = command == "keygen"       ? Keygen(*flags, out)
                      : command == "public-key" ? PublicKey(*flags, out)
                                                : MakeManifest(*flags, out, now);
  if (!done) {
    err << "calverin-update-sign: " << done.error().Message() << "\n";
    // A missing required flag also ends here, since the commands check for it themselves: it gives
    // kExitFailed without the usage text.
    return kExitFailed;
  }
  return kExitOK;
}

}  // namespace calverin::updatesign
