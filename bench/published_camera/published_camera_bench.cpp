// Cost of the published camera per frame: the extension's write of one frame into the frame
// store (on its pump thread) and a client's copy of it, at the default 1280x720 profile.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "standin/coremediaio/published_camera.h"

namespace {
namespace fs = std::filesystem;
using standin::cmio::CameraPublication;
using standin::cmio::PublishedCameraInfo;
using standin::cmio::PublishedCameraReader;

struct Fixture {
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "published-camera-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    PublishedCameraInfo info;
    info.name = "Bench";
    info.deviceID = "BENCH-" + std::to_string(::getpid());
    info.width = 1280;
    info.height = 720;
    info.frameRate = 15;
    publication = std::make_unique<CameraPublication>(info);
    reader = std::make_unique<PublishedCameraReader>(standin::cmio::publishedCameras().front());
  }
  ~Fixture() {
    reader.reset();
    publication.reset();
    fs::remove_all(folder);
  }
  fs::path folder;
  std::unique_ptr<CameraPublication> publication;
  std::unique_ptr<PublishedCameraReader> reader;
  // The pump's pixel buffers pad rows to 64 bytes; 1280 x 4 already is a multiple.
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(1280 * 4 * 720, 90);
};

void BM_PublishFrame(benchmark::State& state) {
  Fixture fixture;
  std::uint64_t time = 0;
  for (auto _ : state) fixture.publication->writeFrame(fixture.pixels.data(), 1280 * 4, ++time);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1280 * 4 * 720);
}
BENCHMARK(BM_PublishFrame)->Unit(benchmark::kMicrosecond);

void BM_PublishAndReadFrame(benchmark::State& state) {
  Fixture fixture;
  standin::cmio::PublishedFrame frame;
  std::uint64_t time = 0;
  for (auto _ : state) {
    fixture.publication->writeFrame(fixture.pixels.data(), 1280 * 4, ++time);
    fixture.reader->readNext(frame, std::chrono::milliseconds(100));
    benchmark::DoNotOptimize(frame.bgra.data());
  }
}
BENCHMARK(BM_PublishAndReadFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
