/*
 * Hashes a file and replaces an installed bundle with the one held in an archive. The system's tar
 * unpacks into the work folder, then two renames make the swap, with the old bundle kept until the
 * second has worked. A failed unpacking or swap is reported as an UpdaterError. The hash is not
 * compared here: Updater::State::install does that before it calls installBundle.
 */
#include "Updater/Installation.h"

#include "Foundation/Process.h"
#include "Updater/UpdateFeed.h"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <memory>

namespace tarvix::updater {
namespace {

namespace fs = std::filesystem;

// Tries fixed paths in order, so PATH has no say in which program runs.
fs::path tarExecutable() {
  for (const char* candidate : {"/usr/bin/tar", "/bin/tar"}) {
    std::error_code error;
    if (fs::exists(candidate, error)) return candidate;
  }
  throw UpdaterError("The update cannot be unpacked: there is no tar program.");
}

void unpack(const fs::path& archive, const fs::path& destination) {
  ProcessResult result;
  // Turns whatever is thrown into an UpdaterError, the type the updater catches. A tar that ran
  // but failed is handled after the block.
  try {
    result = Process::run({.executable = tarExecutable(),
                           .arguments = {"-xzf", archive.string(), "-C", destination.string()},
                           .standardOutput = StandardOutput::discard});
  } catch (const std::exception& error) {
    throw UpdaterError(std::string("The update cannot be unpacked: ") + error.what());
  }
  if (!result.termination.succeeded()) {
    throw UpdaterError("The update cannot be unpacked: " + result.standardError);
  }
}

}  // namespace

std::string sha256OfFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UpdaterError("The update " + file.string() + " cannot be read.");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  std::array<char, 64 * 1024> buffer;
  // A short last read sets the stream's fail state yet still delivers bytes, hence the gcount
  // test: 150,000 bytes arrive as 65,536, 65,536 and 18,928.
  while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0x3A becomes "3a", and the 32 bytes of a SHA-256 become 64
    // characters.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

void installBundle(const fs::path& archive, const fs::path& workFolder, const fs::path& hostBundle) {
  const fs::path unpacked = workFolder / "unpacked";
  std::error_code error;
  fs::remove_all(unpacked, error);
  fs::create_directories(unpacked, error);
  if (error) throw UpdaterError("The update cannot be unpacked into " + unpacked.string() + ".");
  unpack(archive, unpacked);

  const fs::path release = unpacked / hostBundle.filename();
  if (!fs::is_directory(release / "Contents", error)) {
    throw UpdaterError("The update holds no " + hostBundle.filename().string() + ".");
  }
  const fs::path previous = workFolder / "previous";
  // A directory cannot be renamed onto one that has content, so a leftover has to go first.
  fs::remove_all(previous, error);
  fs::rename(hostBundle, previous, error);
  if (error) throw UpdaterError("The old version cannot be moved aside: " + error.message());
  fs::rename(release, hostBundle, error);
  if (error) {
    std::error_code ignored;
    // Puts the old bundle back; the separate error code keeps the reason for the message below.
    fs::rename(previous, hostBundle, ignored);
    throw UpdaterError("The new version cannot be put in place: " + error.message());
  }
  fs::remove_all(previous, error);
}

}  // namespace tarvix::updater
