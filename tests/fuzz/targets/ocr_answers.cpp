// The parent's side of the OCR helper: answer frames read from the child's pipe, framed again
// byte for byte, and the TSV inside them turned into words within the rectangle read.
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz.hpp"
#include "ocr_helper.hpp"
#include "screen_controls.hpp"

namespace {

std::string framed(const ocr_helper::Frame& f) {
  std::string out = "MV";
  out.push_back(static_cast<char>(f.status));
  auto n = static_cast<std::uint32_t>(f.payload.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return out + f.payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = ::memfd_create("ocr-answers", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, data, size) == static_cast<ssize_t>(size));
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  ocr_helper::FrameReader reader(fd);
  std::size_t consumed = 0;
  for (;;) {
    auto frame = ocr_helper::read_frame(reader);
    if (!frame) break;
    std::string again = framed(*frame);
    FUZZ_CHECK(again.size() <= size - consumed);
    FUZZ_CHECK(fuzz::text(data + consumed, again.size()) == again);
    consumed += again.size();
    for (double factor : {1.0, 2.5}) {
      for (const auto& w : screen_controls::parse_words(frame->payload, factor))
        FUZZ_CHECK(w.text.find('\n') == std::string::npos);
    }
  }
  ::close(fd);
  return 0;
}
