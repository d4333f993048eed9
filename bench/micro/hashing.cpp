// The per-byte work every transfer does: SHA-256 of parts as they are sent or
// received, and the positioned reads that feed the upload pipeline. New hot
// paths (the chunk recorder, the envelope's chunk loop) belong beside these.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "client/core/file_read.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;

// SHA-256 of one part fed in 1 MiB pieces, as a part is hashed while it streams.
void Sha256OfPart(benchmark::State& state) {
  const size_t part = static_cast<size_t>(state.range(0)) * kMiB;
  std::vector<char> piece(kMiB, 'k');
  for (auto _ : state) {
    kestil::base::Sha256 h;
    for (size_t done = 0; done < part; done += piece.size()) h.update(piece.data(), piece.size());
    benchmark::DoNotOptimize(h.finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(part));
}
BENCHMARK(Sha256OfPart)->Arg(1)->Arg(8)->Arg(10)->Arg(64)->Unit(benchmark::kMillisecond);

// A temporary file of `size` bytes, removed with the object.
class TempFile {
 public:
  explicit TempFile(size_t size) {
    char name[] = "/tmp/kestil-micro-XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    std::vector<char> block(kMiB, 'p');
    for (size_t done = 0; done < size; done += block.size())
      if (::write(fd_, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
  }
  ~TempFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The pipelined read: positioned reads of one part from the page cache into
// the part buffer, hashed on the way (the work per part before it is sent).
void PipelinedReadAndHash(benchmark::State& state) {
  const size_t part = static_cast<size_t>(state.range(0)) * kMiB;
  TempFile file(part);
  std::vector<char> buf(part);
  for (auto _ : state) {
    auto reader = kestil::client::fileRangeReader(file.fd(), 0, static_cast<int64_t>(part));
    if (!kestil::client::readFull(reader, buf.data(), buf.size())) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(kestil::base::sha256(std::string_view(buf.data(), buf.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(part));
}
BENCHMARK(PipelinedReadAndHash)->Arg(10)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
