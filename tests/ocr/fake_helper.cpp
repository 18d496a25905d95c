// A stand-in for the OCR helper child whose misbehaviour is chosen by FAKE_OCR_MODE, so
// the client's failure table can be driven without Tesseract. It appends one line per start
// and per request to FAKE_OCR_LOG when that is set.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace {

// Speaks the child's side of the helper protocol on standard input and output: an eight-byte
// hello, then an answer to each request until the input ends. The mode is read once at the start
// and decides where things go wrong, either around the hello or after a request has been read and
// logged. The start is logged before the hello, so a child that never greets is still counted. The
// log is opened for appending and closed again for each line, so lines outlive a killed child and
// several children can share one log.
void log_line(const std::string& line) {
  const char* path = std::getenv("FAKE_OCR_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

// A pipe may take fewer bytes than offered, so the rest is offered again until nothing is left.
bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// False also covers an end of input after part of the n bytes; main then leaves with 0.
bool read_all(char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(STDIN_FILENO, out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The length is passed apart from the payload so that a frame can announce more than it carries.
// It goes out lowest byte first: 10 becomes 0a 00 00 00.
std::string frame(char status, std::string_view payload, std::uint32_t length) {
  std::string out = "MV";
  out.push_back(status);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  out.append(payload);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = std::getenv("FAKE_OCR_MODE") ? std::getenv("FAKE_OCR_MODE") : "echo";
  std::string start = "start";
  for (int i = 1; i < argc; ++i) start += std::string(" ") + argv[i];
  const char* omp = std::getenv("OMP_THREAD_LIMIT");
  start += std::string(" OMP=") + (omp ? omp : "(unset)");
  char cwd[4096];
  start += std::string(" CWD=") + (::getcwd(cwd, sizeof cwd) ? cwd : "?");
  start += " PID=" + std::to_string(::getpid());
  log_line(start);

  if (mode == "nohello") return 0;
  if (mode == "badhello") return write_all("MVOCR02\n") ? 0 : 1;
  if (mode == "slowhello") {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
  if (!write_all("MVOCR01\n")) return 1;

  for (;;) {
    char header[6];
    if (!read_all(header, sizeof header)) return 0;
    std::uint32_t n = 0;
    // The length sits in header bytes 2 to 5, lowest first, so the loop starts from the highest.
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(header[2 + i]);
    std::string payload(n, '\0');
    if (!read_all(payload.data(), n)) return 0;
    log_line("request kind=" + std::string(1, header[0]) + " mode=" + std::to_string(static_cast<unsigned char>(header[1])) +
             " bytes=" + std::to_string(n));

    if (mode == "silent") {
      std::this_thread::sleep_for(std::chrono::seconds(30));
      return 0;
    }
    if (mode == "exit") return 0;
    if (mode == "badmagic") {
      write_all("XY" + frame(0, "", 0).substr(2));
      continue;
    }
    if (mode == "toolarge") {
      // 64 MiB plus one byte, announced without any payload: the client has to refuse on the
      // length alone.
      write_all(frame(0, "", 67108865u));
      continue;
    }
    if (mode == "truncated") {
      // Ten bytes are announced and three sent. Returning closes the pipe, so the client meets the
      // end of the stream instead of waiting for the other seven.
      write_all(frame(0, "abc", 10));
      return 0;
    }
    if (mode == "error") {
      std::string msg = "Recognition produced no text";
      write_all(frame(1, msg, static_cast<std::uint32_t>(msg.size())));
      continue;
    }
    // echo (and once, which then exits): a TSV answer that names what was asked.
    std::string text = std::string("level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n") +
                       "5\t1\t1\t1\t1\t1\t0\t0\t10\t10\t95\tfake" + std::to_string(n) + "\n";
    write_all(frame(0, text, static_cast<std::uint32_t>(text.size())));
    // The answer is complete before the exit, so the client only finds the child gone at its next
    // request.
    if (mode == "once") return 0;
  }
}
