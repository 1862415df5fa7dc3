/*
 * Provides the pieces a timed SFTP transfer needs around it: a repeatable source file, a cleared
 * destination, a digest to compare the two and a work folder both sides can use. runOpensshSftp
 * times the external sftp program on one transfer, and mibPerSecond turns such a time into a rate.
 */
#include "transfer_peers.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "support/sshd_server.h"

namespace tavix::bench {

namespace fs = std::filesystem;

// 104857600 bytes in 2 s give 50. The duration must not be zero.
double mibPerSecond(uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

void clearDestination(const fs::path& path) {
  std::error_code ec;
  // A missing file is no error here. The sync follows the removal so that the removal is flushed
  // as well.
  fs::remove(path, ec);
  ::sync();
}

void writeSourceFile(const fs::path& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(1 << 20);
  // The xorshift state must start nonzero, since zero would stay zero; the fixed seed makes each
  // run write the same bytes.
  uint64_t state = 0x9e3779b97f4a7c15ull;
  for (uint64_t left = size; left > 0;) {
    for (size_t i = 0; i < buf.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(buf.data() + i, &state, 8);
    }
    // Only the last block is cut: 2.5 MiB are written as 1, 1 and 0.5 MiB.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    out.write(buf.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

std::string sha256OfFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The final read fails at the end of the file but may still have delivered bytes; gcount tells
    // how many.
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

SharedWorkFolder::SharedWorkFolder() {
  const passwd* pw = ::getpwnam(testsupport::SshdServer::kUser);
  std::string tmpl = (fs::temp_directory_path() / "tavix-sftp-bench-XXXXXX").string();
  if (pw == nullptr || ::mkdtemp(tmpl.data()) == nullptr) return;
  path_ = tmpl;
  // mkdtemp creates the folder for its creator alone, so owner and mode are changed here. If
  // either fails, the folder is removed and path_ emptied, which makes ready() false.
  if (::chown(path_.c_str(), pw->pw_uid, pw->pw_gid) != 0 || ::chmod(path_.c_str(), 0755) != 0) {
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
  }
}

SharedWorkFolder::~SharedWorkFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

bool runOpensshSftp(const OpensshTransfer& t, Clock::duration* took) {
  // The block below closes the batch file before sftp starts, so its contents are on hand. The
  // paths go in unquoted and must hold no blanks.
  const fs::path batch = t.local.string() + ".batch";
  {
    std::ofstream b(batch, std::ios::trunc);
    if (t.put) {
      b << "put " << t.local.string() << " " << t.remote << "\n";
    } else {
      b << "get " << t.remote << " " << t.local.string() << "\n";
    }
  }
  const auto start = Clock::now();
  const int rc =
      testsupport::runProgram({"sftp", "-q", "-b", batch.string(), "-P", std::to_string(t.port), "-i", t.key.string(),
                               "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                               "BatchMode=yes", std::string(testsupport::SshdServer::kUser) + "@127.0.0.1"});
  *took = Clock::now() - start;
  std::error_code ec;
  fs::remove(batch, ec);
  // The time has been stored by now, even for a failed run, so callers must look at the result
  // first.
  if (rc != 0) {
    std::fprintf(stderr, "sftp exited with %d\n", rc);
    return false;
  }
  return true;
}

}  // namespace tavix::bench
