// LineSource_linux.cpp — lines from a file descriptor, pumping the apartment while none is
// ready.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "LineSource.h"

namespace krv::posctl {
namespace {

class CDescriptorLines : public CLineSource {
 public:
  CDescriptorLines(int fd, std::shared_ptr<Apartment> apartment) : m_fd(fd), m_apartment(std::move(apartment)) {}

  bool Next(std::string* line) override {
    for (;;) {
      const size_t nl = m_buffer.find('\n');
      if (nl != std::string::npos) {
        line->assign(m_buffer, 0, nl);
        m_buffer.erase(0, nl + 1);
        return true;
      }
      if (m_eof) {
        if (m_buffer.empty()) return false;
        line->swap(m_buffer);
        m_buffer.clear();
        return true;
      }
      // Deliver events while nothing can be read.
      m_apartment->PumpUntil([this] { return Readable(); }, krv::kInfinite);
      char chunk[4096];
      const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
      if (n > 0) m_buffer.append(chunk, static_cast<size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN)) m_eof = true;
    }
  }

 private:
  bool Readable() const {
    pollfd p{m_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;  // readable, hung up or in error: read() tells which
  }

  int m_fd;
  std::shared_ptr<Apartment> m_apartment;
  std::string m_buffer;
  bool m_eof = false;
};

}  // namespace

std::unique_ptr<CLineSource> CLineSource::FromDescriptor(int fd, std::shared_ptr<Apartment> apartment) {
  return std::make_unique<CDescriptorLines>(fd, std::move(apartment));
}

}  // namespace krv::posctl
