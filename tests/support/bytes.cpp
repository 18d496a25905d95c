#include "bytes.hpp"

#include <sys/wait.h>
#include <zlib.h>

#include "process.hpp"

namespace testing_support {

std::string gzip(std::string_view data, int level) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

int run_child(const std::vector<std::string>& argv) {
  process::Command command{argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end())};
  auto child = process::spawn(command, process::SpawnOptions{process::Stdio::Null, process::Stdio::Inherit,
                                                             process::Stdio::Inherit});
  if (!child) return -1;
  auto status = child->wait();
  if (!status || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

}  // namespace testing_support
